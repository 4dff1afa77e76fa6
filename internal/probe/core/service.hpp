#pragma once
// The one measurement service of the server: it owns the measurement state,
// its locks, the long-running loops and the cached status snapshot. Every
// handler and loop works through it; results leave it as copies.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/feed.hpp"
#include "base/sync.hpp"
#include "probe/core/config.hpp"
#include "probe/core/events.hpp"
#include "probe/core/feeds.hpp"
#include "probe/core/persist.hpp"
#include "probe/core/settings.hpp"
#include "probe/core/timeseries.hpp"
#include "probe/core/types.hpp"
#include "probe/lan/lan.hpp"
#include "probe/lan/lanscan.hpp"
#include "probe/net/egress.hpp"
#include "probe/net/publicip.hpp"
#include "probe/net/trace.hpp"
#include "probe/net/website.hpp"
#include "probe/notify/alert.hpp"
#include "probe/notify/monitor.hpp"
#include "probe/speed/broadband_run.hpp"
#include "probe/speed/speed.hpp"
#include "probe/speed/speedtests.hpp"
#include "probe/traffic/apptraffic.hpp"
#include "probe/traffic/nicstats.hpp"
#include "qmbsdk/qmbsdk.hpp"

namespace probe {

class notificationHub;
struct notificationHubOptions;

// What the tests put in place of the real clocks; empty members keep them.
struct ServiceHooks {
    // The LAN scan's and the LAN interface monitor's clock.
    std::function<std::chrono::system_clock::time_point()> lanClock;
    // The background monitor's probing ticks and the daily summary's clock.
    std::function<std::chrono::steady_clock::time_point()> monitorClock;
    std::function<std::time_t()> scheduleClock;
    // The notification hub's clock: its quiet hours and time stamps.
    std::function<std::time_t()> notifyClock;
};

class Service {
public:
    explicit Service(const Config& cfg, const ServiceHooks& hooks = {});
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Starts one background Refresh tied to ctx; returns at once.
    void Start(const base::ContextPtr& ctx);
    // Stops and awaits the loops; only the first call does anything.
    void Close();
    // One full refresh; returns the cached summary afterwards.
    Summary Refresh(const base::ContextPtr& ctx);
    Summary GetSummary() const;
    // The summary's "ready" flag, without copying the summary.
    bool SummaryReady() const;
    // The summary as its route sends it (JSON and a newline; empty when it
    // cannot be encoded), encoded once per change of the summary.
    std::shared_ptr<const std::string> GetSummaryJSON() const;

    // The service's lifetime context: parent of background work.
    base::ContextPtr backgroundCtx() const { return closeCtx_; }
    base::ContextPtr traceCtx() const { return closeCtx_; }

    // A copy of the start-up configuration with its changeable values as they stand.
    Config config() const;

    // Website connectivity (website.cpp).
    WebsiteConnectivity ProbeWebsiteConnectivity(const base::ContextPtr& ctx);
    WebsiteConnectivity RefreshWebsiteConnectivity(const base::ContextPtr& ctx);

    // NAT type by STUN (nat.cpp); probed only on request.
    NATInfo RefreshNAT(const base::ContextPtr& ctx);
    void refreshNAT(const base::ContextPtr& ctx);

    // Runtime settings (settings.cpp).
    MutableSettings GetMutableSettings() const;
    // With save, the record is put in force only once "settings.json" holds
    // it: a refused write is the error and the settings stay as they were.
    base::Result<MutableSettings> UpdateMutableSettings(const MutableSettings& s);
    base::Status applyMutableSettings(bool save, const MutableSettings& s);

    // Persistence and the status history (persist.cpp, timeseries.cpp).
    // The speed-test histories are loaded and saved by speedTests.
    void loadHistory();
    void saveBroadbandHistory();
    void saveLocalTransferHistory();
    void recordTimeseries(const Summary& s);
    std::vector<TimeseriesPoint> GetTimeseries(std::int64_t limit) const;
    // Every data file with the number of its writes that failed since start.
    std::vector<std::pair<std::string, std::uint64_t>> DataWriteFailures() const;

    // The speed tests, kept by speedTests under its own lock (speedtests.hpp).
    // Local transfer results and the speed-test settings (speed.cpp).
    // The error when the history file refused the result, which then is not kept.
    base::Result<LocalTransferResult> RecordLocalTransferResult(LocalTransferResult r);
    std::vector<LocalTransferResult> GetLocalTransferHistory() const;
    SpeedConfig GetSpeedConfig() const;

    // The broadband test: one background task at a time, the synchronous
    // test and the history of the newest successful results
    // (broadband_task.cpp, the run in broadband_run.cpp).
    BroadbandTaskStatus StartBroadbandTask();
    BroadbandTaskStatus GetBroadbandTask() const;
    BroadbandTaskStatus CancelBroadbandTask();
    BroadbandSpeedResult RunBroadbandSpeedTest(const base::ContextPtr& ctx);
    std::vector<BroadbandSpeedResult> GetBroadbandHistory() const;

