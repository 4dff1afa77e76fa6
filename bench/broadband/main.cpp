// The broadband test's client (8 connections, 6 s per direction) against a
// stand-in measuring server that speaks the network's forms (random4000x4000
// .jpg, upload.php), in a child process behind a veth with a tbf limit on
// each end: 40 Mbit, 200 Mbit and 1 Gbit. For each direction it prints the
// client's reported figure (90th percentile of its 250 ms rates after the
// warm-up, as the broadband run takes it) beside the bytes the server moved
// per second over the same moments, beside plain libcurl over 8 connections
// in the same run, and the client's CPU time per GB. Then uploads to servers
// that read slower than the line (through a small and through a large receive
// buffer), to one that never answers "100 Continue", and over a 40 ms round
// trip, each beside what the server's application read over the same window
// and beside one endless upload per connection as `curl -T` sends it. The
// round trip comes from a relay of this benchmark between two tun devices
// that holds every packet 20 ms each way (tc's netem is not available).
// Asserts nothing.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/httpd.hpp"
#include "children.hpp"
#include "kit/netns.hpp"
#include "probe/speed/broadband.hpp"
#include "probe/speed/stclient.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kConns = 8;
constexpr auto kCapture = 6s;
const char* kNetns = "vantoro-bench-st";

// The server's byte count, shared with this process.
std::atomic<long long>* served = nullptr;

double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int sh(const std::string& cmd) {
    return std::system(cmd.c_str());
}

bool enterNetns() {
    int fd = ::open((std::string("/var/run/netns/") + kNetns).c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

// Sleeps until `done` bytes are due at `rate` since t0 (0: no pace).
void pace(Clock::time_point t0, long long done, double rate) {
    if (rate > 0)
        std::this_thread::sleep_until(t0 + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(static_cast<double>(done) / rate)));
}

// An upload sink on plain sockets, for what the HTTP server would hide: a
// receive buffer of a set size, a pace of its application's reading per
// connection, and whether it answers "Expect: 100-continue" at all. Every
// body byte it reads counts in `served`.
struct Sink {
    int port;
    int receiveBuffer;  // 0: the kernel's
    double readBytesPerSecPerConn;
    bool sendsContinue;
};

bool sendAll(int c, const std::string& d) {
    std::size_t off = 0;
    while (off < d.size()) {
        auto k = ::send(c, d.data() + off, d.size() - off, MSG_NOSIGNAL);
        if (k <= 0)
            return false;
        off += static_cast<std::size_t>(k);
    }
    return true;
}

void sinkConn(const Sink& s, int c) {
    std::string in;
    std::vector<char> buf(64 << 10);
    for (;;) {
        std::size_t eoh;
        while ((eoh = in.find("\r\n\r\n")) == std::string::npos) {
            auto k = ::recv(c, buf.data(), buf.size(), 0);
            if (k <= 0 || in.size() > (64 << 10)) {
                ::close(c);
                return;
            }
            in.append(buf.data(), static_cast<std::size_t>(k));
        }
        std::string head = in.substr(0, eoh);
        for (auto& ch : head)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        in.erase(0, eoh + 4);
        long long length = 0;
        if (auto p = head.find("\r\ncontent-length:"); p != std::string::npos)
            length = std::atoll(head.c_str() + p + 17);
        if (head.rfind("get ", 0) == 0) {
            if (!sendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\ntest=test"))
                break;
            continue;
        }
        if (s.sendsContinue && head.find("\r\nexpect: 100-continue") != std::string::npos &&
            !sendAll(c, "HTTP/1.1 100 Continue\r\n\r\n"))
            break;
        long long got = std::min<long long>(static_cast<long long>(in.size()), length);
        in.erase(0, static_cast<std::size_t>(got));
        *served += got;
        auto t0 = Clock::now();
        bool ok = true;
        while (got < length) {
            // A client gone leaves the rest of its body unread, so that what
            // its kernel buffered never spills into the next measurement.
            pollfd p{c, POLLRDHUP, 0};
            if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
                ok = false;
                break;
            }
            auto want = std::min<long long>(length - got, static_cast<long long>(buf.size()));
            auto k = ::recv(c, buf.data(), static_cast<std::size_t>(want), 0);
            if (k <= 0) {
                ok = false;
                break;
            }
            got += k;
            *served += k;
            pace(t0, got, s.readBytesPerSecPerConn);
        }
        auto body = "size=" + std::to_string(got);
        if (!ok || !sendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body))
            break;
    }
    ::close(c);
}

