#pragma once
// Log lines on standard error: local date and time, a blank, the message.
#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace portferry {

void logLine(std::string_view msg);

template <class... A>
void logFmt(fmt::format_string<A...> f, A&&... args) {
    logLine(fmt::format(f, std::forward<A>(args)...));
}

}  // namespace portferry
