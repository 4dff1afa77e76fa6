// The broadband routes over real HTTP against the built server, measuring
// against the stand-in speed-test network of this test.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "kit/kit.hpp"
#include "probe/speed/stfakes.hpp"

using namespace std::chrono_literals;

namespace {

// Gives each test its own fake network, data directory and server process. Members are destroyed
// in reverse order, so the server object goes before the directory and the network it was started
// with.
struct BroadbandRoutes : ::testing::Test {
    stfakes::Network net;
    kit::TempDir data;
    std::unique_ptr<kit::ServerProc> srv;

    void SetUp() override {
        auto& n = net.add("3633", "Telecom SH", "127.0.0.2");
        n.bytesPerSecPerConn = 1e6;
        net.start();
    }
    // Starts the server, or restarts it over the same data directory, so what it saved is still
    // there. Entries of env replace the defaults key by key: {"BROADBAND_TEST_SEC", "20"} turns
    // the 1 into 20 and leaves the other four as they are.
    void start(std::map<std::string, std::string> env = {}) {
        std::map<std::string, std::string> base{{"SPEEDTEST_API_URL", probe::speedtest::apiBase()},
                                                {"DATA_DIR", data.path()},
                                                {"BROADBAND_DOMESTIC_ONLY", "false"},
                                                {"BROADBAND_TEST_SEC", "1"},
                                                {"BROADBAND_STREAMS", "2"}};
        for (auto& [k, v] : env)
            base[k] = v;
        // The old server object is destroyed before the new one is built. With the assignment
        // alone the new one would be built first, and both would exist over one data directory.
        srv.reset();
        srv = std::make_unique<kit::ServerProc>(kit::ServerProc::Options{.env = base});
    }
    kit::HttpResponse call(const std::string& method, const std::string& target) {
        // The run route answers only when its whole test is over, so the timeout has to outlast a
        // complete test.
        auto r = srv->request({.method = method, .target = target, .timeout = 60s});
        EXPECT_TRUE(r.ok()) << method << " " << target;
        // A failed request is recorded but does not stop the test; the caller goes on with a
        // default response.
        return r.ok() ? *r : kit::HttpResponse{};
    }
    // Expects status 200 as well, so the checks of refused methods go through call() instead.
    base::Json json(const std::string& method, const std::string& target) {
        auto r = call(method, target);
        EXPECT_EQ(r.status, 200) << method << " " << target << ": " << r.body;
        return base::Json::parse(r.body);
    }
    base::Json task() { return json("GET", "/api/v1/speed/broadband/task"); }
    // Polls until the task stops running and returns the very record that met the condition. After
    // 30 s without an end it records a failure and returns the last record seen.
    base::Json waitEnded() {
        base::Json t;
        EXPECT_TRUE(kit::Eventually(
            [&] {
                t = task();
                return t["running"] == false;
            },
            30s));
        return t;
    }
    // The one node that SetUp added. It lives in the test's process, so a test can change its
    // behaviour or watch its active transfers while the server runs.
    stfakes::Node& node() { return *net.nodes[0]; }
};

// Joins each step to "stage/status/message", so one comparison covers all three fields.
std::vector<std::string> stepTexts(const base::Json& t) {
    std::vector<std::string> out;
    for (const auto& s : t["steps"])
        out.push_back(s["stage"].get<std::string>() + "/" + s["status"].get<std::string>() + "/" +
                      s["message"].get<std::string>());
    return out;
}

}  // namespace

