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

// Decodes the first JSON value of text; whatever follows it is not read.
Result<Json> DecodeFirstJSON(std::string_view text);
// Decodes the whole text as one JSON value.
Result<Json> DecodeJSON(std::string_view text);

}  // namespace base
