// The international egress lookup against fake providers, the pick rule and
// the single-flight cache.
#include "probe/net/egress.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "egress_fakes.hpp"
#include "kit/kit.hpp"
#include "probe/net/publicip.hpp"

namespace {

using namespace std::chrono_literals;
using egressfakes::Fake;
using egressfakes::Gate;
using egressfakes::json;
using egressfakes::Reply;

// Builds one provider record for the pick table. The error defaults to empty, so three strings
// describe an answer and a fourth turns the row into a failure; fields not set here keep their
// defaults.
probe::EgressLookup rec(std::string provider, std::string ip, std::string country, std::string error = "") {
    probe::EgressLookup l;
    l.Provider = std::move(provider);
    l.IP = std::move(ip);
    l.Country = std::move(country);
    l.Error = std::move(error);
    return l;
}

// The rows fix a ranking: an address outside the mainland first, then an address without a
// country, then a mainland address, then a failure. Within one rank the earlier record wins, so
// the order of the input matters, as with US before Japan picking "a". In the row without
// addresses and errors the wanted provider is "" although the records are named "a" and "b": the
// pick is then an empty record, not the first one of the input.
TEST(PickInternationalEgress, Table) {
    using V = std::vector<probe::EgressLookup>;
    struct Case {
        const char* name;
        V in;
        std::string want;  // provider of the pick, "" for the empty record
    };
    const Case cases[] = {
        {"outside wins over an earlier mainland answer",
         {rec("a", "1.1.1.1", "China"), rec("b", "2.2.2.2", "Japan")},
         "b"},
        {"outside wins over an earlier answer without country",
         {rec("a", "1.1.1.1", " "), rec("b", "2.2.2.2", "Japan")},
         "b"},
        {"all mainland: first with an address",
         {rec("a", "", "", "down"), rec("b", "2.2.2.2", "CN"), rec("c", "3.3.3.3", "中国")},
         "b"},
        {"no country beats mainland", {rec("a", "1.1.1.1", "cn"), rec("b", "2.2.2.2", "")}, "b"},
        {"only failures: the first failure", {rec("a", "", "", "x"), rec("b", "", "", "y")}, "a"},
        {"nothing at all", {rec("a", "", ""), rec("b", "", "")}, ""},
        {"first outside in table order", {rec("a", "1.1.1.1", "US"), rec("b", "2.2.2.2", "Japan")}, "a"},
        {"Hong Kong is outside", {rec("a", "1.1.1.1", "China"), rec("b", "2.2.2.2", "HK")}, "b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(probe::pickInternationalEgress(c.in).Provider, c.want) << c.name;
}

// The rows tell the two spellings apart. The country name counts as part of a longer text and in
// its exact case, so "People's Republic of China" matches and "CHINA" does not. The two-letter
// code is trimmed and compared without regard to case, but as the whole text, so " Cn " matches
// and "CNN" does not. "中国香港" counts as mainland because it contains "中国", while "Hong Kong" and
// "HK" do not.
TEST(IsMainlandChina, Table) {
    const std::pair<const char*, bool> cases[] = {
        {"China", true},      {"People's Republic of China", true},
        {"中国", true},       {"中国香港", true},
        {"CN", true},         {"cn", true},
        {" Cn ", true},       {"CHINA", false},
        {"Hong Kong", false}, {"HK", false},
        {"", false},          {"  ", false},
        {"CNN", false},       {"Japan", false},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(probe::isMainlandChina(text), want) << text;
}

// Fakes for the five providers (and the location race the echo uses).
struct Providers {
    // B, C and D serve two purposes: each answers as a provider of its own and is asked again for
    // the location of the address that the echo names.
    Fake a, echo, b, c, d;
    // Starts the five fakes and then points the lookup's service settings at them. The settings
    // are replaced as a whole by each construction, so when a test builds a second Providers while
    // the first is alive, later requests go to the second.
    Providers(Reply ra, Reply recho, Reply rb, Reply rc, Reply rd)
        : a(std::move(ra)), echo(std::move(recho)), b(std::move(rb)), c(std::move(rc)), d(std::move(rd)) {
        // Has to come before the settings are read back: the copy then holds refusing addresses
        // for every service that is not replaced below, and a test cannot reach a real one by
        // accident.
        egressfakes::useRefusedEverywhere();
        auto s = probe::egressServices();
        s.geoServiceABase = a.base();
        s.icanhazipBase = echo.base();
        probe::setEgressServices(s);
        probe::OutsideServices o;
        o.geoServiceBBase = b.base();
        o.geoServiceCBase = c.base();
        o.ipInfoBase = d.base();
        probe::setOutsideServices(o);
    }
};

// Checks that a lookup returned exactly one record and hands it out. The checks are EXPECT because
// ASSERT cannot be used in a function that returns a value; the guarded return then keeps a
// missing or empty list from being dereferenced after a failed check.
probe::EgressLookup picked(const probe::EgressLookupResult& r) {
    EXPECT_TRUE(r.Lookups.has_value());
    EXPECT_EQ(r.Lookups ? r.Lookups->size() : 0u, 1u);
    return r.Lookups && !r.Lookups->empty() ? r.Lookups->front() : probe::EgressLookup{};
}

// The blanks around the address test the trimming, and giving both the country name and the ISO
// code tests that the name is preferred.
const char* kA =
    R"({"ip":" 203.0.113.1 ","country":"China","country_iso":"CN","region_name":"Beijing","city":"Beijing","asn":"AS4808","asn_org":"Unicom"})";
// Has a country code beside the name, and an ASN, an organization and an ISP, which the lookup
// folds into the single text "AS2914 NTT America · NTT".
const char* kB =
    R"({"ip":"203.0.113.2","country_code":"JP","country":"Japan","region":"Tokyo","city":"Tokyo","isp":"NTT","asn":2914,"asn_organization":"NTT America"})";

TEST(InternationalEgress, OutsideAnswerIsPickedAndRequestsCarryTheirHeaders) {
    // B knows only the caller: the echo's address stays without a location.
    auto bOnlyCaller = [](const httpd::Request& r) {
        return r.rawPath == "/geoip" ? egressfakes::Answer{200, kB, ""} : egressfakes::Answer{404, "", ""};
    };
    // A, C and D all answer with mainland China and the echo's address is located there as well,
    // so B's Japan is the one answer outside and has to win although A stands earlier.
    Providers p(json(kA), egressfakes::text("203.0.113.9\n"), bOnlyCaller,
                json(R"({"success":true,"ip":"203.0.113.3","country":"China"})"),
                json(R"({"ip":"203.0.113.4","country":"CN","org":"AS4134 Chinanet"})"));
    httpc::Client client(probe::egressClientOptions());
    auto r = probe::LookupEgressIPs(base::Context::Background(), client);
    EXPECT_FALSE(r.GeneratedAt.empty());
    // The duration is measured during the run, so the expected JSON takes it from the record
    // itself; all other fields are compared literally.
    auto l = picked(r);
    // C and D locate the echo's address in mainland China; B says Japan.
    EXPECT_EQ(
        probe::ToJSON(l).dump(),
        R"({"provider":"ip.sb","scope":"global","ip":"203.0.113.2","country":"Japan","region":"Tokyo","city":"Tokyo","isp":"AS2914 NTT America · NTT","duration_ms":)" +
            std::to_string(l.DurationMS) + "}");
    EXPECT_EQ(p.a.lastPath(), "/json");
    // B, C and D are also asked about the echo's address, in any order.
    auto asked = [](Fake& f, const std::string& path) {
        for (const auto& seen : f.seen())
            if (seen.path == path)
                return true;
        return false;
    };
    EXPECT_TRUE(asked(p.b, "/geoip"));
    EXPECT_TRUE(asked(p.b, "/geoip/203.0.113.9"));
    EXPECT_TRUE(asked(p.c, "/"));
    EXPECT_TRUE(asked(p.d, "/json"));
    EXPECT_EQ(p.echo.firstPath(), "/");
    EXPECT_EQ(p.a.lastHeader("user-agent"), "Mozilla/5.0 vantoro");
    EXPECT_EQ(p.a.lastHeader("accept"), "application/json");
    EXPECT_EQ(p.echo.firstHeader("accept"), "text/plain");
    EXPECT_EQ(p.echo.firstHeader("user-agent"), "Mozilla/5.0 vantoro");
    EXPECT_TRUE(r.DomesticIP.IPv4.IP.empty());
}

// Each provider's own answer, read alone: everything else refuses.
TEST(InternationalEgress, FieldRulesPerProvider) {
    auto ctx = base::Context::Background();
    // One row drives one fetch function directly. Such a record has an empty provider and scope
    // and a duration of 0, because those are filled in by the full lookup and not by the fetch.
    struct Case {
        const char* name;
        std::function<base::Result<probe::EgressLookup>(const base::ContextPtr&, httpc::Client&)> fetch;
        int which;  // 0 A, 2 B, 3 C, 4 D
        int status;
        std::string body;
        std::string want;  // JSON of the record, or "error: text"
    };
    // The providers differ in where the network goes. A keeps the organization in isp and the ASN
    // apart in asn. B joins everything into isp: 4134, "Chinanet" and "China Telecom" give "AS4134
    // Chinanet · China Telecom", and missing parts leave no separator behind. C turns the number
    // 2516 into "AS2516" and falls back to org when isp is empty. D passes its org text on as isp.
    // A field of the wrong type fails the whole answer, as does 18446744073709551615, which does
    // not fit a signed 64-bit integer.
    const Case cases[] = {
        {"A", probe::fetchGeoServiceA, 0, 200, kA,
         R"({"provider":"","scope":"","ip":"203.0.113.1","country":"China","region":"Beijing","city":"Beijing","isp":"Unicom","asn":"AS4808","duration_ms":0})"},
        {"A country from iso", probe::fetchGeoServiceA, 0, 200, R"({"ip":"1.2.3.4","country":"  ","country_iso":"SG"})",
         R"({"provider":"","scope":"","ip":"1.2.3.4","country":"SG","duration_ms":0})"},
        {"A empty ip", probe::fetchGeoServiceA, 0, 200, R"({"ip":" ","country":"US"})", "error: ifconfig.co: empty ip"},
        {"A wrong type", probe::fetchGeoServiceA, 0, 200, R"({"ip":5})",
         "error: json: cannot unmarshal number 5 into \"ip\" of type string"},
        {"A 429", probe::fetchGeoServiceA, 0, 429, "slow down", "error: HTTP 429"},
        {"A not JSON", probe::fetchGeoServiceA, 0, 200, "<html>", "error*"},
        {"B without asn", probe::fetchGeoServiceB, 2, 200,
         R"({"ip":"1.2.3.4","country_code":"CN","isp":"China Telecom"})",
         R"({"provider":"","scope":"","ip":"1.2.3.4","country":"CN","isp":"China Telecom","duration_ms":0})"},
        {"B asn only", probe::fetchGeoServiceB, 2, 200, R"({"ip":"1.2.3.4","asn":4134})",
         R"({"provider":"","scope":"","ip":"1.2.3.4","isp":"AS4134","duration_ms":0})"},
        {"B example", probe::fetchGeoServiceB, 2, 200,
         R"({"ip":"1.2.3.4","asn":4134,"asn_organization":"Chinanet","isp":"China Telecom"})",
         R"({"provider":"","scope":"","ip":"1.2.3.4","isp":"AS4134 Chinanet · China Telecom","duration_ms":0})"},
        {"B asn as text", probe::fetchGeoServiceB, 2, 200, R"({"ip":"1.2.3.4","asn":"4134"})",
         "error: json: cannot unmarshal string into \"asn\" of type int"},
        {"B asn beyond int64", probe::fetchGeoServiceB, 2, 200, R"({"ip":"1.2.3.4","asn":18446744073709551615})",
         "error: json: cannot unmarshal number 18446744073709551615 into \"asn\" of type int"},
        {"C failed with message", probe::fetchGeoServiceC, 3, 200, R"({"success":false,"message":"Reserved range"})",
         "error: ipwho.is: Reserved range"},
        {"C failed without message", probe::fetchGeoServiceC, 3, 200, R"({"success":false,"message":"  "})",
         "error: ipwho.is: failed"},
        {"C success", probe::fetchGeoServiceC, 3, 200,
         R"({"success":true,"ip":"1.2.3.4","country":"Japan","region":"Osaka","city":"Osaka","connection":{"asn":2516,"org":"KDDI Org","isp":""}})",
         R"({"provider":"","scope":"","ip":"1.2.3.4","country":"Japan","region":"Osaka","city":"Osaka","isp":"KDDI Org","asn":"AS2516","duration_ms":0})"},
        {"C empty ip", probe::fetchGeoServiceC, 3, 200, R"({"success":true})", "error: ipwho.is: empty ip"},
        {"D", probe::fetchIPInfo, 4, 200,
         R"({"ip":"1.2.3.4","city":"Paris","region":"IDF","country":"FR","org":"AS3215 Orange"})",
         R"({"provider":"","scope":"","ip":"1.2.3.4","country":"FR","region":"IDF","city":"Paris","isp":"AS3215 Orange","duration_ms":0})"},
        {"D empty ip", probe::fetchIPInfo, 4, 200, R"({"city":"Paris"})", "error: ipinfo.io: empty ip"},
    };
    // One client serves all rows; the fakes are new for each row, and the fetch functions follow
    // the settings that Providers has just replaced.
    httpc::Client client(probe::egressClientOptions());
    for (const auto& c : cases) {
        auto reply = egressfakes::status(c.status, c.body);
        auto refused = egressfakes::status(500, "");
        // Gives the row's reply to the provider chosen by which and a 500 to the rest. The number
        // 1 would be the echo, which has a test of its own because it needs the location race as
        // well.
        Providers p(c.which == 0 ? reply : refused, refused, c.which == 2 ? reply : refused,
                    c.which == 3 ? reply : refused, c.which == 4 ? reply : refused);
        auto got = c.fetch(ctx, client);
        // Folds record and error into one string, so a single column of the table can describe
        // both outcomes.
        std::string text = got.ok() ? probe::ToJSON(*got).dump() : "error: " + got.error().text();
        // A pattern match rather than equality, because the row with the HTML body ends in "*" and
        // leaves the JSON parser's wording open.
        EXPECT_TRUE(kit::Like(text, c.want)) << c.name << ": " << text;
    }
}

// The echo returns a bare address, so country, region, city and ISP have to come from elsewhere.
// B's reply here has no ip field: the address in the result is the echo's own, trimmed of its
// blanks and line end.
TEST(InternationalEgress, PlainEchoTakesItsLocationFromTheRace) {
    auto ctx = base::Context::Background();
    httpc::Client client(probe::egressClientOptions());
    // The echo names the address; the location race asks B, C and D about it.
    Providers p(
        egressfakes::status(500, ""), egressfakes::text(" 198.51.100.7 \n"),
        [](const httpd::Request& r) {
            if (r.rawPath == "/geoip/198.51.100.7")
                return egressfakes::Answer{
                    200, R"({"country":"Germany","region":"Hesse","city":"Frankfurt","isp":"DE-CIX"})"};
            return egressfakes::Answer{500, ""};
        },
        egressfakes::status(500, ""), egressfakes::status(500, ""));
    auto got = probe::fetchICanHazIP(ctx, client);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(
        probe::ToJSON(*got).dump(),
        R"({"provider":"","scope":"","ip":"198.51.100.7","country":"Germany","region":"Hesse","city":"Frankfurt","isp":"DE-CIX","duration_ms":0})");

    // Replaces the fakes above. The echo answers with status 200, so it is the check of the text
    // as an address that has to reject the page.
    Providers bad(egressfakes::status(500, ""), egressfakes::text("<html>oops</html>"), egressfakes::status(500, ""),
                  egressfakes::status(500, ""), egressfakes::status(500, ""));
    auto invalid = probe::fetchICanHazIP(ctx, client);
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error().text(), "icanhazip.com: invalid ip");

    // Only the echo answers and nobody knows where it is: picked, without a country.
    Providers alone(egressfakes::status(503, ""), egressfakes::text("198.51.100.8"), egressfakes::status(503, ""),
                    egressfakes::status(503, ""), egressfakes::status(503, ""));
    // Shows the middle rank of the pick rule end to end: an address without a country is still
    // preferred to the failures around it, including the earlier one of A.
    auto l = picked(probe::LookupEgressIPs(ctx, client));
    EXPECT_EQ(l.Provider, "icanhazip.com");
    EXPECT_EQ(l.IP, "198.51.100.8");
    EXPECT_EQ(l.Country, "");
}

// No fake is started, so every connection is refused. The record kept is the one of the first
// provider in the table, and it still has its provider and scope filled in, so a failure can be
// attributed.
TEST(InternationalEgress, AllFailingGivesTheFirstFailure) {
    egressfakes::useRefusedEverywhere();
    httpc::Client client(probe::egressClientOptions());
    auto r = probe::LookupEgressIPs(base::Context::Background(), client);
    auto l = picked(r);
    EXPECT_EQ(l.Provider, "ifconfig.co");
    EXPECT_EQ(l.Scope, "global");
    EXPECT_EQ(l.IP, "");
    EXPECT_EQ(l.Error, "connection refused");
    auto j = probe::ToJSON(r);
    EXPECT_TRUE(j["lookups"][0].contains("duration_ms"));
}

TEST(InternationalEgress, UntrustedCertificateIsNoAnswer) {
    egressfakes::TlsFake tls;
    Providers p(egressfakes::status(500, ""), egressfakes::status(500, ""), egressfakes::status(500, ""),
                egressfakes::status(500, ""), json(R"({"ip":"203.0.113.4","country":"US"})"));
    // Comes after Providers, whose constructor sets the address of A too and would otherwise
    // overwrite the TLS one.
    auto s = probe::egressServices();
    s.geoServiceABase = tls.base();
    probe::setEgressServices(s);
    httpc::Client client(probe::egressClientOptions());
    auto got = probe::fetchGeoServiceA(base::Context::Background(), client);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "tls: certificate verify failed");
    // The failed handshake counts like any other failure: the full lookup moves on and takes D,
    // the one provider with a usable answer.
    EXPECT_EQ(picked(probe::LookupEgressIPs(base::Context::Background(), client)).Provider, "ipinfo.io");
}

TEST(InternationalEgress, ProxyFromTheEnvironmentIsUsed) {
    // A proxy that answers every request itself, as an HTTP proxy would forward it.
    Fake proxy(json(R"({"ip":"192.0.2.77","country":"Iceland"})"));
    egressfakes::useRefusedEverywhere();
    auto s = probe::egressServices();
    // A name under the reserved test domain, which does not resolve in public DNS, so an answer
    // can come through the proxy alone.
    s.geoServiceABase = "http://ifconfig.test";
    probe::setEgressServices(s);
    // Both spellings of the exception list are emptied, since a value inherited from the
    // surrounding environment could send the request past the proxy.
    egressfakes::ScopedEnv env({{"http_proxy", proxy.base()}, {"no_proxy", ""}, {"NO_PROXY", ""}});
    httpc::Client client(probe::egressClientOptions());
    auto got = probe::fetchGeoServiceA(base::Context::Background(), client);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->IP, "192.0.2.77");
    // A request to a proxy carries the absolute URL as its target; sent directly it would be just
    // "/json".
    EXPECT_EQ(proxy.lastTarget(), "http://ifconfig.test/json");
}

// The single-flight cache around a provider that holds its answer.
struct HeldLookup {
    // The gate and the counter are used by the handler running inside the fakes. Members are
    // destroyed in reverse order, so declaring these two first keeps them alive until the
    // providers are gone.
    Gate gate;
    std::atomic<int> asked{0};
    std::unique_ptr<Providers> providers;
    std::unique_ptr<probe::egressTask> egress;
    // Lets A alone answer and the others fail, so the count of A's requests equals the count of
    // lookups. The handler counts before it waits: a test that sees the count rise knows that the
    // lookup is under way and held.
    explicit HeldLookup(std::string country = "Japan") {
        auto hold = [this, country](const httpd::Request&) {
            asked++;
            gate.wait();
            return egressfakes::Answer{
                200, R"({"ip":"203.0.113.)" + std::to_string(asked.load()) + R"(","country":")" + country + "\"}"};
        };
        auto fail = egressfakes::status(500, "");
        providers = std::make_unique<Providers>(hold, fail, fail, fail, fail);
        egress = std::make_unique<probe::egressTask>();
    }
    // The gate opens first so that a request still held can finish, and the task goes before the
    // fakes it talks to.
    ~HeldLookup() {
        gate.open();
        egress.reset();
    }
    bool inflight() { return egress->inflightForTest(); }
    // An empty text stands both for a cache without a result and for a result with an empty list.
    std::string cachedIP() {
        auto c = egress->cachedForTest();
        return c.Lookups && !c.Lookups->empty() ? c.Lookups->front().IP : "";
    }
};

