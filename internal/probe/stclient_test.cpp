// The speed-test client against a stand-in network on loopback addresses.
#include "probe/stclient.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "stfakes.hpp"

namespace {

using namespace std::chrono_literals;
using probe::speedtest::Client;
using probe::speedtest::Server;

// The tests rely on the order here: nodes[0] is "101" and nodes[1] is "202". start() points the
// client's process-wide list address at this fixture's list server, so two fixtures cannot be in
// use at once.
struct StClient : ::testing::Test {
    stfakes::Network net;
    void SetUp() override {
        auto& a = net.add("101", "China Unicom", "127.0.0.2");
        a.lat = "31.23";
        a.lon = "121.47";
        auto& b = net.add("202", "China Telecom", "127.0.0.3");
        b.lat = "39.90";
        b.lon = "116.40";
        net.start();
    }
};

TEST_F(StClient, ServerLists) {
    auto ctx = base::Context::Background();

    // Keyword: asked of the list, answered as listed.
    Client kw(probe::speedtest::Settings{"Telecom", {}, {}});
    auto r = kw.FetchServers(ctx);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].id, "202");
    EXPECT_EQ((*r)[0].sponsor, "China Telecom");
    EXPECT_EQ((*r)[0].url, net.nodes[1]->url());
    EXPECT_EQ(net.query(), "search=Telecom");

    // Location: nearest first, whatever order the list has.
    Client near(probe::speedtest::Settings{"", 40.0, 116.0});
    r = near.FetchServers(ctx);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].id, "202");
    EXPECT_LT((*r)[0].distanceKm, 50);
    EXPECT_GT((*r)[1].distanceKm, 1000);

    // By id.
    Client plain;
    auto s = plain.FetchServerByID(ctx, "101");
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->sponsor, "China Unicom");
    EXPECT_EQ(s->lat, "31.23");
    auto missing = plain.FetchServerByID(ctx, "999");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text(), "server 999 not found");

    net.listStatus = 503;
    r = plain.FetchServers(ctx);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "server list: status 503");
}

TEST_F(StClient, LatencyAndJitter) {
    auto ctx = base::Context::Background();
    net.nodes[0]->latency = 40ms;
    Client c;
    auto s = c.FetchServerByID(ctx, "101");
    ASSERT_TRUE(s.ok());
    Server srv = *s;
    ASSERT_TRUE(c.PingTest(ctx, srv).ok());
    EXPECT_GE(srv.latency, 40ms);
    EXPECT_LT(srv.latency, 400ms);
    EXPECT_GE(srv.jitter, 0ms);
    EXPECT_LT(srv.jitter, srv.latency);

    net.nodes[0]->latencyStatus = 500;
    // A failed ping has to leave the earlier figures in srv, so they are kept here for comparison.
    Server before = srv;
    auto st = c.PingTest(ctx, srv);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "latency: status 500");
    EXPECT_EQ(srv.latency, before.latency);
}

struct Rates {
    std::mutex mu;
    std::vector<double> got;
    void add(double r) {
        std::lock_guard lk(mu);
        got.push_back(r);
    }
    std::size_t size() {
        std::lock_guard lk(mu);
        return got.size();
    }
};

