// Every test binary starts here: it leaves the machine's network for a
// namespace of its own that holds only loopback, so no test can reach the LAN
// or the internet, then runs its tests.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool bringLoopbackUp() {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    struct ifreq ifr {};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    ::close(s);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    // gtest_discover_tests lists tests without running them; that needs no namespace.
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0)
            listing = true;
    if (!listing) {
        if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
            std::fprintf(stderr, "tests need a network namespace of their own (run as root): %s\n",
                         std::strerror(errno));
            return 1;
        }
        // Keep mounts made by `ip netns` inside this test's own mount namespace.
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
        if (!bringLoopbackUp()) {
            std::fprintf(stderr, "cannot bring loopback up: %s\n", std::strerror(errno));
            return 1;
        }
        // The proxy environment would send test requests elsewhere.
        for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
            ::unsetenv(v);
        ::setenv("no_proxy", "*", 1);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
