/*
 * A logging call formats its message in the header's templates, which pass each value through the
 * escaping here, and Write() then adds stamp, source place and tag and sends the line to one
 * shared descriptor. The descriptor is standard output until InitFd() changes it; the logger does
 * not own or close it.
 */
#include "logger/logger.hpp"

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>

#include "base/strings.hpp"

namespace logger {
namespace {

std::mutex g_mu;
std::atomic<int> g_fd{1};
constexpr Level kMinLevel = Level::Info;

const char* tag(Level l) {
    switch (l) {
        case Level::Debug:
            return "[DEBUG] ";
        case Level::Info:
            return "[INFO] ";
        case Level::Warn:
            return "[WARN] ";
        case Level::Error:
            return "[ERROR] ";
    }
    return "";
}

std::string_view baseName(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

void Init() {
    g_fd.store(1);
}
void InitFd(int fd) {
    g_fd.store(fd);
}

// The line is built before the lock is taken, and the lock is held across partial writes so that
// lines of different threads do not mix. On a write error other than EINTR the rest of the line is
// dropped and the caller is not told.
void Write(Level level, const std::source_location& loc, std::string_view text) {
    if (level < kMinLevel)
        return;
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::string line =
        fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}:{}: {}{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                    tm.tm_hour, tm.tm_min, tm.tm_sec, baseName(loc.file_name()), loc.line(), tag(level), text);
    if (line.empty() || line.back() != '\n')
        line.push_back('\n');
    std::lock_guard lk(g_mu);
    const char* p = line.data();
    size_t left = line.size();
    int fd = g_fd.load();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

namespace detail {

void appendEscaped(std::string& out, std::string_view s) {
    for (char ch : s) {
        // Bytes from 0x80 up may be negative as char, so the test is made on the unsigned value.
        auto c = static_cast<unsigned char>(ch);
        if (base::IsControlByte(c))
            base::AppendControlEscape(out, c, base::ControlEscape::LogLine);
        else
            out.push_back(ch);
    }
}

}  // namespace detail

// The result holds no raw control characters, so logging it as a value does not escape it a second
// time.
std::string Quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    for (char ch : s) {
        if (ch == '"' || ch == '\\') {
            out.push_back('\\');
            out.push_back(ch);
        } else {
            detail::appendEscaped(out, std::string_view(&ch, 1));
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace logger
