#pragma once
// The process-wide line logger: "2006/01/02 15:04:05 file.cpp:42: [INFO] text".
// Formats use fmt's "{}" placeholders; Quote() gives a text in double quotes.
#include <fmt/format.h>

#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

namespace logger {

enum class Level { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// Creates the shared logger on standard output. Safe to call more than once.
void Init();
// Sends lines to fd instead (tests).
void InitFd(int fd);

void Write(Level level, const std::source_location& loc, std::string_view text);

// A format string together with the place of the logging call.
template <typename... Args>
struct At {
    fmt::format_string<Args...> fmt;
    std::source_location loc;
    template <typename S>
    consteval At(const S& s, std::source_location l = std::source_location::current()) : fmt(s), loc(l) {}
};

template <typename... Args>
void Debug(At<std::type_identity_t<Args>...>, Args&&...) {}  // below the fixed minimum level

template <typename... Args>
void Info(At<std::type_identity_t<Args>...> f, Args&&... args) {
    Write(Level::Info, f.loc, fmt::format(f.fmt, std::forward<Args>(args)...));
}

template <typename... Args>
void Warn(At<std::type_identity_t<Args>...> f, Args&&... args) {
    Write(Level::Warn, f.loc, fmt::format(f.fmt, std::forward<Args>(args)...));
}

template <typename... Args>
void Error(At<std::type_identity_t<Args>...> f, Args&&... args) {
    Write(Level::Error, f.loc, fmt::format(f.fmt, std::forward<Args>(args)...));
}

// A text in double quotes with Go-style escapes, for values that came from outside.
std::string Quote(std::string_view s);

}  // namespace logger
