#pragma once
// The status history: one point per stored collection, the newest 2000 kept
// in "timeseries.json".
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "probe/core/persist.hpp"
#include "probe/core/types.hpp"

namespace probe {

struct TimeseriesPoint {
    std::string Timestamp;
    std::int64_t UnixMS = 0;
    ProbeStatus DomesticStatus;
    ProbeStatus GlobalStatus;
    std::map<std::string, std::int64_t> TargetLatency;
    std::map<std::string, double> TargetLoss;
    std::string EgressIPv4;
    std::string EgressIPv6;
    std::string NATType;
};

base::Json ToJSON(const TimeseriesPoint& p);
// Reads one point as ToJSON writes it; absent or null members stay zero,
// unknown members are ignored, a member of the wrong type is an error.
base::Result<TimeseriesPoint> TimeseriesPointFromJSON(const base::Json& j);
// The point for a stored summary, recorded at unixMS. Targets of the global
// list overwrite domestic ones of the same name.
TimeseriesPoint timeseriesPointFromSummary(const Summary& s, std::int64_t unixMS);

inline constexpr std::size_t kTimeseriesMaxPoints = 2000;

class timeseriesStore {
public:
    explicit timeseriesStore(std::string path,
                             std::shared_ptr<writeFailures> writes = std::make_shared<writeFailures>())
        : path(std::move(path)), writes_(std::move(writes)) {}
    // Adds p (dropping the oldest beyond 2000) and rewrites the file; a
    // failed write is noted (and told once per fault), the points stay in
    // memory and the next write catches up.
    void append(TimeseriesPoint p);
    // The newest limit points, oldest first; all of them when limit <= 0 or
    // limit is not smaller than the number held.
    std::vector<TimeseriesPoint> snapshot(std::int64_t limit) const;

    mutable std::shared_mutex mu;
    std::vector<TimeseriesPoint> points;  // oldest first, under mu
    std::string path;

private:
    friend std::unique_ptr<timeseriesStore> newTimeseriesStore(const std::string& dataDir,
                                                               std::shared_ptr<writeFailures> writes);

    const std::shared_ptr<writeFailures> writes_;

    // Under mu: the compact JSON of each point, parallel to points, so that
    // an append encodes one point rather than the whole list. Rebuilt when
    // points was filled some other way; an empty text marks a point that
    // does not encode, which makes the file write fail.
    std::deque<std::string> encoded_;
    std::uint64_t appendSeq_ = 0;  // under mu: number of the newest list
    // Serialises the file writes so that an older list never lands after a
    // newer one.
    std::mutex writeMu_;
    std::uint64_t writtenSeq_ = 0;  // under writeMu_
};

// A store over "timeseries.json" in dataDir, loaded from that file; a
// missing, unreadable or undecodable file gives an empty history.
std::unique_ptr<timeseriesStore> newTimeseriesStore(
    const std::string& dataDir, std::shared_ptr<writeFailures> writes = std::make_shared<writeFailures>());

}  // namespace probe
