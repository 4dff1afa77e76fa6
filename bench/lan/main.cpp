// Resident memory of the process before and after the vendor table loads
// from the installed OUI lists, set against the size of those files; then,
// in a private network, the wall and CPU time of sweeping a /24 that holds
// 20 answering devices (macvlan behind a veth) against the same sweep with
// no device. Prints, asserts nothing.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "kit/netns.hpp"
#include "probe/lansources.hpp"
#include "probe/oui.hpp"

namespace {

long residentKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

double cpuSeconds() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct SweepTime {
    double wall = 0;
    double cpu = 0;
    long long scanned = 0;
};

SweepTime sweep() {
    auto t0 = std::chrono::steady_clock::now();
    double c0 = cpuSeconds();
    SweepTime t;
    t.scanned = probe::warmNeighborsWithICMP(base::Context::Background(), "192.168.77.1/24");
    t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    t.cpu = cpuSeconds() - c0;
    return t;
}

int run(const std::string& cmd) {
    return std::system(cmd.c_str());
}

void benchSweep() {
    std::string why;
    if (!kit::EnterPrivateNetwork(true, &why)) {
        std::printf("sweep: skipped (%s)\n", why.c_str());
        return;
    }
    const std::string ns = "benchlan" + std::to_string(::getpid());
    if (run("ip netns add " + ns + " && ip link add eth0 type veth peer name uplink netns " + ns +
            " && ip addr add 192.168.77.1/24 dev eth0 && ip link set eth0 up && ip netns exec " + ns +
            " sh -c 'sysctl -q -w net.ipv4.conf.all.arp_ignore=1 net.ipv4.conf.all.arp_announce=2 && ip link set "
            "uplink up'") != 0) {
        std::printf("sweep: skipped (no namespaces)\n");
        return;
    }
    ::sleep(1);
    SweepTime empty = sweep();
    for (int i = 1; i <= 20; ++i)
        run("ip netns exec " + ns + " sh -c 'ip link add link uplink name device" + std::to_string(i) +
            " type macvlan mode bridge && ip addr add 192.168.77." + std::to_string(100 + i) + "/24 dev device" +
            std::to_string(i) + " && ip link set device" + std::to_string(i) + " up'");
    ::sleep(1);
    SweepTime full = sweep();
    std::printf("sweep /24, nothing answers: wall %.2f s, CPU %.3f s, scanned %lld\n", empty.wall, empty.cpu,
                empty.scanned);
    std::printf("sweep /24, 20 devices:      wall %.2f s, CPU %.3f s, scanned %lld (wall %.2fx, CPU %.2fx)\n",
                full.wall, full.cpu, full.scanned, full.wall / empty.wall, empty.cpu > 0 ? full.cpu / empty.cpu : 0.0);
    run("ip netns del " + ns);
}

}  // namespace

int main() {
    long fileBytes = 0;
    for (const auto& f : probe::ouiVendorFiles()) {
        struct stat st {};
        if (::stat(f.c_str(), &st) == 0)
            fileBytes += st.st_size;
    }
    long before = residentKiB();
    auto t0 = std::chrono::steady_clock::now();
    std::string v = probe::lookupOUIVendor("28:cf:e9");
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    long after = residentKiB();
    std::printf("vendor table: OUI files %.1f MiB, load %.0f ms, 28CFE9 -> %s\n", fileBytes / 1048576.0, ms, v.c_str());
    std::printf("resident: before %ld KiB, after %ld KiB, growth %ld KiB (%.2f of the files' size)\n", before, after,
                after - before, fileBytes ? (after - before) * 1024.0 / fileBytes : 0.0);
    benchSweep();
    return 0;
}
