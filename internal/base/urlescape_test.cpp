/*
 * Checks the percent-escaper one byte at a time against a hand-written list of kept characters,
 * then with sample texts through both wrappers, so that a change to either set shows up.
 */
#include "base/urlescape.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

// Each of the 256 bytes alone: kept when it is in keep, else "%XX".
void expectEveryByte(const base::URLChars& set, std::string_view keep) {
    for (int c = 0; c < 256; ++c) {
        std::string one(1, static_cast<char>(c));
        bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    (c != 0 && keep.find(static_cast<char>(c)) != std::string_view::npos);
        // Four chars hold "%", two hex digits and the ending NUL: byte 10 gives "%0A".
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        EXPECT_EQ(base::PercentEscape(one, set), kept ? one : std::string(hex)) << "byte " << c;
    }
}

TEST(URLEscape, UnreservedKeepsLettersDigitsAndFour) {
    expectEveryByte(base::kURLUnreserved, "-._~");
    // "é" is two bytes in UTF-8, so it comes out as two escapes.
    EXPECT_EQ(base::QueryEscape("a b&c=d/é"), "a%20b%26c%3Dd%2F%C3%A9");
}

TEST(URLEscape, SegmentKeepsWhatASegmentMayCarryButSemicolon) {
    expectEveryByte(base::kURLSegment, "-._~:@!$&'()*+,=");
    EXPECT_EQ(base::PathSegmentEscape("2001:db8::1/64;x"), "2001:db8::1%2F64%3Bx");
    EXPECT_EQ(base::PathSegmentEscape(""), "");
}

}  // namespace
