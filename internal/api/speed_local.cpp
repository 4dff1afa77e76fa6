// The local speed test between the browser and the server: ping, a stream of
// zeros to download, an upload that is counted and dropped, and the result
// the browser posts when it is done.
#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "api/body.hpp"
#include "api/handler.hpp"

namespace api {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kZeroChunkSize = 1 << 20;
constexpr auto kFlushEvery = 200ms;
// Chunks one step of a download hands the connection: fewer hand-offs, the
// same shared zeros.
constexpr int kChunksPerStep = 16;
// Large enough that one read takes whatever the connection has ready.
constexpr std::size_t kUploadReadSize = 1 << 20;

// One read-only MiB of zeros shared by every download. Anonymous pages that
// are never written all map the kernel's zero page, so the stream costs no
// memory and copies out of a page that stays in cache.
std::string_view makeZeroChunk() {
    void* p = ::mmap(nullptr, kZeroChunkSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED)
        return {static_cast<const char*>(p), kZeroChunkSize};
    static const std::vector<char> fallback(kZeroChunkSize, 0);
    return {fallback.data(), fallback.size()};
}

const std::string_view zeroChunk = makeZeroChunk();

// A decimal integer with an optional sign, as the query gives it.
std::optional<std::int64_t> parseDecimal(std::string_view s) {
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    if (s.empty())
        return std::nullopt;
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size())
        return std::nullopt;
    return v;
}

// Megabytes of a size download: def when the text does not parse or is
// below 1, at most 64.
std::int64_t parseMB(std::string_view text, std::int64_t def) {
    auto v = parseDecimal(text);
    if (!v || *v < 1)
        return def;
    return std::min<std::int64_t>(*v, 64);
}

// Seconds of a timed download: 10 when the text is no positive number, at most 60.
double parseSeconds(std::string_view s) {
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size() || std::isnan(v) || v <= 0)
        return 10;
    return std::min(v, 60.0);
}

bool validMetric(double v) {
    return std::isfinite(v) && v >= 0;
}

bool validLocalTransferResult(const probe::LocalTransferResult& r) {
    for (double v : {r.DownloadMbps, r.UploadMbps, r.PayloadMB, r.DownloadMB, r.UploadMB})
        if (!validMetric(v))
            return false;
    for (std::int64_t v : {r.DurationMS, r.RoundTripLatencyMS, r.RTTMinMS, r.RTTAvgMS, r.RTTMaxMS, r.JitterMS})
        if (v < 0)
            return false;
    return true;
}

// The zeros of one download, a chunk per step, so that the connection can
// send each before the next: its steps run on the connection's thread
// between writes, and a reader that stops reading holds no thread.
struct Download {
    bool timed = false;
    base::ContextPtr ctx;   // timed: the stream stops when the request ends
    Clock::time_point end;  // timed
    std::int64_t left = 0;  // sized: bytes still to send
    Clock::time_point nextFlush;

    // One chunk; false once the stream is complete or the client is gone.
    bool step(httpd::ResponseWriter& w) {
        if (timed) {
            if (ctx && ctx->Done())
                return false;
            auto now = Clock::now();
            if (now >= end) {
                w.Flush();
                return false;
            }
            if (!w.WriteStatic(zeroChunk))
                return false;
            if (now > nextFlush) {
                w.Flush();
                nextFlush = now + kFlushEvery;
            }
            return true;
        }
        auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, kZeroChunkSize));
        if (!w.WriteStatic(zeroChunk.substr(0, n)))
            return false;
        left -= static_cast<std::int64_t>(n);
        return left > 0;
    }
};

base::Json nullIfEmpty(base::Json list) {
    return list.empty() ? base::Json(nullptr) : std::move(list);
}

}  // namespace

void Handler::handleLocalPing(httpd::Request&, httpd::ResponseWriter& w) {
    base::Json j = base::Json::object();
    j["time"] = probe::localTimestamp();
    writeJSON(w, 200, j);
}

