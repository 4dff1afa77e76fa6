/*
 * Writes Json trees as text, parses text into trees, and reads single values into typed targets.
 * Encoding is one recursive walk that appends to a shared string; a false from any level ends the
 * walk and the partial text is dropped. Decoding scans the raw text for nesting depth first and
 * builds the tree only when that passes, so the recursive code that later handles the tree meets a
 * bounded depth. Lookups return a pointer into the caller's object or null, and the readers take
 * null as an absent value, so a lookup can be passed straight to a read.
 */
#include "base/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "base/strings.hpp"

namespace base {
namespace {

// Printable ASCII that needs no escape.
constexpr bool plainJSONByte(unsigned char c) {
    // DEL (0x7F) passes and is written raw. Bytes from 0x80 up fail, which sends them to the UTF-8
    // check in appendString.
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Appends s in quotes and cannot fail: bytes that are not valid UTF-8 are replaced, so the output
// is valid UTF-8 whatever s holds.
void appendString(std::string& out, std::string_view s) {
    out.push_back('"');
    size_t i = 0;
    while (i < s.size()) {
        // Plain characters go out a run at a time.
        size_t run = i;
        while (run < s.size() && plainJSONByte(static_cast<unsigned char>(s[run])))
            ++run;
        if (run > i) {
            out.append(s.data() + i, run - i);
            i = run;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '<':
                    // Reads back as the same character, but cannot open a tag when the JSON is
                    // placed inside HTML.
                    out += "\\u003c";
                    break;
                case '>':
                    out += "\\u003e";
                    break;
                case '&':
                    out += "\\u0026";
                    break;
                default:
                    if (c < 0x20) {
                        AppendControlEscape(out, c, ControlEscape::JSON);
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
            ++i;
            continue;
        }
        // Validate one UTF-8 sequence; a broken one becomes U+FFFD.
        size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        // The bounds test must come before the loop below, which reads len bytes: "\xE2\x82" at
        // the end of s announces three bytes but has two.
        bool valid = len > 0 && c < 0xF5 && i + len <= s.size();
        uint32_t cp = 0;
        if (valid) {
            // The mask keeps the payload bits of the lead byte, 0x0F for three bytes. E2 82 AC
            // gives 0x2, then 0x82, then 0x20AC.
            cp = c & (0x7F >> len);
            for (size_t k = 1; k < len; ++k) {
                unsigned char cc = static_cast<unsigned char>(s[i + k]);
                if ((cc & 0xC0) != 0x80) {
                    valid = false;
                    break;
                }
                cp = (cp << 6) | (cc & 0x3F);
            }
        }
        if (valid) {
            // Rejects code points written longer than needed, surrogates and values past the
            // Unicode range. E0 80 AF decodes to 0x2F, below 0x800, so it is refused.
            if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
                (cp >= 0xD800 && cp <= 0xDFFF))
                valid = false;
        }
        if (!valid) {
            out += "\\ufffd";
            // Steps over one byte, not len, so the bytes after a bad lead are judged afresh:
            // "\xE2\x82" before "A" becomes two replacements and the "A" survives.
            ++i;
            continue;
        }
        // Both are valid in JSON, but older JavaScript treats them as line ends inside a string
        // literal, so they are escaped.
        if (cp == 0x2028 || cp == 0x2029) {
            out += cp == 0x2028 ? "\\u2028" : "\\u2029";
        } else {
            out.append(s.substr(i, len));
        }
        i += len;
    }
    out.push_back('"');
}

// Returns false for NaN and the infinities, which JSON cannot express, and leaves out untouched
// then.
bool appendFloat(std::string& out, double v) {
    if (!std::isfinite(v))
        return false;
    // The shortest digits that read back the same: plain decimal within
    // [1e-6, 1e21), else an exponent without a leading zero.
    char buf[64];
    // Without a precision argument to_chars gives the shortest digits that round-trip. The longest
    // such text has 24 characters, so buf holds it.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
    double a = std::fabs(v);
    // Zero is kept out of this branch; being below 1e-6 it would otherwise be written as "0e+00".
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        std::string s(sci);
        // "1e-07" -> "1e-7".
        auto e = s.find('e');
        // A size of 4 from the "e" on means a two-digit exponent. "e-10" stays as it is, and
        // positive exponents start at 21 here, so they have no leading zero.
        if (e != std::string::npos && s.size() - e == 4 && s[e + 1] == '-' && s[e + 2] == '0')
            s.erase(e + 2, 1);
        out += s;
        return true;
    }
    // Plain decimal from the same digits: to_chars in fixed form may print the
    // exact binary value ("123456789012345683968") where Go pads the shortest
    // digits with zeros ("123456789012345680000").
    auto e = sci.find('e');
    std::string_view mant = sci.substr(0, e);
    // The copy supplies the terminating zero atoi needs, which a view does not have. atoi accepts
    // the sign, as in "+20" or "-06".
    int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
    // The sign goes out before the digits are collected, so negative zero becomes "-0".
    if (!mant.empty() && mant[0] == '-') {
        out.push_back('-');
        mant.remove_prefix(1);
    }
    std::string digits;
    for (char c : mant)
        if (c != '.')
            digits.push_back(c);
    int point = exp + 1;  // digits before the decimal point
    int n = static_cast<int>(digits.size());
    if (point <= 0) {
        // For 1e-6 the digits are "1" and point is -5, so five zeros follow "0." and the result is
        // "0.000001".
        out += "0.";
        out.append(static_cast<size_t>(-point), '0');
        out += digits;
    } else if (point >= n) {
        // For 123456789012345678901.0 there are 17 digits and point is 21, so four zeros are
        // appended to fill the places.
        out += digits;
        out.append(static_cast<size_t>(point - n), '0');
    } else {
        // For 1.5 the digits are "15" and point is 1, which splits them into "1" and "5".
        out.append(digits, 0, static_cast<size_t>(point));
        out.push_back('.');
        out.append(digits, static_cast<size_t>(point), std::string::npos);
    }
    return true;
}

// Appends v to out. An indent of 0 means compact output, and depth only sets the indentation. On
// false, out holds a partial document that the caller must discard.
bool encode(std::string& out, const Json& v, int indent, int depth) {
    auto newline = [&](int d) {
        out.push_back('\n');
        out.append(static_cast<size_t>(d * indent), ' ');
    };
    switch (v.type()) {
        case Json::value_t::null:
            out += "null";
            return true;
        case Json::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            return true;
        case Json::value_t::number_integer:
            out += std::to_string(v.get<int64_t>());
            return true;
        case Json::value_t::number_unsigned:
            out += std::to_string(v.get<uint64_t>());
            return true;
        case Json::value_t::number_float:
            return appendFloat(out, v.get<double>());
        case Json::value_t::string:
            appendString(out, v.get_ref<const std::string&>());
            return true;
        case Json::value_t::array: {
            // Handled before any newline is written, so an empty container stays on one line in
            // indented output too.
            if (v.empty()) {
                out += "[]";
                return true;
            }
            out.push_back('[');
            bool first = true;
            for (const auto& e : v) {
                if (!first)
                    out.push_back(',');
                first = false;
                if (indent)
                    newline(depth + 1);
                if (!encode(out, e, indent, depth + 1))
                    return false;
            }
            // The closing bracket lines up with the line that opened the array, one level less
            // than its elements.
            if (indent)
                newline(depth);
            out.push_back(']');
            return true;
        }
        case Json::value_t::object: {
            if (v.empty()) {
                out += "{}";
                return true;
            }
            out.push_back('{');
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first)
                    out.push_back(',');
                first = false;
                if (indent)
                    newline(depth + 1);
                // Keys get the same escaping and UTF-8 repair as string values.
                appendString(out, it.key());
                out += indent ? ": " : ":";
                if (!encode(out, it.value(), indent, depth + 1))
                    return false;
            }
            if (indent)
                newline(depth);
            out.push_back('}');
            return true;
        }
        // Neither has a JSON text form, so the whole encoding fails.
        case Json::value_t::binary:
        case Json::value_t::discarded:
            return false;
    }
    return false;
}