void runSink(Sink s) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // On the listener, so the handshake already offers this window.
    if (s.receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &s.receiveBuffer, sizeof s.receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(s.port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0)
        _exit(1);
    // Each connection's thread is the sink's own, joined when the listener
    // fails; the bench's child process otherwise ends by its parent's signal.
    std::vector<std::jthread> conns;
    for (;;) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0)
            conns.emplace_back(sinkConn, s, c);
        else if (errno != EINTR && errno != ECONNABORTED)
            break;
    }
    ::close(fd);
}

// 20 of 100 Mbit read over 8 connections, through a 64 KiB and a 4 MiB
// buffer; 50 of 300 Mbit; a fast reader that never says "100 Continue".
const Sink kSlow64K{8081, 64 << 10, 20e6 / 8 / 8, true};
const Sink kSlow4M{8082, 4 << 20, 20e6 / 8 / 8, true};
const Sink kSlow50{8083, 0, 50e6 / 8 / 8, true};
const Sink kNoContinue{8084, 0, 0, false};

[[noreturn]] void serve() {
    if (!enterNetns())
        _exit(1);
    std::vector<std::jthread> sinks;
    for (const Sink& k : {kSlow64K, kSlow4M, kSlow50, kNoContinue})
        sinks.emplace_back(runSink, k);
    httpd::ServerOptions o;
    o.address = "0.0.0.0";
    o.port = 8080;
    o.ioThreads = 4;
    static const std::string chunk(256 << 10, 'x');
    httpd::Server srv(o, [](httpd::Request& r, httpd::ResponseWriter& w) {
        if (r.path == "/speedtest/random4000x4000.jpg") {
            long long want = 32'000'000;
            w.Header().set(httpd::Field::content_length, std::to_string(want));
            w.WriteHeader(200);
            while (want > 0) {
                auto k = static_cast<std::size_t>(std::min<long long>(want, static_cast<long long>(chunk.size())));
                if (!w.Write(std::string_view(chunk).substr(0, k)) || !w.Flush())
                    return;
                want -= static_cast<long long>(k);
                *served += static_cast<long long>(k);
            }
            return;
        }
        if (r.path == "/speedtest/upload.php") {
            std::vector<char> buf(256 << 10);
            long long got = 0;
            for (;;) {
                auto n = r.ReadSome(buf.data(), buf.size());
                if (!n.ok() || *n == 0)
                    break;
                got += static_cast<long long>(*n);
                *served += static_cast<long long>(*n);
            }
            return httpd::WriteText(w, 200, "size=" + std::to_string(got));
        }
        if (r.path == "/speedtest/latency.txt")
            return httpd::WriteText(w, 200, "test=test");
        httpd::WriteText(w, 404, "404 page not found\n");
    });
    if (!srv.Listen().ok())
        _exit(1);
    srv.Serve();
    _exit(0);
}

struct Mark {
    Clock::time_point at;
    long long bytes;
};

// Server Mbps between the first mark at or after warm and the last.
double serverMbps(const std::vector<Mark>& marks, Clock::time_point start, std::chrono::milliseconds warm) {
    const Mark* first = nullptr;
    for (auto& m : marks)
        if (!first && m.at - start >= warm)
            first = &m;
    if (!first || first == &marks.back())
        return 0;
    double sec = std::chrono::duration<double>(marks.back().at - first->at).count();
    return static_cast<double>(marks.back().bytes - first->bytes) * 8 / 1e6 / sec;
}

// Until the servers have read nothing for half a second (at most 30 s).
void waitQuiet() {
    long long last = served->load();
    for (int i = 0; i < 60; ++i) {
        std::this_thread::sleep_for(500ms);
        long long now = served->load();
        if (now == last)
            return;
        last = now;
    }
}

size_t discard(char*, size_t s, size_t n, void*) {
    return s * n;
}

