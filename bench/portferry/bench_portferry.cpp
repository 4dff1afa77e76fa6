// How much portferry costs: small JSON requests per second and the rate of a
// 64 MiB download, through portferry and straight to the server, as ratios;
// its CPU time per small request, and its wake-ups while idle.
//
// Runs in a network namespace of its own; portferry sits in a second one whose
// default route leads back over a veth, as in a container network.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "children.hpp"
#include "kit/kit.hpp"
#include "kit/netns.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kGateway = "10.78.0.1";
constexpr const char* kFerryAddr = "10.78.0.2";
constexpr int kFerryPort = 18080;
constexpr std::size_t kBig = 64u << 20;
constexpr int kIdleSeconds = 5;
constexpr int kRunSeconds = 3;  // each requests-per-second run

// Context switches, voluntary and not, over every thread of the process.
long long switches(int pid) {
    long long n = 0;
    std::string base = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = ::opendir(base.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            std::ifstream f(base + "/" + e->d_name + "/status");
            std::string line;
            while (std::getline(f, line))
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                    n += std::atoll(line.c_str() + line.find(':') + 1);
        }
        ::closedir(d);
    }
    return n;
}

// Runs fn on a thread inside the named `ip netns`.
void inNetns(const std::string& ns, const std::function<void()>& fn) {
    std::thread t([&] {
        int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
            std::fprintf(stderr, "setns %s: %s\n", ns.c_str(), std::strerror(errno));
            if (fd >= 0)
                ::close(fd);
            return;
        }
        ::close(fd);
        fn();
    });
    t.join();
}

int dial(const char* host, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host, &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// One GET on a kept-alive connection; the body is counted, not kept. -1 on failure.
long long getOnce(int fd, const std::string& path, std::vector<char>& buf) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
        return -1;
    std::string head;
    std::size_t end;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0)
            return -1;
        head.append(buf.data(), static_cast<std::size_t>(n));
    }
    auto cl = head.find("Content-Length: ");
    if (cl == std::string::npos)
        cl = head.find("content-length: ");
    if (cl == std::string::npos)
        return -1;
    long long want = std::atoll(head.c_str() + cl + 16);
    long long have = static_cast<long long>(head.size() - end - 4);
    while (have < want) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0)
            return -1;
        have += n;
    }
    return have;
}

// Requests per second over kept-alive connections, with wrk when installed.
double requestsPerSecond(const std::string& ns, const std::string& host, int port) {
    const std::string url = "http://" + host + ":" + std::to_string(port) + "/small";
    if (::access("/usr/bin/wrk", X_OK) == 0) {
        std::string out = kit::ShOut("ip netns exec " + ns + " /usr/bin/wrk -t2 -c32 -d" + std::to_string(kRunSeconds) +
                                     "s " + url + " 2>/dev/null");
        auto at = out.find("Requests/sec:");
        if (at != std::string::npos)
            return std::atof(out.c_str() + at + 13);
        std::fprintf(stderr, "wrk gave no rate, measuring with the built-in client\n");
    }
    std::atomic<long long> done{0};
    inNetns(ns, [&] {
        std::vector<std::thread> ts;
        auto until = Clock::now() + std::chrono::seconds(kRunSeconds);
        for (int i = 0; i < 8; ++i)
            ts.emplace_back([&] {
                std::vector<char> buf(64 * 1024);
                int fd = dial(host.c_str(), port);
                while (fd >= 0 && Clock::now() < until) {
                    if (getOnce(fd, "/small", buf) < 0)
                        break;
                    done.fetch_add(1);
                }
                if (fd >= 0)
                    ::close(fd);
            });
        for (auto& t : ts)
            t.join();
    });
    return static_cast<double>(done.load()) / kRunSeconds;
}

// Best of three 64 MiB downloads, in MiB/s.
double downloadRate(const std::string& ns, const std::string& host, int port) {
    double best = 0;
    inNetns(ns, [&] {
        std::vector<char> buf(256 * 1024);
        for (int i = 0; i < 3; ++i) {
            int fd = dial(host.c_str(), port);
            if (fd < 0)
                return;
            auto t0 = Clock::now();
            long long got = getOnce(fd, "/big", buf);
            double secs = std::chrono::duration<double>(Clock::now() - t0).count();
            ::close(fd);
            if (got != static_cast<long long>(kBig))
                return;
            best = std::max(best, static_cast<double>(got) / (1 << 20) / secs);
        }
    });
    return best;
}

}  // namespace

