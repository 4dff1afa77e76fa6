// Many clients that trickle request bodies into the server binary, or never
// read its answers: what they cost it while they wait, and that each still
// gets its answer and everyone else is served.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <sstream>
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

// A connection with a small receive buffer that sends one request and then
// reads nothing.
class NonReader {
public:
    NonReader(int port, const std::string& target) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 4096;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string req = "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n";
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
    }
    ~NonReader() { ::close(fd_); }
    NonReader(const NonReader&) = delete;
    NonReader& operator=(const NonReader&) = delete;
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

// How many of the server's established connections hold answer bytes their
// client has not taken.
std::size_t stalledAnswers(int port) {
    std::string out = ShOut("ss -Htn state established '( sport = :" + std::to_string(port) + " )'");
    std::size_t n = 0, pos = 0;
    while (pos < out.size()) {
        auto eol = out.find('\n', pos);
        std::string line = out.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
        pos = eol == std::string::npos ? out.size() : eol + 1;
        std::istringstream fields(line);
        long recvQ = 0, sendQ = 0;
        if (fields >> recvQ >> sendQ && sendQ > 0)
            ++n;
    }
    return n;
}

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

// More stalled downloads and event streams than the server has workers: the
// page's files, the device list and a settings PUT are still answered, the
// stalled answers hold no thread, and the memory goes back once they leave.
TEST(SlowReaders, StalledStreamsHoldNoWorkerAndOthersAreServed) {
    constexpr std::size_t kDownloads = 400, kStreams = 30;
    const rlim_t fds = raiseDescriptorLimit();
    ASSERT_GE(fds, kDownloads + kStreams + 64) << "too few descriptors for the test";
    ServerProc srv;
    const int pid = srv.proc().pid();
    auto current = srv.get("/api/v1/settings");
    ASSERT_TRUE(current.ok());
    ASSERT_EQ(current->status, 200);
    // Settled: the first collection's threads have come and gone.
    std::this_thread::sleep_for(1500ms);
    const long rssBefore = ProcStatus(pid, "VmRSS");

    std::vector<std::unique_ptr<NonReader>> clients;
    for (std::size_t i = 0; i < kDownloads + kStreams; ++i) {
        clients.push_back(std::make_unique<NonReader>(
            srv.port(), i < kDownloads ? "/api/v1/speed/local/download?mb=64" : "/api/v1/events"));
        ASSERT_TRUE(clients.back()->ok()) << i;
    }
    // Every download has begun and is stuck behind its reader.
    std::size_t stalled = 0;
    EXPECT_TRUE(Eventually(
        [&] {
            stalled = stalledAnswers(srv.port());
            return stalled >= kDownloads;
        },
        60000ms))
        << stalled << " stalled";
    long threads = ProcStatus(pid, "Threads");
    EXPECT_LT(threads, 64);

    struct Quick {
        const char* name;
        HttpRequest req;
    };
    const std::vector<Quick> quick = {
        {"page", {.target = "/"}},
        {"health", {.target = "/healthz"}},
        {"device list", {.target = "/api/v1/lan/devices"}},
        {"settings", {.method = "PUT", .target = "/api/v1/settings", .body = current->body}},
        {"local ping", {.target = "/api/v1/speed/local/ping"}},
    };
    for (const auto& q : quick) {
        auto r = srv.request(q.req);
        ASSERT_TRUE(r.ok()) << q.name << ": " << r.error().text();
        EXPECT_EQ(r->status, 200) << q.name;
    }
    // A reading client still downloads its whole answer.
    auto whole = srv.get("/api/v1/speed/local/download?mb=2");
    ASSERT_TRUE(whole.ok()) << whole.error().text();
    EXPECT_EQ(whole->body, std::string(2 << 20, '\0'));

    clients.clear();
    long rssAfter = 0;
    Eventually(
        [&] {
            rssAfter = ProcStatus(pid, "VmRSS");
            return rssAfter < rssBefore + 16 * 1024;
        },
        15000ms);
    std::printf("%zu stalled answers: %ld threads; %ld KiB resident before, %ld KiB after they left\n", stalled,
                threads, rssBefore, rssAfter);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Under a sanitizer its shadow memory would count too.
    EXPECT_LT(rssAfter, rssBefore + 16 * 1024);
#endif
    auto health = srv.get("/healthz");
    ASSERT_TRUE(health.ok());
    EXPECT_EQ(health->status, 200);
}

// Far more push tests waiting on a dead push service than there are threads
// for long requests: the page's files, the device list, a settings PUT and
// the other quick routes are answered at once all the same.
TEST(LongRequests, ClientsHoldingEveryLongSlotKeepNoQuickRouteWaiting) {
    constexpr std::size_t kLong = 300;
    const rlim_t fds = raiseDescriptorLimit();
    ASSERT_GE(fds, 2 * kLong + 64) << "too few descriptors for the test";
    // A push service that never answers: connections reach its accept
    // queue and wait there.
    kit::SilentListener push(1024);
    ServerProc srv;
    const int pid = srv.proc().pid();
    auto current = srv.get("/api/v1/settings");
    ASSERT_TRUE(current.ok());
    ASSERT_EQ(current->status, 200);
    auto settings = base::DecodeJSON(current->body).value();
    settings["bark_server_url"] = "http://127.0.0.1:" + std::to_string(push.port()) + "/";
    settings["bark_device_key"] = "k1";
    auto stored =
        srv.request({.method = "PUT", .target = "/api/v1/settings", .body = base::EncodeJSON(settings).value()});
    ASSERT_TRUE(stored.ok());
    ASSERT_EQ(stored->status, 200);
    // Settled: the first collection's threads have come and gone.
    std::this_thread::sleep_for(1500ms);
    const long threadsBefore = ProcStatus(pid, "Threads");

    std::vector<std::unique_ptr<RawConn>> longs;
    const std::string test =
        "POST /api/v1/notifications/bark/test HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    for (std::size_t i = 0; i < kLong; ++i) {
        longs.push_back(std::make_unique<RawConn>("127.0.0.1", srv.port()));
        ASSERT_TRUE(longs.back()->connected()) << i;
        ASSERT_TRUE(longs.back()->send(test)) << i;
    }
    // The long requests' own threads have grown well past their start.
    long threads = 0;
    ASSERT_TRUE(Eventually(
        [&] {
            threads = ProcStatus(pid, "Threads");
            return threads >= threadsBefore + 40;
        },
        60000ms))
        << threads << " threads, " << threadsBefore << " before";

    struct Quick {
        const char* name;
        HttpRequest req;
    };
    const std::vector<Quick> quick = {
        {"page", {.target = "/"}},
        {"device list", {.target = "/api/v1/lan/devices"}},
        {"settings", {.method = "PUT", .target = "/api/v1/settings", .body = stored->body}},
        {"notification list", {.target = "/api/v1/notifications/events"}},
        {"local speed history", {.target = "/api/v1/speed/local/history"}},
        {"health", {.target = "/healthz"}},
    };
    for (const auto& q : quick) {
        auto req = q.req;
        req.timeout = 8000ms;
        auto r = srv.request(req);
        ASSERT_TRUE(r.ok()) << q.name << ": " << r.error().text();
        EXPECT_EQ(r->status, 200) << q.name;
    }
    std::printf("%zu push tests waiting: %ld threads, %ld before\n", kLong, ProcStatus(pid, "Threads"), threadsBefore);

    // Every push test ends in its own time and is answered with its failure.
    std::size_t n = 0;
    for (auto& c : longs) {
        std::string answer = c->readUntilClose(120000ms);
        EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << "#" << n << ": " << answer.substr(0, 200);
        ++n;
    }
}
