#pragma once
// Small text helpers of the LAN code.
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace probe::lantext {

// "a:b::c" -> {"a", "b", "c"}: the form of the path-list variables.
inline std::vector<std::string> splitPathList(std::string_view s) {
    std::vector<std::string> out;
    while (!s.empty()) {
        auto colon = s.find(':');
        if (auto part = s.substr(0, colon); !part.empty())
            out.emplace_back(part);
        if (colon == std::string_view::npos)
            break;
        s.remove_prefix(colon + 1);
    }
    return out;
}

}  // namespace probe::lantext
