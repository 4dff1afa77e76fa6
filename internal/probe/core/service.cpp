/*
 * Wires the probes, samplers, stores and feeds into one service and owns the current summary and
 * the settings. A collection runs its probes without locks, stores the result under mu_, raises
 * the version that GetSummaryJSON caches by, and then broadcasts a copy. Settings changes are
 * saved first and come into force afterwards. Two outer locks order this work: summaryPublishMu_
 * for store plus broadcast, settingsSaveMu_ for save plus apply; both are taken before mu_, never
 * inside it. NewService builds and starts; Close stops the loops, and the destructor then waits
 * for the remaining tasks.
 */
#include "probe/core/service.hpp"

#include <ctime>

#include "logger/logger.hpp"
#include "probe/core/persist.hpp"
#include "probe/net/nat.hpp"
#include "probe/net/netinfo.hpp"
#include "probe/notify/notify.hpp"

namespace probe {

// Delegates so that the context and its cancel function exist as one pair before the members are
// built; several of them take the context in their constructors.
Service::Service(const Config& cfg, const ServiceHooks& hooks)
    : Service(cfg, hooks, base::WithCancel(base::Context::Background())) {}

// Members are initialized in the order the class declares them, not the order written here.
// writes_ and egress_ are missing from the list but used by it, so they have to be declared ahead
// of the members that take them. The callbacks capture this and must not run once the service is
// gone.
Service::Service(const Config& cfg, const ServiceHooks& hooks, std::pair<base::ContextPtr, base::CancelFunc> lifetime)
    : cfg_(cfg),
      closeCtx_(std::move(lifetime.first)),
      closeCancel_(std::move(lifetime.second)),
      timeseries_(newTimeseriesStore(cfg_.DataDir, writes_)),
      notify_(std::make_unique<notificationHub>(tasks_, closeCtx_, notifyOptions(hooks))),
      website_([this] { return config(); }),
      publicIP_(std::make_unique<publicIPCache>([this] { return config(); }, tasks_, closeCtx_)),
      trace_(std::make_unique<traceTaskState>(tasks_, closeCtx_, egress_.locationClient())),
      lan_(std::make_unique<lanDevices>(lanOptions(hooks))),
      nicStats_({}, [this](const RealtimeNetStats& v) { feeds_.nic.Broadcast(v); }),
      appTraffic_(std::make_unique<appTrafficSampler>(trafficOptions())),
      speed_(std::make_unique<speedTests>(speedOptions())),
      alert_(std::make_unique<alertState>()),
      monitor_(std::make_unique<backgroundMonitor>(monitorOptions(hooks))) {}

// Tasks begun through tasks_ hold this, such as the refresh from Start, so they have to finish
// before any member is destroyed. Close comes first because cancelling the lifetime lets those
// bound to it end early.
Service::~Service() {
    Close();
    tasks_.Wait();
}

std::shared_ptr<Service> NewService(const Config& cfg, const ServiceHooks& hooks) {
    // Must precede anything that writes to the data directory: the cleanup goes by name and would
    // also take the temporary file of a write in progress.
    removeLeftoverTempFiles(cfg.DataDir);
    auto s = std::make_shared<Service>(cfg, hooks);
    s->start();
    return s;
}

void Service::start() {
    speed_->loadHistory();
    // Stored settings are applied before the loops below start, so these begin with them. They
    // were just read from the file, hence no save; with nothing usable stored, the values from cfg
    // stay.
    if (auto [stored, ok] = loadMutableSettings(cfg_.DataDir); ok)
        (void)applyMutableSettings(false, stored);
    nicStats_.start();
    appTraffic_->start();
    monitor_->startMonitor();
    lan_->startInterfaceMonitor();
    monitor_->startScheduled();
}

Components Service::components() {
    return Components{
        .website = website_,
        .publicIP = *publicIP_,
        .egress = egress_,
        .trace = *trace_,
        .lan = *lan_,
        .nicStats = nicStats_,
        .appTraffic = *appTraffic_,
        .speed = *speed_,
        .notify = *notify_,
        .monitor = *monitor_,
        .timeseries = *timeseries_,
        .feeds = feeds_,
        .writes = *writes_,
    };
}

lanDevicesOptions Service::lanOptions(const ServiceHooks& hooks) {
    return lanDevicesOptions{
        .dataDir = cfg_.DataDir,
        .settings =
            [this] {
                // Read on each call, so a settings change reaches the LAN code without rebuilding
                // it. The caller must not hold mu_, which is not recursive; the same goes for the
                // other callbacks here that lock it.
                std::shared_lock lk(mu_);
                return lanSettingsFrom(settings_);
            },
        .notify = [this](const std::string& kind, const std::string& severity, const std::string& title,
                         const std::string& body) { notify_->push(kind, severity, title, body); },
        .publish = [this](const LANDeviceSnapshot& snap) { feeds_.lan.Broadcast(snap); },
        .clock = hooks.lanClock,
        .writes = writes_,
    };
}

appTrafficSamplerOptions Service::trafficOptions() {
    appTrafficSamplerOptions o;
    o.dataDir = cfg_.DataDir;
    o.settings = [this] { return getTrafficSamplingConfig(); };
    o.writes = writes_;
    o.changePersistent =
        [this](const std::function<void(std::vector<std::string>&)>& edit) -> base::Result<MutableSettings> {
        // changeSettings runs edit twice when saving, first on copies and then on the live
        // settings, so edit has to give the same result from the same start. It is done with edit
        // before it returns, which makes the capture by reference sound. Passing nullopt leaves
        // the NIC sampler as it is.
        auto st = changeSettings(
            true, [&edit](Config&, MutableSettings& set) { edit(set.PersistentTrafficBridges); }, std::nullopt);
        if (!st.ok())
            return st.error();
        return GetMutableSettings();
    };
    return o;
}

speedTestOptions Service::speedOptions() {
    speedTestOptions o;
    o.dataDir = cfg_.DataDir;
    // These values are taken once, at construction; domesticOnly below goes back to cfg_ on each
    // call and so follows a change at runtime.
    o.settings = {cfg_.BroadbandDuration, cfg_.BroadbandStreams, cfg_.LocalTransferDuration,
                  cfg_.LocalTransferPayloadMB};
    o.domesticOnly = [this] {
        std::shared_lock lk(mu_);
        return cfg_.BroadbandDomesticOnly;
    };
    o.egressLookups = [this](const base::ContextPtr& ctx) { return egress_.get(ctx); };
    o.timestamp = localTimestamp;
    o.tasks = &tasks_;
    o.lifetime = closeCtx_;
    o.writes = writes_;
    return o;
}

Duration Service::refreshInterval() const {
    std::shared_lock lk(mu_);
    return cfg_.RefreshInterval;
}

// Returns a copy, so a probe can work from it for as long as it likes without holding mu_.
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
    // The init captures copy the context and its cancel function into the task, which can outlive
    // this call. Running it through tasks_ makes the destructor wait for it.
    tasks_.Go([this, child = child, cancel = cancel] {
        Refresh(child);
        cancel();
    });
}

