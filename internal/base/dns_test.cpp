/*
 * Tests both lookups against a fake DNS server that serves records(), a server that stays silent,
 * and private copies of the system's resolver files. UseDns sets which server the lookups ask for
 * the length of a test. The timing tests bound how long a call takes from both the limit and the
 * context, and descriptor and hook counts show that a lookup cleans up after itself.
 */
#include "base/dns.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <thread>

#include "kit/fakedns.hpp"
#include "kit/kit.hpp"

namespace {

using namespace std::chrono_literals;
using base::Clock;
using base::Context;
using base::dns::Family;

// a.test has both address families and v4.test just one, which lets the cases check the family
// filter; multi.test checks that several addresses come back. The PTR name ends in a dot on
// purpose.
kit::FakeDns::Options records() {
    kit::FakeDns::Options o;
    o.hosts = {{"a.test", {"192.0.2.1", "2001:db8::1"}},
               {"v4.test", {"192.0.2.4"}},
               {"multi.test", {"192.0.2.10", "192.0.2.11"}}};
    o.ptr = {{"203.0.113.7", "router.lan."}};
    return o;
}

// Descriptors this process holds: a lookup leaves none behind. Counted here,
// not by a child: a child's listing races with the closing of its own pipe.
std::size_t openFds() {
    // The iterator's own descriptor appears in the listing, but in both counts that a test
    // compares, so it cancels out.
    auto fds = std::filesystem::directory_iterator("/proc/self/fd");
    return static_cast<std::size_t>(std::distance(std::filesystem::begin(fds), std::filesystem::end(fds)));
}

std::string joined(const base::Result<std::vector<std::string>>& r) {
    if (!r.ok())
        return "error: " + r.error().text();
    std::vector<std::string> v = r.value();
    std::sort(v.begin(), v.end());
    std::string out;
    for (const auto& s : v)
        out += (out.empty() ? "" : " ") + s;
    return out;
}

TEST(Dns, ForwardLookups) {
    kit::FakeDns dns(records());
    kit::UseDns use(dns.server());
    // Counted after the fake server has started, so its descriptors are in both counts.
    auto fdsBefore = openFds();
    struct Case {
        std::string host;
        Family family;
        std::string want;  // sorted addresses or "error: <text>"
    };
    for (const auto& c : std::vector<Case>{
             {"a.test", Family::IPv4, "192.0.2.1"},
             {"a.test", Family::IPv6, "2001:db8::1"},
             {"a.test", Family::Any, "192.0.2.1 2001:db8::1"},
             {"multi.test", Family::IPv4, "192.0.2.10 192.0.2.11"},
             {"v4.test", Family::IPv6, "error: lookup v4.test: no such host"},
             {"nope.test", Family::Any, "error: lookup nope.test: no such host"},
             {"", Family::Any, "error: lookup : no such host"},
             // Literals never reach the server.
             {"198.51.100.9", Family::Any, "198.51.100.9"},
             {"198.51.100.9", Family::IPv4, "198.51.100.9"},
             {"2001:db8::9", Family::IPv6, "2001:db8::9"},
             {"198.51.100.9", Family::IPv6, "error: lookup 198.51.100.9: no such host"},
             {"2001:db8::9", Family::IPv4, "error: lookup 2001:db8::9: no such host"},
         }) {
        SCOPED_TRACE(c.host);
        auto ctx = Context::Background();
        EXPECT_EQ(joined(base::dns::LookupHost(ctx, c.host, c.family, 2000ms)), c.want);
        // Zero shows that the cancel hook drive registered is gone once the lookup returns.
        EXPECT_EQ(ctx->HookCount(), 0u);
    }
    EXPECT_EQ(openFds(), fdsBefore);
}

TEST(Dns, ReverseLookups) {
    kit::FakeDns dns(records());
    kit::UseDns use(dns.server());
    struct Case {
        std::string ip;
        std::string want;
    };
    // The first two addresses appear in records() just as forward entries, so the fake server
    // derives those names from its hosts.
    for (const auto& c : std::vector<Case>{
             {"192.0.2.1", "a.test"},
             {"2001:db8::1", "a.test"},
             {"203.0.113.7", "router.lan"},  // the record's trailing dot is gone
             {"203.0.113.8", "error: lookup 203.0.113.8: no such host"},
             {"not-an-ip", "error: lookup not-an-ip: unrecognized address"},
         }) {
        SCOPED_TRACE(c.ip);
        EXPECT_EQ(joined(base::dns::LookupAddr(Context::Background(), c.ip, 2000ms)), c.want);
    }
}

TEST(Dns, BadServerSetting) {
    // Rejected while the channel is being set up, before a query is sent. The pattern's closing
    // star leaves c-ares's own wording open.
    kit::UseDns use("not a server list");
    auto r = base::dns::LookupHost(Context::Background(), "a.test", Family::Any, 1000ms);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(kit::Like(r.error().text(), "lookup a.test: bad VANTORO_DNS_SERVERS \"not a server list\": *"))
        << r.error().text();
}

TEST(Dns, ServerThatNeverAnswers) {
    kit::SilentDns silent;
    kit::UseDns use(silent.server());

    auto t0 = Clock::now();
    auto r = base::dns::LookupHost(Context::Background(), "a.test", Family::Any, 300ms);
    auto took = Clock::now() - t0;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "lookup a.test: timeout");
    // The lower bound allows 10 ms of slack under the 300 ms limit; the upper one leaves room for
    // a slow machine.
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 1500ms);

    t0 = Clock::now();
    auto p = base::dns::LookupAddr(Context::Background(), "192.0.2.1", 300ms);
    took = Clock::now() - t0;
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().text(), "lookup 192.0.2.1: timeout");
    EXPECT_LT(took, 1500ms);

    // The context's own deadline, when sooner, ends it as the context.
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), 200ms);
    // The context ends after 200 ms and the limit after 10 s, so drive has to answer with the
    // context's error and not with "timeout".
    t0 = Clock::now();
    r = base::dns::LookupHost(ctx, "a.test", Family::IPv4, 10s);
    took = Clock::now() - t0;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "context deadline exceeded");
    EXPECT_LT(took, 1500ms);
    cancel();
}

