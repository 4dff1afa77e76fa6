#include "probe/speed/stclient.hpp"

#include <curl/curl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>

#include "base/httpclient.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "logger/logger.hpp"

namespace probe::speedtest {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::mutex baseMu;
std::string& baseRef() {
    static std::string base = [] {
        const char* v = std::getenv("SPEEDTEST_API_URL");
        return std::string(v && *v ? v : "https://www.speedtest.net");
    }();
    return base;
}

// A list of the asked size is a few tens of KiB; the static XML list a few
// hundred. Anything far larger is not a list of the network's.
constexpr std::size_t kJSONListCap = 1 << 20;
constexpr std::size_t kXMLListCap = 4 << 20;
constexpr std::size_t kMaxServers = 1000;
constexpr int kListLimit = 100;
constexpr auto kListTimeout = std::chrono::seconds(10);
// The largest picture every server keeps (about 31 MB), asked again by a
// connection each time one ends; the newer size form asks for as much.
constexpr int kPictureSide = 4000;
constexpr long long kSizeFormBytes = 25'000'000;
// Bytes sent in one upload request: within what the public clients send
// (1 to 7 MB), so that a server's body limit lets it in.
constexpr long long kUploadBytes = 4LL << 20;
constexpr int kPingSamples = 5;
// A connection that fails this often in a row is dropped; a failure before
// it moved this much in its request counts as one without data.
constexpr int kConnTries = 3;
constexpr long long kMeaningfulBytes = 1LL << 20;
// The reported rate spans this many capture periods (fewer at the start).
constexpr std::size_t kReportPeriods = 4;
// A failed connection is opened again after this, times its failures in a row.
constexpr auto kReopenStep = std::chrono::milliseconds(200);

std::string text(const base::Json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end())
        return {};
    if (it->is_string())
        return it->get<std::string>();
    if (it->is_number())
        return it->dump();
    return {};
}

std::optional<double> parseDeg(const std::string& s) {
    if (s.empty())
        return std::nullopt;
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size() || !std::isfinite(v))
        return std::nullopt;
    return v;
}