size_t fill(char* buf, size_t s, size_t n, void*) {
    std::memset(buf, 'v', s * n);
    return s * n;
}

// Plain libcurl over `conns` connections for the capture time; the server's
// rate after the warm-up, in Mbps. Uploads post 16 MiB bodies one after
// another, or with `endless` one body per connection that outlasts the time,
// as `curl -T` sends a file (without waiting for "100 Continue").
double curlRate(const std::string& target, bool upload, std::chrono::milliseconds warm, int conns = kConns,
                bool endless = false) {
    waitQuiet();
    CURLM* m = curl_multi_init();
    std::vector<CURL*> easy;
    curl_slist* noExpect = curl_slist_append(nullptr, "Expect:");
    auto add = [&](CURL* e) {
        curl_easy_setopt(e, CURLOPT_URL, target.c_str());
        curl_multi_add_handle(m, e);
    };
    for (int i = 0; i < conns; ++i) {
        CURL* e = curl_easy_init();
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard);
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
        if (upload && endless) {
            curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(1LL << 40));
            curl_easy_setopt(e, CURLOPT_HTTPHEADER, noExpect);
        } else if (upload) {
            curl_easy_setopt(e, CURLOPT_POST, 1L);
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(16 << 20));
        }
        if (upload) {
            curl_easy_setopt(e, CURLOPT_READFUNCTION, fill);
            curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024);
        }
        add(e);
        easy.push_back(e);
    }
    const auto t0 = Clock::now();
    std::vector<Mark> marks;
    auto next = t0;
    while (Clock::now() - t0 < kCapture) {
        int running = 0;
        curl_multi_perform(m, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
            if (msg->msg != CURLMSG_DONE)
                continue;
            curl_multi_remove_handle(m, msg->easy_handle);
            add(msg->easy_handle);
        }
        if (Clock::now() >= next) {
            marks.push_back({Clock::now(), served->load()});
            next += 250ms;
        }
        curl_multi_poll(m, nullptr, 0, 50, nullptr);
    }
    for (auto* e : easy) {
        curl_multi_remove_handle(m, e);
        curl_easy_cleanup(e);
    }
    curl_multi_cleanup(m);
    curl_slist_free_all(noExpect);
    return serverMbps(marks, t0, warm);
}

void limit(const std::string& rate, const char* here = "stbench0", const char* there = "stbench1") {
    sh(std::string("tc qdisc replace dev ") + here + " root tbf rate " + rate + " burst 256kb latency 50ms");
    sh("ip netns exec " + std::string(kNetns) + " tc qdisc replace dev " + there + " root tbf rate " + rate +
       " burst 256kb latency 50ms");
}

int openTun(const char* name) {
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (fd < 0 || ::ioctl(fd, TUNSETIFF, &ifr) != 0)
        return -1;
    return fd;
}

// The delayed link: tun "stdelay0" here and "stdelay1" in the server's
// namespace, joined by this process, which holds every packet 20 ms on its
// way either side. A relay at the packet level, so TCP itself sees the 40 ms.
[[noreturn]] void relay(int ready) {
    int fds[2] = {openTun("stdelay0"), -1};
    if (fds[0] < 0 || !enterNetns())
        _exit(1);
    fds[1] = openTun("stdelay1");
    if (fds[1] < 0)
        _exit(1);
    char one = 1;
    if (::write(ready, &one, 1) != 1)
        _exit(1);
    struct Packet {
        Clock::time_point due;
        std::string data;
    };
    std::deque<Packet> queue[2];  // read from fds[i], to be written to the other
    std::vector<char> buf(65536);
    for (;;) {
        auto now = Clock::now();
        std::optional<Clock::time_point> next;
        for (int i = 0; i < 2; ++i) {
            while (!queue[i].empty() && queue[i].front().due <= now) {
                (void)!::write(fds[1 - i], queue[i].front().data.data(), queue[i].front().data.size());
                queue[i].pop_front();
            }
            if (!queue[i].empty() && (!next || queue[i].front().due < *next))
                next = queue[i].front().due;
        }
        timespec ts{};
        if (next) {
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*next - now).count();
            ts.tv_sec = ns / 1000000000;
            ts.tv_nsec = ns % 1000000000;
        }
        pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        ::ppoll(p, 2, next ? &ts : nullptr, nullptr);
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & POLLIN))
                continue;
            ssize_t k;
            while ((k = ::read(fds[i], buf.data(), buf.size())) > 0)
                queue[i].push_back({Clock::now() + 20ms, std::string(buf.data(), static_cast<std::size_t>(k))});
        }
    }
}

