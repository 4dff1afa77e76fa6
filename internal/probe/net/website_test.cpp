/*
 * Runs the website probe against HTTP and TLS servers on the local machine and checks status
 * words, error texts, latencies and log output. The first tests probe a single URL through a
 * client with the production options; the later ones go through a whole websiteProbe built by
 * newProbe from two site lists. Many cases depend on which time limit strikes first: two seconds
 * for response headers, three for the GET after a refused HEAD, four for the whole probe. Latency
 * checks therefore sit slightly below the limit they expect.
 */
#include "probe/net/website.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "kit/kit.hpp"
#include "kit/logcapture.hpp"
#include "kit/tls.hpp"
#include "logger/logger.hpp"

namespace {

using namespace std::chrono_literals;
using base::Clock;
using httpd::Request;
using httpd::ResponseWriter;

// Sends the process log to a file for the life of the object.
using kit::LogCapture;

// A fake site that answers every request with one status, recording what came.
class Site {
public:
    // The request is noted before the answer goes out, so a probe that has returned finds its own
    // request in seen(). The handler runs on the server's side and shares the list with the test,
    // hence the lock, which is released before writing.
    explicit Site(int status)
        : srv_([this, status](Request& r, ResponseWriter& w) {
              {
                  std::lock_guard lk(mu_);
                  seen_.push_back(r.method + " " + std::string(r.Header("User-Agent")));
              }
              w.WriteHeader(status);
              w.Write("page");
          }) {}
    std::string url(const std::string& path = "/") const { return srv_.url(path); }
    std::vector<std::string> seen() {
        std::lock_guard lk(mu_);
        return seen_;
    }

private:
    std::mutex mu_;
    std::vector<std::string> seen_;
    // Declared last so that it is destroyed first, while the mutex and the list its handler uses
    // still exist.
    kit::FakeHttp srv_;
};

// Nothing listens on a port just found free, so a connection to it is refused at once. This holds
// as long as no other program takes the port in the meantime.
std::string refusedURL() {
    return "http://127.0.0.1:" + std::to_string(kit::FreePort()) + "/";
}

// The probe with these lists and time-out in its settings.
std::unique_ptr<probe::websiteProbe> newProbe(std::vector<probe::SiteTarget> domestic,
                                              std::vector<probe::SiteTarget> global, probe::Duration httpTimeout = 6s) {
    probe::Config cfg = probe::DefaultConfig();
    cfg.DomesticSites = std::move(domestic);
    cfg.GlobalSites = std::move(global);
    cfg.HTTPTimeout = httpTimeout;
    // The settings are copied into the function, so the probe gets the same lists on each call,
    // whatever happens to the caller's arguments.
    return std::make_unique<probe::websiteProbe>([cfg] { return cfg; });
}

std::vector<std::string> names(const std::vector<probe::TargetResult>& rs) {
    std::vector<std::string> out;
    for (auto& r : rs)
        out.push_back(r.Name);
    return out;
}

TEST(WebsiteProbe, AnyHTTPAnswerIsReachable) {
    httpc::Client client(probe::targetClientOptions());
    for (int code : {200, 404, 503}) {
        Site site(code);
        auto r = probe::probeHTTPTarget(base::Context::Background(), client, "site", site.url("/x?k=v"), 6s);
        EXPECT_EQ(r.Status, "ok") << code;
        EXPECT_EQ(r.Name, "site");
        EXPECT_EQ(r.URL, site.url("/x?k=v"));
        EXPECT_EQ(r.Error, "");
        EXPECT_GE(r.LatencyMS, 0);
        EXPECT_EQ(r.CheckedAt.size(), 19u) << r.CheckedAt;
        // Exactly one HEAD and no GET, even for 404 and 503: only a 405 brings the second request.
        EXPECT_EQ(site.seen(), std::vector<std::string>{"HEAD vantoro/0.5"}) << code;
        // This probe fills in the total latency alone; the separate phase timings and the loss
        // stay at zero.
        EXPECT_EQ(r.DNSMs + r.ConnectMS + r.TLSMs + r.TTFBMs + r.JitterMS, 0);
        EXPECT_EQ(r.PacketLossPct, 0);
    }
}

TEST(WebsiteProbe, HeadRefusedFallsBackToGet) {
    httpc::Client client(probe::targetClientOptions());
    // Atomic because the handler counts on the server's side while the test reads the value here.
    std::atomic<int> gets{0};
    kit::FakeHttp site([&](Request& r, ResponseWriter& w) {
        if (r.method == "HEAD") {
            w.WriteHeader(405);
            return;
        }
        ++gets;
        EXPECT_EQ(r.Header("User-Agent"), "vantoro/0.5");
        w.WriteHeader(200);
        w.Write("start");
        w.Flush();
        r.ctx->WaitFor(250ms);  // the body takes a while: the latency covers it
        w.Write(std::string(50000, 'b'));
    });
    LogCapture log;
    auto r = probe::probeHTTPTarget(base::Context::Background(), client, "get-only", site.url("/"), 6s);
    EXPECT_EQ(r.Status, "ok");
    EXPECT_EQ(r.Error, "");
    // After a refused HEAD, the latency runs from the start of the GET to the end of its body and
    // not just to its headers.
    EXPECT_GE(r.LatencyMS, 250);
    EXPECT_EQ(gets.load(), 1);
    // Falling back to GET is not a failure, so nothing is logged.
    EXPECT_EQ(log.text(), "");
}

TEST(WebsiteProbe, GetAfterRefusedHeadIsDecidedByItsStatusLine) {
    httpc::Client client(probe::targetClientOptions());
    enum class Get { trickles, stalls, silent };
    struct Case {
        const char* name;
        Get get;
        const char* status;
    };
    const Case cases[] = {
        // The status line is in: a body that trickles past the bound, or never ends, changes nothing.
        {"body trickles past the bound", Get::trickles, "ok"},
        {"body never ends", Get::stalls, "ok"},
        // No status line: the GET failed.
        {"no status line in time", Get::silent, "down"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kit::FakeHttp site([&c](Request& r, ResponseWriter& w) {
            if (r.method == "HEAD") {
                w.WriteHeader(405);
                return;
            }
            switch (c.get) {
                case Get::trickles:
                    w.WriteHeader(200);
                    w.Write(std::string(1000, 'a'));
                    w.Flush();
                    // Forty steps of 100 ms make four seconds, past the three-second bound of the
                    // GET. The loop stops early once the request's context is done.
                    for (int i = 0; i < 40 && !r.ctx->Done(); ++i) {
                        r.ctx->WaitFor(100ms);
                        w.Write("b");
                        w.Flush();
                    }
                    break;
                case Get::stalls:
                    // Even a 503 counts as reachable once its status line has arrived.
                    w.WriteHeader(503);
                    w.Write("start");
                    w.Flush();
                    r.ctx->WaitFor(30s);
                    break;
                case Get::silent:
                    r.ctx->WaitFor(30s);
                    break;
            }
        });
        LogCapture log;
        // The site's limit of ten seconds is long enough for the shorter bounds to strike first.
        auto r = probe::probeHTTPTarget(base::Context::Background(), client, "slow-get", site.url("/"), 10s);
        EXPECT_EQ(r.Status, c.status);
        EXPECT_EQ(r.Error, "");
        // The silent server is given up after the two-second header wait and the other two at the
        // three-second bound, so 1900 suits all three with some slack.
        EXPECT_GE(r.LatencyMS, 1900);  // ended by a bound, not by the answer
        EXPECT_EQ(log.text(), "");
    }
}

TEST(WebsiteProbe, RedirectsAreJudgedAtTheirEnd) {
    httpc::Client client(probe::targetClientOptions());
    Site end(404);
    // /a sends the client to /b with the query passed on as it came, and /b sends it to the
    // address in "to". Two redirects with different codes are followed before the last server
    // decides.
    kit::FakeHttp hops([&](Request& r, ResponseWriter& w) {
        if (r.path == "/a")
            w.Header().set("Location", "/b?" + r.rawQuery);
        else if (r.path == "/b")
            w.Header().set("Location", r.Query("to"));
        w.WriteHeader(r.path == "/a" ? 301 : 302);
    });
    auto ok =
        probe::probeHTTPTarget(base::Context::Background(), client, "r", hops.url("/a?to=") + end.url("/end"), 6s);
    EXPECT_EQ(ok.Status, "ok");
    // The request still arrives as a HEAD after both redirects, and only once.
    EXPECT_EQ(end.seen(), std::vector<std::string>{"HEAD vantoro/0.5"});

    LogCapture log;
    auto down =
        probe::probeHTTPTarget(base::Context::Background(), client, "r2", hops.url("/a?to=") + refusedURL(), 6s);
    // The redirects themselves were answered, but the refused last step decides the result and
    // supplies the error text.
    EXPECT_EQ(down.Status, "down");
    EXPECT_EQ(down.Error, "connection refused");
}

TEST(WebsiteProbe, FailedExchangesAreDownAndLogged) {
    httpc::Client client(probe::targetClientOptions());
    kit::FakeHttp silent([](Request& r, ResponseWriter&) { r.ctx->WaitFor(30s); });
    kit::TlsServer tls;
    struct Case {
        std::string name;
        std::string url;
        std::string error;
        // Only the silent server has to use up a wait, the two seconds for response headers; the
        // other two can fail at once.
        std::int64_t minLatency;
    } cases[] = {
        {"silent", silent.url("/"), "timeout awaiting response headers", 1900},
        {"refused", refusedURL(), "connection refused", 0},
        {"selfsigned", tls.url(), "tls: certificate verify failed", 0},
    };
    for (auto& tc : cases) {
        LogCapture log;
        auto start = Clock::now();
        auto r = probe::probeHTTPTarget(base::Context::Background(), client, tc.name, tc.url, 10s);
        // The site's limit is ten seconds, so ending within six shows that a shorter bound in the
        // client stopped the exchange.
        EXPECT_LT(Clock::now() - start, 6s) << tc.name;
        EXPECT_EQ(r.Status, "down") << tc.name;
        EXPECT_EQ(r.Error, tc.error) << tc.name;
        EXPECT_GE(r.LatencyMS, tc.minLatency) << tc.name;
        auto text = log.text();
        EXPECT_NE(text.find("[WARN] probe " + tc.name + ": " + tc.error + "\n"), std::string::npos) << text;
    }
}

// The URL is checked before a request is built, so the latency keeps its initial 0 and no warning
// is logged, unlike a failed exchange. The error text still says what is wrong.
TEST(WebsiteProbe, MalformedURLIsDownWithoutRequest) {
    httpc::Client client(probe::targetClientOptions());
    for (std::string url : {"http://exa mple.com/", "ftp://127.0.0.1/", "not a url", ""}) {
        LogCapture log;
        auto r = probe::probeHTTPTarget(base::Context::Background(), client, "bad", url, 6s);
        EXPECT_EQ(r.Status, "down") << url;
        EXPECT_FALSE(r.Error.empty()) << url;
        EXPECT_EQ(r.LatencyMS, 0) << url;
        EXPECT_EQ(log.text(), "") << url;
    }
}

TEST(WebsiteProbe, StatusWords) {
    EXPECT_EQ(probe::statusFromHTTP(200), "ok");
    EXPECT_EQ(probe::statusFromHTTP(599), "ok");
    EXPECT_EQ(probe::statusFromHTTP(0), "unknown");
    EXPECT_EQ(probe::statusFromHTTP(-1), "unknown");

    // Builds results that carry nothing but a status word, since the summary looks at no other
    // field.
    auto list = [](std::vector<std::string> words) {
        std::vector<probe::TargetResult> rs;
        for (auto& w : words) {
            probe::TargetResult r;
            r.Status = w;
            rs.push_back(r);
        }
        return probe::summarizeStatus(rs);
    };
    EXPECT_EQ(list({}), "unknown");
    EXPECT_EQ(list({"ok", "down"}), "ok");
    EXPECT_EQ(list({"down", "ok"}), "ok");
    EXPECT_EQ(list({"down", "down"}), "down");
    // "unknown" is the answer for an empty list only; a list with entries but no "ok" is "down",
    // even if its one entry is unknown.
    EXPECT_EQ(list({"unknown"}), "down");
    EXPECT_EQ(list({"unknown", "ok"}), "ok");
}

TEST(WebsiteProbe, ListsKeepTheirOrderAndWords) {
    kit::FakeHttp slow([](Request& r, ResponseWriter& w) {
        r.ctx->WaitFor(400ms);
        w.WriteHeader(200);
    });
    Site fast(200);
    LogCapture log;
    // The slow site stands first and answers last, so the order checked below can only come from
    // the position in the list, not from the order of completion.
    auto web = newProbe({{"slow", slow.url("/")}, {"gone", refusedURL()}, {"fast", fast.url("/")}},
                        {{"gone1", refusedURL()}, {"gone2", refusedURL()}});
    auto w = web->probe(base::Context::Background());
    ASSERT_TRUE(w.Domestic && w.Global);
    EXPECT_EQ(names(*w.Domestic), (std::vector<std::string>{"slow", "gone", "fast"}));
    EXPECT_EQ(names(*w.Global), (std::vector<std::string>{"gone1", "gone2"}));
    EXPECT_EQ((*w.Domestic)[0].Status, "ok");
    EXPECT_GE((*w.Domestic)[0].LatencyMS, 400);
    EXPECT_EQ((*w.Domestic)[1].Status, "down");
    EXPECT_EQ((*w.Domestic)[2].Status, "ok");
    EXPECT_EQ(w.DomesticStatus, "ok");
    EXPECT_EQ(w.GlobalStatus, "down");
    EXPECT_EQ(w.GeneratedAt.size(), 19u);
}

// With no sites there is nothing to wait for and the probe returns at once. The lists are set but
// empty, which is why the JSON has [] and not null.
TEST(WebsiteProbe, EmptyListsAreUnknownAndEmptyArrays) {
    auto web = newProbe({}, {});
    auto w = web->probe(base::Context::Background());
    EXPECT_EQ(w.DomesticStatus, "unknown");
    EXPECT_EQ(w.GlobalStatus, "unknown");
    auto j = probe::ToJSON(w);
    EXPECT_EQ(j["domestic"], base::Json::array());
    EXPECT_EQ(j["global"], base::Json::array());
}

TEST(WebsiteProbe, WholeProbeIsBoundedWhateverTheTimeout) {
    // Every hop answers within the header wait, but the chain as a whole
    // outlasts the probe's own bound.
    kit::FakeHttp chain([](Request& r, ResponseWriter& w) {
        // Each answer takes 1.5 s, under the two-second header wait, and /next redirects to
        // itself. The third answer would come at 4.5 s, so the four-second bound strikes during
        // it, long before the limit of ten redirects.
        r.ctx->WaitFor(1500ms);
        w.Header().set("Location", "/next");
        w.WriteHeader(302);
    });
    Site fine(200);
    LogCapture log;
    auto web = newProbe({{"chain", chain.url("/")}}, {{"fine", fine.url("/")}}, 10s);
    auto start = Clock::now();
    auto w = web->probe(base::Context::Background());
    EXPECT_LT(Clock::now() - start, 6s);
    ASSERT_TRUE(w.Domestic && w.Global);
    EXPECT_EQ((*w.Domestic)[0].Status, "down");
    EXPECT_EQ((*w.Domestic)[0].Error, "context deadline exceeded");
    EXPECT_EQ(w.DomesticStatus, "down");
    // One list running into the bound does not spoil the other, which had its answer in time.
    EXPECT_EQ(w.GlobalStatus, "ok");
}

TEST(WebsiteProbe, CallerCancelMarksPendingSitesDown) {
    kit::FakeHttp silent([](Request& r, ResponseWriter&) { r.ctx->WaitFor(30s); });
    LogCapture log;
    auto web = newProbe({{"silent", silent.url("/")}}, {});
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Cancels after 200 ms, well before the header wait of two seconds could end the request by
    // itself.
    std::thread canceller([c = cancel] {
        std::this_thread::sleep_for(200ms);
        c();
    });
    auto w = web->probe(ctx);
    // Joined before the ASSERT, as leaving the test with a joinable thread would terminate the
    // process.
    canceller.join();
    ASSERT_TRUE(w.Domestic);
    EXPECT_EQ((*w.Domestic)[0].Status, "down");
    // The text tells a cancel by the caller apart from a deadline, which reads "context deadline
    // exceeded".
    EXPECT_EQ((*w.Domestic)[0].Error, "context canceled");
}

}  // namespace
