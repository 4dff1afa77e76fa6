// CPU time of an idle server: the NIC sampler switched off, and on at one
// sample a second, against `sleep` over the same wall time in the same run.
// The three run side by side in a private network namespace that holds a
// veth named eth0, so the sampler has an interface to read. Prints each
// one's share of one core; asserts nothing. BENCH_NIC_SECONDS sets the
// measured time (default 20).
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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

// User and system time of the whole process (all threads), in seconds.
double cpuSeconds(pid_t pid) {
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
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Run {
    std::string label;
    Child child;
    double cpu0 = 0;
};

}  // namespace

int main() {
    int seconds = 20;
    if (const char* v = std::getenv("BENCH_NIC_SECONDS"); v && std::atoi(v) > 0)
        seconds = std::atoi(v);
    if (std::string why; !kit::EnterPrivateNetwork(true, &why)) {
        std::printf("bench_nic: %s; skipped\n", why.c_str());
        return 0;
    }
    // sysfs of this namespace, so interface states are read from it.
    ::umount2("/sys", MNT_DETACH);
    ::mount("sysfs", "/sys", "sysfs", 0, nullptr);
    if (std::system("ip link add eth0 type veth peer name vethbench0 && ip link set eth0 up"
                    " && ip link set vethbench0 up") != 0)
        std::printf("bench_nic: no veth; the sampler reads only the counter table\n");
    std::signal(SIGINT, killAllChildren);
    std::signal(SIGTERM, killAllChildren);

    char tmpl[] = "/tmp/bench-nic-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        std::printf("mkdtemp: %s; skipped\n", std::strerror(errno));
        return 0;
    }
    std::string dir = tmpl;
    ::mkdir((dir + "/web").c_str(), 0755);
    writeFile(dir + "/web/index.html", "<!doctype html>\n");
    std::vector<std::string> env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "TZ=UTC",
                                    "no_proxy=*"};

    auto server = [&](const std::string& name, int port, const std::string& settings) {
        std::string data = dir + "/data-" + name;
        ::mkdir(data.c_str(), 0755);
        writeFile(data + "/settings.json", settings);
        std::vector<std::string> e = env;
        e.push_back("PORT=" + std::to_string(port));
        e.push_back("DATA_DIR=" + data);
        return spawn(name, {kServerBin}, dir, e, dir + "/" + name + ".log");
    };
    std::vector<Run> runs;
    runs.push_back(
        {"sleep", spawn("sleep", {"/bin/sleep", std::to_string(seconds + 30)}, dir, env, dir + "/sleep.log")});
    runs.push_back({"server, sampler off", server("off", 18471, R"({"nic_realtime_enabled": false})")});
    runs.push_back({"server, sampler on at 1 s",
                    server("on", 18472, R"({"nic_realtime_enabled": true, "nic_realtime_interval_sec": 1})")});

    // Let start-up (and its one refresh, which finds no network) settle.
    std::this_thread::sleep_for(5s);
    for (auto& r : runs) {
        if (!running(r.child)) {
            std::printf("bench_nic: %s ended early; see %s\n", r.label.c_str(), dir.c_str());
            killAllChildren(0);
            return 0;
        }
        r.cpu0 = cpuSeconds(r.child.pid);
    }
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();

    std::printf("idle CPU over %.1f s (share of one core):\n", wall);
    std::vector<double> share;
    for (auto& r : runs) {
        double used = cpuSeconds(r.child.pid) - r.cpu0;
        share.push_back(used / wall);
        std::printf("  %-28s %8.3f%%  (%.2f s CPU)\n", r.label.c_str(), 100.0 * used / wall, used);
    }
    std::printf("  sampler on minus off:        %8.3f%% of a core\n", 100.0 * (share[2] - share[1]));
    if (share[1] > 0)
        std::printf("  sampler on / off:             %8.2fx\n", share[2] / share[1]);

    for (auto& r : runs)
        stop(r.child);
    killAllChildren(0);
    std::filesystem::remove_all(dir);
    return 0;
}
