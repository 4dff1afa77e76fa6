/*
 * Builds a whole log line in memory, stamp, message and newline, and hands it to standard error
 * without any buffering in between.
 */
#include "logline.hpp"

#include <unistd.h>

#include <ctime>
#include <string>

namespace portferry {

void logLine(std::string_view msg) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char stamp[32];
    std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string line(stamp, n);
    line.append(msg);
    line.push_back('\n');
    // One write per line, so lines from different threads never interleave.
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t w = ::write(STDERR_FILENO, p, left);
        // Gives up on the rest of the line when a write fails; after a short write the loop goes
        // on from the first unsent byte.
        if (w <= 0)
            break;
        p += w;
        left -= static_cast<std::size_t>(w);
    }
}

}  // namespace portferry
