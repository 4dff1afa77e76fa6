// The local speed-test routes of the built server against nginx on loopback,
// in the same run: a 64 MiB download, a 5 s timed download (nginx sends a
// 64 MiB file from tmpfs again and again), a 128 MiB upload that is counted
// and dropped (nginx discards the same body), and /api/v1/summary requests
// per second under wrk against nginx serving the same bytes as a file.
// Everything runs in a private network namespace holding only loopback.
// Prints numbers and ratios; asserts nothing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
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
constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr const char* kWrk = "/usr/bin/wrk";
// Shifting an int is fine here because 1 << 20 is 1048576; the products below are computed as
// size_t, so 128 * kMiB is 134217728 bytes.
constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kDownloadBytes = 64 * kMiB;
constexpr std::size_t kUploadBytes = 128 * kMiB;
// Timed runs for each medianRate call; one untimed warm-up comes on top. The table heading in main
// spells out 7, so the two have to change together.
constexpr int kRuns = 7;
constexpr int kTimedSec = 5;
constexpr const char* kWrkDuration = "3s";

// Opens a blocking loopback connection and hands the descriptor to the caller, who must close it.
// Returns -1 on failure, with nothing left open.
int dial(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    // Without these limits a stalled peer would hang the bench for good. When 30 s pass without
    // progress, recv or send returns -1, which the callers treat as a failed transfer.
    timeval tv{30, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // With Nagle's algorithm off, the small probe request at the end of an upload leaves at once
    // instead of waiting for earlier data to be acknowledged.
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// Loops because send may accept only part of the buffer. If 300 KiB of a 1 MiB block are taken,
// the next round starts 300 KiB further on. False means the connection is no longer usable, and
// the caller still has to close it.
bool sendAll(int s, const char* p, std::size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the whole bench.
        ssize_t k = ::send(s, p, n, MSG_NOSIGNAL);
        if (k <= 0)
            return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

bool sendAll(int s, const std::string& t) {
    return sendAll(s, t.data(), t.size());
}

// One GET with Connection: close; the whole answer, headers included.
std::optional<std::string> httpGetRaw(int port, const std::string& target) {
    int s = dial(port);
    if (s < 0)
        return std::nullopt;
    if (!sendAll(s, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
        ::close(s);
        return std::nullopt;
    }
    std::string raw;
    char buf[65536];
    // Connection: close makes the end of the stream the end of the answer, so neither
    // Content-Length nor chunk sizes need parsing here.
    for (;;) {
        ssize_t n = ::recv(s, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        raw.append(buf, static_cast<size_t>(n));
    }
    ::close(s);
    // Rejects anything without an HTTP/1.1 status line and a complete header block, so statusOf
    // and bodyOf can work on the result by fixed offsets and the blank line.
    if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || raw.find("\r\n\r\n") == std::string::npos)
        return std::nullopt;
    return raw;
}

// The text "HTTP/1.1 " takes 9 characters, so the code starts at offset 9: "HTTP/1.1 200 OK" gives
// 200. An answer of 12 characters or fewer gives 0.
int statusOf(const std::string& raw) {
    return raw.size() > 12 ? std::atoi(raw.c_str() + 9) : 0;
}

// Skips the 4 bytes of the blank line. The body is returned as it came over the wire, with any
// chunk framing still in it, which is why main looks for "chunked" before using it.
std::string bodyOf(const std::string& raw) {
    auto end = raw.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : raw.substr(end + 4);
}

// Bytes of one GET read to the end of the connection, and how long it took
// from the connect on; the header and any chunk framing count too (a few
// bytes per MiB).
struct Transfer {
    std::size_t bytes = 0;
    double seconds = 0;
    // Stays false until a transfer has ended properly. Check it before using the other fields: a
    // failed upload still carries the full byte count.
    bool ok = false;
};

// The clock starts before the connect, so connection set-up is part of the time. The received data
// goes into buf and is overwritten by each recv; only its length is counted. The caller passes the
// buffer in so that allocating it is not timed.
Transfer download(int port, const std::string& target, std::vector<char>& buf) {
    Transfer t;
    auto t0 = Clock::now();
    int s = dial(port);
    if (s < 0)
        return t;
    if (!sendAll(s, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
        ::close(s);
        return t;
    }
    for (;;) {
        ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Zero means the peer closed in an orderly way, the expected end with Connection:
            // close. A reset or the 30 s timeout gives -1 and marks the transfer as failed.
            t.ok = n == 0;
            break;
        }
        t.bytes += static_cast<std::size_t>(n);
    }
    ::close(s);
    t.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return t;
}

// Repeated downloads of target for about sec seconds: the bytes per second.
Transfer downloadFor(int port, const std::string& target, double sec, std::vector<char>& buf) {
    Transfer all;
    auto t0 = Clock::now();
    all.ok = true;
    // The time is checked only between files, so at least one is fetched and the last may run past
    // sec. With files of 2 s and a limit of 5 s, three are fetched, and their bytes are divided by
    // the real 6 s.
    do {
        auto t = download(port, target, buf);
        if (!t.ok) {
            all.ok = false;
            break;
        }
        all.bytes += t.bytes;
    } while (std::chrono::duration<double>(Clock::now() - t0).count() < sec);
    all.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return all;
}

// Reads one response on s; true when its status line begins with "HTTP/1.1 2".
// The answers here are short and end with their Content-Length or chunk end.
bool readShortResponse(int s) {
    std::string got;
    char buf[4096];
    for (;;) {
        // Looked up again after every recv because the blank line can be split between two reads.
        auto end = got.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::string head = got.substr(0, end);
            // Header names are case-insensitive, so the search runs on a lower-case copy. The copy
            // stops at the blank line, which keeps body text from being taken for a header.
            std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
            // Stays 0 when no length is sent. The 204 that nginx gives for an upload is therefore
            // complete as soon as its header is.
            std::size_t len = 0;
            if (auto p = head.find("content-length:"); p != std::string::npos)
                len = std::strtoul(head.c_str() + p + 15, nullptr, 10);
            bool chunked = head.find("transfer-encoding: chunked") != std::string::npos;
            // With the blank line at offset 100 and a length of 20, the answer is complete at 100
            // + 4 + 20 = 124 bytes. A chunked answer is complete when the zero-size chunk shows up
            // after the header.
            bool complete = chunked ? got.find("0\r\n\r\n", end + 4) != std::string::npos : got.size() >= end + 4 + len;
            if (complete)
                return got.compare(0, 10, "HTTP/1.1 2") == 0;
        }
        ssize_t n = ::recv(s, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        got.append(buf, static_cast<size_t>(n));
    }
}

// One upload of kUploadBytes on a kept-alive connection, then a small GET
// on the same connection: its answer proves the whole body was taken in.
Transfer upload(int port, const std::string& target, const std::string& probe, const std::vector<char>& zeros) {
    Transfer t;
    auto t0 = Clock::now();
    int s = dial(port);
    if (s < 0)
        return t;
    // There is no Connection: close here, because the probe needs the connection to stay open
    // after the POST is answered.
    std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n" +
                       "Content-Length: " + std::to_string(kUploadBytes) + "\r\n\r\n";
    bool ok = sendAll(s, head);
    // Sends the same block again and again: 128 MiB from a 1 MiB vector takes 128 rounds. zeros
    // must not be empty, or n would be 0 and left would never shrink.
    for (std::size_t left = kUploadBytes; ok && left > 0;) {
        std::size_t n = std::min(left, zeros.size());
        ok = sendAll(s, zeros.data(), n);
        left -= n;
    }
    // The POST answer has to be read before the probe goes out, since readShortResponse discards
    // what lies beyond one answer. Each step runs only if the ones before it succeeded.
    ok = ok && readShortResponse(s);
    ok = ok && sendAll(s, "GET " + probe + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") && readShortResponse(s);
    ::close(s);
    t.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    t.bytes = kUploadBytes;
    t.ok = ok;
    return t;
}

// Takes its argument by value, so sorting leaves the caller's vector alone. Seven values give the
// fourth smallest; an even count gives the mean of the middle two, so 1, 2, 3, 10 yields 2.5.
// Empty input gives -1, which num prints as a dash.
double median(std::vector<double> v) {
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Median throughput in MiB/s of kRuns runs of fn; -1 when a run failed.
template <typename F>
double medianRate(F fn) {
    std::vector<double> rates;
    fn();  // warm-up: page cache, socket buffers, worker threads
    // One failed run voids the whole measure, so a median never rests on fewer runs than the table
    // claims. A 64 MiB transfer that took 0.05 s enters as 1280.
    for (int i = 0; i < kRuns; ++i) {
        Transfer t = fn();
        if (!t.ok || t.seconds <= 0)
            return -1;
        rates.push_back(static_cast<double>(t.bytes) / kMiB / t.seconds);
    }
    return median(rates);
}

struct Bench {
    std::string dir;  // temp dir: web/, data/, nginx-*/, logs
    std::string shm;  // tmpfs dir holding the file nginx sends
    // Common environment for all children. startServer copies it before adding its own variables,
    // so they do not leak into nginx or wrk.
    std::vector<std::string> baseEnv;
    // Sets the worker count of the nginx instance that is started for the last wrk run.
    unsigned cores = 1;

    Child startServer(int port) {
        std::string data = dir + "/data";
        ::mkdir(data.c_str(), 0755);
        std::vector<std::string> env = baseEnv;
        env.push_back("PORT=" + std::to_string(port));
        env.push_back("DATA_DIR=" + data);
        return spawn("server", {kServerBin}, dir, env, dir + "/server.log");
    }

    // name is both the directory and the log name, so each instance needs its own; a repeated one
    // would overwrite the config and share the pid and log files. The prefix, pid, logs and temp
    // paths all point into that directory, so nothing depends on an installed nginx configuration.
    Child startNginx(const std::string& name, int port, unsigned workers, bool sendfile) {
        std::string p = dir + "/" + name;
        ::mkdir(p.c_str(), 0755);
        std::string conf = p + "/nginx.conf";
        std::string c;
        // Kept in the foreground, nginx remains the process that spawn started, so stopping the
        // child really stops nginx.
        c += "daemon off;\n";
        // With one worker the master is left out and a single process does the serving.
        c += workers > 1 ? "master_process on;\n" : "master_process off;\n";
        c += "worker_processes " + std::to_string(workers) + ";\n";
        c += "pid " + p + "/nginx.pid;\n";
        c += "error_log " + p + "/error.log warn;\n";
        c += "events { worker_connections 1024; }\n";
        c += "http {\n";
        c += "  access_log off;\n";
        // With sendfile on, the kernel moves the file to the socket without copying it through the
        // process; with it off, nginx reads and writes the data itself. main runs one instance of
        // each kind.
        c += std::string("  sendfile ") + (sendfile ? "on" : "off") + ";\n";
        for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            c += std::string("  ") + t + "_temp_path " + p + "/" + t + ";\n";
        c += "  server {\n";
        c += "    listen 127.0.0.1:" + std::to_string(port) + ";\n";
        c += "    location = /big.bin { default_type application/octet-stream; alias " + shm + "/big.bin; }\n";
        // This file starts as a placeholder and is rewritten by main before wrk runs. nginx opens
        // it for each request, so the new content is served without a restart.
        c += "    location = /summary { default_type application/json; alias " + dir + "/static/summary; }\n";
        // Read and dropped: nginx discards the body of a request it answers itself.
        c += "    location = /upload { client_max_body_size 200m; client_body_buffer_size 16m; return 204; }\n";
        c += "  }\n";
        c += "}\n";
        writeFile(conf, c);
        return spawn(name, {kNginx, "-p", p + "/", "-e", p + "/error.log", "-c", conf}, p, baseEnv,
                     dir + "/" + name + ".log");
    }
};

struct WrkResult {
    // Remains -1 when wrk printed no rate or was not run; the table then shows a dash.
    double rps = -1;
    std::string latency;
    std::string errors;
};

WrkResult runWrk(Bench& b, const std::string& name, int port, const std::string& path) {
    WrkResult res;
    std::string out = b.dir + "/wrk-" + name + ".txt";
    // Two threads share 8 connections for the set time. The output goes to a file, which is parsed
    // once wrk has ended.
    Child w = spawn("wrk",
                    {kWrk, "-t2", "-c8", std::string("-d") + kWrkDuration, "--timeout", "2s",
                     "http://127.0.0.1:" + std::to_string(port) + path},
                    b.dir, b.baseEnv, out);
    if (!waitExit(w, 20000ms)) {
        std::printf("  (wrk against %s ran over 20 s; killed)\n", name.c_str());
        stop(w);
    }
    std::istringstream in(readFile(out));
    std::string line;
    // Picks out single lines by their labels. The skips of 13 and 7 are the lengths of
    // "Requests/sec:" and "Latency". Only the first latency line counts, and its first column is
    // the average.
    while (std::getline(in, line)) {
        if (auto p = line.find("Requests/sec:"); p != std::string::npos)
            res.rps = std::atof(line.c_str() + p + 13);
        if (auto p = line.find("Latency"); p != std::string::npos && res.latency.empty()) {
            std::istringstream ls(line.substr(p + 7));
            ls >> res.latency;
        }
        // wrk prints these lines only when something went wrong. They are joined with semicolons
        // and shown under the table, since a rate made of error answers would mean little.
        if (line.find("Non-2xx") != std::string::npos || line.find("Socket errors") != std::string::npos) {
            auto s = line.find_first_not_of(' ');
            res.errors += (res.errors.empty() ? "" : "; ") + line.substr(s == std::string::npos ? 0 : s);
        }
    }
    return res;
}

// Above 1 means a is the larger: 1500 against 1000 gives 1.50x. A failed measure (-1) or a zero on
// either side gives a dash, which also avoids dividing by zero.
std::string ratio(double a, double b) {
    if (a <= 0 || b <= 0)
        return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2fx", a / b);
    return buf;
}

// Negative values mark a failed or skipped measure, while 0 is printed as a number. fmt must hold
// exactly one conversion for a double.
std::string num(double v, const char* fmt) {
    if (v < 0)
        return "-";
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

void row(const std::string& what, double srv, double ngx, const char* fmt) {
    std::printf("%-52s %12s %12s %10s\n", what.c_str(), num(srv, fmt).c_str(), num(ngx, fmt).c_str(),
                ratio(srv, ngx).c_str());
}

}  // namespace

int main() {
    auto began = Clock::now();
    // Line buffering makes progress lines appear at once even when the output goes to a pipe or a
    // file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("== local speed-test benchmarks (private network namespace, loopback only)\n");
    if (!executable(kServerBin)) {
        std::printf("server binary %s missing: build the server target first; skipped\n", kServerBin);
        return 0;
    }
    if (!executable(kNginx)) {
        std::printf("nginx (%s) missing: no reference; skipped\n", kNginx);
        return 0;
    }
    // Has to come before any child is started or socket opened: children inherit the namespace,
    // and a socket stays in the one it was created in.
    if (std::string why; !kit::EnterPrivateNetwork(false, &why)) {
        std::printf("%s; skipped\n", why.c_str());
        return 0;
    }
    ::signal(SIGINT, killAllChildren);
    ::signal(SIGTERM, killAllChildren);
    ::signal(SIGHUP, killAllChildren);

    // mkdtemp replaces the X characters in place, so these must be writable arrays and not
    // pointers to literals.
    char tmpl[] = "/tmp/vantoro-bench-local-XXXXXX";
    char shmTmpl[] = "/dev/shm/vantoro-bench-local-XXXXXX";
    if (!::mkdtemp(tmpl) || !::mkdtemp(shmTmpl)) {
        std::printf("mkdtemp: %s; skipped\n", std::strerror(errno));
        return 0;
    }
    Bench b;
    // mkdtemp creates directories with mode 0700. The chmod calls that follow open them to 0755,
    // so an nginx worker running under another user can still reach the files.
    b.dir = tmpl;
    b.shm = shmTmpl;
    ::chmod(b.dir.c_str(), 0755);
    ::chmod(b.shm.c_str(), 0755);
    ::mkdir((b.dir + "/web").c_str(), 0755);
    ::mkdir((b.dir + "/static").c_str(), 0755);
    writeFile(b.dir + "/web/index.html", "<!doctype html><title>bench</title>\n");
    writeFile(b.shm + "/big.bin", std::string(kDownloadBytes, '\0'));
    // Stand-in until the server's own summary replaces it before wrk.
    writeFile(b.dir + "/static/summary", "{}");
    b.baseEnv = benchEnv();
    // hardware_concurrency may return 0 when the number is unknown, which becomes 1 here; a
    // machine with 16 threads gets 8.
    b.cores = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    bool haveWrk = executable(kWrk);

    const int srvPort = 21200, ngxPort = 21201, ngxSfPort = 21202, ngxNPort = 21203;
    Child srv = b.startServer(srvPort);
    Child ngx = b.startNginx("nginx", ngxPort, 1, false);
    Child ngxSf = b.startNginx("nginx-sendfile", ngxSfPort, 1, true);
    // Each wait has its own 10 s limit, and the first failure skips the rest. nginx is asked for
    // /big.bin, a path its config defines.
    bool up = waitAnswers200(srv, srvPort, 10s) && waitAnswers200(ngx, ngxPort, 10s, "/big.bin") &&
              waitAnswers200(ngxSf, ngxSfPort, 10s, "/big.bin");
    if (!up) {
        std::printf("server or nginx did not come up; logs in %s\n", b.dir.c_str());
        killAllChildren(0);
        return 0;
    }

    std::vector<char> buf(4 * kMiB);
    const std::vector<char> zeros(kMiB, 0);
    // The 64 has to match kDownloadBytes, so that both sides move the same amount per connection.
    const std::string dl = "/api/v1/speed/local/download?mb=64";

    // 1. 64 MiB download.
    double dSrv = medianRate([&] { return download(srvPort, dl, buf); });
    double dNgx = medianRate([&] { return download(ngxPort, "/big.bin", buf); });
    double dNgxSf = medianRate([&] { return download(ngxSfPort, "/big.bin", buf); });

    // 2. Timed download: one 5 s stream against 5 s of repeated 64 MiB files.
    auto tSrv = download(srvPort, "/api/v1/speed/local/download?sec=" + std::to_string(kTimedSec), buf);
    auto tNgx = downloadFor(ngxPort, "/big.bin", kTimedSec, buf);
    auto tNgxSf = downloadFor(ngxSfPort, "/big.bin", kTimedSec, buf);
    // Divides by the time really taken, not by kTimedSec, because both kinds of timed run can go
    // past it. A failed run becomes -1 and prints as a dash.
    auto rate = [](const Transfer& t) { return t.ok && t.seconds > 0 ? t.bytes / double(kMiB) / t.seconds : -1.0; };

    // 3. Upload of 128 MiB, counted and dropped.
    double uSrv = medianRate([&] { return upload(srvPort, "/api/v1/speed/local/upload", "/healthz", zeros); });
    double uNgx = medianRate([&] { return upload(ngxPort, "/upload", "/summary", zeros); });

    // 4. /api/v1/summary under wrk, against nginx serving the same bytes.
    WrkResult wSrv, wNgx1, wNgxN;
    if (haveWrk) {
        auto sum = httpGetRaw(srvPort, "/api/v1/summary");
        if (sum && statusOf(*sum) == 200) {
            // Only the body is saved, so nginx sends the same payload under its own headers.
            std::string body = bodyOf(*sum);
            if (sum->find("chunked") != std::string::npos)
                body.clear();  // the summary is short and always sent with its length
            writeFile(b.dir + "/static/summary", body);
            wSrv = runWrk(b, "server", srvPort, "/api/v1/summary");
            wNgx1 = runWrk(b, "nginx-1", ngxPort, "/summary");
            // Started only for this run and stopped right after it, so its workers are not around
            // during the transfers.
            Child ngxN = b.startNginx("nginx-n", ngxNPort, b.cores, false);
            if (waitAnswers200(ngxN, ngxNPort, 10s, "/summary"))
                wNgxN = runWrk(b, "nginx-n", ngxNPort, "/summary");
            stop(ngxN);
        } else {
            std::printf("  (no /api/v1/summary answer; wrk skipped)\n");
        }
    }
    stop(srv);
    stop(ngx);
    stop(ngxSf);

    std::printf("\n%-52s %12s %12s %10s\n", "measure (median of 7 unless said)", "server", "nginx", "srv/nginx");
    row("64 MiB download, MiB/s (nginx sendfile off)", dSrv, dNgx, "%.0f");
    row("64 MiB download, MiB/s (nginx sendfile on)", dSrv, dNgxSf, "%.0f");
    row("5 s timed download, MiB/s (nginx sendfile off)", rate(tSrv), rate(tNgx), "%.0f");
    row("5 s timed download, MiB/s (nginx sendfile on)", rate(tSrv), rate(tNgxSf), "%.0f");
    row("128 MiB upload dropped, MiB/s (nginx discards)", uSrv, uNgx, "%.0f");
    if (haveWrk) {
        std::string w = std::string("wrk -t2 -c8 -d") + kWrkDuration;
        row("/api/v1/summary req/s, " + w + ", nginx 1 worker", wSrv.rps, wNgx1.rps, "%.0f");
        row("/api/v1/summary req/s, " + w + ", nginx " + std::to_string(b.cores) + " workers", wSrv.rps, wNgxN.rps,
            "%.0f");
        for (auto* r : {&wSrv, &wNgx1, &wNgxN})
            if (!r->errors.empty())
                std::printf("  wrk errors (%s): %s\n",
                            r == &wSrv    ? "server"
                            : r == &wNgx1 ? "nginx 1"
                                          : "nginx n",
                            r->errors.c_str());
    } else {
        std::printf("wrk (%s) missing: requests per second skipped\n", kWrk);
    }
    std::printf("\nthe client is this process, one connection at a time; the download counts header and framing\n");
    std::printf(
        "bytes too; the upload ends with a small request on the same connection, so the whole body was read.\n");
    std::printf("%u cores; the server runs %u I/O threads.\n", std::thread::hardware_concurrency(), b.cores);
    killAllChildren(0);
    // A missing wrk does not count as a failure. The sendfile figures and the timed nginx runs do
    // not enter into this either; they only leave dashes in the table.
    bool failed = dSrv < 0 || dNgx < 0 || uSrv < 0 || uNgx < 0 || !tSrv.ok || (haveWrk && wSrv.rps < 0);
    std::error_code ec;
    // The tmpfs copy goes in either case because it occupies 64 MiB of memory. The directory with
    // logs and configs is removed only after a good run. The error code overload keeps a failed
    // removal from throwing.
    std::filesystem::remove_all(b.shm, ec);
    if (!failed)
        std::filesystem::remove_all(b.dir, ec);
    std::printf("total %.0f s%s%s\n", std::chrono::duration<double>(Clock::now() - began).count(),
                failed ? "; logs and configs kept in " : "", failed ? b.dir.c_str() : "");
    return 0;
}