TEST(EgressCache, SecondCallerWaitsWhenNothingIsCached) {
    HeldLookup h;
    auto ctx = base::Context::Background();
    probe::EgressLookupResult first, second;
    std::thread t1([&] { first = h.egress->get(ctx); });
    // Waits until the first lookup has reached the provider; without this the second thread could
    // become the one that starts it.
    ASSERT_TRUE(kit::Eventually([&] { return h.asked == 1; }, 5s));
    std::thread t2([&] { second = h.egress->get(ctx); });
    // Gives the second caller time to return early if it were not waiting; the empty time stamp
    // then shows that it has not.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(second.GeneratedAt.empty()) << "the second caller waits";
    h.gate.open();
    t1.join();
    t2.join();
    EXPECT_EQ(h.asked, 1) << "one lookup for both";
    EXPECT_EQ(picked(first).IP, "203.0.113.1");
    EXPECT_EQ(probe::ToJSON(first).dump(), probe::ToJSON(second).dump());
    // Answered from memory from now on.
    auto third = h.egress->get(ctx);
    EXPECT_EQ(h.asked, 1);
    EXPECT_EQ(third.GeneratedAt, first.GeneratedAt);
}

// In contrast to get, refresh starts a new lookup although a result is cached, which is why the
// counter reaches 2 here.
TEST(EgressCache, SecondCallerGetsTheCacheAtOnceWhileALookupRuns) {
    HeldLookup h;
    auto ctx = base::Context::Background();
    h.gate.open();
    auto older = h.egress->refresh(ctx);
    ASSERT_EQ(picked(older).IP, "203.0.113.1");
    h.gate.close();
    probe::EgressLookupResult newer;
    std::thread t1([&] { newer = h.egress->refresh(ctx); });
    ASSERT_TRUE(kit::Eventually([&] { return h.asked == 2; }, 5s));
    // Runs on the test's own thread while the gate is closed. If it waited for the running lookup
    // the test would hang, as the gate opens further down.
    auto during = h.egress->refresh(ctx);
    EXPECT_EQ(picked(during).IP, "203.0.113.1") << "the older result, at once";
    EXPECT_EQ(h.asked, 2);
    h.gate.open();
    t1.join();
    EXPECT_EQ(picked(newer).IP, "203.0.113.2");
    EXPECT_EQ(h.cachedIP(), "203.0.113.2");
}

