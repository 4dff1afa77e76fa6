#pragma once
// Small text helpers shared by the adapters.
#include <string>
#include <string_view>

namespace base {

// s without leading and trailing ASCII white space.
inline std::string_view TrimSpace(std::string_view s) {
    constexpr std::string_view ws = " \t\n\v\f\r";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos)
        return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// s with the ASCII letters A-Z lowered and every other byte as it is.
inline std::string ToLowerASCII(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// s without C0 control bytes and DEL: outside names that reach titles, log
// lines and pushes carry no escape sequences.
inline std::string StripControls(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f)
            out += c;
    return out;
}

// The value of one hex digit of either case, or -1.
inline int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace base
