#include "probe/core/service.hpp"

#include <fmt/format.h>

#include <ctime>
#include <thread>

#include "probe/core/persist.hpp"
#include "probe/net/nat.hpp"
#include "probe/net/netinfo.hpp"
#include "probe/net/website.hpp"
#include "probe/notify/notify.hpp"

namespace probe {

Service::Service(const Config& cfg) : cfg_(cfg) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    closeCtx_ = ctx;
    closeCancel_ = cancel;
    notify_ = std::make_unique<notificationHub>(tasks_, closeCtx_);
    publicIP_ = std::make_unique<publicIPCache>([this] { return config(); }, tasks_, closeCtx_);
    trace_ = std::make_unique<traceTaskState>(tasks_, traceCtx());
}

Service::~Service() {
    Close();
    tasks_.Wait();
}

std::shared_ptr<Service> NewService(const Config& cfg, const ServiceHooks& hooks) {
    removeLeftoverTempFiles(cfg.DataDir);
    auto s = std::make_shared<Service>(cfg);
    if (hooks.lanClock)
        s->lanClock = hooks.lanClock;
    if (hooks.monitorClock)
        s->monitorClock = hooks.monitorClock;
    if (hooks.scheduleClock)
        s->scheduleClock = hooks.scheduleClock;
    s->timeseries_ = newTimeseriesStore(cfg.DataDir);
    s->alert = std::make_unique<alertState>();
    s->monitorWake_ = std::make_unique<appTrafficWake>();
    Service* raw = s.get();
    s->nicStats.setOnSampled([raw](const RealtimeNetStats& v) { raw->broadcastNICRealtime(v); });
    s->loadHistory();
    if (auto [stored, ok] = loadMutableSettings(cfg.DataDir); ok)
        s->applyMutableSettings(false, stored);
    s->startLoop("nic sampler", true, [raw](Service::Loop& l) { raw->nicStats.start(l.stop, l.done); });
    s->appTrafficHistory_ = newAppTrafficHistoryStore(cfg.DataDir);
    s->appTrafficWake_ = std::make_unique<appTrafficWake>();
    s->startAppTrafficSampling();
    // The long-running loops join here as their features arrive, each with
    // its own lock and its stop and done signals.
    s->startBackgroundMonitor();
    s->startLANInterfaceMonitor();
    s->startScheduledNotifier();
    return s;
}

void Service::startLoop(const std::string& name, bool awaited, std::function<void(Loop&)> fn) {
    auto loop = std::make_unique<Loop>();
    loop->name = name;
    Loop* l = loop.get();
    loops_.push_back(std::move(loop));
    if (awaited)
        awaitedLoops_.push_back(l);
    tasks_.Go([l, fn = std::move(fn)] {
        fn(*l);
        l->done.Close();
    });
}

Config Service::config() const {
    std::shared_lock lk(mu_);
    return cfg_;
}

void Service::Start(const base::ContextPtr& ctx) {
    auto [child, cancel] = base::WithCancel(ctx);
    {
        // The refresh ends when the given context does; a hook does what a
        // waiting task would, without holding a thread.
        std::lock_guard lk(startMu_);
        startHooks_.push_back(ctx->OnCancel(cancel));
    }
    tasks_.Go([this, child = child, cancel = cancel] {
        Refresh(child);
        cancel();
    });
}

void Service::Close() {
    std::call_once(closeOnce_, [this] {
        closeCancel_();
        notify_->Close();
        for (auto* l : awaitedLoops_)
            l->stop.Close();
        for (auto& l : loops_)
            l->stop.Close();
        for (auto* l : awaitedLoops_)
            l->done.Wait();
        // Webhook posts in flight finish within their own limit.
        if (alert)
            alert->close();
    });
}

Summary Service::Refresh(const base::ContextPtr& ctx) {
    // This collection looks the public addresses up afresh; the egress
    // lookups are renewed first and land in their own cache.
    ClearPublicIPCache();
    RefreshEgressLookups(ctx);
    refreshFast(ctx);
    return GetSummary();
}

Summary Service::GetSummary() const {
    std::shared_lock lk(mu_);
    return summary_;
}

bool Service::SummaryReady() const {
    std::shared_lock lk(mu_);
    return summary_.Ready;
}

std::shared_ptr<const std::string> Service::GetSummaryJSON() const {
    std::uint64_t v = summaryVersion_.load();
    {
        std::lock_guard g(summaryJSONMu_);
        if (summaryJSON_ && summaryJSONVersion_ == v)
            return summaryJSON_;
    }
    Summary s;
    {
        std::shared_lock lk(mu_);
        s = summary_;
        v = summaryVersion_.load();
    }
    auto text = base::EncodeJSON(ToJSON(s));
    auto body = std::make_shared<std::string>(text.ok() ? std::move(text.value()) + "\n" : std::string());
    std::lock_guard g(summaryJSONMu_);
    // A slower encoder of an older summary must not replace a newer one.
    if (!summaryJSON_ || v >= summaryJSONVersion_) {
        summaryJSON_ = body;
        summaryJSONVersion_ = v;
    }
    return body;
}

