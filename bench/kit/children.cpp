/*
 * Starts, watches and ends the processes a benchmark measures, and reads their cost from /proc.
 * startServerBench() comes first, so that children inherit the private namespace and the signal
 * handlers are in place before anything is spawned. spawn() records each child in a table shared
 * with killAllChildren(), and waitExit() is the one place that reaps a child, blanks its slot and
 * sets its pid to -1. stop() and running() both go through it, so they accept a child that has
 * already ended.
 */
#include "children.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "kit/netns.hpp"

namespace benchkit {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {
// Every child's process group, so that a signal to us still takes them down.
volatile sig_atomic_t gChildren[64];
volatile sig_atomic_t gChildCount = 0;
}  // namespace

// Restricted to kill and _exit, which are allowed in a signal handler. With sig 0 it can be called
// as a plain function that kills the groups and returns.
void killAllChildren(int sig) {
    // A blanked slot must be skipped: kill with pid 0 would signal the benchmark's own process
    // group.
    for (int i = 0; i < gChildCount; ++i)
        if (gChildren[i] > 0)
            ::kill(-gChildren[i], SIGKILL);
    if (sig != 0)
        ::_exit(130);
}

int dialTCP(const char* host, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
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

bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    return static_cast<bool>(f);
}

// Copies up to end of file instead of asking for the size, which /proc reports as 0. A file that
// cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool executable(const char* path) {
    return ::access(path, X_OK) == 0;
}

// Starts argv in its own process group, output to logPath; it dies with us.
Child spawn(const std::string& name, const std::vector<std::string>& argv, const std::string& cwd,
            const std::vector<std::string>& env, const std::string& logPath) {
    // These arrays borrow the strings' buffers, so argv and env must stay unchanged until the
    // fork. execve needs the closing null pointer in both.
    std::vector<char*> av, ev;
    for (auto& a : argv)
        av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    for (auto& e : env)
        ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);
    // Taken before the fork so that the child can compare it with getppid().
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, the death signal would not come; a changed
        // parent pid reveals that, and the child leaves.
        if (::getppid() != parent)
            ::_exit(127);
        int in = ::open("/dev/null", O_RDONLY);
        // Opened before chdir, so a relative logPath counts from the benchmark's directory, while
        // a relative program path counts from cwd.
        int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (in >= 0)
            ::dup2(in, 0);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        if (::chdir(cwd.c_str()) != 0)
            ::_exit(127);
        ::execve(av[0], av.data(), ev.data());
        ::_exit(127);
    }
    // The group is set on both sides of the fork, so it exists whichever process runs first and a
    // kill of -pid finds it.
    if (pid > 0) {
        ::setpgid(pid, pid);
        if (gChildCount < 64) {
            // The pid is stored before the count grows, so a handler running in between does not
            // read an unfilled slot.
            gChildren[gChildCount] = pid;
            gChildCount = gChildCount + 1;
        }
    }
    // After a failed fork the pid is -1, which the other functions treat as a child that has
    // ended.
    return Child{pid, name};
}

// Waits up to d for the child to exit; true if it has (and is reaped).
bool waitExit(Child& c, std::chrono::milliseconds d) {
    // Polls every 5 ms and looks at the child before the clock, so a limit of 0 still makes one
    // check; running() relies on that.
    auto end = Clock::now() + d;
    while (c.pid > 0) {
        int st = 0;
        pid_t r = ::waitpid(c.pid, &st, WNOHANG);
        if (r == c.pid || (r < 0 && errno == ECHILD)) {
            // Whatever it left in its group (nginx workers) goes too.
            ::kill(-c.pid, SIGKILL);
            // Once reaped, the pid can be given to an unrelated process, so it must leave the
            // table the signal handler kills from.
            for (int i = 0; i < gChildCount; ++i)
                if (gChildren[i] == c.pid)
                    gChildren[i] = 0;
            c.pid = -1;
            return true;
        }
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// SIGTERM goes to the child alone, so that it can shut down its own workers; SIGKILL goes to the
// whole group.
void stop(Child& c) {
    if (c.pid <= 0)
        return;
    ::kill(c.pid, SIGTERM);
    if (waitExit(c, 5000ms))
        return;
    std::printf("  (%s did not stop on SIGTERM within 5 s; killed)\n", c.name.c_str());
    ::kill(-c.pid, SIGKILL);
    waitExit(c, 5000ms);
}

// Reaps a child found to have ended, so c.pid may be -1 afterwards.
bool running(Child& c) {
    if (c.pid <= 0)
        return false;
    return !waitExit(c, 0ms);
}

// With 150 user and 50 system ticks at 100 per second the result is 2.0 and *user is 1.5. On
// failure *user is left untouched.
double processCPUSeconds(pid_t pid, double* user) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14)
            utime = std::stoul(field);
        if (i == 15)
            stime = std::stoul(field);
    }
    const auto tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    if (user)
        *user = static_cast<double>(utime) / tick;
    return static_cast<double>(utime + stime) / tick;
}

