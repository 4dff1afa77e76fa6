// Benchmarks of the built server against nginx on loopback: time to the first
// answered /healthz, idle RSS after a minute, requests per second of /healthz
// and /api/v1/summary under wrk (server and nginx on the same two CPUs, wrk on
// others, in interleaved rounds, medians of five), and the server's RSS before
// and after that load. With BENCH_REFERENCE_SERVER naming another build's
// server binary, that one takes its turns in each round too, on the same
// CPUs. Everything runs in a private network namespace holding only loopback,
// so no packet leaves the machine. Prints numbers; asserts nothing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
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
constexpr int kStartRuns = 10;
constexpr auto kIdleWait = 60s;
constexpr const char* kTaskset = "/usr/bin/taskset";
constexpr const char* kWrkDuration = "5s";
constexpr const char* kWrkConnections = "64";
// An odd number, so that the median is one real run. Two targets on two routes for five rounds of
// 5 s already take 100 s, so the idle reading at 60 s falls within the load.
constexpr int kWrkRuns = 5;

struct Response {
    int status = 0;
    std::string body;
};

// Each chunk is a hex length line, the data and a CRLF. For "5\r\nhello\r\n0\r\n\r\n", eol is 1
// and n is 5, the data starts at 3, and pos moves to 1 + 2 + 5 + 2 = 10, where the zero chunk ends
// the loop.
std::string decodeChunked(const std::string& in) {
    std::string out;
    size_t pos = 0;
    while (pos < in.size()) {
        size_t eol = in.find("\r\n", pos);
        if (eol == std::string::npos)
            break;
        // strtoul stops at the first character that is not a hex digit, so a chunk extension after
        // the length is ignored. A line without digits yields 0 and ends the decoding.
        size_t n = std::strtoul(in.substr(pos, eol - pos).c_str(), nullptr, 16);
        if (n == 0)
            break;
        // substr clips to what is there, so a body cut short keeps its partial last chunk.
        out += in.substr(eol + 2, n);
        pos = eol + 2 + n + 2;
    }
    return out;
}

// One GET with Connection: close; nothing when nothing answers.
std::optional<Response> httpGet(int port, const std::string& target) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return std::nullopt;
    // One second per blocking socket call, so that a server which accepts but stays silent cannot
    // hang the polling in waitHealthy.
    timeval tv{1, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connection is normal while a server is still starting; the caller sees nothing and
    // tries again.
    if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(s);
        return std::nullopt;
    }
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(s, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        ::close(s);
        return std::nullopt;
    }
    std::string raw;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(s, buf, sizeof buf, 0);
        // Connection: close makes the end of the stream the end of the answer. A timeout leaves
        // the loop the same way, and whatever has arrived is parsed below.
        if (n <= 0)
            break;
        raw.append(buf, static_cast<size_t>(n));
    }
    ::close(s);
    size_t hdrEnd = raw.find("\r\n\r\n");
    if (raw.compare(0, 5, "HTTP/") != 0 || hdrEnd == std::string::npos)
        return std::nullopt;
    Response r;
    // In "HTTP/1.1 200 OK" the first space is at index 8, so atoi reads from index 9 and stops
    // after 200.
    r.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
    std::string head = raw.substr(0, hdrEnd);
    // Header names are case-insensitive, so the search runs on a lowercase copy while the body
    // keeps its bytes. The unsigned char parameter matters because tolower is undefined for
    // negative values.
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    r.body = raw.substr(hdrEnd + 4);
    // Chunked framing is tested first because it overrides a Content-Length in HTTP.
    if (head.find("transfer-encoding: chunked") != std::string::npos) {
        r.body = decodeChunked(r.body);
    } else if (size_t cl = head.find("content-length:"); cl != std::string::npos) {
        // 15 is the length of "content-length:", and strtoul skips the space after it. The length
        // only trims surplus bytes; a body shorter than announced is returned as it is.
        size_t n = std::strtoul(head.c_str() + cl + 15, nullptr, 10);
        if (r.body.size() > n)
            r.body.resize(n);
    }
    return r;
}

