#pragma once
// Child processes of the benchmarks: each in its own process group, dying with
// the benchmark, and taken down by killAllChildren on a signal.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace benchkit {

bool writeFile(const std::string& path, const std::string& text);
// A TCP connection to host (IPv4) and port with Nagle off; -1 when refused.
int dialTCP(const char* host, int port);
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
// User and system time of a whole process (all its threads), in seconds; -1
// when it cannot be read. user, when given, gets the user time alone.
double processCPUSeconds(pid_t pid, double* user = nullptr);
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
// Whether a GET of target on 127.0.0.1:port answers 200 (one try, 1 s limit).
bool answers200(int port, const std::string& target = "/healthz");
// Tries that until it holds, for up to limit; false once c has ended or the
// time is up.
bool waitAnswers200(Child& c, int port, std::chrono::milliseconds limit, const std::string& target = "/healthz");

// The plain environment the benchmarks' children start with.
std::vector<std::string> benchEnv();
// A server in dir with a data directory of its own holding settings.json.
Child spawnServer(const char* serverBin, const std::string& dir, const std::string& name, int port,
                  const std::string& settings);

struct CPURun {
    std::string label;
    Child child;
    double cpu0 = 0;
};
// Lets start-up settle for 5 s, then measures each run's CPU time over
// `seconds` of wall time and prints each one's share of one core. Returns the
// shares in order; empty, with the reason printed, when a run ended early.
std::vector<double> measureCPUShares(const std::string& bench, std::vector<CPURun>& runs, int seconds,
                                     const std::string& dir);

}  // namespace benchkit
