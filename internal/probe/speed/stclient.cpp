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
#include <optional>

#include "base/curlwaker.hpp"
#include "base/httpclient.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "base/urlescape.hpp"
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
// Upload bodies start small and are sized from each answer so that the
// next one is answered after about kAnswerEvery (kAnswerRoundTrips round
// trips when the path is long: every answer costs the stream one round trip
// of idling), never more than 4 times the last; no larger than kMaxBody or
// than a body the server refused for its size.
constexpr long long kFirstBody = 64LL << 10;
constexpr long long kMinBody = 16LL << 10;
constexpr long long kMaxBody = 32LL << 20;
constexpr auto kAnswerEvery = std::chrono::milliseconds(250);
constexpr int kAnswerRoundTrips = 16;
constexpr auto kLongestAnswer = std::chrono::milliseconds(2000);
// The start of an upload's answer kept for its "size=N".
constexpr std::size_t kAnswerKeep = 64;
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

double seconds(SteadyClock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The body bytes an upload's answer says the server read: "size=N" as the
// classic form answers; any other 2xx answer to a body sent whole confirms
// that body.
long long confirmedBytes(std::string_view answer, long long sent, long long body) {
    if (answer.starts_with("size=")) {
        long long n = 0;
        std::size_t i = 5;
        for (; i < answer.size() && std::isdigit(static_cast<unsigned char>(answer[i])) && n < (1LL << 50); ++i)
            n = n * 10 + (answer[i] - '0');
        return i > 5 ? std::min(n, sent) : 0;
    }
    return sent == body ? sent : 0;
}

// One connection of a transfer and the request it has in flight.
struct Conn {
    CURL* easy = nullptr;
    long long* received = nullptr;  // download: the transfer's count
    bool busy = false;              // a request is in flight
    SteadyClock::time_point startedAt{};
    long long movedInRequest = 0;  // download
    long long body = 0;            // upload: the size of the body in flight
    long long sentInRequest = 0;   // upload: of it, handed to the socket
    std::string answer;            // upload: the start of the answer
    long refusedWith = 0;          // a status outside 2xx whose body was not taken
    // Upload: what the server's answers confirmed on this connection, the
    // rate of the last answer, and the path's round trip.
    long long confirmed = 0;
    long long lastConfirmed = 0;
    double confirmedRate = 0;
    std::chrono::microseconds roundTrip{0};
    long long nextBody = kFirstBody;
    int failures = 0;     // in a row
    bool warned = false;  // one warning per connection, not per attempt
    bool olderForm = false;
    bool dropped = false;
    bool waiting = false;  // out of the multi handle until reopenAt
    SteadyClock::time_point reopenAt{};

    // Upload: the body of the request in flight the server has taken by now,
    // as far as this connection's confirmed rate explains it, and no more
    // than its last answer confirmed: a reader that slows down (or a body
    // grown past what it took quickly) is not counted ahead by more.
    long long inFlight(SteadyClock::time_point now) const {
        if (!busy || confirmedRate <= 0 || now <= startedAt)
            return 0;
        auto explained = static_cast<long long>(confirmedRate * seconds(now - startedAt));
        return std::min({sentInRequest, explained, lastConfirmed});
    }
    // The shortest round trip the kernel saw on the connection's socket; the
    // socket is known only while the finished request still holds it.
    void noteRoundTrip() {
        curl_socket_t fd = CURL_SOCKET_BAD;
        if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD)
            return;
        tcp_info ti{};
        socklen_t len = sizeof ti;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0 &&
            len >= offsetof(tcp_info, tcpi_min_rtt) + sizeof ti.tcpi_min_rtt && ti.tcpi_min_rtt > 0)
            roundTrip = std::chrono::microseconds(ti.tcpi_min_rtt);
    }
    // Sizes the next body after an answer that confirmed n bytes.
    void sizeNext(long long n, SteadyClock::time_point now, long long cap) {
        lastConfirmed = n;
        confirmedRate = static_cast<double>(n) / std::max(seconds(now - startedAt), 1e-3);
        auto every = std::clamp<SteadyClock::duration>(roundTrip * kAnswerRoundTrips, kAnswerEvery, kLongestAnswer);
        auto want = static_cast<long long>(confirmedRate * seconds(every));
        nextBody = std::clamp(std::clamp(want, body / 2, body * 4), kMinBody, std::max(cap, kMinBody));
    }
};