std::string queryEscape(const std::string& s) {
    std::string out;
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The url with a query value of its own (the clock's milliseconds and a
// number of its own), so that no cache on the way answers in the server's
// place.
std::string withFreshValue(const std::string& url) {
    // One count for the whole process: two transfers started within one
    // millisecond must still ask for different addresses.
    static std::atomic<unsigned long> seq{0};
    unsigned long n = seq.fetch_add(1) + 1;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return url + (url.find('?') == std::string::npos ? "?" : "&") + "x=" + std::to_string(ms) + "." + std::to_string(n);
}

// "http://h:8080/speedtest/upload.php?x" -> "http://h:8080/speedtest".
std::string folderOf(const std::string& url) {
    std::string u = url.substr(0, url.find_first_of("?#"));
    auto scheme = u.find("://");
    auto slash = u.rfind('/');
    if (scheme == std::string::npos || slash == std::string::npos || slash < scheme + 3)
        return u;
    return u.substr(0, slash);
}

// "http://h:8080/speedtest/upload.php" -> "http://h:8080".
std::string originOf(const std::string& url) {
    auto scheme = url.find("://");
    if (scheme == std::string::npos)
        return url;
    auto end = url.find_first_of("/?#", scheme + 3);
    return url.substr(0, end);
}

bool usable(const Server& s) {
    return !s.id.empty() && httpc::CheckURL(s.url).ok();
}

base::Result<std::string> getList(const base::ContextPtr& ctx, const std::string& url, std::size_t cap) {
    httpc::ClientOptions o;
    o.timeout = std::chrono::duration_cast<httpc::Millis>(kListTimeout);
    httpc::Client c(o);
    httpc::Request req;
    req.url = url;
    req.maxBodyBytes = cap;
    auto r = c.Do(ctx, req);
    if (!r.ok())
        return base::wrap("server list", r.error());
    if (r->status != 200)
        return base::Error("server list: status " + std::to_string(r->status));
    if (r->truncated)
        return base::Error("server list: answer too large");
    return std::move(r->body);
}

base::Result<std::vector<Server>> parseServerJSON(const std::string& body) {
    auto doc = base::DecodeJSON(body);
    if (!doc.ok() || !doc->is_array())
        return base::Error("server list: not a JSON list");
    std::vector<Server> out;
    for (const auto& o : *doc) {
        if (out.size() >= kMaxServers)
            break;
        if (!o.is_object())
            continue;
        Server s;
        s.id = text(o, "id");
        s.name = text(o, "name");
        s.sponsor = text(o, "sponsor");
        s.country = text(o, "country");
        s.cc = text(o, "cc");
        s.lat = text(o, "lat");
        s.lon = text(o, "lon");
        s.host = text(o, "host");
        s.url = text(o, "url");
        if (!usable(s))
            continue;
        if (auto d = o.find("distance"); d != o.end() && d->is_number())
            s.distanceKm = d->get<double>();
        else if (auto v = parseDeg(text(o, "distance")))
            s.distanceKm = *v;
        out.push_back(std::move(s));
    }
    return out;
}

// XML character data with its five named entities and numeric references
// decoded; anything else is kept as it stands.
std::string decodeEntities(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '&') {
            out += v[i];
            continue;
        }
        auto semi = v.find(';', i);
        if (semi == std::string_view::npos || semi - i > 10) {
            out += v[i];
            continue;
        }
        auto name = v.substr(i + 1, semi - i - 1);
        std::string rep;
        if (name == "amp")
            rep = "&";
        else if (name == "lt")
            rep = "<";
        else if (name == "gt")
            rep = ">";
        else if (name == "quot")
            rep = "\"";
        else if (name == "apos")
            rep = "'";
        else if (name.size() > 1 && name[0] == '#') {
            bool hex = name[1] == 'x' || name[1] == 'X';
            auto digits = std::string(name.substr(hex ? 2 : 1));
            char* end = nullptr;
            unsigned long cp = digits.empty() ? 0 : std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
            if (!digits.empty() && end == digits.c_str() + digits.size() && cp > 0 && cp <= 0x10FFFF &&
                (cp < 0xD800 || cp > 0xDFFF)) {
                if (cp < 0x80) {
                    rep += static_cast<char>(cp);
                } else if (cp < 0x800) {
                    rep += static_cast<char>(0xC0 | (cp >> 6));
                    rep += static_cast<char>(0x80 | (cp & 0x3F));
                } else if (cp < 0x10000) {
                    rep += static_cast<char>(0xE0 | (cp >> 12));
                    rep += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                    rep += static_cast<char>(0x80 | (cp & 0x3F));
                } else {
                    rep += static_cast<char>(0xF0 | (cp >> 18));
                    rep += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                    rep += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                    rep += static_cast<char>(0x80 | (cp & 0x3F));
                }
            }
        }
        if (rep.empty()) {
            out += v[i];
            continue;
        }
        out += rep;
        i = semi;
    }
    return out;
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

struct CurlInit {
    CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

struct Transfer;

// One connection of a transfer.
struct Conn {
    CURL* easy = nullptr;
    Transfer* t = nullptr;
    long long sentInRequest = 0;
    long long movedInRequest = 0;
    long refusedWith = 0;  // a status outside 2xx whose body was not taken
    int failures = 0;      // in a row
    bool warned = false;   // one warning per connection, not per attempt
    bool olderForm = false;
    bool dropped = false;
    bool waiting = false;  // out of the multi handle until reopenAt
    SteadyClock::time_point reopenAt{};
};

// A transfer's byte count. Upload bytes count once the peer acknowledged
// them, less what its receive buffer still holds unread: acknowledgements
// run ahead of a slow reader by its whole buffer at the start, and then move
// in steps of a window, which short periods would turn into rates of twice
// the reader's. The kernel's figures per socket, summed over the run.
struct Transfer {
    struct Sock {
        long long counted = 0;
        long long widest = 0;  // the largest window the peer offered
    };
    bool upload = false;
    long long received = 0;               // download: body bytes that arrived
    long long sent = 0;                   // upload: body bytes handed to the sockets
    long long ackedClosed = 0;            // upload: acknowledged on sockets now closed
    std::map<curl_socket_t, Sock> socks;  // upload: per open socket

    static std::optional<tcp_info> infoOf(curl_socket_t fd) {
        tcp_info ti{};
        socklen_t len = sizeof ti;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0 ||
            len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof ti.tcpi_bytes_acked)
            return std::nullopt;
        // Older kernels do not tell the peer's window: nothing is held back.
        if (len < offsetof(tcp_info, tcpi_snd_wnd) + sizeof ti.tcpi_snd_wnd)
            ti.tcpi_snd_wnd = 0;
        return ti;
    }
    static long long ackedOf(curl_socket_t fd) {
        auto ti = infoOf(fd);
        return ti ? static_cast<long long>(ti->tcpi_bytes_acked) : -1;
    }
    void noteWindow(curl_socket_t fd) {
        auto it = socks.find(fd);
        if (it == socks.end())
            return;
        if (auto ti = infoOf(fd))
            it->second.widest = std::max(it->second.widest, static_cast<long long>(ti->tcpi_snd_wnd));
    }
    long long moved() {
        if (!upload)
            return received;
        long long sum = ackedClosed;
        for (auto& [fd, sk] : socks) {
            if (auto ti = infoOf(fd)) {
                long long wnd = ti->tcpi_snd_wnd;
                sk.widest = std::max(sk.widest, wnd);
                long long now = static_cast<long long>(ti->tcpi_bytes_acked) - (sk.widest - wnd);
                sk.counted = std::max(sk.counted, now);
            }
            sum += sk.counted;
        }
        // Request heads are acknowledged too; only body bytes count.
        return std::min(sum, sent);
    }
};

size_t onWrite(char*, size_t size, size_t n, void* p) {
    auto* c = static_cast<Conn*>(p);
    // A redirect's or an error's body is not the picture: it ends the request
    // and counts nothing.
    long code = 0;
    curl_easy_getinfo(c->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200 || code > 299) {
        c->refusedWith = code;
        return 0;
    }
    c->t->received += static_cast<long long>(size * n);
    c->movedInRequest += static_cast<long long>(size * n);
    return size * n;
}

size_t onRead(char* buf, size_t size, size_t n, void* p) {
    auto* c = static_cast<Conn*>(p);
    // Before the body, the peer's window is all its free buffer: note it.
    if (c->sentInRequest == 0) {
        curl_socket_t fd = CURL_SOCKET_BAD;
        curl_easy_getinfo(c->easy, CURLINFO_ACTIVESOCKET, &fd);
        c->t->noteWindow(fd);
    }
    long long left = kUploadBytes - c->sentInRequest;
    size_t k = static_cast<size_t>(std::min<long long>(left, static_cast<long long>(size * n)));
    std::memset(buf, 'v', k);
    c->sentInRequest += static_cast<long long>(k);
    c->movedInRequest += static_cast<long long>(k);
    c->t->sent += static_cast<long long>(k);
    return k;
}

int onSocket(void* p, curl_socket_t fd, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN)
        static_cast<Transfer*>(p)->socks[fd] = {};
    return CURL_SOCKOPT_OK;
}