TEST(Dns, CancelEndsTheLookupAtOnce) {
    kit::SilentDns silent;
    kit::UseDns use(silent.server());
    auto fdsBefore = openFds();
    // Cancelled after 100 ms with a limit of 20 s: a return within 2 s can then be put down to the
    // cancel.
    for (bool reverse : {false, true}) {
        SCOPED_TRACE(reverse ? "reverse" : "forward");
        auto [ctx, cancel] = base::WithCancel(Context::Background());
        std::thread canceller([cancel = cancel] {
            std::this_thread::sleep_for(100ms);
            cancel();
        });
        auto t0 = Clock::now();
        auto r = reverse ? base::dns::LookupAddr(ctx, "192.0.2.1", 20s)
                         : base::dns::LookupHost(ctx, "a.test", Family::Any, 20s);
        auto took = Clock::now() - t0;
        // Joined before the assertions, because a failed ASSERT returns from the test and
        // destroying a joinable thread ends the process.
        canceller.join();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text(), "context canceled");
        EXPECT_LT(took, 2s);
        EXPECT_EQ(ctx->HookCount(), 0u);
    }
    EXPECT_EQ(openFds(), fdsBefore);
    // Already cancelled: no query at all.
    auto [gone, cancel] = base::WithCancel(Context::Background());
    cancel();
    // A literal would be answered without a server, so the error shows that the context is checked
    // before that shortcut.
    auto r = base::dns::LookupHost(gone, "198.51.100.9", Family::Any, 1s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "context canceled");
}

// Without the setting, the system's resolv.conf and hosts file decide; this
// test's private mount namespace gets its own copies of both.
TEST(Dns, SystemConfiguration) {
    // newChannel treats an empty setting like an unset one, which leaves the system's name servers
    // in place.
    kit::UseDns use("");
    kit::FakeDns dns(records());
    kit::TempDir etc;
    // No port is given, so the fake server has to answer on port 53 of this address for the a.test
    // and router.lan lookups to work.
    etc.write("resolv.conf", "nameserver 127.0.0.53\noptions timeout:1 attempts:1\n");
    etc.write("hosts", "127.0.0.1 localhost\n192.0.2.77 box.home box\n");
    kit::BindFile resolv(etc.file("resolv.conf"), "/etc/resolv.conf");
    kit::BindFile hosts(etc.file("hosts"), "/etc/hosts");

    auto ctx = Context::Background();
    EXPECT_EQ(joined(base::dns::LookupHost(ctx, "a.test", Family::IPv4, 2000ms)), "192.0.2.1");
    EXPECT_EQ(joined(base::dns::LookupHost(ctx, "box.home", Family::IPv4, 2000ms)), "192.0.2.77");
    // The hosts file supplies both the name and its alias; joined sorts "box" ahead of "box.home".
    EXPECT_EQ(joined(base::dns::LookupAddr(ctx, "192.0.2.77", 2000ms)), "box box.home");
    EXPECT_EQ(joined(base::dns::LookupAddr(ctx, "203.0.113.7", 2000ms)), "router.lan");
}

}  // namespace
