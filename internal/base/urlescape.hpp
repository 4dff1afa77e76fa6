#pragma once
// Percent-escaping (upper-case hex) of texts put into a URL, over Boost.URL;
// each use names the characters that stay as they are.
#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <string>
#include <string_view>

namespace base {

using URLChars = boost::urls::grammar::lut_chars;

// Letters, digits and "-._~": a query value, or a segment that must never
// reach past itself.
inline constexpr URLChars kURLUnreserved = boost::urls::unreserved_chars;
// What a path segment may carry besides: ":@!$&'()*+,=" (";" escaped).
inline constexpr URLChars kURLSegment = kURLUnreserved + URLChars(":@!$&'()*+,=");

// s with every byte outside keep percent-escaped.
inline std::string PercentEscape(std::string_view s, const URLChars& keep) {
    return boost::urls::encode(boost::urls::string_view(s.data(), s.size()), keep);
}

inline std::string QueryEscape(std::string_view s) {
    return PercentEscape(s, kURLUnreserved);
}
inline std::string PathSegmentEscape(std::string_view s) {
    return PercentEscape(s, kURLSegment);
}

}  // namespace base
