// The broadband result record, its rate helpers and the node cache file.
#include "probe/speed/broadband.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "kit/kit.hpp"

namespace {

using namespace std::chrono_literals;
using probe::speedSample;
using SysClock = std::chrono::system_clock;

// Pins down the broadband helpers through their inputs and outputs, with no network involved. The
// result record is written to JSON and read back, including malformed numbers; the rate and
// progress helpers are checked at their edges; steps are followed through derived contexts. The
// node cache tests use a temporary directory and compare the file's exact text, and the last test
// checks which servers count as Chinese. Each test builds its own data, so they can run in any
// order.
TEST(BroadbandResult, JSONKeysInOrderAndOmittedWhenEmpty) {
    probe::BroadbandSpeedResult r;
    r.Timestamp = "2026-12-16 10:00:00";
    // The whole text is compared, so key order counts. The four basic figures and stage_durations
    // appear even when zero or empty; the other fields are omitted.
    EXPECT_EQ(probe::ToJSON(r).dump(),
              R"({"timestamp":"2026-12-16 10:00:00","download_mbps":0.0,"upload_mbps":0.0,"latency_ms":0,)"
              R"("jitter_ms":0,"stage_durations":{}})");

    r.DownloadMbps = 93.5;
    r.UploadMbps = 40.25;
    r.LatencyMS = 12;
    r.JitterMS = 3;
    r.Provider = "电信";
    r.ServerRegion = "上海 · China";
    r.ServerID = "3633";
    r.ServerName = "上海";
    r.ServerCountry = "China";
    r.ServerHost = "sh.example:8080";
    r.NodeSource = "缓存节点";
    r.DomesticNode = true;
    r.FailureStage = "upload";
    r.FailureReason = "上传测试失败: x";
    // Filled by position: node selection, latency, download, upload, total. The dump below would
    // show a reordering of these fields.
    r.StageDurations = {1, 2, 3, 4, 10};
    r.DownloadMbpsEWMA = 90;
    r.UploadMbpsEWMA = 41;
    r.DownloadStreams = 8;
    r.Error = "上传测试失败: x";
    auto j = probe::ToJSON(r);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"timestamp",          "download_mbps",    "upload_mbps",      "latency_ms",
                                        "jitter_ms",          "provider",         "server_region",    "server_id",
                                        "server_name",        "server_country",   "server_host",      "node_source",
                                        "domestic_node",      "failure_stage",    "failure_reason",   "stage_durations",
                                        "download_mbps_ewma", "upload_mbps_ewma", "download_streams", "error"}));
    EXPECT_EQ(j["stage_durations"].dump(),
              R"({"node_selection_ms":1,"latency_test_ms":2,"download_test_ms":3,"upload_test_ms":4,"total_ms":10})");
    // Round trip through what the history file holds.
    EXPECT_EQ(probe::ToJSON(probe::broadbandResultFromJSON(j)), j);
    // Foreign shapes read as zeros, not errors.
    auto odd = probe::broadbandResultFromJSON(base::Json::parse(R"({"download_mbps":"fast","stage_durations":[]})"));
    // A string in place of a number and an array in place of an object both leave the defaults, so
    // one odd entry does not make the read throw.
    EXPECT_EQ(odd.DownloadMbps, 0);
    EXPECT_EQ(odd.StageDurations.TotalMS, 0);
}

TEST(BroadbandResult, NumbersThatDoNotFitTheirFieldReadAsZero) {
    // A fraction where milliseconds are wanted, or a count beyond its field,
    // is a broken record, not one to cut or wrap.
    auto r = probe::broadbandResultFromJSON(base::Json::parse(
        R"({"latency_ms":12.7,"jitter_ms":18446744073709551615,"download_streams":5000000000,)"
        R"("download_mbps":93.5,"stage_durations":{"total_ms":9223372036854775808,"upload_test_ms":4}})"));
    // 12.7 is not cut to 12. The jitter value is 2^64 - 1, the total is 2^63, one past the signed
    // 64-bit maximum, and 5000000000 is past a 32-bit int.
    EXPECT_EQ(r.LatencyMS, 0);
    EXPECT_EQ(r.JitterMS, 0);
    EXPECT_EQ(r.DownloadStreams, 0);
    EXPECT_EQ(r.StageDurations.TotalMS, 0);
    // A bad number costs only its own field: this one sits beside the oversized total and is still
    // read.
    EXPECT_EQ(r.StageDurations.UploadTestMS, 4);
    EXPECT_EQ(r.DownloadMbps, 93.5);
}

