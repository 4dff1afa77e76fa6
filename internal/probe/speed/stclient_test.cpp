// The speed-test client against a stand-in network on loopback addresses.
#include "probe/speed/stclient.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "kit/logcapture.hpp"
#include "stfakes.hpp"

namespace {

using namespace std::chrono_literals;
using probe::speedtest::Client;
using probe::speedtest::Server;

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

    // Keyword: asked of the JSON list, answered as listed.
    Client kw(probe::speedtest::Settings{"Telecom", {}, {}});
    auto r = kw.FetchServers(ctx);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].id, "202");
    EXPECT_EQ((*r)[0].sponsor, "China Telecom");
    EXPECT_EQ((*r)[0].cc, "CN");
    EXPECT_EQ((*r)[0].url, net.nodes[1]->url());
    EXPECT_EQ((*r)[0].host, net.nodes[1]->host());
    EXPECT_EQ(net.asked().back(), "/api/js/servers?engine=js&limit=100&search=Telecom");

    // Location: nearest first, whatever order the list has.
    Client near(probe::speedtest::Settings{"", 40.0, 116.0});
    r = near.FetchServers(ctx);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].id, "202");
    EXPECT_LT((*r)[0].distanceKm, 50);
    EXPECT_GT((*r)[1].distanceKm, 1000);
    EXPECT_TRUE(kit::Like(net.query(), "engine=js&limit=100&lat=40.0*&lon=116.0*")) << net.query();

    // By id: the network's ios-config answer.
    Client plain;
    auto s = plain.FetchServerByID(ctx, "101");
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(s->sponsor, "China Unicom");
    EXPECT_EQ(s->lat, "31.23");
    EXPECT_EQ(s->url, net.nodes[0]->url());
    EXPECT_EQ(net.asked().back(), "/api/ios-config.php?serverid=101");
    auto missing = plain.FetchServerByID(ctx, "999");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text(), "server 999 not found");

    EXPECT_EQ(net.xmlCalls, 0);
    net.listStatus = 503;
    r = plain.FetchServers(ctx);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "server list: status 503");
    EXPECT_EQ(net.xmlCalls, 0);
}

// An empty JSON answer falls back to the static XML list, which the client
// searches and orders itself.
TEST_F(StClient, EmptyJSONListFallsBackToTheXMLList) {
    auto ctx = base::Context::Background();
    net.nodes[1]->sponsor = "Telecom & <Partners>";
    net.jsonEmpty = true;
    Client kw(probe::speedtest::Settings{"partners", {}, {}});
    auto r = kw.FetchServers(ctx);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].sponsor, "Telecom & <Partners>");
    EXPECT_EQ((*r)[0].url, net.nodes[1]->url());
    EXPECT_EQ(net.xmlCalls, 1);
    EXPECT_EQ(net.asked().back(), "/speedtest-servers-static.php");

    Client near(probe::speedtest::Settings{"", 40.0, 116.0});
    r = near.FetchServers(ctx);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].id, "202");
    EXPECT_EQ((*r)[1].id, "101");

    net.xmlStatus = 500;
    r = near.FetchServers(ctx);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "server list: status 500");
}

// The lists are outside input: bounded in size and depth, and read
// tolerantly where the XML strays from the usual form.
TEST_F(StClient, HostileListsAreRefused) {
    auto ctx = base::Context::Background();
    Client plain;

    net.rawJSON = std::string(100000, '[') + std::string(100000, ']');
    auto r = plain.FetchServers(ctx);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "server list: not a JSON list");

    net.rawJSON = "[" + std::string(2 << 20, ' ') + "]";
    r = plain.FetchServers(ctx);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "server list: answer too large");

    net.rawJSON = "[]";
    net.rawXML = std::string(5 << 20, '<');
    r = plain.FetchServers(ctx);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "server list: answer too large");

    // Single quotes, odd spacing, entities, a broken last element.
    net.rawXML =
        "<settings><servers>\n"
        "<server url='http://10.0.0.1:8080/speedtest/upload.php' name='A&#x26;B' sponsor=\"X &amp; Y &bogus; "
        "&#20013;\" "
        "id = '7' lat=1 lon=2 host='10.0.0.1:8080'/>"
        "<serverx id='8' url='http://10.0.0.1/upload.php'/>"
        "<server id='9' url='file:///etc/passwd'/>"
        "<server id='10' url='http://10.0.0.2/upload.php' name='cut";
    r = plain.FetchServers(ctx);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].id, "7");
    EXPECT_EQ((*r)[0].name, "A&B");
    EXPECT_EQ((*r)[0].sponsor, "X & Y &bogus; 中");
    EXPECT_EQ((*r)[0].lat, "1");
    EXPECT_EQ((*r)[0].host, "10.0.0.1:8080");
}

