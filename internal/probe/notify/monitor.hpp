#pragma once
// The background monitor's rules and the daily summary as pure functions over
// summaries, samples and snapshots, and the monitor's state that the service
// keeps under its lock.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "probe/core/events.hpp"
#include "probe/core/types.hpp"
#include "probe/lan/lanscan.hpp"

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
std::vector<LANNotice> egressChangeNotices(const Summary& prev, const Summary& next, const std::string& at);
// The connectivity rule over the global status words; none when either is
// empty or they are equal.
std::optional<LANNotice> connectivityChangeNotice(const std::string& prev, const std::string& next,
                                                  const std::string& at);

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
LANNotice abnormalTrafficNotice(const trafficPick& p, std::int64_t thresholdMbps, const std::string& at);

// The daily summary's body; at is the time stamp of its first line.
std::string scheduledSummaryBody(const Summary& s, const LANDeviceSnapshot& lan, const std::string& at);
// The local date of t as "2024-05-01".
std::string localDateAt(std::time_t t);

// What the monitor and its rules remember between ticks; none of it is
// stored. Kept under the service's lock mu_.
struct monitorState {
    std::optional<std::chrono::steady_clock::time_point> lastConnectivityProbe;  // none before the first probing tick
    bool monitorBaselineReady = false;
    Summary monitorLastSummary;
    bool monitorTrafficHigh = false;
    std::string scheduledLastDate;  // local date of the last daily summary sent
};

}  // namespace probe
