/*
 * Turns the figures of a speed test into JSON and back, reduces rate samples to one speed, and
 * keeps the last used server in a small file under the data directory. The writers drop zero or
 * empty optional members and the readers turn an absent member into zero or empty, so the two
 * sides must change together. Step reports travel inside the context: withStepReporter stores the
 * callback under a private key and emitStep finds it again, so code between them needs only the
 * context. The functions share no mutable state.
 */
#include "probe/speed/broadband.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "logger/logger.hpp"
#include "probe/core/persist.hpp"

namespace probe {

namespace {

// Leaving a zero out loses nothing, because field() reads an absent member as zero.
template <typename T>
void putIfNonZero(base::Json& j, const char* key, T v) {
    if (v != 0)
        j[key] = v;
}

// The stored files are read leniently: a member that does not fit, be it
// another type, a fraction where milliseconds are wanted or a number beyond
// the field's range, reads as zero.
template <typename T>
T field(const base::Json& j, const char* key) {
    // The outcome of ReadJSON is not checked, so out must start from a defined value: 0, false or
    // an empty string.
    T out{};
    base::ReadJSON(base::Member(j, key), out);
    return out;
}

std::string str(const base::Json& j, const char* key) {
    return field<std::string>(j, key);
}

std::string cachePath(const std::string& dataDir) {
    return (std::filesystem::path(dataDir) / "broadband_node_cache.json").string();
}

// True only when the whole text is one finite number: "31.2" passes, while "31.2N", "nan" and ""
// do not. out may have been overwritten even when the answer is false.
bool parseNumber(const std::string& s, double& out) {
    if (s.empty())
        return false;
    char* end = nullptr;
    out = std::strtod(s.c_str(), &end);
    return end == s.c_str() + s.size() && std::isfinite(out);
}

}  // namespace

base::Json ToJSON(const BroadbandStageDurations& d) {
    base::Json j = base::Json::object();
    putIfNonZero(j, "node_selection_ms", d.NodeSelectionMS);
    putIfNonZero(j, "latency_test_ms", d.LatencyTestMS);
    putIfNonZero(j, "download_test_ms", d.DownloadTestMS);
    putIfNonZero(j, "upload_test_ms", d.UploadTestMS);
    putIfNonZero(j, "total_ms", d.TotalMS);
    return j;
}

base::Json ToJSON(const BroadbandSpeedResult& r) {
    base::Json j = base::Json::object();
    j["timestamp"] = r.Timestamp;
    j["download_mbps"] = r.DownloadMbps;
    j["upload_mbps"] = r.UploadMbps;
    j["latency_ms"] = r.LatencyMS;
    j["jitter_ms"] = r.JitterMS;
    base::PutIfNotEmpty(j, "provider", r.Provider);
    base::PutIfNotEmpty(j, "server_region", r.ServerRegion);
    base::PutIfNotEmpty(j, "server_id", r.ServerID);
    base::PutIfNotEmpty(j, "server_name", r.ServerName);
    base::PutIfNotEmpty(j, "server_country", r.ServerCountry);
    base::PutIfNotEmpty(j, "server_host", r.ServerHost);
    base::PutIfNotEmpty(j, "node_source", r.NodeSource);
    if (r.DomesticNode)
        j["domestic_node"] = true;
    base::PutIfNotEmpty(j, "failure_stage", r.FailureStage);
    base::PutIfNotEmpty(j, "failure_reason", r.FailureReason);
    // Written even when every duration is zero; it is then an empty object.
    j["stage_durations"] = ToJSON(r.StageDurations);
    putIfNonZero(j, "download_mbps_ewma", r.DownloadMbpsEWMA);
    putIfNonZero(j, "upload_mbps_ewma", r.UploadMbpsEWMA);
    putIfNonZero(j, "download_streams", r.DownloadStreams);
    base::PutIfNotEmpty(j, "error", r.Error);
    return j;
}

BroadbandSpeedResult broadbandResultFromJSON(const base::Json& j) {
    BroadbandSpeedResult r;
    if (!j.is_object())
        return r;
    r.Timestamp = str(j, "timestamp");
    r.DownloadMbps = field<double>(j, "download_mbps");
    r.UploadMbps = field<double>(j, "upload_mbps");
    r.LatencyMS = field<std::int64_t>(j, "latency_ms");
    r.JitterMS = field<std::int64_t>(j, "jitter_ms");
    r.Provider = str(j, "provider");
    r.ServerRegion = str(j, "server_region");
    r.ServerID = str(j, "server_id");
    r.ServerName = str(j, "server_name");
    r.ServerCountry = str(j, "server_country");
    r.ServerHost = str(j, "server_host");
    r.NodeSource = str(j, "node_source");
    r.DomesticNode = field<bool>(j, "domestic_node");
    r.FailureStage = str(j, "failure_stage");
    r.FailureReason = str(j, "failure_reason");
    // Anything but an object here leaves all five durations at zero and the rest of the record is
    // still read.
    if (auto it = j.find("stage_durations"); it != j.end() && it->is_object()) {
        r.StageDurations.NodeSelectionMS = field<std::int64_t>(*it, "node_selection_ms");
        r.StageDurations.LatencyTestMS = field<std::int64_t>(*it, "latency_test_ms");
        r.StageDurations.DownloadTestMS = field<std::int64_t>(*it, "download_test_ms");
        r.StageDurations.UploadTestMS = field<std::int64_t>(*it, "upload_test_ms");
        r.StageDurations.TotalMS = field<std::int64_t>(*it, "total_ms");
    }
    r.DownloadMbpsEWMA = field<double>(j, "download_mbps_ewma");
    r.UploadMbpsEWMA = field<double>(j, "upload_mbps_ewma");
    r.DownloadStreams = field<int>(j, "download_streams");
    r.Error = str(j, "error");
    return r;
}

double steadyStateMbps(const std::vector<speedSample>& samples, std::chrono::system_clock::time_point start,
                       std::chrono::system_clock::duration warmup) {
    std::vector<double> rates;
    for (const auto& s : samples)
        if (s.at - start >= warmup)
            rates.push_back(s.mbps);
    // A test that ended within the warm-up has only early samples; using them gives a figure
    // instead of 0.
    if (rates.empty())
        for (const auto& s : samples)
            rates.push_back(s.mbps);
    if (rates.empty())
        return 0;
    std::sort(rates.begin(), rates.end());
    // The cast rounds the index down, so it stays inside the list: 5 rates give 0.9 * 4 = 3.6,
    // hence index 3, the second highest. A single rate gives index 0.
    auto idx = static_cast<std::size_t>(0.9 * static_cast<double>(rates.size() - 1));
    return rates[idx];
}

double validSpeedMbps(double a, double b) {
    if (std::isfinite(a) && a > 0)
        return a;
    if (std::isfinite(b) && b > 0)
        return b;
    return 0;
}

int progressRange(std::chrono::nanoseconds elapsed, std::chrono::nanoseconds total, int span) {
    if (total.count() < 1 || span < 1)
        return 0;
    // With 5 s of 15 s elapsed and a span of 30 this gives 10. Clamping keeps a direction that
    // overruns its time at the full span.
    double f = std::clamp(static_cast<double>(elapsed.count()) / static_cast<double>(total.count()), 0.0, 1.0);
    return static_cast<int>(std::round(f * span));
}

std::int64_t elapsedMS(std::chrono::system_clock::time_point start) {
    // A default-constructed time point sits at the epoch; without this check it would count as
    // decades of elapsed time.
    if (start.time_since_epoch().count() == 0)
        return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - start).count();
}

