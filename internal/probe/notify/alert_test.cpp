// The webhook alerts: the comparison over hand-made summaries, and the posts
// as a fake receiver on loopback sees them, with the log searched for the
// address's token after every case.
#include "probe/notify/alert.hpp"

#include <gtest/gtest.h>

#include "kit/kit.hpp"
#include "kit/logcapture.hpp"
#include "kit/recorder.hpp"

using namespace std::chrono_literals;

namespace {

// Part of each address used in the post tests, so finding it in the log means that an address, or
// a piece of one, was written there.
constexpr const char* kToken = "tok3n-s3cret-77";

// Fills just the three fields that check() compares; an empty string plays the failed lookup.
probe::Summary summaryWith(const std::string& v4, const std::string& v6, const std::string& nat) {
    probe::Summary s;
    s.NetworkInfo.EgressIPv4 = v4;
    s.NetworkInfo.EgressIPv6 = v6;
    s.NetworkInfo.NAT.Type = nat;
    return s;
}

// The webhook address, with the token in its path and query.
std::string hookURL(const kit::Recorder& rx) {
    return rx.url(std::string("/hook/") + kToken + "?key=" + kToken);
}

// Flattens the changes to text such as "nat_type_changed:symmetric>unknown", joined by spaces in
// the order returned, so one string comparison covers kind, both values and order. No changes give
// "".
std::string kinds(const std::vector<probe::WebhookAlert>& v) {
    std::string out;
    for (const auto& a : v)
        out += (out.empty() ? "" : " ") + a.Kind + ":" + a.From + ">" + a.To;
    return out;
}

}  // namespace

