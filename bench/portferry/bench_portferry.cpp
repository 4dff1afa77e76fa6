// How much portferry costs, beside the reverse proxy a user would otherwise
// put there: small JSON requests per second and the rate of a 64 MiB
// download, straight to the server, through portferry and through nginx, as
// ratios; the CPU time of each proxy per small request (and how much of it
// in user space), portferry's wake-ups while idle, each proxy's resident
// size with many idle kept-alive clients, after large headers and after
// waves of clients that come and go, and two attacks: the resident size
// while a client sends a chunk extension that never ends, and the time to
// answer a head of 100,000 fields; and the resident size with 1,000 idle
// upgrade tunnels (a fresh portferry each) and after they close.
//
// Runs in a network namespace of its own (the server's); wrk, portferry and
// nginx sit in a second one whose default route leads back over a veth, as in
// a container network. Both proxies run on the same CPUs, wrk on others.
//
// The one argument, when given, names the portferry binary to measure;
// PORTFERRY_BEFORE names a second one to measure beside it in the same run.
// PROXY_CPUS, WRK_CPUS and SERVER_CPUS (taskset lists) move the pieces;
// MEMORY_ONLY=1 leaves out the rates.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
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
constexpr int kBeforePort = 18081;
constexpr int kNginxPort = 18082;
constexpr std::size_t kBig = 64u << 20;
constexpr int kIdleSeconds = 5;
constexpr int kRunSeconds = 4;  // each requests-per-second run
constexpr int kRounds = 3;      // medians of this many
constexpr const char* kSmallPath = "/api/v1/summary";

std::string envOr(const char* name, const char* def) {
    const char* v = std::getenv(name);
    return v && *v ? v : def;
}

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

