#include "gateway.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace portferry {

namespace {

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n\v\f";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos)
        return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string envOrDefault(const char* name, std::string_view def) {
    const char* v = std::getenv(name);
    std::string_view t = v ? trim(v) : std::string_view{};
    return std::string(t.empty() ? def : t);
}

std::string decodeIPv4Hex(std::string_view hex) {
    if (hex.size() != 8)
        return {};
    int b[4];
    for (int i = 0; i < 4; ++i) {
        int hi = hexDigit(hex[2 * i]), lo = hexDigit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return {};
        b[i] = hi * 16 + lo;
    }
    return fmt::format("{}.{}.{}.{}", b[3], b[2], b[1], b[0]);
}

std::string readDefaultIPv4Gateway(const std::string& routeFile) {
    std::ifstream f(routeFile);
    if (!f)
        return {};
    std::string line;
    std::getline(f, line);  // header
    while (std::getline(f, line)) {
        std::istringstream ls(line);
        std::vector<std::string> fields;
        std::string w;
        while (ls >> w)
            fields.push_back(w);
        if (fields.size() < 3 || fields[1] != "00000000")
            continue;
        std::string gw = decodeIPv4Hex(fields[2]);
        // A default route straight out of an interface names no gateway; a
        // connect to 0.0.0.0 would reach this host's own listeners, not the
        // server on the gateway.
        if (gw == "0.0.0.0")
            return {};
        return gw;
    }
    return {};
}

Result<std::uint16_t> parsePort(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    bool negative = !digits.empty() && digits.front() == '-';
    if (negative)
        digits.remove_prefix(1);
    bool allDigits = !digits.empty();
    for (char c : digits)
        allDigits = allDigits && c >= '0' && c <= '9';
    if (!allDigits)
        return Error{fmt::format("\"{}\" is not a decimal number", text)};
    unsigned long long v = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (negative || ec != std::errc() || v < 1 || v > 65535)
        return Error{fmt::format("{} is outside the port range 1-65535", text)};
    return static_cast<std::uint16_t>(v);
}

Result<Backend> backendURL(std::string_view port, const std::string& routeFile) {
    std::string gw = readDefaultIPv4Gateway(routeFile);
    if (gw.empty())
        return Error{"default gateway not found"};
    auto p = parsePort(port);
    if (!p.ok())
        return Error{fmt::format("parse \"http://{}:{}\": invalid port: {}", gw, port, p.error())};
    return Backend{gw, p.value()};
}

}  // namespace portferry
