// Resident memory of the process before and after the vendor table loads
// from the installed OUI lists, set against the size of those files; then,
// in a private network:
// - the wall and CPU time of sweeping a /24 that holds 20 answering devices
//   (macvlan behind a veth) against the same sweep with no device;
// - the wall time of the server's manual scan of that /24 with 30 more
//   neighbours, while a name server never answers the reverse lookups,
//   against the same scan with every name answered at once;
// - the idle server's share of one core, and its LAN monitor thread's, with
//   the wake-ups per second, against `sleep` over the same wall time.
// Prints, asserts nothing. BENCH_LAN_IDLE_SECONDS sets the idle time
// (default 60), BENCH_LAN_SCANS the scans per name server (default 3).
#include <dirent.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "kit/fakedns.hpp"
#include "kit/kit.hpp"
#include "kit/netns.hpp"
#include "probe/lan/lansources.hpp"
#include "probe/lan/oui.hpp"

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

int envInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

std::string deviceIP(int i) {
    return "192.168.77." + std::to_string(100 + i);
}

std::string neighbourIP(int i) {
    return "192.168.77." + std::to_string(150 + i);
}

// This namespace holds eth0 on 192.168.77.1/24; behind its veth peer,
// namespace ns holds the devices.
bool makeNetwork(const std::string& ns) {
    return run("ip netns add " + ns + " && ip link add eth0 type veth peer name uplink netns " + ns +
               " && ip addr add 192.168.77.1/24 dev eth0 && ip link set eth0 up && ip netns exec " + ns +
               " sh -c 'sysctl -q -w net.ipv4.conf.all.arp_ignore=1 net.ipv4.conf.all.arp_announce=2 && ip link set "
               "uplink up'") == 0;
}

// MACs of a real vendor: the snapshot lists only devices it can tell apart.
std::string vendorMAC(int group, int i) {
    char mac[32];
    std::snprintf(mac, sizeof mac, "00:11:22:77:%02x:%02x", group, i);
    return mac;
}

void addDevices(const std::string& ns) {
    for (int i = 1; i <= 20; ++i)
        run("ip netns exec " + ns + " sh -c 'ip link add link uplink name device" + std::to_string(i) + " address " +
            vendorMAC(1, i) + " type macvlan mode bridge && ip addr add " + deviceIP(i) + "/24 dev device" +
            std::to_string(i) + " && ip link set device" + std::to_string(i) + " up'");
}

// 30 neighbours that have just left: entries with an address, no answer.
void staleNeighbours() {
    std::string cmd;
    for (int i = 1; i <= 30; ++i)
        cmd += "ip neigh replace " + neighbourIP(i) + " lladdr " + vendorMAC(2, i) + " dev eth0 nud stale; ";
    run(cmd);
}

void benchSweep(const std::string& ns) {
    SweepTime empty = sweep();
    addDevices(ns);
    ::sleep(1);
    SweepTime full = sweep();
    std::printf("sweep /24, nothing answers: wall %.2f s, CPU %.3f s, scanned %lld\n", empty.wall, empty.cpu,
                empty.scanned);
    std::printf("sweep /24, 20 devices:      wall %.2f s, CPU %.3f s, scanned %lld (wall %.2fx, CPU %.2fx)\n",
                full.wall, full.cpu, full.scanned, full.wall / empty.wall, empty.cpu > 0 ? full.cpu / empty.cpu : 0.0);
}

struct ScanTimes {
    std::vector<double> wall;
    std::size_t devices = 0;
    std::size_t named = 0;
    double median() {
        if (wall.empty())
            return 0;
        std::sort(wall.begin(), wall.end());
        return wall[wall.size() / 2];
    }
};

// POST /api/v1/lan/devices on a fresh server whose lookups go to dns.
ScanTimes manualScans(const std::string& dns, int scans) {
    ScanTimes out;
    kit::ServerProc::Options o;
    o.env["VANTORO_DNS_SERVERS"] = dns;
    kit::ServerProc s(o);
    if (!s.proc().running())
        return out;
    // Let the start-up refresh, which finds no internet, end first.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    for (int i = 0; i < scans; ++i) {
        staleNeighbours();
        kit::HttpRequest r;
        r.method = "POST";
        r.target = "/api/v1/lan/devices";
        auto t0 = std::chrono::steady_clock::now();
        auto resp = s.request(r);
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!resp.ok() || resp->status != 200)
            continue;
        out.wall.push_back(wall);
        auto j = base::DecodeJSON(resp->body);
        if (!j.ok() || !(*j)["devices"].is_array())
            continue;
        out.devices = (*j)["devices"].size();
        out.named = 0;
        for (const auto& d : (*j)["devices"])
            out.named += d.contains("hostname");
    }
    return out;
}