struct Figures {
    bool ok = false;
    std::string error;
    double ours = 0;    // the 90th percentile of the rates after the warm-up
    double ewma = 0;    // the client's final rate
    double server = 0;  // what the server moved per second over the same moments
    double cpuPerGB = 0;
};

// One direction of the client as the broadband run takes it, in Mbps.
Figures measure(probe::speedtest::Client& client, probe::speedtest::Server& s, bool upload) {
    const auto warm = upload ? 3s : 2s;
    auto ctx = base::Context::Background();
    waitQuiet();
    std::mutex mu;
    std::vector<probe::speedSample> samples;
    std::vector<Mark> marks;
    auto t0 = Clock::now();
    auto wall0 = std::chrono::system_clock::now();
    client.SetRateCallback([&](double bps) {
        std::lock_guard lk(mu);
        samples.push_back({std::chrono::system_clock::now(), bps / 125000});
        marks.push_back({Clock::now(), served->load()});
    });
    double cpu0 = cpuSeconds();
    long long bytes0 = served->load();
    auto st = upload ? client.UploadTest(ctx, s) : client.DownloadTest(ctx, s);
    double cpu = cpuSeconds() - cpu0;
    long long moved = served->load() - bytes0;
    client.SetRateCallback(nullptr);
    Figures f;
    if (!st.ok()) {
        f.error = st.error().text();
        return f;
    }
    f.ok = true;
    f.ours = probe::steadyStateMbps(samples, wall0, warm);
    f.server = serverMbps(marks, t0, warm);
    f.ewma = (upload ? s.ulSpeed : s.dlSpeed) / 125000;
    f.cpuPerGB = moved > 0 ? cpu / (static_cast<double>(moved) / 1e9) : 0.0;
    return f;
}

}  // namespace