TEST(BroadbandResult, SteadyStateIsThe90thPercentileAfterWarmup) {
    auto t0 = SysClock::now();
    auto at = [&](std::chrono::milliseconds d, double v) { return speedSample{t0 + d, v}; };
    // No samples give 0. A lone sample inside the warm-up is still used, since leaving it out
    // would leave nothing to measure.
    EXPECT_EQ(probe::steadyStateMbps({}, t0, 2s), 0);
    EXPECT_EQ(probe::steadyStateMbps({at(100ms, 7)}, t0, 2s), 7);

    // Ten samples after the warm-up: the 9th smallest (index 8).
    std::vector<speedSample> s{at(500ms, 1000)};  // inside the warm-up: left out
    // These lie from 2250 ms to 4500 ms with values 1 to 10. The 1000 at 500 ms would shift the
    // result if the warm-up were not cut off. The expected index fits 0.9 x (n - 1) rounded down:
    // 8.1 gives 8 for ten samples, and 9 for eleven.
    for (int i = 1; i <= 10; ++i)
        s.push_back(at(2000ms + i * 250ms, i));
    EXPECT_EQ(probe::steadyStateMbps(s, t0, 2s), 9);
    s.push_back(at(5000ms, 11));  // eleven: index 9
    EXPECT_EQ(probe::steadyStateMbps(s, t0, 2s), 10);

    // All within the warm-up: every sample counts.
    std::vector<speedSample> early{at(100ms, 5), at(200ms, 1), at(300ms, 3)};
    // Sorted, the values are 1, 3, 5. 0.9 x 2 = 1.8 rounds down to index 1, which holds 3; the
    // input order does not matter.
    EXPECT_EQ(probe::steadyStateMbps(early, t0, 3s), 3);
    // The sample exactly at the warm-up's end counts as after it.
    EXPECT_EQ(probe::steadyStateMbps({at(100ms, 50), at(3000ms, 4)}, t0, 3s), 4);
}

TEST(BroadbandResult, SmallHelpers) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    // The first value wins if it is finite and above zero, then the second under the same test,
    // else 0. So NaN with 2 gives 2, and NaN with infinity gives 0.
    struct {
        double a, b, want;
    } valid[] = {{5, 6, 5}, {0, 6, 6}, {-1, 6, 6}, {nan, 2, 2}, {inf, 3, 3}, {0, 0, 0}, {nan, inf, 0}, {-1, -2, 0}};
    for (auto& c : valid)
        EXPECT_EQ(probe::validSpeedMbps(c.a, c.b), c.want) << c.a << " " << c.b;

    using ns = std::chrono::nanoseconds;
    // The result is the elapsed share of the span, rounded to nearest and held between 0 and the
    // span: 5 s of 10 s over 30 gives 15, and 20 s of 10 s stays at 30. A zero total gives 0
    // instead of a division by zero.
    struct {
        ns elapsed, total;
        int span, want;
    } ranges[] = {
        {5s, 10s, 30, 15}, {0s, 10s, 30, 0}, {20s, 10s, 30, 30}, {-1s, 10s, 30, 0},
        {1s, 0s, 30, 0},   {1s, 10s, 0, 0},  {1s, 60s, 30, 1},   {ns(1s) / 4, 15s, 30, 1},  // 0.5 rounds up
    };
    for (auto& c : ranges)
        EXPECT_EQ(probe::progressRange(c.elapsed, c.total, c.span), c.want) << c.elapsed.count();

    EXPECT_EQ(probe::clampProgress(-5), 0);
    EXPECT_EQ(probe::clampProgress(57), 57);
    EXPECT_EQ(probe::clampProgress(140), 100);
    // A default time point means no start was recorded; measured literally, it would give the time
    // since the clock's epoch.
    EXPECT_EQ(probe::elapsedMS(SysClock::time_point{}), 0);
    auto ms = probe::elapsedMS(SysClock::now() - 1500ms);
    // The lower bound is exact because time only adds to the 1500 ms; the upper one leaves room
    // for a slow machine while still catching a wrong unit.
    EXPECT_GE(ms, 1500);
    EXPECT_LT(ms, 5000);
}

TEST(BroadbandSteps, TravelInTheContext) {
    auto bg = base::Context::Background();
    // Emitting without a reporter must simply do nothing, so code that emits steps need not know
    // whether anyone listens. Attaching a null reporter returns the same context, not a wrapper.
    probe::emitStep(bg, probe::BroadbandStage::Starting, "info", "nobody hears this");
    EXPECT_EQ(probe::withStepReporter(bg, nullptr), bg);

    std::vector<std::string> got;
    auto ctx = probe::withStepReporter(bg, [&](const std::string& a, const std::string& b, const std::string& c) {
        got.push_back(a + "|" + b + "|" + c);
    });
    // Contexts derived for one call still reach the reporter.
    auto [timed, cancel] = base::WithTimeout(ctx, 6s);
    probe::emitStep(timed, probe::BroadbandStage::NodeSelection, "ok", "候选 上海电信 延迟 9 ms");
    probe::emitStep(ctx, probe::BroadbandStage::Starting, "info", "初始化测速引擎");
    cancel();
    // The reporter receives the stage as its text, not as the enum, and in the order of the calls.
    EXPECT_EQ(got,
              (std::vector<std::string>{"node_selection|ok|候选 上海电信 延迟 9 ms", "starting|info|初始化测速引擎"}));
}

