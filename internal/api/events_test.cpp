// The event stream as a browser reads it: the first summary, one frame per
// feed, the replay of kept notifications, slow and vanishing readers.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/handler.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "kit/kit.hpp"
#include "probe/notify/notify.hpp"

using namespace kit;

namespace {

struct Frame {
    std::string event;
    std::string data;
};

// An event-stream client over HTTP/1.1, reading the chunked body as it comes.
class StreamClient {
public:
    explicit StreamClient(int port, const std::string& target = "/api/v1/events") : conn_("127.0.0.1", port) {
        conn_.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n");
        head_ = conn_.readUntil("\r\n\r\n", 10s);
    }
    const std::string& head() const { return head_; }
    bool headerOK() const { return head_.rfind("HTTP/1.1 200 ", 0) == 0; }

    // The next frame within max; none when the stream ended or time ran out.
    std::optional<Frame> next(std::chrono::milliseconds max = 10s) {
        auto deadline = std::chrono::steady_clock::now() + max;
        for (;;) {
            auto end = body_.find("\n\n");
            if (end != std::string::npos) {
                std::string text = body_.substr(0, end);
                body_.erase(0, end + 2);
                Frame f;
                auto nl = text.find('\n');
                if (text.rfind("event: ", 0) == 0 && nl != std::string::npos &&
                    text.compare(nl + 1, 6, "data: ") == 0) {
                    f.event = text.substr(7, nl - 7);
                    f.data = text.substr(nl + 7);
                } else {
                    f.event = "?";
                    f.data = text;
                }
                return f;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readChunk(left))
                return std::nullopt;
        }
    }

    // The next frame past any NIC sample other than ours: the sampler
    // publishes the sample it takes at start even while switched off, and on
    // a slow machine that may come after the stream opened.
    std::optional<Frame> nextPastSamples(const std::string& ours = {}) {
        auto f = next();
        while (f && f->event == "nic_realtime" && f->data != ours)
            f = next();
        return f;
    }

    void close() { conn_.close(); }
    bool send(const std::string& data) { return conn_.send(data); }

private:
    bool readChunk(std::chrono::milliseconds max) {
        std::string line = conn_.readUntil("\r\n", max);
        if (line.size() < 3 || line.compare(line.size() - 2, 2, "\r\n") != 0)
            return false;
        std::size_t n = std::stoul(line, nullptr, 16);
        if (n == 0)
            return false;
        std::string data;
        while (data.size() < n + 2) {
            std::string part = conn_.readUntil("\r\n", max);
            if (part.empty())
                return false;
            data += part;
        }
        body_ += data.substr(0, n);
        return true;
    }

    RawConn conn_;
    std::string head_;
    std::string body_;
};

std::string encode(const base::Json& j) {
    auto t = base::EncodeJSON(j);
    return t.ok() ? *t : std::string("<unencodable>");
}

// The service and the API routes in this process, so that a test can publish
// on the feeds and look at their lists.
struct InProcess {
    TempDir dir;
    std::shared_ptr<probe::Service> service;
    std::shared_ptr<api::Handler> handler;
    httpd::Router router;
    std::unique_ptr<FakeHttp> http;

