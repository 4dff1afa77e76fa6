/*
 * Turns request text into checked values: JSON bodies under a size limit, record fields by folded
 * key, and numbers and ranges from query strings. readJSONBody passes the text and a flag for a
 * cut body to decodeFirstJSONWithin, which accepts the first value only if the cut cannot have
 * changed it. The limit and since parsers share parseInt64 and differ in how they treat bad,
 * negative or overflowing text.
 */
#include "api/body.hpp"

#include <limits>
#include <string>

namespace api {

namespace {

bool isJSONSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Whether a value that is not an object or array, starting at text[i], is
// followed by at least one byte of text. Such a value ends only where the
// next byte shows it; at the end of a cut body it may go on.
bool scalarEndsWithin(std::string_view text, std::size_t i) {
    if (text[i] == '"') {
        for (std::size_t k = i + 1; k < text.size(); ++k) {
            // The byte after a backslash is skipped, so an escaped quote does not end the string.
            if (text[k] == '\\')
                ++k;
            else if (text[k] == '"')
                return k + 1 < text.size();
        }
        return false;
    }
    std::size_t k = i;
    // A body cut after "12" may have held 123, so reaching the end gives false; in "12," the comma
    // proves the number complete.
    while (k < text.size() && !isJSONSpace(text[k]) && text[k] != ',' && text[k] != ']' && text[k] != '}' &&
           text[k] != '{' && text[k] != '[' && text[k] != '"')
        ++k;
    return k < text.size();
}

}  // namespace

base::Result<base::Json> decodeFirstJSONWithin(std::string_view text, bool more) {
    if (more) {
        std::size_t i = 0;
        while (i < text.size() && isJSONSpace(text[i]))
            ++i;
        // Objects and arrays need no such test, as their closing bracket shows the end.
        if (i < text.size() && text[i] != '{' && text[i] != '[' && !scalarEndsWithin(text, i))
            return base::Error("http: request body too large");
    }
    auto v = base::DecodeFirstJSON(text);
    if (!v.ok() && more)
        return base::Error("http: request body too large");
    return v;
}

base::Result<base::Json> readJSONBody(httpd::Request& r, std::size_t limit) {
    bool more = false;
    auto body = r.ReadBody(limit, &more);
    if (!body.ok())
        return body.error();
    return decodeFirstJSONWithin(*body, more);
}

base::Result<base::Json> recordFields(const base::Json& body, std::initializer_list<std::string_view> keys) {
    base::Json rec = base::Json::object();
    if (body.is_null())
        return rec;
    if (!body.is_object())
        return base::Error("json: cannot unmarshal " + base::JSONTypeName(body) + " into record");
    for (auto it = body.begin(); it != body.end(); ++it) {
        const std::string folded = base::FoldKey(it.key());
        // The names in keys must already be in folded form to match. A later body key that folds
        // to the same name overwrites the earlier value.
        for (std::string_view k : keys) {
            if (k == folded) {
                rec[std::string(k)] = it.value();
                break;
            }
        }
    }
    return rec;
}

std::optional<std::int64_t> parseInt64(std::string_view text, bool* outOfRange) {
    if (outOfRange)
        *outOfRange = false;
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size())
        return std::nullopt;
    // Accumulated as a magnitude so that the most negative value fits.
    const std::uint64_t bound = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    std::uint64_t n = 0;
    bool over = false;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9')
            return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        // Tests n * 10 + d against the bound without overflowing. With n = 922337203685477580 and
        // no minus sign, the digit 7 still fits and 8 does not. The loop runs on after an
        // overflow, so a later non-digit still makes the text invalid.
        if (!over && n > (bound - d) / 10)
            over = true;
        if (!over)
            n = n * 10 + d;
    }
    if (over) {
        if (outOfRange)
            *outOfRange = true;
        return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    // The magnitude 2^63 has no positive int64 form to negate, so it is mapped directly.
    if (negative)
        return n == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(n);
    return static_cast<std::int64_t>(n);
}

std::int64_t timeseriesLimit(std::string_view text) {
    // An overflowing positive number stays the largest int64 here, whereas appTrafficLimit answers
    // it with the fallback.
    std::int64_t n = parseInt64(text).value_or(0);
    return n <= 0 ? 300 : n;
}

std::int64_t appTrafficLimit(std::string_view text, std::int64_t fallback) {
    bool over = false;
    auto n = parseInt64(text, &over);
    if (!n || over || *n <= 0)
        return fallback;
    return *n;
}

std::optional<std::chrono::seconds> parseTrafficRange(std::string_view text) {
    using std::chrono::seconds;
    if (text == "1m")
        return seconds(60);
    if (text == "5m")
        return seconds(300);
    if (text == "15m")
        return seconds(900);
    if (text == "1h")
        return seconds(3600);
    if (text == "6h")
        return seconds(21600);
    if (text == "24h")
        return seconds(86400);
    return std::nullopt;
}

std::int64_t sinceValue(std::string_view text) {
    return parseInt64(text).value_or(0);
}

std::optional<std::int64_t> sinceForReplay(std::string_view text) {
    bool over = false;
    auto n = parseInt64(text, &over);
    // Unlike sinceValue, which turns bad text into 0 and clamps an overflow, this gives no value
    // for either, nor for a negative number.
    if (!n || over || *n < 0)
        return std::nullopt;
    return n;
}

}  // namespace api