// How deep the first value of text nests, counted up to where it ends (or to
// the limit): strings are skipped, so brackets inside them do not count.
// Done before parsing because a value nested without bound would overflow the
// stack of whoever copies, encodes or compares it later.
bool nestsWithin(std::string_view text, int limit) {
    // This only counts brackets and does not match their kinds: "[}" passes here and is left for
    // the parser to reject, as is text that ends early.
    int depth = 0;
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);  // the parser skips a byte-order mark too
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            // A backslash skips the next byte, so an escaped quote does not end the string. An
            // unclosed string runs to the end of text, which ends the outer loop as well.
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\')
                    ++i;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return false;
        } else if (c == ']' || c == '}') {
            // A stray closing bracket at depth 0 takes depth to -1 and ends the scan too.
            if (--depth <= 0)
                return true;  // the first value ended; what follows is not ours
        } else if (depth == 0 && c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            return true;  // a scalar first value nests nothing
        }
    }
    return true;
}

// The depth check must run before either parse. Parser exceptions become an Error carrying their
// message, so callers handle a result, not a throw.
Result<Json> decode(std::string_view text, bool whole) {
    if (!nestsWithin(text, kMaxJSONDepth))
        return Error(fmt::format("json: value nested deeper than {} levels", kMaxJSONDepth));
    if (whole) {
        try {
            // Parsing a range demands that it be used up: anything but whitespace after the value
            // throws.
            return Json::parse(text.begin(), text.end());
        } catch (const std::exception& e) {
            return Error(e.what());
        }
    }
    try {
        // Stream extraction stops after one value and does not object to what follows, unlike
        // parse above.
        std::istringstream in{std::string(text)};
        Json j;
        in >> j;
        return j;
    } catch (const std::exception& e) {
        return Error(e.what());
    }
}

}  // namespace

