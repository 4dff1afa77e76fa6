#pragma once
// Browser-measured local transfer results and the speed-test settings the
// page needs for its tests.
#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"

namespace probe {

// One local transfer test as the browser measured it; stored after cleaning.
struct LocalTransferResult {
    std::string Timestamp;
    double DownloadMbps = 0;
    double UploadMbps = 0;
    double PayloadMB = 0;
    double DownloadMB = 0;
    double UploadMB = 0;
    std::int64_t DurationMS = 0;
    std::int64_t RoundTripLatencyMS = 0;
    std::int64_t RTTMinMS = 0;
    std::int64_t RTTAvgMS = 0;
    std::int64_t RTTMaxMS = 0;
    std::int64_t JitterMS = 0;
    std::string Error;

    bool operator==(const LocalTransferResult&) const = default;
};

// Keys in field order; "download_mb", "upload_mb", "duration_ms",
// "rtt_min_ms", "rtt_avg_ms", "rtt_max_ms" are left out when 0 and "error"
// when empty.
base::Json ToJSON(const LocalTransferResult& r);

// Decodes v into an empty record: keys match without regard to case and are
// applied in document order, unknown keys are ignored, null leaves a field at
// zero, and a value of the wrong JSON type fails (text for a number, a
// fraction or an exponent for a millisecond field). A JSON null decodes to
// the empty record.
base::Result<LocalTransferResult> LocalTransferResultFromJSON(const base::Json& v);

// The speed-test settings shown to the page.
struct SpeedConfig {
    std::int64_t BroadbandDurationSec = 0;
    std::int64_t LocalTransferDurationSec = 0;
    std::int64_t LocalTransferPayloadMB = 0;

    bool operator==(const SpeedConfig&) const = default;
};

// {"broadband_duration_sec", "local_transfer_duration_sec", "local_transfer_payload_mb"}
base::Json ToJSON(const SpeedConfig& c);

// 0 for NaN, infinite or negative values, max for larger ones, else v.
double sanitizeSpeedMetric(double v, double max);

// The history keeps this many results, newest first.
inline constexpr std::size_t kSpeedHistoryLimit = 3;

}  // namespace probe