// A redirect's or an error's body is neither the picture nor an upload's
// answer: it ends the request and counts nothing.
bool refused(Conn& c) {
    long code = 0;
    curl_easy_getinfo(c.easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 && code <= 299)
        return false;
    c.refusedWith = code;
    return true;
}

size_t onWrite(char*, size_t size, size_t n, void* p) {
    auto* c = static_cast<Conn*>(p);
    if (refused(*c))
        return 0;
    *c->received += static_cast<long long>(size * n);
    c->movedInRequest += static_cast<long long>(size * n);
    return size * n;
}

size_t onAnswer(char* buf, size_t size, size_t n, void* p) {
    auto* c = static_cast<Conn*>(p);
    if (refused(*c))
        return 0;
    c->answer.append(buf, std::min(size * n, kAnswerKeep - std::min(kAnswerKeep, c->answer.size())));
    return size * n;
}

size_t onRead(char* buf, size_t size, size_t n, void* p) {
    auto* c = static_cast<Conn*>(p);
    long long left = c->body - c->sentInRequest;
    size_t k = static_cast<size_t>(std::min<long long>(left, static_cast<long long>(size * n)));
    std::memset(buf, 'v', k);
    c->sentInRequest += static_cast<long long>(k);
    return k;
}

// The rates of one direction: one each capture period, the last few of
// them reported, the final rate a moving average of those after the
// first quarter of the time.
class Sampler {
public:
    Sampler(SteadyClock::time_point t0, std::chrono::milliseconds capture, std::chrono::milliseconds period)
        : t0_(t0),
          end_(t0 + capture),
          capture_(capture),
          period_(period),
          tick_(t0 + period),
          lastTick_(t0),
          recent_{{t0, 0}} {}

    SteadyClock::time_point end() const { return end_; }
    SteadyClock::time_point tick() const { return tick_; }
    double finalRate() const { return haveRate_ ? ewma_ : 0; }

    // The period ending at now, with the direction's count by then; `last`
    // ends the direction (early, when every connection is dropped), so what
    // the period moved still counts. The rate to report, if any.
    std::optional<double> add(SteadyClock::time_point now, bool last, const std::function<long long()>& moved) {
        std::optional<double> out;
        double sec = seconds(now - lastTick_);
        // A sliver of a period at the end of the time says little; skip it,
        // unless it is all there is. An early end counts what it moved.
        bool whole = (!last && now < end_) || sec * 2 >= seconds(period_);
        bool early = last && now < end_;
        if (sec > 0 && (whole || early || (last && !haveRate_))) {
            long long nowBytes = std::max(moved(), lastBytes_);
            double rate = static_cast<double>(nowBytes - lastBytes_) / sec;
            lastBytes_ = nowBytes;
            // What is reported spans the last few periods, so counts that
            // move in steps even out over it. The first period, in which
            // connections open and ramp up, is not reported when a later
            // one is to come.
            bool first = !settled_ && !last && now < end_;
            settled_ = true;
            if (first)
                recent_.clear();
            recent_.push_back({now, nowBytes});
            if (recent_.size() > kReportPeriods + 1)
                recent_.pop_front();
            double span = seconds(now - recent_.front().first);
            double shown =
                recent_.size() > 1 && span > 0 ? static_cast<double>(nowBytes - recent_.front().second) / span : rate;
            // The first quarter ramps up (slow start, buffers filling)
            // and only counts when nothing later does.
            bool warm = now - t0_ < capture_ / 4;
            if (!warm || !haveSteady_) {
                if (!warm && !haveSteady_)
                    haveRate_ = false;
                ewma_ = haveRate_ ? 0.3 * rate + 0.7 * ewma_ : rate;
                haveRate_ = true;
                haveSteady_ = haveSteady_ || !warm;
            }
            if (!first)
                out = shown;
        }
        lastTick_ = now;
        tick_ = now + period_;
        return out;
    }

private:
    SteadyClock::time_point t0_, end_;
    std::chrono::milliseconds capture_, period_;
    SteadyClock::time_point tick_, lastTick_;
    long long lastBytes_ = 0;
    std::deque<std::pair<SteadyClock::time_point, long long>> recent_;
    bool settled_ = false;
    double ewma_ = 0;
    bool haveRate_ = false, haveSteady_ = false;
};

