#pragma once
// The background monitor's rules and the daily summary as pure functions over
// summaries, samples and snapshots, and the monitor itself: its state under a
// lock of its own, its wake, its clocks and its two loops.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/loop.hpp"
#include "base/sync.hpp"
#include "probe/core/events.hpp"
#include "probe/core/settings.hpp"
#include "probe/core/types.hpp"

namespace probe {

// A probing tick comes at most this often; the ticks between re-stamp.
inline constexpr std::chrono::seconds kMonitorProbeEvery{300};
// The daily-summary task looks at the clock this often.
inline constexpr std::chrono::seconds kScheduledCheckEvery{30};

// A status word in Chinese; any other text unchanged.
std::string statusText(std::string_view status);

// The wait after a tick and each tick's deadline: the interval in seconds,
// 60 s when it is below 10 s, held at the clock's end beyond it.
base::Clock::duration monitorWait(std::int64_t intervalSec);

// The egress rule: one notice per address family whose address changed
// between two non-empty values.
std::vector<Notice> egressChangeNotices(const Summary& prev, const Summary& next, const std::string& at);
// The connectivity rule over the global status words; none when either is
// empty or they are equal.
std::optional<Notice> connectivityChangeNotice(const std::string& prev, const std::string& next, const std::string& at);

// The "up" interface with the largest received plus sent rate (the earlier
// one on a tie); an empty name and zero rates when none is up.
struct trafficPick {
    std::string Name;
    std::int64_t RxBps = 0;
    std::int64_t TxBps = 0;
    std::int64_t total() const { return RxBps + TxBps; }
};
trafficPick busiestUpInterface(const RealtimeNetStats& s);
// A threshold of 0 or below counts as 100 Mbps.
std::int64_t effectiveTrafficThreshold(std::int64_t thresholdMbps);
// The limit in bytes per second; held at the largest value instead of
// overflowing.
std::int64_t trafficLimitBps(std::int64_t thresholdMbps);
Notice abnormalTrafficNotice(const trafficPick& p, std::int64_t thresholdMbps, const std::string& at);

// The daily summary's body; at is the time stamp of its first line.
std::string scheduledSummaryBody(const Summary& s, const LANDeviceSnapshot& lan, const std::string& at);
// The local date of t as "2024-05-01".
std::string localDateAt(std::time_t t);

// What the monitor and its rules remember between ticks; none of it is
// stored. Kept under the monitor's own lock.
struct monitorState {
    std::optional<std::chrono::steady_clock::time_point> lastConnectivityProbe;  // none before the first probing tick
    bool monitorBaselineReady = false;
    Summary monitorLastSummary;
    bool monitorTrafficHigh = false;
    std::string scheduledLastDate;  // local date of the last daily summary sent
};

// What a tick and the daily summary take from the rest of the service.
struct backgroundMonitorOptions {
    // Parent of each tick's context: the service's lifetime.
    base::ContextPtr lifetime;
    // A copy of the settings in force.
    std::function<MutableSettings()> settings;
    // One collection (probing anew when fresh, else re-stamping the cached
    // results), stored as the summary, put in the status history and
    // published on the summary feed; returns the stored copy.
    std::function<Summary(const base::ContextPtr&, bool fresh)> refresh;
    // Empties the public-address cache before a probing tick.
    std::function<void()> clearPublicIP;
    // The LAN scan with its notifications on.
    std::function<void(const base::ContextPtr&)> scanLAN;
    // A fresh NIC sample (also published on the NIC feed) and the view after it.
    std::function<RealtimeNetStats()> sampleNICs;
    // The webhook check of a stored summary.
    std::function<void(const Summary&)> checkAlerts;
    // The cached summary and LAN devices, for the daily summary.
    std::function<Summary()> summary;
    std::function<LANDeviceSnapshot()> lanDevices;
    std::function<void(const std::string& kind, const std::string& severity, const std::string& title,
                       const std::string& body)>
        push;
    // The probing ticks' and the daily summary's clocks; empty ones are
    // steady_clock::now and time(nullptr).
    std::function<std::chrono::steady_clock::time_point()> monitorClock;
    std::function<std::time_t()> scheduleClock;
};

// The background monitor and the daily summary. Its lock guards only its
// state and is never held during a probe, a scan, a sample or a delivery.
class backgroundMonitor {
public:
    explicit backgroundMonitor(backgroundMonitorOptions opts);
    backgroundMonitor(const backgroundMonitor&) = delete;
    backgroundMonitor& operator=(const backgroundMonitor&) = delete;

    // The monitor's loop: switched off, it sleeps until woken; switched on,
    // it ticks and then waits out the interval, which a change of the
    // settings does not cut short.
    void startMonitor();
    // The daily summary's loop: a look at the clock every kScheduledCheckEvery.
    void startScheduled();
    // Stops and joins both loops.
    void stop();
    // One step of the monitor's loop, on the caller's thread.
    base::Loop::Next monitorStepForTest();

    void tick();
    void evaluateRules(const Summary& s);
    void evaluateTraffic(std::int64_t thresholdMbps);
    // The traffic rule over a sample already taken.
    void applyTrafficSample(std::int64_t thresholdMbps, const RealtimeNetStats& sample);
    // One look at the clock; true when it sent.
    bool checkScheduledSummary();
    void sendScheduledSummary();
    // Lets a switched-off monitor see changed settings at once.
    void wake();

    std::chrono::steady_clock::time_point monitorNow() const;
    std::time_t scheduleNow() const;

private:
    base::Loop::Next monitorStep();

    backgroundMonitorOptions opts_;
    std::mutex mu_;
    monitorState state_;  // under mu_
    // Last: stopped before the rest goes.
    base::Loop monitorLoop_;
    base::Loop scheduledLoop_;
};

}  // namespace probe
