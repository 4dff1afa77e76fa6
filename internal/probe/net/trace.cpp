/*
 * Traces the route to a host with mtr and keeps the latest state for polling.
 * traceTaskState::start puts RunTrace on the owner's task group; RunTrace passes each output line
 * to parseTraceLine, which updates a map keyed by hop, and buildTraceHops turns that map into the
 * list that goes out through the progress callback. The shared state is guarded by traceMu. Each
 * start raises the run number, and a run may write the state only while its number is still the
 * current one, so late reports of a superseded run are dropped.
 */
#include "probe/net/trace.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <tuple>

#include "base/dns.hpp"
#include "base/strings.hpp"
#include "probe/core/answer.hpp"
#include "probe/core/command.hpp"
#include "probe/core/types.hpp"
#include "probe/net/iplocation.hpp"

namespace probe {

namespace {

// Covers mtr and the location lookups made while reading it. The name lookup comes earlier and has
// its own limit, kResolveLimit, so a whole run can take longer than this.
constexpr auto kTraceLimit = std::chrono::seconds(10);
constexpr auto kReportEvery = std::chrono::milliseconds(250);
constexpr auto kResolveLimit = std::chrono::milliseconds(5000);
// Used when the requested hop count is outside 1 to 30.
constexpr int kDefaultHops = 20;
constexpr const char* kNoHops = "未采集到跳点，请确认容器具备 mtr 运行条件";

// The returned views point into the text of s and are valid only as long as it is. Runs of white
// space count as one separator, so no field is empty.
std::vector<std::string_view> splitFields(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        // The cast matters: isspace is undefined for a negative char, which a non-ASCII byte can
        // be.
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])))
            ++i;
        std::size_t j = i;
        while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j])))
            ++j;
        if (j > i)
            out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// Accepts the text only if all of it is one number in range: "12" gives 12, while "12ms", "" and
// an overflowing value give none.
template <typename T>
std::optional<T> parseWhole(std::string_view s) {
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size())
        return std::nullopt;
    return v;
}

// The canonical text of an IPv4 or IPv6 address; none when it is not one.
std::optional<std::string> canonicalIP(std::string_view text) {
    // Sixteen bytes hold either family. Hops and target both pass through here, so they can be
    // compared as strings: "2001:DB8:0:0::7" and "2001:db8::7" come out the same.
    unsigned char buf[16];
    char out[INET6_ADDRSTRLEN];
    if (answer::parseAddress(AF_INET, text, buf) && inet_ntop(AF_INET, buf, out, sizeof out))
        return std::string(out);
    if (answer::parseAddress(AF_INET6, text, buf) && inet_ntop(AF_INET6, buf, out, sizeof out))
        return std::string(out);
    return std::nullopt;
}

// mtr reports the target at every position its probes reached, the ones
// sent past it included: the list ends at the first position that answered
// from the target.
int lastTraceHop(const std::map<int, traceHopState>& states, int highest, const std::vector<std::string>& target) {
    // The map runs in rising hop order, so the first match is the nearest one: with the target
    // seen at 7, 8 and 9, the result is 7. If the target never answered, the list runs up to
    // highest.
    for (const auto& [hop, st] : states) {
        if (hop > highest)
            break;
        if (!st.IP.empty() && std::find(target.begin(), target.end(), st.IP) != target.end())
            return hop;
    }
    return highest;
}

}  // namespace

// A hop that never answered still yields its number and a latency of 0; the empty texts are left
// out.
base::Json ToJSON(const TraceHop& h) {
    base::Json j = base::Json::object();
    j["hop"] = h.Hop;
    if (!h.Host.empty())
        j["host"] = h.Host;
    if (!h.IP.empty())
        j["ip"] = h.IP;
    j["latency_ms"] = h.LatencyMS;
    if (!h.Location.empty())
        j["location"] = h.Location;
    return j;
}

base::Json ToJSON(const TraceResult& r) {
    base::Json j = base::Json::object();
    j["target"] = r.Target;
    j["timestamp"] = r.Timestamp;
    j["tool"] = r.Tool;
    // An absent list and an empty one both become null, never an empty array.
    if (r.Hops && !r.Hops->empty()) {
        base::Json list = base::Json::array();
        for (const auto& h : *r.Hops)
            list.push_back(ToJSON(h));
        j["hops"] = list;
    } else {
        j["hops"] = nullptr;
    }
    if (r.Running)
        j["running"] = true;
    if (r.Finished)
        j["finished"] = true;
    if (!r.Error.empty())
        j["error"] = r.Error;
    return j;
}

