/*
 * Turns the facts of one HTTP message into decisions without doing any I/O: error codes, head
 * bytes, Host, target, body framing and answer state go in, and small enums, flags or plain
 * structs come out. HeadLines is the one piece that keeps state between calls; the other functions
 * depend on their arguments alone. The order of tests carries meaning in several places, since the
 * first match settles the result.
 */
#include "base/httpd_head.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <utility>

namespace httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

HeadFailure headFailure(beast::error_code ec) {
    if (ec == http::error::header_limit)
        return HeadFailure::TooLarge;
    if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset)
        return HeadFailure::None;
    // What is left is treated as malformed input, so a message cut short (partial_message) still
    // gets an answer, unlike an orderly end of stream.
    return HeadFailure::BadRequest;
}

bool HeadLines::take(std::string_view head, std::size_t max) {
    while (!ended && scanned < head.size()) {
        const void* nl = std::memchr(head.data() + scanned, '\n', head.size() - scanned);
        if (!nl) {
            scanned = head.size();
            break;
        }
        // The offset counts from the start of head, so the look-back below can reach bytes of
        // earlier calls: after "...\r\n\r", a lone "\n" still completes the blank line.
        std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - head.data());
        scanned = at + 1;
        // "\r\n" or a bare "\n" right after the previous line's end: the blank line.
        bool blank = (at >= 1 && head[at - 1] == '\n') || (at >= 2 && head[at - 1] == '\r' && head[at - 2] == '\n');
        if (blank && lines > 0) {
            ended = true;
            break;
        }
        // Counted before the comparison, so a refusal leaves lines at max + 1.
        if (++lines > max)
            return false;
    }
    return true;
}

namespace {

// The bytes a host may hold: registered names, IP literals with their
// brackets and zones, and the port.
constexpr std::array<bool, 256> hostBytes = [] {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c)
        t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c)
        t[c] = t[c - 'a' + 'A'] = true;
    for (unsigned char c : std::string_view("!$%&'()*+,-.:;=[]_~"))
        t[c] = true;
    return t;
}();

}  // namespace

bool hostAcceptable(unsigned version, std::size_t count, std::string_view host) {
    if (count > 1 || (count == 0 && version >= 11))
        return false;
    // As unsigned char, bytes from 0x80 up index entries 128 to 255, which are false, where a
    // signed char could index below the table. An empty host passes.
    for (unsigned char c : host)
        if (!hostBytes[c])
            return false;
    return true;
}

Target splitTarget(std::string_view target) {
    Target t;
    auto qpos = target.find('?');
    t.rawPath = std::string(target.substr(0, qpos));
    if (qpos != std::string_view::npos)
        t.rawQuery = std::string(target.substr(qpos + 1));
    if (t.rawPath.rfind("http://", 0) == 0 || t.rawPath.rfind("https://", 0) == 0) {
        auto slash = t.rawPath.find('/', t.rawPath.find("//") + 2);
        t.rawPath = slash == std::string::npos ? "/" : t.rawPath.substr(slash);
    }
    auto decoded = PercentDecode(t.rawPath);
    // The emptiness test must precede the look at the first byte. "*" is the one accepted path
    // without a leading slash.
    t.bad = !decoded.ok() || t.rawPath.empty() || (t.rawPath[0] != '/' && t.rawPath != "*");
    if (decoded.ok())
        t.path = std::move(decoded.value());
    return t;
}

std::int64_t bodyLength(boost::optional<std::uint64_t> contentLength, bool done) {
    if (contentLength)
        return static_cast<std::int64_t>(*contentLength);
    return done ? 0 : -1;
}

bool expectsContinue(std::string_view expect) {
    return beast::iequals(expect, "100-continue");
}

BodyPlan planBody(const BodyRead& route, std::int64_t length, std::size_t preReadLimit) {
    BodyPlan p;
    p.count = route.mode == BodyRead::Mode::Count;
    p.keep = !p.count;
    p.ahead = route.mode == BodyRead::Mode::Handler ? 0 : route.limit;
    // A known body that fits is read whole even past the route's limit: Keep(1000) with 5000 bytes
    // gives 5000. The sign is tested before the cast, which would turn -1 into a huge size.
    if (p.keep && length >= 0 && static_cast<std::size_t>(length) <= preReadLimit)
        p.ahead = std::max(p.ahead, static_cast<std::size_t>(length));
    return p;
}

AfterAnswer afterAnswer(const AnswerEnd& e) {
    // Closing comes before draining: body bytes left over matter only when another request may
    // follow.
    if (!e.keepAlive || !e.reuse || e.shutting)
        return AfterAnswer::Close;
    return e.bodyLeft ? AfterAnswer::Drain : AfterAnswer::Next;
}

}  // namespace httpd
