/*
 * Builds the start-up configuration in layers and checks it. DefaultConfig fills a Config from the
 * environment through the env helpers, where a value that cannot be used falls back without an
 * error. LoadConfig turns a JSON file into a FileConfig of optional fields, and Apply copies the
 * usable ones over the Config, so the file wins over the environment. The caller runs Validate
 * last, since neither DefaultConfig nor Apply checks the finished Config as a whole.
 */
#include "probe/core/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/context.hpp"
#include "base/strings.hpp"
#include "logger/logger.hpp"
#include "probe/core/persist.hpp"

namespace probe {

using namespace std::chrono_literals;

namespace {

// An unset variable and one set to nothing both come back empty, so the callers cannot tell them
// apart.
std::string envValue(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// Decimal integer with an optional sign; the error texts name the input.
base::Result<int64_t> parseInt(std::string_view s) {
    auto syntax = [&] { return base::Error("parsing " + logger::Quote(s) + ": invalid syntax"); };
    std::string_view digits = s;
    bool neg = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        neg = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty())
        return syntax();
    // The magnitude is built unsigned against a limit that depends on the sign, since int64
    // reaches one further below zero than above it.
    const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return syntax();
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so v never wraps. With v = 922337203685477580 and the positive
        // limit, d = 7 gives (limit - 7) / 10 = 922337203685477580 and passes, while d = 8 gives
        // 922337203685477579 and is out of range.
        if (v > (limit - d) / 10)
            return base::Error("parsing " + logger::Quote(s) + ": value out of range");
        v = v * 10 + d;
    }
    // The magnitude 2^63 has no positive int64 to negate, so the minimum is returned directly;
    // smaller magnitudes are cast and then negated.
    if (neg)
        return v == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
    return static_cast<int64_t>(v);
}

// Seconds from the environment: an integer, or a decimal fraction when the
// value holds a ".". Anything unusable keeps def.
Duration envDurationValue(const char* name, Duration def) {
    std::string raw = envValue(name);
    std::string_view v = base::TrimSpace(raw);
    if (v.empty())
        return def;
    if (v.find('.') == std::string_view::npos) {
        auto n = parseInt(v);
        if (!n.ok() || *n <= 0)
            return def;
        return base::ExactSeconds(*n).value_or(def);
    }
    std::string_view num = v;
    // from_chars does not take a leading "+", which the integer path accepts, so it is removed
    // here. num still holds the "." and is not empty.
    if (num.front() == '+') {
        num.remove_prefix(1);
    } else if (num.front() == '-') {
        return def;  // never greater than zero
    }
    double f = 0;
    auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), f, std::chars_format::general);
    if (ec != std::errc() || ptr != num.data() + num.size() || !(f > 0))
        return def;
    double ns = f * 1e9;
    // The bound is 2^63, and a double at or beyond it cannot be cast to int64_t with a defined
    // result. "10000000000.0" seconds gives 1e19 ns and keeps def.
    if (!(ns < 9223372036854775808.0))
        return def;
    // The cast drops the fraction: 1.5 ns becomes 1 and 0.1 ns becomes 0, so a positive input can
    // still return zero.
    return Duration(static_cast<int64_t>(ns));
}

int64_t envInt(const char* name, int64_t def) {
    std::string raw = envValue(name);
    auto n = parseInt(base::TrimSpace(raw));
    if (!n.ok() || *n <= 0)
        return def;
    return *n;
}

// Only a blank value keeps def. Other text outside the four accepted words is false, so "maybe"
// turns a default of true off.
bool envBool(const char* name, bool def) {
    std::string raw = envValue(name);
    std::string v = base::ToLowerASCII(base::TrimSpace(raw));
    if (v.empty())
        return def;
    return v == "true" || v == "1" || v == "yes" || v == "on";
}

// The text is taken untrimmed, so a value of blanks counts as set: a DATA_DIR of three spaces
// replaces the default and is refused later by Validate.
std::string envText(const char* name, const std::string& def) {
    std::string v = envValue(name);
    return v.empty() ? def : v;
}

