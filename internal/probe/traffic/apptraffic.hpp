#pragma once
// Per-app traffic: the counters of the container bridges ("qmb-br-*"), joined
// with the app behind each, and a history of cumulative bytes per bridge kept
// in "app_traffic_history.json" and filled by a sampler loop of the service.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/json.hpp"
#include "base/loop.hpp"
#include "base/sync.hpp"
#include "dockerqmb/dockerqmb.hpp"
#include "probe/core/persist.hpp"
#include "probe/core/settings.hpp"
#include "probe/core/types.hpp"

namespace probe {

using WallTime = std::chrono::system_clock::time_point;
// A start time of history reads; none means from the first point on.
using StartTime = std::optional<WallTime>;

// Where the interfaces are listed; tests point it at a sysfs of their own.
extern std::string sysClassNetDir;  // "/sys/class/net"

inline constexpr std::string_view kBridgePrefix = "qmb-br-";
inline constexpr std::size_t kAppTrafficMaxPoints = 1440;

// A name that can only ever be one path component: not empty, not "." or
// "..", no "/" or NUL, at most 15 bytes (the kernel's limit for a link name).
bool validBridgeName(std::string_view name);
// validBridgeName with the "qmb-br-" prefix.
bool isBridgeName(std::string_view name);

struct bridgeAddrs {
    std::string v4;
    std::string v6;
};

struct AppBridgeStats {
    std::string Bridge;
    std::string AppID;
    std::string AppTitle;
    std::string Project;
    std::string SubnetV4;
    std::string SubnetV6;
    std::uint64_t RxBytes = 0;
    std::uint64_t TxBytes = 0;
    std::uint64_t RxPackets = 0;
    std::uint64_t TxPackets = 0;
    std::uint64_t RxErrors = 0;
    std::uint64_t TxErrors = 0;
    std::uint64_t RxDropped = 0;
    std::uint64_t TxDropped = 0;
    int ContainerCount = 0;
    int RunningCount = 0;
    std::string Domain;
    std::string Icon;
    std::string StatusText;
    std::int64_t CreatedAt = 0;
};

struct AppTrafficSnapshot {
    std::string GeneratedAt;
    std::optional<std::vector<AppBridgeStats>> Bridges;  // none: null
    std::string Note;
};

struct AppTrafficPoint {
    std::string Timestamp;
    std::uint64_t RxBytes = 0;
    std::uint64_t TxBytes = 0;
    bool operator==(const AppTrafficPoint&) const = default;
};

struct AppTrafficTopItem {
    std::string Bridge;
    std::uint64_t RxDelta = 0;
    std::uint64_t TxDelta = 0;
    std::uint64_t TotalDelta = 0;
    double PeakBps = 0;  // bytes per second
};

struct AppTrafficLiveResult {
    std::string GeneratedAt;
    AppBridgeStats Bridge;
    std::vector<AppTrafficPoint> History;
    std::string Note;
};

base::Json ToJSON(const AppBridgeStats& s);
base::Json ToJSON(const AppTrafficSnapshot& s);
base::Json ToJSON(const AppTrafficPoint& p);
base::Json ToJSON(const AppTrafficTopItem& t);
base::Json ToJSON(const AppTrafficLiveResult& r);
// A list of points; an empty list is null.
base::Json ToJSON(const std::vector<AppTrafficPoint>& points);

// The view of every bridge with its app; reads everything afresh.
AppTrafficSnapshot CollectAppTraffic();
// One bridge's name, counters and addresses; false when it is not a bridge
// name or has no statistics directory.
std::pair<AppBridgeStats, bool> CollectBridgeTraffic(const std::string& name);
std::map<std::string, bridgeAddrs> bridgeAddresses();
// A counter file as an unsigned decimal number; 0 when missing or unreadable.
std::uint64_t readSysCounter(const std::string& path);
bool isVantoroApp(const dockerqmb::BridgeAppInfo& info);
std::string sanitizeIconURL(const std::string& icon);

// From the first point not before start on, with one older point in front
// as the base of the first difference; all points without a start.
std::vector<AppTrafficPoint> scopePointsSince(const std::vector<AppTrafficPoint>& points, StartTime start);

class appTrafficHistoryStore {
public:
    // A failed write of the file is noted in writes (and told once per fault).
    explicit appTrafficHistoryStore(std::string path,
                                    std::shared_ptr<writeFailures> writes = std::make_shared<writeFailures>())
        : path(std::move(path)), writes_(std::move(writes)) {}

