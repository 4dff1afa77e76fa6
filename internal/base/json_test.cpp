#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

using base::Json;

struct EncodeCase {
    const char* name;
    Json value;
    std::string want;
};

// Test names and failure messages show the case's name, not its bytes.
void PrintTo(const EncodeCase& c, std::ostream* os) {
    *os << c.name;
}

class EncodeJSON : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeJSON, WritesExactText) {
    const auto& c = GetParam();
    auto got = base::EncodeJSON(c.value);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want);
}

std::string S(const char* s, std::size_t n) {
    return std::string(s, n);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EncodeJSON,
    ::testing::Values(
        EncodeCase{"null", Json(nullptr), "null"}, EncodeCase{"true", Json(true), "true"},
        EncodeCase{"false", Json(false), "false"}, EncodeCase{"zero", Json(0), "0"},
        EncodeCase{"negative", Json(-42), "-42"},
        EncodeCase{"int64max", Json(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
        EncodeCase{"int64min", Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        EncodeCase{"uint64max", Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        // Floats: shortest text that reads back the same, exponent only outside [1e-6, 1e21).
        EncodeCase{"floatZero", Json(0.0), "0"}, EncodeCase{"floatNegZero", Json(-0.0), "-0"},
        EncodeCase{"floatWhole", Json(3.0), "3"}, EncodeCase{"oneAndHalf", Json(1.5), "1.5"},
        EncodeCase{"tenth", Json(0.1), "0.1"}, EncodeCase{"third", Json(1.0 / 3), "0.3333333333333333"},
        EncodeCase{"sum", Json(0.1 + 0.2), "0.30000000000000004"},
        EncodeCase{"fraction", Json(123456789.125), "123456789.125"}, EncodeCase{"negFraction", Json(-2.75), "-2.75"},
        EncodeCase{"justBelowE21", Json(1e20), "100000000000000000000"},
        EncodeCase{"bigFixed", Json(123456789012345678901.0), "123456789012345680000"},
        EncodeCase{"e21", Json(1e21), "1e+21"}, EncodeCase{"e21neg", Json(-1e21), "-1e+21"},
        EncodeCase{"e100", Json(1e100), "1e+100"},
        EncodeCase{"max", Json(std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
        EncodeCase{"micro", Json(1e-6), "0.000001"}, EncodeCase{"belowMicro", Json(1e-7), "1e-7"},
        EncodeCase{"belowMicro2", Json(1.5e-7), "1.5e-7"}, EncodeCase{"tiny", Json(-2.5e-10), "-2.5e-10"},
        EncodeCase{"e300", Json(1e-300), "1e-300"},
        EncodeCase{"denormal", Json(std::numeric_limits<double>::denorm_min()), "5e-324"},
        // Strings.
        EncodeCase{"empty", Json(""), R"("")"}, EncodeCase{"plain", Json("hello world"), R"("hello world")"},
        EncodeCase{"quoteBackslash", Json("a\"b\\c/d"), R"("a\"b\\c/d")"},
        EncodeCase{"shortEscapes", Json("\n\r\t\b\f"), R"("\n\r\t\b\f")"},
        EncodeCase{"controls", Json(S("\x01\x1f\0", 3)), R"("\u0001\u001f\u0000")"},
        EncodeCase{"del", Json("\x7f"), "\"\x7f\""},
        EncodeCase{"html", Json("<a href='x'>&amp;</a>"), R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
        EncodeCase{"utf8", Json("é中😀"), "\"é中😀\""},
        EncodeCase{"lineSeparators", Json("a\u2028b\u2029c"), R"("a\u2028b\u2029c")"},
        EncodeCase{"badByte", Json("a\xffz"), R"("a\ufffdz")"},
        EncodeCase{"truncatedAtEnd", Json("a\xe2\x82"), R"("a\ufffd\ufffd")"},
        EncodeCase{"brokenSequence",
                   Json("\xe2\x82"
                        "A"),
                   R"("\ufffd\ufffdA")"},
        EncodeCase{"overlong", Json("\xc0\xaf"), R"("\ufffd\ufffd")"},
        EncodeCase{"overlong3", Json("\xe0\x80\xaf"), R"("\ufffd\ufffd\ufffd")"},
        EncodeCase{"surrogate", Json("\xed\xa0\x80"), R"("\ufffd\ufffd\ufffd")"},
        EncodeCase{"aboveUnicode", Json("\xf4\x90\x80\x80"), R"("\ufffd\ufffd\ufffd\ufffd")"},
        EncodeCase{"loneContinuation", Json("\x80"), R"("\ufffd")"},
        // Containers.
        EncodeCase{"emptyArray", Json::array(), "[]"}, EncodeCase{"emptyObject", Json::object(), "{}"},
        EncodeCase{"array", Json::array({1, "two", nullptr, true, 2.5}), R"([1,"two",null,true,2.5])"},
        EncodeCase{"insertionOrder", Json({{"z", 1}, {"a", Json::array({1, 2})}, {"m", "x"}}),
                   R"({"z":1,"a":[1,2],"m":"x"})"},
        EncodeCase{"nestedEmpty", Json({{"x", Json::array()}, {"y", Json::object()}}), R"({"x":[],"y":{}})"},
        EncodeCase{"escapedKey", Json({{"<k>\n", 1}}), R"({"\u003ck\u003e\n":1})"},
        EncodeCase{"deep", Json::array({Json::array({Json::array({Json::object({{"a", Json::array()}})})})}),
                   R"([[[{"a":[]}]]])"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EncodeJSONIndent, TwoSpacesPerLevel) {
    Json v = Json::object();
    v["a"] = 1;
    v["b"] = Json::array({1, Json::object({{"c", nullptr}})});
    v["d"] = Json::array();
    v["e"] = Json::object();
    v["f"] = "<x>";
    auto got = base::EncodeJSONIndent(v);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got,
              "{\n"
              "  \"a\": 1,\n"
              "  \"b\": [\n"
              "    1,\n"
              "    {\n"
              "      \"c\": null\n"
              "    }\n"
              "  ],\n"
              "  \"d\": [],\n"
              "  \"e\": {},\n"
              "  \"f\": \"\\u003cx\\u003e\"\n"
              "}");
}

TEST(EncodeJSONIndent, ScalarsAndEmptyContainers) {
    EXPECT_EQ(*base::EncodeJSONIndent(Json(1.5)), "1.5");
    EXPECT_EQ(*base::EncodeJSONIndent(Json::array()), "[]");
    EXPECT_EQ(*base::EncodeJSONIndent(Json::object()), "{}");
    EXPECT_EQ(*base::EncodeJSONIndent(Json::array({1, 2})), "[\n  1,\n  2\n]");
}

TEST(EncodeJSON, NonFiniteNumbersFail) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (const Json& v : {Json(nan), Json(inf), Json(-inf), Json::array({1, inf}), Json({{"a", {{"b", nan}}}})}) {
        auto compact = base::EncodeJSON(v);
        EXPECT_FALSE(compact.ok());
        if (!compact.ok()) {
            EXPECT_NE(compact.error().text().find("unsupported value"), std::string::npos);
        }
        EXPECT_FALSE(base::EncodeJSONIndent(v).ok());
    }
}

TEST(DecodeFirstJSON, ReadsOnlyTheFirstValue) {
    struct Case {
        const char* text;
        Json want;
    };
    const Case cases[] = {
        {R"({"a":1} trailing garbage)", Json({{"a", 1}})},
        {"[1,2]\n[3]", Json::array({1, 2})},
        {"  42 43", Json(42)},
        {"\"s\"}}}", Json("s")},
        {"true,false", Json(true)},
        {"{\"a\":[]}\n", Json({{"a", Json::array()}})},
    };
    for (const auto& c : cases) {
        auto got = base::DecodeFirstJSON(c.text);
        ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().text();
        EXPECT_EQ(*got, c.want) << c.text;
    }
}

TEST(DecodeFirstJSON, FailsOnEmptyOrGarbage) {
    for (const char* text : {"", "   \n", "{", "garbage", "nul", "[1,", "{\"a\" 1}", "\"open"}) {
        auto got = base::DecodeFirstJSON(text);
        EXPECT_FALSE(got.ok()) << "'" << text << "'";
        if (!got.ok()) {
            EXPECT_FALSE(got.error().text().empty());
        }
    }
}

TEST(DecodeJSON, WantsExactlyOneValue) {
    EXPECT_TRUE(base::DecodeJSON("{\"a\":1}\n").ok());
    EXPECT_TRUE(base::DecodeJSON("  [] ").ok());
    for (const char* text : {"", "{\"a\":1} x", "[1][2]", "1 2", "{"})
        EXPECT_FALSE(base::DecodeJSON(text).ok()) << text;
}

TEST(DecodeJSON, RoundTripKeepsOrderAndNumbers) {
    const std::string text =
        R"({"z":1,"a":{"y":[1,2.5,-3],"b":"\u003c\u0026\u003e"},"big":18446744073709551615,"neg":-9223372036854775808,"f":1e+21,"g":1e-7,"h":0.1})";
    auto v = base::DecodeJSON(text);
    ASSERT_TRUE(v.ok()) << v.error().text();
    EXPECT_EQ(v->begin().key(), "z");
    EXPECT_EQ((*v)["a"]["b"], "<&>");
    auto back = base::EncodeJSON(*v);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, text);
    // A whole float decodes as a float and is written without a fraction.
    EXPECT_EQ(*base::EncodeJSON(*base::DecodeJSON("[1.0, 2e3]")), "[1,2000]");
}

}  // namespace

namespace {

std::string nested(int depth, const std::string& inner = "1") {
    std::string s;
    for (int i = 0; i < depth; ++i)
        s += i % 2 ? "{\"k\":" : "[";
    s += inner;
    for (int i = depth - 1; i >= 0; --i)
        s += i % 2 ? "}" : "]";
    return s;
}

TEST(DecodeJSON, NestingIsBounded) {
    const int limit = base::kMaxJSONDepth;
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"at the limit", nested(limit), true},
        {"one level too deep", nested(limit + 1), false},
        {"a hundred thousand arrays", std::string(100000, '[') + std::string(100000, ']'), false},
        {"unclosed and deep", std::string(100000, '['), false},
        {"behind a byte-order mark", "\xEF\xBB\xBF" + nested(limit + 1), false},
        {"brackets inside strings do not count", "[\"" + std::string(1000, '[') + "\\\"[[\"]", true},
        {"many values side by side", "[" + std::string(5000, '[') + std::string(5000, ']') + "]", false},
        {"wide but shallow",
         "[" +
             [] {
                 std::string s;
                 for (int i = 0; i < 5000; ++i)
                     s += i ? ",[[1]]" : "[[1]]";
                 return s;
             }() +
             "]",
         true},
    };
    for (const auto& c : cases) {
        auto whole = base::DecodeJSON(c.text);
        auto first = base::DecodeFirstJSON(c.text);
        EXPECT_EQ(whole.ok(), c.ok) << c.name;
        EXPECT_EQ(first.ok(), c.ok) << c.name;
        if (!c.ok && !whole.ok()) {
            EXPECT_EQ(whole.error().text(), "json: value nested deeper than 64 levels") << c.name;
        }
    }
    // Only the first value counts: what follows it is never looked at.
    auto first = base::DecodeFirstJSON("{} " + std::string(1000, '['));
    ASSERT_TRUE(first.ok()) << first.error().text();
    EXPECT_EQ(*first, Json::object());
    EXPECT_TRUE(base::DecodeFirstJSON("7 " + std::string(1000, '[')).ok());
}

}  // namespace

TEST(FoldedMember, FindsTheLaterMemberThatFoldsToTheKey) {
    auto doc = base::DecodeJSON(R"({"Mac":"a","note":"n","MAC":"b","\u212aey":1})").value();
    ASSERT_TRUE(base::FoldedMember(doc, "mac"));
    EXPECT_EQ(*base::FoldedMember(doc, "mac"), "b");
    EXPECT_EQ(*base::FoldedMember(doc, "note"), "n");
    EXPECT_EQ(*base::FoldedMember(doc, "key"), 1);
    EXPECT_FALSE(base::FoldedMember(doc, "ma"));
    EXPECT_FALSE(base::FoldedMember(doc, "macs"));
    EXPECT_FALSE(base::FoldedMember(base::Json::array({1}), "mac"));
    EXPECT_EQ(base::FoldKey("\xC4\xB0"
                            "D_\xC5\xBF"
                            "um\xE2\x84\xAA\xC3\x89"),
              "id_sumk\xC3\x89");
}
