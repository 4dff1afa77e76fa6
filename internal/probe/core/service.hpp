#pragma once
// The one measurement service of the server: it builds every component and
// keeps what they share, the cached summary, the settings and the lifetime.
// The routes call the components directly; results leave them as copies.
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

// The components the service builds, each whole, and owns: what a route or
// a test calls directly. Valid while the service lives.
struct Components {
    websiteProbe& website;
    publicIPCache& publicIP;
    egressTask& egress;
    traceTaskState& trace;
    lanDevices& lan;
    nicStatsTracker& nicStats;
    appTrafficSampler& appTraffic;
    speedTests& speed;
    notificationHub& notify;
    backgroundMonitor& monitor;
    timeseriesStore& timeseries;
    eventFeeds& feeds;
    writeFailures& writes;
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

    // The summary subscription with the summary that is current at that
    // moment: a summary stored before it comes in the answer, one stored
    // after it comes on the queue, none comes twice.
    std::pair<base::Feed<Summary>::Subscription, Summary> SubscribeWithSummary();

    // The website probe's and the NAT probe's results stored into the summary.
    WebsiteConnectivity RefreshWebsiteConnectivity(const base::ContextPtr& ctx);
    NATInfo RefreshNAT(const base::ContextPtr& ctx);

    // The service's lifetime context: parent of background work.
    base::ContextPtr backgroundCtx() const { return closeCtx_; }

    // A copy of the start-up configuration with its changeable values as they stand.
    Config config() const;

    // Runtime settings (settings.cpp).
    MutableSettings GetMutableSettings() const;
    // With save, the record is put in force only once "settings.json" holds
    // it: a refused write is the error and the settings stay as they were.
    base::Result<MutableSettings> UpdateMutableSettings(const MutableSettings& s);
    base::Status applyMutableSettings(bool save, const MutableSettings& s);

    // The components, for the routes and the tests that call them directly.
    Components components();

    // The summary's collection, public for the tests that drive it directly.
    void refreshFast(const base::ContextPtr& ctx);
    base::Result<Summary> collectFastSummary(const base::ContextPtr& ctx);
    base::Result<Summary> collectFastSummaryConditional(const base::ContextPtr& ctx, bool fresh);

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
    // Probes NAT, stores the result into the summary and broadcasts it.
    void refreshNAT(const base::ContextPtr& ctx);
    void recordTimeseries(const Summary& s);
    // The sampler's copy of the settings, taken under mu_.
    trafficSamplingConfig getTrafficSamplingConfig() const;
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
    // Its traces run on tasks_ under closeCtx_, their location lookups over egress_'s client.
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
