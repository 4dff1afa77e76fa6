// The speed-test client against a stand-in network on loopback addresses.
#include "probe/speed/stclient.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>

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
    // "[]", and a 200 answer without a body: both are an empty list.
    for (bool noBody : {false, true}) {
        SCOPED_TRACE(noBody ? "no body" : "[]");
        net.jsonEmpty = !noBody;
        net.jsonNoBody = noBody;
        int before = net.xmlCalls;
        Client kw(probe::speedtest::Settings{"partners", {}, {}});
        auto r = kw.FetchServers(ctx);
        ASSERT_TRUE(r.ok()) << r.error().text();
        ASSERT_EQ(r->size(), 1u);
        EXPECT_EQ((*r)[0].sponsor, "Telecom & <Partners>");
        EXPECT_EQ((*r)[0].url, net.nodes[1]->url());
        EXPECT_EQ(net.xmlCalls, before + 1);
        EXPECT_EQ(net.asked().back(), "/speedtest-servers-static.php");
    }

    Client near(probe::speedtest::Settings{"", 40.0, 116.0});
    auto r = near.FetchServers(ctx);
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
    // At least the server's delay; the upper bounds catch a wrong unit, not
    // a busy machine's slow exchange.
    EXPECT_GE(srv.latency, 40ms);
    EXPECT_LT(srv.latency, 5s);
    EXPECT_GE(srv.jitter, 0ms);
    EXPECT_LT(srv.jitter, 5s);
    // Sequential requests of latency.txt on one kept-alive connection.
    auto paths = node.seen();
    ASSERT_EQ(paths.size(), 6u);
    for (auto& p : paths)
        EXPECT_TRUE(kit::Like(p, "/speedtest/latency.txt?x=*.#")) << p;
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

// On loopback the kernels' buffers hold seconds of a paced server's bytes
// and a busy machine paces late: the final rate is bounded only by the
// faults it would show (nothing counted, units, every byte counted twice).
void expectNearPace(double finalRate, double pace) {
    EXPECT_GT(finalRate, 0);
    EXPECT_LT(finalRate, pace * 1.9) << "pace " << pace;
}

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
    // The measuring time, not the 16 s a picture would take at this pace.
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 8000ms);
    // About one rate a period: a busy machine may merge many.
    EXPECT_GE(down.size(), 2u);
    EXPECT_LE(down.size(), 10u);
    expectNearPace(srv.dlSpeed, 8e6);
    EXPECT_EQ(node.maxActive.load(), 4);
    for (auto& p : node.seen())
        EXPECT_EQ(p.rfind("/speedtest/random4000x4000.jpg?x=", 0), 0u) << p;
    std::size_t afterDown = down.size();
    EXPECT_TRUE(kit::Eventually([&] { return node.active.load() == 0; }, 2000ms));

    Rates up;
    c.SetRateCallback([&](double r) { up.add(r); });
    ASSERT_TRUE(c.UploadTest(ctx, srv).ok());
    c.SetRateCallback(nullptr);
    EXPECT_GE(up.size(), 2u);
    expectNearPace(srv.ulSpeed, 8e6);
    EXPECT_GT(node.uploaded.load(), 4e6);
    EXPECT_EQ(node.seen().back().rfind("/speedtest/upload.php?x=", 0), 0u);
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
    // Room for the fallback, the break and the reopen on a busy machine.
    c.SetCaptureTime(4000ms);
    auto s = c.FetchServerByID(ctx, "101");
    ASSERT_TRUE(s.ok());
    Server srv = *s;
    ASSERT_TRUE(c.DownloadTest(ctx, srv).ok());
    expectNearPace(srv.dlSpeed, 4e6);
    auto paths = node.seen();
    ASSERT_GE(paths.size(), 5u);
    EXPECT_EQ(paths[0].rfind("/speedtest/random4000x4000.jpg", 0), 0u);
    EXPECT_EQ(paths.back().rfind("/download?size=25000000&x=", 0), 0u) << paths.back();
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
    EXPECT_LT(took, 8000ms) << "the cancel, not the 20 s measuring time";
    EXPECT_TRUE(kit::Eventually([&] { return node.active.load() == 0; }, 2000ms));
    EXPECT_EQ(srv.dlSpeed, 0);

    // Already ended: nothing is sent.
    EXPECT_FALSE(c.UploadTest(ctx, srv).ok());
}