// One direction over its connections, all on one multi handle driven by
// the calling thread. Download bytes count as they arrive; upload bytes
// once the server confirmed them in an answer, and of the body in flight no
// more than the connection's confirmed rate explains, so what a server's
// kernel holds unread (or drops with the connection) never counts.
class Transfer {
public:
    struct Options {
        bool upload = false;
        int connections = 1;
        std::chrono::milliseconds capture{0}, period{0};
        RateFunc report;
    };
    Transfer(const Server& s, Options o);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    base::Status run(const base::ContextPtr& ctx, double& finalRate);

private:
    void open(int n);
    void start(Conn& c);
    void finished(CURLMsg* m);
    bool refusedForm(Conn& c, long code);
    void failed(Conn& c, bool answered, CURLcode rc, long code, long long moved);
    void sample(SteadyClock::time_point now, bool last);
    long long moved(SteadyClock::time_point now);
    long long confirmed() const;
    int waitMs(SteadyClock::time_point now) const;
    bool allDropped() const {
        return std::all_of(conns_.begin(), conns_.end(), [](auto& c) { return c->dropped; });
    }

    Options o_;
    const char* dir_;
    // Each direction has the classic form every server keeps and the newer
    // one: a server that answers 404 (or, for an upload, 413 to a small
    // body) to the first is asked in the second.
    std::string older_, newer_;
    bool useOlder_ = true;
    long long bodyCap_ = kMaxBody;
    CURLM* multi_ = nullptr;
    curl_slist* headers_ = nullptr;
    std::shared_ptr<httpc::MultiWaker> waker_ = std::make_shared<httpc::MultiWaker>();
    std::vector<std::unique_ptr<Conn>> conns_;
    long long received_ = 0;  // download
    long long counted_ = 0;   // upload: never goes down
    std::optional<Sampler> sampler_;
    std::optional<base::Error> failure_;
    std::optional<std::string> lastFailure_;
    // A request answered with data (or, downloading, one that failed after
    // moving a meaningful amount): the server took part in the measurement.
    bool served_ = false;
};

Transfer::Transfer(const Server& s, Options o)
    : o_(std::move(o)),
      dir_(o_.upload ? "upload" : "download"),
      older_(o_.upload ? s.url
                       : folderOf(s.url) + "/random" + std::to_string(kPictureSide) + "x" +
                             std::to_string(kPictureSide) + ".jpg"),
      newer_(originOf(s.url) + (o_.upload ? "/upload" : "/download?size=" + std::to_string(kSizeFormBytes))) {
    static CurlInit init;
    multi_ = curl_multi_init();
    httpc::CloseOnExecAll();
    // N connections are N TCP connections, never streams of one.
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
    waker_->attach(multi_);
    headers_ = curl_slist_append(nullptr, "Cache-Control: no-cache");
    if (o_.upload) {
        headers_ = curl_slist_append(headers_, "Content-Type: application/octet-stream");
        // Waiting for "100 Continue" idles the stream before every body.
        headers_ = curl_slist_append(headers_, "Expect:");
    }
}

