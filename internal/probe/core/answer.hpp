#pragma once
// Small readers shared by the egress and location lookups: trimming, the one
// address test for outside texts, URL escaping and typed members of outside JSON answers.
#include <arpa/inet.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "logger/logger.hpp"

namespace probe::answer {

inline bool blank(std::string_view s) {
    return base::TrimSpace(s).empty();
}

// The parts joined with single blanks.
inline std::string joinBlank(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty())
            out.push_back(' ');
        out += p;
    }
    return out;
}

// 16 address bytes that begin with head, the rest zero: a prefix to test against.
inline std::array<unsigned char, 16> prefixBytes(std::initializer_list<unsigned char> head) {
    std::array<unsigned char, 16> p{};
    std::size_t i = 0;
    for (auto c : head)
        p[i++] = c;
    return p;
}

// An outside text is an address only as a whole: inet_pton stops at a NUL,
// so a text that carries one (an echo padded with NULs) is none.
inline bool parseAddress(int family, std::string_view s, void* out) {
    return s.find('\0') == std::string_view::npos && inet_pton(family, std::string(s).c_str(), out) == 1;
}

inline bool isIP(std::string_view s) {
    unsigned char buf[16];
    return parseAddress(AF_INET, s, buf) || parseAddress(AF_INET6, s, buf);
}

inline base::Error typeError(const base::Json& v, std::string_view key, std::string_view type) {
    return base::Error("json: cannot unmarshal " + base::JSONTypeName(v) + " into " + logger::Quote(key) + " of type " +
                       std::string(type));
}

// Members of an answer object: absent or null leaves the target as it is;
// another JSON type than the one asked for, or an integer the target cannot
// hold, is a decoding error.
template <typename T>
base::Status readMember(const base::Json& obj, const char* key, T& out, std::string_view type) {
    const base::Json* v = base::Member(obj, key);
    if (base::JSONReadFailed(base::ReadJSON(v, out)))
        return typeError(*v, key, type);
    return {};
}
inline base::Status readText(const base::Json& obj, const char* key, std::string& out) {
    return readMember(obj, key, out, "string");
}
inline base::Status readInt(const base::Json& obj, const char* key, std::int64_t& out) {
    return readMember(obj, key, out, "int");
}
inline base::Status readBool(const base::Json& obj, const char* key, bool& out) {
    return readMember(obj, key, out, "bool");
}
// A list's element of another type is named with the element's own.
inline base::Status readTextList(const base::Json& obj, const char* key, std::vector<std::string>& out) {
    const base::Json* v = base::Member(obj, key);
    const base::Json* bad = nullptr;
    if (base::JSONReadFailed(base::ReadJSON(v, out, &bad)))
        return typeError(*bad, key, bad == v ? "[]string" : "string");
    return {};
}
// The member object, or an empty one when absent or null.
inline base::Status readObject(const base::Json& obj, const char* key, base::Json& out) {
    out = base::Json::object();
    const base::Json* v = base::Member(obj, key);
    if (base::JSONReadFailed(base::ReadJSONObject(v, out)))
        return typeError(*v, key, "object");
    return {};
}
// The answer itself must be an object.
inline base::Status requireObject(const base::Json& v, std::string_view what) {
    if (v.is_object())
        return {};
    return base::Error("json: cannot unmarshal " + base::JSONTypeName(v) + " into " + std::string(what));
}

}  // namespace probe::answer