    // Samples every bridge (and every persistent name) that is due and
    // records its sampling time in lastTimes; the file is rewritten when a
    // point was added.
    void sampleWithTiming(const std::vector<std::string>& persistent, std::map<std::string, WallTime>& lastTimes,
                          WallTime now, std::int64_t defaultInterval,
                          const std::map<std::string, std::int64_t>& perBridge);
    // One bridge now; false when it is not a bridge or has no statistics.
    bool sampleOne(const std::string& name, WallTime now);
    // The caller holds mu for writing.
    void sampleBridge(const std::string& name, WallTime now);

    std::vector<AppTrafficPoint> snapshot(const std::string& name, std::int64_t limit) const;
    std::vector<AppTrafficPoint> snapshotSince(const std::string& name, StartTime start, std::int64_t limit) const;
    std::vector<AppTrafficTopItem> topSince(StartTime start, std::int64_t limit) const;

    mutable std::shared_mutex mu;
    std::map<std::string, std::vector<AppTrafficPoint>> history;  // oldest first, under mu
    std::size_t maxPoints = kAppTrafficMaxPoints;
    std::string path;

private:
    // Writes a copy of the map, taken under mu and numbered seq, unless a
    // newer copy has been written already; a failed write passes silently.
    void writeCopy(const std::map<std::string, std::vector<AppTrafficPoint>>& copy, std::uint64_t seq);

    std::uint64_t changeSeq_ = 0;  // under mu
    // Orders the file writes so that an older copy never lands after a newer one.
    std::mutex writeMu_;
    std::uint64_t writtenSeq_ = 0;  // under writeMu_
    const std::shared_ptr<writeFailures> writes_;
};

// The store over "app_traffic_history.json" in dataDir, loaded from it when
// that file holds a JSON object.
std::unique_ptr<appTrafficHistoryStore> newAppTrafficHistoryStore(
    const std::string& dataDir, std::shared_ptr<writeFailures> writes = std::make_shared<writeFailures>());

// The sampler's part of the settings, copied out for each round.
struct trafficSamplingConfig {
    bool enabled = false;
    std::int64_t interval = 60;  // seconds
    std::map<std::string, std::int64_t> perBridge;
    std::vector<std::string> persistent;
};

// The sampling part of st; an interval under 5 s counts as 60 s.
trafficSamplingConfig trafficSamplingConfigOf(const MutableSettings& st);

// What the sampler takes from the service that runs it.
struct appTrafficSamplerOptions {
    std::string dataDir;  // holds "app_traffic_history.json"
    // A copy of the sampling settings in force.
    std::function<trafficSamplingConfig()> settings;
    // Changes the list of persistent bridges in the settings once
    // "settings.json" holds the change, and answers the settings in force;
    // a refused write is the error and changes nothing.
    std::function<base::Result<MutableSettings>(const std::function<void(std::vector<std::string>&)>&)>
        changePersistent;
    // Where the history file's failed writes are noted.
    std::shared_ptr<writeFailures> writes = std::make_shared<writeFailures>();
};

// The per-app traffic history with its sampler loop. The history has its own
// lock (in the store); the settings are read through the options as copies.
class appTrafficSampler {
public:
    // Loads the history from the data directory.
    explicit appTrafficSampler(appTrafficSamplerOptions opts);
    appTrafficSampler(const appTrafficSampler&) = delete;
    appTrafficSampler& operator=(const appTrafficSampler&) = delete;

    // Starts the loop: one round at once, then one per interval (the
    // shortest per-bridge one when shorter) while switched on; switched off
    // it sleeps until wake.
    void start();
    void stop();
    // Lets the loop see changed settings at once.
    void wake();

    std::vector<AppTrafficPoint> history(const std::string& bridge, std::int64_t limit) const;
    std::vector<AppTrafficPoint> historySince(const std::string& bridge, StartTime start, std::int64_t limit) const;
    std::vector<AppTrafficTopItem> top(StartTime start, std::int64_t limit) const;
    // Adds the bridge to, or removes it from, the persistent ones; the
    // settings are stored and answered even when nothing changed.
    base::Result<MutableSettings> togglePersistent(const std::string& bridge, bool enabled);
    // One bridge sampled now, with its history from start on; false when it
    // is not a bridge or has no statistics.
    std::pair<AppTrafficLiveResult, bool> sampleNow(const std::string& bridge, StartTime start, std::int64_t limit);

private:
    base::Loop::Next step();

    const appTrafficSamplerOptions opts_;
    const std::unique_ptr<appTrafficHistoryStore> store_;  // own lock
    std::map<std::string, WallTime> lastTimes_;            // the loop's steps only
    base::Loop loop_;                                      // last: stopped before the rest goes
};

}  // namespace probe