TEST_F(StClient, FailuresOfEachDirection) {
    auto ctx = base::Context::Background();
    Client c;
    c.SetConnections(2);
    // Every connection fails long before: the time only leaves a busy
    // machine room for the three tries of each.
    c.SetCaptureTime(10000ms);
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
    c.SetCaptureTime(10000ms);
    Server local;
    local.url = "file://" + dir.path();
    auto st = c.DownloadTest(ctx, local);
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(local.dlSpeed, 0);
    st = c.UploadTest(ctx, local);
    EXPECT_FALSE(st.ok());
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/upload"));
}

// Servers as they are met on the real network: a per-address connection
// cap answered with 503 or 429, or connections reset as soon as accepted,
// while the connections they let in stream. Neither direction fails for it.
TEST_F(StClient, ConnectionsPastAServersCapDoNotEndTheDirection) {
    struct Case {
        std::string name;
        int status;  // 0: reset at accept
    };
    const std::vector<Case> cases{{"503 past the cap", 503}, {"429 past the cap", 429}, {"reset past the cap", 0}};
    auto ctx = base::Context::Background();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& node = *net.nodes[0];
        node.bytesPerSecPerConn = 2e6;
        node.cap = 2;
        node.capStatus = c.status;
        stfakes::RawNode raw;
        raw.cap = 2;
        raw.readBytesPerSec = 2e6;
        raw.start("127.0.0.4");
        Server srv;
        if (c.status != 0) {
            auto s = Client().FetchServerByID(ctx, "101");
            ASSERT_TRUE(s.ok());
            srv = *s;
        } else {
            srv = raw.server();
        }
        kit::LogCapture log;
        Client cl;
        cl.SetConnections(4);
        cl.SetCaptureTime(1500ms);
        auto st = cl.DownloadTest(ctx, srv);
        ASSERT_TRUE(st.ok()) << st.error().text();
        EXPECT_GT(srv.dlSpeed, 0);
        EXPECT_LE(node.maxActive.load(), 2);
        st = cl.UploadTest(ctx, srv);
        ASSERT_TRUE(st.ok()) << st.error().text();
        EXPECT_GT(srv.ulSpeed, 0);
        if (c.status != 0) {
            EXPECT_GE(node.capRefusals.load(), 2);
        } else {
            EXPECT_GE(raw.resets.load(), 2);
        }
        EXPECT_TRUE(kit::ContainsLike(log.text(), "[WARN] speedtest: upload connection failed, reopening: *"))
            << log.text();
        node.cap = 0;
        EXPECT_TRUE(kit::Eventually([&] { return node.active.load() == 0; }, 10000ms));
    }
}

// One upload of 4 connections against a raw node, with what the server had
// read at each rate the client reported.
struct UploadRun {
    struct Mark {
        std::chrono::steady_clock::time_point at;
        double rate;
        long long read;
    };
    base::Status st;
    Server srv;
    std::chrono::steady_clock::time_point t0;
    std::vector<Mark> marks;
};

UploadRun uploadTo(stfakes::RawNode& raw, std::chrono::milliseconds capture) {
    UploadRun run;
    std::mutex mu;
    Client c;
    c.SetConnections(4);
    c.SetCaptureTime(capture);
    c.SetRateCapturePeriod(250ms);
    c.SetRateCallback([&](double r) {
        std::lock_guard lk(mu);
        run.marks.push_back({std::chrono::steady_clock::now(), r, raw.read.load()});
    });
    run.srv = raw.server();
    run.t0 = std::chrono::steady_clock::now();
    run.st = c.UploadTest(base::Context::Background(), run.srv);
    return run;
}

// A server that reads every upload and then drops the connection without
// an answer confirms nothing: the direction fails, whatever its kernel
// acknowledged, after each connection was opened again a few times in a
// row and then dropped, with one warning for each.
TEST_F(StClient, UploadsDroppedUnansweredFailTheDirection) {
    auto ctx = base::Context::Background();
    stfakes::RawNode raw;
    raw.dropUploads = true;
    raw.start("127.0.0.4");
    kit::LogCapture log;
    Client c;
    c.SetConnections(2);
    // Every connection is dropped long before: room for a busy machine.
    c.SetCaptureTime(10000ms);
    Rates rates;
    c.SetRateCallback([&](double r) { rates.add(r); });
    Server srv = raw.server();
    auto st = c.UploadTest(ctx, srv);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text().rfind("upload: ", 0), 0u) << st.error().text();
    EXPECT_EQ(srv.ulSpeed, 0);
    EXPECT_GT(raw.read.load(), 0);
    {
        std::lock_guard lk(rates.mu);
        for (double r : rates.got)
            EXPECT_EQ(r, 0);
    }
    // Three tries of each of the two connections, then both are dropped.
    EXPECT_EQ(raw.uploads.load(), 6);
    auto text = log.text();
    std::size_t warns = 0;
    for (auto p = text.find("[WARN] speedtest: upload connection failed"); p != std::string::npos;
         p = text.find("[WARN] speedtest: upload connection failed", p + 1))
        ++warns;
    EXPECT_EQ(warns, 2u) << text;
}

