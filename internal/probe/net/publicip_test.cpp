/*
 * Runs the address echo, the three-way location race and the address cache against loopback HTTP
 * fakes. A test starts its fakes, installs their base URLs with setOutsideServices and then calls
 * the lookup or the cache; that setting is process-wide, so a test that needs location services
 * installs its own first. Gates hold answers back to fix the order in which they reach the merge,
 * while Held keeps a request open to show when its client leaves. Lookups can outlive the merge
 * that started them, so the TaskGroup must be joined while the fakes and gates they use still
 * exist.
 */
#include "probe/net/publicip.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

#include "kit/kit.hpp"
#include "probe/net/egress_fakes.hpp"

namespace {

using namespace std::chrono_literals;
using egressfakes::Gate;
using httpd::Request;
using httpd::ResponseWriter;

// A fake outside service: counts requests, remembers the last path and
// answers with whatever the test's function says.
class Fake {
public:
    using Answer = std::function<std::pair<int, std::string>(const std::string& path)>;
    // The address decides which family can connect: "::1" makes a fake that only IPv6 clients
    // reach. The handler captures this, so a Fake has to stay where it was built.
    explicit Fake(Answer a, const std::string& address = "127.0.0.1")
        : answer_(std::move(a)),
          srv_(
              [this](Request& r, ResponseWriter& w) {
                  {
                      // Held for the path alone and released before answer_ runs: an answer may
                      // block on a gate, and lastPath() must not block with it.
                      std::lock_guard lk(mu_);
                      lastPath_ = r.rawPath;
                  }
                  // Counted after the path is stored and before the answer is made. A test can
                  // thus wait for hits() > 0 while the answer is still held, and then read
                  // lastPath().
                  hits_++;
                  auto [status, body] = answer_(r.rawPath);
                  w.WriteHeader(status);
                  w.Write(body);
              },
              address) {}
    std::string url(const std::string& p = "/") const { return srv_.url(p); }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(srv_.port()); }
    // Host and port without the scheme: the form expected in the "source" of a location.
    std::string label() const { return "127.0.0.1:" + std::to_string(srv_.port()); }
    int hits() const { return hits_; }
    std::string lastPath() {
        std::lock_guard lk(mu_);
        return lastPath_;
    }

private:
    Answer answer_;
    std::atomic<int> hits_{0};
    std::mutex mu_;
    std::string lastPath_;
    // Last member on purpose: the handler uses answer_, hits_, mu_ and lastPath_, so they must be
    // built before the server starts and outlive it on destruction.
    kit::FakeHttp srv_;
};

// The body is captured by copy, so the answer stays valid after the arguments are gone.
Fake::Answer fixed(int status, std::string body) {
    return [status, body](const std::string&) { return std::make_pair(status, body); };
}

// A loopback URL on a port just reported as free, so a connection to it is expected to be refused
// at once instead of running into a time limit.
std::string refusedURL() {
    return "http://127.0.0.1:" + std::to_string(kit::FreePort()) + "/";
}

// Any fakes with a base() serve as the three services.
template <typename D, typename C, typename B>
void useServices(const D& d, const C& c, const B& b) {
    // Starts from the struct's own defaults, not from the environment; pushPlusSendURL keeps its
    // default.
    probe::OutsideServices s;
    s.ipInfoBase = d.base();
    s.geoServiceCBase = c.base();
    s.geoServiceBBase = b.base();
    probe::setOutsideServices(s);
}

void useRefusedServices() {
    probe::OutsideServices s;
    s.ipInfoBase = refusedURL();
    s.geoServiceCBase = refusedURL();
    s.geoServiceBBase = refusedURL();
    // refusedURL() ends in "/", but a base URL must not, since the request path is appended to it.
    for (auto* p : {&s.ipInfoBase, &s.geoServiceCBase, &s.geoServiceBBase})
        p->pop_back();
    probe::setOutsideServices(s);
}

// Comparing the whole JSON text also proves which fields are absent: an empty location prints as
// "{}".
std::string loc(const probe::EgressLocation& l) {
    return probe::ToJSON(l).dump();
}

