/*
 * Turns the kernel's interface byte counters into bytes per second. The loop calls step(), which
 * decides when a sample is due; takeSample() serves both the loop and callers who want one now,
 * measuring against last_ and replacing current_, from which snapshot() answers. Callers' threads
 * and the loop meet at mu_, while the fields that time the loop stay outside it. The counter table
 * is parsed by the free functions at the top, which keep no state.
 */
#include "probe/traffic/nicstats.hpp"

#include <limits>
#include <mutex>
#include <string_view>

#include "base/strings.hpp"
#include "probe/core/persist.hpp"
#include "probe/net/netinfo.hpp"
#include "probe/traffic/apptraffic.hpp"

namespace probe {

namespace {

constexpr std::size_t kMaxLine = 64 * 1024;

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The pieces are views into s and are valid only as long as its text. Runs of blanks count as one
// break, so no piece is empty.
std::vector<std::string_view> fields(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && isBlank(s[i]))
            ++i;
        std::size_t b = i;
        while (i < s.size() && !isBlank(s[i]))
            ++i;
        if (i > b)
            out.push_back(s.substr(b, i - b));
    }
    return out;
}

// A signed decimal with an optional sign; false when it is not one or does
// not fit.
bool parseInt64(std::string_view s, std::int64_t& out) {
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty())
        return false;
    // The negative side reaches one further, to 2^63.
    const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : static_cast<std::uint64_t>(INT64_MAX);
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so v never wraps. With the positive limit and v =
        // 922337203685477580, a next digit 7 still fits, but 8 lowers the bound to ...579 and is
        // refused.
        if (v > (limit - d) / 10)
            return false;
        v = v * 10 + d;
    }
    // The smallest value has no positive counterpart, so it cannot be made by negating.
    if (neg)
        out = v == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
    else
        out = static_cast<std::int64_t>(v);
    return true;
}

// Bytes per second from two counter values dt seconds apart; a counter that
// went back gives 0.
std::int64_t rate(std::int64_t now, std::int64_t then, double dt) {
    if (now <= then)
        return 0;
    // The difference is exact in unsigned arithmetic even across the full range.
    double diff = static_cast<double>(static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(then));
    // dt must be above zero; takeSample checks that before it calls.
    double r = diff / dt;
    // Converting a double this large to a signed 64-bit integer is undefined, so it is capped.
    // Smaller rates lose their fraction: 10 bytes in 3 s give 3.
    if (r >= 9223372036854775808.0)  // 2^63
        return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(r);
}

}  // namespace

base::Result<std::map<std::string, nicCounters>> readProcNetDev(const std::string& path, base::Clock::time_point at) {
    auto data = readDataFile(path);
    if (!data)
        return data.error();
    std::map<std::string, nicCounters> out;
    std::string_view rest = *data;
    int lineNo = 0;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        // Checked before the headers are skipped, so one overlong line anywhere fails the whole
        // read.
        if (line.size() > kMaxLine)
            return base::Error("read " + path + ": line too long");
        if (++lineNo <= 2)  // the table's two header lines
            continue;
        // Split at the colon and not at blanks, since the first number may follow it directly, as
        // in "eth0:123".
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
            continue;
        std::string_view name = base::TrimSpace(line.substr(0, colon));
        auto f = fields(line.substr(colon + 1));
        // Eight receive columns come before eight transmit columns, each group starting with
        // bytes: hence 16 fields, with the totals at 0 and 8.
        if (f.size() < 16)
            continue;
        nicCounters c;
        if (!parseInt64(f[0], c.rx) || !parseInt64(f[8], c.tx))
            continue;
        c.at = at;
        out[std::string(name)] = c;
    }
    return out;
}

void sortNICNames(std::vector<std::string>& names) {
    auto wired = [](const std::string& n) { return inferLinkType(n) == "wired"; };
    // For example wlan0, eth1, eth0 becomes eth0, eth1, wlan0.
    std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        bool wa = wired(a), wb = wired(b);
        if (wa != wb)
            return wa;
        return a < b;
    });
}

nicStatsTracker::nicStatsTracker(nicSources src, std::function<void(const RealtimeNetStats&)> onSampled)
    : src_(std::move(src)), onSampled_(std::move(onSampled)), loop_("nic-sampler", [this] { return step(); }) {}

// Serves the rates only; the loop times itself by base::Clock directly, so a substituted clock
// does not move its deadlines.
base::Clock::time_point nicStatsTracker::now() const {
    return src_.now ? src_.now() : base::Clock::now();
}

void nicStatsTracker::start() {
    loop_.Start();
}

void nicStatsTracker::stop() {
    loop_.Stop();
}

base::Loop::Next nicStatsTracker::stepForTest() {
    return loop_.StepForTest();
}