// Trimmed, non-empty items of a comma-separated list.
std::vector<std::string_view> splitItems(std::string_view list) {
    // The items are views into the caller's text, which must outlive them; envCSV and envTargets
    // keep it in raw while they copy.
    std::vector<std::string_view> out;
    while (true) {
        auto comma = list.find(',');
        // Without a comma left, substr(0, npos) takes the rest of the list, so the last item is
        // handled before the loop ends. "a:1, b:2 ,," yields "a:1" and "b:2".
        std::string_view item = base::TrimSpace(list.substr(0, comma));
        if (!item.empty())
            out.push_back(item);
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return out;
}

std::vector<std::string> envCSV(const char* name, const std::vector<std::string>& def) {
    std::string raw = envValue(name);
    std::string_view v = base::TrimSpace(raw);
    if (v.empty())
        return def;
    std::vector<std::string> out;
    for (auto item : splitItems(v))
        out.emplace_back(item);
    return out.empty() ? def : out;
}

// "name|url" items; an item without "|" is both name and URL.
std::vector<SiteTarget> envTargets(const char* name, const std::vector<SiteTarget>& def) {
    std::string raw = envValue(name);
    std::string_view v = base::TrimSpace(raw);
    if (v.empty())
        return def;
    std::vector<SiteTarget> out;
    for (auto item : splitItems(v)) {
        // The first "|" splits, so "c| x | y" becomes name "c" and URL "x | y". A lone "|" gives a
        // pair of empty strings, which still counts as an item and keeps def out.
        auto bar = item.find('|');
        if (bar == std::string_view::npos) {
            out.push_back({std::string(item), std::string(item)});
        } else {
            out.push_back({std::string(base::TrimSpace(item.substr(0, bar))),
                           std::string(base::TrimSpace(item.substr(bar + 1)))});
        }
    }
    return out.empty() ? def : out;
}

base::Error typeError(const base::Json& v, std::string_view key, std::string_view want) {
    return base::Error("json: cannot unmarshal " + base::JSONTypeName(v) + " into " + logger::Quote(key) + " of type " +
                       std::string(want));
}

// Each reader leaves out untouched for an absent key or a null; an integer
// beyond int64 is as wrong as another type.
template <typename T>
std::optional<base::Error> readOptional(const base::Json& obj, const char* key, std::optional<T>& out,
                                        std::string_view want) {
    const base::Json* v = base::Member(obj, key);
    // Read into a local first, so out changes only after a successful read.
    T got{};
    switch (base::ReadJSON(v, got)) {
        case base::JSONRead::Absent:
            return std::nullopt;
        case base::JSONRead::Taken:
            out = std::move(got);
            return std::nullopt;
        case base::JSONRead::WrongType:
        case base::JSONRead::OutOfRange:
            break;
    }
    return typeError(*v, key, want);
}

std::optional<base::Error> readString(const base::Json& obj, const char* key, std::optional<std::string>& out) {
    return readOptional(obj, key, out, "string");
}

std::optional<base::Error> readInt(const base::Json& obj, const char* key, std::optional<int64_t>& out) {
    return readOptional(obj, key, out, "int");
}

std::optional<base::Error> readBool(const base::Json& obj, const char* key, std::optional<bool>& out) {
    return readOptional(obj, key, out, "bool");
}

// Absent, zero and negative seconds leave field as it was, and so does a count whose nanoseconds
// overflow int64: 9223372036 still fits, 9223372037 does not.
void applySeconds(const std::optional<int64_t>& secs, Duration& field) {
    if (!secs || *secs <= 0)
        return;
    if (auto d = base::ExactSeconds(*secs))
        field = *d;
}

}  // namespace

base::Json ToJSON(const SiteTarget& t) {
    base::Json j = base::Json::object();
    j["name"] = t.Name;
    j["url"] = t.URL;
    return j;
}

Config DefaultConfig() {
    Config c;
    c.Port = envText("PORT", "8080");
    c.DomesticSites = envTargets("DOMESTIC_SITES", {
                                                       {"Baidu", "https://www.baidu.com/"},
                                                       {"Bilibili", "https://www.bilibili.com/"},
                                                   });
    c.GlobalSites = envTargets("GLOBAL_SITES", {
                                                   {"GitHub", "https://github.com/"},
                                                   {"YouTube", "https://www.youtube.com/"},
                                               });
    c.STUNServers =
        envCSV("STUN_SERVERS", {"stun.miwifi.com:3478", "stun.chat.bilibili.com:3478", "stun.l.google.com:19302"});
    c.HTTPTimeout = envDurationValue("HTTP_TIMEOUT_SEC", 6s);
    c.NATTimeout = envDurationValue("NAT_TIMEOUT_SEC", 1500ms);
    c.RefreshInterval = envDurationValue("REFRESH_INTERVAL_SEC", 10s);
    c.PublicIPv4Endpoint = envText("PUBLIC_IPV4_ENDPOINT", "https://api.ipify.org");
    c.PublicIPv6Endpoint = envText("PUBLIC_IPV6_ENDPOINT", "https://api64.ipify.org");
    c.DataDir = envText("DATA_DIR", "/app/data");
    c.BroadbandDuration = envDurationValue("BROADBAND_TEST_SEC", 15s);
    c.BroadbandDomesticOnly = envBool("BROADBAND_DOMESTIC_ONLY", true);
    c.BroadbandStreams = envInt("BROADBAND_STREAMS", 8);
    c.LocalTransferDuration = envDurationValue("LOCAL_TRANSFER_TEST_SEC", 10s);
    c.LocalTransferPayloadMB = envInt("LOCAL_TRANSFER_PAYLOAD_MB", 32);
    return c;
}