TEST_F(BroadbandRoutes, TaskFromIdleToCompleteAndTheHistoryAcrossARestart) {
    start();
    // Idle: the all-zero record and no history.
    auto idle = call("GET", "/api/v1/speed/broadband/task");
    EXPECT_EQ(idle.status, 200);
    EXPECT_EQ(idle.header("content-type"), "application/json; charset=utf-8");
    // Compared as raw text, which also fixes the key order, the final newline and the absence of
    // "id", "message" and "steps". The same body is the yardstick for the idle checks further
    // down, including the one after the restart.
    EXPECT_EQ(idle.body,
              R"({"stage":"","progress_percent":0,"running":false,"finished":false,"canceled":false,"updated_at":"",)"
              R"("result":{"timestamp":"","download_mbps":0,"upload_mbps":0,"latency_ms":0,"jitter_ms":0,)"
              R"("stage_durations":{}}})"
              "\n");
    EXPECT_EQ(call("GET", "/api/v1/speed/broadband/history").body, "null\n");
    // Cancel with nothing running changes nothing.
    EXPECT_EQ(call("POST", "/api/v1/speed/broadband/cancel").body, idle.body);

    // The POST-only routes refuse other methods and start nothing.
    for (std::string path : {"start", "cancel", "run"}) {
        for (std::string m : {"GET", "PUT", "HEAD"}) {
            auto r = call(m, "/api/v1/speed/broadband/" + path);
            EXPECT_EQ(r.status, 405) << m << " " << path;
            // A response to HEAD carries no body, so only its status is checked.
            if (m != "HEAD") {
                EXPECT_EQ(r.body, "{\"error\":\"method not allowed\"}\n") << m << " " << path;
            }
        }
    }
    EXPECT_EQ(call("GET", "/api/v1/speed/broadband/task").body, idle.body);
    // Still 0 after the reads, the idle cancel and the nine refused requests (three paths by three
    // methods).
    EXPECT_EQ(net.listCalls, 0);

    auto first = json("POST", "/api/v1/speed/broadband/start");
    ASSERT_TRUE(first["id"].is_string());
    EXPECT_TRUE(first["id"].get<std::string>().starts_with("broadband-"));
    EXPECT_EQ(first["stage"], "starting");
    EXPECT_EQ(first["progress_percent"], 0);
    EXPECT_EQ(first["running"], true);
    EXPECT_EQ(first["message"], "准备开始宽带测速");
    EXPECT_EQ(first["result"]["provider"], "Speedtest China");
    EXPECT_EQ(first["result"]["server_region"], "中国测速节点");
    // The answer is expected before any step is logged, and an empty step list is left out rather
    // than sent as an empty array.
    EXPECT_FALSE(first.contains("steps"));
    // A second start answers the running task.
    auto again = json("POST", "/api/v1/speed/broadband/start");
    EXPECT_EQ(again["id"], first["id"]);
    EXPECT_EQ(again["running"], true);

    auto done = waitEnded();
    EXPECT_EQ(done["id"], first["id"]);
    EXPECT_EQ(done["stage"], "complete");
    EXPECT_EQ(done["progress_percent"], 100);
    EXPECT_EQ(done["finished"], true);
    EXPECT_EQ(done["canceled"], false);
    EXPECT_EQ(done["message"], "宽带测速完成");
    EXPECT_EQ(done["result"]["server_id"], "3633");
    EXPECT_EQ(done["result"]["node_source"], "Ookla 最近节点");
    EXPECT_EQ(done["result"]["download_streams"], 2);
    EXPECT_GT(done["result"]["download_mbps"].get<double>(), 0);
    EXPECT_GT(done["result"]["upload_mbps"].get<double>(), 0);
    auto texts = stepTexts(done);
    // All ten steps are counted, but only those with a fixed text are compared. The 2 in the
    // second one is BROADBAND_STREAMS.
    ASSERT_EQ(texts.size(), 10u);
    EXPECT_EQ(texts[0], "starting/info/初始化测速引擎");
    EXPECT_EQ(texts[1], "starting/info/并发连接数: 2");
    EXPECT_EQ(texts[3], "node_selection/ok/已选节点: Telecom SH · City3633");
    EXPECT_EQ(texts[9], "finalizing/ok/测速全部完成");
    for (std::size_t i = 0; i < done["steps"].size(); ++i) {
        // Steps are numbered from 1 without gaps, so index 0 holds seq 1.
        EXPECT_EQ(done["steps"][i]["seq"], i + 1);
        // Only the length is checked, as the time itself varies; a stamp like "2024-05-01
        // 08:00:00" has 19 characters.
        EXPECT_EQ(done["steps"][i]["time"].get<std::string>().size(), 19u);
    }

    // The history gains the result (a moment after "complete"), and the
    // synchronous run adds its own, newest first, three at most.
    ASSERT_TRUE(kit::Eventually([&] { return json("GET", "/api/v1/speed/broadband/history").is_array(); }, 5s));
    // The task's result is the only entry so far. Its stamp begins the expected list, to which
    // each run below adds its own at the front.
    std::vector<std::string> stamps{json("GET", "/api/v1/speed/broadband/history")[0]["timestamp"]};
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(1s);  // distinct time stamps
        auto r = json("POST", "/api/v1/speed/broadband/run");
        EXPECT_FALSE(r.contains("error")) << r.dump();
        // This route answers the bare result, so server_id stands at the top level and not under
        // "result".
        EXPECT_EQ(r["server_id"], "3633");
        stamps.insert(stamps.begin(), r["timestamp"].get<std::string>());
    }
    auto history = json("GET", "/api/v1/speed/broadband/history");
    // One task and three runs make four results. The stamps are then run 3, run 2, run 1, task,
    // and the history must hold just the first three, the task's having dropped out.
    ASSERT_EQ(history.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(history[i]["timestamp"], stamps[i]);
    // The task record is the synchronous runs' business no more than theirs is its.
    EXPECT_EQ(task()["id"], first["id"]);

    // A restart reloads the three from the file.
    auto before = call("GET", "/api/v1/speed/broadband/history").body;
    start();
    EXPECT_EQ(call("GET", "/api/v1/speed/broadband/history").body, before);
    // Compared as parsed values, so the file may be laid out differently from the response.
    EXPECT_EQ(base::Json::parse(data.read("broadband_history.json")), base::Json::parse(before));
    // The task is not kept.
    EXPECT_EQ(call("GET", "/api/v1/speed/broadband/task").body, idle.body);
}

