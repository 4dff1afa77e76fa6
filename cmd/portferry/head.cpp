#include "head.hpp"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/container/small_vector.hpp>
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

// Calls each with every comma-separated token of every instance of a header.
template <class Each>
void forEachToken(const Message& m, http::field name, Each&& each) {
    for (std::size_t i = 0; i < m.size(); ++i) {
        if (m.id(i) != name)
            continue;
        std::string_view v = m.value(i);
        while (!v.empty()) {
            auto comma = v.find(',');
            auto tok = trimView(v.substr(0, comma));
            v = comma == std::string_view::npos ? std::string_view{} : v.substr(comma + 1);
            if (!tok.empty() && each(tok))
                return;
        }
    }
}

unsigned char lowerASCII(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}

// An order in which names that differ only in case are equal.
bool lessIgnoringCase(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = lowerASCII(a[i]), y = lowerASCII(b[i]);
        if (x != y)
            return x < y;
    }
    return a.size() < b.size();
}

// The names the Connection header lists, gathered once, each once, so that
// a field is looked up among them rather than by a scan of every field.
class ConnectionNames {
public:
    explicit ConnectionNames(const Message& m) {
        forEachToken(m, http::field::connection, [this](std::string_view t) {
            names_.push_back(t);
            return false;
        });
        std::sort(names_.begin(), names_.end(), lessIgnoringCase);
        names_.erase(std::unique(names_.begin(), names_.end(),
                                 [](std::string_view a, std::string_view b) { return beast::iequals(a, b); }),
                     names_.end());
    }
    bool has(std::string_view n) const { return std::binary_search(names_.begin(), names_.end(), n, lessIgnoringCase); }

private:
    boost::container::small_vector<std::string_view, 4> names_;
};

// Hands each end-to-end header to add: hop-by-hop ones, those the Connection
// header names, and the framing (set anew by the caller) stay behind.
template <class Add>
void forEachEndToEnd(const Message& from, Add&& add) {
    const ConnectionNames named(from);
    for (std::size_t i = 0; i < from.size(); ++i) {
        auto n = from.name(i);
        bool skip = beast::iequals(n, "Content-Length") || named.has(n);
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
    bool found = false;
    forEachToken(m, name, [&](std::string_view tok) { return found = beast::iequals(tok, t); });
    return found;
}

bool validTarget(http::verb method, std::string_view t) {
    if (t == "*")
        return method == http::verb::options;  // the asterisk form asks about the server as a whole
    return !t.empty() && t.front() == '/';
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
    forEachToken(m, http::field::transfer_encoding, [&](std::string_view tok) {
        ++codings;
        lastChunked = beast::iequals(tok, "chunked");
        chunked += lastChunked ? 1 : 0;
        return false;
    });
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
