// The network features as the service wires them: a website refresh stored
// into the summary.
#include <gtest/gtest.h>

#include <thread>

#include "kit/kit.hpp"
#include "probe/core/service.hpp"

namespace {

using namespace std::chrono_literals;

// A site that answers every request.
kit::FakeHttp okSite() {
    return kit::FakeHttp([](httpd::Request&, httpd::ResponseWriter& w) {
        w.WriteHeader(200);
        w.Write("page");
    });
}

// The directory has to outlive the service, because the config holds only its path. The site lists
// are taken by value and moved on, so callers can pass brace lists.
std::shared_ptr<probe::Service> newService(const kit::TempDir& dir, std::vector<probe::SiteTarget> domestic,
                                           std::vector<probe::SiteTarget> global, probe::Duration httpTimeout = 6s) {
    probe::Config cfg = probe::DefaultConfig();
    cfg.DataDir = dir.path();
    cfg.DomesticSites = std::move(domestic);
    cfg.GlobalSites = std::move(global);
    cfg.HTTPTimeout = httpTimeout;
    return probe::NewService(cfg);
}

TEST(WebsiteProbe, RefreshReplacesOnlyTheWebsiteHalf) {
    auto site = okSite();
    kit::TempDir dir;
    auto svc = newService(dir, {{"site", site.url("/")}}, {});
    // This first collection fills both halves of the summary; without it the later comparisons
    // would have no baseline.
    svc->refreshFast(base::Context::Background());
    auto before = svc->GetSummary();
    std::this_thread::sleep_for(1100ms);  // time stamps have whole seconds
    auto w = svc->RefreshWebsiteConnectivity(base::Context::Background());
    auto after = svc->GetSummary();
    EXPECT_EQ(w.DomesticStatus, "ok");
    // Compared as JSON, so every encoded field of the stored half has to match the returned
    // result.
    EXPECT_EQ(probe::ToJSON(after.WebsiteConnectivity), probe::ToJSON(w));
    // The summary gets a new stamp of its own, while the interval and the network half must carry
    // over.
    EXPECT_NE(after.GeneratedAt, before.GeneratedAt);
    EXPECT_TRUE(after.Ready);
    EXPECT_EQ(after.RefreshIntervalSec, before.RefreshIntervalSec);
    EXPECT_EQ(probe::ToJSON(after.NetworkInfo), probe::ToJSON(before.NetworkInfo));

    std::this_thread::sleep_for(1100ms);  // time stamps have whole seconds
    // A second pass shows that both stamps move again when the summary already holds the result of
    // such a refresh.
    svc->RefreshWebsiteConnectivity(base::Context::Background());
    auto again = svc->GetSummary();
    EXPECT_NE(again.GeneratedAt, after.GeneratedAt);
    EXPECT_NE(again.WebsiteConnectivity.GeneratedAt, after.WebsiteConnectivity.GeneratedAt);
    svc->Close();
}

}  // namespace
