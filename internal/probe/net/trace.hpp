#pragma once
// The traceroute task: one trace at a time through `mtr` in its raw mode,
// its state polled by the diagnostics page. A new trace supersedes the
// running one; only the current run (by its number) writes the state.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/httpclient.hpp"
#include "base/json.hpp"
#include "base/sync.hpp"

namespace probe {

struct TraceHop {
    int Hop = 0;
    std::string Host;  // never filled
    std::string IP;
    std::int64_t LatencyMS = 0;
    std::string Location;
};

struct TraceResult {
    std::string Target;
    std::string Timestamp;
    std::string Tool;
    std::optional<std::vector<TraceHop>> Hops;  // null when there are none
    bool Running = false;
    bool Finished = false;
    std::string Error;
};

base::Json ToJSON(const TraceHop& h);
base::Json ToJSON(const TraceResult& r);

struct traceHopState {
    int Hop = 0;
    std::string IP;
    std::string Location;
    std::int64_t LatencyMS = 0;  // running mean
    int Responses = 0;
};

// The trace task: one trace at a time, each run on the owner's tasks under
// a child of its lifetime context; the hops' locations are looked up over
// `locations`, which must outlive every trace.
class traceTaskState {
public:
    traceTaskState(base::TaskGroup& tasks, base::ContextPtr lifetime, httpc::Client& locations);
    traceTaskState(const traceTaskState&) = delete;
    traceTaskState& operator=(const traceTaskState&) = delete;

    // Cancels the running trace and starts one to host; returns its first state.
    TraceResult start(const std::string& host, std::int64_t maxHops);
    TraceResult get() const;

private:
    base::TaskGroup& tasks_;
    const base::ContextPtr lifetime_;
    httpc::Client& locations_;
    mutable std::mutex traceMu;
    TraceResult traceTask;          // under traceMu
    base::CancelFunc traceCancel;   // under traceMu; none when no trace runs
    std::uint64_t traceRunSeq = 0;  // under traceMu: the number of the current run
};

using TraceProgress = std::function<void(const TraceResult&)>;

// One complete trace; progress, when given, receives each intermediate state.
// The hops' locations are looked up over `locations`.
TraceResult RunTrace(const base::ContextPtr& ctx, httpc::Client& locations, const std::string& host,
                     std::int64_t maxHops, const TraceProgress& progress = nullptr);
std::optional<std::vector<TraceHop>> buildTraceHops(const base::ContextPtr& ctx, httpc::Client& locations,
                                                    const std::map<int, traceHopState>& states, int highest);
TraceResult cloneTraceResult(const TraceResult& r);
// Reads one raw output line into the hop states; true when it was an "h",
// "p" or "x" line (activity that may be reported).
bool parseTraceLine(const base::ContextPtr& ctx, httpc::Client& locations, std::string_view line, int maxHops,
                    std::map<int, traceHopState>& states, int& highest);

}  // namespace probe
