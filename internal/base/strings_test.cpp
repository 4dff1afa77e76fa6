#include "base/strings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::string_literals;

struct Case {
    std::string in, want;
};

// The rule the adapters' old private copies kept: the six C-locale space
// bytes and nothing else, so a NUL, a Latin-1 NBSP or a UTF-8 NBSP stays.
TEST(Strings, TrimSpaceTrimsTheSixASCIISpaces) {
    const Case cases[] = {
        {"", ""},
        {" \t\n\v\f\r", ""},
        {" \t a b \r\n", "a b"},
        {"\v\fx\f\v", "x"},
        {"\0x\0"s, "\0x\0"s},
        {"\xa0x\xa0", "\xa0x\xa0"},
        {"\xc2\xa0x", "\xc2\xa0x"},
        {"\x1fx", "\x1fx"},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(base::TrimSpace(in), want) << testing::PrintToString(in);
}

// Only A-Z change: header names, MACs and keywords compare byte for byte
// beyond ASCII, whatever the locale.
TEST(Strings, ToLowerASCIILowersOnlyAToZ) {
    const Case cases[] = {
        {"", ""},
        {"Content-Type: TEXT/Html", "content-type: text/html"},
        {"AA:BB:CC:0D:EE:FF", "aa:bb:cc:0d:ee:ff"},
        {"@[`{", "@[`{"},
        {"\xc3\x84Z", "\xc3\x84z"},
        {"\xc4\xd6", "\xc4\xd6"},
        {"A\0B"s, "a\0b"s},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(base::ToLowerASCII(in), want) << testing::PrintToString(in);
}

}  // namespace