Result<std::string> EncodeJSON(const Json& v) {
    std::string out;
    out.reserve(128);
    if (!encode(out, v, 0, 0))
        return Error("json: unsupported value");
    return out;
}

Result<std::string> EncodeJSONIndent(const Json& v) {
    std::string out;
    if (!encode(out, v, 2, 0))
        return Error("json: unsupported value");
    return out;
}

// Numbers carry their value as dump writes it, so a float 3 is named "number 3.0" although
// EncodeJSON writes "3". Null falls through to the library's name.
std::string JSONTypeName(const Json& v) {
    if (v.is_number())
        return "number " + v.dump();
    if (v.is_string())
        return "string";
    if (v.is_boolean())
        return "bool";
    if (v.is_array())
        return "array";
    if (v.is_object())
        return "object";
    return v.type_name();
}

namespace {

// The folded byte at name[i], and how many bytes of name it stands for.
char foldAt(std::string_view name, size_t i, size_t& len) {
    // len is set on each path and is at least 1, since callers advance by it and would loop
    // forever on 0.
    auto c = static_cast<unsigned char>(name[i]);
    len = 1;
    if (c < 0x80)
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    std::string_view rest = name.substr(i);
    if (rest.starts_with("\xC4\xB0") || rest.starts_with("\xC4\xB1")) {  // U+0130, U+0131
        len = 2;
        return 'i';
    }
    if (rest.starts_with("\xC5\xBF")) {  // U+017F
        len = 2;
        return 's';
    }
    if (rest.starts_with("\xE2\x84\xAA")) {  // U+212A
        len = 3;
        return 'k';
    }
    // A byte of any other non-ASCII character stands for itself, so such a character passes
    // through unchanged, one byte per call.
    return static_cast<char>(c);
}

// Compares without building the folded string. i and k move at different speeds: the Kelvin sign
// advances i by 3 and k by 1. key must already be folded, as an upper-case letter in it can match
// nothing.
bool foldsTo(std::string_view name, std::string_view key) {
    size_t i = 0, k = 0, len = 0;
    for (; i < name.size(); i += len, ++k)
        if (k == key.size() || foldAt(name, i, len) != key[k])
            return false;
    // False when name ran out first, so a mere prefix of key is no match.
    return k == key.size();
}

}  // namespace

std::string FoldKey(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0, len = 0; i < name.size(); i += len)
        out.push_back(foldAt(name, i, len));
    return out;
}

const Json* FoldedMember(const Json& obj, std::string_view key) {
    if (!obj.is_object())
        return nullptr;
    // Walking backwards makes the first hit the later member. The pointer refers into obj, and
    // adding or erasing members can invalidate it, as ordered_json keeps them in a vector.
    for (auto it = obj.rbegin(); it != obj.rend(); ++it)
        if (foldsTo(it.key(), key))
            return &*it;
    return nullptr;
}