base::Loop::Next nicStatsTracker::step() {
    if (firstStep_) {
        firstStep_ = false;
        // Taken even when the sampler is switched off, so there is a view and a baseline from the
        // start.
        takeSample(false);
        from_ = base::Clock::now();
    }
    bool active = false;
    std::chrono::seconds interval{};
    {
        // The settings are copied and the lock released at once, because takeSample locks the same
        // mutex exclusively and would otherwise deadlock.
        std::shared_lock lk(mu_);
        active = active_;
        interval = interval_;
    }
    if (!active) {
        // Switched off: asleep until configure or stop.
        wasOff_ = true;
        return {std::nullopt, true};
    }
    // A function, so the conversion to clock units is not made for an endless interval, where it
    // could overflow.
    auto due = [&] { return from_ + std::chrono::duration_cast<base::Clock::duration>(interval); };
    // Intervals beyond a century would overflow the clock: wait for a change.
    bool endless = interval > std::chrono::hours(24 * 365 * 100);
    if (wasOff_ || (!endless && base::Clock::now() >= due())) {
        // Switched on again, or the interval is up: a sample now.
        wasOff_ = false;
        takeSample(true);
        // Counted from now, not from the missed deadline, so a late step causes no burst: due at
        // 10 s, run at 12 s with an interval of 5, next at 17. A failed read also waits a full
        // interval.
        from_ = base::Clock::now();
    }
    if (endless)
        return {std::nullopt, true};
    // A changed interval keeps from_: going from 60 s to 30 s after 20 s leaves 10 s to wait.
    return {due() - base::Clock::now(), true};
}

void nicStatsTracker::configure(bool active, std::int64_t intervalSec) {
    {
        std::unique_lock lk(mu_);
        active_ = active;
        if (intervalSec > 0)
            interval_ = std::chrono::seconds(intervalSec);
    }
    // Called after the lock is released, so the woken step need not wait for it.
    loop_.Wake();
}

bool nicStatsTracker::enabled() const {
    std::shared_lock lk(mu_);
    return active_;
}

std::int64_t nicStatsTracker::intervalSeconds() const {
    std::shared_lock lk(mu_);
    return interval_.count() > 0 ? interval_.count() : 1;
}

void nicStatsTracker::sample() {
    takeSample(false);
}

bool nicStatsTracker::takeSample(bool onlyWhenActive) {
    // The file is read before locking, so readers of the view are not held up by it.
    auto table = readProcNetDev(src_.procNetDev, now());
    if (!table)
        return false;
    auto at = now();
    std::string stamp = localTimestampAt(std::chrono::system_clock::now());
    auto names = src_.monitoredNames ? src_.monitoredNames() : autoMonitoredNICNames();

    RealtimeNetStats out;
    {
        std::unique_lock lk(mu_);
        // A periodic sample that finds the sampler switched off meanwhile is dropped.
        if (onlyWhenActive && !active_)
            return false;
        // Built afresh, so names no longer monitored leave the view, though last_ still remembers
        // their counters.
        std::map<std::string, NICThroughput> next;
        for (const auto& name : names) {
            NICThroughput t;
            t.Name = name;
            // Runs under the exclusive lock, so a supplied operState must not call back into the
            // tracker.
            t.OperState = src_.operState ? src_.operState(name) : readOperState(name);
            t.Timestamp = stamp;
            auto it = table->find(name);
            t.Present = it != table->end();
            if (t.Present) {
                const nicCounters& c = it->second;
                t.RxTotal = c.rx;
                t.TxTotal = c.tx;
                // A first reading has no baseline and leaves the rates at their defaults. Later,
                // 1000 to 4000 bytes over 2 s gives 1500.
                if (auto prev = last_.find(name); prev != last_.end()) {
                    double dt = std::chrono::duration<double>(at - prev->second.at).count();
                    if (dt > 0) {
                        t.RxBps = rate(c.rx, prev->second.rx, dt);
                        t.TxBps = rate(c.tx, prev->second.tx, dt);
                    }
                }
                last_[name] = nicCounters{c.rx, c.tx, at};
            }
            next[name] = std::move(t);
        }
        current_ = std::move(next);
        out.Timestamp = localTimestampAt(std::chrono::system_clock::now());
        for (const auto& n : sortedNICNames(current_))
            out.NICs.push_back(current_[n]);
    }
    // out is a copy and the lock is free, so the callback may call snapshot(). It runs on the
    // thread that took the sample.
    if (onSampled_)
        onSampled_(out);
    return true;
}

RealtimeNetStats nicStatsTracker::snapshot() const {
    RealtimeNetStats out;
    std::shared_lock lk(mu_);
    // Only the outer stamp is new; each interface keeps the time of its sample.
    out.Timestamp = localTimestampAt(std::chrono::system_clock::now());
    for (const auto& n : sortedNICNames(current_))
        out.NICs.push_back(current_.at(n));
    return out;
}

// The lock is released between the two calls, so another thread's newer sample may be returned;
// after a failed read it is the previous view.
RealtimeNetStats nicStatsTracker::sampleAndSnapshot() {
    sample();
    return snapshot();
}

}  // namespace probe
