/*
 * Translates notification kinds and severities between enum and text, and builds notices from
 * them. Two constant tables hold the data: enum to text indexes a table by the enum's value, text
 * to enum searches it for an equal string. makeNotice uses the first direction, so a Notice
 * carries only strings.
 */
#include "probe/core/notice.hpp"

#include <array>
#include <utility>

namespace probe {

namespace {

using K = NoticeKind;
using S = NoticeSeverity;

struct kindRow {
    K kind;
    std::string text;
    S severity;
};

// In the enum's order.
const std::array<kindRow, 9>& kindRows() {
    // A row's position must equal its enum value, because lookups index by it: EgressIPv4Changed
    // is 5 and so has the sixth row. A new kind needs a row at the same place and a larger array
    // size.
    static const std::array<kindRow, 9> kRows = {{
        {K::LANDeviceOnline, "lan_device_online", S::Info},
        {K::LANDeviceOffline, "lan_device_offline", S::Warn},
        {K::LANInterfaceUp, "lan_interface_up", S::Info},
        {K::LANInterfaceDown, "lan_interface_down", S::Warn},
        {K::ScheduledSummary, "scheduled_summary", S::Info},
        {K::EgressIPv4Changed, "egress_ipv4_changed", S::Warn},
        {K::EgressIPv6Changed, "egress_ipv6_changed", S::Warn},
        {K::GlobalConnectivityChanged, "global_connectivity_changed", S::Info},
        {K::AbnormalTraffic, "abnormal_traffic", S::Warn},
    }};
    return kRows;
}

const std::array<std::string, 2>& severityTexts() {
    static const std::array<std::string, 2> kTexts = {"info", "warn"};
    return kTexts;
}

}  // namespace

const std::string& noticeSeverityText(NoticeSeverity s) {
    return severityTexts()[static_cast<std::size_t>(s)];
}

std::optional<NoticeSeverity> noticeSeverityOf(std::string_view text) {
    for (auto s : {S::Info, S::Warn})
        if (text == noticeSeverityText(s))
            return s;
    return std::nullopt;
}

const std::string& noticeKindText(NoticeKind k) {
    return kindRows()[static_cast<std::size_t>(k)].text;
}

std::optional<NoticeKind> noticeKindOf(std::string_view text) {
    for (const auto& r : kindRows())
        if (r.text == text)
            return r.kind;
    return std::nullopt;
}

NoticeSeverity noticeKindSeverity(NoticeKind k) {
    return kindRows()[static_cast<std::size_t>(k)].severity;
}

// Fills in the table's severity; a producer that needs another one calls the overload below.
Notice makeNotice(NoticeKind k, std::string title, std::string body) {
    return makeNotice(k, noticeKindSeverity(k), std::move(title), std::move(body));
}

Notice makeNotice(NoticeKind k, NoticeSeverity s, std::string title, std::string body) {
    return {noticeKindText(k), noticeSeverityText(s), std::move(title), std::move(body)};
}

}  // namespace probe
