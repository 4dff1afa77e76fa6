#pragma once
// Child processes of the benchmarks: each in its own process group, dying with
// the benchmark, and taken down by killAllChildren on a signal.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace benchkit {

bool writeFile(const std::string& path, const std::string& text);
std::string readFile(const std::string& path);
bool executable(const char* path);

struct Child {
    pid_t pid = -1;
    std::string name;
};

// Starts argv in its own process group, output to logPath; it dies with us.
Child spawn(const std::string& name, const std::vector<std::string>& argv, const std::string& cwd,
            const std::vector<std::string>& env, const std::string& logPath);
// Waits up to d for the child to exit; true if it has (and is reaped).
bool waitExit(Child& c, std::chrono::milliseconds d);
// SIGTERM, then SIGKILL after 5 s.
void stop(Child& c);
bool running(Child& c);
// A signal handler: kills every child's group and, for a signal, exits.
void killAllChildren(int sig);
// The start every benchmark of the server shares: the binary is there, this
// process is in a private network namespace (loopback only) and a signal takes
// the children down. False, with the reason printed, when the run is skipped.
bool startServerBench(const char* serverBin);
// A fresh /tmp/vantoro-bench-<name>-XXXXXX holding web/index.html and an empty
// data/ for one server; empty, with the reason printed, when it cannot be made.
std::string serverBenchDir(const std::string& name);
// The process's resident size (VmRSS), or -1.
long residentKiB(pid_t pid);

}  // namespace benchkit