void Handler::handleLocalDownload(httpd::Request& r, httpd::ResponseWriter& w) {
    w.Header().set(httpd::Field::content_type, "application/octet-stream");
    w.Header().set(httpd::Field::cache_control, "no-store");
    w.Header().set("X-Accel-Buffering", "no");
    w.WriteHeader(200);
    if (r.head)
        return;  // the body would only be dropped
    auto d = std::make_shared<Download>();
    std::string sec = r.Query("sec");
    auto now = Clock::now();
    if (!sec.empty()) {
        d->timed = true;
        d->ctx = r.ctx;
        d->end = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(parseSeconds(sec)));
        d->nextFlush = now + kFlushEvery;
    } else {
        d->left = parseMB(r.Query("mb"), 8) * static_cast<std::int64_t>(kZeroChunkSize);
    }
    // On the connection's thread each step runs once the one before is sent.
    auto again = std::make_shared<std::function<void()>>();
    auto wake = w.Continue([d, again](httpd::ResponseWriter& out) {
        bool more = true;
        for (int i = 0; i < kChunksPerStep && more; ++i)
            more = d->step(out);
        if (more)
            (*again)();
        return more;
    });
    if (wake) {
        *again = std::move(wake);
        return;
    }
    // Elsewhere this thread writes it all.
    while (d->step(w)) {
    }
}

void Handler::handleLocalUpload(httpd::Request& r, httpd::ResponseWriter& w) {
    if (!requireMethod(r, w, {"POST"}))
        return;
    std::int64_t count = 0;
    if (const auto& counted = r.Counted()) {
        // The connection has read the body already, as it came.
        if (!counted->ok()) {
            writeError(w, 400, "upload failed");
            return;
        }
        count = counted->value();
    } else {
        auto buf = std::make_unique<char[]>(kUploadReadSize);
        // Read one byte past the limit at most: that byte alone tells the body is too large.
        for (;;) {
            auto room = static_cast<std::size_t>(std::min<std::int64_t>(kUploadReadSize, maxUploadBytes + 1 - count));
            auto n = r.ReadSome(buf.get(), room);
            if (!n.ok()) {
                writeError(w, 400, "upload failed");
                return;
            }
            if (*n == 0)
                break;
            count += static_cast<std::int64_t>(*n);
            if (count > maxUploadBytes)
                break;
        }
    }
    if (count > maxUploadBytes) {
        writeError(w, 413, "payload too large");
        return;
    }
    base::Json j = base::Json::object();
    j["received_bytes"] = count;
    j["time"] = probe::localTimestamp();
    writeJSON(w, 200, j);
}

void Handler::handleLocalResult(httpd::Request& r, httpd::ResponseWriter& w) {
    if (!requireMethod(r, w, {"POST"}))
        return;
    auto body = readJSONBody(r, kLocalResultBodyLimit);
    if (!body.ok()) {
        writeError(w, 400, "invalid payload");
        return;
    }
    auto rec = probe::LocalTransferResultFromJSON(*body);
    if (!rec.ok()) {
        writeError(w, 400, "invalid payload");
        return;
    }
    if (!validLocalTransferResult(*rec)) {
        writeError(w, 400, "invalid speed result");
        return;
    }
    auto stored = speed_.recordLocalTransfer(std::move(*rec));
    if (!stored.ok()) {
        writeSaveError(w, "save local result", stored.error());
        return;
    }
    writeJSON(w, 200, probe::ToJSON(*stored));
}

void Handler::handleLocalHistory(httpd::Request&, httpd::ResponseWriter& w) {
    base::Json list = base::Json::array();
    for (const auto& e : speed_.localTransferHistory())
        list.push_back(probe::ToJSON(e));
    writeJSON(w, 200, nullIfEmpty(std::move(list)));
}

void Handler::handleSpeedConfig(httpd::Request&, httpd::ResponseWriter& w) {
    writeJSON(w, 200, probe::ToJSON(speed_.speedConfig()));
}

}  // namespace api
