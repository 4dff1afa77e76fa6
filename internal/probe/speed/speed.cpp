/*
 * Cleans, stores and lists local transfer results, and converts them and the speed settings to
 * JSON. A recorded result passes through the range checks, gets a missing payload, average or
 * timestamp filled in, and is then pushed to the front of a short history that goes to the file
 * before it replaces the one in memory. That history is kept as JSON and guarded by mu_, so
 * readers copy it under a shared lock and decode the copy afterwards. Decoding is driven by a
 * table of keys and typed readers.
 */
#include "probe/speed/speed.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "probe/speed/speedtests.hpp"

namespace probe {

namespace {

constexpr double kMaxMbps = 100000;
constexpr double kMaxPayloadMB = 1024;
constexpr double kMaxTransferMB = 1048576;
constexpr std::int64_t kMaxMillis = 600000;

base::Error typeError(std::string_view key, std::string_view want) {
    return base::Error(fmt::format("json: cannot unmarshal {} into \"{}\"", want, key));
}

// The texts name what was wrong: a fraction in a millisecond field, or an
// integer beyond int64, fails the whole result.
template <typename T>
base::Status readValue(const base::Json& v, std::string_view key, T& out, std::string_view wrongType,
                       std::string_view outOfRange) {
    // Absent and Taken both succeed, so a field that had nothing to take does not fail the record.
    switch (base::ReadJSON(&v, out)) {
        case base::JSONRead::Absent:
        case base::JSONRead::Taken:
            return {};
        case base::JSONRead::WrongType:
            return typeError(key, wrongType);
        case base::JSONRead::OutOfRange:
            break;
    }
    return typeError(key, outOfRange);
}

base::Status readNumber(const base::Json& v, std::string_view key, double& out) {
    return readValue(v, key, out, "non-number value into float64", "out-of-range number into float64");
}

base::Status readInt(const base::Json& v, std::string_view key, std::int64_t& out) {
    return readValue(v, key, out, "non-integer value into int64", "number out of range into int64");
}

base::Status readText(const base::Json& v, std::string_view key, std::string& out) {
    return readValue(v, key, out, "non-string value into string", "non-string value into string");
}

using LTR = LocalTransferResult;

struct Field {
    std::string_view key;
    base::Status (*read)(LTR&, const base::Json&, std::string_view);
};

// The member pointer is a template argument, so each instantiation is a plain function that fits
// Field::read without any captured state.
template <auto Member>
base::Status readNumberInto(LTR& r, const base::Json& v, std::string_view key) {
    return readNumber(v, key, r.*Member);
}
template <auto Member>
base::Status readIntInto(LTR& r, const base::Json& v, std::string_view key) {
    return readInt(v, key, r.*Member);
}
template <auto Member>
base::Status readTextInto(LTR& r, const base::Json& v, std::string_view key) {
    return readText(v, key, r.*Member);
}

// These keys are compared with a folded document key, so they must be written in folded form; a
// spelling that FoldKey would change could not match.
const std::array<Field, 13> kFields{{
    {"timestamp", readTextInto<&LTR::Timestamp>},
    {"download_mbps", readNumberInto<&LTR::DownloadMbps>},
    {"upload_mbps", readNumberInto<&LTR::UploadMbps>},
    {"payload_mb", readNumberInto<&LTR::PayloadMB>},
    {"download_mb", readNumberInto<&LTR::DownloadMB>},
    {"upload_mb", readNumberInto<&LTR::UploadMB>},
    {"duration_ms", readIntInto<&LTR::DurationMS>},
    {"round_trip_latency_ms", readIntInto<&LTR::RoundTripLatencyMS>},
    {"rtt_min_ms", readIntInto<&LTR::RTTMinMS>},
    {"rtt_avg_ms", readIntInto<&LTR::RTTAvgMS>},
    {"rtt_max_ms", readIntInto<&LTR::RTTMaxMS>},
    {"jitter_ms", readIntInto<&LTR::JitterMS>},
    {"error", readTextInto<&LTR::Error>},
}};

// Milliseconds outside 0..600000 are dropped rather than capped: such a
// value is a broken measurement, not a slow one.
std::int64_t sanitizeMillis(std::int64_t v) {
    // Both ends are kept: 600000 stays, while 600001 and -1 become 0.
    return v < 0 || v > kMaxMillis ? 0 : v;
}

// The cast truncates toward zero: 1999ms gives 1 and 500ms gives 0.
std::int64_t wholeSeconds(Duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

base::Json ToJSON(const LocalTransferResult& r) {
    base::Json j = base::Json::object();
    j["timestamp"] = r.Timestamp;
    j["download_mbps"] = r.DownloadMbps;
    j["upload_mbps"] = r.UploadMbps;
    j["payload_mb"] = r.PayloadMB;
    if (r.DownloadMB != 0)
        j["download_mb"] = r.DownloadMB;
    if (r.UploadMB != 0)
        j["upload_mb"] = r.UploadMB;
    if (r.DurationMS != 0)
        j["duration_ms"] = r.DurationMS;
    j["round_trip_latency_ms"] = r.RoundTripLatencyMS;
    if (r.RTTMinMS != 0)
        j["rtt_min_ms"] = r.RTTMinMS;
    if (r.RTTAvgMS != 0)
        j["rtt_avg_ms"] = r.RTTAvgMS;
    if (r.RTTMaxMS != 0)
        j["rtt_max_ms"] = r.RTTMaxMS;
    j["jitter_ms"] = r.JitterMS;
    if (!r.Error.empty())
        j["error"] = r.Error;
    return j;
}

base::Result<LocalTransferResult> LocalTransferResultFromJSON(const base::Json& v) {
    LocalTransferResult r;
    if (v.is_null())
        return r;
    if (!v.is_object())
        return base::Error(fmt::format("json: cannot unmarshal {} into local transfer result", v.type_name()));
    for (auto it = v.begin(); it != v.end(); ++it) {
        const Field* f = nullptr;
        std::string folded = base::FoldKey(it.key());
        for (auto& k : kFields)
            if (k.key == folded)
                f = &k;
        if (!f)
            continue;
        // The error names the table's spelling of the key rather than the document's, and the
        // first bad value ends the decoding, so no partly filled record gets out.
        if (auto st = f->read(r, it.value(), f->key); !st.ok())
            return st.error();
    }
    return r;
}

base::Json ToJSON(const SpeedConfig& c) {
    base::Json j = base::Json::object();
    j["broadband_duration_sec"] = c.BroadbandDurationSec;
    j["local_transfer_duration_sec"] = c.LocalTransferDurationSec;
    j["local_transfer_payload_mb"] = c.LocalTransferPayloadMB;
    return j;
}

double sanitizeSpeedMetric(double v, double max) {
    // Infinity is caught before the cap, so it becomes 0 and not max; NaN needs its own test
    // because it compares false with both bounds and would fall through unchanged.
    if (std::isnan(v) || std::isinf(v) || v < 0)
        return 0;
    if (v > max)
        return max;
    return v;
}

base::Result<LocalTransferResult> speedTests::recordLocalTransfer(LocalTransferResult r) {
    // The sizes are all cleaned before the sum below uses them: a payload of -4 with parts -1 and
    // 2 becomes 0, 0 and 2, and the payload is then 2.
    r.DownloadMbps = sanitizeSpeedMetric(r.DownloadMbps, kMaxMbps);
    r.UploadMbps = sanitizeSpeedMetric(r.UploadMbps, kMaxMbps);
    r.PayloadMB = sanitizeSpeedMetric(r.PayloadMB, kMaxPayloadMB);
    r.DownloadMB = sanitizeSpeedMetric(r.DownloadMB, kMaxTransferMB);
    r.UploadMB = sanitizeSpeedMetric(r.UploadMB, kMaxTransferMB);
    // The sum is what moved; it is not capped again.
    if (r.PayloadMB == 0)
        r.PayloadMB = r.DownloadMB + r.UploadMB;
    r.DurationMS = sanitizeMillis(r.DurationMS);
    r.RoundTripLatencyMS = sanitizeMillis(r.RoundTripLatencyMS);
    r.RTTMinMS = sanitizeMillis(r.RTTMinMS);
    r.RTTAvgMS = sanitizeMillis(r.RTTAvgMS);
    r.RTTMaxMS = sanitizeMillis(r.RTTMaxMS);
    // This needs both values already cleaned: an average of 600001 has turned to 0 by now and
    // takes a latency of 12, while a dropped latency cannot come back as the average.
    if (r.RTTAvgMS == 0)
        r.RTTAvgMS = r.RoundTripLatencyMS;
    r.JitterMS = sanitizeMillis(r.JitterMS);
    if (r.Timestamp.empty())
        r.Timestamp = opt_.timestamp();
    if (auto st = pushLocalTransferHistory(r); !st.ok())
        return st.error();
    return r;
}

base::Status speedTests::pushLocalTransferHistory(const LocalTransferResult& r) {
    // The exclusive lock spans the file write too, so two pushes cannot interleave and lose each
    // other's result, and file and memory take results in the same order.
    std::unique_lock lk(mu_);
    base::Json next = base::Json::array();
    next.push_back(ToJSON(r));
    if (localTransferHistory_.is_array()) {
        for (const auto& e : localTransferHistory_) {
            // The new result already counts, so at most two old entries follow it.
            if (next.size() >= kSpeedHistoryLimit)
                break;
            next.push_back(e);
        }
    }
    auto st = writeLocalTransferHistory(next);
    // Memory changes only after the write succeeded; on failure the old history stays and the
    // caller gets the error.
    if (st.ok())
        localTransferHistory_ = std::move(next);
    return st;
}

std::vector<LocalTransferResult> speedTests::localTransferHistory() const {
    base::Json copy;
    {
        std::shared_lock lk(mu_);
        copy = localTransferHistory_;
    }
    std::vector<LocalTransferResult> out;
    if (!copy.is_array())
        return out;
    // Sized for the case that every entry decodes. A null entry would decode to an empty record
    // without an error, which is why the loop also asks for an object.
    out.reserve(copy.size());
    // Entries of a hand-edited file that are no result at all are passed over.
    for (const auto& e : copy)
        if (auto r = LocalTransferResultFromJSON(e); r.ok() && e.is_object())
            out.push_back(std::move(*r));
    return out;
}

SpeedConfig speedTests::speedConfig() const {
    SpeedConfig c;
    c.BroadbandDurationSec = wholeSeconds(opt_.settings.broadbandDuration);
    c.LocalTransferDurationSec = wholeSeconds(opt_.settings.localTransferDuration);
    c.LocalTransferPayloadMB = opt_.settings.localTransferPayloadMB;
    return c;
}

}  // namespace probe
