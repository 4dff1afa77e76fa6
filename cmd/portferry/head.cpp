#include "head.hpp"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <array>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <iterator>

namespace portferry {

namespace {

constexpr std::string_view kXForwardedFor = "X-Forwarded-For";

// Headers that belong to one connection, never passed on.
constexpr std::array<std::string_view, 9> kHopByHop = {
    "Connection", "Proxy-Connection",  "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te",
    "Trailer",    "Transfer-Encoding", "Upgrade"};

std::string_view trimView(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Hands each end-to-end header to add: hop-by-hop ones, those the Connection
// header names, and the framing (set anew by the caller) stay behind.
template <class Add>
void forEachEndToEnd(const Message& from, Add&& add) {
    for (std::size_t i = 0; i < from.size(); ++i) {
        auto n = from.name(i);
        bool skip = beast::iequals(n, "Content-Length") || hasToken(from, http::field::connection, n);
        for (auto h : kHopByHop)
            skip = skip || beast::iequals(n, h);
        if (!skip)
            add(n, from.value(i));
    }
}

// The header of a forwarded message is written as text into a buffer the
// connection keeps, in the form and order the fields would take, rather than
// built as a field list of its own for each request.
void addField(std::string& h, std::string_view name, std::string_view value) {
    h.append(name).append(": ").append(trimView(value)).append("\r\n");
}

void addDecimal(std::string& h, std::string_view name, std::uint64_t n) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
    (void)ec;
    addField(h, name, std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

}  // namespace

bool hasToken(const Message& m, http::field name, std::string_view t) {
    for (std::size_t i = 0; i < m.size(); ++i) {
        if (m.id(i) != name)
            continue;
        std::string_view v = m.value(i);
        while (!v.empty()) {
            auto comma = v.find(',');
            auto tok = trimView(v.substr(0, comma));
            if (!tok.empty() && beast::iequals(tok, t))
                return true;
            v = comma == std::string_view::npos ? std::string_view{} : v.substr(comma + 1);
        }
    }
    return false;
}

bool validTarget(std::string_view t) {
    return t == "*" || (!t.empty() && t.front() == '/');
}

std::string_view originForm(std::string_view t) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (t.size() >= scheme.size() && beast::iequals(t.substr(0, scheme.size()), scheme)) {
            auto rest = t.substr(scheme.size());
            auto slash = rest.find_first_of("/?");
            if (slash == std::string_view::npos)
                return "/";
            if (rest[slash] == '?')
                return {};  // no path: not taken
            return rest.substr(slash);
        }
    }
    return t;
}

unsigned refusal(const Message& m) {
    const std::size_t hosts = m.count(http::field::host);
    if (hosts > 1 || (hosts == 0 && m.version() >= 11))
        return 400;
    if (!m.count(http::field::transfer_encoding))
        return 0;
    // HTTP/1.0 knows no transfer codings, and a length beside one may frame
    // the body otherwise for the server than here.
    if (m.version() < 11 || m.count(http::field::content_length))
        return 400;
    std::size_t codings = 0, chunked = 0;
    bool lastChunked = false;
    for (std::size_t i = 0; i < m.size(); ++i) {
        if (m.id(i) != http::field::transfer_encoding)
            continue;
        std::string_view v = m.value(i);
        while (!v.empty()) {
            auto comma = v.find(',');
            auto tok = trimView(v.substr(0, comma));
            v = comma == std::string_view::npos ? std::string_view{} : v.substr(comma + 1);
            if (tok.empty())
                continue;
            ++codings;
            lastChunked = beast::iequals(tok, "chunked");
            chunked += lastChunked ? 1 : 0;
        }
    }
    if (!lastChunked || chunked != 1)
        return 400;
    return codings > 1 ? 501 : 0;
}

void requestHead(std::string& h, const Message& req, std::string_view target, const Route& route,
                 std::string_view clientIP, boost::optional<std::uint64_t> length, bool chunked, bool upgrade) {
    h.clear();
    h.append(req.method_string()).append(" ");
    if (route.hop.viaProxy)
        h.append(route.origin).append(target == "*" ? "" : target);
    else
        h.append(target);
    h.append(" HTTP/1.1\r\n");
    forEachEndToEnd(req, [&](std::string_view n, std::string_view v) {
        if (!beast::iequals(n, "Expect") && !beast::iequals(n, "Host") && !beast::iequals(n, kXForwardedFor))
            addField(h, n, v);
    });
    if (hasToken(req, http::field::te, "trailers"))
        addField(h, "TE", "trailers");
    {
        h.append(kXForwardedFor).append(": ");
        const std::size_t start = h.size();
        for (std::size_t i = 0; i < req.size(); ++i)
            if (beast::iequals(req.name(i), kXForwardedFor))
                h.append(req.value(i)).append(", ");
        h.append(clientIP);
        while (h.size() > start && h.back() == ' ')  // without an address, the list ends at its last comma
            h.pop_back();
        h.append("\r\n");
    }
    if (upgrade) {
        addField(h, "Upgrade", req[http::field::upgrade]);
        addField(h, "Connection", "Upgrade");
    }
    if (length)
        addDecimal(h, "Content-Length", *length);
    else if (chunked)
        addField(h, "Transfer-Encoding", "chunked");
    addField(h, "Host", route.hostPort);
    if (route.hop.viaProxy && !route.hop.proxyAuth.empty())
        addField(h, "Proxy-Authorization", route.hop.proxyAuth);
    h.append("\r\n");
}

AnswerFraming answerHead(std::string& bh, const Message& res, unsigned version, bool isHead,
                         boost::optional<std::uint64_t> length, bool clientKeep) {
    const unsigned status = res.result_int();
    bh.clear();
    // Compiled: no format string is parsed per request.
    fmt::format_to(std::back_inserter(bh), FMT_COMPILE("HTTP/{}.{} {:03} "), version / 10, version % 10, status);
    std::string_view reason = res.reason();
    if (reason.empty())
        reason = http::obsolete_reason(static_cast<http::status>(status));
    bh.append(reason).append("\r\n");
    forEachEndToEnd(res, [&](std::string_view n, std::string_view v) { addField(bh, n, v); });
    AnswerFraming f;
    f.bodyless = isHead || status == 204 || status == 304 || status / 100 == 1;
    bool sized = false;
    if (f.bodyless) {
        if (res.count(http::field::content_length)) {
            addField(bh, "Content-Length", res[http::field::content_length]);
            sized = true;
        }
    } else if (length) {
        addDecimal(bh, "Content-Length", *length);
        sized = true;
    } else if (version >= 11) {
        addField(bh, "Transfer-Encoding", "chunked");
        f.chunked = true;
    } else {
        clientKeep = false;  // an HTTP/1.0 client learns the end from the close
    }
    if (version >= 11 && !clientKeep)
        addField(bh, "Connection", "close");
    else if (version < 11 && clientKeep)
        addField(bh, "Connection", "keep-alive");
    bh.append("\r\n");
    // Without its length or chunks, only the close tells where the answer ends.
    f.needEOF = !clientKeep || !(sized || f.chunked || status == 204 || status == 304 || status / 100 == 1);
    f.keep = clientKeep;
    return f;
}

void copyEndToEnd(const Message& from, http::fields& to) {
    forEachEndToEnd(from, [&](std::string_view n, std::string_view v) { to.insert(n, v); });
}

}  // namespace portferry