int main() {
    std::printf("== broadband client benchmark (veth with tbf limits, private network namespace)\n");
    if (std::string why; !kit::EnterPrivateNetwork(true, &why)) {
        std::printf("%s; skipped\n", why.c_str());
        return 0;
    }
    sh(std::string("ip netns del ") + kNetns + " 2>/dev/null");
    if (sh(std::string("ip netns add ") + kNetns) != 0 ||
        sh(std::string("ip link add stbench0 type veth peer name stbench1 netns ") + kNetns) != 0 ||
        sh("ip addr add 10.78.0.1/24 dev stbench0 && ip link set stbench0 up") != 0 ||
        sh(std::string("ip netns exec ") + kNetns +
           " sh -c 'ip addr add 10.78.0.2/24 dev stbench1 && ip link set stbench1 up && ip link set lo up'") != 0) {
        std::printf("cannot make the veth link; skipped\n");
        return 0;
    }
    void* shm =
        ::mmap(nullptr, sizeof(std::atomic<long long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    served = new (shm) std::atomic<long long>(0);
    pid_t child = ::fork();
    if (child == 0)
        serve();
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        return 1;
    pid_t relayChild = ::fork();
    if (relayChild == 0)
        relay(ready[1]);
    char one = 0;
    bool delayed = ::read(ready[0], &one, 1) == 1 &&
                   sh("ip addr add 10.79.0.1/24 dev stdelay0 && ip link set stdelay0 up") == 0 &&
                   sh(std::string("ip netns exec ") + kNetns +
                      " sh -c 'ip addr add 10.79.0.2/24 dev stdelay1 && ip link set stdelay1 up'") == 0;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::string folder = "http://10.78.0.2:8080/speedtest";
    probe::speedtest::Server s;
    s.id = "1";
    s.url = folder + "/upload.php";
    s.host = "10.78.0.2:8080";
    probe::speedtest::Client client;
    client.SetCaptureTime(std::chrono::duration_cast<std::chrono::milliseconds>(kCapture));
    client.SetRateCapturePeriod(250ms);
    client.SetConnections(kConns);
    auto ctx = base::Context::Background();
    for (int i = 0; i < 50 && !client.PingTest(ctx, s).ok(); ++i)
        std::this_thread::sleep_for(100ms);

    std::printf("%-9s %-9s %10s %10s %10s %8s %10s %10s\n", "limit", "direction", "client", "ewma", "server", "ratio",
                "curl x8", "CPU s/GB");
    for (const char* rate : {"40mbit", "200mbit", "1gbit"}) {
        limit(rate);
        for (bool upload : {false, true}) {
            auto f = measure(client, s, upload);
            if (!f.ok) {
                std::printf("%-9s %-9s failed: %s\n", rate, upload ? "upload" : "download", f.error.c_str());
                continue;
            }
            double ref = curlRate(folder + (upload ? "/upload.php" : "/random4000x4000.jpg"), upload, upload ? 3s : 2s);
            std::printf("%-9s %-9s %10.2f %10.2f %10.2f %8.3f %10.2f %10.3f\n", rate, upload ? "upload" : "download",
                        f.ours, f.ewma, f.server, f.server > 0 ? f.ours / f.server : 0.0, ref, f.cpuPerGB);
        }
    }
    std::printf(
        "(Mbps; client: its reported figure; server: what the server moved per second over the same\n"
        " moments; curl x8: plain libcurl, 8 connections, same limit; CPU: this process per GB moved)\n\n");

    struct Case {
        const char* name;
        const char* rate;
        bool delayed;  // over the 40 ms link instead of the veth
        int port;
        int streams;
    };
    const Case cases[] = {
        {"reads 20, 64 KiB buffer", "100mbit", false, kSlow64K.port, 8},
        {"reads 20, 4 MiB buffer", "100mbit", false, kSlow4M.port, 8},
        {"reads 50, 40 ms", "300mbit", true, kSlow50.port, 8},
        {"no 100 Continue", "100mbit", false, kNoContinue.port, 1},
        {"fast reader, 40 ms", "300mbit", true, 8080, 1},
    };
    std::printf("%-24s %-8s %7s %10s %10s %10s %8s %10s %8s\n", "upload to", "limit", "streams", "client", "ewma",
                "server", "ratio", "curl -T", "÷ curl");
    for (const auto& c : cases) {
        if (c.delayed && !delayed) {
            std::printf("%-24s no delayed link; skipped\n", c.name);
            continue;
        }
        if (c.delayed)
            limit(c.rate, "stdelay0", "stdelay1");
        else
            limit(c.rate);
        const std::string base = std::string("http://") + (c.delayed ? "10.79.0.2" : "10.78.0.2") + ":" +
                                 std::to_string(c.port) + "/speedtest";
        probe::speedtest::Server srv = s;
        srv.url = base + "/upload.php";
        probe::speedtest::Client cl;
        cl.SetCaptureTime(std::chrono::duration_cast<std::chrono::milliseconds>(kCapture));
        cl.SetRateCapturePeriod(250ms);
        cl.SetConnections(c.streams);
        // The server's own round trip for the client, as the broadband run measures it first.
        (void)cl.PingTest(ctx, srv);
        auto f = measure(cl, srv, true);
        if (!f.ok) {
            std::printf("%-24s %-8s %7d failed: %s\n", c.name, c.rate, c.streams, f.error.c_str());
            continue;
        }
        double ref = curlRate(base + "/upload.php", true, 3s, c.streams, true);
        std::printf("%-24s %-8s %7d %10.2f %10.2f %10.2f %8.3f %10.2f %8.3f\n", c.name, c.rate, c.streams, f.ours,
                    f.ewma, f.server, f.server > 0 ? f.ours / f.server : 0.0, ref, ref > 0 ? f.ours / ref : 0.0);
    }
    std::printf(
        "(Mbps; ratio: the client's figure over what the server's application read over the same\n"
        " moments; curl -T: one endless upload per connection, same link and server)\n");
    ::kill(relayChild, SIGKILL);
    ::waitpid(relayChild, nullptr, 0);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    sh(std::string("ip netns del ") + kNetns);
    return 0;
}