int onClose(void* p, curl_socket_t fd) {
    auto* t = static_cast<Transfer*>(p);
    // Whatever the peer acknowledged before the end counts, read or not.
    if (auto it = t->socks.find(fd); it != t->socks.end()) {
        t->ackedClosed += std::max(it->second.counted, Transfer::ackedOf(fd));
        t->socks.erase(it);
    }
    return ::close(fd);
}

// The multi handle as seen from a cancel hook, which may run on any thread.
struct Waker {
    std::mutex mu;
    CURLM* multi = nullptr;
    void wake() {
        std::lock_guard lk(mu);
        if (multi)
            curl_multi_wakeup(multi);
    }
};

}  // namespace

std::vector<Server> parseServerXML(std::string_view xml, std::size_t max) {
    std::vector<Server> out;
    std::size_t i = 0;
    while (out.size() < max) {
        i = xml.find("<server", i);
        if (i == std::string_view::npos)
            break;
        i += 7;
        // "<servers>" and other names that merely start the same way.
        if (i < xml.size() && !isSpace(xml[i]) && xml[i] != '/' && xml[i] != '>')
            continue;
        std::map<std::string, std::string, std::less<>> attrs;
        while (i < xml.size()) {
            while (i < xml.size() && isSpace(xml[i]))
                ++i;
            if (i >= xml.size() || xml[i] == '>' || xml[i] == '/' || xml[i] == '<')
                break;
            std::size_t n0 = i;
            while (i < xml.size() && !isSpace(xml[i]) && xml[i] != '=' && xml[i] != '>' && xml[i] != '/')
                ++i;
            std::string name(xml.substr(n0, i - n0));
            while (i < xml.size() && isSpace(xml[i]))
                ++i;
            if (i >= xml.size() || xml[i] != '=')
                continue;  // an attribute without a value
            ++i;
            while (i < xml.size() && isSpace(xml[i]))
                ++i;
            if (i >= xml.size())
                break;
            char q = xml[i];
            std::size_t v0, v1;
            if (q == '"' || q == '\'') {
                v0 = i + 1;
                v1 = xml.find(q, v0);
                if (v1 == std::string_view::npos) {
                    i = xml.size();
                    break;
                }
                i = v1 + 1;
            } else {
                v0 = i;
                while (i < xml.size() && !isSpace(xml[i]) && xml[i] != '>' && xml[i] != '/')
                    ++i;
                v1 = i;
            }
            if (attrs.size() < 64)
                attrs.emplace(std::move(name), decodeEntities(xml.substr(v0, v1 - v0)));
        }
        // An element cut off (by the end of the text or another tag) is not
        // taken.
        if (i >= xml.size() || (xml[i] != '>' && xml[i] != '/'))
            continue;
        auto get = [&](std::string_view k) {
            auto it = attrs.find(k);
            return it == attrs.end() ? std::string() : it->second;
        };
        Server s;
        s.id = get("id");
        s.name = get("name");
        s.sponsor = get("sponsor");
        s.country = get("country");
        s.cc = get("cc");
        s.lat = get("lat");
        s.lon = get("lon");
        s.host = get("host");
        s.url = get("url");
        if (usable(s))
            out.push_back(std::move(s));
    }
    return out;
}