void Service::Close() {
    // An explicit Close followed by the destructor's runs the shutdown once; a second caller that
    // arrives meanwhile waits until the first has finished.
    std::call_once(closeOnce_, [this] {
        // The lifetime ends first, so a step under way returns soon; then
        // every loop is stopped and joined, the last built first.
        closeCancel_();
        notify_->Close();
        monitor_->stop();
        appTraffic_->stop();
        nicStats_.stop();
        lan_->stopInterfaceMonitor();
        // Webhook posts in flight finish within their own limit.
        alert_->close();
    });
}

Summary Service::Refresh(const base::ContextPtr& ctx) {
    // This collection looks the public addresses up afresh; the egress
    // lookups are renewed first and land in their own cache.
    publicIP_->clear();
    egress_.refresh(ctx);
    refreshFast(ctx);
    // Read back from the store, so a summary stored by someone else in the meantime may be
    // returned instead of this call's own.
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

// Encodes once per summary version and shares the text. With version 7 cached, callers get the
// same string until a store raises the version to 8; the next call then encodes again. The
// encoding runs outside both locks, so two callers may do the same work at once, but neither
// blocks a store.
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
        // Read again together with the summary: stores raise the version under the exclusive lock,
        // so this number belongs to exactly this copy. The one read at the top may already be out
        // of date.
        v = summaryVersion_.load();
    }
    auto text = base::EncodeJSON(ToJSON(s));
    // A failed encoding gives an empty body, which is cached like any other until the version
    // changes.
    auto body = std::make_shared<std::string>(text.ok() ? std::move(text.value()) + "\n" : std::string());
    std::lock_guard g(summaryJSONMu_);
    // A slower encoder of an older summary must not replace a newer one.
    if (!summaryJSON_ || v >= summaryJSONVersion_) {
        summaryJSON_ = body;
        summaryJSONVersion_ = v;
    }
    // The caller gets the text it encoded even when the cache kept a newer one.
    return body;
}