TEST_F(BroadbandRoutes, CancelDuringTheDownloadEndsTheTaskWithinASecond) {
    // Long enough that the test cannot end by itself within the one second allowed after the
    // cancel.
    start({{"BROADBAND_TEST_SEC", "20"}});
    auto first = json("POST", "/api/v1/speed/broadband/start");
    // Waits for the stage and for an active transfer, so that the cancel has to break off a
    // download already under way.
    ASSERT_TRUE(kit::Eventually([&] { return task()["stage"] == "download" && node().active > 0; }, 10s));
    auto c = json("POST", "/api/v1/speed/broadband/cancel");
    EXPECT_EQ(c["id"], first["id"]);
    // Cancel only asks for the end: its answer still shows the task running, and the end is seen
    // by polling.
    EXPECT_EQ(c["running"], true);
    EXPECT_EQ(c["message"], "正在取消测速");
    base::Json t;
    // Polls here instead of using waitEnded(), whose 30 s would also accept a slow cancel.
    EXPECT_TRUE(kit::Eventually(
        [&] {
            t = task();
            return t["running"] == false;
        },
        1s));
    EXPECT_EQ(t["stage"], "canceled");
    EXPECT_EQ(t["canceled"], true);
    EXPECT_EQ(t["finished"], false);
    EXPECT_EQ(t["message"], "宽带测速已取消");
    // A canceled task keeps the progress it had reached in the download, instead of jumping to
    // 100.
    EXPECT_GE(t["progress_percent"].get<int>(), 30);
    EXPECT_LE(t["progress_percent"].get<int>(), 60);
    EXPECT_EQ(t["result"]["failure_stage"], "download");
    EXPECT_EQ(t["result"]["error"], "下载测试失败: context canceled");
    EXPECT_EQ(stepTexts(t).back(), "download/fail/下载测试失败: context canceled");
    // The record may end slightly before the node sees its connections close, hence a separate
    // wait.
    EXPECT_TRUE(kit::Eventually([&] { return node().active == 0; }, 2s));
    EXPECT_EQ(call("GET", "/api/v1/speed/broadband/history").body, "null\n");
    // A new start after the end is a new task.
    auto next = json("POST", "/api/v1/speed/broadband/start");
    EXPECT_NE(next["id"], first["id"]);
    EXPECT_FALSE(next.contains("steps"));
    // Ends the new 20 s test too, so that it is not left running when the fixture is torn down.
    json("POST", "/api/v1/speed/broadband/cancel");
    waitEnded();
}

