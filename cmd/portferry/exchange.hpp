#pragma once
// One request's exchange with the server: the connection taken, the request
// sent, the answer's header awaited (with the retry rule), then the answer
// relayed or the connection tunnelled.
#include <string>
#include <string_view>

#include "conn.hpp"
#include "proxy.hpp"

namespace portferry {

// Relays one request to the server and its answer back; true when the client
// connection can carry another request.
Awaitable<bool> forward(Worker& w, const Settings& s, ClientConn& cc, ReqParser& p, std::string_view target);

// Writes a whole plain-text answer; true when the connection stays usable.
Awaitable<bool> writeText(ClientConn& cc, ReqParser& p, unsigned status, std::string body, bool close = false);

Awaitable<bool> upstreamErrorHandler(ClientConn& cc, ReqParser& p, const std::string& err);

}  // namespace portferry