void Service::refreshFast(const base::ContextPtr& ctx) {
    const Duration interval = refreshInterval();
    // The refresh interval doubles as the time limit of the collection; the guard cancels the
    // context on leaving, also when the probes finish early.
    auto [dctx, cancel] = base::WithTimeout(ctx, interval);
    base::CancelGuard release(cancel);
    auto collected = collectFastSummary(dctx);
    // Held from the store through the broadcast, so a stream that subscribes
    // meanwhile gets this summary once.
    std::lock_guard publish(summaryPublishMu_);
    // value() needs no check, since collectFastSummary returns a summary on every path.
    Summary copy = storeCollectedSummary(std::move(collected.value()), interval);
    // Follow-ups on the copy, without mu_.
    recordTimeseries(copy);
    alert_->check(copy);
    feeds_.summary.Broadcast(copy);
}

Summary Service::storeCollectedSummary(Summary next, Duration refreshInterval) {
    // Summary, NAT carry-over and version change in one locked step, so no reader sees a new
    // summary under an old version.
    std::unique_lock lk(mu_);
    // A NAT result stored while this collection ran is kept.
    next.NetworkInfo.NAT = summary_.NetworkInfo.NAT;
    next.Ready = true;
    next.LastError.clear();
    // The cast drops fractions: an interval of 1500 ms is reported as 1.
    next.RefreshIntervalSec = std::chrono::duration_cast<std::chrono::seconds>(refreshInterval).count();
    summary_ = next;
    summaryVersion_.fetch_add(1);
    return summary_;
}

// Only assembles a value and leaves summary_ alone. It locks mu_ through refreshInterval, so it
// must not be called with mu_ held.
Summary Service::buildSummary(WebsiteConnectivity web, NetworkInfo net) const {
    Summary s;
    s.GeneratedAt = localTimestamp();
    s.RefreshIntervalSec = std::chrono::duration_cast<std::chrono::seconds>(refreshInterval()).count();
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
        // The task writes web by reference while this thread fills net. Neither touches the
        // other's record, and web may be read only after Wait.
        probes.Go([&] { web = website_.probe(ctx); });
        net = probeNetworkInfo(ctx, *publicIP_);
        probes.Wait();
    }
    net.NAT = NATInfo{};  // a collection never probes NAT
    return buildSummary(std::move(web), std::move(net));
}

base::Result<Summary> Service::collectFastSummaryConditional(const base::ContextPtr& ctx, bool fresh) {
    if (fresh)
        return collectFastSummary(ctx);
    // Without fresh nothing is probed: the last known records go out again under a new time stamp.
    Summary cached = GetSummary();
    return buildSummary(std::move(cached.WebsiteConnectivity), std::move(cached.NetworkInfo));
}