Transfer::~Transfer() {
    waker_->detach();
    for (auto& c : conns_) {
        curl_multi_remove_handle(multi_, c->easy);
        curl_easy_cleanup(c->easy);
    }
    curl_multi_cleanup(multi_);
    curl_slist_free_all(headers_);
}

void Transfer::open(int n) {
    for (int i = 0; i < n; ++i) {
        auto c = std::make_unique<Conn>();
        c->received = &received_;
        c->easy = curl_easy_init();
        CURL* e = c->easy;
        // The address comes from the network's list: speak nothing but HTTP.
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        // The line is measured, not a proxy the environment names.
        curl_easy_setopt(e, CURLOPT_PROXY, "");
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
        curl_easy_setopt(e, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(e, CURLOPT_USERAGENT, "vantoro-speedtest/1");
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(e, CURLOPT_PRIVATE, c.get());
        if (o_.upload) {
            curl_easy_setopt(e, CURLOPT_POST, 1L);
            curl_easy_setopt(e, CURLOPT_READFUNCTION, onRead);
            curl_easy_setopt(e, CURLOPT_READDATA, c.get());
            curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024);
            curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onAnswer);
        } else {
            curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
            curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
        }
        curl_easy_setopt(e, CURLOPT_WRITEDATA, c.get());
        start(*c);
        conns_.push_back(std::move(c));
    }
}

void Transfer::start(Conn& c) {
    c.busy = true;
    c.startedAt = SteadyClock::now();
    c.movedInRequest = 0;
    c.sentInRequest = 0;
    c.answer.clear();
    c.refusedWith = 0;
    c.waiting = false;
    c.olderForm = useOlder_;
    if (o_.upload) {
        c.body = std::min(c.nextBody, bodyCap_);
        curl_easy_setopt(c.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(c.body));
    }
    std::string url = withFreshValue(useOlder_ ? older_ : newer_);
    curl_easy_setopt(c.easy, CURLOPT_URL, url.c_str());
    curl_multi_add_handle(multi_, c.easy);
}

// A 404 of the classic form, or a 413: asked again at once in the newer
// form, or with a smaller body. False when neither is left.
bool Transfer::refusedForm(Conn& c, long code) {
    if (o_.upload && code == 413 && c.body > kFirstBody) {
        bodyCap_ = std::max(kFirstBody, c.body / 2);
        for (auto& x : conns_)
            x->nextBody = std::min(x->nextBody, bodyCap_);
        return true;
    }
    if (c.olderForm && (code == 404 || (o_.upload && code == 413))) {
        useOlder_ = false;
        return true;
    }
    return false;
}

void Transfer::finished(CURLMsg* m) {
    Conn* c = nullptr;
    curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &c);
    CURLcode rc = m->data.result;
    if (o_.upload)
        c->noteRoundTrip();
    curl_multi_remove_handle(multi_, m->easy_handle);
    const auto now = SteadyClock::now();
    c->busy = false;
    long code = c->refusedWith;
    if (code == 0)
        curl_easy_getinfo(m->easy_handle, CURLINFO_RESPONSE_CODE, &code);
    bool answered = rc == CURLE_OK && code >= 200 && code <= 299;
    if (!answered && refusedForm(*c, code))
        return start(*c);
    long long moved = c->movedInRequest;
    if (o_.upload) {
        moved = answered ? confirmedBytes(c->answer, c->sentInRequest, c->body) : 0;
        c->confirmed += moved;
        if (moved > 0)
            c->sizeNext(moved, now, bodyCap_);
    }
    if (answered && moved > 0) {
        served_ = true;
        c->failures = 0;
        return start(*c);
    }
    failed(*c, answered, rc, code, moved);
}

