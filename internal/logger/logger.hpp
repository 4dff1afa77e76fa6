#pragma once
// The process-wide line logger: "2006/01/02 15:04:05 file.cpp:42: [INFO] text".
// Formats use fmt's "{}" placeholders; Quote() gives a text in double quotes.
// Every substituted value has its control characters escaped, so whatever it
// holds, a call writes exactly one line; only the format's own text is kept.
#include <fmt/format.h>

#include <cstddef>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

namespace logger {

namespace detail {

// Appends s to out with each control character written as \n, \r, \t or \xNN.
void appendEscaped(std::string& out, std::string_view s);

// A text value; printed escaped.
struct EscapedText {
    std::string_view v;
};
// Any other value with a formatter of its own; what it prints is escaped.
template <typename T>
struct Escaped {
    const T* v;
};

// Numbers, booleans, enums and pointers other than texts print no control
// characters and pass as they are (so dynamic widths keep working).
template <typename T>
inline constexpr bool passesAsIs =
    (std::is_arithmetic_v<T> && !std::is_same_v<T, char>) || std::is_enum_v<T> || std::is_null_pointer_v<T> ||
    (std::is_pointer_v<T> && !std::is_convertible_v<T, std::string_view>);

template <typename T>
decltype(auto) wrap(const T& v) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>)
        return EscapedText{std::string_view(v)};
    else if constexpr (passesAsIs<std::decay_t<T>>)
        return (v);
    else
        return Escaped<T>{&v};
}

template <typename T>
using Wrapped = std::remove_cvref_t<decltype(wrap(std::declval<const std::remove_cvref_t<T>&>()))>;

template <typename... W>
std::string formatWrapped(fmt::string_view f, const W&... w) {
    return fmt::vformat(f, fmt::make_format_args(w...));
}

}  // namespace detail

enum class Level { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// Creates the shared logger on standard output. Safe to call more than once.
void Init();
// Sends lines to fd instead (tests).
void InitFd(int fd);

void Write(Level level, const std::source_location& loc, std::string_view text);

// A format string together with the place of the logging call.
template <typename... Args>
struct At {
    fmt::format_string<detail::Wrapped<Args>...> fmt;
    std::source_location loc;
    template <typename S>
    consteval At(const S& s, std::source_location l = std::source_location::current()) : fmt(s), loc(l) {}
};

template <typename... Args>
void Debug(At<std::type_identity_t<Args>...>, Args&&...) {}  // below the fixed minimum level

template <typename... Args>
void Info(At<std::type_identity_t<Args>...> f, Args&&... args) {
    Write(Level::Info, f.loc, detail::formatWrapped(f.fmt, detail::wrap(args)...));
}

template <typename... Args>
void Warn(At<std::type_identity_t<Args>...> f, Args&&... args) {
    Write(Level::Warn, f.loc, detail::formatWrapped(f.fmt, detail::wrap(args)...));
}

template <typename... Args>
void Error(At<std::type_identity_t<Args>...> f, Args&&... args) {
    Write(Level::Error, f.loc, detail::formatWrapped(f.fmt, detail::wrap(args)...));
}

// A text in double quotes with Go-style escapes, for values that came from outside.
std::string Quote(std::string_view s);

}  // namespace logger

template <>
struct fmt::formatter<logger::detail::EscapedText> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const logger::detail::EscapedText& t, Ctx& ctx) const -> decltype(ctx.out()) {
        std::string out;
        logger::detail::appendEscaped(out, t.v);
        return fmt::formatter<std::string_view>::format(out, ctx);
    }
};

template <typename T>
struct fmt::formatter<logger::detail::Escaped<T>> : fmt::formatter<T> {
    template <typename Ctx>
    auto format(const logger::detail::Escaped<T>& e, Ctx& ctx) const -> decltype(ctx.out()) {
        fmt::memory_buffer buf;
        Ctx inner(fmt::appender(buf), ctx.args(), ctx.locale());
        fmt::formatter<T>::format(*e.v, inner);
        std::string out;
        logger::detail::appendEscaped(out, std::string_view(buf.data(), buf.size()));
        return std::copy(out.begin(), out.end(), ctx.out());
    }
};
