#pragma once
// Small text helpers shared by the adapters.
#include <cstddef>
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

// A C0 control byte or DEL.
inline bool IsControlByte(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

// s without C0 control bytes, DEL and the C1 controls U+0080-U+009F in their
// UTF-8 form (U+009B is a terminal's CSI): outside names that reach titles,
// log lines and pushes carry no escape sequences. Other bytes stay as they are.
inline std::string StripControls(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == 0xc2 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xe0) == 0x80) {
            ++i;
            continue;
        }
        if (!IsControlByte(c))
            out += s[i];
    }
    return out;
}

// The written forms of a control byte: a log line's \xNN, a JSON string's
// \u00NN.
enum class ControlEscape { LogLine, JSON };

// Appends the escape of the control byte c: \n, \r and \t by name (in JSON
// \b and \f too), any other by its number in lower-case hex. Header-only,
// since the logger beneath base writes its lines with it.
inline void AppendControlEscape(std::string& out, unsigned char c, ControlEscape form) {
    static constexpr char kHex[] = "0123456789abcdef";
    const bool json = form == ControlEscape::JSON;
    switch (c) {
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\b':
            if (json) {
                out += "\\b";
                return;
            }
            break;
        case '\f':
            if (json) {
                out += "\\f";
                return;
            }
            break;
        default:
            break;
    }
    out += json ? "\\u00" : "\\x";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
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