    InProcess() {
        auto cfg = probe::DefaultConfig();
        cfg.DataDir = dir.path();
        // The NIC sampler stays off, so that past its start-up sample only
        // the test publishes.
        dir.write("settings.json", R"({"nic_realtime_enabled": false})");
        service = probe::NewService(cfg);
        handler = api::NewHandler(service);
        handler->Register(router);
        http = std::make_unique<FakeHttp>(router);
    }
    ~InProcess() {
        http.reset();
        service->Close();
    }
    int port() const { return http->port(); }
    std::size_t subscribers() const {
        return service->components().feeds.summary.Subscribers() +
               service->components().feeds.notifications.Subscribers() + service->components().feeds.nic.Subscribers() +
               service->components().feeds.lan.Subscribers();
    }
    bool allSubscribed(std::size_t n) const {
        return service->components().feeds.summary.Subscribers() == n &&
               service->components().feeds.notifications.Subscribers() == n &&
               service->components().feeds.nic.Subscribers() == n && service->components().feeds.lan.Subscribers() == n;
    }
    // Seeds the notification ring as the hub keeps it.
    void keep(std::vector<probe::NotificationEvent> events) {
        service->components().notify.keepAsIsForTest(std::move(events));
    }
};

probe::NotificationEvent event(std::int64_t id) {
    probe::NotificationEvent e;
    e.ID = id;
    e.Kind = "lan_device_online";
    e.Severity = "info";
    e.Title = "设备上线 <" + std::to_string(id) + ">";
    e.Body = "第一行\n第二行";
    e.CreatedAt = "2024-05-01 08:00:0" + std::to_string(id % 10);
    return e;
}

probe::RealtimeNetStats nicSample(const std::string& stamp) {
    probe::RealtimeNetStats s;
    s.Timestamp = stamp;
    probe::NICThroughput n;
    n.Name = "eth0";
    n.Present = true;
    n.OperState = "up";
    n.RxBps = 1250;
    n.TxBps = 42;
    n.RxTotal = 1 << 20;
    n.TxTotal = 4096;
    n.Timestamp = stamp;
    s.NICs.push_back(n);
    return s;
}

}  // namespace

TEST(EventStream, ServerSendsTheCurrentSummaryThenEachNewOne) {
    // The NIC sampler off from the start, so that only summaries arrive: one
    // switched off later may still publish the sample it was taking.
    TempDir data;
    data.write("settings.json", R"({"nic_realtime_enabled": false})");
    ServerProc s({.env = {{"DATA_DIR", data.path()}}});
    ASSERT_TRUE(s.proc().running()) << s.proc().output();
    // Connecting right as the start-up refresh is stored must not bring it twice.
    ASSERT_TRUE(Eventually([&] { return s.get("/healthz")->body.find("\"ready\":true") != std::string::npos; }, 10s));

    StreamClient c(s.port());
    ASSERT_TRUE(c.headerOK()) << c.head();
    std::string head = base::ToLowerASCII(c.head());
    EXPECT_NE(head.find("\r\ncontent-type: text/event-stream\r\n"), std::string::npos) << c.head();
    EXPECT_NE(head.find("\r\ncache-control: no-store\r\n"), std::string::npos);
    EXPECT_NE(head.find("\r\nconnection: keep-alive\r\n"), std::string::npos);
    EXPECT_NE(head.find("\r\nx-accel-buffering: no\r\n"), std::string::npos);

    auto first = c.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->event, "summary");
    auto summary = s.get("/api/v1/summary");
    ASSERT_TRUE(summary.ok());
    EXPECT_EQ(first->data + "\n", summary->body);

    // A full refresh publishes what it stored.
    auto run = s.request({.method = "POST", .target = "/api/v1/probe/run"});
    ASSERT_TRUE(run.ok());
    auto second = c.nextPastSamples();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->event, "summary");
    EXPECT_EQ(second->data + "\n", run->body);

    // A website refresh sends nothing: the next frame is the next full refresh.
    ASSERT_TRUE(s.request({.method = "POST", .target = "/api/v1/connectivity/websites/run"}).ok());
    auto again = s.request({.method = "POST", .target = "/api/v1/probe/run"});
    ASSERT_TRUE(again.ok());
    auto third = c.nextPastSamples();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->data + "\n", again->body);
}

