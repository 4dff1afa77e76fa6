// The broadband test's client (8 connections, 6 s per direction) against a
// stand-in measuring server that speaks the network's forms (random4000x4000
// .jpg, upload.php), in a child process behind a veth with a tbf limit on
// each end: 40 Mbit, 200 Mbit and 1 Gbit. For each direction it prints the
// client's reported figure (90th percentile of its 250 ms rates after the
// warm-up, as the broadband run takes it) beside the bytes the server moved
// per second over the same moments, beside plain libcurl over 8 connections
// in the same run, and the client's CPU time per GB. Asserts nothing.
#include <curl/curl.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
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

[[noreturn]] void serve() {
    int fd = ::open((std::string("/var/run/netns/") + kNetns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0)
        _exit(1);
    httpd::ServerOptions o;
    o.address = "10.78.0.2";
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

size_t discard(char*, size_t s, size_t n, void*) {
    return s * n;
}

size_t fill(char* buf, size_t s, size_t n, void*) {
    std::memset(buf, 'v', s * n);
    return s * n;
}

// Plain libcurl over kConns connections for the capture time; the server's
// rate after the warm-up, in Mbps.
double curlRate(const std::string& folder, bool upload, std::chrono::milliseconds warm) {
    CURLM* m = curl_multi_init();
    std::vector<CURL*> easy;
    const std::string target = folder + (upload ? "/upload.php" : "/random4000x4000.jpg");
    auto add = [&](CURL* e) {
        curl_easy_setopt(e, CURLOPT_URL, target.c_str());
        curl_multi_add_handle(m, e);
    };
    for (int i = 0; i < kConns; ++i) {
        CURL* e = curl_easy_init();
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard);
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
        if (upload) {
            curl_easy_setopt(e, CURLOPT_POST, 1L);
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(16 << 20));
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
    return serverMbps(marks, t0, warm);
}

void limit(const std::string& rate) {
    sh("tc qdisc replace dev stbench0 root tbf rate " + rate + " burst 256kb latency 50ms");
    sh("ip netns exec " + std::string(kNetns) + " tc qdisc replace dev stbench1 root tbf rate " + rate +
       " burst 256kb latency 50ms");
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
            const auto warm = upload ? 3s : 2s;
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
            if (!st.ok()) {
                std::printf("%-9s %-9s failed: %s\n", rate, upload ? "upload" : "download", st.error().text().c_str());
                continue;
            }
            double ours = probe::steadyStateMbps(samples, wall0, warm);
            double server = serverMbps(marks, t0, warm);
            double ewma = (upload ? s.ulSpeed : s.dlSpeed) / 125000;
            double ref = curlRate(folder, upload, warm);
            std::printf("%-9s %-9s %10.2f %10.2f %10.2f %8.3f %10.2f %10.3f\n", rate, upload ? "upload" : "download",
                        ours, ewma, server, server > 0 ? ours / server : 0.0, ref,
                        moved > 0 ? cpu / (static_cast<double>(moved) / 1e9) : 0.0);
        }
    }
    std::printf(
        "(Mbps; client: its reported figure; server: what the server moved per second over the same\n"
        " moments; curl x8: plain libcurl, 8 connections, same limit; CPU: this process per GB moved)\n");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    sh(std::string("ip netns del ") + kNetns);
    return 0;
}
