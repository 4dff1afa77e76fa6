// Time of one app-traffic sampler pass with 20 bridges of 1440 points each:
// every bridge is due, so each gets a point and the history file is written
// whole. The reference is one bare atomic write of the same bytes, so the
// ratio shows the write's share of the pass. Counters come from a directory
// laid out like the kernel's; touches only a temporary directory; prints,
// asserts nothing.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "probe/core/persist.hpp"
#include "probe/traffic/apptraffic.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 50;
constexpr int kBridges = 20;

double medianMs(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantoro-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = tmpl;
    probe::sysClassNetDir = dir + "/net";
    std::vector<std::string> names;
    for (int b = 0; b < kBridges; ++b) {
        std::string name = "qmb-br-" + std::to_string(10000000 + b);
        names.push_back(name);
        std::filesystem::create_directories(probe::sysClassNetDir + "/" + name + "/statistics");
        for (const char* c : {"rx_bytes", "tx_bytes"})
            std::ofstream(probe::sysClassNetDir + "/" + name + "/statistics/" + c) << 123456789012 + b << "\n";
    }

    auto store = probe::newAppTrafficHistoryStore(dir + "/data");
    auto t = std::chrono::system_clock::now() - std::chrono::hours(24);
    for (const auto& name : names)
        for (int i = 0; i < 1440; ++i)
            store->history[name].push_back({probe::localTimestampAt(t + std::chrono::minutes(i)),
                                            static_cast<std::uint64_t>(1000000000ULL + i * 12345ULL),
                                            static_cast<std::uint64_t>(2000000000ULL + i * 54321ULL)});

    std::map<std::string, probe::WallTime> last;
    std::vector<double> passMs;
    auto now = std::chrono::system_clock::now();
    for (int i = 0; i < kRuns; ++i) {
        now += std::chrono::seconds(60);  // every bridge due
        auto t0 = Clock::now();
        store->sampleWithTiming({}, last, now, 60, {});
        passMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }

    const std::string bytes = probe::readDataFile(store->path).value_or("");
    std::vector<double> rawMs;
    for (int i = 0; i < kRuns; ++i) {
        auto t0 = Clock::now();
        (void)probe::atomicWriteFile(dir + "/raw.json", bytes, 0644);
        rawMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }

    double p = medianMs(passMs), r = medianMs(rawMs);
    std::printf("app-traffic sampler pass, %d bridges of %zu points, median of %d runs\n", kBridges,
                store->snapshot(names[0], 0).size(), kRuns);
    std::printf("  bytes written per pass: %zu\n", bytes.size());
    std::printf("  pass:              %8.3f ms\n", p);
    std::printf("  bare atomic write: %8.3f ms\n", r);
    std::printf("  write share of the pass: %.2f\n", p > 0 ? r / p : 0.0);

    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