    // Per-app traffic history and its sampler (appTrafficSampler, apptraffic.cpp).
    std::vector<AppTrafficPoint> GetAppTrafficHistory(const std::string& bridge, std::int64_t limit) const;
    std::vector<AppTrafficPoint> GetAppTrafficHistorySince(const std::string& bridge, StartTime start,
                                                           std::int64_t limit) const;
    std::vector<AppTrafficTopItem> GetAppTrafficTop(StartTime start, std::int64_t limit) const;
    // The error when "settings.json" refused the change, which then is not made.
    base::Result<MutableSettings> TogglePersistentTrafficBridge(const std::string& bridge, bool enabled);
    std::pair<AppTrafficLiveResult, bool> SampleAppTrafficBridge(const std::string& bridge, StartTime start,
                                                                 std::int64_t limit);
    using trafficSamplingConfig = probe::trafficSamplingConfig;
    // The sampler's copy of the settings, taken under mu_.
    trafficSamplingConfig getTrafficSamplingConfig() const;
    void startAppTrafficSampling();

    // IPv6 renewal through the platform (ipv6renew.cpp).
    base::Result<std::vector<qmbsdk::IPv6RenewNIC>> ListIPv6RenewNICs(const base::ContextPtr& ctx);
    qmbsdk::IPv6RenewResult RenewIPv6(const base::ContextPtr& ctx, const std::string& name);

    // Event feeds (feeds.hpp). Each subscription is a queue and the operation
    // that removes and closes it; publishing never waits for a subscriber.
    base::Feed<Summary>::Subscription Subscribe();
    // A summary subscription with the summary that is current at that
    // moment: a summary stored before it comes in the answer, one stored
    // after it comes on the queue, none comes twice.
    std::pair<base::Feed<Summary>::Subscription, Summary> SubscribeWithSummary();
    base::Feed<NotificationEvent>::Subscription SubscribeNotifications();
    base::Feed<RealtimeNetStats>::Subscription SubscribeNICRealtime();
    base::Feed<LANDeviceSnapshot>::Subscription SubscribeLANDevices();
    void broadcast(const Summary& s);
    void broadcastNICRealtime(const RealtimeNetStats& s);
    void broadcastLANDevices(const LANDeviceSnapshot& s);

    // Realtime NIC rates (nicstats.cpp): a fresh sample, also published on
    // the NIC feed, and the tracker's view afterwards.
    RealtimeNetStats GetRealtimeNetStats();
    // The NIC-rate sampler, for the tests that read its view.
    nicStatsTracker& nicStatsForTest() { return nicStats_; }

    // The four feeds, for the tests and benchmarks that count or feed
    // their subscribers.
    eventFeeds& feedsForTest() { return feeds_; }

    // The notification hub (notify.cpp). pushNotification is the only way in:
    // dropped while notifications are off or quiet hours run, else kept in
    // the ring, offered on the feed and delivered on each enabled channel.
    void pushNotification(const std::string& kind, const std::string& severity, const std::string& title,
                          const std::string& body);
    // The kept notifications with an id above sinceID, oldest first.
    std::vector<NotificationEvent> GetNotificationEvents(std::int64_t sinceID) const;
    // One test message each, sent now; the error says why it was not.
    base::Status TestBarkNotification();
    base::Status TestPushPlusNotification();
    base::Status sendMossfoxNotification(const NotificationEvent& e);
    bool ShouldNotifyDevice(const std::string& id) const;
    notificationHub& notificationsForTest() { return *notify_; }

    // Internal operations, public for the tests that drive them directly.
    void refreshFast(const base::ContextPtr& ctx);
    base::Result<Summary> collectFastSummary(const base::ContextPtr& ctx);
    base::Result<Summary> collectFastSummaryConditional(const base::ContextPtr& ctx, bool fresh);

    // Network information and the public-IP cache (netinfo.cpp, publicip.cpp).
    NetworkInfo ProbeNetworkInfo(const base::ContextPtr& ctx);
    void ClearPublicIPCache();
    // The cache itself, for the tests that look into it.
    publicIPCache& publicIPForTest() { return *publicIP_; }

    // LAN devices (lan.cpp), kept by lanDevices under its own two locks.
    LANDeviceSnapshot GetLANDevices();
    // The error when the device file refused the change, which then is not made.
    base::Result<LANDeviceSnapshot> UpdateLANDeviceMeta(const LANDeviceMetaUpdate& u);
    // Egress lookups, run single-flight over the cache in egress (egress.cpp).
    EgressLookupResult GetEgressLookups(const base::ContextPtr& ctx);
    EgressLookupResult RefreshEgressLookups(const base::ContextPtr& ctx);

    // The traceroute task (trace.cpp): one trace at a time, run on a task of
    // the service under traceCtx.
    TraceResult StartTraceTask(const std::string& host, std::int64_t maxHops);
    TraceResult GetTraceTask();

    // The LAN scan and the LAN interface monitor (lanscan.cpp). The scan with
    // notify on hands its notifications to the hub; the manual scan does not.
    // The clock comes from ServiceHooks::lanClock.
    LANDeviceSnapshot ScanLANDevices(const base::ContextPtr& ctx);
    LANDeviceSnapshot scanLANDevices(const base::ContextPtr& ctx, bool notify);
    void startLANInterfaceMonitor();