TEST(PublicIPv4Ranges, SpecialUseRangesAreNotPublic) {
    using B = std::array<unsigned char, 4>;
    struct Case {
        B ip;
        bool want;
    };
    const Case cases[] = {
        {{100, 64, 1, 1}, false}, {{198, 19, 0, 1}, false}, {{169, 254, 10, 1}, false}, {{0, 1, 2, 3}, false},
        {{10, 1, 1, 1}, false},   {{172, 16, 0, 1}, false}, {{172, 31, 255, 1}, false}, {{192, 168, 1, 1}, false},
        {{127, 0, 0, 1}, false},  {{203, 0, 113, 7}, true}, {{224, 0, 0, 1}, true},     {{240, 0, 0, 1}, true},
        {{100, 128, 0, 1}, true}, {{172, 32, 0, 1}, true},  {{198, 20, 0, 1}, true},    {{8, 8, 8, 8}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(probe::isPublicIPv4(c.ip), c.want) << int(c.ip[0]) << "." << int(c.ip[1]) << "." << int(c.ip[2]);
    // No address at all counts as not public.
    EXPECT_FALSE(probe::isPublicIPv4(std::nullopt));
}

TEST(EchoLookup, AnswersAndFailures) {
    auto ctx = base::Context::Background();
    struct Case {
        std::string body;
        std::string want;
    };
    // In the last case the address takes 12 characters and the spaces run up to offset 112, so a
    // 64-byte read ends among the spaces and trimming leaves just the address.
    const Case cases[] = {
        {" 203.0.113.7\n", "203.0.113.7"},
        {"2001:db8::7\r\n", "2001:db8::7"},
        // An error page is a failed lookup, not an address.
        {"<html><body>502 Bad Gateway</body></html>", ""},
        {"", ""},
        // Only the first 64 bytes are read.
        {"198.51.100.9" + std::string(100, ' ') + "garbage", "198.51.100.9"},
    };
    for (const auto& c : cases) {
        Fake echo(fixed(200, c.body));
        EXPECT_EQ(probe::fetchPublicIP(ctx, echo.url(), "tcp4", 2s), c.want) << c.body;
    }
    // The status is not looked at.
    Fake teapot(fixed(418, "203.0.113.8"));
    EXPECT_EQ(probe::fetchPublicIP(ctx, teapot.url(), "tcp4", 2s), "203.0.113.8");

    EXPECT_EQ(probe::fetchPublicIP(ctx, refusedURL(), "tcp4", 2s), "");
    // Over IPv6 an IPv4-only endpoint cannot be dialled.
    Fake v4only(fixed(200, "203.0.113.7"));
    EXPECT_EQ(probe::fetchPublicIP(ctx, v4only.url(), "tcp6", 2s), "");
    // Needs a host with IPv6 loopback. The same server is then asked over both families: "tcp6"
    // gets the address, "tcp4" cannot connect and gives an empty string.
    Fake v6(fixed(200, "2001:db8::1\n"), "::1");
    EXPECT_EQ(probe::fetchPublicIP(ctx, v6.url(), "tcp6", 2s), "2001:db8::1");
    EXPECT_EQ(probe::fetchPublicIP(ctx, v6.url(), "tcp4", 2s), "");

    // A slow echo runs into the time limit.
    Gate gate;
    Fake slow([&](const std::string&) {
        gate.wait();
        return std::make_pair(200, std::string("203.0.113.7"));
    });
    EXPECT_EQ(probe::fetchPublicIP(ctx, slow.url(), "tcp4", 300ms), "");
    // The handler may still sit in gate.wait() after the client gave up; opening the gate lets it
    // return before the fake is torn down.
    gate.open();
}

TEST(LocationRace, MergesInArrivalOrderAndStopsWhenFilled) {
    Gate cGate, bGate;
    // The empty "org" leaves the ISP open, so this answer alone does not complete the location and
    // the merge has to wait for another one.
    Fake d(fixed(200, R"({"ip":"203.0.113.7","city":"Hangzhou","region":"Zhejiang","country":"CN","org":""})"));
    // C stays gated until the merge has returned. Its "Japan" and "Tokyo" differ from D's values,
    // so they would show up in the result if they were used.
    Fake c([&](const std::string&) {
        cGate.wait();
        return std::make_pair(200, std::string(R"({"country":"Japan","region":"Tokyo","city":"Tokyo",)"
                                               R"("connection":{"isp":"C-ISP"}})"));
    });
    Fake b([&](const std::string&) {
        bGate.wait();
        return std::make_pair(200, std::string(R"({"ip":"203.0.113.7","country":"US","isp":"B-ISP"})"));
    });
    useServices(d, c, b);
    base::TaskGroup tasks;  // joined before the fakes go
    // B answers only once D's answer is in.
    std::thread opener([&] {
        // A hit says only that D's request arrived, not that its answer was merged. The 200 ms
        // give that answer time to get there before B is let go.
        kit::Eventually([&] { return d.hits() > 0; }, 5000ms);
        std::this_thread::sleep_for(200ms);
        bGate.open();
    });
    auto l =
        probe::lookupIPLocation(base::Context::Background(), "203.0.113.7", 5s, tasks, base::Context::Background());
    bool cStillWaiting = !cGate.isOpen();
    opener.join();
    // Lets C's lookup finish, so that joining the tasks need not wait for its 5 s limit.
    cGate.open();
    EXPECT_TRUE(cStillWaiting);
    EXPECT_EQ(l.IP, "203.0.113.7");
    EXPECT_EQ(l.Country, "CN");
    EXPECT_EQ(l.Region, "Zhejiang");
    EXPECT_EQ(l.City, "Hangzhou");
    EXPECT_EQ(l.ISP, "B-ISP");
    // The source names the service that answered first, even though the ISP came from B.
    EXPECT_EQ(l.Source, d.label());
    EXPECT_EQ(d.lastPath(), "/203.0.113.7/json");
    EXPECT_EQ(b.lastPath(), "/geoip/203.0.113.7");
    // C's lookup runs on its own task and may not have sent its request by the time the merge
    // returns, so the path is read only after a hit.
    kit::Eventually([&] { return c.hits() > 0; }, 5000ms);
    EXPECT_EQ(c.lastPath(), "/203.0.113.7");
}

TEST(LocationRace, DisagreeingAnswersKeepTheFirst) {
    Gate dGate, bGate;
    // With "isp" empty, "org" supplies the ISP. C is first to answer and so settles the country
    // and the source, leaving region and city open.
    Fake c(fixed(200, R"({"country":"CN","connection":{"isp":"","org":"Org-C"}})"));
    // D's "China" comes second and must not replace "CN"; only its region and city are taken. That
    // fills the last open fields, so the merge can return while B is still gated.
    Fake d([&](const std::string&) {
        dGate.wait();
        return std::make_pair(200, std::string(R"({"country":"China","region":"Guangdong","city":"Shenzhen"})"));
    });
    Fake b([&](const std::string&) {
        bGate.wait();
        return std::make_pair(200, std::string(R"({"country":"HK","region":"x","city":"y","isp":"z"})"));
    });
    useServices(d, c, b);
    base::TaskGroup tasks;  // joined before the fakes go
    std::thread opener([&] {
        kit::Eventually([&] { return c.hits() > 0; }, 5000ms);
        std::this_thread::sleep_for(200ms);
        dGate.open();
    });
    auto l =
        probe::lookupIPLocation(base::Context::Background(), "2001:db8::5", 5s, tasks, base::Context::Background());
    opener.join();
    bGate.open();
    EXPECT_EQ(loc(l), R"({"ip":"2001:db8::5","country":"CN","region":"Guangdong","city":"Shenzhen",)"
                      R"("isp":"Org-C","source":")" +
                          c.label() + R"("})");
    // The colons of an IPv6 address go into the path unescaped.
    EXPECT_EQ(c.lastPath(), "/2001:db8::5");
}

