// What the built server costs while it waits: resident size right after start
// and after a load burst, and, idle, wake-ups per second (voluntary and
// involuntary context switches over all its threads) and CPU share, beside
// `sleep` as the reference of a process that never wakes. Runs in a private
// network namespace holding only loopback. Prints numbers; asserts nothing.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "children.hpp"

namespace {

using namespace benchkit;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Takes its readings as differences of /proc counters: usage() snapshots a process, measureIdle()
// snapshots every child before and after one shared sleep, and idleBetween() turns each pair into
// rates. main() enters the private namespace first, then spawns the sleep reference and the
// server, waits for an answer and a settling pause, and measures both. If wrk is installed it
// loads the server and measures it again. Both children are stopped before the table is printed,
// and a reading that was not taken stays negative and prints as "-".
constexpr const char* kServerBin = VANTORO_SERVER_BIN;
constexpr const char* kWrk = "/usr/bin/wrk";
constexpr const char* kSleep = "/bin/sleep";
constexpr int kPort = 21600;
// The table labels spell out "3 s" and "-c64" as plain text, so a change here or in runWrk() has
// to be carried over there by hand.
constexpr auto kSettle = 3s;
constexpr auto kIdleWindow = 20s;
constexpr const char* kWrkDuration = "5s";

// Running totals since the process and its threads started, so a single snapshot says little;
// idleBetween() subtracts two of them.
struct Usage {
    long long switches = 0;  // over every thread, voluntary and not
    long long cpuTicks = 0;  // user + system
    int threads = 0;
};

// Switches are summed task by task because a status file counts them for one thread, while the CPU
// ticks in the process's stat already cover all threads. A pid that is gone leaves every field at
// zero.
Usage usage(pid_t pid) {
    Usage u;
    std::string base = "/proc/" + std::to_string(pid);
    if (DIR* d = ::opendir((base + "/task").c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            ++u.threads;
            std::ifstream f(base + "/task/" + e->d_name + "/status");
            std::string line;
            // Both names are matched at position 0, so "voluntary" is not found inside
            // "nonvoluntary" and each line counts once. atoll skips the tab after the colon.
            while (std::getline(f, line))
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                    u.switches += std::atoll(line.c_str() + line.find(':') + 1);
        }
        ::closedir(d);
    }
    // Fields 14 and 15 of stat, counted after the command's closing parenthesis.
    std::string stat = readFile(base + "/stat");
    // The command name may itself hold spaces and parentheses, so the search runs from the end.
    // Skipping ") " lands on field 3, the state, which is why the loop counts from 3.
    if (auto p = stat.rfind(')'); p != std::string::npos) {
        std::istringstream in(stat.substr(p + 2));
        std::string field;
        for (int i = 3; i <= 15 && in >> field; ++i)
            if (i == 14 || i == 15)
                u.cpuTicks += std::atoll(field.c_str());
    }
    return u;
}

struct Idle {
    double wakeups = -1;  // per second
    double cpu = -1;      // share of one core, in percent
    int threads = 0;
};

// With 60 more switches and 4 more ticks over 20 s at 100 ticks per second, this gives 3
// wake-ups/s and 100 * 4 / 100 / 20 = 0.2 % of a core.
Idle idleBetween(const Usage& a, const Usage& b, double secs) {
    Idle r;
    r.wakeups = (b.switches - a.switches) / secs;
    r.cpu = 100.0 * (b.cpuTicks - a.cpuTicks) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / secs;
    r.threads = b.threads;
    return r;
}

// Both children over the same window, so the machine's noise hits both.
std::vector<Idle> measureIdle(const std::vector<Child*>& cs) {
    std::vector<Usage> before;
    for (auto* c : cs)
        before.push_back(usage(c->pid));
    auto t0 = Clock::now();
    std::this_thread::sleep_for(kIdleWindow);
    // The rates divide by the time really slept, since sleep_for may return later than asked.
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::vector<Idle> out;
    // running() comes first because it reaps a child that has ended; such a child gets a default
    // Idle instead of a rate computed from vanished counters.
    for (std::size_t i = 0; i < cs.size(); ++i)
        out.push_back(running(*cs[i]) ? idleBetween(before[i], usage(cs[i]->pid), secs) : Idle{});
    return out;
}

std::string num(double v, const char* fmt) {
    if (v < 0)
        return "-";
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

// True means that wrk ended within 20 s, against its own 5 s run time. A wrk that overruns is
// stopped, so it cannot keep loading the server during the idle window that follows.
bool runWrk(const std::string& dir, const std::vector<std::string>& env, const std::string& target) {
    Child w = spawn("wrk",
                    {kWrk, "-t2", "-c64", std::string("-d") + kWrkDuration, "--timeout", "2s",
                     "http://127.0.0.1:" + std::to_string(kPort) + target},
                    dir, env, dir + "/wrk.txt");
    if (!waitExit(w, 20000ms)) {
        stop(w);
        return false;
    }
    return true;
}

}  // namespace

int main() {
    // Line buffering also holds when stdout is a pipe. It matters because the signal handler
    // leaves through _exit, which flushes no stdio buffers.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("== server footprint: resident size and idle wake-ups (private network namespace, loopback only)\n");
    if (!startServerBench(kServerBin))
        return 0;
    std::string dir = serverBenchDir("idle");
    if (dir.empty())
        return 0;
    std::vector<std::string> env = benchEnv();
    env.push_back("PORT=" + std::to_string(kPort));
    env.push_back("DATA_DIR=" + dir + "/data");

    // The reference sleeps through the same windows as the server.
    Child ref = spawn("sleep", {kSleep, "3600"}, dir, env, dir + "/sleep.log");
    Child srv = spawn("server", {kServerBin}, dir, env, dir + "/server.log");
    if (!waitAnswers200(srv, kPort, 10s)) {
        std::printf("server did not answer /healthz; see %s\n", dir.c_str());
        stop(srv);
        stop(ref);
        return 0;
    }
    std::this_thread::sleep_for(kSettle);  // let the start-up collection settle
    long rssStart = residentKiB(srv.pid);
    long rssSleep = residentKiB(ref.pid);
    auto idle = measureIdle({&srv, &ref});
    Idle idleSrv = idle[0], idleRef = idle[1];

    // These defaults stand when wrk is missing, so the "after load" rows show "-".
    bool loaded = false;
    long rssAfter = -1;
    Idle idleAfter;
    if (executable(kWrk)) {
        // The second burst starts only if the first ended in time.
        loaded = runWrk(dir, env, "/healthz") && runWrk(dir, env, "/api/v1/summary");
        std::this_thread::sleep_for(kSettle);
        rssAfter = residentKiB(srv.pid);
        idleAfter = measureIdle({&srv})[0];
    } else {
        std::printf("wrk (%s) missing: the load burst is skipped\n", kWrk);
    }
    // Has to be asked before stop(srv); the answer also decides whether the directory with the
    // logs is kept.
    bool alive = answers200(kPort);
    stop(srv);
    stop(ref);

    // Keeps the -1 of an unreadable size negative for num(); 51200 KiB becomes 50.0 MiB.
    auto mib = [](long k) { return k < 0 ? -1.0 : k / 1024.0; };
    std::printf("\n%-44s %12s %12s\n", "measure", "server", "sleep");
    std::printf("%-44s %12s %12s\n", "RSS 3 s after the first /healthz", num(mib(rssStart), "%.1f MiB").c_str(),
                num(mib(rssSleep), "%.1f MiB").c_str());
    std::printf("%-44s %12s\n", "RSS 3 s after wrk -c64 on /healthz, summary", num(mib(rssAfter), "%.1f MiB").c_str());
    std::printf("%-44s %12s %12s\n", "idle wake-ups/s after start (all threads)", num(idleSrv.wakeups, "%.2f").c_str(),
                num(idleRef.wakeups, "%.2f").c_str());
    std::printf("%-44s %12s\n", "idle wake-ups/s after the load", num(idleAfter.wakeups, "%.2f").c_str());
    std::printf("%-44s %12s %12s\n", "idle CPU share of one core", num(idleSrv.cpu, "%.3f %%").c_str(),
                num(idleRef.cpu, "%.3f %%").c_str());
    std::printf("%-44s %12d %12d\n", "threads", idleSrv.threads, idleRef.threads);
    std::printf("\nidle windows of %lld s; load %s%s; server %s afterwards\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kIdleWindow).count()),
                loaded ? "ran" : "did not run", loaded ? "" : " (or ran over)", alive ? "answered" : "did NOT answer");
    std::error_code ec;
    if (alive)
        std::filesystem::remove_all(dir, ec);
    else
        std::printf("logs kept in %s\n", dir.c_str());
    return 0;
}
