// Rewrites one JSON file through writeJSONFile, over and over, until it is
// killed: the crash test kills it at random moments and then reads the file.
// Each version carries its own length so that a torn file cannot pass.
#include <cstdio>
#include <random>
#include <string>

#include "probe/core/persist.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    const std::string path = argv[1];
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<std::size_t> size(1, 64 * 1024);
    for (std::int64_t version = 1;; ++version) {
        // A small first version, so that the test may start its clock soon.
        std::size_t n = version == 1 ? 16 : size(rng);
        base::Json v = base::Json::object();
        v["version"] = version;
        v["size"] = n;
        v["pad"] = std::string(n, static_cast<char>('a' + version % 26));
        auto st = probe::writeJSONFile(path, v, true, 0600);
        if (!st.ok()) {
            std::fprintf(stderr, "write: %s\n", st.error().text().c_str());
            return 1;
        }
        if (version == 1) {
            std::printf("ready\n");
            std::fflush(stdout);
        }
    }
}
