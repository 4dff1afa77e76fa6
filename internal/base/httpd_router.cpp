// The router, the request's query and header lookups, and the plain-text
// helpers (PercentDecode, StatusText, WriteText).
#include <boost/beast/http/status.hpp>

#include "base/httpd.hpp"
#include "base/strings.hpp"

namespace httpd {

namespace http = boost::beast::http;

base::Result<std::string> PercentDecode(std::string_view s, bool plusAsSpace) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            // Both digits must lie inside the string: in "%41" i + 2 is 2 and the size 3, which
            // passes and gives 4 * 16 + 1 = 65, 'A'; "%4" has size 2 and fails.
            if (i + 2 >= s.size())
                return base::Error("invalid URL escape");
            int h = base::HexDigit(s[i + 1]), l = base::HexDigit(s[i + 2]);
            if (h < 0 || l < 0)
                return base::Error("invalid URL escape");
            out.push_back(static_cast<char>(h * 16 + l));
            i += 2;
        } else if (c == '+' && plusAsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string_view StatusText(int status) {
    auto s = http::obsolete_reason(static_cast<http::status>(status));
    return s.empty() ? std::string_view("Unknown") : std::string_view(s.data(), s.size());
}

void WriteText(ResponseWriter& w, int status, std::string_view body) {
    w.Header().set(Field::content_type, "text/plain; charset=utf-8");
    w.Header().set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(status);
    w.Write(body);
}

namespace {

// Query pairs in order, decoded. Broken escapes keep the pair undecoded.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view q) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!q.empty()) {
        auto amp = q.find('&');
        std::string_view part = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
        if (part.empty())
            continue;
        auto eq = part.find('=');
        std::string_view k = part.substr(0, eq);
        std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
        // Decoding comes after the split, so an escaped separator stays data: k=%26%3D gives the
        // value "&=". The split is at the first '=' only, which leaves a=b whole in k=a=b.
        auto dk = PercentDecode(k, true);
        auto dv = PercentDecode(v, true);
        if (!dk.ok() || !dv.ok())
            continue;  // a broken pair is skipped, the rest still count
        out.emplace_back(std::move(dk.value()), std::move(dv.value()));
    }
    return out;
}

}  // namespace

// Parses the query anew on each call and returns a copy of the first match. A missing key and an
// empty value both give an empty string; HasQuery tells them apart.
std::string Request::Query(std::string_view key) const {
    for (auto& [k, v] : parseQuery(rawQuery))
        if (k == key)
            return v;
    return {};
}

bool Request::HasQuery(std::string_view key) const {
    for (auto& [k, v] : parseQuery(rawQuery))
        if (k == key)
            return true;
    return false;
}

// The view points into the request's own header storage, so it is good only while that field stays
// unchanged. An absent field gives an empty view.
std::string_view Request::Header(Field f) const {
    auto it = headers.find(f);
    if (it == headers.end())
        return {};
    return {it->value().data(), it->value().size()};
}

std::string_view Request::Header(std::string_view name) const {
    auto it = headers.find(name);
    if (it == headers.end())
        return {};
    return {it->value().data(), it->value().size()};
}

// The path "/" is kept apart as the catch-all and never enters routes_; a second call for the same
// path replaces the first route.
void Router::Handle(std::string path, Handler h, Runs runs, BodyRead body) {
    Route route{std::move(h), runs, body};
    if (path == "/")
        fallback_ = std::move(route);
    else
        routes_[std::move(path)] = std::move(route);
}

// Looks the route up as operator() does, so that the placement belongs to the handler that will
// run. Without a handler the 404 answer goes to a worker. GET and HEAD count as reads: with
// LongWrites a GET is placed on Worker and a POST on Long.
Placement Router::Place(const Request& r) const {
    auto it = routes_.find(r.path);
    const Route& route = it != routes_.end() ? it->second : fallback_;
    if (!route.handler)
        return Placement::Worker;
    bool read = r.method == "GET" || r.method == "HEAD";
    switch (route.runs) {
        case Runs::Inline:
            return Placement::Inline;
        case Runs::InlineReads:
            return read ? Placement::Inline : Placement::Worker;
        case Runs::Long:
            return Placement::Long;
        case Runs::LongWrites:
            return read ? Placement::Worker : Placement::Long;
        case Runs::OnWorker:
            break;
    }
    return Placement::Worker;
}

// Only POST and PUT take the route's body setting; other methods, and paths with no handler, get a
// default BodyRead.
BodyRead Router::Body(const Request& r) const {
    auto it = routes_.find(r.path);
    const Route& route = it != routes_.end() ? it->second : fallback_;
    if (!route.handler || (r.method != "POST" && r.method != "PUT"))
        return {};
    return route.body;
}

void Router::operator()(Request& r, ResponseWriter& w) const {
    const Handler* h = nullptr;
    auto it = routes_.find(r.path);
    if (it != routes_.end())
        h = &it->second.handler;
    else if (fallback_.handler)
        h = &fallback_.handler;
    if (!h) {
        WriteText(w, 404, "404 page not found\n");
        return;
    }
    (*h)(r, w);
}

}  // namespace httpd