// Polls /healthz until it answers 200; the time from t0, or nothing.
std::optional<double> waitHealthy(Child& c, int port, Clock::time_point t0, const std::string& target = "/healthz") {
    // The limit counts from t0, not from this call, so time spent starting the process is part of
    // the ten seconds.
    auto end = t0 + 10s;
    while (Clock::now() < end) {
        if (auto r = httpGet(port, target); r && r->status == 200)
            return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        // A child that has exited will not answer any more, so the wait ends at once instead of
        // using up the limit.
        if (!running(c))
            return std::nullopt;
        // The pause bounds the resolution: a server that becomes ready just after a failed poll is
        // noticed about half a millisecond late.
        std::this_thread::sleep_for(500us);
    }
    return std::nullopt;
}

// Takes a copy to sort, so the caller's order survives. {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5. The
// input must not be empty, since n / 2 - 1 would wrap around; callers check that first.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The CPUs this process may use, in order.
std::vector<int> allowedCPUs() {
    std::vector<int> out;
    cpu_set_t set;
    // The affinity mask, unlike a count of the machine's CPUs, respects limits set on this
    // process. If the call fails, the list stays empty and main pins nothing.
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        for (int i = 0; i < CPU_SETSIZE; ++i)
            if (CPU_ISSET(i, &set))
                out.push_back(i);
    return out;
}

std::string cpuList(const std::vector<int>& cpus) {
    std::string s;
    for (int c : cpus)
        s += (s.empty() ? "" : ",") + std::to_string(c);
    return s;
}

// The set-up shared by all measurements: main fills it once, and the helpers start each instance
// from it under a name that determines its directory and log file. Two instances running together
// need different names and ports.
struct Bench {
    std::string dir;  // temp dir: web/, data-*/, nginx-*/, logs
    std::vector<std::string> baseEnv;
    // The number of nginx workers under load: 2 when pinned, otherwise the allowed CPUs held
    // between 1 and 8.
    unsigned cores = 1;
    std::string serverCPUs;  // for taskset: where the server and nginx run under load
    std::string wrkCPUs;     // where wrk runs

    // argv, under taskset when pinned is set and CPUs are given.
    std::vector<std::string> pin(std::vector<std::string> argv, bool pinned, const std::string& cpus) const {
        if (!pinned || cpus.empty())
            return argv;
        // Turns {server} into {taskset, -c, 0,1, server}. taskset replaces itself with the
        // command, so the child's pid is the server's own, and main can read its resident memory
        // from it.
        argv.insert(argv.begin(), {kTaskset, "-c", cpus});
        return argv;
    }

    Child startServer(const std::string& name, int port, bool pinned = false, const std::string& bin = kServerBin) {
        // Each name has its own data directory, so every start-up run begins without data from the
        // one before.
        std::string data = dir + "/data-" + name;
        ::mkdir(data.c_str(), 0755);
        std::vector<std::string> env = baseEnv;
        env.push_back("PORT=" + std::to_string(port));
        env.push_back("DATA_DIR=" + data);
        return spawn(name, pin({bin}, pinned, serverCPUs), dir, env, dir + "/" + name + ".log");
    }

