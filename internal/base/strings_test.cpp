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

// A log line names only the three blanks; JSON names five and numbers the
// rest as \u00NN.
TEST(Strings, AppendControlEscapeWritesEachForm) {
    struct Row {
        unsigned char c;
        const char* log;
        const char* json;
    };
    const Row rows[] = {
        {'\n', "\\n", "\\n"},       {'\r', "\\r", "\\r"},       {'\t', "\\t", "\\t"},
        {'\b', "\\x08", "\\b"},     {'\f', "\\x0c", "\\f"},     {0x00, "\\x00", "\\u0000"},
        {0x1b, "\\x1b", "\\u001b"}, {0x1f, "\\x1f", "\\u001f"}, {0x7f, "\\x7f", "\\u007f"},
    };
    for (const auto& r : rows) {
        std::string log = "<", json = "<";
        base::AppendControlEscape(log, r.c, base::ControlEscape::LogLine);
        base::AppendControlEscape(json, r.c, base::ControlEscape::JSON);
        EXPECT_EQ(log, "<"s + r.log) << int(r.c);
        EXPECT_EQ(json, "<"s + r.json) << int(r.c);
    }
}

// C0, DEL and the UTF-8 form of C1 go; every other byte, stray ones included, stays.
TEST(Strings, StripControlsDropsC0DelAndC1) {
    using namespace std::string_literals;
    const std::pair<std::string, std::string> cases[] = {
        {"a\x01"
         "b\x7f\x80"
         "c\x1f",
         "ab\x80"
         "c"},
        {"a\xc2\x9b"
         "2Jb",
         "a2Jb"},  // U+009B, CSI
        {"\xc2\x80|\xc2\x85|\xc2\x9f", "||"},
        {"\xc2\xa0\xc3\x9b\xc2\xbf", "\xc2\xa0\xc3\x9b\xc2\xbf"},  // NBSP, Û, ¿
        {"\x9b\x85", "\x9b\x85"},
        {"x\xc2", "x\xc2"},
        {"\xc2\x7f"
         "x",
         "\xc2"
         "x"},
        {"\xc2\xc2\x9b", "\xc2"},
        {"A\0B"s, "AB"},
        {"", ""},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(base::StripControls(in), want) << testing::PrintToString(in);
}

}  // namespace