TEST_F(BroadbandRoutes, FailedRunsAnswerTheirRecordAndStayOutOfTheHistory) {
    start();
    node().uploadStatus = 500;
    json("POST", "/api/v1/speed/broadband/start");
    auto t = waitEnded();
    EXPECT_EQ(t["stage"], "error");
    // An error is neither finished nor canceled: "finished" marks a complete task and "canceled" a
    // canceled one, so a client tells a failure by the stage.
    EXPECT_EQ(t["finished"], false);
    EXPECT_EQ(t["canceled"], false);
    EXPECT_EQ(t["message"], "上传测试失败: upload: status 500");
    EXPECT_EQ(t["result"]["failure_stage"], "upload");
    EXPECT_EQ(t["result"]["failure_reason"], "上传测试失败: upload: status 500");
    EXPECT_GE(t["progress_percent"].get<int>(), 65);
    EXPECT_LT(t["progress_percent"].get<int>(), 100);

    auto r = call("POST", "/api/v1/speed/broadband/run");
    // The request itself succeeded, so the failed test is a 200 with its error in the body.
    EXPECT_EQ(r.status, 200);
    auto j = base::Json::parse(r.body);
    EXPECT_EQ(j["error"], "上传测试失败: upload: status 500");
    EXPECT_EQ(j["failure_stage"], "upload");
    EXPECT_EQ(call("GET", "/api/v1/speed/broadband/history").body, "null\n");

    // Domestic servers only: the server choice finds the network's mainland
    // server (the carrier lists are out of reach in here).
    node().uploadStatus = 200;
    start({{"BROADBAND_DOMESTIC_ONLY", "true"}});
    j = json("POST", "/api/v1/speed/broadband/run");
    EXPECT_FALSE(j.contains("error")) << j.dump();
    EXPECT_EQ(j["server_id"], "3633");
    EXPECT_EQ(j["domestic_node"], true);
    // A missing key reads as "" here, so both an absent and an empty node_source fail the check.
    EXPECT_FALSE(j.value("node_source", "").empty());
    EXPECT_TRUE(j["stage_durations"].contains("node_selection_ms"));
}

TEST_F(BroadbandRoutes, TheSynchronousRunEndsWhenItsClientGoesAway) {
    start({{"BROADBAND_TEST_SEC", "20"}});
    {
        // A raw connection can be dropped before the answer comes; leaving this block destroys it
        // while the run is in progress.
        kit::RawConn c("127.0.0.1", srv->port());
        ASSERT_TRUE(c.connected());
        ASSERT_TRUE(c.send("POST /api/v1/speed/broadband/run HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
        // Without this wait, the check for no active transfers below could pass before the run had
        // opened one.
        ASSERT_TRUE(kit::Eventually([&] { return node().active > 0; }, 10s));
    }
    // Every connection of the test closes soon after, long before its 20 s.
    EXPECT_TRUE(kit::Eventually([&] { return node().active == 0; }, 3s));
    EXPECT_EQ(call("GET", "/api/v1/speed/broadband/history").body, "null\n");
    // The synchronous run leaves the task record alone, so the stage is still the idle one.
    EXPECT_EQ(task()["stage"], "");
}