std::string apiBase() {
    std::lock_guard lk(baseMu);
    return baseRef();
}

void setAPIBase(const std::string& base) {
    std::lock_guard lk(baseMu);
    baseRef() = base;
}

double distanceKm(double lat1, double lon1, double lat2, double lon2) {
    constexpr double r = 6371.0, rad = M_PI / 180.0;
    double dlat = (lat2 - lat1) * rad, dlon = (lon2 - lon1) * rad;
    double a = std::sin(dlat / 2) * std::sin(dlat / 2) +
               std::cos(lat1 * rad) * std::cos(lat2 * rad) * std::sin(dlon / 2) * std::sin(dlon / 2);
    return 2 * r * std::atan2(std::sqrt(a), std::sqrt(1 - a));
}

Client::Client(Settings s) : settings_(std::move(s)) {}

void Client::SetConnections(int n) {
    connections_ = std::clamp(n, 1, 64);
}

void Client::SetRateCallback(RateFunc f) {
    std::lock_guard lk(cbMu_);
    rateCb_ = std::move(f);
}

void Client::report(double rate) {
    RateFunc f;
    {
        std::lock_guard lk(cbMu_);
        f = rateCb_;
    }
    if (f)
        f(rate);
}

base::Result<std::vector<Server>> Client::FetchServers(const base::ContextPtr& ctx) const {
    const bool byKeyword = !settings_.keyword.empty();
    const bool byPlace = !byKeyword && settings_.latitude && settings_.longitude;
    std::string q = "?engine=js&limit=" + std::to_string(kListLimit);
    if (byKeyword) {
        q += "&search=" + queryEscape(settings_.keyword);
    } else if (byPlace) {
        q += "&lat=" + std::to_string(*settings_.latitude) + "&lon=" + std::to_string(*settings_.longitude);
    }
    auto body = getList(ctx, apiBase() + "/api/js/servers" + q, kJSONListCap);
    if (!body.ok())
        return body.error();
    // An empty answer is an empty list.
    auto parsed = body->find_first_not_of(" \t\r\n") == std::string::npos
                      ? base::Result<std::vector<Server>>(std::vector<Server>{})
                      : parseServerJSON(*body);
    if (!parsed.ok())
        return parsed;
    auto list = std::move(parsed).value();
    if (list.empty()) {
        // The static list is neither searched nor ordered for us.
        auto xml = getList(ctx, apiBase() + "/speedtest-servers-static.php", kXMLListCap);
        if (!xml.ok())
            return xml.error();
        list = parseServerXML(*xml, kMaxServers);
        if (byKeyword) {
            const std::string kw = base::ToLowerASCII(settings_.keyword);
            std::erase_if(list, [&](const Server& s) {
                return base::ToLowerASCII(s.name + "\n" + s.sponsor + "\n" + s.country + "\n" + s.cc).find(kw) ==
                       std::string::npos;
            });
        }
    }
    if (byPlace) {
        for (auto& s : list) {
            auto la = parseDeg(s.lat), lo = parseDeg(s.lon);
            s.distanceKm = la && lo ? distanceKm(*settings_.latitude, *settings_.longitude, *la, *lo) : 1e9;
        }
        std::stable_sort(list.begin(), list.end(),
                         [](const Server& a, const Server& b) { return a.distanceKm < b.distanceKm; });
    }
    if (list.size() > static_cast<std::size_t>(kListLimit))
        list.resize(kListLimit);
    return list;
}

