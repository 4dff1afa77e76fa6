/*
 * Fetches server lists from a speed-test service, then measures a chosen server's latency, jitter
 * and transfer speed. fetch turns the list's JSON into Server values, which FetchServers orders
 * and FetchServerByID searches; the caller passes one of them to the tests, which write their
 * results back into it. Both directions share transfer, which drives several curl connections from
 * the calling thread and adds their bytes to one total. The list address and the rate callback
 * have their own mutexes and may change from other threads; the connection count has no lock.
 */
#include "probe/stclient.hpp"

#include <curl/curl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/httpclient.hpp"

namespace probe::speedtest {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::mutex baseMu;
std::string& baseRef() {
    // The lambda runs once, on the first call, so a later change of the environment has no effect.
    // An unset or empty variable gives the default.
    static std::string base = [] {
        const char* v = std::getenv("SPEEDTEST_API_URL");
        return std::string(v && *v ? v : "https://www.speedtest.net");
    }();
    return base;
}

// Server lists are small; anything larger is not a list of ours.
constexpr std::size_t kListCap = 4 << 20;
constexpr auto kListTimeout = std::chrono::seconds(10);
// Bytes asked for in one download request and sent in one upload request;
// a connection that finishes one starts the next until the time is up.
constexpr long long kChunkBytes = 64LL << 20;
// PingTest sends one exchange more than this. Keep it at 2 or above: jitter is divided by one less
// than the sample count.
constexpr int kPingSamples = 5;

// A number becomes its text, so 101 and "101" give the same id. A missing key, null or another
// type gives an empty string.
std::string text(const nlohmann::json& o, const char* key) {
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
    // strtod stops at the first character it cannot use, so "31.23" passes and "31.23N" does not.
    // It also reads "nan" and "inf", which would upset the sort by distance, hence the finite
    // check.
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

struct CurlInit {
    CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// One connection of a transfer and its byte count.
struct Conn {
    CURL* easy = nullptr;
    // Points at the total that the connections of one transfer share. It needs no atomic, because
    // curl calls back inside curl_multi_perform, on the same thread that reads the total.
    long long* counter = nullptr;
    long long sentInRequest = 0;
};

size_t onWrite(char*, size_t size, size_t n, void* p) {
    auto* c = static_cast<Conn*>(p);
    *c->counter += static_cast<long long>(size * n);
    return size * n;
}

// Makes up the upload body as curl asks for it. After kChunkBytes left is 0, and returning 0 tells
// curl that the body is over. The count is of bytes given to curl, not yet of bytes sent.
size_t onRead(char* buf, size_t size, size_t n, void* p) {
    auto* c = static_cast<Conn*>(p);
    long long left = kChunkBytes - c->sentInRequest;
    size_t k = static_cast<size_t>(std::min<long long>(left, static_cast<long long>(size * n)));
    std::memset(buf, 'v', k);
    c->sentInRequest += static_cast<long long>(k);
    *c->counter += static_cast<long long>(k);
    return k;
}

// The multi handle as seen from a cancel hook, which may run on any thread.
struct Waker {
    // Held during the wake-up call too, so transfer cannot clean up the multi handle in the middle
    // of it.
    std::mutex mu;
    CURLM* multi = nullptr;
    void wake() {
        std::lock_guard lk(mu);
        if (multi)
            curl_multi_wakeup(multi);
    }
};

}  // namespace

std::string apiBase() {
    std::lock_guard lk(baseMu);
    return baseRef();
}

void setAPIBase(const std::string& base) {
    std::lock_guard lk(baseMu);
    baseRef() = base;
}

// Great-circle distance by the haversine formula, with arguments in degrees. One degree of
// latitude along a meridian gives 6371 * pi / 180, about 111.2 km.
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

// Calls a copy without holding the lock, so a callback may itself call SetRateCallback. A copy
// already taken can still run just after the callback was replaced.
void Client::report(double rate) {
    RateFunc f;
    {
        std::lock_guard lk(cbMu_);
        f = rateCb_;
    }
    if (f)
        f(rate);
}

base::Result<std::vector<Server>> Client::fetch(const base::ContextPtr& ctx, const std::string& query) const {
    httpc::ClientOptions o;
    o.timeout = std::chrono::duration_cast<httpc::Millis>(kListTimeout);
    httpc::Client c(o);
    httpc::Request req;
    req.url = apiBase() + "/api/servers" + query;
    req.maxBodyBytes = kListCap;
    auto r = c.Do(ctx, req);
    if (!r.ok())
        return base::wrap("server list", r.error());
    if (r->status != 200)
        return base::Error("server list: status " + std::to_string(r->status));
    if (r->truncated)
        return base::Error("server list: answer too large");
    auto doc = nlohmann::json::parse(r->body, nullptr, false);
    if (!doc.is_array())
        return base::Error("server list: not a JSON list");
    std::vector<Server> out;
    for (const auto& o2 : doc) {
        if (!o2.is_object())
            continue;
        Server s;
        s.id = text(o2, "id");
        s.name = text(o2, "name");
        s.sponsor = text(o2, "sponsor");
        s.country = text(o2, "country");
        s.lat = text(o2, "lat");
        s.lon = text(o2, "lon");
        s.host = text(o2, "host");
        s.url = text(o2, "url");
        if (s.id.empty() || httpc::CheckURL(s.url).ok() == false)
            continue;
        if (auto d = o2.find("distance"); d != o2.end() && d->is_number())
            s.distanceKm = d->get<double>();
        out.push_back(std::move(s));
    }
    return out;
}

// A keyword wins over a location, and a location counts only when both coordinates are set.
// Without a location in use, the list keeps the order in which the service sent it.
base::Result<std::vector<Server>> Client::FetchServers(const base::ContextPtr& ctx) const {
    std::string q;
    if (!settings_.keyword.empty()) {
        q = "?search=" + queryEscape(settings_.keyword);
    } else if (settings_.latitude && settings_.longitude) {
        q = "?lat=" + std::to_string(*settings_.latitude) + "&lon=" + std::to_string(*settings_.longitude);
    }
    auto r = fetch(ctx, q);
    if (!r.ok())
        return r;
    auto list = std::move(r).value();
    if (settings_.keyword.empty() && settings_.latitude && settings_.longitude) {
        for (auto& s : list) {
            auto la = parseDeg(s.lat), lo = parseDeg(s.lon);
            // A server whose coordinates do not parse gets a distance far beyond the Earth's size,
            // so it sorts last but stays listed.
            s.distanceKm = la && lo ? distanceKm(*settings_.latitude, *settings_.longitude, *la, *lo) : 1e9;
        }
        std::stable_sort(list.begin(), list.end(),
                         [](const Server& a, const Server& b) { return a.distanceKm < b.distanceKm; });
    }
    return list;
}

base::Result<Server> Client::FetchServerByID(const base::ContextPtr& ctx, const std::string& id) const {
    auto r = fetch(ctx, "?id=" + queryEscape(id));
    if (!r.ok())
        return r.error();
    for (auto& s : *r)
        if (s.id == id)
            return s;
    return base::Error("server " + id + " not found");
}

// Writes to s only at the end, so a failed exchange leaves the earlier figures in place.
base::Status Client::PingTest(const base::ContextPtr& ctx, Server& s) const {
    httpc::ClientOptions o;
    o.timeout = httpc::Millis(3000);
    o.connectTimeout = httpc::Millis(3000);
    httpc::Client c(o);
    httpc::Request req;
    req.url = s.url + "/latency";
    req.maxBodyBytes = 1024;
    std::vector<double> rtts;
    // The first exchange opens the connection and does not count.
    for (int i = 0; i <= kPingSamples; ++i) {
        auto t0 = SteadyClock::now();
        auto r = c.Do(ctx, req);
        auto d = std::chrono::duration<double>(SteadyClock::now() - t0).count();
        if (!r.ok())
            return base::wrap("latency", r.error());
        if (r->status != 200)
            return base::Error("latency: status " + std::to_string(r->status));
        if (i > 0)
            rtts.push_back(d);
    }
    // Latency is the mean round trip, jitter the mean change between neighbouring samples. Samples
    // of 10, 14, 12, 12 and 17 ms sum to 65 and give 13 ms; the changes 4, 2, 0 and 5 sum to 11
    // and give 11 / 4 = 2.75 ms.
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

// Keeps connections_ requests going until captureTime_ is over, then stores a smoothed rate in
// bytes per second. The caller is blocked meanwhile. One failed request ends the measurement and
// leaves finalRate untouched.
base::Status Client::transfer(const base::ContextPtr& ctx, const Server& s, bool upload, double& finalRate) {
    static CurlInit init;
    if (auto e = ctx->Err())
        return *e;
    const std::string url = upload ? s.url + "/upload" : s.url + "/download?bytes=" + std::to_string(kChunkBytes);

    CURLM* multi = curl_multi_init();
    auto waker = std::make_shared<Waker>();
    waker->multi = multi;
    auto hook = ctx->OnCancel([waker] { waker->wake(); });

    long long bytes = 0;
    std::vector<std::unique_ptr<Conn>> conns;
    // Without the reset, a second upload request would find its quota used up and supply no body.
    auto start = [&](Conn& c) {
        c.sentInRequest = 0;
        curl_multi_add_handle(multi, c.easy);
    };
    for (int i = 0; i < connections_; ++i) {
        auto c = std::make_unique<Conn>();
        c->counter = &bytes;
        c->easy = curl_easy_init();
        curl_easy_setopt(c->easy, CURLOPT_URL, url.c_str());
        // The address comes from the network's list: speak nothing but HTTP.
        curl_easy_setopt(c->easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c->easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c->easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c->easy, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
        // Turns a status of 400 or more into a transfer error, which the loop below reports with
        // its code.
        curl_easy_setopt(c->easy, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(c->easy, CURLOPT_USERAGENT, "vantoro-speedtest/1");
        curl_easy_setopt(c->easy, CURLOPT_PRIVATE, c.get());
        if (upload) {
            curl_easy_setopt(c->easy, CURLOPT_POST, 1L);
            curl_easy_setopt(c->easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(kChunkBytes));
            curl_easy_setopt(c->easy, CURLOPT_READFUNCTION, onRead);
            curl_easy_setopt(c->easy, CURLOPT_READDATA, c.get());
            curl_easy_setopt(c->easy, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024);
            // The answer is a short confirmation; count none of it.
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

    std::optional<base::Error> failure;
    const auto t0 = SteadyClock::now();
    const auto end = t0 + captureTime_;
    auto tick = t0 + period_;
    auto lastTick = t0;
    long long lastBytes = 0;
    // Upload bytes still queued in the kernel have not left yet; a large send
    // buffer would otherwise count as a burst of speed at the start.
    auto moved = [&] {
        long long b = bytes;
        if (!upload)
            return b;
        for (auto& c : conns) {
            curl_socket_t fd = CURL_SOCKET_BAD;
            if (curl_easy_getinfo(c->easy, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD)
                continue;
            int queued = 0;
            if (ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0)
                b -= queued;
        }
        // The queue can grow by more than the count did; this keeps the total from falling and a
        // rate from being negative.
        return std::max(b, lastBytes);
    };
    double ewma = 0;
    bool haveRate = false, haveSteady = false;
    while (!failure) {
        if (auto e = ctx->Err()) {
            failure = *e;
            break;
        }
        auto now = SteadyClock::now();
        if (now >= tick || now >= end) {
            // With a 250 ms period, a last piece of 150 ms is measured and one of 100 ms is not.
            double sec = std::chrono::duration<double>(now - lastTick).count();
            // A sliver of a period at the end says little; skip it.
            if (sec > 0 && (now < end || sec * 2 >= std::chrono::duration<double>(period_).count())) {
                long long nowBytes = moved();
                double rate = static_cast<double>(nowBytes - lastBytes) / sec;
                lastBytes = nowBytes;
                // The first quarter ramps up (slow start, buffers filling)
                // and only counts when nothing later does.
                bool warm = now - t0 < captureTime_ / 4;
                if (!warm || !haveSteady) {
                    // The first steady sample throws the warm-up average away. With a 2000 ms
                    // window and 250 ms ticks, the tick at 250 ms starts an average and the one at
                    // 500 ms begins afresh.
                    if (!warm && !haveSteady)
                        haveRate = false;
                    // The new rate weighs 0.3: 8 MB/s followed by 10 MB/s gives 0.3 * 10 + 0.7 * 8
                    // = 8.6 MB/s.
                    ewma = haveRate ? 0.3 * rate + 0.7 * ewma : rate;
                    haveRate = true;
                    haveSteady = haveSteady || !warm;
                }
                report(rate);
            }
            lastTick = now;
            tick = now + period_;
        }
        if (now >= end)
            break;
        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
            if (m->msg != CURLMSG_DONE)
                continue;
            Conn* c = nullptr;
            curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &c);
            CURLcode rc = m->data.result;
            // A finished handle has to leave the multi handle before start can add it again for
            // the next request.
            curl_multi_remove_handle(multi, m->easy_handle);
            if (rc != CURLE_OK) {
                std::string what = curl_easy_strerror(rc);
                if (rc == CURLE_HTTP_RETURNED_ERROR) {
                    long code = 0;
                    curl_easy_getinfo(m->easy_handle, CURLINFO_RESPONSE_CODE, &code);
                    what = "status " + std::to_string(code);
                }
                failure = base::Error(std::string(upload ? "upload: " : "download: ") + what);
                break;
            }
            start(*c);
        }
        if (failure)
            break;
        // The poll ends when a socket is ready, when the next tick or the end is due, or on a
        // cancel; a wake-up that came just before it still cuts it short. A wait already past
        // becomes 0.
        auto wait = std::min(tick, end) - SteadyClock::now();
        int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
        curl_multi_poll(multi, nullptr, 0, std::clamp(ms, 0, 1000), nullptr);
    }

    {
        // From here on a late cancel finds no handle to wake, so the clean-up below can go ahead.
        std::lock_guard lk(waker->mu);
        waker->multi = nullptr;
    }
    hook.reset();
    for (auto& c : conns) {
        curl_multi_remove_handle(multi, c->easy);
        curl_easy_cleanup(c->easy);
    }
    curl_multi_cleanup(multi);
    if (failure)
        return *failure;
    // No sample at all, as with a window shorter than half a period, gives 0.
    finalRate = haveRate ? ewma : 0;
    return {};
}

}  // namespace probe::speedtest
