#pragma once
// Rewriting a message's head on its way through: which requests are refused,
// and the header text of the request forwarded and of the answer passed back,
// made from the parsed message alone.
#include <boost/beast/http/fields.hpp>
#include <boost/optional/optional.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "message.hpp"
#include "upstream.hpp"

namespace portferry {

// What the gateway's answer makes of the target port. Worked out again only
// when that answer changes; each request holds the one it was sent by.
struct Route {
    std::string gateway;
    bool ok = false;
    std::string error;  // when not ok
    ProxyEnv::Hop hop;
    std::string hostPort;  // the Host header
    std::string origin;    // "http://" and hostPort: a proxy is given the absolute target
    std::string key;       // of the idle connections to the hop
};

// Whether t is one of the comma-separated tokens of any instance of a header,
// read in place.
bool hasToken(const Message& m, http::field name, std::string_view t);

// An origin-form target, or "*" for OPTIONS.
bool validTarget(http::verb method, std::string_view t);
// The target in origin form: an absolute-form target keeps only its path and query.
std::string_view originForm(std::string_view t);

// The status a request is refused with before anything is forwarded, or 0.
// Its body's end must be told for sure: whatever a guess left over would be
// read as a request of its own. Chunked, sent once and last, is the only
// transfer coding passed on (a coding before it would be lost with the hop's
// framing).
unsigned refusal(const Message& m);

// The request's header as it goes to the server, written into h (kept by the
// connection): its end-to-end fields as they came, then those set here.
// Expect is answered here; Host and X-Forwarded-For are set anew. The body
// goes with its length or, when chunked, in chunks; upgrade passes the
// client's Upgrade on.
void requestHead(std::string& h, const Message& req, std::string_view target, const Route& route,
                 std::string_view clientIP, boost::optional<std::uint64_t> length, bool chunked, bool upgrade);

// How an answer's body goes back to the client.
struct AnswerFraming {
    bool bodyless = false;  // none follows the header
    bool chunked = false;   // in chunks
    bool keep = false;      // the client was told its connection stays open
    bool needEOF = false;   // only the close tells where it ends
};

// The answer's header as it goes to the client, written into bh: in the
// client's version, with the server's reason and end-to-end fields. length is
// the body's, when known; clientKeep whether the client asked to keep its
// connection.
AnswerFraming answerHead(std::string& bh, const Message& res, unsigned version, bool isHead,
                         boost::optional<std::uint64_t> length, bool clientKeep);

// A head's end-to-end fields into a field list, for the answer that switches protocols.
void copyEndToEnd(const Message& from, http::fields& to);

}  // namespace portferry