// At most one ":" is dropped, so ":" leaves an empty text and "::9000" leaves ":9000", and
// parseInt refuses both. The empty test comes first because front() needs a character.
base::Status validatePort(std::string_view port) {
    if (port.empty())
        return base::Error("port cannot be empty");
    if (port.front() == ':')
        port.remove_prefix(1);
    auto n = parseInt(port);
    if (!n.ok())
        return base::wrap("invalid port", n.error());
    if (*n < 1 || *n > 65535)
        return base::Error("port must be between 1 and 65535");
    return {};
}

base::Status Config::Validate() const {
    if (auto st = validatePort(Port); !st.ok())
        return st;
    // The text "0" keeps the default, but "0.0000000001" truncates to zero nanoseconds in
    // envDurationValue and is caught here.
    if (RefreshInterval <= Duration::zero())
        return base::Error("invalid refresh interval: must be > 0");
    if (HTTPTimeout <= Duration::zero())
        return base::Error("invalid http timeout: must be > 0");
    if (NATTimeout <= Duration::zero())
        return base::Error("invalid nat timeout: must be > 0");
    if (base::TrimSpace(DataDir).empty())
        return base::Error("invalid data dir");
    return {};
}

base::Result<FileConfig> LoadConfig(const std::string& path) {
    auto text = readDataFile(path);
    if (!text.ok())
        return text.error();
    auto doc = base::DecodeJSON(*text);
    if (!doc.ok())
        return doc.error();
    const base::Json& obj = *doc;
    if (!obj.is_object())
        return base::Error("json: cannot unmarshal " + base::JSONTypeName(obj) + " into config object");

    FileConfig fc;
    // The braces run the readers in the order written, before the loop starts, so a bad value does
    // not stop the later reads. The first error in that order is returned and the partly filled fc
    // is dropped.
    for (auto err : {
             readString(obj, "port", fc.Port),
             readInt(obj, "refresh_interval_sec", fc.RefreshIntervalSec),
             readInt(obj, "http_timeout_sec", fc.HTTPTimeoutSec),
             readInt(obj, "nat_timeout_sec", fc.NATTimeoutSec),
             readString(obj, "public_ipv4_endpoint", fc.PublicIPv4Endpoint),
             readString(obj, "public_ipv6_endpoint", fc.PublicIPv6Endpoint),
             readString(obj, "data_dir", fc.DataDir),
             readInt(obj, "broadband_test_sec", fc.BroadbandTestSec),
             readBool(obj, "broadband_domestic_only", fc.BroadbandDomesticOnly),
             readInt(obj, "broadband_streams", fc.BroadbandStreams),
             readInt(obj, "local_transfer_test_sec", fc.LocalTransferTestSec),
             readInt(obj, "local_transfer_payload_mb", fc.LocalTransferPayloadMB),
         }) {
        if (err)
            return *err;
    }
    return fc;
}

// Port comes first because it is the one field that can fail; past it, the rest is copied without
// an error and unusable values are skipped one by one.
base::Status FileConfig::Apply(Config& cfg) const {
    if (Port && !Port->empty()) {
        if (auto st = validatePort(*Port); !st.ok())
            return st;
        cfg.Port = *Port;
    }
    applySeconds(RefreshIntervalSec, cfg.RefreshInterval);
    applySeconds(HTTPTimeoutSec, cfg.HTTPTimeout);
    applySeconds(NATTimeoutSec, cfg.NATTimeout);
    if (PublicIPv4Endpoint && !PublicIPv4Endpoint->empty())
        cfg.PublicIPv4Endpoint = *PublicIPv4Endpoint;
    if (PublicIPv6Endpoint && !PublicIPv6Endpoint->empty())
        cfg.PublicIPv6Endpoint = *PublicIPv6Endpoint;
    if (DataDir && !DataDir->empty())
        cfg.DataDir = *DataDir;
    applySeconds(BroadbandTestSec, cfg.BroadbandDuration);
    // The value itself is not tested, since false is a real setting; holding a value at all marks
    // the key as present.
    if (BroadbandDomesticOnly)
        cfg.BroadbandDomesticOnly = *BroadbandDomesticOnly;
    if (BroadbandStreams && *BroadbandStreams > 0)
        cfg.BroadbandStreams = *BroadbandStreams;
    applySeconds(LocalTransferTestSec, cfg.LocalTransferDuration);
    if (LocalTransferPayloadMB && *LocalTransferPayloadMB > 0)
        cfg.LocalTransferPayloadMB = *LocalTransferPayloadMB;
    return {};
}

std::string ListenAddress(const Config& cfg) {
    if (!cfg.Port.empty() && cfg.Port.front() == ':')
        return cfg.Port;
    return ":" + cfg.Port;
}

}  // namespace probe
