#pragma once
// What handlers read from a request: a JSON body through a byte limit, and
// the query values "limit", "range" and "since".
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "base/httpd.hpp"
#include "base/json.hpp"

namespace api {

// Body limits of the routes that read one.
inline constexpr std::size_t kIPv6RenewBodyLimit = 4096;
inline constexpr std::size_t kLocalResultBodyLimit = 16384;
inline constexpr std::size_t kLANDeviceMetaBodyLimit = 16384;
inline constexpr std::size_t kTrafficBridgesBodyLimit = 16384;
inline constexpr std::size_t kSettingsBodyLimit = 262144;
// The local upload test's body, counted and dropped.
inline constexpr std::int64_t maxUploadBytes = 128LL << 20;

// How the connection reads such a route's body before the handler runs: the
// limit and the one byte past it that tells readJSONBody the body is too large.
inline httpd::BodyRead bodyAhead(std::size_t limit) {
    return httpd::BodyRead::Keep(limit + 1);
}

// Reads the body through limit bytes and decodes its first JSON value;
// whatever follows that value is not looked at. An empty body, text that is
// not JSON, or a first value that does not end within the limit fails.
base::Result<base::Json> readJSONBody(httpd::Request& r, std::size_t limit);
// The same over a body already read: more tells that the body went on past
// what text holds.
base::Result<base::Json> decodeFirstJSONWithin(std::string_view text, bool more);

// A decoded body as a small record with the given lower-case keys: an object
// holding only the members whose names match one of keys without regard to
// letter case (base::FoldKey, as every record decoder matches), each under
// that key; the later of two members matching one key wins. A JSON null is the
// empty record; any other value that is not an object fails. Records with
// decoders of their own (settings, local results) match keys the same way.
base::Result<base::Json> recordFields(const base::Json& body, std::initializer_list<std::string_view> keys);

// A decimal 64-bit integer with an optional sign. A number beyond the range
// gives the nearest bound and sets *outOfRange; text that does not parse
// gives none.
std::optional<std::int64_t> parseInt64(std::string_view text, bool* outOfRange = nullptr);

// "limit" of the status history: 300 unless it reads as a number above 0.
std::int64_t timeseriesLimit(std::string_view text);
// "limit" of the app-traffic routes: fallback unless it is a number above 0.
std::int64_t appTrafficLimit(std::string_view text, std::int64_t fallback);
// "range" of the app-traffic routes: one of "1m", "5m", "15m", "1h", "6h",
// "24h"; anything else gives none.
std::optional<std::chrono::seconds> parseTrafficRange(std::string_view text);
// "since" of the events route: whatever the text parses to, 0 when it does not.
std::int64_t sinceValue(std::string_view text);
// "since" of the event stream: a number that parses cleanly and is 0 or more.
std::optional<std::int64_t> sinceForReplay(std::string_view text);

}  // namespace api
