#include "probe/net/website.hpp"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <tuple>

#include "logger/logger.hpp"

namespace probe {

namespace {

using namespace std::chrono_literals;

constexpr auto kProbeBound = 4s;     // the whole probe, whatever the configured time-out
constexpr auto kRetryBound = 3s;     // the GET after a HEAD refused with 405
constexpr auto kDefaultTarget = 5s;  // per site when no time-out is configured
constexpr const char* kUserAgent = "vantoro/0.5";

std::int64_t wholeMillis(base::Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

httpc::ClientOptions targetClientOptions() {
    httpc::ClientOptions o;
    o.timeout = 4s;
    o.tlsHandshakeTimeout = 2s;
    o.responseHeaderTimeout = 2s;
    o.maxIdleConns = 20;
    o.maxIdleConnsPerHost = 4;
    o.idleConnTimeout = 120s;
    o.maxRedirects = 10;
    o.proxyFromEnvironment = true;
    return o;
}

ProbeStatus statusFromHTTP(int code) {
    return code > 0 ? "ok" : "unknown";
}

ProbeStatus summarizeStatus(const std::vector<TargetResult>& results) {
    if (results.empty())
        return "unknown";
    for (const auto& r : results)
        if (r.Status == "ok")
            return "ok";
    return "down";
}

namespace {

// One site's probe in flight. Its steps run as completions on the client's
// thread, so a probe of many sites needs no thread per site.
struct TargetRun {
    explicit TargetRun(httpc::Client& c) : client(c) {}
    httpc::Client& client;
    TargetResult res;
    base::ContextPtr ctx;
    base::CancelFunc cancel;
    base::Clock::time_point start;
    base::Clock::time_point sent;
    base::CancelFunc retryCancel;
    base::Clock::time_point retryStart;
    std::function<void(TargetResult)> done;

    void finish() {
        if (retryCancel)
            retryCancel();
        cancel();
        auto d = std::move(done);
        d(std::move(res));
    }
};

void retryWithGet(const std::shared_ptr<TargetRun>& run) {
    // Some servers refuse HEAD; a GET decides instead, its body read to the
    // end or until the bound.
    auto [gctx, gcancel] = base::WithTimeout(run->ctx, kRetryBound);
    run->retryCancel = gcancel;
    run->retryStart = base::Clock::now();
    httpc::Request get;
    get.url = run->res.URL;
    get.userAgent = kUserAgent;
    get.discardBody = true;
    // The status line decides; a body that is slow or large after it does
    // not make the site unreachable.
    get.statusDecides = true;
    run->client.Start(gctx, get, [run](base::Result<httpc::Response> full) {
        run->res.LatencyMS = wholeMillis(base::Clock::now() - run->retryStart);
        run->res.Status = full.ok() ? statusFromHTTP(full->status) : "down";
        run->finish();
    });
}

// Starts one site's probe; done runs once with its result, on this thread
// for a URL that cannot make a request and on the client's thread otherwise.
void startHTTPTarget(const base::ContextPtr& ctx, httpc::Client& client, const std::string& name,
                     const std::string& url, Duration timeout, std::function<void(TargetResult)> done) {
    auto run = std::make_shared<TargetRun>(client);
    run->res.Name = name;
    run->res.URL = url;
    run->res.Status = "unknown";
    run->res.CheckedAt = localTimestamp();
    run->done = std::move(done);
    std::tie(run->ctx, run->cancel) = base::WithTimeout(ctx, timeout);
    run->start = base::Clock::now();

    // A URL that cannot make a request is a configuration matter, not an outage.
    if (auto st = httpc::CheckURL(url); !st.ok()) {
        run->res.Status = "down";
        run->res.Error = st.error().text();
        run->finish();
        return;
    }
    httpc::Request head;
    head.method = "HEAD";
    head.url = url;
    head.userAgent = kUserAgent;
    run->sent = base::Clock::now();
    client.Start(run->ctx, head, [run](base::Result<httpc::Response> answer) {
        if (!answer.ok()) {
            run->res.LatencyMS = wholeMillis(base::Clock::now() - run->start);
            run->res.Status = "down";
            run->res.Error = answer.error().text();
            logger::Warn("probe {}: {}", run->res.Name, run->res.Error);
            run->finish();
            return;
        }
        if (answer->status == 405) {
            retryWithGet(run);
            return;
        }
        run->res.LatencyMS = wholeMillis((run->sent - run->start) + answer->headerTime);
        run->res.Status = statusFromHTTP(answer->status);
        run->finish();
    });
}

// The probes of one list; each writes only its own slot.
class Batch {
public:
    explicit Batch(std::size_t n) : results_(n), pending_(n) {}

    void start(const base::ContextPtr& ctx, httpc::Client& client, const std::vector<SiteTarget>& targets,
               Duration limit, const std::shared_ptr<Batch>& self) {
        for (std::size_t i = 0; i < targets.size(); ++i)
            startHTTPTarget(ctx, client, targets[i].Name, targets[i].URL, limit, [self, i](TargetResult r) {
                std::lock_guard lk(self->mu_);
                self->results_[i] = std::move(r);
                if (--self->pending_ == 0)
                    self->cv_.notify_all();
            });
    }

    std::vector<TargetResult> wait() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return pending_ == 0; });
        return std::move(results_);
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<TargetResult> results_;
    std::size_t pending_;
};

std::shared_ptr<Batch> startTargets(const base::ContextPtr& ctx, httpc::Client& client,
                                    const std::vector<SiteTarget>& targets, Duration timeout) {
    Duration limit = timeout > Duration::zero() ? timeout : Duration(kDefaultTarget);
    auto batch = std::make_shared<Batch>(targets.size());
    batch->start(ctx, client, targets, limit, batch);
    return batch;
}

}  // namespace

TargetResult probeHTTPTarget(const base::ContextPtr& ctx, httpc::Client& client, const std::string& name,
                             const std::string& url, Duration timeout) {
    return startTargets(ctx, client, {SiteTarget{name, url}}, timeout)->wait().front();
}

std::vector<TargetResult> probeTargets(const base::ContextPtr& ctx, httpc::Client& client,
                                       const std::vector<SiteTarget>& targets, Duration timeout) {
    return startTargets(ctx, client, targets, timeout)->wait();
}

WebsiteConnectivity probeWebsiteConnectivity(const base::ContextPtr& ctx, httpc::Client& client, const Config& cfg) {
    auto [pctx, cancel] = base::WithTimeout(ctx, kProbeBound);
    base::CancelGuard release(cancel);

    // Both lists at once; every site of both is in flight together.
    auto domesticBatch = startTargets(pctx, client, cfg.DomesticSites, cfg.HTTPTimeout);
    auto globalBatch = startTargets(pctx, client, cfg.GlobalSites, cfg.HTTPTimeout);
    std::vector<TargetResult> domesticResults = domesticBatch->wait();
    std::vector<TargetResult> globalResults = globalBatch->wait();

    WebsiteConnectivity w;
    w.GeneratedAt = localTimestamp();
    w.DomesticStatus = summarizeStatus(domesticResults);
    w.GlobalStatus = summarizeStatus(globalResults);
    w.Domestic = std::move(domesticResults);
    w.Global = std::move(globalResults);
    return w;
}

WebsiteConnectivity probeWebsiteConnectivityForRefresh(const base::ContextPtr& ctx, httpc::Client& client,
                                                       const Config& cfg) {
    Duration timeout = cfg.HTTPTimeout;
    // A time-out that never passed validation must not end the refresh at once.
    if (timeout <= Duration::zero())
        timeout = kDefaultTarget;
    auto [rctx, cancel] = base::WithTimeout(ctx, base::AddDurations(timeout, timeout));
    base::CancelGuard release(cancel);
    return probeWebsiteConnectivity(rctx, client, cfg);
}

websiteProbe::websiteProbe(std::function<Config()> config)
    : config_(std::move(config)), client_(targetClientOptions()) {}

WebsiteConnectivity websiteProbe::probe(const base::ContextPtr& ctx) {
    return probeWebsiteConnectivity(ctx, client_, config_());
}

WebsiteConnectivity websiteProbe::probeForRefresh(const base::ContextPtr& ctx) {
    return probeWebsiteConnectivityForRefresh(ctx, client_, config_());
}

}  // namespace probe