// Upload servers whose kernels take far more than their applications read,
// or that answer differently from a quick reader: the client's figures are
// bounded by what the server's application read over the same moments, and
// a server that read nothing fails the direction. Bounds catch an
// over-count of half again, not the client's precision.
TEST_F(StClient, UploadCountsOnlyWhatTheServerConfirmed) {
    struct Case {
        std::string name;
        std::function<void(stfakes::RawNode&)> arrange;
        bool fails = false;
    };
    // Each reads 2 MB/s a connection, far below what loopback carries.
    const std::vector<Case> cases{
        {"slow reader behind a 4 MiB buffer", [](stfakes::RawNode& r) { r.receiveBuffer = 4 << 20; }},
        {"every upload reset after partial reads",
         [](stfakes::RawNode& r) {
             r.receiveBuffer = 4 << 20;
             r.resetEvery = 1;
         },
         true},
        {"every second upload reset after a tenth of it",
         [](stfakes::RawNode& r) {
             r.receiveBuffer = 4 << 20;
             r.resetEvery = 2;
             r.resetAfter = 0.1;
         }},
        {"no 100 Continue", [](stfakes::RawNode& r) { r.sendsContinue = false; }},
        {"closed unread",
         [](stfakes::RawNode& r) {
             r.receiveBuffer = 4 << 20;
             r.closeUnread = true;
         },
         true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        stfakes::RawNode raw;
        raw.readBytesPerSec = 2e6;
        k.arrange(raw);
        raw.start("127.0.0.4");
        auto [st, srv, t0, marks] = uploadTo(raw, 3000ms);
        raw.stop();
        // Each case checks on after a failed one of its own.
        if (k.fails) {
            EXPECT_FALSE(st.ok()) << srv.ulSpeed;
            if (!st.ok()) {
                EXPECT_EQ(st.error().text().rfind("upload: ", 0), 0u) << st.error().text();
            }
            EXPECT_EQ(srv.ulSpeed, 0);
            for (auto& m : marks)
                EXPECT_EQ(m.rate, 0);
            continue;
        }
        EXPECT_TRUE(st.ok()) << st.error().text();
        // The final rate against what the server read after the client's
        // first quarter; every reported rate against the whole run's.
        const UploadRun::Mark* first = nullptr;
        for (auto& m : marks)
            if (!first && m.at - t0 >= 750ms)
                first = &m;
        EXPECT_TRUE(st.ok() && first && first != &marks.back()) << marks.size() << " rates";
        if (!st.ok() || !first || first == &marks.back())
            continue;
        double serverRate = static_cast<double>(marks.back().read - first->read) /
                            std::chrono::duration<double>(marks.back().at - first->at).count();
        EXPECT_LT(srv.ulSpeed, serverRate * 1.5) << srv.ulSpeed << " against " << serverRate;
        double whole =
            static_cast<double>(marks.back().read) / std::chrono::duration<double>(marks.back().at - t0).count();
        std::vector<double> rates;
        for (auto& m : marks)
            rates.push_back(m.rate);
        std::sort(rates.begin(), rates.end());
        double p90 = rates[static_cast<std::size_t>(0.9 * static_cast<double>(rates.size() - 1))];
        EXPECT_LT(p90, whole * 1.5) << p90 << " against " << whole;
        // No body waits for an answer that never comes.
        EXPECT_EQ(raw.expects.load(), 0);
        auto waits = raw.bodyWaits();
        std::sort(waits.begin(), waits.end());
        EXPECT_FALSE(waits.empty());
        if (!waits.empty()) {
            EXPECT_LT(waits[waits.size() / 2], 150ms);
        }
    }
}

// Servers that refuse large bodies, or keep only the newer upload form.
TEST_F(StClient, UploadBodiesAServerAcceptsAndTheNewerForm) {
    struct Case {
        std::string name;
        std::function<void(stfakes::Node&)> arrange;
        std::string path;
    };
    const std::vector<Case> cases{
        {"8 MB body limit", [](stfakes::Node& n) { n.maxUploadBody = 8'000'000; }, "/speedtest/upload.php?x="},
        {"upload.php 404", [](stfakes::Node& n) { n.classicUploadStatus = 404; }, "/upload?x="},
        {"upload.php 413", [](stfakes::Node& n) { n.classicUploadStatus = 413; }, "/upload?x="},
    };
    auto ctx = base::Context::Background();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& node = *net.nodes[0];
        node.maxUploadBody = 0;
        node.classicUploadStatus = 200;
        c.arrange(node);
        {
            std::lock_guard lk(node.mu);
            node.paths.clear();
        }
        long long before = node.uploaded.load();
        Client cl;
        cl.SetConnections(2);
        cl.SetCaptureTime(1000ms);
        auto s = cl.FetchServerByID(ctx, "101");
        ASSERT_TRUE(s.ok());
        Server srv = *s;
        auto st = cl.UploadTest(ctx, srv);
        ASSERT_TRUE(st.ok()) << st.error().text();
        EXPECT_GT(srv.ulSpeed, 0);
        EXPECT_GT(node.uploaded.load(), before);
        auto paths = node.seen();
        ASSERT_FALSE(paths.empty());
        EXPECT_EQ(paths.back().rfind(c.path, 0), 0u) << paths.back();
    }
}

