#pragma once
// The connection's decisions about one request, made from the message alone:
// what a header that could not be read is answered with, what the target
// names, how much of the body is read before the handler, and what follows
// the answer.
#include <boost/beast/core/error.hpp>
#include <boost/optional/optional.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/httpd.hpp"

namespace httpd {

// The fixed answer a header that could not be read gets before the close;
// None when the client left, went quiet or the connection was cancelled.
enum class HeadFailure { None, BadRequest, TooLarge };
HeadFailure headFailure(boost::beast::error_code ec);

// Counts the lines of a head as its bytes arrive, up to the blank line that
// ends it, so that a head of countless small fields is refused before the
// parser builds each one. The start line counts as one.
struct HeadLines {
    std::size_t scanned = 0;  // bytes of the head looked at so far
    std::size_t lines = 0;    // line ends seen before the blank line
    bool ended = false;       // the blank line has been seen
    // Looks at what of head arrived since the last call (head holds the
    // head's bytes from its start); false once it has more than max lines.
    bool take(std::string_view head, std::size_t max);
};

// Whether the Host fields suit the request: HTTP/1.1 names exactly one
// host, no version names two, and a host is a single token.
bool hostAcceptable(unsigned version, std::size_t count, std::string_view host);

// The request target split into path and query. An absolute-form target
// keeps only its path; bad means no path the server can serve (400).
struct Target {
    std::string rawPath;
    std::string rawQuery;
    std::string path;  // percent-decoded; empty when it does not decode
    bool bad = false;
};
Target splitTarget(std::string_view target);

// The body's length as framed: the Content-Length, 0 when the header alone
// is the whole request, or -1 when only the body's end will tell.
std::int64_t bodyLength(boost::optional<std::uint64_t> contentLength, bool done);

// Whether the client waits for "100 Continue" before sending its body.
bool expectsContinue(std::string_view expect);

// How much of the body is read before the handler runs: small known bodies
// always, and what the route asks for; kept for the handler or only counted.
struct BodyPlan {
    bool keep = true;
    bool count = false;
    std::size_t ahead = 0;
};
BodyPlan planBody(const BodyRead& route, std::int64_t length, std::size_t preReadLimit);

// What the connection does once an answer is out.
enum class AfterAnswer { Close, Drain, Next };
struct AnswerEnd {
    bool keepAlive = true;  // the answer left the connection open
    bool reuse = true;      // nothing on the connection forbids another request
    bool shutting = false;  // the server is shutting down
    bool bodyLeft = false;  // the parser has not seen the body's end
};
AfterAnswer afterAnswer(const AnswerEnd& e);

}  // namespace httpd
