#pragma once
// How busy the monitored interfaces are right now: the kernel's byte counters
// read on a cadence (and on demand), turned into bytes per second against the
// previous reading, each sample handed to the NIC feed.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/loop.hpp"
#include "probe/core/events.hpp"

namespace probe {

// One reading of one interface's counters.
struct nicCounters {
    std::int64_t rx = 0;  // received bytes
    std::int64_t tx = 0;  // sent bytes
    base::Clock::time_point at{};
};

// The kernel's per-interface table ("/proc/net/dev" unless told otherwise):
// received and sent bytes by interface name, each stamped with at. Lines that
// do not parse are skipped; an unreadable file, or a line over 64 KiB, is an
// error.
base::Result<std::map<std::string, nicCounters>> readProcNetDev(const std::string& path = "/proc/net/dev",
                                                                base::Clock::time_point at = base::Clock::now());

// Display order: wired names ("en", "eth") by byte order, then the others by
// byte order.
void sortNICNames(std::vector<std::string>& names);

template <typename V>
std::vector<std::string> sortedNICNames(const std::map<std::string, V>& m) {
    std::vector<std::string> names;
    names.reserve(m.size());
    for (const auto& kv : m)
        names.push_back(kv.first);
    sortNICNames(names);
    return names;
}

// Where a tracker reads from; every part left empty is the live system.
struct nicSources {
    std::string procNetDev = "/proc/net/dev";
    std::function<base::Clock::time_point()> now;              // the clock of the rates
    std::function<std::vector<std::string>()> monitoredNames;  // autoMonitoredNICNames
    std::function<std::string(const std::string&)> operState;  // readOperState
};

// The NIC-rate sampler. Every sample, whatever its origin, moves the baseline
// of the next rate and is handed to onSampled. One reader-writer lock guards
// everything; onSampled is called without it.
class nicStatsTracker {
public:
    // onSampled gets every sample, from the loop and on demand alike.
    explicit nicStatsTracker(nicSources src = {}, std::function<void(const RealtimeNetStats&)> onSampled = {});
    nicStatsTracker(const nicStatsTracker&) = delete;
    nicStatsTracker& operator=(const nicStatsTracker&) = delete;

    // The sampler's loop: one sample at once, then one per interval while
    // active. Switched off it sleeps until configure or stop wakes it; a new
    // interval applies at once, measured from the last periodic sample, and
    // switching on samples at once.
    void start();
    void stop();
    // One step of the loop, on the caller's thread.
    base::Loop::Next stepForTest();

    // Sets the switch always and the interval only when seconds > 0.
    void configure(bool active, std::int64_t intervalSec);
    bool enabled() const;
    // The interval in whole seconds (1 when not positive).
    std::int64_t intervalSeconds() const;

    // One reading of the monitored interfaces; nothing changes and nothing is
    // published when the counter table cannot be read.
    void sample();
    // The latest view with a new time stamp.
    RealtimeNetStats snapshot() const;
    RealtimeNetStats sampleAndSnapshot();

private:
    // False when the sample was abandoned.
    bool takeSample(bool onlyWhenActive);
    base::Clock::time_point now() const;
    base::Loop::Next step();

    const nicSources src_;
    mutable std::shared_mutex mu_;
    std::map<std::string, nicCounters> last_;       // previous reading by name; kept for vanished names
    std::map<std::string, NICThroughput> current_;  // latest sample by name
    bool active_ = true;
    std::chrono::seconds interval_{1};
    const std::function<void(const RealtimeNetStats&)> onSampled_;
    // The loop's own; touched by its steps only.
    bool firstStep_ = true;
    bool wasOff_ = false;
    base::Clock::time_point from_{};
    base::Loop loop_;  // last: stopped before the rest goes
};

}  // namespace probe
