/*
 * Checks the JSON encoder, decoders and typed readers against exact text and exact outcomes. Two
 * tables drive the bulk of it: one pairs a Json value with the text it must encode to, the other
 * runs a typed read on a small document and compares both the outcome and what the target holds
 * afterwards. Separate tests cover indentation, nesting limits, key folding and error reporting.
 * The tests share no mutable state, so their order does not matter.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using base::Json;

// One row of the encoding table. The name becomes part of the test's name, so it must be unique
// and use only letters, digits and underscores.
struct EncodeCase {
    const char* name;
    Json value;
    std::string want;
};

// Test names and failure messages show the case's name, not its bytes.
void PrintTo(const EncodeCase& c, std::ostream* os) {
    *os << c.name;
}

// This class hides the function of the same name, so the calls below say base::EncodeJSON. Its
// instantiated suite is called Table/EncodeJSON, which keeps it apart from the plain TEST that
// also uses the name EncodeJSON.
class EncodeJSON : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeJSON, WritesExactText) {
    const auto& c = GetParam();
    auto got = base::EncodeJSON(c.value);
    // Must stop the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want);
}

// Takes the length explicitly so that a zero byte inside the literal is kept; building from the
// pointer alone would stop at it.
std::string S(const char* s, std::size_t n) {
    return std::string(s, n);
}

// Float rows sit on both sides of each switch of notation: 1e20 is written out and 1e21 gets an
// exponent, 1e-6 is written out and 1e-7 is not. Broken UTF-8 rows expect one replacement per bad
// byte, so the three bytes of a surrogate give three. In brokenSequence the literal is split
// because a hex escape would otherwise take the "A" as another digit. The lambda at the end names
// each test after its row.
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

// Covers what indentation changes and what it must not: nested levels gain two spaces each, empty
// containers stay on one line, and strings are escaped as in compact output.
TEST(EncodeJSONIndent, TwoSpacesPerLevel) {
    Json v = Json::object();
    v["a"] = 1;
    // The object inside the array puts "c" at the third level, hence six spaces before it in the
    // expected text.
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

// Scalars and empty containers come out as in compact form, with no line break around them or at
// the end.
TEST(EncodeJSONIndent, ScalarsAndEmptyContainers) {
    EXPECT_EQ(*base::EncodeJSONIndent(Json(1.5)), "1.5");
    EXPECT_EQ(*base::EncodeJSONIndent(Json::array()), "[]");
    EXPECT_EQ(*base::EncodeJSONIndent(Json::object()), "{}");
    EXPECT_EQ(*base::EncodeJSONIndent(Json::array({1, 2})), "[\n  1,\n  2\n]");
}

TEST(EncodeJSON, NonFiniteNumbersFail) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The number appears bare, inside an array after a good element, and two objects deep, so a
    // failure has to travel up through both kinds of container.
    for (const Json& v : {Json(nan), Json(inf), Json(-inf), Json::array({1, inf}), Json({{"a", {{"b", nan}}}})}) {
        auto compact = base::EncodeJSON(v);
        EXPECT_FALSE(compact.ok());
        // EXPECT_FALSE does not end the test, so the error is asked for only when there is one.
        if (!compact.ok()) {
            EXPECT_NE(compact.error().text().find("unsupported value"), std::string::npos);
        }
        EXPECT_FALSE(base::EncodeJSONIndent(v).ok());
    }
}

// The rest of each text would be an error for DecodeJSON; here it must neither fail the call nor
// change the value.
TEST(DecodeFirstJSON, ReadsOnlyTheFirstValue) {
    struct Case {
        const char* text;
        Json want;
    };
    // The rows end the first value in different ways: by a closing bracket, by a space after a
    // number, by a closing quote and by a comma. In the row with "s" the depth scan meets a stray
    // brace, drops to -1 and stops there.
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

// None of these texts nests deeply, so they pass the depth scan and the failure has to come from
// the parser, as an error and not as an exception.
TEST(DecodeFirstJSON, FailsOnEmptyOrGarbage) {
    for (const char* text : {"", "   \n", "{", "garbage", "nul", "[1,", "{\"a\" 1}", "\"open"}) {
        auto got = base::DecodeFirstJSON(text);
        EXPECT_FALSE(got.ok()) << "'" << text << "'";
        if (!got.ok()) {
            // Checks only that there is a message, since its wording belongs to the parser
            // library.
            EXPECT_FALSE(got.error().text().empty());
        }
    }
}

// Whitespace around the value is accepted, while a second value or a stray word is not, even
// though the first value is complete.
TEST(DecodeJSON, WantsExactlyOneValue) {
    EXPECT_TRUE(base::DecodeJSON("{\"a\":1}\n").ok());
    EXPECT_TRUE(base::DecodeJSON("  [] ").ok());
    for (const char* text : {"", "{\"a\":1} x", "[1][2]", "1 2", "{"})
        EXPECT_FALSE(base::DecodeJSON(text).ok()) << text;
}

TEST(DecodeJSON, RoundTripKeepsOrderAndNumbers) {
    // The text is already in the encoder's own form, with escaped "<", shortest numbers and no
    // spaces; otherwise it could not come back byte for byte. The two large integers are the
    // extremes of uint64 and int64, which would lose digits if they passed through a double.
    const std::string text =
        R"({"z":1,"a":{"y":[1,2.5,-3],"b":"\u003c\u0026\u003e"},"big":18446744073709551615,"neg":-9223372036854775808,"f":1e+21,"g":1e-7,"h":0.1})";
    auto v = base::DecodeJSON(text);
    ASSERT_TRUE(v.ok()) << v.error().text();
    // "z" comes before "a" in the text, so a container that sorted its keys would fail here.
    EXPECT_EQ(v->begin().key(), "z");
    // The escapes are undone in the tree and put back by the encoder, so both directions are
    // checked.
    EXPECT_EQ((*v)["a"]["b"], "<&>");
    auto back = base::EncodeJSON(*v);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, text);
    // A whole float decodes as a float and is written without a fraction.
    EXPECT_EQ(*base::EncodeJSON(*base::DecodeJSON("[1.0, 2e3]")), "[1,2000]");
}

}  // namespace

namespace {

// Builds text nested exactly depth levels, arrays on even levels and objects on odd ones:
// nested(3) is [{"k":[1]}]. Mixing them shows that both kinds of bracket count towards one limit.
std::string nested(int depth, const std::string& inner = "1") {
    std::string s;
    for (int i = 0; i < depth; ++i)
        s += i % 2 ? "{\"k\":" : "[";
    s += inner;
    // Runs from the innermost level outwards, so each closer matches the opener of the same level.
    for (int i = depth - 1; i >= 0; --i)
        s += i % 2 ? "}" : "]";
    return s;
}

// Runs the same texts through both decoders, as the limit has to hold for each.
TEST(DecodeJSON, NestingIsBounded) {
    const int limit = base::kMaxJSONDepth;
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    };
    // The two nested rows pin the limit from both sides, 64 passing and 65 failing. The unclosed
    // row must fail for its depth, not its syntax, which shows that the scan runs before the
    // parser. The string row has an escaped quote followed by more brackets, so treating that
    // quote as the end would miscount. The wide row opens 10001 brackets but is never more than
    // three deep, so the count has to come down again.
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
            // The number is spelled out here, so changing kMaxJSONDepth means changing this text
            // as well.
            EXPECT_EQ(whole.error().text(), "json: value nested deeper than 64 levels") << c.name;
        }
    }
    // Only the first value counts: what follows it is never looked at.
    auto first = base::DecodeFirstJSON("{} " + std::string(1000, '['));
    // The scan returns once the object closes and depth is back at 0, so the thousand brackets
    // behind it are not counted.
    ASSERT_TRUE(first.ok()) << first.error().text();
    EXPECT_EQ(*first, Json::object());
    // The same through another exit: a scalar ends the scan at its first character.
    EXPECT_TRUE(base::DecodeFirstJSON("7 " + std::string(1000, '[')).ok());
}

}  // namespace

TEST(FoldedMember, FindsTheLaterMemberThatFoldsToTheKey) {
    auto doc = base::DecodeJSON(R"({"Mac":"a","note":"n","MAC":"b","\u212aey":1})").value();
    // Ends the test on null, as the lines below dereference the pointer.
    ASSERT_TRUE(base::FoldedMember(doc, "mac"));
    EXPECT_EQ(*base::FoldedMember(doc, "mac"), "b");
    EXPECT_EQ(*base::FoldedMember(doc, "note"), "n");
    EXPECT_EQ(*base::FoldedMember(doc, "key"), 1);
    // "ma" is shorter than the folded name and "macs" longer, so both length checks of the
    // comparison are used.
    EXPECT_FALSE(base::FoldedMember(doc, "ma"));
    EXPECT_FALSE(base::FoldedMember(doc, "macs"));
    EXPECT_FALSE(base::FoldedMember(base::Json::array({1}), "mac"));
    // The dotted I, long s and Kelvin sign each shrink to one ASCII letter, while the accented E
    // keeps both bytes because it folds to no ASCII letter. The first split of the literal keeps
    // the "D" from being read as part of the hex escape.
    EXPECT_EQ(base::FoldKey("\xC4\xB0"
                            "D_\xC5\xBF"
                            "um\xE2\x84\xAA\xC3\x89"),
              "id_sumk\xC3\x89");
}

namespace {

using base::JSONRead;

// One read of the member "v" of a document into a target of some type that
// starts at a sentinel, and the target afterwards as JSON text.
using Reader = std::function<std::pair<JSONRead, std::string>(const Json*)>;

// Hides the target's type behind one signature so that rows for different types fit in one table.
// T selects the ReadJSON overload, and signed integers go through the template with its range
// limits.
template <typename T>
Reader into(T start) {
    return [start](const Json* v) {
        // A fresh copy for each call, so that an untouched target still shows the starting value.
        T out = start;
        auto r = base::ReadJSON(v, out);
        // dump writes whole doubles with a fraction, which is why rows expect "3.0" where the
        // encoder would write "3".
        return std::pair{r, Json(out).dump()};
    };
}

// One row of the reading table. For an outcome other than Taken, after repeats the starting value,
// which proves that the target was not written.
struct ReadCase {
    const char* name;
    const char* doc;
    Reader read;
    JSONRead want;
    std::string after;
};

void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadJSON : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadJSON, AnswersForTheMember) {
    const auto& c = GetParam();
    auto doc = base::DecodeJSON(c.doc);
    ASSERT_TRUE(doc.ok()) << doc.error().text();
    // The lookup is by exact name, so a document with "V" counts as absent. A missing member
    // arrives as a null pointer, which the reader must accept.
    auto [got, after] = c.read(base::Member(*doc, "v"));
    // Compared as integers so that a mismatch prints the numeric values of the two outcomes.
    EXPECT_EQ(static_cast<int>(got), static_cast<int>(c.want));
    EXPECT_EQ(after, c.after);
}

using Texts = std::vector<std::string>;
using TextMap = std::map<std::string, std::string>;

// Integer rows stand on the limits and one past them. 9223372036854775808 is stored unsigned and
// has to be refused before it is converted, or it would wrap to a negative number. The rows with a
// bad second element expect the old list, not a partial one. The textMap row reads "b" before "a"
// and expects them sorted, as std::map orders its keys. No name generator is given, so these tests
// are numbered by position and adding a row in the middle renumbers the later ones.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadJSON,
    ::testing::Values(
        // Absent and null leave the target as it was.
        ReadCase{"textAbsent", R"({})", into<std::string>("x"), JSONRead::Absent, R"("x")"},
        ReadCase{"textNull", R"({"v":null})", into<std::string>("x"), JSONRead::Absent, R"("x")"},
        ReadCase{"textOtherCaseIsAbsent", R"({"V":"a"})", into<std::string>("x"), JSONRead::Absent, R"("x")"},
        ReadCase{"text", R"({"v":"a"})", into<std::string>("x"), JSONRead::Taken, R"("a")"},
        ReadCase{"textFromNumber", R"({"v":1})", into<std::string>("x"), JSONRead::WrongType, R"("x")"},
        ReadCase{"bool", R"({"v":false})", into(true), JSONRead::Taken, "false"},
        ReadCase{"boolFromNumber", R"({"v":0})", into(true), JSONRead::WrongType, "true"},
        ReadCase{"boolFromText", R"({"v":"true"})", into(true), JSONRead::WrongType, "true"},
        ReadCase{"double", R"({"v":2.5})", into(7.0), JSONRead::Taken, "2.5"},
        ReadCase{"doubleFromInteger", R"({"v":3})", into(7.0), JSONRead::Taken, "3.0"},
        ReadCase{"doubleFromHugeUnsigned", R"({"v":18446744073709551615})", into(7.0), JSONRead::Taken,
                 "1.8446744073709552e+19"},
        ReadCase{"doubleFromText", R"({"v":"1"})", into(7.0), JSONRead::WrongType, "7.0"},
        // Integers: fractions are the wrong type, what does not fit is out of range.
        ReadCase{"int64", R"({"v":-42})", into<std::int64_t>(7), JSONRead::Taken, "-42"},
        ReadCase{"int64Max", R"({"v":9223372036854775807})", into<std::int64_t>(7), JSONRead::Taken,
                 "9223372036854775807"},
        ReadCase{"int64Min", R"({"v":-9223372036854775808})", into<std::int64_t>(7), JSONRead::Taken,
                 "-9223372036854775808"},
        ReadCase{"int64AboveMax", R"({"v":9223372036854775808})", into<std::int64_t>(7), JSONRead::OutOfRange, "7"},
        ReadCase{"int64FromUint64Max", R"({"v":18446744073709551615})", into<std::int64_t>(7), JSONRead::OutOfRange,
                 "7"},
        ReadCase{"int64FromFraction", R"({"v":1.5})", into<std::int64_t>(7), JSONRead::WrongType, "7"},
        ReadCase{"int64FromWholeFloat", R"({"v":2.0})", into<std::int64_t>(7), JSONRead::WrongType, "7"},
        ReadCase{"int64FromText", R"({"v":"5"})", into<std::int64_t>(7), JSONRead::WrongType, "7"},
        ReadCase{"int", R"({"v":2147483647})", into<int>(7), JSONRead::Taken, "2147483647"},
        ReadCase{"intAboveMax", R"({"v":2147483648})", into<int>(7), JSONRead::OutOfRange, "7"},
        ReadCase{"intBelowMin", R"({"v":-2147483649})", into<int>(7), JSONRead::OutOfRange, "7"},
        ReadCase{"uint64Max", R"({"v":18446744073709551615})", into<std::uint64_t>(7), JSONRead::Taken,
                 "18446744073709551615"},
        ReadCase{"uint64Zero", R"({"v":0})", into<std::uint64_t>(7), JSONRead::Taken, "0"},
        ReadCase{"uint64FromNegative", R"({"v":-1})", into<std::uint64_t>(7), JSONRead::OutOfRange, "7"},
        ReadCase{"uint64FromFraction", R"({"v":1.5})", into<std::uint64_t>(7), JSONRead::WrongType, "7"},
        // Lists and maps of texts are taken whole or not at all.
        ReadCase{"texts", R"({"v":["a","b"]})", into(Texts{"x"}), JSONRead::Taken, R"(["a","b"])"},
        ReadCase{"textsEmpty", R"({"v":[]})", into(Texts{"x"}), JSONRead::Taken, "[]"},
        ReadCase{"textsNull", R"({"v":null})", into(Texts{"x"}), JSONRead::Absent, R"(["x"])"},
        ReadCase{"textsFromText", R"({"v":"a"})", into(Texts{"x"}), JSONRead::WrongType, R"(["x"])"},
        ReadCase{"textsWithNumber", R"({"v":["a",1]})", into(Texts{"x"}), JSONRead::WrongType, R"(["x"])"},
        ReadCase{"textsWithNull", R"({"v":["a",null]})", into(Texts{"x"}), JSONRead::WrongType, R"(["x"])"},
        ReadCase{"textMap", R"({"v":{"b":"2","a":"1"}})", into(TextMap{{"x", "y"}}), JSONRead::Taken,
                 R"({"a":"1","b":"2"})"},
        ReadCase{"textMapSkipsNull", R"({"v":{"a":null,"b":"2"}})", into(TextMap{{"x", "y"}}), JSONRead::Taken,
                 R"({"b":"2"})"},
        ReadCase{"textMapWithNumber", R"({"v":{"a":1}})", into(TextMap{{"x", "y"}}), JSONRead::WrongType,
                 R"({"x":"y"})"},
        ReadCase{"textMapFromList", R"({"v":[]})", into(TextMap{{"x", "y"}}), JSONRead::WrongType, R"({"x":"y"})"}));

// One pointer is reused for three reads, so each must overwrite what the one before left. The
// first two point at an element inside the container, the last at the value itself because a
// number is no list.
TEST(ReadJSON, PointsAtTheElementThatDoesNotFit) {
    auto doc = base::DecodeJSON(R"({"list":["a",5],"map":{"k":true},"text":3})");
    ASSERT_TRUE(doc.ok());
    const Json* bad = nullptr;
    Texts list;
    EXPECT_EQ(base::ReadJSON(base::Member(*doc, "list"), list, &bad), JSONRead::WrongType);
    ASSERT_NE(bad, nullptr);
    // The parser stores 5 as unsigned and Json(5) is signed; the library compares them by value.
    EXPECT_EQ(*bad, Json(5));
    TextMap map;
    EXPECT_EQ(base::ReadJSON(base::Member(*doc, "map"), map, &bad), JSONRead::WrongType);
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(*bad, Json(true));
    EXPECT_EQ(base::ReadJSON(base::Member(*doc, "text"), list, &bad), JSONRead::WrongType);
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(*bad, Json(3));
}

TEST(ReadJSON, NonFiniteNumbersAreOutOfRange) {
    double out = 7;
    // JSON text cannot spell infinity, so the value is built directly and not decoded.
    Json inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(base::ReadJSON(&inf, out), JSONRead::OutOfRange);
    EXPECT_EQ(out, 7);
}

// Keeps one target through three reads: a list is refused and leaves it empty, an object replaces
// it, and a missing member then leaves that object in place.
TEST(ReadJSON, ObjectsAreKeptAsJSON) {
    auto doc = base::DecodeJSON(R"({"o":{"a":1},"l":[1]})");
    ASSERT_TRUE(doc.ok());
    Json out = Json::object();
    EXPECT_EQ(base::ReadJSONObject(base::Member(*doc, "l"), out), JSONRead::WrongType);
    EXPECT_EQ(out, Json::object());
    EXPECT_EQ(base::ReadJSONObject(base::Member(*doc, "o"), out), JSONRead::Taken);
    EXPECT_EQ(out, (*doc)["o"]);
    EXPECT_EQ(base::ReadJSONObject(base::Member(*doc, "none"), out), JSONRead::Absent);
    // Looking up a name in something other than an object gives null and does not throw.
    EXPECT_EQ(base::Member(Json::array(), "o"), nullptr);
}

}  // namespace