// The one argument, when given, names another portferry binary to measure.
int main(int argc, char** argv) {
    if (std::string why; !kit::EnterPrivateNetwork(true, &why)) {
        std::fprintf(stderr, "bench_portferry: %s\n", why.c_str());
        return 1;
    }
    // The namespace's name carries this process id, added by kit::Netns.
    kit::Netns ferryNs("pfbench");
    const std::string ns = ferryNs.name();
    kit::Veth("pfbn0", ns, "pfbh0", "");
    kit::Sh(std::string("ip addr add ") + kGateway + "/24 dev pfbh0 && ip link set pfbh0 up");
    ferryNs.sh(std::string("ip addr add ") + kFerryAddr +
               "/24 dev pfbn0 && ip link set pfbn0 up && ip route add default via " + kGateway);

    const std::string small = "{\"status\":\"ok\",\"ready\":true,\"time\":\"2024-05-01 13:04:05\"}\n";
    const std::string block(64 * 1024, 'x');
    kit::FakeHttp up(
        [&](httpd::Request& r, httpd::ResponseWriter& w) {
            if (r.path == "/big") {
                w.Header().set(httpd::Field::content_type, "application/octet-stream");
                w.Header().set(httpd::Field::content_length, std::to_string(kBig));
                w.WriteHeader(200);
                for (std::size_t sent = 0; sent < kBig; sent += block.size())
                    if (!w.Write(block))
                        return;
                return;
            }
            w.Header().set(httpd::Field::content_type, "application/json; charset=utf-8");
            w.WriteHeader(200);
            w.Write(small);
        },
        kGateway);

    kit::Process::Options o;
    o.args = {argc > 1 ? argv[1] : kit::PortferryBin()};
    o.env = {{"LISTEN_PORT", std::to_string(kFerryPort)}, {"TARGET_PORT", std::to_string(up.port())}};
    o.netns = ns;
    kit::Process ferry(o);
    if (!ferry.waitForOutput("listening", 10s)) {
        std::fprintf(stderr, "portferry did not start:\n%s", ferry.output().c_str());
        return 1;
    }
    std::this_thread::sleep_for(100ms);

    std::printf("portferry benchmark: clients in portferry's namespace, server across a veth, %u CPUs\n",
                std::thread::hardware_concurrency());
    std::fflush(stdout);
    long long before = switches(ferry.pid());
    std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
    std::printf("idle        wake-ups over all threads in %d s: %lld\n", kIdleSeconds, switches(ferry.pid()) - before);
    std::fflush(stdout);
    double rpsDirect = requestsPerSecond(ns, kGateway, up.port());
    double cpu0 = benchkit::processCPUSeconds(ferry.pid());
    double rpsFerry = requestsPerSecond(ns, "127.0.0.1", kFerryPort);
    double served = rpsFerry * kRunSeconds;
    double cpu = benchkit::processCPUSeconds(ferry.pid()) - cpu0;
    std::printf("small JSON  requests/s  direct %10.0f  via portferry %10.0f  ratio %.2f\n", rpsDirect, rpsFerry,
                rpsDirect > 0 ? rpsFerry / rpsDirect : 0.0);
    if (served > 0)
        std::printf("small JSON  portferry CPU per request %.1f us\n", cpu * 1e6 / served);
    std::fflush(stdout);
    double dlDirect = downloadRate(ns, kGateway, up.port());
    double dlFerry = downloadRate(ns, "127.0.0.1", kFerryPort);
    std::printf("64 MiB GET  MiB/s       direct %10.0f  via portferry %10.0f  ratio %.2f\n", dlDirect, dlFerry,
                dlDirect > 0 ? dlFerry / dlDirect : 0.0);
    if (!ferry.running())
        std::printf("portferry ended during the run:\n%s", ferry.output().c_str());
    return 0;
}
