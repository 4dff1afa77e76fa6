/*
 * Exercises the LAN status table through its public functions. One test spells out the expected
 * next status for each pair of status and event, while another walks the table itself, so an error
 * in either the rows or the lookup shows. The remaining tests turn statuses into text and back,
 * then drive a stored string through several moves.
 */
#include "probe/lan/lanstatus.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>
#include <utility>

namespace probe {

// Failures name the status.
void PrintTo(LANStatus s, std::ostream* os) {
    *os << (s == LANStatus::Unknown ? "unknown" : lanStatusText(s));
}

}  // namespace probe

namespace {

using probe::LANEvent;
using probe::LANStatus;
using S = LANStatus;
using E = LANEvent;

// Both lists are kept by hand: a new enum value must be added here too, or the loop over unlisted
// pairs passes it by.
const S kStatuses[] = {S::Unknown, S::Online, S::OnlinePending, S::Offline, S::InterfaceDown, S::InterfacePending};
const E kEvents[] = {E::Sighted, E::SightedInHold, E::MissLimit, E::LinkDown, E::LinkUp};

// Every status against every event, the pairs that keep their status too.
TEST(LANStatusTable, EveryStatusAndEventHasItsNext) {
    // A row holds the start status and then one expected result per event. From Offline, for
    // example, a sighting gives Online, one within the hold OnlinePending, and a miss limit keeps
    // Offline.
    struct Row {
        S from;
        S sighted, inHold, missLimit, linkDown, linkUp;
    };
    const Row rows[] = {
        {S::Unknown, S::Online, S::Unknown, S::Unknown, S::InterfaceDown, S::Unknown},
        {S::Online, S::Online, S::Online, S::Offline, S::InterfaceDown, S::Online},
        {S::OnlinePending, S::Online, S::OnlinePending, S::Offline, S::InterfaceDown, S::OnlinePending},
        {S::Offline, S::Online, S::OnlinePending, S::Offline, S::InterfaceDown, S::Offline},
        {S::InterfaceDown, S::Online, S::InterfaceDown, S::InterfaceDown, S::InterfaceDown, S::InterfacePending},
        {S::InterfacePending, S::Online, S::InterfacePending, S::InterfacePending, S::InterfaceDown,
         S::InterfacePending},
    };
    for (const auto& r : rows) {
        const std::string what = "from " + std::string(probe::lanStatusText(r.from));
        EXPECT_EQ(probe::nextLANStatus(r.from, E::Sighted), r.sighted) << what;
        EXPECT_EQ(probe::nextLANStatus(r.from, E::SightedInHold), r.inHold) << what;
        EXPECT_EQ(probe::nextLANStatus(r.from, E::MissLimit), r.missLimit) << what;
        EXPECT_EQ(probe::nextLANStatus(r.from, E::LinkDown), r.linkDown) << what;
        EXPECT_EQ(probe::nextLANStatus(r.from, E::LinkUp), r.linkUp) << what;
    }
}

// The table lists only moves, each pair once, and never moves to Unknown.
TEST(LANStatusTable, ListsEachMoveOnce) {
    std::set<std::pair<S, E>> seen;
    for (const auto& t : probe::lanTransitions()) {
        EXPECT_NE(t.from, t.to);
        EXPECT_NE(t.to, S::Unknown);
        // The lookup stops at the first matching row, so a second row for the same pair would
        // never take effect.
        EXPECT_TRUE(seen.insert({t.from, t.event}).second);
    }
    // Of the 30 pairs, 14 are moves; the other 16 must fall through the lookup and return the
    // status they came with.
    for (S s : kStatuses) {
        for (E e : kEvents) {
            if (!seen.count({s, e})) {
                EXPECT_EQ(probe::nextLANStatus(s, e), s);
            }
        }
    }
}

TEST(LANStatusText, EachStatusHasOneText) {
    const std::pair<S, const char*> texts[] = {
        {S::Online, "online"},
        {S::OnlinePending, "online_pending"},
        {S::Offline, "offline"},
        {S::InterfaceDown, "interface_down"},
        {S::InterfacePending, "interface_pending"},
    };
    for (auto [s, text] : texts) {
        EXPECT_EQ(probe::lanStatusText(s), text);
        EXPECT_EQ(probe::lanStatusOf(text), s) << text;
    }
    // Matching is exact, so a capital or a stray blank already makes a text Unknown.
    for (const char* other : {"", "Online", " online", "offline ", "asleep"})
        EXPECT_EQ(probe::lanStatusOf(other), S::Unknown) << other;
}

// A stored text this build does not know stays until a move replaces it.
TEST(LANStatusText, UnknownTextsStayUntilMoved) {
    std::string status = "asleep";
    // "asleep" counts as Unknown, which has no row for these two events, so the string is not
    // written.
    EXPECT_FALSE(probe::moveLANStatus(status, E::MissLimit));
    EXPECT_FALSE(probe::moveLANStatus(status, E::LinkUp));
    EXPECT_EQ(status, "asleep");
    EXPECT_TRUE(probe::moveLANStatus(status, E::LinkDown));
    EXPECT_EQ(status, "interface_down");
    // A repeated LinkDown is no move, and the false return tells the caller that nothing changed.
    EXPECT_FALSE(probe::moveLANStatus(status, E::LinkDown));
    EXPECT_TRUE(probe::moveLANStatus(status, E::LinkUp));
    EXPECT_EQ(status, "interface_pending");
}

}  // namespace