TraceResult cloneTraceResult(const TraceResult& r) {
    // The hop list is held by value, so a copy owns its own list.
    return r;
}

// Gives one entry for every hop from 1 to highest, with a blank one where nothing was recorded, so
// the entry at index i is hop i + 1. None is returned when highest is below 1.
std::optional<std::vector<TraceHop>> buildTraceHops(const base::ContextPtr& ctx, httpc::Client& locations,
                                                    const std::map<int, traceHopState>& states, int highest) {
    if (highest < 1)
        return std::nullopt;
    std::vector<TraceHop> hops;
    hops.reserve(static_cast<std::size_t>(highest));
    for (int h = 1; h <= highest; ++h) {
        TraceHop hop;
        hop.Hop = h;
        if (auto it = states.find(h); it != states.end()) {
            hop.IP = it->second.IP;
            hop.LatencyMS = it->second.LatencyMS;
            hop.Location = it->second.Location;
            // Tries again for a hop whose earlier lookup gave no location; the result goes into
            // this list only, not back into states.
            if (hop.Location.empty() && !hop.IP.empty())
                hop.Location = classifyIPLocation(ctx, locations, hop.IP);
        }
        hops.push_back(std::move(hop));
    }
    return hops;
}

bool parseTraceLine(const base::ContextPtr& ctx, httpc::Client& locations, std::string_view line, int maxHops,
                    std::map<int, traceHopState>& states, int& highest) {
    auto f = splitFields(line);
    if (f.size() < 3)
        return false;
    auto pos = parseWhole<int>(f[1]);
    if (!pos || *pos < 0)
        return false;
    int hop = *pos + 1;
    if (hop > maxHops)
        return false;
    // The entry is made and highest raised before the kind and value are checked, so a line that
    // returns false below can still lengthen the hop list.
    auto& st = states[hop];
    st.Hop = hop;
    if (hop > highest)
        highest = hop;
    if (f[0].size() != 1)
        return false;
    switch (f[0][0]) {
        case 'h': {
            auto ip = canonicalIP(std::string(base::TrimSpace(f[2])));
            if (!ip)
                return false;
            // The location is looked up only when the address changes, not for every repeated "h"
            // line.
            if (*ip != st.IP) {
                st.IP = *ip;
                st.Location = classifyIPLocation(ctx, locations, *ip);
            }
            return true;
        }
        case 'p': {
            auto us = parseWhole<std::int64_t>(f[2]);
            if (!us)
                return false;
            // Microseconds become whole milliseconds, rounded down: 1500 gives 1. A positive time
            // under 1000 is raised to 1, so that it does not read like the 0 of a hop without an
            // answer.
            std::int64_t ms = *us / 1000;
            if (*us > 0 && ms == 0)
                ms = 1;
            // A running mean in whole numbers: after 10, a reply of 13 gives (10 * 1 + 13) / 2 =
            // 11.
            if (st.Responses == 0)
                st.LatencyMS = ms;
            else
                st.LatencyMS = (st.LatencyMS * st.Responses + ms) / (st.Responses + 1);
            ++st.Responses;
            return true;
        }
        case 'x':
            return true;
        default:
            return false;
    }
}