TEST_F(StClient, LatencyAndJitter) {
    auto ctx = base::Context::Background();
    auto& node = *net.nodes[0];
    node.latency = 40ms;
    Client c;
    auto s = c.FetchServerByID(ctx, "101");
    ASSERT_TRUE(s.ok());
    Server srv = *s;
    ASSERT_TRUE(c.PingTest(ctx, srv).ok());
    EXPECT_GE(srv.latency, 40ms);
    EXPECT_LT(srv.latency, 400ms);
    EXPECT_GE(srv.jitter, 0ms);
    EXPECT_LT(srv.jitter, srv.latency);
    // Sequential requests of latency.txt on one kept-alive connection.
    auto paths = node.seen();
    ASSERT_EQ(paths.size(), 6u);
    for (auto& p : paths)
        EXPECT_EQ(p, "/speedtest/latency.txt");
    {
        std::lock_guard lk(node.mu);
        for (auto& p : node.peers)
            EXPECT_EQ(p, node.peers[0]);
    }

    node.latencyStatus = 500;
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
    c.SetRateCallback(nullptr);
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 3000ms);
    EXPECT_GE(down.size(), 6u);
    EXPECT_LE(down.size(), 10u);
    EXPECT_NEAR(srv.dlSpeed, 8e6, 8e6 * 0.35);
    EXPECT_EQ(node.maxActive.load(), 4);
    for (auto& p : node.seen())
        EXPECT_EQ(p, "/speedtest/random4000x4000.jpg");
    std::size_t afterDown = down.size();
    EXPECT_TRUE(kit::Eventually([&] { return node.active.load() == 0; }, 2000ms));

    Rates up;
    c.SetRateCallback([&](double r) { up.add(r); });
    ASSERT_TRUE(c.UploadTest(ctx, srv).ok());
    c.SetRateCallback(nullptr);
    EXPECT_GE(up.size(), 6u);
    EXPECT_NEAR(srv.ulSpeed, 8e6, 8e6 * 0.5);
    EXPECT_GT(node.uploaded.load(), 8e6);
    EXPECT_EQ(node.seen().back(), "/speedtest/upload.php");
    // The removed download callback heard nothing of the upload.
    EXPECT_EQ(down.size(), afterDown);
}

// A server without the pictures is asked in the newer size form; a
// connection that breaks off is opened again while the others go on.
TEST_F(StClient, SizeFormAndABrokenConnection) {
    auto ctx = base::Context::Background();
    auto& node = *net.nodes[0];
    node.bytesPerSecPerConn = 2e6;
    node.sizeFormOnly = true;
    node.breakRequest = 1;
    kit::LogCapture log;
    Client c;
    c.SetConnections(2);
    c.SetCaptureTime(1500ms);
    auto s = c.FetchServerByID(ctx, "101");
    ASSERT_TRUE(s.ok());
    Server srv = *s;
    ASSERT_TRUE(c.DownloadTest(ctx, srv).ok());
    EXPECT_NEAR(srv.dlSpeed, 4e6, 4e6 * 0.35);
    auto paths = node.seen();
    ASSERT_GE(paths.size(), 5u);
    EXPECT_EQ(paths[0].rfind("/speedtest/random4000x4000.jpg", 0), 0u);
    EXPECT_EQ(paths.back(), "/download?size=25000000");
    EXPECT_GE(node.downloadRequests.load(), 3);
    EXPECT_TRUE(kit::ContainsLike(log.text(), "[WARN] speedtest: download connection failed, reopening: *"))
        << log.text();
}

TEST_F(StClient, CancelEndsEveryConnectionAtOnce) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto& node = *net.nodes[0];
    node.bytesPerSecPerConn = 1e6;
    Client c;
    c.SetConnections(3);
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
    dir.write("download", std::string(1 << 20, 'x'));
    Client c;
    c.SetConnections(1);
    c.SetCaptureTime(500ms);
    Server local;
    local.url = "file://" + dir.path();
    auto st = c.DownloadTest(ctx, local);
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(local.dlSpeed, 0);
    st = c.UploadTest(ctx, local);
    EXPECT_FALSE(st.ok());
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/upload"));
}

}  // namespace
