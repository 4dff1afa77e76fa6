// Many clients that trickle request bodies into the server binary: what they
// cost it while they wait, and that each still gets its answer.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "kit/kit.hpp"

using namespace kit;

namespace {

// Whether the server has read everything sent on its n established
// connections (no bytes wait in their receive queues).
bool allRead(int port, std::size_t n) {
    std::string out = ShOut("ss -Htn state established '( sport = :" + std::to_string(port) + " )'");
    std::size_t conns = 0;
    std::size_t pos = 0;
    while (pos < out.size()) {
        auto eol = out.find('\n', pos);
        std::string line = out.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
        pos = eol == std::string::npos ? out.size() : eol + 1;
        if (line.empty())
            continue;
        ++conns;
        if (std::stol(line) != 0)
            return false;
    }
    return conns == n;
}

struct Trickler {
    std::unique_ptr<RawConn> conn;
    std::string rest;  // the body still to send
    std::string path;
};

// Raises this process's descriptor limit to its hard limit; returns it, 0 on failure.
rlim_t raiseDescriptorLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return 0;
    lim.rlim_cur = lim.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur : 0;
}

}  // namespace

TEST(SlowBodies, TrickledBodiesHoldNoThreadAndLittleMemory) {
    const rlim_t fds = raiseDescriptorLimit();
    constexpr std::size_t kEach = 300;  // per route
    ASSERT_GE(fds, 4 * kEach + 64) << "too few descriptors for the test";

    ServerProc srv;
    ASSERT_TRUE(srv.proc().running());
    auto current = srv.get("/api/v1/settings");
    ASSERT_TRUE(current.ok());
    ASSERT_EQ(current->status, 200);
    // The settings sent back as the page does; a quick PUT tells the answer.
    auto applied = srv.request({.method = "PUT", .target = "/api/v1/settings", .body = current->body});
    ASSERT_TRUE(applied.ok());
    ASSERT_EQ(applied->status, 200);
    const auto expected = base::DecodeJSON(applied->body).value();
    // Padded, as whatever follows the record is not looked at.
    std::string settings = current->body + std::string(200000, ' ');
    constexpr std::size_t kUpload = (1 << 20) + 3;

    std::vector<Trickler> clients;
    for (std::size_t i = 0; i < 2 * kEach; ++i) {
        bool upload = i % 2 == 0;
        std::string body = upload ? std::string(kUpload, 'u') : settings;
        Trickler t;
        t.path = upload ? "/api/v1/speed/local/upload" : "/api/v1/settings";
        t.conn = std::make_unique<RawConn>("127.0.0.1", srv.port());
        ASSERT_TRUE(t.conn->connected()) << i;
        std::string head = (upload ? "POST " : "PUT ") + t.path +
                           " HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Type: application/json\r\n"
                           "Content-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
        ASSERT_TRUE(t.conn->send(head + body.substr(0, 7))) << i;
        t.rest = body.substr(7);
        clients.push_back(std::move(t));
    }
    ASSERT_TRUE(Eventually([&] { return allRead(srv.port(), clients.size()); }, 30000ms));

    const int pid = srv.proc().pid();
    long threads = ProcStatus(pid, "Threads");
    long rssKiB = ProcStatus(pid, "VmRSS");
    std::printf("%zu trickling clients: %ld threads, %ld KiB resident\n", clients.size(), threads, rssKiB);
    EXPECT_GT(threads, 0);
    EXPECT_LT(threads, 48);
    EXPECT_GT(rssKiB, 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Under a sanitizer its shadow memory would count too.
    EXPECT_LT(rssKiB, 64 * 1024);
#endif

    // Everyone else is still served meanwhile.
    auto health = srv.get("/healthz");
    ASSERT_TRUE(health.ok());
    EXPECT_EQ(health->status, 200);
    auto small = srv.request({.method = "POST", .target = "/api/v1/speed/local/upload", .body = "12345"});
    ASSERT_TRUE(small.ok());
    EXPECT_EQ(small->status, 200);
    EXPECT_EQ(base::DecodeJSON(small->body).value()["received_bytes"], 5);

    // The bodies end; each client gets its own answer.
    for (auto& t : clients)
        ASSERT_TRUE(t.conn->send(t.rest)) << t.path;
    std::size_t n = 0;
    for (auto& t : clients) {
        std::string answer = t.conn->readUntilClose(30000ms);
        std::string label = t.path + " #" + std::to_string(n++);
        ASSERT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << label << ": " << answer.substr(0, 200);
        auto body = base::DecodeJSON(answer.substr(answer.find("\r\n\r\n") + 4));
        ASSERT_TRUE(body.ok()) << label;
        if (t.path == "/api/v1/settings")
            EXPECT_EQ(*body, expected) << label;
        else
            EXPECT_EQ((*body)["received_bytes"], kUpload) << label;
    }
}

namespace {

// The most threads the server ran, sampled until stop is set.
struct ThreadPeak {
    std::atomic<bool> stop{false};
    std::atomic<long> peak{0};
    std::thread sampler;
    explicit ThreadPeak(int pid) {
        sampler = std::thread([this, pid] {
            while (!stop.load()) {
                long n = ProcStatus(pid, "Threads");
                if (n > peak.load())
                    peak = n;
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    long finish() {
        stop = true;
        sampler.join();
        return peak.load();
    }
};

}  // namespace

// Many writes at once, each waiting for the one before it (the device file,
// the history, the settings are saved one at a time), or many bodies cut
// short at once: a few threads serve them all from a queue, and the memory
// of the burst goes back.
TEST(Bursts, ConcurrentWritesTakeAFewThreadsAndGiveTheMemoryBack) {
    const rlim_t fds = raiseDescriptorLimit();
    constexpr std::size_t kClients = 600;
    ASSERT_GE(fds, kClients + 64) << "too few descriptors for the test";
    struct Case {
        std::string name, method, path, body;
        bool hangUp;  // send half the body, then every client leaves at once
    };
    const std::vector<Case> cases = {
        {"device notes", "PUT", "/api/v1/lan/devices/meta", R"({"mac":"aa:bb:cc:dd:ee:01","note":"burst"})", false},
        {"local results", "POST", "/api/v1/speed/local/result", R"({"download_mbps":100,"upload_mbps":50,"ping_ms":1})",
         false},
        {"persistent bridges", "POST", "/api/v1/settings/persistent-traffic-bridges",
         R"({"bridge":"br-burst","enabled":true})", false},
        {"truncated bodies", "PUT", "/api/v1/lan/devices/meta", R"({"mac":"aa:bb:cc:dd:ee:01","note":"burst"})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerProc srv;
        const int pid = srv.proc().pid();
        ASSERT_TRUE(srv.get("/healthz").ok());
        // Settled: the first collection's threads have come and gone.
        std::this_thread::sleep_for(1500ms);
        const long rssBefore = ProcStatus(pid, "VmRSS");

        std::vector<std::unique_ptr<RawConn>> conns;
        std::string head = c.method + " " + c.path +
                           " HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Type: application/json\r\n"
                           "Content-Length: " +
                           std::to_string(c.body.size()) + "\r\n\r\n";
        std::string send = c.hangUp ? head + c.body.substr(0, c.body.size() / 2) : head + c.body;
        ThreadPeak peak(pid);
        for (std::size_t i = 0; i < kClients; ++i) {
            conns.push_back(std::make_unique<RawConn>("127.0.0.1", srv.port()));
            ASSERT_TRUE(conns.back()->connected()) << i;
        }
        for (auto& conn : conns)
            ASSERT_TRUE(conn->send(send));
        if (c.hangUp) {
            ASSERT_TRUE(Eventually([&] { return allRead(srv.port(), conns.size()); }, 30000ms));
            for (auto& conn : conns)
                conn->close();
            ASSERT_TRUE(Eventually([&] { return allRead(srv.port(), 0); }, 30000ms));
        } else {
            std::size_t n = 0;
            for (auto& conn : conns) {
                std::string answer = conn->readUntilClose(60000ms);
                ASSERT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << "#" << n << ": " << answer.substr(0, 200);
                ++n;
            }
        }
        long threads = peak.finish();
        conns.clear();
        // Heap handed back once the requests stop, and idle threads end.
        long rssAfter = 0;
        Eventually(
            [&] {
                rssAfter = ProcStatus(pid, "VmRSS");
                return rssAfter < rssBefore + 16 * 1024;
            },
            10000ms);
        std::printf("%s, %zu at once: at most %ld threads; %ld KiB resident before, %ld KiB after\n", c.name.c_str(),
                    kClients, threads, rssBefore, rssAfter);
        EXPECT_LT(threads, 64);
        // Everyone is still served.
        auto health = srv.get("/healthz");
        ASSERT_TRUE(health.ok());
        EXPECT_EQ(health->status, 200);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        EXPECT_LT(rssAfter, rssBefore + 16 * 1024);
#endif
    }
}