TEST(EventStream, EveryFeedHasItsFrame) {
    InProcess p;
    StreamClient c(p.port());
    ASSERT_TRUE(c.headerOK()) << c.head();
    auto first = c.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->event, "summary");
    EXPECT_EQ(first->data, encode(probe::ToJSON(p.service->GetSummary())));

    probe::Summary sum;
    sum.GeneratedAt = "2024-05-01 08:00:00";
    sum.Ready = true;
    sum.NetworkInfo.NAT.Note = "a <note> & more";
    auto note = event(7);
    auto nic = nicSample("2024-05-01 08:00:01");
    probe::LANDeviceSnapshot lan;
    lan.GeneratedAt = "2024-05-01 08:00:02";
    probe::LANDevice d;
    d.IP = "192.168.1.20";
    d.MAC = "aa:bb:cc:dd:ee:ff";
    d.Status = "online";
    d.SeenCount = 1;
    lan.Devices.push_back(d);
    lan.Online = 1;

    struct Case {
        const char* event;
        std::function<void()> publish;
        std::string data;
    };
    const std::vector<Case> cases = {
        {"summary", [&] { p.service->components().feeds.summary.Broadcast(sum); }, encode(probe::ToJSON(sum))},
        {"notification", [&] { p.service->components().feeds.notifications.Broadcast(note); },
         encode(probe::ToJSON(note))},
        {"nic_realtime", [&] { p.service->components().feeds.nic.Broadcast(nic); }, encode(probe::ToJSON(nic))},
        {"lan_devices", [&] { p.service->components().feeds.lan.Broadcast(lan); }, encode(probe::ToJSON(lan))},
    };
    const std::string ours = cases[2].data;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.event);
        k.publish();
        auto f = c.nextPastSamples(ours);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->event, k.event);
        EXPECT_EQ(f->data, k.data);
        EXPECT_EQ(f->data.find('<'), std::string::npos);
        EXPECT_EQ(f->data.find('\n'), std::string::npos);
    }
    EXPECT_NE(cases[0].data.find("\\u003cnote\\u003e \\u0026 more"), std::string::npos);
}

TEST(EventStream, SinceReplaysKeptNotifications) {
    // The ring is seeded as the notification hub keeps it; the marker sample
    // published after the first frame comes after every replayed frame, so
    // the frames before it are exactly the replay.
    struct Case {
        const char* query;
        std::vector<std::int64_t> replayed;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"?since=0", {1, 2, 3}},
        {"?since=1", {2, 3}},
        {"?since=%2B1", {2, 3}},
        {"?since=+1", {}},  // "+" in a query is a blank
        {"?since=3", {}},
        {"?since=-1", {}},
        {"?since=abc", {}},
        {"?since=", {}},
        {"?since=%201", {}},
        {"?since=99999999999999999999", {}},
        {"?since=-99999999999999999999", {}},
        {"?since=2&since=0", {3}},
    };
    InProcess p;
    p.keep({event(1), event(2), event(3)});
    const std::string marker = encode(probe::ToJSON(nicSample("marker")));
    for (const auto& k : cases) {
        SCOPED_TRACE(k.query);
        StreamClient c(p.port(), std::string("/api/v1/events") + k.query);
        ASSERT_TRUE(c.headerOK()) << c.head();
        auto first = c.next();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->event, "summary");
        ASSERT_TRUE(Eventually([&] { return p.allSubscribed(1); }, 5s));
        p.service->components().feeds.nic.Broadcast(nicSample("marker"));
        std::vector<std::int64_t> got;
        for (;;) {
            auto f = c.nextPastSamples(marker);
            ASSERT_TRUE(f);
            if (f->event == "nic_realtime")
                break;
            ASSERT_EQ(f->event, "notification");
            auto j = base::DecodeJSON(f->data);
            ASSERT_TRUE(j.ok());
            got.push_back((*j)["id"].get<std::int64_t>());
        }
        EXPECT_EQ(got, k.replayed);
        c.close();
        ASSERT_TRUE(Eventually([&] { return p.subscribers() == 0; }, 5s));
    }
}

