/*
 * Turns times into local "YYYY-MM-DD HH:MM:SS" text and back, and turns the probe's result types
 * into JSON. The current time is cached per thread, while the parser checks shape and ranges
 * itself before it hands the fields to the C library. The JSON functions nest: a summary calls
 * those for its connectivity and network parts, which call those for their entries. Some members
 * are written whatever they hold, others only when set, and a reader of the JSON has to know which
 * are which.
 */
#include "probe/core/types.hpp"

#include <fmt/format.h>

#include <ctime>

#include "base/strings.hpp"

namespace probe {

std::string localTimestamp() {
    // Kept per thread for its second: the conversion takes the C library's
    // time-zone lock, and /healthz asks on every request. A zone changed
    // since (tzset) is seen at once.
    thread_local std::time_t last = -1;
    thread_local long zone = 0;
    thread_local const char* zoneName = nullptr;
    thread_local std::string text;
    std::time_t now = std::time(nullptr);
    // The first call always converts, as last starts at -1. After that a thread converts again
    // only when the second or the zone differs. The zone name is compared by address, not by its
    // letters.
    if (now != last || zone != ::timezone || zoneName != ::tzname[0]) {
        text = localTimestampAt(now);
        last = now;
        zone = ::timezone;
        zoneName = ::tzname[0];
    }
    return text;
}

std::string localTimestampAt(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    // The C library counts years from 1900 and months from 0: 124 and 4 print as 2024-05.
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

// The text has whole seconds, so a fraction does not survive the way to text and back.
std::string localTimestampAt(std::chrono::system_clock::time_point t) {
    return localTimestampAt(std::chrono::system_clock::to_time_t(t));
}

// Reads what localTimestampAt writes, with blanks around it allowed. Anything else gives nullopt,
// and so does a date that does not exist.
std::optional<std::chrono::system_clock::time_point> parseLocalTimestamp(std::string_view text) {
    std::string_view t = base::TrimSpace(text);
    // The length is tested first, so the fixed positions below are in range: in "2024-05-01
    // 08:00:00" the separators stand at 4, 7, 10, 13 and 16.
    if (t.size() != 19 || t[4] != '-' || t[7] != '-' || t[10] != ' ' || t[13] != ':' || t[16] != ':')
        return std::nullopt;
    // Gives -1 at the first character that is no digit, signs and blanks included; the range
    // checks below all refuse it. Four digits at most cannot overflow.
    auto num = [&](size_t pos, size_t len) -> int {
        int v = 0;
        for (size_t i = pos; i < pos + len; ++i) {
            if (t[i] < '0' || t[i] > '9')
                return -1;
            v = v * 10 + (t[i] - '0');
        }
        return v;
    };
    int year = num(0, 4), mon = num(5, 2), day = num(8, 2), hour = num(11, 2), min = num(14, 2), sec = num(17, 2);
    if (year < 0 || mon < 1 || mon > 12 || day < 1 || hour < 0 || hour > 23 || min < 0 || min > 59 || sec < 0 ||
        sec > 59)
        return std::nullopt;
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2024 and 2000 are leap years, 1900 is not.
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // Needed because mktime does not refuse such a day but carries it over: 2023-02-30 would
    // become March 2. The month was checked above, so the index is valid.
    if (day > kDays[mon - 1] + (mon == 2 && leap ? 1 : 0))
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    // Lets the C library find out whether summer time applied on that date; a fixed 0 would put
    // summer stamps an hour off in zones that have it.
    tm.tm_isdst = -1;
    std::time_t tt = std::mktime(&tm);
    if (tt == static_cast<std::time_t>(-1))
        return std::nullopt;
    // The clock counts in nanoseconds and ends in 2262 (and 1677): a stamp
    // beyond would wrap into some other time.
    using Clock = std::chrono::system_clock;
    // With a clock in nanoseconds this is 9223372036 seconds. The cast cuts towards zero at both
    // ends, so a value within the bounds still fits once it is turned into nanoseconds.
    constexpr auto kLast = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
    constexpr auto kFirst = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::min()).count();
    if (tt > kLast || tt < kFirst)
        return std::nullopt;
    return Clock::from_time_t(tt);
}

namespace {

// Keeps two cases apart: a list that was never filled is null, one filled with nothing is [].
template <typename T>
base::Json listOrNull(const std::optional<std::vector<T>>& v) {
    if (!v)
        return nullptr;
    base::Json a = base::Json::array();
    for (const auto& e : *v)
        a.push_back(ToJSON(e));
    return a;
}

}  // namespace

base::Json ToJSON(const TargetResult& v) {
    base::Json j = base::Json::object();
    j["name"] = v.Name;
    base::PutIfNotEmpty(j, "url", v.URL);
    j["status"] = v.Status;
    // The timings and the loss are written even at 0, so a 0 alone does not tell whether that step
    // was measured.
    j["latency_ms"] = v.LatencyMS;
    j["dns_ms"] = v.DNSMs;
    j["connect_ms"] = v.ConnectMS;
    j["tls_ms"] = v.TLSMs;
    j["ttfb_ms"] = v.TTFBMs;
    j["jitter_ms"] = v.JitterMS;
    j["packet_loss_pct"] = v.PacketLossPct;
    base::PutIfNotEmpty(j, "tls_expires_at", v.TLSExpiresAt);
    // Left out at 0, so a certificate with 0 days left looks here like one without a count.
    if (v.TLSDaysLeft != 0)
        j["tls_days_left"] = v.TLSDaysLeft;
    base::PutIfNotEmpty(j, "error", v.Error);
    j["checked_at"] = v.CheckedAt;
    return j;
}

base::Json ToJSON(const WebsiteConnectivity& v) {
    base::Json j = base::Json::object();
    j["generated_at"] = v.GeneratedAt;
    j["domestic_status"] = v.DomesticStatus;
    j["global_status"] = v.GlobalStatus;
    j["domestic"] = listOrNull(v.Domestic);
    j["global"] = listOrNull(v.Global);
    return j;
}

base::Json ToJSON(const InterfaceInfo& v) {
    base::Json j = base::Json::object();
    j["name"] = v.Name;
    base::PutIfNotEmpty(j, "label", v.Label);
    base::PutIfNotEmpty(j, "link_type", v.LinkType);
    j["present"] = v.Present;
    base::PutIfNotEmpty(j, "oper_state", v.OperState);
    // Written even at 0, unlike the link speed and the signal below, where 0 leaves the member
    // out.
    j["mtu"] = v.MTU;
    base::PutIfNotEmpty(j, "hardware_addr", v.HardwareAddr);
    base::PutIfNotEmpty(j, "flags", v.Flags);
    base::PutIfNotEmpty(j, "ipv4", v.IPv4);
    base::PutIfNotEmpty(j, "ipv6", v.IPv6);
    base::PutIfNotEmpty(j, "device_status", v.DeviceStatus);
    if (v.LinkSpeedBps != 0)
        j["link_speed_bps"] = v.LinkSpeedBps;
    base::PutIfNotEmpty(j, "wifi_ssid", v.WifiSSID);
    if (v.WifiSignal != 0)
        j["wifi_signal"] = v.WifiSignal;
    return j;
}

base::Json ToJSON(const DefaultRoute& v) {
    base::Json j = base::Json::object();
    // Written even when empty, so a missing route shows as an empty interface name without a
    // gateway.
    j["interface"] = v.Interface;
    base::PutIfNotEmpty(j, "gateway", v.Gateway);
    return j;
}

// Every member is optional, so a location with nothing set becomes {}.
base::Json ToJSON(const EgressLocation& v) {
    base::Json j = base::Json::object();
    base::PutIfNotEmpty(j, "ip", v.IP);
    base::PutIfNotEmpty(j, "country", v.Country);
    base::PutIfNotEmpty(j, "region", v.Region);
    base::PutIfNotEmpty(j, "city", v.City);
    base::PutIfNotEmpty(j, "isp", v.ISP);
    base::PutIfNotEmpty(j, "source", v.Source);
    return j;
}

base::Json ToJSON(const NATInfo& v) {
    base::Json j = base::Json::object();
    j["generated_at"] = v.GeneratedAt;
    // An empty type is written here as "", whereas a history point leaves its nat_type out.
    j["type"] = v.Type;
    j["reachable"] = v.Reachable;
    j["note"] = v.Note;
    return j;
}

base::Json ToJSON(const NetworkInfo& v) {
    base::Json j = base::Json::object();
    j["generated_at"] = v.GeneratedAt;
    j["hostname"] = v.Hostname;
    j["interfaces"] = listOrNull(v.Interfaces);
    j["default_ipv4"] = ToJSON(v.DefaultIPv4);
    j["default_ipv6"] = ToJSON(v.DefaultIPv6);
    base::PutIfNotEmpty(j, "egress_ipv4", v.EgressIPv4);
    base::PutIfNotEmpty(j, "egress_ipv6", v.EgressIPv6);
    // Both regions are always present, as {} when nothing is known, even if the address itself is
    // left out above.
    j["egress_ipv4_region"] = ToJSON(v.EgressIPv4Region);
    j["egress_ipv6_region"] = ToJSON(v.EgressIPv6Region);
    j["nat"] = ToJSON(v.NAT);
    base::PutIfNotEmpty(j, "platform_connectivity", v.PlatformConnectivity);
    // Appears only as true; a missing member stands for false.
    if (v.HasInternet)
        j["has_internet"] = true;
    base::PutIfNotEmpty(j, "wifi_ssid", v.WifiSSID);
    if (v.WifiSignal != 0)
        j["wifi_signal"] = v.WifiSignal;
    base::PutIfNotEmpty(j, "detection_notes", v.DetectionNotes);
    return j;
}

// The whole tree: last_error is there only when it is not empty, while both nested objects are
// always written, even before a first result.
base::Json ToJSON(const Summary& v) {
    base::Json j = base::Json::object();
    j["generated_at"] = v.GeneratedAt;
    j["refresh_interval_sec"] = v.RefreshIntervalSec;
    j["ready"] = v.Ready;
    base::PutIfNotEmpty(j, "last_error", v.LastError);
    j["website_connectivity"] = ToJSON(v.WebsiteConnectivity);
    j["network_info"] = ToJSON(v.NetworkInfo);
    return j;
}

}  // namespace probe