// A request that moved nothing, or that failed: the connection waits before
// its next request, and is dropped after kConnTries of them in a row.
void Transfer::failed(Conn& c, bool answered, CURLcode rc, long code, long long moved) {
    ++c.failures;
    if (!answered) {
        // A download's bytes that arrived before a reset still count; an
        // upload's count only once answered, and its next body is smaller.
        if (o_.upload)
            c.nextBody = std::max(kMinBody, c.body / 2);
        else
            served_ = served_ || (code < 300 && moved >= kMeaningfulBytes);
        lastFailure_ = code >= 300 ? "status " + std::to_string(code) : std::string(curl_easy_strerror(rc));
        if (!c.warned) {
            c.warned = true;
            logger::Warn("speedtest: {} connection failed, reopening: {}", dir_, *lastFailure_);
        }
    }
    // Answers that carry nothing stop being asked on this connection as
    // failures do.
    if (c.failures >= kConnTries) {
        c.dropped = true;
        return;
    }
    c.waiting = true;
    c.reopenAt = SteadyClock::now() + kReopenStep * (answered ? 0 : c.failures);
}

long long Transfer::confirmed() const {
    long long sum = 0;
    for (auto& c : conns_)
        sum += c->confirmed;
    return sum;
}

long long Transfer::moved(SteadyClock::time_point now) {
    if (!o_.upload)
        return received_;
    long long sum = 0;
    for (auto& c : conns_)
        sum += c->confirmed + c->inFlight(now);
    // A body counted in flight and then lost with its connection is not
    // taken back; nothing more counts until confirmed bytes pass it.
    counted_ = std::max(counted_, sum);
    return counted_;
}

void Transfer::sample(SteadyClock::time_point now, bool last) {
    if (auto rate = sampler_->add(now, last, [&] { return moved(now); }); rate && o_.report)
        o_.report(*rate);
}

int Transfer::waitMs(SteadyClock::time_point now) const {
    auto wake = std::min(sampler_->tick(), sampler_->end());
    for (auto& c : conns_)
        if (c->waiting)
            wake = std::min(wake, c->reopenAt);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, 1000));
}

base::Status Transfer::run(const base::ContextPtr& ctx, double& finalRate) {
    if (auto e = ctx->Err())
        return *e;
    auto hook = ctx->OnCancel([w = waker_] { w->wake(); });
    open(o_.connections);
    sampler_.emplace(SteadyClock::now(), o_.capture, o_.period);
    while (!failure_) {
        if (auto e = ctx->Err()) {
            failure_ = *e;
            break;
        }
        auto now = SteadyClock::now();
        if (now >= sampler_->tick() || now >= sampler_->end())
            sample(now, now >= sampler_->end());
        if (now >= sampler_->end())
            break;
        for (auto& c : conns_)
            if (c->waiting && now >= c->reopenAt)
                start(*c);
        int running = 0;
        curl_multi_perform(multi_, &running);
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi_, &left))
            if (m->msg == CURLMSG_DONE)
                finished(m);
        if (allDropped()) {
            if (!served_ && lastFailure_)
                failure_ = base::Error(std::string(dir_) + ": " + *lastFailure_);
            else
                sample(SteadyClock::now(), true);
            break;
        }
        curl_multi_poll(multi_, nullptr, 0, waitMs(SteadyClock::now()), nullptr);
    }
    // Failures alone, and not a byte from anywhere (for an upload: none the
    // server confirmed): the server never took part.
    bool nothing = o_.upload ? confirmed() == 0 : received_ == 0;
    if (!failure_ && lastFailure_ && !served_ && nothing)
        failure_ = base::Error(std::string(dir_) + ": " + *lastFailure_);
    hook.reset();
    if (failure_)
        return *failure_;
    finalRate = sampler_->finalRate();
    return {};
}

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
        q += "&search=" + base::QueryEscape(settings_.keyword);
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
    auto xml = getList(ctx, apiBase() + "/api/ios-config.php?serverid=" + base::QueryEscape(id), kJSONListCap);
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
    Transfer::Options o;
    o.upload = upload;
    o.connections = connections_;
    o.capture = captureTime_;
    o.period = period_;
    o.report = [this](double rate) { report(rate); };
    Transfer t(s, std::move(o));
    return t.run(ctx, finalRate);
}

}  // namespace probe::speedtest