    // nginx with a config of its own, files under dir/<name>/.
    Child startNginx(const std::string& name, int port, unsigned workers, bool pinned = false) {
        std::string p = dir + "/" + name;
        ::mkdir(p.c_str(), 0755);
        std::string conf = p + "/nginx.conf";
        std::string c;
        // In the foreground nginx stays the spawned process; as a daemon it would fork away from
        // the pid that is later measured and stopped.
        c += "daemon off;\n";
        // With one worker there is no master either, so the idle reading of a single pid covers
        // all of nginx.
        c += workers > 1 ? "master_process on;\n" : "master_process off;\n";
        c += "worker_processes " + std::to_string(workers) + ";\n";
        c += "pid " + p + "/nginx.pid;\n";
        c += "error_log " + p + "/error.log warn;\n";
        c += "events { worker_connections 1024; }\n";
        c += "http {\n";
        c += "  access_log off;\n";
        // The built-in temp paths may lie in system directories this user cannot write to, so each
        // is moved under the instance's own directory.
        for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            c += std::string("  ") + t + "_temp_path " + p + "/" + t + ";\n";
        c += "  server {\n";
        c += "    listen 127.0.0.1:" + std::to_string(port) + ";\n";
        c += "    root " + dir + "/web;\n";
        // The files under static/ have no extension from which a type could be derived, so
        // default_type supplies the JSON content type.
        c += "    location = /healthz { default_type application/json; alias " + dir + "/static/healthz; }\n";
        c += "    location = /api/v1/summary { default_type application/json; alias " + dir + "/static/summary; }\n";
        c += "  }\n";
        c += "}\n";
        writeFile(conf, c);
        // The -e option covers messages nginx writes before it has read error_log from the config.
        return spawn(name, pin({kNginx, "-p", p + "/", "-e", p + "/error.log", "-c", conf}, pinned, serverCPUs), p,
                     baseEnv, dir + "/" + name + ".log");
    }
};

struct WrkResult {
    // -1 means no figure: num and ratio print it as "-", and medianRun sorts it below every real
    // rate.
    double rps = -1;
    std::string latency;         // average, as wrk prints it
    std::string errors;          // non-2xx and socket errors, if any
    double low = -1, high = -1;  // of the runs a median was taken from
};

WrkResult runWrkOnce(Bench& b, const std::string& name, int port, const std::string& path) {
    WrkResult res;
    std::string out = b.dir + "/wrk-" + name + ".txt";
    ::unlink(out.c_str());
    Child w = spawn("wrk",
                    b.pin({kWrk, "-t2", std::string("-c") + kWrkConnections, std::string("-d") + kWrkDuration,
                           "--timeout", "2s", "http://127.0.0.1:" + std::to_string(port) + path},
                          true, b.wrkCPUs),
                    b.dir, b.baseEnv, out);
    // A run lasts 5 s and its requests time out after 2 s, so 20 s means wrk is stuck. Its output
    // is still parsed below, and without a rate line rps stays -1.
    if (!waitExit(w, 20000ms)) {
        std::printf("  (wrk against %s ran over 20 s; killed)\n", name.c_str());
        stop(w);
    }
    std::istringstream in(readFile(out));
    std::string line;
    while (std::getline(in, line)) {
        // 13 is the length of "Requests/sec:", and atof skips the spaces behind it.
        if (auto p = line.find("Requests/sec:"); p != std::string::npos)
            res.rps = std::atof(line.c_str() + p + 13);
        // The first word after the label is the average: "Latency   1.20ms   0.50ms" yields
        // "1.20ms", kept as text with its unit. Only the first such line counts.
        if (auto p = line.find("Latency"); p != std::string::npos && res.latency.empty()) {
            std::istringstream ls(line.substr(p + 7));
            ls >> res.latency;
        }
        if (line.find("Non-2xx") != std::string::npos || line.find("Socket errors") != std::string::npos) {
            auto s = line.find_first_not_of(' ');
            res.errors += (res.errors.empty() ? "" : "; ") + line.substr(s == std::string::npos ? 0 : s);
        }
    }
    return res;
}

// The run with the median rate; its latency and errors go with it.
WrkResult medianRun(std::vector<WrkResult> runs) {
    if (runs.empty())
        return {};
    std::sort(runs.begin(), runs.end(), [](const WrkResult& a, const WrkResult& c) { return a.rps < c.rps; });
    // Rates 90, 100, 80, 95 and 110 sort to 80, 90, 95, 100, 110, and index 2 picks the run with
    // 95; low is 80 and high 110. An even number of runs would pick the upper of the two middle
    // ones.
    WrkResult mid = runs[runs.size() / 2];
    mid.low = runs.front().rps;
    mid.high = runs.back().rps;
    return mid;
}

