// Every test binary starts here: it leaves the machine's network for a
// namespace of its own before any test runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "kit/netns.hpp"

int main(int argc, char** argv) {
    // Listing the tests (gtest_discover_tests) runs none and needs no namespace.
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0)
            listing = true;
    if (!listing) {
        std::string why;
        if (!kit::EnterPrivateNetwork(true, &why)) {
            std::fprintf(stderr, "tests: %s\n", why.c_str());
            return 1;
        }
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
