#include "kit/netns.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kit {

bool EnterPrivateNetwork(bool mounts, std::string* why) {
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
