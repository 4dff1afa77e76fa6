#pragma once
// The records of the cached status snapshot, written as JSON in field order,
// and the local time stamps they carry.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace probe {

// The server's local time as "2024-05-01 08:00:00".
std::string localTimestamp();
std::string localTimestampAt(std::time_t t);
std::string localTimestampAt(std::chrono::system_clock::time_point t);
// The instant a local time stamp names: the trimmed text is exactly
// "YYYY-MM-DD HH:MM:SS" in digits, a day the month has and a time up to
// 23:59:59; none otherwise, and none for a time the clock cannot hold.
std::optional<std::chrono::system_clock::time_point> parseLocalTimestamp(std::string_view text);

// A status word: "ok", "down" or "unknown" ("degraded" is read, never made).
using ProbeStatus = std::string;

struct TargetResult {
    std::string Name;
    std::string URL;
    ProbeStatus Status;
    std::int64_t LatencyMS = 0;
    std::int64_t DNSMs = 0;
    std::int64_t ConnectMS = 0;
    std::int64_t TLSMs = 0;
    std::int64_t TTFBMs = 0;
    std::int64_t JitterMS = 0;
    double PacketLossPct = 0;
    std::string TLSExpiresAt;
    int TLSDaysLeft = 0;
    std::string Error;
    std::string CheckedAt;
};

struct WebsiteConnectivity {
    std::string GeneratedAt;
    ProbeStatus DomesticStatus;
    ProbeStatus GlobalStatus;
    // None until a probe ran (written as null); a probe of no sites gives [].
    std::optional<std::vector<TargetResult>> Domestic;
    std::optional<std::vector<TargetResult>> Global;
};

struct InterfaceInfo {
    std::string Name;
    std::string Label;
    std::string LinkType;
    bool Present = false;
    std::string OperState;
    int MTU = 0;
    std::string HardwareAddr;
    std::vector<std::string> Flags;
    std::vector<std::string> IPv4;
    std::vector<std::string> IPv6;
    std::string DeviceStatus;
    std::int64_t LinkSpeedBps = 0;
    std::string WifiSSID;
    std::int32_t WifiSignal = 0;
};

struct DefaultRoute {
    std::string Interface;
    std::string Gateway;
};

struct EgressLocation {
    std::string IP;
    std::string Country;
    std::string Region;
    std::string City;
    std::string ISP;
    std::string Source;
};

struct NATInfo {
    std::string GeneratedAt;
    std::string Type;
    bool Reachable = false;
    std::string Note;
};

struct NetworkInfo {
    std::string GeneratedAt;
    std::string Hostname;
    std::optional<std::vector<InterfaceInfo>> Interfaces;
    DefaultRoute DefaultIPv4;
    DefaultRoute DefaultIPv6;
    std::string EgressIPv4;
    std::string EgressIPv6;
    EgressLocation EgressIPv4Region;
    EgressLocation EgressIPv6Region;
    NATInfo NAT;
    std::string PlatformConnectivity;
    bool HasInternet = false;
    std::string WifiSSID;
    std::int32_t WifiSignal = 0;
    std::vector<std::string> DetectionNotes;
};

struct Summary {
    std::string GeneratedAt;
    std::int64_t RefreshIntervalSec = 0;
    bool Ready = false;
    std::string LastError;
    ::probe::WebsiteConnectivity WebsiteConnectivity;
    ::probe::NetworkInfo NetworkInfo;
};

base::Json ToJSON(const TargetResult& v);
base::Json ToJSON(const WebsiteConnectivity& v);
base::Json ToJSON(const InterfaceInfo& v);
base::Json ToJSON(const DefaultRoute& v);
base::Json ToJSON(const EgressLocation& v);
base::Json ToJSON(const NATInfo& v);
base::Json ToJSON(const NetworkInfo& v);
base::Json ToJSON(const Summary& v);

}  // namespace probe
