// Fan-out of one summary broadcast to many open event streams: the time from
// the broadcast until every stream has received its frame, with 500 streams
// open, against the same with one stream. Runs the service and the API routes
// in this process, in a network namespace of its own with only loopback.
// Prints, asserts nothing.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api/handler.hpp"
#include "base/httpd.hpp"
#include "kit/netns.hpp"
#include "probe/core/service.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// The client and the server side of each connection live in this process, so 500 streams take
// about 1000 descriptors.
constexpr int kStreams = 500;
constexpr int kRounds = 30;

// Lifts the soft descriptor limit to the hard one, which needs no privilege. A failure here is not
// reported; if descriptors then run out, openStreams reports that the streams did not open.
void raiseFileLimit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
}

// The descriptor is a plain int without a destructor, so moving a Stream within the vector closes
// nothing; main closes them at the end. buf keeps bytes only while a marker is awaited, and done
// is set afresh by each awaitAll.
struct Stream {
    int fd = -1;
    std::string buf;
    bool done = false;
};

// Connects and sends the request but reads no answer; awaitAll does that later. Returns -1 with no
// descriptor left open when a step fails.
int dialStream(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const char req[] = "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
    // The minus one leaves out the literal's closing zero byte. A partial send counts as failure.
    if (::send(fd, req, sizeof req - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req - 1)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads the streams from index from on until each holds marker; false when
// time runs out.
bool awaitAll(int ep, std::vector<Stream>& streams, const std::string& marker, Clock::time_point deadline,
              std::size_t from = 0) {
    std::size_t left = 0;
    // Starting state: streams before from are not waited for, and one whose buffer already holds
    // the marker is finished without another read.
    for (std::size_t i = 0; i < streams.size(); ++i) {
        auto& s = streams[i];
        s.done = i < from || s.buf.find(marker) != std::string::npos;
        if (s.done)
            s.buf.clear();
        else
            ++left;
    }
    std::vector<epoll_event> evs(256);
    char tmp[65536];
    while (left > 0) {
        // Cut to whole milliseconds, so with 0.9 ms left this is 0 and the wait ends. A negative
        // value must not reach epoll_wait, which would take -1 as no time limit.
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (ms <= 0)
            return false;
        int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), static_cast<int>(ms));
        for (int i = 0; i < n; ++i) {
            auto& s = streams[evs[i].data.u32];
            // Read even for a finished stream: the descriptors are level-triggered, so unread
            // bytes would be reported again and again. For the same reason one receive per event
            // is enough, as the next epoll_wait brings up the rest.
            ssize_t got = ::recv(s.fd, tmp, sizeof tmp, MSG_DONTWAIT);
            if (got <= 0)
                continue;
            if (s.done)
                continue;  // a later frame; not waited for
            s.buf.append(tmp, static_cast<std::size_t>(got));
            // Searches the whole buffer and not just the new bytes, because a marker may be split
            // between two receives.
            if (s.buf.find(marker) != std::string::npos) {
                s.done = true;
                s.buf.clear();
                --left;
            } else if (s.buf.size() > 1 << 20) {
                // Keeps the last 4096 bytes, far more than a marker's length, so one that has
                // begun to arrive survives. A buffer of 1050000 bytes loses its first 1045904.
                s.buf.erase(0, s.buf.size() - 4096);
            }
        }
    }
    return true;
}

// Opens streams until there are n, each past its first frame.
bool openStreams(int ep, int port, std::vector<Stream>& streams, std::size_t n, probe::Service& svc) {
    // Streams opened by an earlier call are already past their first frame, so only the new ones
    // are waited for.
    std::size_t from = streams.size();
    while (streams.size() < n) {
        Stream s;
        s.fd = dialStream(port);
        if (s.fd < 0) {
            std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
            return false;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        // The index this stream is about to get. A pointer would dangle once push_back moves the
        // vector's storage.
        ev.data.u32 = static_cast<std::uint32_t>(streams.size());
        ::epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev);
        streams.push_back(std::move(s));
    }
    if (!awaitAll(ep, streams, "event: summary\n", Clock::now() + std::chrono::seconds(20), from))
        return false;
    // The feed's own count must reach n too: a broadcast sent before a stream is subscribed could
    // miss it, and the round would then wait until its deadline.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (svc.components().feeds.summary.Subscribers() < n && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return svc.components().feeds.summary.Subscribers() == n;
}

struct Stats {
    double median = 0, p90 = 0, max = 0;
};

// Times rounds one after another, each starting only once all streams have the previous frame. sum
// is a copy, as each round restamps it. ok is read and written: false on entry runs no round, and
// a missed frame clears it.
Stats measure(int ep, std::vector<Stream>& streams, probe::Service& svc, probe::Summary sum, const std::string& tag,
              bool* ok) {
    std::vector<double> ms;
    for (int r = 0; r < kRounds && *ok; ++r) {
        sum.GeneratedAt = tag + "-" + std::to_string(r);
        // Matches the compact JSON text, with no space after the colon. The closing quote keeps
        // "many-1" from matching inside "many-12".
        std::string marker = "\"generated_at\":\"" + sum.GeneratedAt + "\"";
        // Started before the call, so the time covers Broadcast itself, the delivery and this
        // thread's reading of every stream.
        auto t0 = Clock::now();
        svc.components().feeds.summary.Broadcast(sum);
        if (!awaitAll(ep, streams, marker, t0 + std::chrono::seconds(10))) {
            std::fprintf(stderr, "round %d: not every stream got its frame\n", r);
            *ok = false;
            break;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    Stats st;
    if (ms.empty())
        return st;
    std::sort(ms.begin(), ms.end());
    // With 30 rounds the median is index 15, the upper of the two middle values, and p90 is index
    // 27, the 28th smallest.
    st.median = ms[ms.size() / 2];
    st.p90 = ms[ms.size() * 9 / 10];
    st.max = ms.back();
    return st;
}

// Threads and resident KiB of this process, from /proc/self/status.
std::pair<long, long> threadsAndRss() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    long threads = -1, rss = -1;
    if (!f)
        return {threads, rss};
    char line[256];
    // atol skips the blanks after the label and stops at the unit, so "VmRSS:   12345 kB" gives
    // 12345. A label not found leaves -1.
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "Threads:", 8) == 0)
            threads = std::atol(line + 8);
        else if (std::strncmp(line, "VmRSS:", 6) == 0)
            rss = std::atol(line + 6);
    }
    std::fclose(f);
    return {threads, rss};
}

}  // namespace