void Service::refreshFast(const base::ContextPtr& ctx) {
    Duration interval;
    {
        std::shared_lock lk(mu_);
        interval = cfg_.RefreshInterval;
    }
    auto [dctx, cancel] = base::WithTimeout(ctx, interval);
    base::CancelGuard release(cancel);
    auto collected = collectFastSummary(dctx);
    // Held from the store through the broadcast, so a stream that subscribes
    // meanwhile gets this summary once.
    std::lock_guard publish(summaryPublishMu_);
    Summary copy = storeCollectedSummary(std::move(collected.value()), interval);
    // Follow-ups on the copy, without mu_.
    recordTimeseries(copy);
    alert->check(copy);
    broadcast(copy);
}

Summary Service::storeCollectedSummary(Summary next, Duration refreshInterval) {
    std::unique_lock lk(mu_);
    // A NAT result stored while this collection ran is kept.
    next.NetworkInfo.NAT = summary_.NetworkInfo.NAT;
    next.Ready = true;
    next.LastError.clear();
    next.RefreshIntervalSec = std::chrono::duration_cast<std::chrono::seconds>(refreshInterval).count();
    summary_ = next;
    summaryVersion_.fetch_add(1);
    return summary_;
}

Summary Service::buildSummary(WebsiteConnectivity web, NetworkInfo net) const {
    Summary s;
    s.GeneratedAt = localTimestamp();
    {
        std::shared_lock lk(mu_);
        s.RefreshIntervalSec = std::chrono::duration_cast<std::chrono::seconds>(cfg_.RefreshInterval).count();
    }
    s.Ready = true;
    s.WebsiteConnectivity = std::move(web);
    s.NetworkInfo = std::move(net);
    return s;
}

base::Result<Summary> Service::collectFastSummary(const base::ContextPtr& ctx) {
    // Both probes run side by side and report their failures inside their
    // own records, so a collection never fails.
    WebsiteConnectivity web;
    NetworkInfo net;
    {
        base::TaskGroup probes;
        probes.Go([&] { web = ProbeWebsiteConnectivity(ctx); });
        net = ProbeNetworkInfo(ctx);
        probes.Wait();
    }
    net.NAT = NATInfo{};  // a collection never probes NAT
    return buildSummary(std::move(web), std::move(net));
}

base::Result<Summary> Service::collectFastSummaryConditional(const base::ContextPtr& ctx, bool fresh) {
    if (fresh)
        return collectFastSummary(ctx);
    Summary cached = GetSummary();
    return buildSummary(std::move(cached.WebsiteConnectivity), std::move(cached.NetworkInfo));
}

// The features' operations, each a short call into its component.

// -- network

WebsiteConnectivity Service::ProbeWebsiteConnectivity(const base::ContextPtr& ctx) {
    return probeWebsiteConnectivity(ctx, config());
}

WebsiteConnectivity Service::RefreshWebsiteConnectivity(const base::ContextPtr& ctx) {
    WebsiteConnectivity result = probeWebsiteConnectivityForRefresh(ctx, config());
    {
        std::unique_lock lk(mu_);
        summary_.WebsiteConnectivity = result;
        summary_.GeneratedAt = localTimestamp();
        summaryVersion_.fetch_add(1);
    }
    return result;
}

NATInfo Service::ProbeNAT(const base::ContextPtr& ctx) {
    return probeNAT(ctx, config());
}

void Service::refreshNAT(const base::ContextPtr& ctx) {
    NATInfo info = probeNATForRefresh(ctx, config());
    Summary copy;
    std::lock_guard publish(summaryPublishMu_);
    {
        std::unique_lock lk(mu_);
        summary_.NetworkInfo.NAT = std::move(info);
        summaryVersion_.fetch_add(1);
        copy = summary_;
    }
    alert->check(copy);
    broadcast(copy);
}

NATInfo Service::RefreshNAT(const base::ContextPtr& ctx) {
    refreshNAT(ctx);
    std::shared_lock lk(mu_);
    return summary_.NetworkInfo.NAT;
}

NetworkInfo Service::ProbeNetworkInfo(const base::ContextPtr& ctx) {
    return probeNetworkInfo(ctx, *publicIP_);
}

Service::publicIPCacheData Service::getPublicIPWithCache(const base::ContextPtr& ctx) {
    return publicIP_->get(ctx);
}

void Service::ClearPublicIPCache() {
    publicIP_->clear();
}

EgressLookupResult Service::GetEgressLookups(const base::ContextPtr& ctx) {
    return egress_.get(ctx);
}

EgressLookupResult Service::RefreshEgressLookups(const base::ContextPtr& ctx) {
    return egress_.refresh(ctx);
}

EgressLookupResult Service::waitForEgressLookup(const base::ContextPtr& ctx) {
    return egress_.waitForLookup(ctx);
}

TraceResult Service::StartTraceTask(const std::string& host, std::int64_t maxHops) {
    return trace_->start(host, maxHops);
}

TraceResult Service::GetTraceTask() {
    return trace_->get();
}

// -- LAN devices

// -- traffic

// -- speed tests

// -- notifications and the background monitor

}  // namespace probe