TEST(EventStream, ASlowReaderNeverHoldsUpAPublisher) {
    InProcess p;
    StreamClient slow(p.port());
    StreamClient fast(p.port());
    ASSERT_TRUE(slow.next());
    ASSERT_TRUE(fast.next());
    ASSERT_TRUE(Eventually([&] { return p.allSubscribed(2); }, 5s));

    // Summaries of 64 KiB each: the slow reader's socket buffers hold only a
    // few, the rest would have to wait in its queue, which keeps 4.
    probe::Summary big;
    big.Ready = true;
    probe::TargetResult t;
    t.Name = std::string(64 * 1024, 'n');
    big.WebsiteConnectivity.Domestic = std::vector<probe::TargetResult>{t};
    // The server ends a connection whose writes make no progress for a
    // minute, so the slow reader must read again well before that: publishing
    // stops at 2000 summaries, or after 30 s once 400 (far more than its
    // buffers hold) have gone out.
    const int most = 2000;
    const auto until = std::chrono::steady_clock::now() + 30s;
    std::atomic<int> fastGot{0};
    std::atomic<int> published{most};  // final once publishing is over
    std::atomic<bool> publishing{true};
    std::atomic<bool> readerDone{false};
    std::thread reader([&] {
        auto last = std::chrono::steady_clock::now();
        while (publishing.load() || fastGot.load() < published.load()) {
            auto f = fast.next(1s);
            if (!f) {
                if (std::chrono::steady_clock::now() - last > 20s)
                    break;
                continue;
            }
            last = std::chrono::steady_clock::now();
            // The sampler's start-up sample may reach a stream opened early.
            if (f->event == "nic_realtime")
                continue;
            fastGot++;
        }
        readerDone = true;
    });
    int sent = 0;
    for (; sent < most && (sent < 400 || std::chrono::steady_clock::now() < until); ++sent) {
        big.GeneratedAt = std::to_string(sent);
        p.service->components().feeds.summary.Broadcast(big);
        // Keep pace with the fast reader so that its own queue never overflows.
        while (fastGot.load() < sent - 2 && !readerDone.load())
            std::this_thread::yield();
    }
    published = sent;
    publishing = false;
    reader.join();
    // Every publication went out while the slow reader read nothing.
    EXPECT_EQ(fastGot.load(), sent);

    // Now the slow reader reads again: it gets what reached it, far fewer
    // frames, and then the summaries published from now on. A publication
    // that finds its queue still full is lost, so "after" is sent until one
    // gets through.
    int slowGot = 0;
    bool gotAfter = false;
    big.GeneratedAt = "after";
    for (int tries = 0; tries < 100 && !gotAfter; ++tries) {
        p.service->components().feeds.summary.Broadcast(big);
        while (auto f = slow.next(500ms)) {
            if (f->event == "nic_realtime")
                continue;
            ASSERT_EQ(f->event, "summary");
            if (f->data.find("\"generated_at\":\"after\"") != std::string::npos) {
                gotAfter = true;
                break;
            }
            slowGot++;
        }
    }
    EXPECT_TRUE(gotAfter);
    EXPECT_LT(slowGot, sent / 4) << "the slow reader got " << slowGot << " of " << sent;
}

TEST(EventStream, ClientsThatLeaveAreUnsubscribed) {
    InProcess p;
    for (int i = 0; i < 1000; ++i) {
        StreamClient c(p.port());
        auto f = c.next();
        ASSERT_TRUE(f) << "round " << i;
        ASSERT_EQ(f->event, "summary");
        // Every other client leaves while a publication is on its way.
        if (i % 2 == 1)
            p.service->components().feeds.summary.Broadcast(p.service->GetSummary());
        c.close();
    }
    EXPECT_TRUE(Eventually([&] { return p.subscribers() == 0; }, 10s))
        << p.service->components().feeds.summary.Subscribers() << " "
        << p.service->components().feeds.notifications.Subscribers() << " "
        << p.service->components().feeds.nic.Subscribers() << " " << p.service->components().feeds.lan.Subscribers();

    // With several open at once, each subscribes once to each feed.
    {
        std::vector<std::unique_ptr<StreamClient>> open;
        for (int i = 0; i < 5; ++i) {
            open.push_back(std::make_unique<StreamClient>(p.port()));
            ASSERT_TRUE(open.back()->next());
        }
        EXPECT_TRUE(Eventually([&] { return p.allSubscribed(5); }, 5s));
    }
    EXPECT_TRUE(Eventually([&] { return p.subscribers() == 0; }, 10s));
}