int main() {
    std::string why;
    // A network namespace belongs to a thread and is inherited by the threads it starts, so this
    // comes before the service and the server.
    if (!kit::EnterPrivateNetwork(false, &why)) {
        std::fprintf(stderr, "bench_events: %s\n", why.c_str());
        return 1;
    }
    raiseFileLimit();

    std::string tmpl = (std::filesystem::temp_directory_path() / "vantoro-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so tmpl holds the real directory name from here on.
    if (!::mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    auto cfg = probe::DefaultConfig();
    cfg.DataDir = tmpl;
    auto service = probe::NewService(cfg);
    auto handler = api::NewHandler(service);
    httpd::Router router;
    handler->Register(router);
    httpd::ServerOptions opts;
    opts.address = "127.0.0.1";
    // Both callbacks hold router by reference, so it must outlive the serving thread, which is
    // joined before main returns.
    opts.place = [&](const httpd::Request& r) { return router.Place(r); };
    httpd::Server srv(opts, [&](httpd::Request& r, httpd::ResponseWriter& w) { router(r, w); });
    if (auto st = srv.Listen(); !st.ok()) {
        std::fprintf(stderr, "listen: %s\n", st.error().text().c_str());
        return 1;
    }
    // Serve occupies its thread until Close. Listen has already succeeded, so the port is known
    // and connections can be made at once.
    std::thread serving([&] { srv.Serve(); });

    // A summary of a realistic size: four sites, two interfaces.
    probe::Summary sum;
    sum.Ready = true;
    sum.RefreshIntervalSec = 10;
    std::vector<probe::TargetResult> sites;
    for (const char* name : {"Baidu", "Bilibili", "GitHub", "YouTube"}) {
        probe::TargetResult t;
        t.Name = name;
        t.URL = std::string("https://www.") + name + ".com/";
        t.Status = "ok";
        t.LatencyMS = 42;
        t.CheckedAt = "2024-05-01 08:00:00";
        sites.push_back(t);
    }
    sum.WebsiteConnectivity.Domestic = std::vector<probe::TargetResult>(sites.begin(), sites.begin() + 2);
    sum.WebsiteConnectivity.Global = std::vector<probe::TargetResult>(sites.begin() + 2, sites.end());
    std::vector<probe::InterfaceInfo> nics(2);
    nics[0].Name = "eth0";
    nics[1].Name = "wlan0";
    sum.NetworkInfo.Interfaces = nics;

    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<Stream> streams;
    bool ok = openStreams(ep, srv.Port(), streams, 1, *service);
    Stats one{}, many{};
    if (ok)
        one = measure(ep, streams, *service, sum, "one", &ok);
    auto [oneThreads, oneRss] = threadsAndRss();
    // Adds 499 streams to the one already open, so kStreams is the total.
    if (ok)
        ok = openStreams(ep, srv.Port(), streams, kStreams, *service);
    // Taken before the second measurement, so the growth reflects the added streams, client
    // buffers included, and not the 30 broadcasts to them.
    auto [manyThreads, manyRss] = threadsAndRss();
    if (ok)
        many = measure(ep, streams, *service, sum, "many", &ok);

    if (ok) {
        std::printf("summary broadcast until every open stream has its frame, %d rounds\n", kRounds);
        std::printf("  %3d stream:  median %8.3f ms  p90 %8.3f ms  max %8.3f ms\n", 1, one.median, one.p90, one.max);
        std::printf("  %3d streams: median %8.3f ms  p90 %8.3f ms  max %8.3f ms\n", kStreams, many.median, many.p90,
                    many.max);
        std::printf("  ratio %d streams / 1 stream (median): %.1f; per stream %.4f ms\n", kStreams,
                    one.median > 0 ? many.median / one.median : 0.0, many.median / kStreams);
        std::printf(
            "process (server and clients): %3d stream: %ld threads, %.1f MiB resident; %d streams: %ld "
            "threads, %.1f MiB resident (+%.1f MiB)\n",
            1, oneThreads, oneRss / 1024.0, kStreams, manyThreads, manyRss / 1024.0, (manyRss - oneRss) / 1024.0);
    } else {
        std::fprintf(stderr, "bench_events: the streams did not all answer\n");
    }

    for (auto& s : streams)
        ::close(s.fd);
    ::close(ep);
    // Close lets Serve return, so it precedes the join. The service goes after the server whose
    // routes use it, and its data directory last.
    srv.Close();
    serving.join();
    service->Close();
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return ok ? 0 : 1;
}
