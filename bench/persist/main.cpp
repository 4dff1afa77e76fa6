// Time of one status-history append when the history is full (2000 points):
// the list is rewritten whole at every append. The reference is one bare
// atomic write of the same bytes, so the ratio shows what the copy and the
// encoding add. Touches only a temporary directory; prints, asserts nothing.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "probe/core/persist.hpp"
#include "probe/core/timeseries.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 200;

probe::TimeseriesPoint samplePoint(std::int64_t n) {
    probe::TimeseriesPoint p;
    p.Timestamp = "2024-05-01 08:00:00";
    p.UnixMS = 1714550400000 + n * 10000;
    p.DomesticStatus = "ok";
    p.GlobalStatus = "ok";
    for (const char* name : {"Baidu", "Bilibili", "GitHub", "YouTube"}) {
        p.TargetLatency[name] = 20 + n % 200;
        p.TargetLoss[name] = 0;
    }
    p.EgressIPv4 = "203.0.113.7";
    p.EgressIPv6 = "2001:db8::7";
    p.NATType = "Full Cone";
    return p;
}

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

    auto store = probe::newTimeseriesStore(dir);
    for (int i = 0; i < 2000; ++i)
        store->points.push_back(samplePoint(i));
    store->append(samplePoint(2000));  // full, and the file exists

    std::vector<double> appendMs;
    for (int i = 0; i < kRuns; ++i) {
        auto t0 = Clock::now();
        store->append(samplePoint(2001 + i));
        appendMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }

    const std::string bytes = probe::readDataFile(store->path).value_or("");
    std::vector<double> rawMs;
    for (int i = 0; i < kRuns; ++i) {
        auto t0 = Clock::now();
        (void)probe::atomicWriteFile(dir + "/raw.json", bytes, 0644);
        rawMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }

    double a = medianMs(appendMs), r = medianMs(rawMs);
    std::printf("status-history append at %zu points (%zu bytes), median of %d runs\n", store->snapshot(0).size(),
                bytes.size(), kRuns);
    std::printf("  append:           %8.3f ms\n", a);
    std::printf("  bare atomic write %8.3f ms\n", r);
    std::printf("  ratio append / bare write: %.2f\n", r > 0 ? a / r : 0.0);

    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
