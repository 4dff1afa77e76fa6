#include "kit/netns.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace kit {

namespace {

// The kernel's neighbour tables and their limits are shared by every
// namespace: the /24 sweeps of tests running side by side overflow the
// default 1024 entries, and adding a neighbour then fails with ENOBUFS.
// Raise the ceiling (never lower it) while still in the first namespace.
void raiseSharedNeighbourLimits() {
    const std::pair<const char*, long> knobs[] = {{"gc_thresh2", 8192}, {"gc_thresh3", 16384}};
    for (const char* family : {"ipv4", "ipv6"})
        for (const auto& [knob, floor] : knobs) {
            std::string path = std::string("/proc/sys/net/") + family + "/neigh/default/" + knob;
            long now = 0;
            if (std::FILE* f = std::fopen(path.c_str(), "r")) {
                if (std::fscanf(f, "%ld", &now) != 1)
                    now = 0;
                std::fclose(f);
            }
            if (now >= floor)
                continue;
            if (std::FILE* f = std::fopen(path.c_str(), "w")) {
                std::fprintf(f, "%ld\n", floor);
                std::fclose(f);
            }
        }
}

}  // namespace

bool EnterPrivateNetwork(bool mounts, std::string* why) {
    raiseSharedNeighbourLimits();
    int flags = CLONE_NEWNET | (mounts ? CLONE_NEWNS : 0);
    if (::unshare(flags) != 0) {
        *why = std::string("a network namespace of its own is needed (run as root): ") + std::strerror(errno);
        return false;
    }
    if (mounts)
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq ifr {};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    int err = errno;
    if (s >= 0)
        ::close(s);
    if (!ok) {
        *why = std::string("cannot bring loopback up: ") + std::strerror(err);
        return false;
    }
    // The proxy environment would send requests elsewhere.
    for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
        ::unsetenv(v);
    ::setenv("no_proxy", "*", 1);
    return true;
}

}  // namespace kit