int clampProgress(int percent) {
    return std::clamp(percent, 0, 100);
}

namespace {
// The address of this object is the key, not its content, so storing and looking up must both use
// this one instance.
const stepCtxKey stepKey{};
}

base::ContextPtr withStepReporter(const base::ContextPtr& ctx, stepFunc fn) {
    if (!fn)
        return ctx;
    // The stored type must stay shared_ptr<const stepFunc>, since emitStep casts back to it
    // without a check.
    return base::WithValue(ctx, &stepKey, std::make_shared<const stepFunc>(std::move(fn)));
}

void emitStep(const base::ContextPtr& ctx, BroadbandStage stage, const std::string& status,
              const std::string& message) {
    if (!ctx)
        return;
    auto v = std::static_pointer_cast<const stepFunc>(ctx->Value(&stepKey));
    if (v && *v)
        (*v)(broadbandStageText(stage), status, message);
}

base::Json ToJSON(const broadbandNodeCache& c) {
    base::Json j = base::Json::object();
    j["server_id"] = c.ServerID;
    base::PutIfNotEmpty(j, "host", c.Host);
    base::PutIfNotEmpty(j, "source", c.Source);
    putIfNonZero(j, "download_mbps", c.DownloadMbps);
    j["cached_at"] = c.CachedAt;
    return j;
}

// The flag says only that the file held a JSON object. Members may still be missing, so a true
// flag can come with an empty ServerID.
std::pair<broadbandNodeCache, bool> loadBroadbandNodeCache(const std::string& dataDir) {
    broadbandNodeCache c;
    auto text = readDataFile(cachePath(dataDir));
    if (!text.ok())
        return {c, false};
    auto j = base::DecodeFirstJSON(*text);
    if (!j.ok() || !j->is_object())
        return {c, false};
    c.ServerID = str(*j, "server_id");
    c.Host = str(*j, "host");
    c.Source = str(*j, "source");
    c.DownloadMbps = field<double>(*j, "download_mbps");
    c.CachedAt = str(*j, "cached_at");
    return {c, true};
}

void saveBroadbandNodeCache(const std::string& dataDir, const std::string& serverID, const std::string& host,
                            const std::string& source, double downloadMbps, const std::string& cachedAt,
                            writeFailures* writes) {
    if (dataDir.empty() || serverID.empty())
        return;
    // Filled by position: the order must match the members of broadbandNodeCache, four of which
    // are strings that could be swapped unnoticed by the compiler.
    broadbandNodeCache c{serverID, host, source, downloadMbps, cachedAt};
    auto st = writeJSONFile(cachePath(dataDir), ToJSON(c), true);
    // With writes given, note receives the outcome of successful writes too, and its answer alone
    // decides whether to log. Without it every failed write is logged.
    if (writes ? writes->note("broadband_node_cache.json", st) : !st.ok())
        logger::Warn("broadband: save node cache failed: {}", st.error().text());
}

// The country name decides first; the coordinates are consulted only when it does not match. A
// server with country "CN" at "31.2", "121.5" is accepted by its position. The limits are
// inclusive, and coordinates that do not parse give false.
bool isChinaSpeedtestServer(const speedtest::Server* s) {
    if (!s)
        return false;
    if (s->country == "China" || s->country == "中国")
        return true;
    double lat = 0, lon = 0;
    if (!parseNumber(s->lat, lat) || !parseNumber(s->lon, lon))
        return false;
    return lat >= 18 && lat <= 54 && lon >= 73 && lon <= 135;
}

}  // namespace probe