void benchManualScan() {
    int scans = envInt("BENCH_LAN_SCANS", 3);
    ScanTimes answered, silent;
    {
        kit::FakeDns::Options o;
        for (int i = 1; i <= 20; ++i)
            o.ptr.emplace_back(deviceIP(i), "device" + std::to_string(i) + ".lan");
        for (int i = 1; i <= 30; ++i)
            o.ptr.emplace_back(neighbourIP(i), "neighbour" + std::to_string(i) + ".lan");
        kit::FakeDns dns(o);
        answered = manualScans(dns.server(), scans);
    }
    {
        kit::SilentDns dns;
        silent = manualScans(dns.server(), scans);
    }
    if (answered.wall.empty() || silent.wall.empty()) {
        std::printf("manual scan: skipped (the server did not answer)\n");
        return;
    }
    double ref = answered.median();
    double slow = silent.median();
    std::printf("manual scan /24, 20 devices + 30 neighbours, %d scans each (median wall):\n", scans);
    std::printf("  names answered at once:  %6.2f s, %zu devices listed, %zu with a name\n", ref, answered.devices,
                answered.named);
    std::printf("  names never answered:    %6.2f s, %zu devices listed, %zu with a name (%.2fx)\n", slow,
                silent.devices, silent.named, ref > 0 ? slow / ref : 0.0);
}

// Per task of a process: its name, CPU seconds and voluntary switches.
struct TaskUse {
    std::string name;
    double cpu = 0;
    long long switches = 0;
};

std::vector<TaskUse> tasksOf(int pid) {
    std::vector<TaskUse> out;
    std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(base.c_str());
    if (!d)
        return out;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string dir = base + "/" + e->d_name;
        TaskUse t;
        std::ifstream(dir + "/comm") >> t.name;
        // Run time in nanoseconds; the clock-tick counts of stat are too
        // coarse for a thread that wakes once every two seconds.
        unsigned long long ns = 0;
        if (!(std::ifstream(dir + "/schedstat") >> ns))
            continue;
        t.cpu = static_cast<double>(ns) / 1e9;
        std::ifstream status(dir + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                t.switches = std::stoll(line.substr(24));
        out.push_back(t);
    }
    ::closedir(d);
    return out;
}

struct Use {
    double cpu = 0;
    long long switches = 0;
    double monitorCpu = 0;
    long long monitorSwitches = 0;
    bool monitorSeen = false;
};

Use useOf(int pid) {
    Use u;
    for (const auto& t : tasksOf(pid)) {
        u.cpu += t.cpu;
        u.switches += t.switches;
        if (t.name == "lan-monitor") {
            u.monitorSeen = true;
            u.monitorCpu = t.cpu;
            u.monitorSwitches = t.switches;
        }
    }
    return u;
}

void benchIdle() {
    int seconds = envInt("BENCH_LAN_IDLE_SECONDS", 60);
    kit::Process::Options so;
    so.args = {"/bin/sleep", std::to_string(seconds + 15)};
    kit::Process sleeper(so);
    kit::ServerProc s;
    if (!s.proc().running()) {
        std::printf("idle: skipped (the server did not start)\n");
        return;
    }
    // The monitor reads this file on every tick: 50 devices behind eth0.
    base::Json devices = base::Json::object();
    for (int i = 1; i <= 50; ++i) {
        std::string mac = vendorMAC(3, i);
        devices[mac] = {{"ip", "192.168.77." + std::to_string(i + 1)},
                        {"mac", mac},
                        {"interface", "eth0"},
                        {"status", "online"},
                        {"first_seen", "2024-05-01 08:00:00"},
                        {"last_seen", "2024-05-01 08:00:00"},
                        {"seen_count", 1}};
    }
    s.dir().write("data/lan_devices.json", base::Json{{"devices", devices}}.dump(2));
    std::this_thread::sleep_for(std::chrono::seconds(5));
    Use s0 = useOf(s.proc().pid()), r0 = useOf(sleeper.pid());
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    Use s1 = useOf(s.proc().pid()), r1 = useOf(sleeper.pid());

    double server = (s1.cpu - s0.cpu) / wall, ref = (r1.cpu - r0.cpu) / wall;
    std::printf("idle over %.1f s (share of one core; voluntary wake-ups per second):\n", wall);
    std::printf("  sleep:                %8.3f%%  %7.2f/s\n", 100 * ref, (r1.switches - r0.switches) / wall);
    std::printf("  server, whole:        %8.3f%%  %7.2f/s\n", 100 * server, (s1.switches - s0.switches) / wall);
    if (s1.monitorSeen)
        std::printf("  server, lan-monitor:  %8.3f%%  %7.2f/s (%.2f of the server's CPU)\n",
                    100 * (s1.monitorCpu - s0.monitorCpu) / wall, (s1.monitorSwitches - s0.monitorSwitches) / wall,
                    s1.cpu > s0.cpu ? (s1.monitorCpu - s0.monitorCpu) / (s1.cpu - s0.cpu) : 0.0);
    else
        std::printf("  server, lan-monitor:  no thread of that name\n");
    std::printf("  server minus sleep:   %8.3f%% of a core\n", 100 * (server - ref));
}

void benchNetwork() {
    std::string why;
    if (!kit::EnterPrivateNetwork(true, &why)) {
        std::printf("network benches: skipped (%s)\n", why.c_str());
        return;
    }
    // sysfs of this namespace, so the server reads its interfaces here.
    ::umount2("/sys", MNT_DETACH);
    ::mount("sysfs", "/sys", "sysfs", 0, nullptr);
    const std::string ns = "benchlan" + std::to_string(::getpid());
    if (!makeNetwork(ns)) {
        std::printf("network benches: skipped (no namespaces)\n");
        return;
    }
    ::sleep(1);
    benchSweep(ns);
    benchManualScan();
    benchIdle();
    run("ip link del eth0 2>/dev/null; ip netns del " + ns);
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
    benchNetwork();
    return 0;
}