base::Result<Server> Client::FetchServerByID(const base::ContextPtr& ctx, const std::string& id) const {
    auto xml = getList(ctx, apiBase() + "/api/ios-config.php?serverid=" + queryEscape(id), kJSONListCap);
    if (!xml.ok())
        return xml.error();
    for (auto& s : parseServerXML(*xml, kMaxServers))
        if (s.id == id)
            return s;
    return base::Error("server " + id + " not found");
}

base::Status Client::PingTest(const base::ContextPtr& ctx, Server& s) const {
    httpc::ClientOptions o;
    o.timeout = httpc::Millis(3000);
    o.connectTimeout = httpc::Millis(3000);
    // The line is measured, not a proxy the environment names.
    o.proxyFromEnvironment = false;
    httpc::Client c(o);
    httpc::Request req;
    req.maxBodyBytes = 1024;
    req.headers.Set("Cache-Control", "no-cache");
    const std::string url = folderOf(s.url) + "/latency.txt";
    std::vector<double> rtts;
    // The first exchange opens the connection and does not count; the rest
    // reuse it.
    for (int i = 0; i <= kPingSamples; ++i) {
        req.url = withFreshValue(url);
        auto t0 = SteadyClock::now();
        auto r = c.Do(ctx, req);
        auto d = std::chrono::duration<double>(SteadyClock::now() - t0).count();
        if (!r.ok())
            return base::wrap("latency", r.error());
        if (r->status != 200)
            return base::Error("latency: status " + std::to_string(r->status));
        if (r->body.rfind("test=test", 0) != 0)
            return base::Error("latency: unexpected answer");
        if (i > 0)
            rtts.push_back(d);
    }
    double sum = 0, jit = 0;
    for (std::size_t i = 0; i < rtts.size(); ++i) {
        sum += rtts[i];
        if (i > 0)
            jit += std::fabs(rtts[i] - rtts[i - 1]);
    }
    auto ns = [](double sec) { return std::chrono::nanoseconds(static_cast<long long>(sec * 1e9)); };
    s.latency = ns(sum / static_cast<double>(rtts.size()));
    s.jitter = ns(jit / static_cast<double>(rtts.size() - 1));
    return {};
}

base::Status Client::DownloadTest(const base::ContextPtr& ctx, Server& s) {
    return transfer(ctx, s, false, s.dlSpeed);
}

base::Status Client::UploadTest(const base::ContextPtr& ctx, Server& s) {
    return transfer(ctx, s, true, s.ulSpeed);
}