TEST(EgressCache, CancelledCallerLeavesTheCacheAsItWas) {
    HeldLookup h;
    h.gate.open();
    auto good = h.egress->refresh(base::Context::Background());
    ASSERT_EQ(h.cachedIP(), "203.0.113.1");
    h.gate.close();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    probe::EgressLookupResult cut;
    // The context is captured by an explicit copy because C++17 does not let a lambda capture a
    // structured binding directly.
    std::thread t([&, ctx = ctx] { cut = h.egress->refresh(ctx); });
    ASSERT_TRUE(kit::Eventually([&] { return h.asked == 2; }, 5s));
    cancel();
    // The join comes back with the gate still closed, so it is the cancellation that ends the call
    // and not an answer.
    t.join();
    // The cancelled caller sees its own error record, while the cache keeps the earlier address: a
    // cut lookup is not stored.
    EXPECT_EQ(picked(cut).Error, "context canceled");
    EXPECT_EQ(h.cachedIP(), "203.0.113.1") << "the good result stays";
    EXPECT_FALSE(h.inflight());
    h.gate.open();
    // The next lookup runs: nothing is left waiting on the cut one.
    auto next = h.egress->refresh(base::Context::Background());
    // The address ends in 3 because the cut lookup had already been counted as the second request.
    EXPECT_EQ(picked(next).IP, "203.0.113.3");
}

TEST(EgressCache, WaiterWhoseContextEndsGetsTheZeroRecord) {
    HeldLookup h;
    std::thread t1([&] { h.egress->get(base::Context::Background()); });
    ASSERT_TRUE(kit::Eventually([&] { return h.asked == 1; }, 5s));
    // The first caller holds the lookup with a context that does not end, and this one gives up
    // after 200 ms. Only the waiting is cut short: the lookup belongs to the first caller and goes
    // on.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
    auto got = h.egress->get(ctx);
    // A result without a list becomes JSON null, which differs from a list holding an error record
    // as in the cancelled case above.
    EXPECT_EQ(probe::ToJSON(got)["lookups"], nullptr);
    EXPECT_TRUE(got.GeneratedAt.empty());
    cancel();
    h.gate.open();
    t1.join();
    // The lookup that the waiter left behind still completes and fills the cache.
    EXPECT_EQ(h.cachedIP(), "203.0.113.1");
}

}  // namespace