// The paced stand-in moves 2 MB/s per connection; four connections give
// 8 MB/s, which the client must see within a generous margin.
TEST_F(StClient, DownloadAndUploadOverParallelConnections) {
    auto ctx = base::Context::Background();
    auto& node = *net.nodes[1];
    node.bytesPerSecPerConn = 2e6;
    Client c;
    c.SetConnections(4);
    // At most 2000 / 250 = 8 reports fit into the window, since a tick is set a full period after
    // the one before it. Late ticks and a short last piece lower the number.
    c.SetCaptureTime(2000ms);
    c.SetRateCapturePeriod(250ms);
    auto s = c.FetchServerByID(ctx, "202");
    ASSERT_TRUE(s.ok());
    Server srv = *s;

    Rates down;
    c.SetRateCallback([&](double r) { down.add(r); });
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.DownloadTest(ctx, srv).ok());
    auto took = std::chrono::steady_clock::now() - t0;
    // The callback refers to down, so it is taken out once the download is over; the last check of
    // this test depends on it.
    c.SetRateCallback(nullptr);
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 3000ms);
    EXPECT_GE(down.size(), 6u);
    EXPECT_LE(down.size(), 10u);
    // A margin of 0.35 allows 5.2 to 10.8 MB/s; the upload check below allows 4 to 12.
    EXPECT_NEAR(srv.dlSpeed, 8e6, 8e6 * 0.35);
    EXPECT_EQ(node.maxActive.load(), 4);
    std::size_t afterDown = down.size();
    // The server notices a closed connection when a write fails, so its count can fall a little
    // after the client has returned.
    EXPECT_TRUE(kit::Eventually([&] { return node.active.load() == 0; }, 2000ms));

    Rates up;
    c.SetRateCallback([&](double r) { up.add(r); });
    ASSERT_TRUE(c.UploadTest(ctx, srv).ok());
    c.SetRateCallback(nullptr);
    EXPECT_GE(up.size(), 6u);
    EXPECT_NEAR(srv.ulSpeed, 8e6, 8e6 * 0.5);
    EXPECT_GT(node.uploaded.load(), 8e6);
    // The removed download callback heard nothing of the upload.
    EXPECT_EQ(down.size(), afterDown);
}

TEST_F(StClient, CancelEndsEveryConnectionAtOnce) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto& node = *net.nodes[0];
    node.bytesPerSecPerConn = 1e6;
    Client c;
    c.SetConnections(3);
    // Far longer than the test may take, so an end within 1.5 s comes from the cancel at 500 ms
    // and not from the clock.
    c.SetCaptureTime(20000ms);
    auto s = c.FetchServerByID(ctx, "101");
    ASSERT_TRUE(s.ok());
    Server srv = *s;
    std::thread killer([&, cancel = cancel] {
        std::this_thread::sleep_for(500ms);
        cancel();
    });
    auto t0 = std::chrono::steady_clock::now();
    auto st = c.DownloadTest(ctx, srv);
    auto took = std::chrono::steady_clock::now() - t0;
    killer.join();
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().is(base::Canceled()));
    EXPECT_LT(took, 1500ms);
    EXPECT_TRUE(kit::Eventually([&] { return node.active.load() == 0; }, 2000ms));
    // A transfer that fails leaves the speed field as it was.
    EXPECT_EQ(srv.dlSpeed, 0);

    // Already ended: nothing is sent.
    EXPECT_FALSE(c.UploadTest(ctx, srv).ok());
}

TEST_F(StClient, FailuresOfEachDirection) {
    auto ctx = base::Context::Background();
    Client c;
    c.SetConnections(2);
    c.SetCaptureTime(1000ms);
    auto s = c.FetchServerByID(ctx, "101");
    ASSERT_TRUE(s.ok());
    Server srv = *s;
    net.nodes[0]->downloadStatus = 500;
    auto st = c.DownloadTest(ctx, srv);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "download: status 500");
    net.nodes[0]->uploadStatus = 403;
    st = c.UploadTest(ctx, srv);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text().rfind("upload: ", 0), 0u) << st.error().text();

    Server gone = srv;
    gone.url = "http://127.0.0.9:" + std::to_string(kit::FreePort()) + "/speedtest";
    st = c.DownloadTest(ctx, gone);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text().rfind("download: ", 0), 0u);
}

// A server's address comes from the network's list: only http and https are
// ever spoken, so a listed file:// address reads and writes no local file.
TEST_F(StClient, OnlyHttpAddressesAreFollowed) {
    auto ctx = base::Context::Background();
    kit::TempDir dir;
    // Lies at the path that the client makes by appending "/download", so the failure cannot be
    // put down to a missing file.
    dir.write("download", std::string(1 << 20, 'x'));
    Client c;
    c.SetConnections(1);
    c.SetCaptureTime(500ms);
    Server local;
    // Handed straight to the client, past the address check in fetch, so this tests the limit set
    // on the curl handles themselves.
    local.url = "file://" + dir.path();
    auto st = c.DownloadTest(ctx, local);
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(local.dlSpeed, 0);
    st = c.UploadTest(ctx, local);
    EXPECT_FALSE(st.ok());
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/upload"));
}

}  // namespace
