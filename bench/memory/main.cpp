// Resident size of the built server at start and after a burst of hostile
// and oversized requests on loopback (huge headers, fields too large for the
// header container, bodies past their limits, large uploads), printed with
// the ratio to the start figure. Runs in a private network namespace holding
// only loopback. Prints numbers; asserts nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "children.hpp"
#include "kit/netns.hpp"

namespace {

using namespace benchkit;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kServerBin = VANTORO_SERVER_BIN;
constexpr int kPort = 21500;
constexpr int kClients = 16;
// With 16 clients, 40 rounds and 8 kinds, a full burst is 5120 requests.
constexpr int kRounds = 40;  // per client; each round sends every kind once
// Checked only before a new round, so a round already begun is finished even when the limit has
// passed.
constexpr auto kBurstLimit = 120s;

int dial() {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    // Keeps a silent server from holding a client thread for more than 5 s in one call.
    timeval tv{5, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kPort);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// Sends the request and reads until the server closes; the status, or 0.
int exchange(const std::string& req) {
    int s = dial();
    if (s < 0)
        return 0;
    std::size_t off = 0;
    while (off < req.size()) {
        ssize_t n = ::send(s, req.data() + off, req.size() - off, MSG_NOSIGNAL);
        // A failed send does not end the exchange. The server may refuse a large request early and
        // stop reading, and its answer can still be waiting to be received.
        if (n <= 0)
            break;
        off += static_cast<std::size_t>(n);
    }
    ::shutdown(s, SHUT_WR);
    std::string got;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(s, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        // Everything is read, but storing stops once 64 bytes are held, so got never exceeds 63 +
        // 4096 bytes. The status line is all that is needed from it.
        if (got.size() < 64)
            got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(s);
    // Skip interim answers.
    std::size_t at = 0;
    // An interim 100 answer comes before the real one. at moves past its blank line, and a 100
    // with no complete header counts as no answer.
    while (got.compare(at, 12, "HTTP/1.1 100") == 0) {
        auto end = got.find("\r\n\r\n", at);
        if (end == std::string::npos)
            return 0;
        at = end + 4;
    }
    return got.compare(at, 5, "HTTP/") == 0 ? std::atoi(got.c_str() + at + 9) : 0;
}

// Builds each request once as a complete byte string. The order matters only in that clients start
// at different places in it.
std::vector<std::string> hostileRequests() {
    std::vector<std::string> out;
    auto get = [](const std::string& target, const std::string& extra) {
        return "GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + extra + "\r\n";
    };
    std::string many;
    // Each line holds about 8 KB, so the loop stops after 116 lines with 929398 bytes. The request
    // that uses the block twice carries 1858796 bytes of such headers.
    for (int i = 0; many.size() < 900 * 1024; ++i)
        many += "X-Pad-" + std::to_string(i) + ": " + std::string(8000, 'p') + "\r\n";
    out.push_back(get("/healthz", many));                                      // large but allowed
    out.push_back(get("/healthz", many + many));                               // past the header limit
    out.push_back(get("/healthz", "X: " + std::string(65534, 'v') + "\r\n"));  // field too large
    out.push_back(get("/index.html?q=" + std::string(70000, 'q'), ""));        // Location too large
    // An opening brace, spaces and a closing brace form a valid empty JSON object of 307200 bytes,
    // so only its size can be objected to.
    std::string settings(300 * 1024, ' ');
    settings.front() = '{';
    settings.back() = '}';
    out.push_back("PUT /api/v1/settings HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: " +
                  std::to_string(settings.size()) + "\r\n\r\n" + settings);  // past its body limit
    std::string upload(4 << 20, 'u');
    out.push_back("POST /api/v1/speed/local/upload HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: " +
                  std::to_string(upload.size()) + "\r\n\r\n" + upload);
    std::string chunked =
        "POST /api/v1/speed/local/upload HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    // Chunk sizes are hexadecimal: 100000 is 1048576, exactly the 1 << 20 bytes that follow.
    // Changing one without the other would break the framing.
    for (int i = 0; i < 4; ++i)
        chunked += "100000\r\n" + std::string(1 << 20, 'c') + "\r\n";
    chunked += "0\r\nX: " + std::string(65534, 't') + "\r\n\r\n";  // a trailer too large
    out.push_back(chunked);
    // Announces 9000000 bytes but sends 1048576. The write side is then shut down in exchange, so
    // the server sees the end of the stream in the middle of the body.
    out.push_back("POST /api/v1/speed/local/upload HTTP/1.1\r\nHost: t\r\nContent-Length: 9000000\r\n\r\n" +
                  std::string(1 << 20, 'e'));  // cut short
    return out;
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("== server memory after hostile traffic (private network namespace, loopback only)\n");
    if (!startServerBench(kServerBin))
        return 0;
    std::string dir = serverBenchDir("memory");
    if (dir.empty())
        return 0;
    std::vector<std::string> env = benchEnv();
    env.push_back("PORT=" + std::to_string(kPort));
    env.push_back("DATA_DIR=" + dir + "/data");
    Child srv = spawn("server", {kServerBin}, dir, env, dir + "/server.log");
    if (!waitAnswers200(srv, kPort, 10s)) {
        std::printf("server did not answer /healthz; see %s\n", dir.c_str());
        stop(srv);
        return 0;
    }
    std::this_thread::sleep_for(2s);  // let the start-up collection settle
    // The baseline for both ratios, so it has to be taken before the first client starts.
    long start = residentKiB(srv.pid);

    // Shared by all clients without a lock, which works because nobody changes it after this point
    // and the threads are joined before main returns.
    auto reqs = hostileRequests();
    std::atomic<long> sent{0}, answered{0};
    auto began = Clock::now();
    std::vector<std::thread> ts;
    for (int c = 0; c < kClients; ++c)
        ts.emplace_back([&, c] {
            for (int r = 0; r < kRounds && Clock::now() - began < kBurstLimit; ++r)
                for (std::size_t i = 0; i < reqs.size(); ++i) {
                    ++sent;
                    // The client number shifts the starting kind: client 0 begins with kind 0 and
                    // client 9 with (0 + 9) % 8 = 1. Different kinds are therefore in flight at
                    // the same time.
                    if (exchange(reqs[(i + static_cast<std::size_t>(c)) % reqs.size()]) != 0)
                        ++answered;
                }
        });
    // A plain long is enough because only the sampler touches it while running, and main reads it
    // after the join. done is read and written by two threads at once and so has to be atomic.
    long peak = 0;
    std::atomic<bool> done{false};
    std::thread sampler([&] {
        while (!done) {
            // Sampled about every 50 ms, so a shorter spike can go unnoticed.
            peak = std::max(peak, residentKiB(srv.pid));
            std::this_thread::sleep_for(50ms);
        }
    });
    for (auto& t : ts)
        t.join();
    // Set only after all clients have ended, so the sampler covers the burst to its end.
    done = true;
    sampler.join();
    double burst = std::chrono::duration<double>(Clock::now() - began).count();
    std::this_thread::sleep_for(2s);
    long after = residentKiB(srv.pid);
    // Asked before stop, since it tells whether the server survived the burst. The answer also
    // decides whether the logs are kept.
    bool alive = answers200(kPort);
    stop(srv);

    auto mib = [](long k) { return k / 1024.0; };
    std::printf("\n%-46s %10s %10s\n", "measure", "RSS", "x start");
    std::printf("%-46s %8.1f MiB %9s\n", "at start (2 s after the first /healthz)", mib(start), "1.00x");
    // A start figure of 0 would make the ratio a division by zero, so 0.00x is printed instead.
    std::printf("%-46s %8.1f MiB %9.2fx\n", "peak during the burst", mib(peak), start > 0 ? double(peak) / start : 0);
    std::printf("%-46s %8.1f MiB %9.2fx\n", "2 s after the burst", mib(after), start > 0 ? double(after) / start : 0);
    std::printf("\n%ld requests (%zu kinds, %d clients), %ld answered, in %.1f s; server %s afterwards\n", sent.load(),
                reqs.size(), kClients, answered.load(), burst, alive ? "answered" : "did NOT answer");
    std::printf("goal: back within 2x the start figure\n");
    std::error_code ec;
    if (alive)
        std::filesystem::remove_all(dir, ec);
    else
        std::printf("logs kept in %s\n", dir.c_str());
    return 0;
}