bool startServerBench(const char* serverBin) {
    if (!executable(serverBin)) {
        std::printf("server binary %s missing: build the server target first; skipped\n", serverBin);
        return false;
    }
    if (std::string why; !kit::EnterPrivateNetwork(false, &why)) {
        std::printf("%s; skipped\n", why.c_str());
        return false;
    }
    ::signal(SIGINT, killAllChildren);
    ::signal(SIGTERM, killAllChildren);
    ::signal(SIGHUP, killAllChildren);
    return true;
}

// This is the whole environment, as execve passes on nothing else from the caller's; callers
// append PORT and DATA_DIR.
std::vector<std::string> benchEnv() {
    return {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "TZ=UTC", "no_proxy=*"};
}

Child spawnServer(const char* serverBin, const std::string& dir, const std::string& name, int port,
                  const std::string& settings) {
    // Directory and log carry the name, so several servers can share dir: "a" gets data-a and
    // a.log. The settings are written before the server starts.
    std::string data = dir + "/data-" + name;
    ::mkdir(data.c_str(), 0755);
    writeFile(data + "/settings.json", settings);
    std::vector<std::string> e = benchEnv();
    e.push_back("PORT=" + std::to_string(port));
    e.push_back("DATA_DIR=" + data);
    return spawn(name, {serverBin}, dir, e, dir + "/" + name + ".log");
}

std::vector<double> measureCPUShares(const std::string& bench, std::vector<CPURun>& runs, int seconds,
                                     const std::string& dir) {
    // Let start-up (and its one refresh, which finds no network) settle.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    for (auto& r : runs) {
        if (!running(r.child)) {
            std::printf("%s: %s ended early; see %s\n", bench.c_str(), r.label.c_str(), dir.c_str());
            return {};
        }
        // The baseline is read after the settling pause, which keeps start-up work out of the
        // share.
        r.cpu0 = processCPUSeconds(r.child.pid);
    }
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("CPU over %.1f s (share of one core):\n", wall);
    std::vector<double> share;
    for (auto& r : runs) {
        double used = processCPUSeconds(r.child.pid) - r.cpu0;
        // Returned as a fraction but printed in percent: 0.5 s of CPU over 10 s is 0.05, shown as
        // 5.000%.
        share.push_back(used / wall);
        std::printf("  %-28s %8.3f%%  (%.2f s CPU)\n", r.label.c_str(), 100.0 * used / wall, used);
    }
    return share;
}

std::string serverBenchDir(const std::string& name) {
    std::string tmpl = "/tmp/vantoro-bench-" + name + "-XXXXXX";
    // mkdtemp replaces the six X in place, so tmpl holds the real path from here on.
    if (!::mkdtemp(tmpl.data())) {
        std::printf("mkdtemp: %s; skipped\n", std::strerror(errno));
        return {};
    }
    ::mkdir((tmpl + "/web").c_str(), 0755);
    ::mkdir((tmpl + "/data").c_str(), 0755);
    writeFile(tmpl + "/web/index.html", "<!doctype html><title>bench</title>\n");
    return tmpl;
}

bool answers200(int port, const std::string& target) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    timeval tv{1, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        // "Connection: close" lets a reply shorter than the buffer end the read at once instead of
        // at the 1 s timeout.
        std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        char buf[64] = {};
        // MSG_NOSIGNAL turns a connection closed by the server into a failed send instead of a
        // SIGPIPE. The status line up to "200" is 12 characters, all of which must match.
        if (::send(s, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size()) &&
            ::recv(s, buf, sizeof buf - 1, MSG_WAITALL) > 12)
            ok = std::strncmp(buf, "HTTP/1.1 200", 12) == 0;
    }
    ::close(s);
    return ok;
}

bool waitAnswers200(Child& c, int port, std::chrono::milliseconds limit, const std::string& target) {
    auto end = std::chrono::steady_clock::now() + limit;
    // Each failed try is followed by a look at the child, so a server that dies at start-up ends
    // the wait early. The limit is checked between tries, so the last one can run past it.
    while (std::chrono::steady_clock::now() < end) {
        if (answers200(port, target))
            return true;
        if (!running(c))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Parses a line such as "VmRSS: 51200 kB" into 51200; atol skips the blanks and stops at the unit.
long residentKiB(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

}  // namespace benchkit