// CPU seconds of a process and its children (nginx's workers), and of
// those the seconds in user space.
struct CPUTime {
    double all = 0, user = 0;
};
CPUTime treeCPUSeconds(int pid) {
    CPUTime t;
    auto add = [&t](int p) {
        double u = 0;
        t.all += benchkit::processCPUSeconds(p, &u);
        t.user += u;
    };
    add(pid);
    std::istringstream kids(
        benchkit::readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    int kid;
    while (kids >> kid)
        add(kid);
    return t;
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
    return benchkit::dialTCP(host, port);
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

// Whether a GET of the small path answers, tried for up to limit.
bool answers(const std::string& ns, int port, std::chrono::milliseconds limit) {
    bool ok = false;
    inNetns(ns, [&] {
        std::vector<char> buf(64 * 1024);
        for (auto until = Clock::now() + limit; !ok && Clock::now() < until; std::this_thread::sleep_for(50ms)) {
            int fd = dial("127.0.0.1", port);
            if (fd < 0)
                continue;
            ok = getOnce(fd, kSmallPath, buf) > 0;
            ::close(fd);
        }
    });
    return ok;
}

struct Run {
    double rps = 0;
    long long requests = 0;
};

// One wrk run over kept-alive connections; a zero rate when wrk fails.
Run wrkRun(const std::string& ns, const std::string& host, int port) {
    const std::string url = "http://" + host + ":" + std::to_string(port) + kSmallPath;
    std::string out = kit::ShOut("ip netns exec " + ns + " taskset -c " + envOr("WRK_CPUS", "4-7") +
                                 " /usr/bin/wrk -t4 -c64 -d" + std::to_string(kRunSeconds) + "s " + url + " 2>&1");
    Run r;
    auto at = out.find("Requests/sec:");
    auto in = out.find(" requests in ");
    if (at == std::string::npos || in == std::string::npos || out.find("Non-2xx") != std::string::npos) {
        std::fprintf(stderr, "wrk on %s gave no clean rate:\n%s\n", url.c_str(), out.c_str());
        return r;
    }
    r.rps = std::atof(out.c_str() + at + 13);
    auto lineStart = out.rfind('\n', in);
    r.requests = std::atoll(out.c_str() + (lineStart == std::string::npos ? 0 : lineStart + 1));
    return r;
}

// One 64 MiB download, in MiB/s; 0 on failure.
double downloadOnce(const std::string& ns, const std::string& host, int port) {
    double rate = 0;
    inNetns(ns, [&] {
        std::vector<char> buf(256 * 1024);
        int fd = dial(host.c_str(), port);
        if (fd < 0)
            return;
        auto t0 = Clock::now();
        long long got = getOnce(fd, "/big", buf);
        double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        ::close(fd);
        if (got == static_cast<long long>(kBig))
            rate = static_cast<double>(got) / (1 << 20) / secs;
    });
    return rate;
}

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string spread(const std::vector<double>& v) {
    if (v.empty())
        return "";
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    char b[64];
    std::snprintf(b, sizeof b, "(%.0f-%.0f)", *lo, *hi);
    return b;
}

// One column of the table: where wrk goes and whose CPU time counts.
struct Column {
    std::string name;
    std::string host;
    int port = 0;
    int pid = -1;  // -1: nobody's CPU is counted
    std::vector<double> rps, cpuPerReq, userPerReq, dl;
};

// Resident KiB of a process and its children.
long long treeRSSKiB(int pid) {
    auto one = [](int p) {
        std::istringstream in(benchkit::readFile("/proc/" + std::to_string(p) + "/status"));
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("VmRSS:", 0) == 0)
                return std::atoll(line.c_str() + 6);
        return 0LL;
    };
    long long kib = one(pid);
    std::istringstream kids(
        benchkit::readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    int kid;
    while (kids >> kid)
        kib += one(kid);
    return kib;
}

// n clients that each send one request (with a header field of extra bytes
// when asked) and read its answer, then stay connected.
std::vector<int> clientsWithOneRequest(int port, int n, std::size_t extra, std::vector<char>& buf) {
    std::vector<int> fds;
    std::string big = extra ? "X-Big: " + std::string(extra, 'a') + "\r\n" : "";
    const std::string req = "GET " + std::string(kSmallPath) + " HTTP/1.1\r\nHost: bench\r\n" + big + "\r\n";
    for (int i = 0; i < n; ++i) {
        int fd = dial("127.0.0.1", port);
        if (fd < 0)
            break;
        fds.push_back(fd);
        if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
            continue;
        // The answer's header and (small) body, whatever the status.
        std::string got;
        while (got.find("\r\n\r\n") == std::string::npos) {
            ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
            if (r <= 0)
                break;
            got.append(buf.data(), static_cast<std::size_t>(r));
        }
    }
    return fds;
}

// n clients that each send one request, all before any answer is read, so
// that n are in flight at once; then each answer is read.
std::vector<int> burstOfRequests(int port, int n, std::vector<char>& buf) {
    std::vector<int> fds;
    const std::string req = "GET " + std::string(kSmallPath) + " HTTP/1.1\r\nHost: bench\r\n\r\n";
    for (int i = 0; i < n; ++i) {
        int fd = dial("127.0.0.1", port);
        if (fd < 0)
            break;
        fds.push_back(fd);
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    }
    for (int fd : fds) {
        std::string got;
        while (got.find("\r\n\r\n") == std::string::npos) {
            ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
            if (r <= 0)
                break;
            got.append(buf.data(), static_cast<std::size_t>(r));
        }
    }
    return fds;
}

// Closes with a reset: thousands of closes leave no ports waiting.
void hangUp(std::vector<int>& fds) {
    for (int fd : fds) {
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd);
    }
    fds.clear();
}

struct Memory {
    long long start = 0, idle = 0, bigHeader = 0, waves = 0;  // KiB
};

constexpr int kIdleClients = 5000;
constexpr int kBigHeaderClients = 300;
constexpr std::size_t kBigHeader = 1000 * 1000;
constexpr int kWaves = 12;

Memory memoryOf(const std::string& ns, int port, int pid) {
    Memory m;
    auto settle = [&] {
        std::this_thread::sleep_for(1s);
        return treeRSSKiB(pid);
    };
    inNetns(ns, [&] {
        std::vector<char> buf(64 * 1024);
        m.start = treeRSSKiB(pid);
        auto fds = clientsWithOneRequest(port, kIdleClients, 0, buf);
        m.idle = settle();
        hangUp(fds);
        fds = clientsWithOneRequest(port, kBigHeaderClients, kBigHeader, buf);
        m.bigHeader = settle();
        hangUp(fds);
        for (int i = 0; i < kWaves; ++i) {
            fds = burstOfRequests(port, kIdleClients, buf);
            hangUp(fds);
        }
        std::this_thread::sleep_for(2s);  // past a quiet second
        m.waves = settle();
    });
    return m;
}

constexpr std::size_t kEndlessBytes = 256u << 20;
constexpr int kManyFields = 100000;
constexpr int kTunnels = 1000;

// Resident MiB of the proxy once a chunked POST has sent up to 256 MiB of one
// chunk extension (or was refused before), still connected.
double endlessChunkMiB(const std::string& ns, int port, int pid) {
    long long kib = 0;
    inNetns(ns, [&] {
        int fd = dial("127.0.0.1", port);
        if (fd < 0)
            return;
        const std::string head = "POST /up HTTP/1.1\r\nHost: bench\r\nTransfer-Encoding: chunked\r\n\r\n2;";
        const std::string piece(64 * 1024, 'a');
        bool ok = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
        for (std::size_t sent = 0; ok && sent < kEndlessBytes; sent += piece.size())
            ok = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(piece.size());
        kib = treeRSSKiB(pid);
        ::close(fd);
    });
    return kib / 1024.0;
}

// Milliseconds from sending a head of 100,000 fields to the first byte of
// the answer (at most 120 s).
double manyFieldsMs(const std::string& ns, int port) {
    double ms = 0;
    inNetns(ns, [&] {
        int fd = dial("127.0.0.1", port);
        if (fd < 0)
            return;
        timeval tv{120, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string head = "GET " + std::string(kSmallPath) + " HTTP/1.1\r\nHost: bench\r\n";
        for (int i = 0; i < kManyFields; ++i)
            head += "a:\r\n";
        head += "\r\n";
        auto t0 = Clock::now();
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);  // may be refused before it has all gone
        char c;
        ::recv(fd, &c, 1, 0);
        ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        ::close(fd);
    });
    return ms;
}

// A server that switches every connection to an echo protocol, each on a
// thread of its own.
class EchoUpgradeServer {
public:
    explicit EchoUpgradeServer(const char* addr) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, addr, &a.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 4096);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        accepter_ = std::thread([this] {
            for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
                conns_.push_back(c);
                threads_.emplace_back([c] {
                    std::string in;
                    char buf[4096];
                    for (ssize_t n;
                         in.find("\r\n\r\n") == std::string::npos && (n = ::recv(c, buf, sizeof buf, 0)) > 0;)
                        in.append(buf, static_cast<std::size_t>(n));
                    const std::string hello =
                        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n";
                    ::send(c, hello.data(), hello.size(), MSG_NOSIGNAL);
                    for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;)
                        ::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
                });
            }
        });
    }
    ~EchoUpgradeServer() {
        ::shutdown(fd_, SHUT_RDWR);
        accepter_.join();
        for (int c : conns_)
            ::shutdown(c, SHUT_RDWR);
        for (auto& t : threads_)
            t.join();
        for (int c : conns_)
            ::close(c);
        ::close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_ = -1, port_ = 0;
    std::thread accepter_;
    std::vector<int> conns_;  // the accepter's until it is joined
    std::vector<std::thread> threads_;
};

