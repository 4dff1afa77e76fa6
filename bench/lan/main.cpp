// Resident memory of the process before and after the vendor table loads
// from the installed OUI lists, set against the size of those files. Prints,
// asserts nothing.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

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
    return 0;
}