// Whatever goes wrong with the services, the result still carries the address that was asked for,
// and nothing else.
TEST(LocationRace, FailingServicesContributeNothing) {
    auto ctx = base::Context::Background();
    // Broken answers, one kind per service.
    {
        // D's body is not JSON. C's country is a number, which voids the whole answer, so its
        // valid city "X" is not used either. B's record is complete, but the 5000 spaces push the
        // body past the 4096 bytes that are read, and a cut-off answer is dropped.
        Fake d(fixed(500, "<html>oops</html>"));
        Fake c(fixed(200, R"({"country":5,"city":"X"})"));
        Fake b(fixed(200, R"({"country":"US","isp":"B"})" + std::string(5000, ' ')));
        useServices(d, c, b);
        base::TaskGroup tasks;
        EXPECT_EQ(loc(probe::lookupIPLocation(ctx, "203.0.113.7", 2s, tasks, base::Context::Background())),
                  R"({"ip":"203.0.113.7"})");
    }
    {
        // Three more shapes to reject: text after the closing brace, a "connection" that is a
        // string instead of an object, and an array where an object is expected.
        Fake d(fixed(200, R"({"country":"CN"} trailing)"));
        Fake c(fixed(200, R"({"country":"CN","connection":"isp"})"));
        Fake b(fixed(200, R"(["US"])"));
        useServices(d, c, b);
        base::TaskGroup tasks;
        EXPECT_EQ(loc(probe::lookupIPLocation(ctx, "203.0.113.7", 2s, tasks, base::Context::Background())),
                  R"({"ip":"203.0.113.7"})");
    }
    {
        // Nested past the depth limit of every outside JSON.
        Fake d(fixed(200, R"({"country":"US","x":)" + std::string(70, '[') + std::string(70, ']') + "}"));
        // The other two services fail here, so any field in the result could only have come from
        // the deeply nested answer.
        Fake c(fixed(500, ""));
        Fake b(fixed(500, ""));
        useServices(d, c, b);
        base::TaskGroup tasks;
        EXPECT_EQ(loc(probe::lookupIPLocation(ctx, "203.0.113.7", 2s, tasks, base::Context::Background())),
                  R"({"ip":"203.0.113.7"})");
    }
    useRefusedServices();
    base::TaskGroup tasks;
    EXPECT_EQ(loc(probe::lookupIPLocation(ctx, "203.0.113.7", 2s, tasks, base::Context::Background())),
              R"({"ip":"203.0.113.7"})");
    // No address, no request.
    EXPECT_EQ(loc(probe::lookupIPLocation(ctx, "  ", 2s, tasks, base::Context::Background())), "{}");
}

