#pragma once
// The record of one broadband speed test, the helpers that turn rate samples
// into its figures, and the cache of the server the last good test used.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/json.hpp"
#include "probe/core/persist.hpp"
#include "probe/speed/broadbandstage.hpp"
#include "probe/speed/stclient.hpp"

namespace probe {

struct BroadbandStageDurations {
    std::int64_t NodeSelectionMS = 0;
    std::int64_t LatencyTestMS = 0;
    std::int64_t DownloadTestMS = 0;
    std::int64_t UploadTestMS = 0;
    std::int64_t TotalMS = 0;
};

struct BroadbandSpeedResult {
    std::string Timestamp;
    double DownloadMbps = 0;
    double UploadMbps = 0;
    std::int64_t LatencyMS = 0;
    std::int64_t JitterMS = 0;
    std::string Provider;
    std::string ServerRegion;
    std::string ServerID;
    std::string ServerName;
    std::string ServerCountry;
    std::string ServerHost;
    std::string NodeSource;
    bool DomesticNode = false;
    std::string FailureStage;
    std::string FailureReason;
    BroadbandStageDurations StageDurations;
    double DownloadMbpsEWMA = 0;
    double UploadMbpsEWMA = 0;
    int DownloadStreams = 0;
    std::string Error;
};

base::Json ToJSON(const BroadbandStageDurations& d);
base::Json ToJSON(const BroadbandSpeedResult& r);
// Reads what ToJSON writes; missing or mistyped fields stay at their zero.
BroadbandSpeedResult broadbandResultFromJSON(const base::Json& j);

// One rate sample of one direction.
struct speedSample {
    std::chrono::system_clock::time_point at;
    double mbps = 0;
};

// The 90th percentile of the rates that arrived after the warm-up (of all
// rates when none did); 0 without samples.
double steadyStateMbps(const std::vector<speedSample>& samples, std::chrono::system_clock::time_point start,
                       std::chrono::system_clock::duration warmup);
// a when it is a finite positive rate, else b when that is, else 0.
double validSpeedMbps(double a, double b);
// elapsed/total clamped to 0..1, times span, rounded half away from zero; 0
// when total or span is below 1.
int progressRange(std::chrono::nanoseconds elapsed, std::chrono::nanoseconds total, int span);
// Whole milliseconds since start; 0 for an unset start.
std::int64_t elapsedMS(std::chrono::system_clock::time_point start);
int clampProgress(int percent);

// Step reports of a run: stage, status ("info", "running", "ok", "fail"), message.
using stepFunc = std::function<void(const std::string&, const std::string&, const std::string&)>;
// Key of the step reporter among a context's values.
struct stepCtxKey {};
// A child of ctx carrying fn (ctx itself when fn is empty).
base::ContextPtr withStepReporter(const base::ContextPtr& ctx, stepFunc fn);
// Calls the reporter ctx carries with the stage's text; nothing without one.
void emitStep(const base::ContextPtr& ctx, BroadbandStage stage, const std::string& status, const std::string& message);

// "broadband_node_cache.json": the server of the last successful test.
struct broadbandNodeCache {
    std::string ServerID;
    std::string Host;
    std::string Source;
    double DownloadMbps = 0;
    std::string CachedAt;
};

base::Json ToJSON(const broadbandNodeCache& c);
// ok is false when the file cannot be read or decoded.
std::pair<broadbandNodeCache, bool> loadBroadbandNodeCache(const std::string& dataDir);
// Does nothing without a data directory or server id. A failed write is
// logged: always, or once per fault when the writes are noted in writes.
void saveBroadbandNodeCache(const std::string& dataDir, const std::string& serverID, const std::string& host,
                            const std::string& source, double downloadMbps, const std::string& cachedAt,
                            writeFailures* writes = nullptr);

// Country "China" or "中国", or coordinates inside the mainland box.
bool isChinaSpeedtestServer(const speedtest::Server* s);

}  // namespace probe