// Keeps the output files of the runs apart: nginx on route 1 in round 3 writes wrk-nginx-1-3.txt.
std::string runName(const char* name, size_t route, int round) {
    return std::string(name) + "-" + std::to_string(route) + "-" + std::to_string(round);
}

std::string ratio(double a, double b) {
    // Covers both missing values (-1) and zero, so nothing is divided by zero. 15 against 10
    // prints "1.50x".
    if (a <= 0 || b <= 0)
        return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2fx", a / b);
    return buf;
}

std::string num(double v, const char* fmt) {
    // Memory readings arrive divided by 1024; a missing one is then about -0.001, still negative,
    // and prints as "-".
    if (v < 0)
        return "-";
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

// Start-up to the first 200 on /healthz, median of kStartRuns; ports from base.
std::vector<double> startupRuns(Bench& b, bool nginx, int basePort) {
    std::vector<double> times;
    for (int i = 0; i < kStartRuns; ++i) {
        // A new port for each run, so connections left over from the last instance cannot get in
        // the way of the next bind.
        int port = basePort + i;
        // Taken before the spawn, so process creation counts as start-up, and for nginx the
        // writing of its config as well.
        auto t0 = Clock::now();
        Child c = nginx ? b.startNginx("nginx-start-" + std::to_string(i), port, 1)
                        : b.startServer("server-start-" + std::to_string(i), port);
        auto t = waitHealthy(c, port, t0);
        // Stopped before the result is looked at, so that a failed run leaves no child behind
        // either.
        stop(c);
        // One failure ends the series. The shorter list tells main that something did not answer,
        // and it then keeps the logs.
        if (!t) {
            std::printf("  (%s start-up run %d: no answer on /healthz; see %s)\n", nginx ? "nginx" : "server", i,
                        b.dir.c_str());
            break;
        }
        times.push_back(*t);
    }
    return times;
}

}  // namespace

