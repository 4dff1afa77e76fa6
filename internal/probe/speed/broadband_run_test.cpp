// One broadband run against the stand-in speed-test network: its progress,
// its steps, each way it fails, and the task deadline.
#include "probe/speed/broadband_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <tuple>
#include <utility>

#include "probe/speed/stlists.hpp"
#include "speedrig.hpp"
#include "stfakes.hpp"

namespace {

using namespace std::chrono_literals;

struct Report {
    std::string stage;
    int percent = 0;
    std::string message;
    probe::BroadbandSpeedResult snapshot;
    int active = 0;                          // the nearest server's open transfers at that moment
    long long uploaded = 0, downloaded = 0;  // bytes it had then
    std::chrono::steady_clock::time_point at;
};

struct Step {
    std::string stage, status, message;
    bool operator==(const Step&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Step& s) {
    return o << s.stage << "/" << s.status << "/" << s.message;
}

bool startsWith(const std::string& s, const std::string& p) {
    return s.rfind(p, 0) == 0;
}

struct BroadbandRun : ::testing::Test {
    stfakes::Network net;
    kit::TempDir data;
    std::unique_ptr<speedrig::Wired> svc;
    std::mutex mu;
    std::vector<Report> reports;
    std::vector<Step> steps;

    std::vector<std::string> savedMirrors = probe::domesticSpeedtestMirrors();
    probe::domesticListLimits savedLimits = probe::domesticSpeedtestLimits();