// The runtime settings.

MutableSettings Service::GetMutableSettings() const {
    std::shared_lock lk(mu_);
    MutableSettings m = mutableSettingsOf(cfg_, settings_);
    // The sampler's own read lock, inside mu_.
    m.NICRealtimeEnabled = nicStats_.enabled();
    m.NICRealtimeIntervalSec = nicStats_.intervalSeconds();
    return m;
}

base::Result<MutableSettings> Service::UpdateMutableSettings(const MutableSettings& s) {
    if (auto st = applyMutableSettings(true, s); !st.ok())
        return st.error();
    // Answers with the settings now in force rather than echoing the input.
    return GetMutableSettings();
}

base::Status Service::applyMutableSettings(bool save, const MutableSettings& in) {
    auto st = changeSettings(
        save, [&in](Config& cfg, MutableSettings& set) { applyMutableSettingsTo(cfg, set, in); },
        nicSetting{in.NICRealtimeEnabled, in.NICRealtimeIntervalSec});
    // A failed save ends here with the old settings still in force, so neither the webhook changes
    // nor a loop is woken.
    if (!st.ok())
        return st;
    alert_->setWebhook(in.AlertWebhookURL);
    wakeAppTrafficSampler();
    wakeBackgroundMonitor();
    return {};
}

base::Status Service::changeSettings(bool save, const std::function<void(Config&, MutableSettings&)>& edit,
                                     std::optional<nicSetting> nic) {
    // Held from the copy to the apply. Otherwise two changes could start from the same settings,
    // and the later save would drop the earlier one from the file.
    std::lock_guard saveLk(settingsSaveMu_);
    if (save) {
        // The settings this change gives, written before they are in force:
        // nobody else changes them while the save lock is held.
        Config cfg;
        MutableSettings next;
        {
            std::shared_lock lk(mu_);
            cfg = cfg_;
            next = settings_;
        }
        // Tried on copies, so the slow write to disk runs without mu_ and readers carry on with
        // the old settings.
        edit(cfg, next);
        MutableSettings m = mutableSettingsOf(cfg, next);
        m.NICRealtimeEnabled = nic ? nic->enabled : nicStats_.enabled();
        // An interval of zero or less is not stored: with the sampler at 2 seconds, a request for
        // 0 saves 2.
        m.NICRealtimeIntervalSec = nic && nic->intervalSec > 0 ? nic->intervalSec : nicStats_.intervalSeconds();
        // DataDir is read without mu_: it is set at start and never changed.
        auto saved = saveMutableSettings(cfg_.DataDir, m);
        // Called after good writes too: that clears the remembered fault, so the same failure is
        // logged again if it returns later.
        if (writes_->note("settings.json", saved))
            logger::Warn("saveMutableSettings: {}", saved.error());
        if (!saved.ok())
            return saved;
    }
    {
        std::unique_lock lk(mu_);
        // The second run of edit, now on the live settings; with save false it is the only one.
        edit(cfg_, settings_);
    }
    // The NIC sampler takes its switch and interval under its own lock, at once.
    if (nic)
        nicStats_.configure(nic->enabled, nic->intervalSec);
    return {};
}

// The status history.

void Service::recordTimeseries(const Summary& s) {
    // Wall-clock milliseconds since the Unix epoch, taken when the point is recorded and not when
    // the probes ran.
    auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    timeseries_->append(timeseriesPointFromSummary(s, now));
}

// The summary feed and the summary's own refreshes, each a store into it.

std::pair<base::Feed<Summary>::Subscription, Summary> Service::SubscribeWithSummary() {
    // The collections and refreshNAT store and broadcast under this lock. A summary of theirs is
    // therefore either in the returned copy or comes through the subscription, not both and not
    // neither.
    std::lock_guard publish(summaryPublishMu_);
    auto sub = feeds_.summary.Subscribe();
    return {std::move(sub), GetSummary()};
}

