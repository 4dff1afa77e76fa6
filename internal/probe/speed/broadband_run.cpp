/*
 * Runs a speed test in a fixed order: choose a server, measure latency, then download, then
 * upload. One broadbandRun collects the result, while the client's rate callback feeds it live
 * rates and samples during each direction. Coarse progress goes to the progress function with a
 * copy of the result, and finer steps go through the context to the step function. A missing
 * server or a direction without a usable rate ends the run through fail, which returns what was
 * gathered so far. Only a run that passes both directions reaches the node cache.
 */
#include "probe/speed/broadband_run.hpp"

#include <fmt/format.h>

#include <mutex>

#include "probe/speed/stselect.hpp"

namespace probe {

namespace {

using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

// The client's rates are in bytes per second: 12,500,000 / 125,000 gives 100 Mbps.
constexpr double kBytesPerMbit = 125000.0;
// What the result names until a server is chosen.
const char* const kNetworkLabel = "Ookla Speedtest";

// The state of one run: the result under its lock, the rate samples under another.
class broadbandRun {
public:
    // Only a reference to progress is kept, so the function must outlive the run.
    broadbandRun(const broadbandProgressFunc& progress, std::chrono::nanoseconds duration)
        : progress_(progress), duration_(duration) {}

    // f runs with the result locked and the mutex is not recursive, so f must not call update,
    // snapshot, report or fail.
    template <typename F>
    void update(F&& f) {
        std::lock_guard lk(resultMu_);
        f(result_);
    }
    BroadbandSpeedResult snapshot() {
        std::lock_guard lk(resultMu_);
        return result_;
    }

    void report(BroadbandStage stage, int percent, const std::string& message) {
        if (!progress_)
            return;
        // The copy is taken first and the lock released before the callback runs, so a slow
        // callback does not hold up other updates and sees a result that cannot change under it.
        auto copy = snapshot();
        progress_(stage, clampProgress(percent), message, copy);
    }

    // Records the failure and hands back the partial result, so figures measured before the
    // failing stage survive. It emits a step but makes no progress report; the caller learns of
    // the end from the false flag.
    std::pair<BroadbandSpeedResult, bool> fail(const base::ContextPtr& ctx, BroadbandStage stage,
                                               const std::string& message, SysClock::time_point start) {
        emitStep(ctx, stage, "fail", message);
        update([&](BroadbandSpeedResult& r) {
            r.FailureStage = broadbandStageText(stage);
            r.FailureReason = message;
            r.Error = message;
            r.StageDurations.TotalMS = elapsedMS(start);
        });
        return {snapshot(), false};
    }

    // The rate callback of one direction.
    speedtest::RateFunc rateCallback(bool upload, SysClock::time_point dirStart) {
        // The callback holds a pointer to this run and must be removed from the client before the
        // run goes away. The two locks are taken one after the other, never nested, which rules
        // out a deadlock between them.
        return [this, upload, dirStart](double bytesPerSecond) {
            double mbps = bytesPerSecond / kBytesPerMbit;
            // Written as a negated comparison so that NaN is dropped along with zero and negative
            // rates.
            if (!(mbps > 0))
                return;
            update([&](BroadbandSpeedResult& r) { (upload ? r.UploadMbps : r.DownloadMbps) = mbps; });
            auto now = SysClock::now();
            {
                std::lock_guard lk(sampleMu_);
                (upload ? up_ : down_).push_back({now, mbps});
            }
            // Each direction owns 30 points of the progress: download moves from 30 to 60, upload
            // from 65 to 95. A download 5 s into 15 s reports 30 + 10 = 40.
            int share = progressRange(now - dirStart, duration_, 30);
            if (upload)
                report(BroadbandStage::Upload, 65 + share, fmt::format("上传测速中 {:.2f} Mbps", mbps));
            else
                report(BroadbandStage::Download, 30 + share, fmt::format("下载测速中 {:.2f} Mbps", mbps));
        };
    }

