// Sweeps one network as the scan does and prints what it counted; the tests
// run it with fewer privileges than their own.
#include <cstdio>

#include "probe/lan/lansources.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: lan_sweep CIDR\n");
        return 2;
    }
    std::printf("%lld\n", static_cast<long long>(probe::warmNeighborsWithICMP(base::Context::Background(), argv[1])));
    return 0;
}