TEST(BroadbandNodeCache, SaveAndLoad) {
    kit::TempDir dir;
    auto [none, ok] = probe::loadBroadbandNodeCache(dir.path());
    EXPECT_FALSE(ok);

    probe::saveBroadbandNodeCache(dir.path(), "3633", "sh.example:8080", "Ookla 坐标", 93.5, "2026-12-16 10:00:00");
    // The exact text fixes the key order, the two-space indent and the absence of a final newline.
    EXPECT_EQ(dir.read("broadband_node_cache.json"), R"({
  "server_id": "3633",
  "host": "sh.example:8080",
  "source": "Ookla 坐标",
  "download_mbps": 93.5,
  "cached_at": "2026-12-16 10:00:00"
})");
    auto [c, ok2] = probe::loadBroadbandNodeCache(dir.path());
    ASSERT_TRUE(ok2);
    EXPECT_EQ(c.ServerID, "3633");
    EXPECT_EQ(c.Source, "Ookla 坐标");
    EXPECT_EQ(c.CachedAt, "2026-12-16 10:00:00");

    // Empty fields are left out; nothing is written without id or directory.
    probe::saveBroadbandNodeCache(dir.path(), "9", "", "", 0, "2026-12-16 11:00:00");
    // The zero rate is dropped along with the empty strings. The earlier host and source are gone
    // too: a save replaces the whole record and does not merge.
    EXPECT_EQ(dir.read("broadband_node_cache.json"),
              "{\n  \"server_id\": \"9\",\n  \"cached_at\": \"2026-12-16 11:00:00\"\n}");
    probe::saveBroadbandNodeCache(dir.path(), "", "h", "s", 1, "t");
    // Still 9, so the save with an empty id neither overwrote nor cleared the earlier record.
    EXPECT_EQ(probe::loadBroadbandNodeCache(dir.path()).first.ServerID, "9");
    probe::saveBroadbandNodeCache("", "1", "h", "s", 1, "t");

    // Broken JSON and valid JSON that is not an object both count as having no cache, the same
    // answer as for a missing file.
    dir.write("broadband_node_cache.json", "{not json");
    EXPECT_FALSE(probe::loadBroadbandNodeCache(dir.path()).second);
    dir.write("broadband_node_cache.json", "[1,2]");
    EXPECT_FALSE(probe::loadBroadbandNodeCache(dir.path()).second);
}

TEST(BroadbandNodeCache, FailedWriteKeepsTheOldFile) {
    kit::TempDir dir;
    // A directory where the file should be: the rename over it fails.
    ASSERT_EQ(::mkdir(dir.file("broadband_node_cache.json").c_str(), 0755), 0);
    probe::saveBroadbandNodeCache(dir.path(), "1", "", "", 0, "t");
    struct stat st {};
    // The failed save has to return normally, and the directory still standing shows that nothing
    // was removed ahead of the rename.
    ASSERT_EQ(::stat(dir.file("broadband_node_cache.json").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(BroadbandServers, ChinaByCountryOrBox) {
    EXPECT_FALSE(probe::isChinaSpeedtestServer(nullptr));
    // An exact country name is enough, even with unreadable coordinates. Otherwise both
    // coordinates must parse completely and lie in the box, whose corners 18/73 and 54/135 count
    // as inside. So 31.2x fails for its trailing letter, and lower-case china is judged by its
    // coordinates alone, which here lie outside.
    struct {
        const char *country, *lat, *lon;
        bool want;
    } cases[] = {
        {"China", "", "", true},
        {"中国", "x", "y", true},
        {"Japan", "35.6", "139.7", false},
        {"", "31.2", "121.4", true},
        {"Hong Kong", "22.3", "114.2", true},  // inside the box
        {"", "18", "73", true},
        {"", "54", "135", true},
        {"", "17.99", "100", false},
        {"", "30", "135.01", false},
        {"", "31.2x", "121.4", false},
        {"", "", "121.4", false},
        {"china", "0", "0", false},
    };
    for (auto& c : cases) {
        probe::speedtest::Server s;
        s.country = c.country;
        s.lat = c.lat;
        s.lon = c.lon;
        EXPECT_EQ(probe::isChinaSpeedtestServer(&s), c.want) << c.country << " " << c.lat << " " << c.lon;
    }
}

}  // namespace
