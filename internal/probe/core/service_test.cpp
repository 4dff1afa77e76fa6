/*
 * Checks how the service collects, caches and shuts down, with a temporary data directory for each
 * service built. Refresh runs a collection and returns the summary that GetSummary then serves;
 * Start gets there in the background, and Close ends the context that backgroundCtx hands out.
 * Whole summaries are compared through their JSON encodings, so a difference that ToJSON does not
 * write goes unnoticed.
 */
#include "probe/core/service.hpp"

#include <gtest/gtest.h>

#include "kit/kit.hpp"

using namespace std::chrono_literals;

namespace {

probe::Config testConfig(const kit::TempDir& dir) {
    probe::Config c = probe::DefaultConfig();
    c.DataDir = dir.path();
    return c;
}

std::string summaryJSON(const probe::Summary& s) {
    return base::EncodeJSON(probe::ToJSON(s)).value();
}

}  // namespace

TEST(LocalTimestamp, NineteenCharactersWithoutZone) {
    EXPECT_TRUE(kit::Like(probe::localTimestamp(), "####-##-## ##:##:##"));
}

TEST(Service, ZeroSummaryUntilTheFirstCollection) {
    kit::TempDir dir;
    auto s = probe::NewService(testConfig(dir));
    auto sum = s->GetSummary();
    EXPECT_FALSE(sum.Ready);
    EXPECT_EQ(sum.GeneratedAt, "");
    // The interval is stamped by a collection, so it reads 0 here and 10 after Refresh under the
    // default config.
    EXPECT_EQ(sum.RefreshIntervalSec, 0);

    auto after = s->Refresh(base::Context::Background());
    EXPECT_TRUE(after.Ready);
    EXPECT_EQ(after.RefreshIntervalSec, 10);
    EXPECT_EQ(after.GeneratedAt.size(), 19u);
    EXPECT_EQ(summaryJSON(after).find("last_error"), std::string::npos);
    EXPECT_EQ(summaryJSON(s->GetSummary()), summaryJSON(after));
}

TEST(Service, IntervalIsTruncatedToWholeSeconds) {
    kit::TempDir dir;
    auto cfg = testConfig(dir);
    // 2500 ms must come out as 2; rounding up would give 3.
    cfg.RefreshInterval = 2500ms;
    auto s = probe::NewService(cfg);
    EXPECT_EQ(s->Refresh(base::Context::Background()).RefreshIntervalSec, 2);
}

TEST(Service, CollectionsNeverCarryTheirOwnNAT) {
    kit::TempDir dir;
    auto s = probe::NewService(testConfig(dir));
    auto c = s->collectFastSummary(base::Context::Background());
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->NetworkInfo.NAT.Type, "");
    EXPECT_FALSE(c->NetworkInfo.NAT.Reachable);
}

TEST(Service, RestampWithoutFreshRunsNoProbeButKeepsTheCachedParts) {
    kit::TempDir dir;
    auto s = probe::NewService(testConfig(dir));
    auto first = s->Refresh(base::Context::Background());
    auto again = s->collectFastSummaryConditional(base::Context::Background(), false);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->Ready);
    EXPECT_EQ(again->RefreshIntervalSec, 10);
    EXPECT_EQ(base::EncodeJSON(probe::ToJSON(again->NetworkInfo)).value(),
              base::EncodeJSON(probe::ToJSON(first.NetworkInfo)).value());
}

TEST(Service, StartRefreshesInTheBackground) {
    kit::TempDir dir;
    auto s = probe::NewService(testConfig(dir));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    s->Start(ctx);
    // Start need not have a summary ready when it returns, so the test polls for up to 5 s.
    EXPECT_TRUE(kit::Eventually([&] { return s->GetSummary().Ready; }, 5s));
    cancel();
}

TEST(Service, CloseRunsOnceAndEndsTheLifetimeContext) {
    kit::TempDir dir;
    auto s = probe::NewService(testConfig(dir));
    auto ctx = s->backgroundCtx();
    EXPECT_FALSE(ctx->Done());
    s->Close();
    EXPECT_TRUE(ctx->Done());
    // A caller arriving after Close gets the same, already ended context and not a new live one.
    EXPECT_EQ(s->backgroundCtx(), ctx);
    s->Close();  // the second call returns at once
}

TEST(Service, ConcurrentRefreshesAllStore) {
    kit::TempDir dir;
    auto s = probe::NewService(testConfig(dir));
    base::TaskGroup g;
    // The tasks hold s by reference, so Wait has to return before s goes out of scope.
    for (int i = 0; i < 8; ++i)
        g.Go([&] { s->Refresh(base::Context::Background()); });
    g.Wait();
    EXPECT_TRUE(s->GetSummary().Ready);
}
