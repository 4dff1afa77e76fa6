#pragma once
// JSON in the form every answer and data file uses: members in insertion
// order, "<", ">" and "&" escaped inside strings, numbers written shortest.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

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

// Sets the member key of j to v unless v is empty: the answers leave out
// their optional texts and lists that way.
template <typename T>
void PutIfNotEmpty(Json& j, const char* key, const T& v) {
    if (!v.empty())
        j[key] = v;
}

}  // namespace base