TEST(EventStream, OtherMethodsOpenTheSameStream) {
    InProcess p;
    for (const char* method : {"POST", "DELETE"}) {
        SCOPED_TRACE(method);
        RawConn conn("127.0.0.1", p.port());
        conn.send(std::string(method) + " /api/v1/events HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
        std::string got = conn.readUntil("event: summary\ndata: ", 10s);
        EXPECT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << got;
        EXPECT_NE(got.find("event: summary\ndata: "), std::string::npos) << got;
    }
}

TEST(EventStream, PushedNotificationsGoLiveAndAreReplayedBySince) {
    InProcess p;
    auto on = p.service->GetMutableSettings();
    on.NotificationsEnabled = true;
    on.ClientNotificationEnabled = false;
    on.BarkEnabled = true;  // without a key: no channel delivers
    EXPECT_TRUE(p.service->applyMutableSettings(false, on).ok());

    StreamClient live(p.port());
    ASSERT_TRUE(live.next());
    ASSERT_TRUE(Eventually([&] { return p.allSubscribed(1); }, 5s));
    p.service->components().notify.push("lan_interface_down", "warn", "网口断开 <eth0>", "第一行\n第二行");
    p.service->components().notify.push("lan_interface_up", "info", "网口恢复", "eth0");
    auto kept = p.service->components().notify.since(0);
    ASSERT_EQ(kept.size(), 2u);
    for (const auto& e : kept) {
        auto f = live.nextPastSamples();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->event, "notification");
        EXPECT_EQ(f->data, encode(probe::ToJSON(e)));
    }

    StreamClient replay(p.port(), "/api/v1/events?since=1");
    ASSERT_TRUE(replay.next());
    auto f = replay.nextPastSamples();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->event, "notification");
    EXPECT_EQ(f->data, encode(probe::ToJSON(kept[1])));

    auto hp = "127.0.0.1:" + std::to_string(p.port());
    auto all = Get(hp, "/api/v1/notifications/events");
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all->body,
              "{\"events\":[" + encode(probe::ToJSON(kept[0])) + "," + encode(probe::ToJSON(kept[1])) + "]}\n");
    auto after = Get(hp, "/api/v1/notifications/events?since=1");
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->body, "{\"events\":[" + encode(probe::ToJSON(kept[1])) + "]}\n");
    auto none = Get(hp, "/api/v1/notifications/events?since=2");
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->body, "{\"events\":[]}\n");
}

namespace {

// Connections the server holds on its port, as the kernel lists them: an
// entry with an inode belongs to an open descriptor.
std::size_t openConns(int pid, int port) {
    std::size_t n = 0;
    for (const char* table : {"tcp", "tcp6"}) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/net/" + table);
        std::string line;
        std::getline(f, line);
        while (std::getline(f, line)) {
            std::istringstream in(line);
            std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
            in >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
            auto colon = local.rfind(':');
            if (colon == std::string::npos || state == "0A" || inode == "0")
                continue;
            if (std::stoi(local.substr(colon + 1), nullptr, 16) == port)
                ++n;
        }
    }
    return n;
}

int threads(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("Threads:", 0) == 0)
            return std::atoi(line.c_str() + 8);
    return -1;
}

}  // namespace

// A client that sends one byte more after its request and then leaves ends
// its stream at once, without waiting for the next event.
TEST(EventStream, ClientsThatSendMoreAndLeaveEndTheirStreams) {
    ServerProc srv;
    constexpr int kClients = 20;
    auto open = [&] {
        std::vector<std::unique_ptr<StreamClient>> cs;
        for (int i = 0; i < kClients; ++i) {
            cs.push_back(std::make_unique<StreamClient>(srv.port()));
            EXPECT_TRUE(cs.back()->next()) << i;
        }
        return cs;
    };
    int pid = srv.proc().pid();
    auto leavers = open();
    EXPECT_EQ(openConns(pid, srv.port()), static_cast<std::size_t>(kClients));
    int busyThreads = threads(pid);
    for (auto& c : leavers)
        ASSERT_TRUE(c->send("x"));
    std::this_thread::sleep_for(200ms);
    leavers.clear();
    EXPECT_TRUE(Eventually([&] { return openConns(pid, srv.port()) == 0; }, 3s))
        << openConns(pid, srv.port()) << " connections still held";
    // Their workers are free again: as many new streams need no new threads.
    auto next = open();
    EXPECT_LE(threads(pid), busyThreads + 4) << "threads with the first streams open: " << busyThreads;
}
