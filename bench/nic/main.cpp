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
#include <string>
#include <thread>
#include <vector>

#include "children.hpp"
#include "kit/netns.hpp"

namespace {

using namespace benchkit;

constexpr const char* kServerBin = VANTORO_SERVER_BIN;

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

    std::string dir = serverBenchDir("nic");
    if (dir.empty())
        return 0;
    std::vector<CPURun> runs;
    runs.push_back(
        {"sleep", spawn("sleep", {"/bin/sleep", std::to_string(seconds + 30)}, dir, benchEnv(), dir + "/sleep.log")});
    runs.push_back(
        {"server, sampler off", spawnServer(kServerBin, dir, "off", 18471, R"({"nic_realtime_enabled": false})")});
    runs.push_back({"server, sampler on at 1 s",
                    spawnServer(kServerBin, dir, "on", 18472,
                                R"({"nic_realtime_enabled": true, "nic_realtime_interval_sec": 1})")});
    auto share = measureCPUShares("bench_nic", runs, seconds, dir);
    if (!share.empty()) {
        std::printf("  sampler on minus off:        %8.3f%% of a core\n", 100.0 * (share[2] - share[1]));
        if (share[1] > 0)
            std::printf("  sampler on / off:             %8.2fx\n", share[2] / share[1]);
    }

    for (auto& r : runs)
        stop(r.child);
    killAllChildren(0);
    std::filesystem::remove_all(dir);
    return 0;
}