WebsiteConnectivity Service::RefreshWebsiteConnectivity(const base::ContextPtr& ctx) {
    WebsiteConnectivity result = website_.probeForRefresh(ctx);
    {
        std::unique_lock lk(mu_);
        summary_.WebsiteConnectivity = result;
        summary_.GeneratedAt = localTimestamp();
        // Without the new version GetSummaryJSON would go on serving the text with the old result.
        // Nothing is broadcast here, so streams are not told of this store.
        summaryVersion_.fetch_add(1);
    }
    return result;
}

void Service::refreshNAT(const base::ContextPtr& ctx) {
    // Probed before any lock is taken, since network waits under summaryPublishMu_ would hold up
    // the other publishers and new subscribers.
    NATInfo info = probeNATForRefresh(ctx, config());
    Summary copy;
    std::lock_guard publish(summaryPublishMu_);
    {
        std::unique_lock lk(mu_);
        summary_.NetworkInfo.NAT = std::move(info);
        summaryVersion_.fetch_add(1);
        copy = summary_;
    }
    alert_->check(copy);
    feeds_.summary.Broadcast(copy);
}

NATInfo Service::RefreshNAT(const base::ContextPtr& ctx) {
    refreshNAT(ctx);
    std::shared_lock lk(mu_);
    return summary_.NetworkInfo.NAT;
}

// -- traffic

trafficSamplingConfig Service::getTrafficSamplingConfig() const {
    std::shared_lock lk(mu_);
    return trafficSamplingConfigOf(settings_);
}

void Service::wakeAppTrafficSampler() {
    appTraffic_->wake();
}

// -- notifications and the background monitor

MutableSettings Service::settingsCopy() const {
    // Gives settings_ alone, without the values that GetMutableSettings merges in from cfg_ and
    // the NIC sampler.
    std::shared_lock lk(mu_);
    return settings_;
}

notificationHubOptions Service::notifyOptions(const ServiceHooks& hooks) {
    notificationHubOptions o;
    o.now = hooks.notifyClock;
    o.settings = [this] { return settingsCopy(); };
    o.publish = [this](const NotificationEvent& e) { feeds_.notifications.Broadcast(e); };
    return o;
}

backgroundMonitorOptions Service::monitorOptions(const ServiceHooks& hooks) {
    backgroundMonitorOptions o;
    o.lifetime = closeCtx_;
    o.settings = [this] { return settingsCopy(); };
    o.refresh = [this](const base::ContextPtr& ctx, bool fresh) {
        // Unlike refreshFast this sets no time limit of its own on ctx and checks no alerts; the
        // monitor has checkAlerts for that.
        const Duration interval = refreshInterval();
        auto collected = collectFastSummaryConditional(ctx, fresh);
        // Stored and broadcast under the publication lock, like a full refresh.
        std::lock_guard publish(summaryPublishMu_);
        Summary copy = storeCollectedSummary(std::move(collected.value()), interval);
        recordTimeseries(copy);
        feeds_.summary.Broadcast(copy);
        return copy;
    };
    o.clearPublicIP = [this] { publicIP_->clear(); };
    o.scanLAN = [this](const base::ContextPtr& ctx) { lan_->scan(ctx, true); };
    o.sampleNICs = [this] { return nicStats_.sampleAndSnapshot(); };
    o.checkAlerts = [this](const Summary& s) { alert_->check(s); };
    o.summary = [this] { return GetSummary(); };
    o.lanDevices = [this] { return lan_->get(); };
    o.push = [this](const std::string& kind, const std::string& severity, const std::string& title,
                    const std::string& body) { notify_->push(kind, severity, title, body); };
    o.monitorClock = hooks.monitorClock;
    o.scheduleClock = hooks.scheduleClock;
    return o;
}

void Service::wakeBackgroundMonitor() {
    monitor_->wake();
}

}  // namespace probe
