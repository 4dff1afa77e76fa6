#pragma once
// The kinds of notification and their severities. Records keep both as text
// (the ring, the feed and the pushes carry them as they are); the producers
// take them from these tables.
#include <optional>
#include <string>
#include <string_view>

#include "probe/core/events.hpp"

namespace probe {

enum class NoticeSeverity { Info, Warn };

enum class NoticeKind {
    LANDeviceOnline,
    LANDeviceOffline,
    LANInterfaceUp,
    LANInterfaceDown,
    ScheduledSummary,
    EgressIPv4Changed,
    EgressIPv6Changed,
    GlobalConnectivityChanged,
    AbnormalTraffic,
};

// "info", "warn".
const std::string& noticeSeverityText(NoticeSeverity s);
// The severity a text names exactly; none for any other text.
std::optional<NoticeSeverity> noticeSeverityOf(std::string_view text);

// "lan_device_online", "lan_device_offline", "lan_interface_up",
// "lan_interface_down", "scheduled_summary", "egress_ipv4_changed",
// "egress_ipv6_changed", "global_connectivity_changed", "abnormal_traffic".
const std::string& noticeKindText(NoticeKind k);
// The kind a text names exactly; none for any other text.
std::optional<NoticeKind> noticeKindOf(std::string_view text);
// The severity a kind carries; the connectivity change's is "info" unless the
// new status is "down", which its producer says.
NoticeSeverity noticeKindSeverity(NoticeKind k);

// A notice of kind with the severity it carries.
Notice makeNotice(NoticeKind k, std::string title, std::string body);
Notice makeNotice(NoticeKind k, NoticeSeverity s, std::string title, std::string body);

}  // namespace probe