TraceResult RunTrace(const base::ContextPtr& ctx, httpc::Client& locations, const std::string& host,
                     std::int64_t maxHops, const TraceProgress& progress) {
    TraceResult res;
    res.Target = host;
    res.Timestamp = localTimestamp();
    res.Tool = "mtr";
    res.Running = true;
    // Every return goes through here. Reports sent to progress still say running; only the
    // returned result is marked finished.
    auto finish = [&res]() {
        res.Running = false;
        res.Finished = true;
        return res;
    };
    if (host.empty()) {
        res.Error = "host required";
        return finish();
    }
    // A leading "-" would reach mtr as an option: such a name resolves to nothing.
    if (host.front() == '-') {
        res.Error = "dns: lookup " + host + ": no such host";
        return finish();
    }
    // The lookup is not the run's to cancel; its addresses tell the target's hop.
    auto addrs = base::dns::LookupHost(base::Context::Background(), host, base::dns::Family::Any, kResolveLimit);
    if (!addrs.ok()) {
        res.Error = "dns: " + addrs.error().text();
        return finish();
    }
    std::vector<std::string> target;
    // Both address families are kept, since the trace may run over either.
    for (const auto& a : addrs.value())
        if (auto ip = canonicalIP(a))
            target.push_back(std::move(*ip));

    // A child of ctx, so the run also stops when a newer trace or the owner's end cancels ctx.
    auto [limitCtx, cancel] = base::WithTimeout(ctx, kTraceLimit);
    base::CancelGuard release(cancel);
    auto mtr = lookPath("mtr");
    if (!mtr) {
        res.Error = "mtr not installed";
        return finish();
    }
    int n = (maxHops >= 1 && maxHops <= 30) ? static_cast<int>(maxHops) : kDefaultHops;

    std::map<int, traceHopState> states;
    int highest = 0;
    bool reported = false;
    auto lastReport = std::chrono::steady_clock::now();
    auto end = runCommand(
        limitCtx, *mtr, {"--raw", "--udp", "--interval", "1", "--no-dns", "--max-ttl", std::to_string(n), host},
        [&](std::string_view line) {
            if (!parseTraceLine(limitCtx, locations, std::string(base::TrimSpace(line)), n, states, highest))
                return;
            auto now = std::chrono::steady_clock::now();
            // The first usable line is reported at once, later ones at most every 250 ms. Lines
            // skipped here are already in states and show up in the next report.
            if (reported && now - lastReport < kReportEvery)
                return;
            res.Hops = buildTraceHops(limitCtx, locations, states, lastTraceHop(states, highest, target));
            if (progress)
                progress(cloneTraceResult(res));
            reported = true;
            lastReport = now;
        });
    // Here the command gave no outcome at all; the check below is for an mtr that ran and then
    // failed.
    if (!end.ok()) {
        res.Error = end.error().text();
        return finish();
    }
    // When the limit or a cancel has ended the run, a failed exit is expected and not an error;
    // the hops gathered so far are the result. Otherwise mtr's own message is preferred to the
    // general failure text.
    if (!end.value().ok() && !limitCtx->Done()) {
        auto text = std::string(base::TrimSpace(end.value().stderrText));
        res.Error = text.empty() ? end.value().failureText() : text;
    }
    // Built afresh: lines read since the last report count in the final state too.
    res.Hops = buildTraceHops(limitCtx, locations, states, lastTraceHop(states, highest, target));
    // Only when nothing else explains the empty list, so a real failure message is not
    // overwritten.
    if ((!res.Hops || res.Hops->empty()) && res.Error.empty())
        res.Error = kNoHops;
    if (progress)
        progress(cloneTraceResult(res));
    return finish();
}

traceTaskState::traceTaskState(base::TaskGroup& tasks, base::ContextPtr lifetime, httpc::Client& locations)
    : tasks_(tasks), lifetime_(std::move(lifetime)), locations_(locations) {}

TraceResult traceTaskState::start(const std::string& host, std::int64_t maxHops) {
    TraceResult first;
    first.Target = host;
    first.Timestamp = localTimestamp();
    first.Tool = "mtr";
    first.Running = true;
    base::ContextPtr ctx;
    base::CancelFunc cancel;
    std::uint64_t run = 0;
    {
        std::lock_guard lk(traceMu);
        // Cancelling, taking the new number and replacing the state happen under one lock, so
        // get() cannot return the old trace once start has returned.
        if (traceCancel)
            traceCancel();
        std::tie(ctx, cancel) = base::WithCancel(lifetime_);
        run = ++traceRunSeq;
        traceTask = first;
        traceCancel = cancel;
    }
    // The task uses this, so the owner must wait for its tasks before the object is destroyed.
    tasks_.Go([this, ctx, cancel, run, host, maxHops] {
        auto result = RunTrace(ctx, locations_, host, maxHops, [this, run](const TraceResult& r) {
            std::lock_guard lk(traceMu);
            if (traceRunSeq == run)
                traceTask = r;
        });
        {
            std::lock_guard lk(traceMu);
            // A superseded run must not get past this check: it would overwrite the newer trace's
            // state and clear the function that cancels it.
            if (traceRunSeq == run) {
                traceTask = std::move(result);
                traceCancel = nullptr;
            }
        }
        cancel();
    });
    return first;
}

TraceResult traceTaskState::get() const {
    std::lock_guard lk(traceMu);
    return cloneTraceResult(traceTask);
}

}  // namespace probe
