// The egress-lookups route over real HTTP, with the service in this process
// so that the test can look at its public-address cache.
#include <gtest/gtest.h>

#include <atomic>

#include "api/handler.hpp"
#include "base/json.hpp"
#include "kit/kit.hpp"
#include "probe/net/egress_fakes.hpp"

using namespace kit;

namespace {

// Runs the service, its routes and a fake lookup provider in the test's process. The provider
// notes how often it was asked and what the public-address cache held at that moment, which is how
// the tests check the order of clearing and looking up.
struct EgressRoute : ::testing::Test {
    TempDir dir;
    std::atomic<int> asked{0};
    std::atomic<bool> cacheWasEmpty{false};
    std::shared_ptr<probe::Service> service;
    std::unique_ptr<egressfakes::Fake> provider;
    std::shared_ptr<api::Handler> handler;
    httpd::Router router;
    std::unique_ptr<FakeHttp> http;

    void SetUp() override {
        provider = std::make_unique<egressfakes::Fake>([this](const httpd::Request&) {
            // Each answer carries its own count as the last number of the address, so a test can
            // tell which lookup a record came from. The callback also uses service, which is
            // assigned further down, so the provider must not be asked before that.
            int n = ++asked;
            cacheWasEmpty = service->components().publicIP.cachedForTest().IPv4.empty();
            return egressfakes::Answer{200, R"({"ip":"203.0.113.)" + std::to_string(n) + R"(","country":"Japan"})", ""};
        });
        // Comes before the services are read, so that the copy below changes only the one base
        // that leads to the fake provider.
        egressfakes::useRefusedEverywhere();
        auto s = probe::egressServices();
        s.geoServiceABase = provider->base();
        probe::setEgressServices(s);
        auto cfg = probe::DefaultConfig();
        cfg.DataDir = dir.path();
        cfg.DomesticSites.clear();
        cfg.GlobalSites.clear();
        service = probe::NewService(cfg);
        handler = api::NewHandler(service);
        handler->Register(router);
        http = std::make_unique<FakeHttp>([this](httpd::Request& r, httpd::ResponseWriter& w) { router(r, w); });
    }
    void TearDown() override {
        // The HTTP server goes first, so that no request reaches a service that is already closed.
        http.reset();
        service->Close();
    }
    // GoogleTest's ASSERT macros need a function returning void, so failures here are recorded
    // with EXPECT and an empty value is returned.
    base::Json call(const std::string& method, const std::string& path = "/api/v1/network/egress-lookups") {
        HttpRequest r;
        r.method = method;
        r.target = path;
        auto resp = Http("127.0.0.1:" + std::to_string(http->port()), r);
        EXPECT_TRUE(resp.ok());
        if (!resp.ok())
            return {};
        EXPECT_EQ(resp->status, 200) << resp->body;
        auto j = base::DecodeJSON(resp->body);
        EXPECT_TRUE(j.ok()) << resp->body;
        return j.ok() ? *j : base::Json();
    }
    // Puts a fresh address in the cache. Without it cacheWasEmpty would be true even if nothing
    // had been cleared.
    void seedPublicIPCache() {
        service->components().publicIP.seedIPv4ForTest("198.51.100.1", std::chrono::steady_clock::now());
    }
};

TEST_F(EgressRoute, GetRunsOneLookupAndPostRunsANewOneAfterClearingTheAddresses) {
    auto first = call("GET");
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(first["lookups"][0]["ip"], "203.0.113.1");
    EXPECT_EQ(first["lookups"][0]["provider"], "ifconfig.co");
    EXPECT_FALSE(first["generated_at"].get<std::string>().empty());
    EXPECT_TRUE(first["domestic_ip"].is_object());
    auto second = call("GET");
    EXPECT_EQ(asked, 1) << "answered from memory";
    // The whole record is equal, generated_at included, so it is the stored one and not a new
    // lookup with the same result.
    EXPECT_EQ(second, first);
    EXPECT_EQ(call("PUT")["lookups"][0]["ip"], "203.0.113.1") << "every other method only reads";

    seedPublicIPCache();
    auto fresh = call("POST");
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(cacheWasEmpty) << "the public addresses are forgotten before the lookup";
    EXPECT_EQ(fresh["lookups"][0]["ip"], "203.0.113.2");
    EXPECT_EQ(call("GET")["lookups"][0]["ip"], "203.0.113.2");
}

TEST_F(EgressRoute, FullRefreshRenewsTheLookups) {
    call("GET");
    // Stops the test here if the count is off, since the 2 expected below builds on it.
    ASSERT_EQ(asked, 1);
    seedPublicIPCache();
    call("POST", "/api/v1/probe/run");
    EXPECT_EQ(asked, 2);
    // The full refresh must also clear the addresses before it looks them up, just as POST on the
    // lookups route does.
    EXPECT_TRUE(cacheWasEmpty);
    EXPECT_EQ(call("GET")["lookups"][0]["ip"], "203.0.113.2");
}

}  // namespace