// The caller's 300 ms run out long before the 5 s lookup limit while all three services are held,
// so the merge returns with the address alone.
TEST(LocationRace, CallerContextEndsFirst) {
    Gate gate;
    auto slow = [&](const std::string&) {
        gate.wait();
        return std::make_pair(200, std::string(R"({"country":"CN","region":"r","city":"c","isp":"i"})"));
    };
    Fake d(slow), c(slow), b(slow);
    useServices(d, c, b);
    base::TaskGroup tasks;  // joined before the fakes go
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
    auto l = probe::lookupIPLocation(ctx, "203.0.113.7", 5s, tasks, base::Context::Background());
    cancel();
    // Frees the three handlers before the tasks are joined and the fakes are destroyed.
    gate.open();
    EXPECT_EQ(loc(l), R"({"ip":"203.0.113.7"})");
}

// Fills country, region, city and, through "org", the ISP, so one such answer from D completes the
// merge.
const char* kFullRecord = R"({"country":"CN","region":"Zhejiang","city":"Hangzhou","org":"AS1 Net"})";

// A location service that holds every answer until its client goes away
// (or 10 s pass), and counts the clients that left.
class Held {
public:
    Held()
        : srv_([this](Request& r, ResponseWriter& w) {
              hits_++;
              // True when the request's context ends within the 10 s, which is how a departed
              // client shows; a client that stays that long is answered with "{}" and not counted.
              if (r.ctx->WaitFor(10s))
                  left_++;
              w.Write("{}");
          }) {}
    std::string base() const { return "http://127.0.0.1:" + std::to_string(srv_.port()); }
    int hits() const { return hits_; }
    int left() const { return left_; }

private:
    std::atomic<int> hits_{0}, left_{0};
    kit::FakeHttp srv_;
};