struct Tunnels {
    double open = 0, closed = 0;  // resident MiB
};

// 1,000 upgrade tunnels that each carry one message and then idle, then close.
Tunnels tunnelsOf(const std::string& ns, int port, const std::string& path, int pid) {
    Tunnels t;
    inNetns(ns, [&] {
        std::vector<int> fds;
        const std::string req =
            "GET " + path + " HTTP/1.1\r\nHost: bench\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n";
        char buf[4096];
        for (int i = 0; i < kTunnels; ++i) {
            int fd = dial("127.0.0.1", port);
            if (fd < 0)
                break;
            fds.push_back(fd);
            std::string got;
            ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
            while (got.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                got.append(buf, static_cast<std::size_t>(n));
            }
            ::send(fd, "hi", 2, MSG_NOSIGNAL);
            ::recv(fd, buf, sizeof buf, 0);
        }
        std::this_thread::sleep_for(1s);
        t.open = treeRSSKiB(pid) / 1024.0;
        hangUp(fds);
        std::this_thread::sleep_for(3s);
        t.closed = treeRSSKiB(pid) / 1024.0;
    });
    return t;
}

bool pinTo(const std::string& list) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::istringstream in(list);
    std::string part;
    while (std::getline(in, part, ',')) {
        int a = std::atoi(part.c_str()), b = a;
        if (auto dash = part.find('-'); dash != std::string::npos)
            b = std::atoi(part.c_str() + dash + 1);
        for (int c = a; c <= b && c < CPU_SETSIZE; ++c)
            CPU_SET(c, &set);
    }
    return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (std::string why; !kit::EnterPrivateNetwork(true, &why)) {
        std::fprintf(stderr, "bench_portferry: %s\n", why.c_str());
        return 1;
    }
    if (::access("/usr/bin/wrk", X_OK) != 0) {
        std::fprintf(stderr, "bench_portferry: wrk is not installed\n");
        return 1;
    }
    // Thousands of clients at once, here and in the proxies, which inherit it.
    rlimit nofile{200000, 200000};
    ::setrlimit(RLIMIT_NOFILE, &nofile);
    const std::string proxyCPUs = envOr("PROXY_CPUS", "2,3");
    const std::string serverCPUs = envOr("SERVER_CPUS", "0,1");
    // The server is this process's threads: started after the pin, they keep it.
    pinTo(serverCPUs);

    // The namespace's name carries this process id, added by kit::Netns.
    kit::Netns ferryNs("pfbench");
    const std::string ns = ferryNs.name();
    kit::Veth("pfbn0", ns, "pfbh0", "");
    kit::Sh(std::string("ip addr add ") + kGateway + "/24 dev pfbh0 && ip link set pfbh0 up");
    ferryNs.sh(std::string("ip addr add ") + kFerryAddr +
               "/24 dev pfbn0 && ip link set pfbn0 up && ip route add default via " + kGateway +
               " && sysctl -qw net.ipv4.ip_local_port_range='1024 65535'");

    const std::string small = "{\"status\":\"ok\",\"ready\":true,\"time\":\"2024-05-01 13:04:05\"}\n";
    const std::string block(64 * 1024, 'x');
    // Routed as the server program routes it: the summary is answered on the
    // connection's own thread, the download on a worker.
    httpd::Router routes;
    routes.Handle(
        kSmallPath,
        [&](httpd::Request&, httpd::ResponseWriter& w) {
            w.Header().set(httpd::Field::content_type, "application/json; charset=utf-8");
            w.WriteHeader(200);
            w.Write(small);
        },
        httpd::Runs::Inline);
    routes.Handle("/big", [&](httpd::Request&, httpd::ResponseWriter& w) {
        w.Header().set(httpd::Field::content_type, "application/octet-stream");
        w.Header().set(httpd::Field::content_length, std::to_string(kBig));
        w.WriteHeader(200);
        for (std::size_t sent = 0; sent < kBig; sent += block.size())
            if (!w.Write(block))
                return;
    });
    kit::FakeHttp up(routes, kGateway);
    EchoUpgradeServer echo(kGateway);

    auto startFerry = [&](const std::string& bin, int port, int target) {
        kit::Process::Options o;
        o.args = {"/usr/bin/taskset", "-c", proxyCPUs, bin};
        o.env = {{"LISTEN_PORT", std::to_string(port)}, {"TARGET_PORT", std::to_string(target)}};
        o.netns = ns;
        return std::make_unique<kit::Process>(o);
    };
    const std::string ferryBin = argc > 1 ? argv[1] : kit::PortferryBin();
    auto ferry = startFerry(ferryBin, kFerryPort, up.port());
    std::unique_ptr<kit::Process> before;
    const char* beforeBin = std::getenv("PORTFERRY_BEFORE");
    if (beforeBin && *beforeBin)
        before = startFerry(beforeBin, kBeforePort, up.port());

    // nginx as a user would put it there: 2 workers, kept-alive upstream
    // connections, the download passed on through its memory buffers.
    kit::TempDir nginxDir;
    nginxDir.write(
        "nginx.conf",
        "daemon off;\nworker_processes 2;\npid " + nginxDir.file("nginx.pid") + ";\nerror_log " +
            nginxDir.file("error.log") +
            ";\nworker_rlimit_nofile 40000;\nevents { worker_connections 16384; }\nhttp {\n  access_log off;\n"
            "  large_client_header_buffers 4 1100k;\n"
            "  client_body_temp_path " +
            nginxDir.file("body") + ";\n  proxy_temp_path " + nginxDir.file("proxy") +
            ";\n  upstream server {\n    server " + kGateway + ":" + std::to_string(up.port()) +
            ";\n    keepalive 64;\n  }\n  server {\n    listen 127.0.0.1:" + std::to_string(kNginxPort) +
            ";\n    location / {\n      proxy_pass http://server;\n"
            "      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n"
            "      proxy_max_temp_file_size 0;\n    }\n    location /tunnel {\n      proxy_pass http://" +
            kGateway + ":" + std::to_string(echo.port()) +
            ";\n      proxy_http_version 1.1;\n      proxy_set_header Upgrade $http_upgrade;\n"
            "      proxy_set_header Connection \"upgrade\";\n      proxy_read_timeout 600s;\n    }\n  }\n}\n");
    std::unique_ptr<kit::Process> nginx;
    if (::access("/usr/sbin/nginx", X_OK) == 0) {
        kit::Process::Options o;
        o.args = {"/usr/bin/taskset",
                  "-c",
                  proxyCPUs,
                  "/usr/sbin/nginx",
                  "-c",
                  nginxDir.file("nginx.conf"),
                  "-p",
                  nginxDir.path(),
                  "-e",
                  nginxDir.file("error.log")};
        o.netns = ns;
        nginx = std::make_unique<kit::Process>(o);
    }

    if (!ferry->waitForOutput("listening", 10s) || (before && !before->waitForOutput("listening", 10s))) {
        std::fprintf(stderr, "portferry did not start:\n%s", ferry->output().c_str());
        return 1;
    }
    if (nginx && !answers(ns, kNginxPort, 10s)) {
        std::fprintf(stderr, "nginx did not answer:\n%s%s", nginx->output().c_str(),
                     nginxDir.read("error.log").c_str());
        nginx.reset();
    }

    std::printf(
        "portferry benchmark: server across a veth on CPUs %s; proxies on CPUs %s; wrk -t4 -c64 -d%ds %s on CPUs %s; "
        "medians of %d (lowest-highest)\n",
        serverCPUs.c_str(), proxyCPUs.c_str(), kRunSeconds, kSmallPath, envOr("WRK_CPUS", "4-7").c_str(), kRounds);
    std::fflush(stdout);
    long long idle0 = switches(ferry->pid());
    std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
    std::printf("idle        portferry wake-ups over all threads in %d s: %lld\n", kIdleSeconds,
                switches(ferry->pid()) - idle0);
    std::fflush(stdout);

    std::vector<Column> cols;
    cols.push_back({"direct", kGateway, up.port(), -1, {}, {}, {}});
    cols.push_back({"portferry", "127.0.0.1", kFerryPort, ferry->pid(), {}, {}, {}});
    if (before)
        cols.push_back({"before", "127.0.0.1", kBeforePort, before->pid(), {}, {}, {}});
    if (nginx)
        cols.push_back({"nginx", "127.0.0.1", kNginxPort, nginx->pid(), {}, {}, {}});

    // Rounds interleave the columns, so drift in the machine's load spreads
    // over all of them alike.
    const bool rates = envOr("MEMORY_ONLY", "0") != "1";
    for (int round = 0; rates && round < kRounds; ++round) {
        for (auto& c : cols) {
            CPUTime cpu0 = c.pid > 0 ? treeCPUSeconds(c.pid) : CPUTime{};
            Run r = wrkRun(ns, c.host, c.port);
            CPUTime cpu1 = c.pid > 0 ? treeCPUSeconds(c.pid) : CPUTime{};
            c.rps.push_back(r.rps);
            if (c.pid > 0 && r.requests > 0) {
                const auto n = static_cast<double>(r.requests);
                c.cpuPerReq.push_back((cpu1.all - cpu0.all) * 1e6 / n);
                c.userPerReq.push_back((cpu1.user - cpu0.user) * 1e6 / n);
            }
        }
    }
    for (int round = 0; rates && round < kRounds; ++round) {
        pinTo(envOr("WRK_CPUS", "4-7"));  // the downloading thread inherits it
        for (auto& c : cols)
            c.dl.push_back(downloadOnce(ns, c.host, c.port));
        pinTo(serverCPUs);
    }

    const Column& direct = cols[0];
    const Column* ng = nullptr;
    for (const auto& c : cols)
        if (c.name == "nginx")
            ng = &c;
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    // One table: each column's median with its spread and ratios.
    auto table = [&](const char* title, std::vector<double> Column::*figures, bool cpu) {
        std::printf("%s\n", title);
        for (const auto& c : cols) {
            double m = median(c.*figures);
            std::printf("  %-10s %9.0f %-15s  x%.2f direct", c.name.c_str(), m, spread(c.*figures).c_str(),
                        ratio(m, median(direct.*figures)));
            if (ng && &c != ng && &c != &direct)
                std::printf("  x%.2f nginx", ratio(m, median(ng->*figures)));
            if (cpu && !c.cpuPerReq.empty())
                std::printf("  CPU per request %.1f us (%.1f in user space)", median(c.cpuPerReq),
                            median(c.userPerReq));
            std::printf("\n");
        }
    };
    if (rates) {
        table("small JSON requests/s", &Column::rps, true);
        table("64 MiB GET MiB/s", &Column::dl, false);
    }

    std::printf(
        "resident MiB: at start, with %d idle kept-alive clients, with %d after a %zu-byte header, after %d "
        "waves of %d requests at once that came and went\n",
        kIdleClients, kBigHeaderClients, kBigHeader, kWaves, kIdleClients);
    std::fflush(stdout);
    for (const auto& c : cols) {
        if (c.pid <= 0)
            continue;
        Memory m = memoryOf(ns, c.port, c.pid);
        std::printf("  %-10s %7.1f %7.1f %7.1f %7.1f\n", c.name.c_str(), m.start / 1024.0, m.idle / 1024.0,
                    m.bigHeader / 1024.0, m.waves / 1024.0);
        std::fflush(stdout);
    }

    std::printf("attacks: resident MiB after a chunk extension of up to %zu MiB; ms to answer a head of %d fields\n",
                kEndlessBytes >> 20, kManyFields);
    std::fflush(stdout);
    for (const auto& c : cols) {
        if (c.pid <= 0)
            continue;
        const double mib = endlessChunkMiB(ns, c.port, c.pid);
        const double ms = manyFieldsMs(ns, c.port);
        std::printf("  %-10s %7.1f MiB %9.1f ms\n", c.name.c_str(), mib, ms);
        std::fflush(stdout);
    }

    std::printf("resident MiB with %d idle upgrade tunnels, and after they closed (a fresh portferry each)\n",
                kTunnels);
    std::fflush(stdout);
    for (const auto& c : cols) {
        if (c.pid <= 0)
            continue;
        Tunnels t;
        if (c.name == "nginx") {
            t = tunnelsOf(ns, c.port, "/tunnel", c.pid);
        } else {
            constexpr int kTunnelPort = 18083;
            auto p = startFerry(c.name == "before" ? beforeBin : ferryBin, kTunnelPort, echo.port());
            if (!p->waitForOutput("listening", 10s))
                continue;
            t = tunnelsOf(ns, kTunnelPort, "/tunnel", p->pid());
        }
        std::printf("  %-10s %7.1f %7.1f\n", c.name.c_str(), t.open, t.closed);
        std::fflush(stdout);
    }

    if (!ferry->running())
        std::printf("portferry ended during the run:\n%s", ferry->output().c_str());
    if (nginx) {
        // The master takes its workers down with it.
        nginx->signal(SIGTERM);
        nginx->wait(5s);
    }
    return 0;
}
