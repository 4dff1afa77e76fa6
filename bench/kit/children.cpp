#include "children.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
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

void killAllChildren(int sig) {
    for (int i = 0; i < gChildCount; ++i)
        if (gChildren[i] > 0)
            ::kill(-gChildren[i], SIGKILL);
    if (sig != 0)
        ::_exit(130);
}

bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    return static_cast<bool>(f);
}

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
    std::vector<char*> av, ev;
    for (auto& a : argv)
        av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    for (auto& e : env)
        ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        int in = ::open("/dev/null", O_RDONLY);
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
    if (pid > 0) {
        ::setpgid(pid, pid);
        if (gChildCount < 64) {
            gChildren[gChildCount] = pid;
            gChildCount = gChildCount + 1;
        }
    }
    return Child{pid, name};
}

// Waits up to d for the child to exit; true if it has (and is reaped).
bool waitExit(Child& c, std::chrono::milliseconds d) {
    auto end = Clock::now() + d;
    while (c.pid > 0) {
        int st = 0;
        pid_t r = ::waitpid(c.pid, &st, WNOHANG);
        if (r == c.pid || (r < 0 && errno == ECHILD)) {
            // Whatever it left in its group (nginx workers) goes too.
            ::kill(-c.pid, SIGKILL);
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

bool running(Child& c) {
    if (c.pid <= 0)
        return false;
    return !waitExit(c, 0ms);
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

std::string serverBenchDir(const std::string& name) {
    std::string tmpl = "/tmp/vantoro-bench-" + name + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
        std::printf("mkdtemp: %s; skipped\n", std::strerror(errno));
        return {};
    }
    ::mkdir((tmpl + "/web").c_str(), 0755);
    ::mkdir((tmpl + "/data").c_str(), 0755);
    writeFile(tmpl + "/web/index.html", "<!doctype html><title>bench</title>\n");
    return tmpl;
}

long residentKiB(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

}  // namespace benchkit