// Ending the owner's lifetime must stop lookups that the merge left running. Their own limit is 20
// s and Held lets go after 10 s, so finishing within 2 s can only be the work of close().
TEST(LocationRace, OwnerEndCutsTheSlowLookups) {
    Fake d(fixed(200, kFullRecord));
    Held c, b;
    useServices(d, c, b);
    base::TaskGroup tasks;
    auto [owner, close] = base::WithCancel(base::Context::Background());
    // D fills every field: the merge returns while C and B still wait.
    auto l = probe::lookupIPLocation(base::Context::Background(), "203.0.113.7", 20s, tasks, owner);
    EXPECT_EQ(l.City, "Hangzhou");
    // Both requests must have arrived first: a lookup cut off before it connected would never be
    // counted as a client that left.
    ASSERT_TRUE(kit::Eventually([&] { return c.hits() > 0 && b.hits() > 0; }, 5000ms));
    EXPECT_EQ(c.left() + b.left(), 0);
    auto t0 = std::chrono::steady_clock::now();
    close();
    tasks.Wait();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    // The server notices a closed connection a little after the client's task has ended, hence the
    // wait.
    EXPECT_TRUE(kit::Eventually([&] { return c.left() == 1 && b.left() == 1; }, 2000ms));
    // The owner's context outlives single lookups, so each must take its hook off again or hooks
    // would pile up there.
    EXPECT_EQ(owner->HookCount(), 0u);
}

// The cache with these endpoints and time-out in its settings, and its owner:
// the tasks its lookups run on and the lifetime that ends them.
class OwnedCache {
public:
    OwnedCache(const std::string& v4, const std::string& v6, probe::Duration timeout = 2s) {
        probe::Config cfg = probe::DefaultConfig();
        cfg.PublicIPv4Endpoint = v4;
        cfg.PublicIPv6Endpoint = v6;
        cfg.HTTPTimeout = timeout;
        std::tie(lifetime_, end_) = base::WithCancel(base::Context::Background());
        // Built last because it takes tasks_ and lifetime_, which must be ready by then. The
        // settings are a copy, so later changes to cfg would not reach the cache.
        cache = std::make_unique<probe::publicIPCache>([cfg] { return cfg; }, tasks_, lifetime_);
    }
    // Runs close() a second time when the test has already called it, so every step in there must
    // bear repeating.
    ~OwnedCache() { close(); }
    probe::publicIPCacheData get() { return cache->get(base::Context::Background()); }
    void age(std::chrono::seconds by) { cache->ageForTest(by); }
    // The owner ends: its lifetime, then every task it started, then the cache.
    void close() {
        // The lifetime ends before the wait; the other way round, Wait() would sit through the
        // full time-out of each slow lookup.
        end_();
        tasks_.Wait();
        cache.reset();
    }
    // Holds a reference to tasks_, yet is declared before it and would by default be destroyed
    // after it; close() therefore drops the cache while tasks_ still exists.
    std::unique_ptr<probe::publicIPCache> cache;

private:
    base::TaskGroup tasks_;
    base::ContextPtr lifetime_;
    base::CancelFunc end_;
};