TEST(AlertCheck, ChangesBetweenNonEmptyValuesOnly) {
    // One call of check() and the kinds() text it must return, "" for no change.
    struct Step {
        probe::Summary s;
        const char* changes;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"first values are only remembered",
         {{summaryWith("198.51.100.7", "2001:db8::1", "full_cone"), ""},
          {summaryWith("198.51.100.7", "2001:db8::1", "full_cone"), ""}}},
        {"ipv4 change",
         {{summaryWith("198.51.100.7", "", ""), ""},
          {summaryWith("198.51.100.8", "", ""), "egress_ipv4_changed:198.51.100.7>198.51.100.8"}}},
        {"through a failed lookup",
         {{summaryWith("198.51.100.7", "", ""), ""},
          {summaryWith("", "", ""), ""},
          {summaryWith("198.51.100.8", "", ""), "egress_ipv4_changed:198.51.100.7>198.51.100.8"}}},
        {"all three in order",
         {{summaryWith("198.51.100.7", "2001:db8::1", "restricted_cone"), ""},
          {summaryWith("198.51.100.8", "2001:db8::2", "symmetric"),
           "egress_ipv4_changed:198.51.100.7>198.51.100.8 egress_ipv6_changed:2001:db8::1>2001:db8::2 "
           "nat_type_changed:restricted_cone>symmetric"}}},
        {"unknown after symmetric is a change",
         {{summaryWith("", "", "symmetric"), ""},
          {summaryWith("", "", "unknown"), "nat_type_changed:symmetric>unknown"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One state serves all steps of a case, since each step is judged against what the earlier
        // ones left behind. No webhook is set, so nothing is posted here.
        probe::alertState a;
        for (std::size_t i = 0; i < c.steps.size(); ++i)
            EXPECT_EQ(kinds(a.check(c.steps[i].s)), c.steps[i].changes) << "step " << i;
    }
}

TEST(AlertPost, OneObjectPerChangeInMemberOrder) {
    kit::LogCapture log;
    kit::Recorder rx;
    {
        probe::alertState a;
        a.setWebhook(hookURL(rx));
        // Sets the values to compare with; the next call changes IPv4 and NAT but not IPv6, hence
        // two posts.
        a.check(summaryWith("198.51.100.7", "2001:db8::1", "restricted_cone"));
        EXPECT_EQ(a.check(summaryWith("198.51.100.8", "2001:db8::1", "symmetric")).size(), 2u);
        // Asserted rather than expected, because the checks below index two bodies.
        ASSERT_TRUE(rx.waitFor(2));
        a.close();
    }
    auto seen = rx.seen();
    ASSERT_EQ(seen.size(), 2u);
    std::vector<std::string> bodies;
    for (const auto& p : seen) {
        EXPECT_EQ(p.method, "POST");
        EXPECT_EQ(p.target, std::string("/hook/") + kToken + "?key=" + kToken);
        EXPECT_EQ(p.contentType, "application/json");
        bodies.push_back(p.body);
    }
    // Sorting gives a fixed order to compare: both bodies open with the "from" member, and the
    // digit of the address sorts before the "r" of restricted_cone, so IPv4 comes first.
    std::sort(bodies.begin(), bodies.end());  // each post is its own task
    // The timestamp comes from the running clock, so only its shape is compared; the other members
    // are matched literally and in order.
    EXPECT_TRUE(kit::Like(bodies[0], R"({"from":"198.51.100.7","kind":"egress_ipv4_changed",)"
                                     R"("timestamp":"####-##-## ##:##:##","to":"198.51.100.8"})"))
        << bodies[0];
    EXPECT_TRUE(kit::Like(bodies[1], R"({"from":"restricted_cone","kind":"nat_type_changed",)"
                                     R"("timestamp":"####-##-## ##:##:##","to":"symmetric"})"))
        << bodies[1];
    EXPECT_EQ(log.text().find(kToken), std::string::npos) << log.text();
}

TEST(AlertPost, ChangesWithoutWebhookAreRememberedButNeverPostedLater) {
    kit::LogCapture log;
    kit::Recorder rx;
    probe::alertState a;
    a.check(summaryWith("", "", "restricted_cone"));
    // The caller still gets the change although there is no address to post it to.
    EXPECT_EQ(a.check(summaryWith("", "", "symmetric")).size(), 1u);
    a.setWebhook(hookURL(rx));
    // The NAT type is already remembered as symmetric, so setting the webhook replays nothing.
    EXPECT_TRUE(a.check(summaryWith("", "", "symmetric")).empty());
    // The first change with a webhook in place, and the only one the receiver may see.
    a.check(summaryWith("", "", "unknown"));
    ASSERT_TRUE(rx.waitFor(1));
    a.close();
    // Counted after close() has waited for the tasks, so a late second post would show up here.
    ASSERT_EQ(rx.seen().size(), 1u);
    EXPECT_TRUE(kit::Like(rx.seen()[0].body, R"({"from":"symmetric","kind":"nat_type_changed",*"to":"unknown"})"));
    a.setWebhook("");
    EXPECT_EQ(log.text().find(kToken), std::string::npos) << log.text();
}

// Two kinds of failure are told apart: an http address whose exchange fails leaves one warning,
// while an address that post() turns down before sending leaves no log text at all.
TEST(AlertPost, FailuresLogWithoutTheAddressAndBadAddressesStaySilent) {
    struct Case {
        const char* name;
        std::string url;
        const char* logged;  // a Like pattern, or "" for nothing
    };
    // Nothing is expected to listen on this port, which produces the refused connection.
    int dead = kit::FreePort();
    kit::Recorder redirect;
    // The redirect target carries the token as well, so an error text that quoted it would fail
    // the token search below.
    redirect.redirect(302, std::string("file:///etc/") + kToken);
    kit::Recorder refused;  // answers 500: the status is not looked at
    refused.answer(500);
    Case cases[] = {
        {"connection refused", "http://127.0.0.1:" + std::to_string(dead) + "/" + kToken,
         "*WARN*alert webhook failed: connection refused*"},
        {"redirect to another scheme", hookURL(redirect),
         "*WARN*alert webhook failed: redirect to unsupported protocol*"},
        {"error status passes unnoticed", hookURL(refused), ""},
        {"not a url", std::string("not a url ") + kToken, ""},
        {"another scheme", std::string("ftp://127.0.0.1/") + kToken, ""},
        {"file scheme", std::string("file:///tmp/") + kToken, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture and a fresh state for each case, so that neither log text nor remembered
        // values carry over to the next.
        kit::LogCapture log;
        probe::alertState a;
        a.setWebhook(c.url);
        a.check(summaryWith("198.51.100.7", "", ""));
        EXPECT_EQ(a.check(summaryWith("198.51.100.8", "", "")).size(), 1u) << "remembered whatever the post does";
        // Waits for the post, so the log is complete before it is read; without this the silent
        // cases could pass merely because the post had not finished.
        a.close();
        auto text = log.text();
        if (*c.logged)
            EXPECT_TRUE(kit::Like(text, std::string(c.logged) + "\n")) << text;
        else
            EXPECT_EQ(text, "");
        EXPECT_EQ(text.find(kToken), std::string::npos) << text;
    }
    // Proves that the receiver answering 500 was really reached, so the empty log of that case
    // means an ignored status and not a post that was never sent.
    EXPECT_EQ(refused.seen().size(), 1u);
}

// The receiver holds the request, so the post can end only through its own time limit, and close()
// has to sit that out.
TEST(AlertPost, CloseWaitsForAStalledPostWithinItsLimit) {
    kit::LogCapture log;
    kit::Recorder rx;
    rx.stall();
    probe::alertState a;
    a.setWebhook(hookURL(rx));
    a.check(summaryWith("", "", "full_cone"));
    a.check(summaryWith("", "", "symmetric"));
    // Makes sure the post is under way before the clock starts; otherwise the time measured might
    // not cover a stalled request.
    ASSERT_TRUE(rx.waitFor(1));
    auto start = std::chrono::steady_clock::now();
    a.close();
    auto took = std::chrono::steady_clock::now() - start;
    // The post limit is 5 s, which leaves 3 s of slack for a slow machine.
    EXPECT_LT(took, 8s) << "each post ends at its own limit";
    // The text after the prefix is left open, as this test does not depend on how the client words
    // a timeout.
    EXPECT_TRUE(kit::ContainsLike(log.text(), "alert webhook failed: ")) << log.text();
    EXPECT_EQ(log.text().find(kToken), std::string::npos) << log.text();
    // Symmetric to full_cone is a real change with the webhook still set, so only closed_ keeps it
    // from being posted.
    a.check(summaryWith("", "", "full_cone"));
    EXPECT_EQ(rx.seen().size(), 1u) << "nothing starts after close";
}