    // The background monitor with its rules, the daily summary (monitor.cpp)
    // and the webhook alerts (alert.cpp). The monitor's state is under its own
    // lock; the alert state has its own lock and owns its posting tasks.
    void startBackgroundMonitor();
    void runBackgroundMonitorTick();
    void evaluateTrafficNotification(std::int64_t thresholdMbps);
    void startScheduledNotifier();

private:
    friend std::shared_ptr<Service> NewService(const Config& cfg, const ServiceHooks& hooks);

    Service(const Config& cfg, const ServiceHooks& hooks, std::pair<base::ContextPtr, base::CancelFunc> lifetime);
    // Loads the stored settings and histories, then starts every loop.
    void start();
    // A copy of the runtime settings, for the hub and the monitor.
    MutableSettings settingsCopy() const;
    notificationHubOptions notifyOptions(const ServiceHooks& hooks);
    lanDevicesOptions lanOptions(const ServiceHooks& hooks);
    appTrafficSamplerOptions trafficOptions();
    speedTestOptions speedOptions();
    backgroundMonitorOptions monitorOptions(const ServiceHooks& hooks);

    Duration refreshInterval() const;
    // Let the sampler and a switched-off monitor see changed settings at once.
    void wakeAppTrafficSampler();
    void wakeBackgroundMonitor();
    // The NIC sampler's switch and interval as a record hands them over.
    struct nicSetting {
        bool enabled = false;
        std::int64_t intervalSec = 0;  // 0 or less: unchanged
    };
    // Under the save lock: with save, writes the settings edit gives (from
    // those in force) and stops at a refused write; then puts them in force.
    base::Status changeSettings(bool save, const std::function<void(Config&, MutableSettings&)>& edit,
                                std::optional<nicSetting> nic);
    Summary buildSummary(WebsiteConnectivity web, NetworkInfo net) const;
    // Stores a collection as the cached summary (keeping the NAT result in
    // force) and returns a copy.
    Summary storeCollectedSummary(Summary next, Duration refreshInterval);

    // The members are built in this order, each component whole, and go in
    // reverse; every loop is stopped by Close before.

    Config cfg_;  // changeable fields under mu_
    mutable std::shared_mutex mu_;
    // The settings in force, under mu_; the members whose home is cfg_ or
    // nicStats_ are not read from here.
    MutableSettings settings_ = freshSettings();
    // Held over "read the settings in force, write the changed ones, put
    // them in force", so the file ends with the settings of the last update
    // and holds what is in force. Taken with mu_ released; never taken
    // while mu_ is held.
    std::mutex settingsSaveMu_;
    Summary summary_;  // under mu_
    // Bumped, under mu_, by every store into summary_: GetSummaryJSON's cache key.
    std::atomic<std::uint64_t> summaryVersion_{0};
    mutable std::mutex summaryJSONMu_;
    mutable std::uint64_t summaryJSONVersion_ = 0;            // under summaryJSONMu_
    mutable std::shared_ptr<const std::string> summaryJSON_;  // under summaryJSONMu_
    // Held from a store of summary_ through its broadcast, and over
    // SubscribeWithSummary, so a new subscriber never gets a summary twice.
    // Taken before mu_ and before any feed lock.
    std::mutex summaryPublishMu_;

    base::ContextPtr closeCtx_;
    base::CancelFunc closeCancel_;
    std::once_flag closeOnce_;
    // Owns every task the service and its components start; joined by the
    // destructor before any component goes.
    base::TaskGroup tasks_;
    std::mutex startMu_;
    std::vector<base::CancelHook> startHooks_;  // Start's refresh ends with its context

    eventFeeds feeds_;
    // Every writer of the data directory notes its failures here.
    const std::shared_ptr<writeFailures> writes_ = std::make_shared<writeFailures>();
    const std::unique_ptr<timeseriesStore> timeseries_;  // own lock
    const std::unique_ptr<notificationHub> notify_;      // its deliveries run on tasks_

    // -- network
    websiteProbe website_;
    const std::unique_ptr<publicIPCache> publicIP_;  // its lookups run on tasks_
    egressTask egress_;
    // Its traces run on tasks_ under traceCtx, their location lookups over egress_'s client.
    const std::unique_ptr<traceTaskState> trace_;

    // -- LAN devices, with the interface monitor's loop
    const std::unique_ptr<lanDevices> lan_;

    // -- traffic, each with its loop
    nicStatsTracker nicStats_;
    const std::unique_ptr<appTrafficSampler> appTraffic_;

    // -- speed tests; the broadband task runs on tasks_
    const std::unique_ptr<speedTests> speed_;

    // -- the webhook alerts, and the background monitor with its two loops
    const std::unique_ptr<alertState> alert_;
    const std::unique_ptr<backgroundMonitor> monitor_;
};

// Builds the service and starts its loops. Never fails.
std::shared_ptr<Service> NewService(const Config& cfg, const ServiceHooks& hooks = {});

}  // namespace probe