TEST(PublicIPCache, ServesFor300Seconds) {
    Fake d(fixed(200, R"({"country":"CN","region":"Zhejiang","city":"Hangzhou","org":"AS1 Net"})"));
    Fake c(fixed(500, "")), b(fixed(500, ""));
    useServices(d, c, b);
    Fake echo4(fixed(200, "203.0.113.7\n"));
    Fake echo6(fixed(200, "2001:db8::7\n"), "::1");
    OwnedCache s(echo4.url(), echo6.url());

    auto first = s.get();
    EXPECT_EQ(first.IPv4, "203.0.113.7");
    EXPECT_EQ(first.IPv6, "2001:db8::7");
    EXPECT_EQ(first.IPv4Region.City, "Hangzhou");
    EXPECT_EQ(first.IPv4Region.Source, d.label());
    EXPECT_EQ(first.IPv6Region.IP, "2001:db8::7");
    EXPECT_EQ(echo4.hits(), 1);
    EXPECT_EQ(echo6.hits(), 1);
    // The baseline for the next call: a cached answer must cause no further location request.
    int geo = d.hits();

    s.age(100s);
    auto second = s.get();
    EXPECT_EQ(second.IPv4, "203.0.113.7");
    EXPECT_EQ(echo4.hits(), 1);
    EXPECT_EQ(echo6.hits(), 1);
    EXPECT_EQ(d.hits(), geo);

    // 100 s and 200 s add up to the full 300 s, at which point the entry no longer counts as fresh
    // and both echoes are asked again.
    s.age(200s);  // 300 s after the store
    s.get();
    EXPECT_EQ(echo4.hits(), 2);
    EXPECT_EQ(echo6.hits(), 2);

    // After clear() the time stamp is back at zero as well, so the next get() looks up afresh
    // although the last store was only a moment ago.
    s.cache->clear();
    {
        auto cached = s.cache->cachedForTest();
        EXPECT_EQ(cached.IPv4, "");
        EXPECT_EQ(loc(cached.IPv4Region), "{}");
        EXPECT_EQ(cached.UpdatedAt, std::chrono::steady_clock::time_point{});
    }
    s.get();
    EXPECT_EQ(echo4.hits(), 3);
}

// An IPv6 address alone is returned but not kept: every get() asks both echoes again, so both
// counts rise with i.
TEST(PublicIPCache, NoIPv4MeansNothingCached) {
    useRefusedServices();
    Fake echo4(fixed(200, "<html>rate limited</html>"));
    Fake echo6(fixed(200, "2001:db8::7"), "::1");
    OwnedCache s(echo4.url(), echo6.url());
    for (int i = 1; i <= 3; ++i) {
        auto r = s.get();
        EXPECT_EQ(r.IPv4, "");
        EXPECT_EQ(loc(r.IPv4Region), "{}");
        EXPECT_EQ(r.IPv6, "2001:db8::7");
        EXPECT_EQ(echo4.hits(), i);
        EXPECT_EQ(echo6.hits(), i);
    }
}

TEST(PublicIPCache, NoIPv6Connectivity) {
    useRefusedServices();
    Fake echo4(fixed(200, "203.0.113.7"));
    // An IPv4-only endpoint: the IPv6 dial fails.
    OwnedCache s(echo4.url(), echo4.url());
    auto r = s.get();
    EXPECT_EQ(r.IPv4, "203.0.113.7");
    EXPECT_EQ(r.IPv6, "");
    EXPECT_EQ(loc(r.IPv6Region), "{}");
    EXPECT_EQ(loc(r.IPv4Region), R"({"ip":"203.0.113.7"})");
}

// The same cut-off as in OwnerEndCutsTheSlowLookups, now through the cache. The IPv6 echo is
// refused, so there is one race only and C and B each see exactly one client.
TEST(PublicIPCache, TheOwnersEndEndsLookupsStillRunning) {
    Fake d(fixed(200, kFullRecord));
    Held c, b;
    useServices(d, c, b);
    Fake echo4(fixed(200, "203.0.113.7"));
    OwnedCache s(echo4.url(), refusedURL(), 20s);
    auto r = s.get();
    EXPECT_EQ(r.IPv4Region.City, "Hangzhou");
    ASSERT_TRUE(kit::Eventually([&] { return c.hits() > 0 && b.hits() > 0; }, 5000ms));
    auto t0 = std::chrono::steady_clock::now();
    s.close();  // the owner ends with every task it started
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_TRUE(kit::Eventually([&] { return c.left() == 1 && b.left() == 1; }, 2000ms));
}

}  // namespace
