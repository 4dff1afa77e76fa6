#pragma once
// The records that travel on the service's feeds besides the summary: one
// notification (and the notice a feature raises for it), one sample of the NIC rates and one view of the LAN devices.
// Written as JSON in field order.
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace probe {

// A notification of any feature before the hub gives it an id and a time.
// Kind and severity are the texts of a NoticeKind and a NoticeSeverity
// (notice.hpp, where makeNotice builds one).
struct Notice {
    std::string Kind;
    std::string Severity;  // "info" or "warn"
    std::string Title;
    std::string Body;
};

struct NotificationEvent {
    std::int64_t ID = 0;
    std::string Kind;
    std::string Severity;  // "info" or "warn"
    std::string Title;
    std::string Body;
    std::string DeeplinkURL;  // left out when empty
    std::string CreatedAt;
};

// Rates are bytes per second, although the keys end in "bps".
struct NICThroughput {
    std::string Name;
    bool Present = false;
    std::string OperState;
    std::int64_t RxBps = 0;
    std::int64_t TxBps = 0;
    std::int64_t RxTotal = 0;
    std::int64_t TxTotal = 0;
    std::string Timestamp;
};

struct RealtimeNetStats {
    std::string Timestamp;
    std::vector<NICThroughput> NICs;  // null when no interface is monitored
};

struct LANDevice {
    std::string IP;
    std::vector<std::string> IPv6;
    std::string MAC;
    std::string Hostname;
    std::string Note;
    std::string Interface;
    std::string VendorHint;
    std::string Reachability;
    std::vector<std::string> DetectionMethods;
    std::string Status;
    std::string FirstSeen;
    std::string LastSeen;
    std::string LastChanged;
    std::string LastNotified;
    std::string NotifyState;
    std::int64_t MissCount = 0;
    std::int64_t SeenCount = 0;
    bool NewDevice = false;
    bool Ignored = false;
    bool Pinned = false;
    bool Known = false;
};

struct LANScanNetwork {
    std::string Interface;
    std::string CIDR;
    std::int64_t Scanned = 0;
    bool Skipped = false;
    std::string Reason;
    std::string LinkType;
    std::string LinkLabel;
    bool LinkUp = false;
    std::string OperState;
};

struct LANDeviceSnapshot {
    std::string GeneratedAt;
    std::vector<LANDevice> Devices;  // null when empty
    std::vector<LANDevice> IgnoredDevices;
    std::vector<LANDevice> PinnedDevices;
    std::vector<LANDevice> UnknownDevices;  // the unidentified, not ignored; left out when empty
    std::vector<LANScanNetwork> Networks;   // null when empty
    std::int64_t Online = 0;
    std::int64_t Offline = 0;
    std::int64_t NewCount = 0;
    std::int64_t Unknown = 0;  // entries of UnknownDevices
    std::string Note;
};

base::Json ToJSON(const NotificationEvent& v);
base::Json ToJSON(const NICThroughput& v);
base::Json ToJSON(const RealtimeNetStats& v);
base::Json ToJSON(const LANDevice& v);
base::Json ToJSON(const LANScanNetwork& v);
base::Json ToJSON(const LANDeviceSnapshot& v);

}  // namespace probe