const Json* Member(const Json& obj, std::string_view key) {
    if (!obj.is_object())
        return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

JSONRead ReadJSON(const Json* v, std::string& out) {
    if (!v || v->is_null())
        return JSONRead::Absent;
    if (!v->is_string())
        return JSONRead::WrongType;
    out = v->get<std::string>();
    return JSONRead::Taken;
}

JSONRead ReadJSON(const Json* v, bool& out) {
    if (!v || v->is_null())
        return JSONRead::Absent;
    if (!v->is_boolean())
        return JSONRead::WrongType;
    out = v->get<bool>();
    return JSONRead::Taken;
}

JSONRead ReadJSON(const Json* v, double& out) {
    if (!v || v->is_null())
        return JSONRead::Absent;
    // Integers are accepted as well; those beyond 2^53 may be rounded.
    if (!v->is_number())
        return JSONRead::WrongType;
    double d = v->get<double>();
    if (!std::isfinite(d))
        return JSONRead::OutOfRange;
    out = d;
    return JSONRead::Taken;
}

JSONRead ReadJSONInteger(const Json* v, std::int64_t min, std::int64_t max, std::int64_t& out) {
    if (!v || v->is_null())
        return JSONRead::Absent;
    // True for signed and unsigned storage but false for floats, so 2.0 is the wrong type even
    // though it is whole.
    if (!v->is_number_integer())
        return JSONRead::WrongType;
    // The parser keeps every non-negative integer unsigned, so one above
    // int64's range is no negative number.
    if (v->is_number_unsigned()) {
        // Compared as unsigned because converting first would turn 18446744073709551615 into -1.
        // The cast of max relies on max not being negative.
        if (v->get<std::uint64_t>() > static_cast<std::uint64_t>(max))
            return JSONRead::OutOfRange;
    }
    auto n = v->get<std::int64_t>();
    if (n < min || n > max)
        return JSONRead::OutOfRange;
    out = n;
    return JSONRead::Taken;
}

JSONRead ReadJSON(const Json* v, std::uint64_t& out) {
    if (!v || v->is_null())
        return JSONRead::Absent;
    if (!v->is_number_integer())
        return JSONRead::WrongType;
    // A Json built in code can store a non-negative integer as signed, so the sign is tested, not
    // just the storage type. Converting -1 would wrap to the largest uint64.
    if (!v->is_number_unsigned() && v->get<std::int64_t>() < 0)
        return JSONRead::OutOfRange;
    out = v->get<std::uint64_t>();
    return JSONRead::Taken;
}

JSONRead ReadJSON(const Json* v, std::vector<std::string>& out, const Json** bad) {
    // Set up front so that a value of the wrong type is already reported; an element that fails
    // replaces it. It is also set on success, so it means something only after a WrongType.
    if (bad)
        *bad = v;
    if (!v || v->is_null())
        return JSONRead::Absent;
    if (!v->is_array())
        return JSONRead::WrongType;
    // Collected aside so that a bad element late in the array leaves out as it was.
    std::vector<std::string> list;
    list.reserve(v->size());
    for (const auto& e : *v) {
        // A null element fails here, whereas the map overload skips a null member.
        if (!e.is_string()) {
            if (bad)
                *bad = &e;
            return JSONRead::WrongType;
        }
        list.push_back(e.get<std::string>());
    }
    out = std::move(list);
    return JSONRead::Taken;
}

JSONRead ReadJSON(const Json* v, std::map<std::string, std::string>& out, const Json** bad) {
    if (bad)
        *bad = v;
    if (!v || v->is_null())
        return JSONRead::Absent;
    if (!v->is_object())
        return JSONRead::WrongType;
    std::map<std::string, std::string> m;
    for (auto it = v->begin(); it != v->end(); ++it) {
        if (it->is_null())
            continue;
        if (!it->is_string()) {
            if (bad)
                *bad = &*it;
            return JSONRead::WrongType;
        }
        // The map sorts by key, so the document's order is not kept.
        m[it.key()] = it->get<std::string>();
    }
    out = std::move(m);
    return JSONRead::Taken;
}

JSONRead ReadJSONObject(const Json* v, Json& out) {
    if (!v || v->is_null())
        return JSONRead::Absent;
    if (!v->is_object())
        return JSONRead::WrongType;
    // Copies the whole subtree, so out does not depend on the document afterwards.
    out = *v;
    return JSONRead::Taken;
}

Result<Json> DecodeFirstJSON(std::string_view text) {
    return decode(text, false);
}
Result<Json> DecodeJSON(std::string_view text) {
    return decode(text, true);
}

}  // namespace base
