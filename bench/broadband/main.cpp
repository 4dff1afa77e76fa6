// The broadband test's client (8 connections, 5 s per direction) against a
// stand-in measuring server in a child process, beside the same bytes moved
// by plain libcurl transfers over 8 connections in the same run. Prints the
// rates, their ratio and the server's CPU time per GB moved; asserts nothing.
// Everything runs in a private network namespace holding only loopback.
#include <curl/curl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/httpd.hpp"
#include "children.hpp"
#include "kit/netns.hpp"
#include "probe/stclient.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kConns = 8;
constexpr auto kCapture = 5s;
constexpr int kRuns = 3;

std::atomic<long long> served{0};

double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The measuring server: unpaced download, upload read and dropped, and its
// own counters on /stats ("bytes cpu_seconds").
[[noreturn]] void serve(int readyFd) {
    httpd::ServerOptions o;
    o.address = "127.0.0.1";
    o.ioThreads = 2;
    static const std::string chunk(256 << 10, 'x');
    httpd::Server srv(o, [](httpd::Request& r, httpd::ResponseWriter& w) {
        if (r.path == "/speedtest/download") {
            long long want = std::stoll(r.Query("bytes").empty() ? "0" : r.Query("bytes"));
            w.WriteHeader(200);
            while (want > 0) {
                auto k = static_cast<std::size_t>(std::min<long long>(want, static_cast<long long>(chunk.size())));
                if (!w.Write(std::string_view(chunk).substr(0, k)))
                    return;
                want -= static_cast<long long>(k);
                served += static_cast<long long>(k);
            }
            return;
        }
        if (r.path == "/speedtest/upload") {
            std::vector<char> buf(256 << 10);
            for (;;) {
                auto n = r.ReadSome(buf.data(), buf.size());
                if (!n.ok() || *n == 0)
                    break;
                served += static_cast<long long>(*n);
            }
            return httpd::WriteText(w, 200, "ok\n");
        }
        if (r.path == "/stats")
            return httpd::WriteText(w, 200, std::to_string(served.load()) + " " + std::to_string(cpuSeconds()));
        httpd::WriteText(w, 404, "404 page not found\n");
    });
    if (!srv.Listen().ok())
        _exit(1);
    auto port = std::to_string(srv.Port());
    (void)!::write(readyFd, port.data(), port.size());
    ::close(readyFd);
    srv.Serve();
    _exit(0);
}

size_t discard(char*, size_t s, size_t n, void*) {
    return s * n;
}

struct Stats {
    long long bytes = 0;
    double cpu = 0;
};

Stats stats(const std::string& base) {
    std::string out;
    CURL* e = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_URL, (base + "/stats").c_str());
    curl_easy_setopt(
        e, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
            static_cast<std::string*>(u)->append(p, s * n);
            return s * n;
        });
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &out);
    curl_easy_perform(e);
    curl_easy_cleanup(e);
    Stats st;
    std::sscanf(out.c_str(), "%lld %lf", &st.bytes, &st.cpu);
    return st;
}

struct UploadBody {
    long long left = 0;
};

size_t fill(char* buf, size_t s, size_t n, void* p) {
    auto* b = static_cast<UploadBody*>(p);
    auto k = static_cast<size_t>(std::min<long long>(b->left, static_cast<long long>(s * n)));
    std::memset(buf, 'v', k);
    b->left -= static_cast<long long>(k);
    return k;
}

// bytes spread over kConns plain transfers; seconds taken.
double curlMove(const std::string& url, long long bytes, bool upload) {
    CURLM* m = curl_multi_init();
    std::vector<CURL*> easy;
    std::vector<UploadBody> bodies(kConns);
    const long long each = bytes / kConns;
    const std::string target = upload ? url + "/upload" : url + "/download?bytes=" + std::to_string(each);
    for (int i = 0; i < kConns; ++i) {
        CURL* e = curl_easy_init();
        curl_easy_setopt(e, CURLOPT_URL, target.c_str());
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard);
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
        if (upload) {
            bodies[static_cast<std::size_t>(i)].left = each;
            curl_easy_setopt(e, CURLOPT_POST, 1L);
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(each));
            curl_easy_setopt(e, CURLOPT_READFUNCTION, fill);
            curl_easy_setopt(e, CURLOPT_READDATA, &bodies[static_cast<std::size_t>(i)]);
            curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024);
        }
        curl_multi_add_handle(m, e);
        easy.push_back(e);
    }
    auto t0 = Clock::now();
    int running = 1;
    while (running > 0) {
        curl_multi_perform(m, &running);
        if (running > 0)
            curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
    double sec = std::chrono::duration<double>(Clock::now() - t0).count();
    for (auto* e : easy) {
        curl_multi_remove_handle(m, e);
        curl_easy_cleanup(e);
    }
    curl_multi_cleanup(m);
    return sec;
}

void row(const std::string& what, double ours, double ref) {
    std::printf("%-44s %12.3f %12.3f %8.2fx\n", what.c_str(), ours, ref, ref > 0 ? ours / ref : 0.0);
}

}  // namespace

int main() {
    std::printf("== broadband client benchmark (private network namespace, loopback only)\n");
    if (std::string why; !kit::EnterPrivateNetwork(false, &why)) {
        std::printf("%s; skipped\n", why.c_str());
        return 0;
    }
    int fds[2];
    if (::pipe(fds) != 0)
        return 0;
    pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        serve(fds[1]);
    }
    ::close(fds[1]);
    char port[16] = {};
    if (::read(fds[0], port, sizeof port - 1) <= 0) {
        std::printf("measuring server did not start; skipped\n");
        return 0;
    }
    ::close(fds[0]);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::string base = std::string("http://127.0.0.1:") + port;
    const std::string url = base + "/speedtest";

    probe::speedtest::Server s;
    s.id = "1";
    s.url = url;
    probe::speedtest::Client client;
    client.SetCaptureTime(std::chrono::duration_cast<std::chrono::milliseconds>(kCapture));
    client.SetRateCapturePeriod(250ms);
    client.SetConnections(kConns);
    auto ctx = base::Context::Background();

    std::printf("%-44s %12s %12s %9s\n", "", "client", "libcurl", "ratio");
    for (bool upload : {false, true}) {
        double oursMbps = 0, refMbps = 0, oursCPU = 0, refCPU = 0;
        for (int run = 0; run < kRuns; ++run) {
            auto a = stats(base);
            auto t0 = Clock::now();
            auto st = upload ? client.UploadTest(ctx, s) : client.DownloadTest(ctx, s);
            double sec = std::chrono::duration<double>(Clock::now() - t0).count();
            auto b = stats(base);
            if (!st.ok()) {
                std::printf("client %s failed: %s\n", upload ? "upload" : "download", st.error().text().c_str());
                break;
            }
            long long moved = b.bytes - a.bytes;
            oursMbps += static_cast<double>(moved) * 8 / 1e6 / sec;
            oursCPU += (b.cpu - a.cpu) / (static_cast<double>(moved) / 1e9);

            auto c = stats(base);
            double rsec = curlMove(url, moved, upload);
            auto d = stats(base);
            long long rmoved = d.bytes - c.bytes;
            refMbps += static_cast<double>(rmoved) * 8 / 1e6 / rsec;
            refCPU += (d.cpu - c.cpu) / (static_cast<double>(rmoved) / 1e9);
        }
        const char* dir = upload ? "upload" : "download";
        row(std::string(dir) + ", Mbps (mean of runs)", oursMbps / kRuns, refMbps / kRuns);
        row(std::string(dir) + ", server CPU s per GB", oursCPU / kRuns, refCPU / kRuns);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return 0;
}
