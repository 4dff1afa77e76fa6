/*
 * Pins the text forms of notice kinds and severities and the defaults of makeNotice. Two tables
 * drive the lookups in both directions, enum to text and text to enum, and then try strings that
 * must find nothing. A last test builds notices with and without an explicit severity and compares
 * the resulting strings.
 */
#include "probe/core/notice.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>

namespace probe {

// Failures name the kind or the severity.
void PrintTo(NoticeKind k, std::ostream* os) {
    *os << noticeKindText(k);
}
// googletest finds PrintTo by argument-dependent lookup, so both overloads have to stand in the
// enums' namespace, outside the anonymous one below.
void PrintTo(NoticeSeverity s, std::ostream* os) {
    *os << noticeSeverityText(s);
}

}  // namespace probe

namespace {

using probe::NoticeKind;
using probe::NoticeSeverity;
using K = NoticeKind;
using S = NoticeSeverity;

TEST(NoticeSeverityText, EachSeverityHasOneText) {
    const std::pair<S, const char*> texts[] = {{S::Info, "info"}, {S::Warn, "warn"}};
    for (auto [s, text] : texts) {
        EXPECT_EQ(probe::noticeSeverityText(s), text);
        EXPECT_EQ(probe::noticeSeverityOf(text), s) << text;
    }
    // The lookup is exact: another case, a leading space or a longer word gives nullopt, not the
    // nearest severity.
    for (const char* other : {"", "Warn", "warning", " info", "error"})
        EXPECT_EQ(probe::noticeSeverityOf(other), std::nullopt) << other;
}

// Each kind with its text and the severity it carries.
TEST(NoticeKindText, EachKindHasOneTextAndSeverity) {
    // Text first: what the page and the pushes see.
    struct Row {
        const char* text;
        K kind;
        S severity;
    };
    const Row rows[] = {
        {"lan_device_online", K::LANDeviceOnline, S::Info},
        {"lan_device_offline", K::LANDeviceOffline, S::Warn},
        {"lan_interface_up", K::LANInterfaceUp, S::Info},
        {"lan_interface_down", K::LANInterfaceDown, S::Warn},
        {"scheduled_summary", K::ScheduledSummary, S::Info},
        {"egress_ipv4_changed", K::EgressIPv4Changed, S::Warn},
        {"egress_ipv6_changed", K::EgressIPv6Changed, S::Warn},
        {"global_connectivity_changed", K::GlobalConnectivityChanged, S::Info},
        {"abnormal_traffic", K::AbnormalTraffic, S::Warn},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(probe::noticeKindText(r.kind), r.text);
        EXPECT_EQ(probe::noticeKindOf(r.text), r.kind) << r.text;
        EXPECT_EQ(probe::noticeKindSeverity(r.kind), r.severity) << r.text;
    }
    // "lan_device" begins two valid texts and "lan_device_online " only adds a space, so neither a
    // prefix match nor trimming would pass.
    for (const char* other : {"", "nat_type_changed", "LAN_DEVICE_ONLINE", "lan_device_online ", "lan_device"})
        EXPECT_EQ(probe::noticeKindOf(other), std::nullopt) << other;
}

TEST(MakeNotice, TakesTheKindsSeverityUnlessGiven) {
    auto n = probe::makeNotice(K::LANDeviceOffline, "t", "b");
    EXPECT_EQ(n.Kind, "lan_device_offline");
    EXPECT_EQ(n.Severity, "warn");
    EXPECT_EQ(n.Title, "t");
    EXPECT_EQ(n.Body, "b");
    // The table above gives this kind Info; the form with an explicit severity must let Warn win.
    auto down = probe::makeNotice(K::GlobalConnectivityChanged, S::Warn, "t", "b");
    EXPECT_EQ(down.Kind, "global_connectivity_changed");
    EXPECT_EQ(down.Severity, "warn");
}

}  // namespace
