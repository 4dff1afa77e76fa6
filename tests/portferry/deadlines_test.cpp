// Read deadlines on their own: one timer cancels each read whose deadline
// passed, and only those.
#include "deadlines.hpp"

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>
#include <memory>
#include <optional>

#include "loopback.hpp"

namespace portferry {
namespace {

using namespace std::chrono_literals;
using namespace loop;

// A read on the near end, its outcome kept once it ends.
struct PendingRead {
    explicit PendingRead(Socket& s) {
        s.async_read_some(asio::buffer(byte, 1), [this](boost::system::error_code e, std::size_t) { ec = e; });
    }
    char byte[1];
    std::optional<boost::system::error_code> ec;
};

// One read under a deadline of 20 ms.
struct OneRead {
    asio::io_context ioc;
    Deadlines d{ioc};
    Loopback l{ioc};
    Deadlines::Entry e;
    PendingRead r{l.near};
    OneRead() { d.set(e, l.near, 20ms); }
    bool ended() {
        return RunUntil(ioc, [&] { return r.ec.has_value(); });
    }
};

TEST(PortferryDeadlines, APassedDeadlineCancelsItsRead) {
    OneRead t;
    ASSERT_TRUE(t.ended());
    EXPECT_EQ(*t.r.ec, asio::error::operation_aborted);
    EXPECT_TRUE(t.e.expired());
}

TEST(PortferryDeadlines, AClearedDeadlineCancelsNothing) {
    OneRead t;
    t.d.clear(t.e);
    RunFor(t.ioc, 20ms + 2 * Deadlines::kSlack);
    EXPECT_FALSE(t.r.ec.has_value());
    asio::write(t.l.far, asio::buffer("x", 1));
    ASSERT_TRUE(t.ended());
    EXPECT_FALSE(*t.r.ec);
    EXPECT_FALSE(t.e.expired());
}

// A deadline earlier than the one the timer waits for moves the timer; the
// later one stays.
TEST(PortferryDeadlines, AnEarlierDeadlineComesFirst) {
    asio::io_context ioc;
    Deadlines d(ioc);
    Loopback late(ioc), early(ioc);
    Deadlines::Entry lateLimit, earlyLimit;
    PendingRead lateRead(late.near), earlyRead(early.near);
    d.set(lateLimit, late.near, 1h);
    d.set(earlyLimit, early.near, 20ms);
    ASSERT_TRUE(RunUntil(ioc, [&] { return earlyRead.ec.has_value(); }));
    EXPECT_TRUE(earlyLimit.expired());
    EXPECT_FALSE(lateRead.ec.has_value());
    EXPECT_FALSE(lateLimit.expired());
    late.near.cancel();
    RunUntil(ioc, [&] { return lateRead.ec.has_value(); });
}

// Entries end in any order; the timer then finds only those still listed.
TEST(PortferryDeadlines, EndedEntriesAreForgotten) {
    asio::io_context ioc;
    Deadlines d(ioc);
    Loopback a(ioc), b(ioc), c(ioc);
    auto first = std::make_unique<Deadlines::Entry>();
    auto second = std::make_unique<Deadlines::Entry>();
    Deadlines::Entry third;
    d.set(*first, a.near, 20ms);
    d.set(*second, b.near, 20ms);
    d.set(third, c.near, 20ms);
    second.reset();
    first.reset();
    PendingRead r(c.near);
    ASSERT_TRUE(RunUntil(ioc, [&] { return r.ec.has_value(); }));
    EXPECT_TRUE(third.expired());
}

// A deadline set again after it passed holds anew.
TEST(PortferryDeadlines, SetAgainAfterExpiring) {
    OneRead t;
    ASSERT_TRUE(t.ended());
    PendingRead again(t.l.near);
    t.d.set(t.e, t.l.near, 20ms);
    EXPECT_FALSE(t.e.expired());
    ASSERT_TRUE(RunUntil(t.ioc, [&] { return again.ec.has_value(); }));
    EXPECT_EQ(*again.ec, asio::error::operation_aborted);
    EXPECT_TRUE(t.e.expired());
}

}  // namespace
}  // namespace portferry