// Redirects and other answers outside 2xx during a transfer move no counted
// bytes: each is a failure of its connection, and with every connection
// answered so the direction fails.
TEST_F(StClient, RedirectsAndRefusalsDuringATransferCountNothing) {
    struct Case {
        bool upload;
        int status;
    };
    const std::vector<Case> cases{{false, 301}, {false, 302}, {false, 307}, {false, 503},
                                  {true, 301},  {true, 307},  {true, 429}};
    auto ctx = base::Context::Background();
    auto& node = *net.nodes[0];
    for (const auto& c : cases) {
        SCOPED_TRACE((c.upload ? "upload " : "download ") + std::to_string(c.status));
        node.downloadStatus = c.upload ? 200 : c.status;
        node.uploadStatus = c.upload ? c.status : 200;
        Client cl;
        cl.SetConnections(2);
        cl.SetCaptureTime(10000ms);
        Rates rates;
        cl.SetRateCallback([&](double r) { rates.add(r); });
        auto s = cl.FetchServerByID(ctx, "101");
        ASSERT_TRUE(s.ok());
        Server srv = *s;
        int asked = node.downloadRequests;
        auto st = c.upload ? cl.UploadTest(ctx, srv) : cl.DownloadTest(ctx, srv);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().text(),
                  std::string(c.upload ? "upload" : "download") + ": status " + std::to_string(c.status));
        std::lock_guard lk(rates.mu);
        for (double r : rates.got)
            EXPECT_EQ(r, 0);
        if (!c.upload) {
            EXPECT_LE(node.downloadRequests - asked, 6) << "three tries of each connection";
        }
    }
    node.downloadStatus = 200;
    node.uploadStatus = 200;
}

// Every measuring request carries a value of its own and asks caches to
// stay out of it; none goes through the environment's proxy, while the
// lists still do.
TEST_F(StClient, MeasuringRequestsAreFreshAndDirect) {
    auto ctx = base::Context::Background();
    std::atomic<int> proxied{0};
    kit::FakeHttp proxy([&](httpd::Request&, httpd::ResponseWriter& w) {
        ++proxied;
        httpd::WriteText(w, 502, "proxy says no\n");
    });
    auto s = Client().FetchServerByID(ctx, "101");
    ASSERT_TRUE(s.ok());
    Server srv = *s;
    struct Env {
        std::string name;
        std::optional<std::string> saved;
    };
    std::vector<Env> env;
    for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "all_proxy", "no_proxy", "NO_PROXY"}) {
        const char* v = std::getenv(n);
        env.push_back({n, v ? std::optional<std::string>(v) : std::nullopt});
    }
    ::setenv("http_proxy", proxy.url("").c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    auto& node = *net.nodes[0];
    node.bytesPerSecPerConn = 4e6;
    Client c;
    c.SetConnections(2);
    c.SetCaptureTime(800ms);
    EXPECT_TRUE(c.PingTest(ctx, srv).ok());
    EXPECT_TRUE(c.DownloadTest(ctx, srv).ok());
    EXPECT_TRUE(c.UploadTest(ctx, srv).ok());
    EXPECT_EQ(proxied.load(), 0);
    // The list keeps the environment's rule.
    EXPECT_FALSE(c.FetchServerByID(ctx, "101").ok());
    EXPECT_EQ(proxied.load(), 1);
    for (auto& e : env) {
        if (e.saved)
            ::setenv(e.name.c_str(), e.saved->c_str(), 1);
        else
            ::unsetenv(e.name.c_str());
    }

    std::lock_guard lk(node.mu);
    ASSERT_GE(node.paths.size(), 10u);
    std::set<std::string> values;
    for (std::size_t i = 0; i < node.paths.size(); ++i) {
        const auto& p = node.paths[i];
        auto x = p.find("x=");
        ASSERT_NE(x, std::string::npos) << p;
        EXPECT_TRUE(values.insert(p.substr(x)).second) << "repeated: " << p;
        EXPECT_EQ(node.cacheControl[i], "no-cache") << p;
    }
}