int main() {
    auto began = Clock::now();
    // Line buffering shows progress as it happens, even when the output goes to a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("== server benchmarks (private network namespace, loopback only)\n");
    if (!startServerBench(kServerBin))
        return 0;

    char tmpl[] = "/tmp/vantoro-bench-server-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        std::printf("mkdtemp: %s; skipped\n", std::strerror(errno));
        return 0;
    }
    Bench b;
    b.dir = tmpl;
    // nginx workers may run as an unprivileged user: they must read the files.
    ::chmod(b.dir.c_str(), 0755);
    ::mkdir((b.dir + "/web").c_str(), 0755);
    ::mkdir((b.dir + "/static").c_str(), 0755);
    writeFile(b.dir + "/web/index.html", "<!doctype html><title>bench</title>\n");
    // Stand-in for the start-up runs; the server's own body replaces it before wrk.
    writeFile(b.dir + "/static/healthz", "{\"status\":\"ok\"}");
    b.baseEnv = benchEnv();
    // Under load the server and nginx share two CPUs, wrk gets two others;
    // with fewer than four CPUs nothing is pinned.
    auto cpus = allowedCPUs();
    // With CPUs 0 to 7 allowed, the server and nginx get "0,1" and wrk gets "2,3"; the rest stay
    // unused by the load.
    if (cpus.size() >= 4) {
        b.serverCPUs = cpuList({cpus[0], cpus[1]});
        b.wrkCPUs = cpuList({cpus[2], cpus[3]});
        b.cores = 2;
    } else {
        b.cores = std::clamp(static_cast<unsigned>(cpus.size()), 1u, 8u);
    }
    // Empty lists make pin return the command unchanged, and the worker count goes back to the
    // unpinned rule to match.
    if (!executable(kTaskset)) {
        b.serverCPUs.clear();
        b.wrkCPUs.clear();
        b.cores = std::clamp(static_cast<unsigned>(cpus.size()), 1u, 8u);
    }
    bool haveNginx = executable(kNginx);
    bool haveWrk = executable(kWrk);
    if (!haveNginx)
        std::printf("nginx (%s) missing: nginx references skipped\n", kNginx);
    if (!haveWrk)
        std::printf("wrk (%s) missing: throughput skipped\n", kWrk);

    // 1. Start-up.
    auto srvStart = startupRuns(b, false, 20000);
    std::vector<double> ngxStart;
    if (haveNginx)
        ngxStart = startupRuns(b, true, 20100);

    // 2. Idle pair: started now, measured after kIdleWait; no traffic reaches them.
    auto idleT0 = Clock::now();
    Child idleSrv = b.startServer("server-idle", 21000);
    Child idleNgx;
    if (haveNginx)
        idleNgx = b.startNginx("nginx-idle", 21001, 1);

    // Read at kIdleWait while the throughput runs.
    long srvRss = -1, ngxRss = -1;
    // The thread works on main's variables by reference, so main must leave the idle pair and both
    // readings alone until the join.
    std::thread idleReader([&] {
        // An absolute deadline, so a late start of this thread does not lengthen the idle minute.
        std::this_thread::sleep_until(idleT0 + kIdleWait);
        srvRss = running(idleSrv) ? residentKiB(idleSrv.pid) : -1;
        ngxRss = haveNginx && running(idleNgx) ? residentKiB(idleNgx.pid) : -1;
    });

    // 3. Throughput, on other instances while the idle pair waits: the server,
    // the reference build when given and nginx (as many workers as the server
    // has I/O threads) take turns on the same CPUs, round after round, wrk
    // runs on others.
    const std::vector<std::string> routes = {"/healthz", "/api/v1/summary"};
    const char* refBin = std::getenv("BENCH_REFERENCE_SERVER");
    // A variable that is set but empty counts as not given and prints no message.
    bool haveRef = refBin && *refBin && executable(refBin);
    if (refBin && *refBin && !haveRef)
        std::printf("reference server %s is not executable: skipped\n", refBin);
    // These vectors, the bodies and the ratios are all indexed by the route's position in routes.
    std::vector<WrkResult> wSrv(routes.size()), wRef(routes.size()), wNgx(routes.size());
    // Median over the rounds of the server's rate over the other's in the
    // same round: what load moves between rounds cancels out.
    std::vector<double> roundRef(routes.size(), -1), roundNgx(routes.size(), -1);
    long rssLoadStart = -1, rssLoadAfter = -1;
    if (haveWrk) {
        Child srv = b.startServer("server-wrk", 21002, true);
        Child ref;
        if (haveRef)
            ref = b.startServer("reference-wrk", 21003, true, refBin);
        auto up = waitHealthy(srv, 21002, Clock::now());
        bool refUp = haveRef && waitHealthy(ref, 21003, Clock::now());
        std::vector<std::optional<Response>> bodies;
        for (auto& r : routes)
            bodies.push_back(up ? httpGet(21002, r) : std::nullopt);
        Child n;
        bool ngxUp = false;
        // nginx serves the very bodies the server just returned, so both sides send equal
        // payloads. The files are written before it starts, and both must be there.
        if (haveNginx && bodies[0] && bodies[1]) {
            writeFile(b.dir + "/static/healthz", bodies[0]->body);
            writeFile(b.dir + "/static/summary", bodies[1]->body);
            n = b.startNginx("nginx-wrk", 21004, b.cores, true);
            ngxUp = waitHealthy(n, 21004, Clock::now()).has_value();
        }
        if (!up || !bodies[0] || !bodies[1]) {
            std::printf("  (server for wrk did not answer; throughput skipped)\n");
        } else {
            std::this_thread::sleep_for(1s);
            rssLoadStart = residentKiB(srv.pid);
            // A target that is off keeps its place in the array, so the indexes used below hold
            // whether or not it runs.
            struct Target {
                const char* name;
                int port;
                bool on;
                std::vector<WrkResult>* out;
            };
            // The order is fixed by byRound: 0 is the server, 1 the reference and 2 nginx.
            const Target targets[] = {
                {"server", 21002, true, &wSrv}, {"reference", 21003, refUp, &wRef}, {"nginx", 21004, ngxUp, &wNgx}};
            // Indexed by target, route and round. In round 1 the index t starts at (0 + 1) % 3 =
            // 1, so the order is reference, nginx, server.
            std::vector<std::vector<std::vector<WrkResult>>> runs(std::size(targets),
                                                                  std::vector<std::vector<WrkResult>>(routes.size()));
            // Each round starts with the next target, so that none always
            // runs first (the first run of a round measured about 10% low).
            for (int round = 0; round < kWrkRuns; ++round)
                for (size_t i = 0; i < routes.size(); ++i)
                    for (size_t k = 0; k < std::size(targets); ++k)
                        if (size_t t = (k + static_cast<size_t>(round)) % std::size(targets); targets[t].on)
                            runs[t][i].push_back(
                                runWrkOnce(b, runName(targets[t].name, i, round), targets[t].port, routes[i]));
            // A target that did not run has empty lists, for which medianRun returns the default
            // result with its -1 rates.
            for (size_t t = 0; t < std::size(targets); ++t)
                for (size_t i = 0; i < routes.size(); ++i)
                    (*targets[t].out)[i] = medianRun(runs[t][i]);
            // A failed run is stored too, so position k is the same round for both targets; pairs
            // lacking a rate are left out. Server rates 100 and 120 against 50 and 40 give ratios
            // 2 and 3, median 2.5.
            auto byRound = [&](size_t other, size_t i) {
                std::vector<double> r;
                for (size_t k = 0; k < runs[0][i].size() && k < runs[other][i].size(); ++k)
                    if (runs[0][i][k].rps > 0 && runs[other][i][k].rps > 0)
                        r.push_back(runs[0][i][k].rps / runs[other][i][k].rps);
                return r.empty() ? -1.0 : median(r);
            };
            for (size_t i = 0; i < routes.size(); ++i) {
                roundRef[i] = byRound(1, i);
                roundNgx[i] = byRound(2, i);
            }
            std::this_thread::sleep_for(3s);  // the trimmer runs a second after the last request
            rssLoadAfter = residentKiB(srv.pid);
        }
        stop(srv);
        stop(ref);
        stop(n);
    }

    // The join has to come before the stops, or the pair could be gone when its memory is read. It
    // also makes srvRss and ngxRss readable here. Without wrk, this is where the rest of the
    // minute passes.
    idleReader.join();
    stop(idleSrv);
    stop(idleNgx);

    // Report.
    auto ms = [](const std::vector<double>& v) { return v.empty() ? -1.0 : median(v); };
    double sS = ms(srvStart), nS = ms(ngxStart);
    std::printf("\n%-44s %14s %14s %10s\n", "measure", "server", "nginx", "srv/nginx");
    std::printf("%-44s %14s %14s %10s\n",
                ("start-up to first /healthz, median of " + std::to_string(kStartRuns)).c_str(),
                num(sS, "%.1f ms").c_str(), num(nS, "%.1f ms").c_str(), ratio(sS, nS).c_str());
    if (!srvStart.empty())
        std::printf("%-44s %14s\n", "  server min / max",
                    (num(*std::min_element(srvStart.begin(), srvStart.end()), "%.1f") + " / " +
                     num(*std::max_element(srvStart.begin(), srvStart.end()), "%.1f ms"))
                        .c_str());
    std::printf("%-44s %14s %14s %10s\n", "idle RSS after 60 s (nginx: 1 process)",
                num(srvRss / 1024.0, "%.1f MiB").c_str(), num(ngxRss / 1024.0, "%.1f MiB").c_str(),
                ratio(srvRss, ngxRss).c_str());
    std::printf("%-44s %14s\n", "RSS of the loaded server at its start",
                num(rssLoadStart / 1024.0, "%.1f MiB").c_str());
    std::printf("%-44s %14s\n", "RSS of the loaded server 3 s after the load",
                num(rssLoadAfter / 1024.0, "%.1f MiB").c_str());
    if (haveWrk) {
        std::string w = std::string("wrk -t2 -c") + kWrkConnections + " -d" + kWrkDuration;
        for (size_t i = 0; i < routes.size(); ++i) {
            std::printf("%-44s %14s %14s %10s\n", (routes[i] + " req/s, median of " + std::to_string(kWrkRuns)).c_str(),
                        num(wSrv[i].rps, "%.0f").c_str(), num(wNgx[i].rps, "%.0f").c_str(),
                        ratio(wSrv[i].rps, wNgx[i].rps).c_str());
            auto lat = [](const WrkResult& r) { return r.latency.empty() ? std::string("-") : r.latency; };
            std::printf("%-44s %14s %14s\n", "  average latency", lat(wSrv[i]).c_str(), lat(wNgx[i]).c_str());
            // The spread tells how far a loaded machine moved the medians.
            auto spread = [](const WrkResult& r) { return num(r.low, "%.0f") + "-" + num(r.high, "%.0f"); };
            std::printf("%-44s %14s %14s\n", "  lowest-highest run", spread(wSrv[i]).c_str(), spread(wNgx[i]).c_str());
            if (haveRef)
                std::printf("%-44s %14s %14s %10s\n", "  reference build req/s, server/reference",
                            num(wRef[i].rps, "%.0f").c_str(), "", ratio(wSrv[i].rps, wRef[i].rps).c_str());
            if (haveRef)
                std::printf("%-44s %14s\n", "  reference lowest-highest run", spread(wRef[i]).c_str());
            std::printf("%-44s %14s %14s\n", "  median of per-round ratios, to ref / nginx",
                        num(roundRef[i], "%.2fx").c_str(), num(roundNgx[i], "%.2fx").c_str());
            // The loop holds addresses of the result entries, so comparing the pointer recovers
            // whose errors are printed.
            for (auto* r : {&wSrv[i], &wRef[i], &wNgx[i]})
                if (!r->errors.empty())
                    std::printf("  wrk errors (%s): %s\n",
                                r == &wSrv[i]   ? "server"
                                : r == &wRef[i] ? "reference"
                                                : "nginx",
                                r->errors.c_str());
        }
        if (haveRef)
            std::printf("reference build: %s\n", refBin);
        std::printf("load: %s, %d interleaved rounds; servers and nginx on CPUs %s, wrk on CPUs %s\n", w.c_str(),
                    kWrkRuns, b.serverCPUs.empty() ? "(any)" : b.serverCPUs.c_str(),
                    b.wrkCPUs.empty() ? "(any)" : b.wrkCPUs.c_str());
    }
    std::printf("nginx under load runs %u workers, as many as the server's I/O threads there.\n", b.cores);
    std::printf("throughput ran while the idle pair waited (they get no traffic).\n");
    // Children still running could write to the temp directory, so they are ended before it is
    // removed.
    killAllChildren(0);
    // Keep the logs only when something did not answer.
    bool failed = srvStart.size() < kStartRuns || srvRss < 0 || (haveWrk && wSrv[0].rps < 0) ||
                  (haveNginx && (ngxStart.size() < kStartRuns || ngxRss < 0 || (haveWrk && wNgx[0].rps < 0)));
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing after the results are printed.
    if (!failed)
        std::filesystem::remove_all(b.dir, ec);
    std::printf("total %.0f s%s%s\n", std::chrono::duration<double>(Clock::now() - began).count(),
                failed ? "; logs and configs kept in " : "", failed ? b.dir.c_str() : "");
    return 0;
}