    double steady(bool upload, SysClock::time_point dirStart, SysClock::duration warmup) {
        std::lock_guard lk(sampleMu_);
        return steadyStateMbps(upload ? up_ : down_, dirStart, warmup);
    }

private:
    const broadbandProgressFunc& progress_;
    std::chrono::nanoseconds duration_;
    std::mutex resultMu_;
    BroadbandSpeedResult result_;
    std::mutex sampleMu_;
    std::vector<speedSample> down_, up_;
};

// What differs between the two directions, so that one loop can run both. The members are filled
// by position in kDownload and kUpload.
struct direction {
    bool upload;
    BroadbandStage stage;
    // Percent reported when the direction begins; rateCallback uses the same starting figures, 30
    // and 65, as literals, so change them together.
    int base;
    // Samples younger than this, counted from the direction's start, are left out of the steady
    // rate unless there are no others.
    SysClock::duration warmup;
    const char* readyProgress;
    const char* readyStep;
    const char* failedPrefix;
    const char* noRate;
};

const direction kDownload{false,
                          BroadbandStage::Download,
                          30,
                          2s,
                          "准备开始下载压测",
                          "开始下载压测",
                          "下载测试失败: ",
                          "下载测试未获取到有效速度样本"};
const direction kUpload{true,
                        BroadbandStage::Upload,
                        65,
                        3s,
                        "准备开始上传压测",
                        "开始上传压测",
                        "上传测试失败: ",
                        "上传测试未获取到有效速度样本"};

}  // namespace

std::pair<BroadbandSpeedResult, bool> executeBroadbandSpeedTest(const base::ContextPtr& parent,
                                                                const broadbandRunDeps& deps,
                                                                std::chrono::nanoseconds duration,
                                                                const broadbandProgressFunc& progress,
                                                                const stepFunc& step) {
    const auto start = SysClock::now();
    // broadbandTaskDeadline applies the same default; the two must agree for the deadline to fit
    // the run.
    if (duration <= 0ns)
        duration = 15s;
    auto ctx = withStepReporter(parent, step);
    // The upper bound of 1,048,576 is applied while the value is still 64 bits wide, so the cast
    // to int cannot overflow.
    const int streams = deps.streams < 1 ? 8 : static_cast<int>(std::min<std::int64_t>(deps.streams, 1 << 20));

    broadbandRun run(progress, duration);
    run.update([&](BroadbandSpeedResult& r) {
        r.Timestamp = deps.timestamp();
        r.Provider = kNetworkLabel;
    });
    run.report(BroadbandStage::Starting, 2, "正在初始化测速引擎");
    emitStep(ctx, BroadbandStage::Starting, "info", "初始化测速引擎");

    speedtest::Client client;
    client.SetCaptureTime(std::chrono::duration_cast<std::chrono::milliseconds>(duration));
    client.SetRateCapturePeriod(250ms);
    client.SetConnections(streams);
    // Read back from the client, so the result shows the count it holds, not the one requested.
    run.update([&](BroadbandSpeedResult& r) { r.DownloadStreams = client.connections(); });
    emitStep(ctx, BroadbandStage::Starting, "info", fmt::format("并发连接数: {}", client.connections()));

    const auto selectStart = SysClock::now();
    std::optional<speedtest::Server> server;
    std::string source;
    if (deps.domesticOnly) {
        run.report(BroadbandStage::Starting, 5, "正在检索国内优质运营商节点");
        emitStep(ctx, BroadbandStage::NodeSelection, "running", "开始检索国内测速节点");
        // A cached server spares the discovery; only when none comes back are the carrier lists
        // searched, which needs deps.lists to be set.
        auto choice = tryLoadCachedSpeedtestServer(ctx, client, deps.dataDir);
        if (choice)
            emitStep(ctx, BroadbandStage::NodeSelection, "ok",
                     fmt::format("命中缓存节点: {} (跳过发现)", choice->server.sponsor));
        else
            choice = selectDomesticSpeedtestServer(ctx, client, *deps.lists, deps.egressLookups);
        if (!choice)
            return run.fail(ctx, BroadbandStage::NodeSelection, "未找到可用的国内 Speedtest 节点", start);
        server = std::move(choice->server);
        source = std::move(choice->source);
    } else {
        run.report(BroadbandStage::Starting, 10, "正在寻找最近的响应节点");
        emitStep(ctx, BroadbandStage::NodeSelection, "running", "寻找最近的 Ookla 响应节点");
        // The list has its own time limit; only the service's end cuts it short.
        auto list = client.FetchServers(deps.lifetime);
        if (list.ok() && !list->empty()) {
            server = list->front();
            source = "Ookla 最近节点";
        }
    }
    // Stored before the check below, so a failed nearest-server search still carries the time it
    // took.
    run.update([&](BroadbandSpeedResult& r) {
        r.StageDurations.NodeSelectionMS = elapsedMS(selectStart);
        r.NodeSource = source;
    });
    if (!server)
        return run.fail(ctx, BroadbandStage::NodeSelection, "无法连接到测速服务器", start);

    // A reference, because the client's tests leave latency, jitter and speeds in this same
    // object, where they are read afterwards.
    speedtest::Server& s = *server;
    run.update([&](BroadbandSpeedResult& r) {
        r.Provider = s.sponsor;
        r.ServerRegion = s.name + " · " + s.country;
        r.ServerID = s.id;
        r.ServerName = s.name;
        r.ServerCountry = s.country;
        r.ServerHost = s.host;
        r.DomesticNode = isChinaSpeedtestServer(&s);
    });
    run.report(BroadbandStage::Latency, 15, fmt::format("已选节点：{} ({})", s.sponsor, s.name));
    emitStep(ctx, BroadbandStage::NodeSelection, "ok", fmt::format("已选节点: {} · {}", s.sponsor, s.name));

    const auto latencyStart = SysClock::now();
    // A failed latency test leaves the figures as they stand; the download decides.
    (void)client.PingTest(ctx, s);
    const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(s.latency).count();
    const auto jitter = std::chrono::duration_cast<std::chrono::milliseconds>(s.jitter).count();
    run.update([&](BroadbandSpeedResult& r) {
        r.LatencyMS = latency;
        r.JitterMS = jitter;
        r.StageDurations.LatencyTestMS = elapsedMS(latencyStart);
    });
    auto latencyText = fmt::format("延迟 {} ms · 抖动 {} ms", latency, jitter);
    run.report(BroadbandStage::Latency, 25, latencyText);
    emitStep(ctx, BroadbandStage::Latency, "ok", latencyText);

    for (const direction* d : {&kDownload, &kUpload}) {
        run.report(d->stage, d->base, d->readyProgress);
        emitStep(ctx, d->stage, "running", d->readyStep);
        const auto dirStart = SysClock::now();
        client.SetRateCallback(run.rateCallback(d->upload, dirStart));
        auto st = d->upload ? client.UploadTest(ctx, s) : client.DownloadTest(ctx, s);
        // Removed before the outcome is examined, so neither an early return nor the next
        // direction leaves a callback with the old direction and start time in place.
        client.SetRateCallback(nullptr);
        if (!st.ok())
            return run.fail(ctx, d->stage, d->failedPrefix + st.error().text(), start);

        const double final = (d->upload ? s.ulSpeed : s.dlSpeed) / kBytesPerMbit;
        // Three sources in order: the 90th percentile of the samples, then the client's own final
        // rate, then the last live rate. The direction fails only when none is positive.
        double rate = run.steady(d->upload, dirStart, d->warmup);
        if (!(rate > 0)) {
            auto live = run.snapshot();
            rate = validSpeedMbps(final, d->upload ? live.UploadMbps : live.DownloadMbps);
        }
        if (!(rate > 0))
            return run.fail(ctx, d->stage, d->noRate, start);
        // Replaces the last live rate the callback left in the result; the client's own figure is
        // kept beside it in the EWMA member.
        run.update([&](BroadbandSpeedResult& r) {
            if (d->upload) {
                r.UploadMbps = rate;
                r.UploadMbpsEWMA = final;
                r.StageDurations.UploadTestMS = elapsedMS(dirStart);
            } else {
                r.DownloadMbps = rate;
                r.DownloadMbpsEWMA = final;
                r.StageDurations.DownloadTestMS = elapsedMS(dirStart);
            }
        });
        if (d->upload) {
            auto text = fmt::format("上传完成 {:.1f} Mbps", rate);
            run.report(BroadbandStage::Upload, 95, text);
            emitStep(ctx, BroadbandStage::Upload, "ok", text);
        } else {
            run.report(BroadbandStage::Download, 60, fmt::format("下载完成 {:.1f} Mbps", rate));
            emitStep(ctx, BroadbandStage::Download, "ok",
                     fmt::format("下载完成 {:.1f} Mbps (EWMA {:.1f})", rate, final));
        }
    }

    // The timestamp set at the start gives way to the finishing time; a failed run keeps the
    // starting one.
    run.update([&](BroadbandSpeedResult& r) {
        r.Timestamp = deps.timestamp();
        r.StageDurations.TotalMS = elapsedMS(start);
    });
    run.report(BroadbandStage::Finalizing, 100, "测速全部完成");
    emitStep(ctx, BroadbandStage::Finalizing, "ok", "测速全部完成");
    auto result = run.snapshot();
    // Reached only after both directions succeeded, so a server that failed a test is not written
    // here.
    saveBroadbandNodeCache(deps.dataDir, result.ServerID, result.ServerHost, result.NodeSource, result.DownloadMbps,
                           deps.timestamp(), deps.writes);
    return {std::move(result), true};
}

std::chrono::nanoseconds broadbandTaskDeadline(std::chrono::nanoseconds duration) {
    if (duration <= 0ns)
        duration = 15s;
    // Held below the clock's range: a huge setting means no practical limit.
    constexpr std::chrono::nanoseconds cap = std::chrono::hours(24 * 365 * 100);
    // Compared before multiplying, since 4 * duration could overflow the 64-bit nanosecond count.
    if (duration > (cap - 90s) / 4)
        return cap;
    // The default 15 s gives 4 * 15 + 90 = 150 s. Durations under 7.5 s fall to the floor: 5 s
    // would give 110 s and gets 120 s.
    return std::max<std::chrono::nanoseconds>(4 * duration + 90s, 120s);
}

}  // namespace probe