base::Status Client::transfer(const base::ContextPtr& ctx, const Server& s, bool upload, double& finalRate) {
    static CurlInit init;
    if (auto e = ctx->Err())
        return *e;
    const char* dir = upload ? "upload" : "download";
    // Each direction has the classic form every server keeps and the newer
    // one: a server that answers 404 (or, for an upload, 413) to the first is
    // asked in the second.
    const std::string older = upload ? s.url
                                     : folderOf(s.url) + "/random" + std::to_string(kPictureSide) + "x" +
                                           std::to_string(kPictureSide) + ".jpg";
    const std::string newer =
        originOf(s.url) + (upload ? "/upload" : "/download?size=" + std::to_string(kSizeFormBytes));
    bool useOlder = true;

    CURLM* multi = curl_multi_init();
    httpc::CloseOnExecAll();
    // N connections are N TCP connections, never streams of one.
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
    auto waker = std::make_shared<Waker>();
    waker->multi = multi;
    auto hook = ctx->OnCancel([waker] { waker->wake(); });

    Transfer t;
    t.upload = upload;
    curl_slist* headers = curl_slist_append(nullptr, "Cache-Control: no-cache");
    if (upload)
        headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
    std::vector<std::unique_ptr<Conn>> conns;
    auto start = [&](Conn& c) {
        c.sentInRequest = 0;
        c.movedInRequest = 0;
        c.refusedWith = 0;
        c.waiting = false;
        c.olderForm = useOlder;
        std::string url = withFreshValue(useOlder ? older : newer);
        curl_easy_setopt(c.easy, CURLOPT_URL, url.c_str());
        curl_multi_add_handle(multi, c.easy);
    };
    for (int i = 0; i < connections_; ++i) {
        auto c = std::make_unique<Conn>();
        c->t = &t;
        c->easy = curl_easy_init();
        // The address comes from the network's list: speak nothing but HTTP.
        curl_easy_setopt(c->easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c->easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c->easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        // The line is measured, not a proxy the environment names.
        curl_easy_setopt(c->easy, CURLOPT_PROXY, "");
        curl_easy_setopt(c->easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c->easy, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
        curl_easy_setopt(c->easy, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(c->easy, CURLOPT_USERAGENT, "vantoro-speedtest/1");
        curl_easy_setopt(c->easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(c->easy, CURLOPT_PRIVATE, c.get());
        curl_easy_setopt(c->easy, CURLOPT_SOCKOPTFUNCTION, onSocket);
        curl_easy_setopt(c->easy, CURLOPT_SOCKOPTDATA, &t);
        curl_easy_setopt(c->easy, CURLOPT_CLOSESOCKETFUNCTION, onClose);
        curl_easy_setopt(c->easy, CURLOPT_CLOSESOCKETDATA, &t);
        if (upload) {
            curl_easy_setopt(c->easy, CURLOPT_POST, 1L);
            // A refusal comes before the body; a server that never says
            // "100 Continue" costs only this wait per request.
            curl_easy_setopt(c->easy, CURLOPT_EXPECT_100_TIMEOUT_MS, 300L);
            curl_easy_setopt(c->easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(kUploadBytes));
            curl_easy_setopt(c->easy, CURLOPT_READFUNCTION, onRead);
            curl_easy_setopt(c->easy, CURLOPT_READDATA, c.get());
            curl_easy_setopt(c->easy, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024);
            // The answer is "size=N"; count none of it.
            curl_easy_setopt(
                c->easy, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
        } else {
            curl_easy_setopt(c->easy, CURLOPT_WRITEFUNCTION, onWrite);
            curl_easy_setopt(c->easy, CURLOPT_WRITEDATA, c.get());
            curl_easy_setopt(c->easy, CURLOPT_BUFFERSIZE, 256L * 1024);
        }
        start(*c);
        conns.push_back(std::move(c));
    }
    auto allDropped = [&] { return std::all_of(conns.begin(), conns.end(), [](auto& x) { return x->dropped; }); };

    std::optional<base::Error> failure;
    std::optional<std::string> lastFailure;
    // A request answered with data, or one that failed after moving a
    // meaningful amount: the server took part in the measurement.
    bool served = false;
    const auto t0 = SteadyClock::now();
    const auto end = t0 + captureTime_;
    auto tick = t0 + period_;
    auto lastTick = t0;
    long long lastBytes = 0;
    std::deque<std::pair<SteadyClock::time_point, long long>> recent{{t0, 0}};
    bool settled = false;
    double ewma = 0;
    bool haveRate = false, haveSteady = false;
    // One capture period's rate; `last` ends the direction (early, when every
    // connection is dropped), so what the period moved still counts.
    auto sample = [&](SteadyClock::time_point now, bool last) {
        double sec = std::chrono::duration<double>(now - lastTick).count();
        // A sliver of a period at the end of the time says little; skip it,
        // unless it is all there is. An early end counts what it moved.
        bool whole = (!last && now < end) || sec * 2 >= std::chrono::duration<double>(period_).count();
        bool early = last && now < end;
        if (sec > 0 && (whole || early || (last && !haveRate))) {
            long long nowBytes = std::max(t.moved(), lastBytes);
            double rate = static_cast<double>(nowBytes - lastBytes) / sec;
            lastBytes = nowBytes;
            // What is reported spans the last few periods: counts that
            // move in steps (a window at a time) even out over it. The
            // first period, in which the peer's buffers fill, is not
            // reported, when a later one is to come.
            bool first = !settled && !last && now < end;
            settled = true;
            if (first)
                recent.clear();
            recent.push_back({now, nowBytes});
            if (recent.size() > kReportPeriods + 1)
                recent.pop_front();
            double span = std::chrono::duration<double>(now - recent.front().first).count();
            double shown =
                recent.size() > 1 && span > 0 ? static_cast<double>(nowBytes - recent.front().second) / span : rate;
            // The first quarter ramps up (slow start, buffers filling)
            // and only counts when nothing later does.
            bool warm = now - t0 < captureTime_ / 4;
            if (!warm || !haveSteady) {
                if (!warm && !haveSteady)
                    haveRate = false;
                ewma = haveRate ? 0.3 * rate + 0.7 * ewma : rate;
                haveRate = true;
                haveSteady = haveSteady || !warm;
            }
            if (!first)
                report(shown);
        }
        lastTick = now;
        tick = now + period_;
    };
    while (!failure) {
        if (auto e = ctx->Err()) {
            failure = *e;
            break;
        }
        auto now = SteadyClock::now();
        if (now >= tick || now >= end)
            sample(now, now >= end);
        if (now >= end)
            break;
        for (auto& c : conns)
            if (c->waiting && now >= c->reopenAt)
                start(*c);
        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
            if (m->msg != CURLMSG_DONE)
                continue;
            Conn* c = nullptr;
            curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &c);
            CURLcode rc = m->data.result;
            curl_multi_remove_handle(multi, m->easy_handle);
            long code = c->refusedWith;
            if (code == 0)
                curl_easy_getinfo(m->easy_handle, CURLINFO_RESPONSE_CODE, &code);
            bool answered = rc == CURLE_OK && code >= 200 && code <= 299;
            if (!answered && c->olderForm && (code == 404 || (upload && code == 413))) {
                useOlder = false;
                start(*c);
                continue;
            }
            long long moved = upload ? c->sentInRequest : c->movedInRequest;
            if (answered && moved > 0) {
                served = true;
                c->failures = 0;
                start(*c);
                continue;
            }
            ++c->failures;
            if (!answered) {
                // Bytes the server acknowledged before a reset still count.
                served = served || (code < 300 && moved >= kMeaningfulBytes);
                lastFailure = code >= 300 ? "status " + std::to_string(code) : std::string(curl_easy_strerror(rc));
                if (!c->warned) {
                    c->warned = true;
                    logger::Warn("speedtest: {} connection failed, reopening: {}", dir, *lastFailure);
                }
            }
            // Answers that carry nothing stop being asked on this connection
            // as failures do.
            if (c->failures >= kConnTries) {
                c->dropped = true;
                continue;
            }
            c->waiting = true;
            c->reopenAt = SteadyClock::now() + kReopenStep * (answered ? 0 : c->failures);
        }
        if (failure)
            break;
        if (allDropped()) {
            if (!served && lastFailure)
                failure = base::Error(std::string(dir) + ": " + *lastFailure);
            else
                sample(SteadyClock::now(), true);
            break;
        }
        auto wake = std::min(tick, end);
        for (auto& c : conns)
            if (c->waiting)
                wake = std::min(wake, c->reopenAt);
        auto wait = wake - SteadyClock::now();
        int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
        curl_multi_poll(multi, nullptr, 0, std::clamp(ms, 0, 1000), nullptr);
    }
    // Failures alone, and not a byte from anywhere: the server never took part.
    if (!failure && lastFailure && !served && t.moved() == 0)
        failure = base::Error(std::string(dir) + ": " + *lastFailure);

    {
        std::lock_guard lk(waker->mu);
        waker->multi = nullptr;
    }
    hook.reset();
    for (auto& c : conns) {
        curl_multi_remove_handle(multi, c->easy);
        curl_easy_cleanup(c->easy);
    }
    curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
    if (failure)
        return *failure;
    finalRate = haveRate ? ewma : 0;
    return {};
}

}  // namespace probe::speedtest
