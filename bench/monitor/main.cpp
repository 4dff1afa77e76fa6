// CPU time of a server with the background monitor on at its default
// interval (60 s) and the other loops at their defaults (NIC sampler every
// second, app traffic every 60 s, the link monitor, the daily-summary check),
// beside the same server with the monitor off and `sleep` over the same wall
// time in the same run, in a private network namespace. Prints each one's
// share of one core; asserts nothing. The window is 300 s; `--seconds N` (or
// BENCH_MONITOR_SECONDS) shortens it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "children.hpp"

namespace {

using namespace benchkit;

constexpr const char* kServerBin = VANTORO_SERVER_BIN;

int windowSeconds(int argc, char** argv) {
    int seconds = 300;
    if (const char* v = std::getenv("BENCH_MONITOR_SECONDS"); v && std::atoi(v) > 0)
        seconds = std::atoi(v);
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        std::string value;
        if (a == "--seconds" && i + 1 < argc)
            value = argv[++i];
        else if (a.rfind("--seconds=", 0) == 0)
            value = a.substr(10);
        if (!value.empty() && std::atoi(value.c_str()) > 0)
            seconds = std::atoi(value.c_str());
    }
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = windowSeconds(argc, argv);
    if (!startServerBench(kServerBin))
        return 0;

    std::string dir = serverBenchDir("monitor");
    if (dir.empty())
        return 0;
    // The loops at their construction values, spelled out, since a file that
    // names only some keys fills others differently.
    auto settings = [](bool monitor) {
        return std::string(R"({"background_monitor_enabled": )") + (monitor ? "true" : "false") +
               R"(, "background_monitor_interval_sec": 60,)"
               R"( "notifications_enabled": true, "client_notification_enabled": true,)"
               R"( "nic_realtime_enabled": true, "nic_realtime_interval_sec": 1,)"
               R"( "traffic_sampling_enabled": true, "traffic_sampling_interval_sec": 60})";
    };
    std::vector<CPURun> runs;
    runs.push_back(
        {"sleep", spawn("sleep", {"/bin/sleep", std::to_string(seconds + 30)}, dir, benchEnv(), dir + "/sleep.log")});
    runs.push_back({"server, monitor off", spawnServer(kServerBin, dir, "off", 18481, settings(false))});
    runs.push_back({"server, monitor on at 60 s", spawnServer(kServerBin, dir, "on", 18482, settings(true))});
    auto share = measureCPUShares("bench_monitor", runs, seconds, dir);
    if (!share.empty()) {
        std::printf("  monitor on minus off:        %8.3f%% of a core\n", 100.0 * (share[2] - share[1]));
        if (share[0] > 0)
            std::printf("  monitor on / sleep:           %8.1fx\n", share[2] / share[0]);
        if (share[1] > 0)
            std::printf("  monitor on / off:             %8.2fx\n", share[2] / share[1]);
    }

    for (auto& r : runs)
        stop(r.child);
    killAllChildren(0);
    std::filesystem::remove_all(dir);
    return 0;
}