// A server that reads its uploads slowly through a small receive buffer:
// the rates the client counts after its first quarter are what the server
// read over the same moments, not what the kernels hold between them.
TEST_F(StClient, SlowReaderIsNotOverCounted) {
    stfakes::RawNode raw;
    raw.receiveBuffer = 64 << 10;
    raw.readBytesPerSec = 500e3;  // 4 x 0.5 MB/s = 16 Mbit
    raw.start("127.0.0.4");
    auto [st, srv, t0, marks] = uploadTo(raw, 2000ms);
    ASSERT_TRUE(st.ok()) << st.error().text();
    // The server's rate after the client's first quarter.
    const UploadRun::Mark* first = nullptr;
    for (auto& m : marks)
        if (!first && m.at - t0 >= 500ms)
            first = &m;
    ASSERT_TRUE(first && first != &marks.back());
    double read = static_cast<double>(marks.back().read - first->read);
    ASSERT_GT(read, 0);
    double serverRate = read / std::chrono::duration<double>(marks.back().at - first->at).count();
    EXPECT_LT(srv.ulSpeed, serverRate * 1.25) << srv.ulSpeed << " against " << serverRate;
    // A 2 s run takes the 90th percentile of all its rates: none may stand
    // far above what the server read over the whole time.
    std::vector<double> rates;
    for (auto& m : marks)
        rates.push_back(m.rate);
    std::sort(rates.begin(), rates.end());
    double p90 = rates[static_cast<std::size_t>(0.9 * static_cast<double>(rates.size() - 1))];
    double whole = static_cast<double>(marks.back().read) / std::chrono::duration<double>(marks.back().at - t0).count();
    EXPECT_LT(p90, whole * 1.25) << p90 * 8 / 1e6 << " Mbit against " << whole * 8 / 1e6;
}

// Over HTTPS each measuring connection speaks HTTP/1.1, so that N
// connections are N TCP connections and not streams of one: the server's
// record of what each client offered shows no h2.
TEST_F(StClient, HttpsMeasuringConnectionsOfferOnlyHttp11) {
    kit::TempDir dir;
    ASSERT_EQ(kit::Sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                      " -subj /CN=localhost -keyout " +
                      dir.file("key.pem") + " -out " + dir.file("cert.pem") + " >/dev/null 2>&1"),
              0);
    int port = kit::FreePort();
    kit::Process::Options o;
    o.args = {"/usr/bin/stdbuf",
              "-oL",
              "/usr/bin/openssl",
              "s_server",
              "-accept",
              "127.0.0.1:" + std::to_string(port),
              "-cert",
              dir.file("cert.pem"),
              "-key",
              dir.file("key.pem"),
              "-alpn",
              "h2,http/1.1",
              "-www"};
    kit::Process tls(o);
    ASSERT_TRUE(tls.waitForOutput("ACCEPT", 5000ms)) << tls.output();
    Server srv;
    srv.id = "1";
    srv.url = "https://127.0.0.1:" + std::to_string(port) + "/speedtest/upload.php";
    Client c;
    c.SetConnections(2);
    // Every handshake fails long before: room for a busy machine's tries.
    c.SetCaptureTime(10000ms);
    auto ctx = base::Context::Background();
    // No system root trusts this server: the handshakes show the offers.
    EXPECT_FALSE(c.DownloadTest(ctx, srv).ok());
    EXPECT_FALSE(c.UploadTest(ctx, srv).ok());
    ASSERT_TRUE(tls.waitForOutput("advertised by the client", 2000ms)) << tls.output();
    auto out = tls.output();
    EXPECT_FALSE(kit::ContainsLike(out, "ALPN protocols advertised by the client: *h2*")) << out;
    EXPECT_TRUE(kit::ContainsLike(out, "ALPN protocols advertised by the client: http/1.1")) << out;
}

}  // namespace