    // The carrier lists of a domestic search come from nowhere, soon.
    void quietCarrierLists() {
        probe::setDomesticSpeedtestMirrors({"http://127.0.0.1:" + std::to_string(kit::FreePort())});
        auto l = savedLimits;
        l.perFile = 300ms;
        l.perRequest = 200ms;
        l.connect = 200ms;
        probe::setDomesticSpeedtestLimits(l);
    }
    void SetUp() override {
        quietCarrierLists();
        auto& a = net.add("3633", "Telecom SH", "127.0.0.2");
        a.latency = 20ms;
        a.bytesPerSecPerConn = 2e6;
        net.add("4000", "Unicom BJ", "127.0.0.3");
        net.start();
        configure(4, false);
    }
    void TearDown() override {
        probe::setDomesticSpeedtestMirrors(savedMirrors);
        probe::setDomesticSpeedtestLimits(savedLimits);
    }
    void configure(std::int64_t streams, bool domesticOnly) {
        auto c = probe::DefaultConfig();
        c.DataDir = data.path();
        c.BroadbandStreams = streams;
        c.BroadbandDomesticOnly = domesticOnly;
        svc = std::make_unique<speedrig::Wired>(c);
    }
    std::pair<probe::BroadbandSpeedResult, bool> run(std::chrono::nanoseconds d,
                                                     base::ContextPtr ctx = base::Context::Background()) {
        return probe::executeBroadbandSpeedTest(
            ctx, svc->speed.runDeps(), d,
            [this](probe::BroadbandStage stage, int p, const std::string& m, const probe::BroadbandSpeedResult& r) {
                Report rep{probe::broadbandStageText(stage), p, m, r};
                if (!net.nodes.empty()) {
                    rep.active = net.nodes[0]->active.load();
                    rep.uploaded = net.nodes[0]->uploaded.load();
                    rep.downloaded = net.nodes[0]->downloaded.load();
                }
                rep.at = std::chrono::steady_clock::now();
                std::lock_guard lk(mu);
                reports.push_back(std::move(rep));
            },
            [this](const std::string& stage, const std::string& status, const std::string& m) {
                std::lock_guard lk(mu);
                steps.push_back({stage, status, m});
            });
    }
    stfakes::Node& nearest() { return *net.nodes[0]; }
    // What the server moved, in bytes, over the stretch of a direction's
    // live reports after its warm-up, and that stretch's length.
    struct Window {
        double moved = 0, seconds = 0;
        double serverMbps() const { return seconds > 0 ? moved * 8 / 1e6 / seconds : 0; }
    };
    Window window(const std::string& stage, std::chrono::milliseconds warm) {
        std::lock_guard lk(mu);
        Window w;
        const Report* first = nullptr;
        std::chrono::steady_clock::time_point start{};
        for (const auto& p : reports) {
            if (p.stage != stage)
                continue;
            if (p.message == (stage == "download" ? "准备开始下载压测" : "准备开始上传压测"))
                start = p.at;
            bool live = startsWith(p.message, stage == "download" ? "下载测速中 " : "上传测速中 ");
            if (!live || p.at - start < warm)
                continue;
            if (!first)
                first = &p;
            w.moved = static_cast<double>(stage == "download" ? p.downloaded - first->downloaded
                                                              : p.uploaded - first->uploaded);
            w.seconds = std::chrono::duration<double>(p.at - first->at).count();
        }
        return w;
    }
};

TEST_F(BroadbandRun, CompleteRunReportsEveryStageWithinItsBounds) {
    auto [r, ok] = run(2s);
    ASSERT_TRUE(ok) << r.Error;

    // Steps with their exact texts; the figures are checked below.
    ASSERT_EQ(steps.size(), 10u);
    EXPECT_EQ(steps[0], (Step{"starting", "info", "初始化测速引擎"}));
    EXPECT_EQ(steps[1], (Step{"starting", "info", "并发连接数: 4"}));
    EXPECT_EQ(steps[2], (Step{"node_selection", "running", "寻找最近的 Ookla 响应节点"}));
    EXPECT_EQ(steps[3], (Step{"node_selection", "ok", "已选节点: Telecom SH · City3633"}));
    EXPECT_EQ(steps[4], (Step{"latency", "ok", fmt::format("延迟 {} ms · 抖动 {} ms", r.LatencyMS, r.JitterMS)}));
    EXPECT_EQ(steps[5], (Step{"download", "running", "开始下载压测"}));
    EXPECT_EQ(steps[6], (Step{"download", "ok",
                              fmt::format("下载完成 {:.1f} Mbps (EWMA {:.1f})", r.DownloadMbps, r.DownloadMbpsEWMA)}));
    EXPECT_EQ(steps[7], (Step{"upload", "running", "开始上传压测"}));
    EXPECT_EQ(steps[8], (Step{"upload", "ok", fmt::format("上传完成 {:.1f} Mbps", r.UploadMbps)}));
    EXPECT_EQ(steps[9], (Step{"finalizing", "ok", "测速全部完成"}));

    // Fixed progress rows, in order, with the live rows in their bands.
    std::vector<std::tuple<std::string, int, std::string>> fixed;
    int downloadLive = 0, uploadLive = 0, downloadConns = 0;
    for (const auto& p : reports) {
        if (startsWith(p.message, "下载测速中 ")) {
            ++downloadLive;
            downloadConns = std::max(downloadConns, p.active);
            EXPECT_EQ(p.stage, "download");
            EXPECT_GE(p.percent, 30);
            EXPECT_LE(p.percent, 60);
            // The snapshot carries the instantaneous rate of that moment.
            EXPECT_EQ(p.message, fmt::format("下载测速中 {:.2f} Mbps", p.snapshot.DownloadMbps));
            EXPECT_EQ(p.snapshot.UploadMbps, 0);
        } else if (startsWith(p.message, "上传测速中 ")) {
            ++uploadLive;
            EXPECT_EQ(p.stage, "upload");
            EXPECT_GE(p.percent, 65);
            EXPECT_LE(p.percent, 95);
            EXPECT_EQ(p.message, fmt::format("上传测速中 {:.2f} Mbps", p.snapshot.UploadMbps));
        } else {
            fixed.emplace_back(p.stage, p.percent, p.message);
        }
    }
    EXPECT_GE(downloadLive, 4);
    EXPECT_GE(uploadLive, 4);
    using Row = std::tuple<std::string, int, std::string>;
    EXPECT_EQ(fixed, (std::vector<Row>{
                         {"starting", 2, "正在初始化测速引擎"},
                         {"starting", 10, "正在寻找最近的响应节点"},
                         {"latency", 15, "已选节点：Telecom SH (City3633)"},
                         {"latency", 25, fmt::format("延迟 {} ms · 抖动 {} ms", r.LatencyMS, r.JitterMS)},
                         {"download", 30, "准备开始下载压测"},
                         {"download", 60, fmt::format("下载完成 {:.1f} Mbps", r.DownloadMbps)},
                         {"upload", 65, "准备开始上传压测"},
                         {"upload", 95, fmt::format("上传完成 {:.1f} Mbps", r.UploadMbps)},
                         {"finalizing", 100, "测速全部完成"},
                     }));

    // The record: the nearest server, paced at 4 x 2 MB/s = 64 Mbps.
    EXPECT_EQ(r.Provider, "Telecom SH");
    EXPECT_EQ(r.ServerRegion, "City3633 · China");
    EXPECT_EQ(r.ServerID, "3633");
    EXPECT_EQ(r.ServerName, "City3633");
    EXPECT_EQ(r.ServerCountry, "China");
    EXPECT_EQ(r.ServerHost, nearest().http->url("").substr(7));
    EXPECT_EQ(r.NodeSource, "Ookla 最近节点");
    EXPECT_TRUE(r.DomesticNode);
    EXPECT_EQ(r.DownloadStreams, 4);
    EXPECT_EQ(downloadConns, 4);
    EXPECT_GE(r.LatencyMS, 20);
    EXPECT_LT(r.LatencyMS, 5000);  // a wrong unit, not a slow exchange
    // On loopback the kernels' buffers hold seconds of the paced server's
    // bytes and a busy machine paces late: the figures are bounded only by
    // the faults they would show (nothing counted, units, bytes counted twice).
    EXPECT_GT(r.DownloadMbps, 64 * 0.3);
    EXPECT_LT(r.DownloadMbps, 64 * 1.9);
    EXPECT_GT(r.UploadMbps, 64 * 0.3);
    EXPECT_LT(r.UploadMbps, 64 * 1.9);
    EXPECT_GT(r.DownloadMbpsEWMA, 0);
    EXPECT_GT(r.UploadMbpsEWMA, 0);
    EXPECT_TRUE(r.Error.empty());
    EXPECT_TRUE(r.FailureStage.empty());
    const auto& d = r.StageDurations;
    EXPECT_GE(d.DownloadTestMS, 2000);
    EXPECT_GE(d.UploadTestMS, 2000);
    EXPECT_GE(d.LatencyTestMS, 100);  // six exchanges of 20 ms
    EXPECT_GE(d.TotalMS, d.NodeSelectionMS + d.LatencyTestMS + d.DownloadTestMS + d.UploadTestMS);

    // The server is remembered for the next run, however it was found.
    auto [cache, found] = probe::loadBroadbandNodeCache(data.path());
    ASSERT_TRUE(found);
    EXPECT_EQ(cache.ServerID, "3633");
    EXPECT_EQ(cache.Host, r.ServerHost);
    EXPECT_EQ(cache.Source, "Ookla 最近节点");
    EXPECT_EQ(cache.DownloadMbps, r.DownloadMbps);
}

TEST_F(BroadbandRun, StreamCountBelowOneUsesEight) {
    configure(0, false);
    auto [r, ok] = run(1s);
    ASSERT_TRUE(ok) << r.Error;
    EXPECT_EQ(r.DownloadStreams, 8);
    int conns = 0;
    for (const auto& p : reports)
        if (p.stage == "download")
            conns = std::max(conns, p.active);
    EXPECT_EQ(conns, 8);
    EXPECT_EQ(steps.at(1), (Step{"starting", "info", "并发连接数: 8"}));
}

TEST_F(BroadbandRun, EveryFailureRow) {
    struct Case {
        std::string name;
        std::function<void(BroadbandRun&)> arrange;
        std::string stage;
        std::string reason;
    };
    const std::vector<Case> cases{
        {"list fails", [](BroadbandRun& t) { t.net.listStatus = 500; }, "node_selection", "无法连接到测速服务器"},
        {"download refused", [](BroadbandRun& t) { t.nearest().downloadStatus = 503; }, "download",
         "下载测试失败: download: status 503"},
        {"download moves nothing", [](BroadbandRun& t) { t.nearest().emptyDownload = true; }, "download",
         "下载测试未获取到有效速度样本"},
        {"upload refused", [](BroadbandRun& t) { t.nearest().uploadStatus = 500; }, "upload",
         "上传测试失败: upload: status 500"},
        {"upload moves nothing", [](BroadbandRun& t) { t.nearest().emptyUpload = true; }, "upload",
         "上传测试未获取到有效速度样本"},
        // Neither the network's lists nor a look-up by id answer.
        {"domestic only finds nothing",
         [](BroadbandRun& t) {
             t.configure(4, true);
             t.net.listStatus = 500;
         },
         "node_selection", "未找到可用的国内 Speedtest 节点"},
        // Last: the network loses its servers for good.
        {"list empty", [](BroadbandRun& t) { t.net.nodes.clear(); }, "node_selection", "无法连接到测速服务器"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        net.listStatus = 200;
        net.listDelayMs = 5;
        for (auto& n : net.nodes) {
            n->downloadStatus = 200;
            n->uploadStatus = 200;
            n->emptyDownload = false;
            n->emptyUpload = false;
        }
        configure(4, false);
        c.arrange(*this);
        steps.clear();
        reports.clear();
        // Failing directions end as soon as every connection is dropped;
        // the time leaves a busy machine room for their tries.
        auto [r, ok] = run(3s);
        EXPECT_FALSE(ok);
        EXPECT_EQ(r.FailureStage, c.stage);
        EXPECT_EQ(r.FailureReason, c.reason);
        EXPECT_EQ(r.Error, c.reason);
        ASSERT_FALSE(steps.empty());
        EXPECT_EQ(steps.back(), (Step{c.stage, "fail", c.reason}));
        EXPECT_EQ(r.DownloadStreams, 4);
        EXPECT_FALSE(probe::loadBroadbandNodeCache(data.path()).second);
        if (c.stage == "node_selection") {
            EXPECT_EQ(r.Provider, "Ookla Speedtest");
            EXPECT_TRUE(r.ServerID.empty());
            // Without the nearest server the search time is known; a domestic
            // search that found nothing has none.
            if (c.name == "domestic only finds nothing") {
                EXPECT_EQ(r.StageDurations.NodeSelectionMS, 0);
                EXPECT_EQ(steps.front(), (Step{"starting", "info", "初始化测速引擎"}));
                EXPECT_EQ(steps.at(2), (Step{"node_selection", "running", "开始检索国内测速节点"}));
                EXPECT_EQ(reports.at(1).percent, 5);
                EXPECT_EQ(reports.at(1).message, "正在检索国内优质运营商节点");
            } else {
                EXPECT_GE(r.StageDurations.NodeSelectionMS, 5);
                EXPECT_GE(r.StageDurations.TotalMS, r.StageDurations.NodeSelectionMS);
            }
            continue;
        }
        // Later failures keep the server and latency fields.
        EXPECT_EQ(r.ServerID, "3633");
        EXPECT_EQ(r.Provider, "Telecom SH");
        EXPECT_GE(r.LatencyMS, 20);
        EXPECT_GT(r.StageDurations.LatencyTestMS, 0);
        EXPECT_GT(r.StageDurations.TotalMS, 0);
        if (c.stage == "download") {
            EXPECT_EQ(r.UploadMbps, 0);
            EXPECT_EQ(r.StageDurations.DownloadTestMS, 0);
            EXPECT_FALSE(probe::ToJSON(r)["stage_durations"].contains("upload_test_ms"));
        } else {
            EXPECT_GT(r.DownloadMbps, 0);
            EXPECT_GT(r.StageDurations.DownloadTestMS, 0);
            EXPECT_EQ(r.StageDurations.UploadTestMS, 0);
        }
    }
}

// A server that takes every upload into its kernel and closes the
// connection unread confirms nothing: the upload fails as a failure of its
// own, and the server is not remembered.
TEST_F(BroadbandRun, AnUploadTheServerNeverConfirmedFails) {
    stfakes::RawNode raw;
    raw.receiveBuffer = 4 << 20;
    raw.closeUnread = true;
    raw.start("127.0.0.5");
    nearest().listedURL = raw.url();
    auto [r, ok] = run(2s);
    EXPECT_FALSE(ok);
    EXPECT_EQ(r.FailureStage, "upload");
    EXPECT_TRUE(kit::Like(r.FailureReason, "上传测试失败: upload: *")) << r.FailureReason;
    EXPECT_EQ(r.UploadMbps, 0);
    EXPECT_GT(r.DownloadMbps, 0);
    EXPECT_GE(raw.uploads.load(), 1);
    EXPECT_FALSE(probe::loadBroadbandNodeCache(data.path()).second);
}

TEST_F(BroadbandRun, CancelEndsTheDownloadAsItsFailure) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread t([&, c = cancel] {
        kit::Eventually([&] { return nearest().active.load() > 0; }, 10s);
        c();
    });
    auto t0 = std::chrono::steady_clock::now();
    auto [r, ok] = run(20s, ctx);
    t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_FALSE(ok);
    EXPECT_EQ(r.FailureStage, "download");
    EXPECT_EQ(r.Error, "下载测试失败: context canceled");
    EXPECT_TRUE(kit::Eventually([&] { return nearest().active.load() == 0; }, 2s));
}

// The measuring server behind a veth with a tbf rate limit on each end, as a
// home line would be: the figures are compared with what the server itself
// sent and received over the same moments.
struct LimitedLine : BroadbandRun {
    std::unique_ptr<kit::Netns> far;
    void SetUp() override {
        quietCarrierLists();
        far = std::make_unique<kit::Netns>("stfar");
        kit::Veth("stline", "", "stpeer", far->name());
        ASSERT_EQ(kit::Sh("ip addr add 10.77.0.1/24 dev stline && ip link set stline up"), 0);
        ASSERT_EQ(far->sh("ip addr add 10.77.0.2/24 dev stpeer && ip link set stpeer up && ip link set lo up"), 0);
        ASSERT_EQ(kit::Sh("tc qdisc add dev stline root tbf rate 40mbit burst 32kb latency 100ms"), 0);
        ASSERT_EQ(far->sh("tc qdisc add dev stpeer root tbf rate 40mbit burst 32kb latency 100ms"), 0);
        auto& n = net.addIn(far->name(), "5396", "China Telecom JiangSu", "10.77.0.2");
        n.bytesPerSecPerConn = 0;
        n.lat = "32.06";
        n.lon = "118.78";
        net.start();
    }
    void TearDown() override {
        net.nodes.clear();
        kit::Sh("ip link del stline 2>/dev/null");
        BroadbandRun::TearDown();
    }
};

TEST_F(LimitedLine, DomesticAndNearestRunsMeasureWhatTheServerMoved) {
    struct Case {
        std::string name;
        bool domesticOnly;
        std::string source;
    };
    // The second domestic run finds the first one's server in the node cache
    // and fetches it by id.
    // Either network list may win the domestic race; the cache keeps its label.
    const std::vector<Case> cases{
        {"domestic", true, ""}, {"domestic from the cache", true, ""}, {"nearest", false, "Ookla 最近节点"}};
    std::string domesticSource;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configure(4, c.domesticOnly);
        steps.clear();
        reports.clear();
        auto asked = net.asked().size();
        auto [r, ok] = run(6s);
        ASSERT_TRUE(ok) << r.Error;
        EXPECT_EQ(r.ServerID, "5396");
        EXPECT_EQ(r.ServerHost, "10.77.0.2:" + std::to_string(net.nodes[0]->http->port()));
        if (c.name == "domestic")
            domesticSource = r.NodeSource;
        EXPECT_EQ(r.NodeSource, c.source.empty() ? domesticSource : c.source);
        EXPECT_TRUE(r.NodeSource == "Ookla 关键词" || r.NodeSource == "Ookla 坐标" || !c.domesticOnly) << r.NodeSource;
        EXPECT_TRUE(r.DomesticNode);
        auto all = net.asked();
        std::vector<std::string> lists(all.begin() + static_cast<long>(asked), all.end());
        if (c.name == "domestic from the cache") {
            EXPECT_NE(std::find(steps.begin(), steps.end(),
                                Step{"node_selection", "ok", "命中缓存节点: China Telecom JiangSu (跳过发现)"}),
                      steps.end());
            EXPECT_EQ(lists, std::vector<std::string>{"/api/ios-config.php?serverid=5396"});
        }
        // The figure against what the server moved over the same moments:
        // the fault this guards against counted 1.3 to 3.6 times as much;
        // a busy machine may spread the short rates, not count more bytes.
        for (auto [stage, warm, figure] :
             {std::tuple{"upload", 3s, r.UploadMbps}, std::tuple{"download", 2s, r.DownloadMbps}}) {
            SCOPED_TRACE(stage);
            auto w = window(stage, warm);
            ASSERT_GT(w.moved, 0);
            EXPECT_GT(w.serverMbps(), 20);
            EXPECT_LT(figure, w.serverMbps() * 1.25) << "server " << w.serverMbps();
            EXPECT_GT(figure, w.serverMbps() * 0.6) << "server " << w.serverMbps();
        }
    }
}

TEST(BroadbandTaskDeadline, FourTimesTheDurationAndNinetySecondsAtLeastTwoMinutes) {
    EXPECT_EQ(probe::broadbandTaskDeadline(5s), 120s);
    EXPECT_EQ(probe::broadbandTaskDeadline(15s), 150s);
    EXPECT_EQ(probe::broadbandTaskDeadline(0s), 150s);
    EXPECT_EQ(probe::broadbandTaskDeadline(-3s), 150s);
    EXPECT_EQ(probe::broadbandTaskDeadline(30s), 210s);
    // A duration past any sensible range still gives a usable deadline.
    EXPECT_GT(probe::broadbandTaskDeadline(std::chrono::nanoseconds::max()), 24h);
}

}  // namespace

namespace {

TEST(BroadbandTask, KeepsTheNewestFiftyStepsNumberedOn) {
    kit::TempDir data;
    auto c = probe::DefaultConfig();
    c.DataDir = data.path();
    speedrig::Wired svc(c);
    for (int i = 1; i <= 51; ++i)
        svc.speed.appendStep("download", "info", "step " + std::to_string(i));
    auto t = svc.speed.task();
    ASSERT_EQ(t.Steps.size(), 50u);
    EXPECT_EQ(t.Steps.front().Seq, 2);
    EXPECT_EQ(t.Steps.front().Message, "step 2");
    EXPECT_EQ(t.Steps.back().Seq, 51);
    EXPECT_FALSE(t.UpdatedAt.empty());
}

}  // namespace
