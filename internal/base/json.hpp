#pragma once
// JSON in the form every answer and data file uses: members in insertion
// order, "<", ">" and "&" escaped inside strings, numbers written shortest.
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace base {

using Json = nlohmann::ordered_json;

// One compact document, no trailing newline. Non-finite numbers fail.
Result<std::string> EncodeJSON(const Json& v);
// Two-space indented, as the data files are written.
Result<std::string> EncodeJSONIndent(const Json& v);

// The JSON type of v as a decode error names it: "string", "bool", "number 5"...
std::string JSONTypeName(const Json& v);

// Arrays and objects nested deeper than this fail to decode, in bodies and
// data files alike.
inline constexpr int kMaxJSONDepth = 64;

// Decodes the first JSON value of text; whatever follows it is not read.
Result<Json> DecodeFirstJSON(std::string_view text);
// Decodes the whole text as one JSON value.
Result<Json> DecodeJSON(std::string_view text);

// A member name folded for matching against a record's keys, which are all
// lower-case ASCII: ASCII letters lower-cased, and the few other letters whose
// case folding lands on an ASCII one (dotted and dotless i, long s, Kelvin
// sign) taken as that letter. Every decoder of request bodies and data-file
// records matches keys through this, so a body's keys match in any case; when
// two members fold to the same key, the later one in the document wins.
std::string FoldKey(std::string_view name);
// The member of obj whose name folds to key (lower-case ASCII) by that rule;
// of several, the later in the document. None when obj is no object.
const Json* FoldedMember(const Json& obj, std::string_view key);

// The member of obj named exactly key; none when absent or obj is no object.
const Json* Member(const Json& obj, std::string_view key);

// What reading one value into a typed target found. The target is written
// only when the value was taken; every reader of answers and data files goes
// through these and words the other outcomes its own way.
enum class JSONRead {
    Absent,      // no value (a null pointer) or null
    Taken,       // the target holds the value
    WrongType,   // another JSON type; a fraction where an integer is wanted
    OutOfRange,  // an integer the target cannot hold; a number that is not finite
};

// The value was there but did not fit the target.
constexpr bool JSONReadFailed(JSONRead r) {
    return r == JSONRead::WrongType || r == JSONRead::OutOfRange;
}

JSONRead ReadJSON(const Json* v, std::string& out);
JSONRead ReadJSON(const Json* v, bool& out);
JSONRead ReadJSON(const Json* v, double& out);
// Integers only: a number with a fraction is the wrong type, and one the
// target cannot hold is out of range, never wrapped.
JSONRead ReadJSONInteger(const Json* v, std::int64_t min, std::int64_t max, std::int64_t& out);
JSONRead ReadJSON(const Json* v, std::uint64_t& out);
template <std::signed_integral T>
JSONRead ReadJSON(const Json* v, T& out) {
    std::int64_t n = 0;
    auto r = ReadJSONInteger(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), n);
    if (r == JSONRead::Taken)
        out = static_cast<T>(n);
    return r;
}
// A list of texts, or an object of texts whose null members are passed over.
// When an element does not fit, *bad (if given) points at it; at the value
// itself when that is of the wrong type.
JSONRead ReadJSON(const Json* v, std::vector<std::string>& out, const Json** bad = nullptr);
JSONRead ReadJSON(const Json* v, std::map<std::string, std::string>& out, const Json** bad = nullptr);
// An object member kept as JSON.
JSONRead ReadJSONObject(const Json* v, Json& out);

// Sets the member key of j to v unless v is empty: the answers leave out
// their optional texts and lists that way.
template <typename T>
void PutIfNotEmpty(Json& j, const char* key, const T& v) {
    if (!v.empty())
        j[key] = v;
}

}  // namespace base
