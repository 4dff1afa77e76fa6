/*
 * Checks the metrics page both as text and over HTTP. The text tests build summaries by hand with
 * target and summary, run them through the page functions and compare the result with text put
 * together from kHead, readyPair, natPair and kNoFailures. The route tests put a real service
 * behind a loopback listener and fetch /metrics before and after a refresh. Pages from both kinds
 * of test also go through promtool, so the tests need it on the PATH.
 */
#include "api/metrics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "api/handler.hpp"
#include "kit/kit.hpp"

namespace {

// With the defaults a target gives three lines: no loss, and zero days, which writes no TLS line.
probe::TargetResult target(std::string name, std::string status, std::int64_t latency, double loss = 0,
                           int tlsDays = 0) {
    probe::TargetResult t;
    t.Name = std::move(name);
    t.URL = "https://example.invalid/";
    t.Status = std::move(status);
    t.LatencyMS = latency;
    t.PacketLossPct = loss;
    t.TLSDaysLeft = tlsDays;
    return t;
}

// nullopt stands for a list that was not probed and an empty vector for one without targets; the
// page must look the same for both.
probe::Summary summary(bool ready, std::optional<std::vector<probe::TargetResult>> domestic,
                       std::optional<std::vector<probe::TargetResult>> global, bool natReachable = false) {
    probe::Summary s;
    s.Ready = ready;
    s.GeneratedAt = "2024-05-01 08:00:00";
    s.RefreshIntervalSec = 10;
    s.WebsiteConnectivity.Domestic = std::move(domestic);
    s.WebsiteConnectivity.Global = std::move(global);
    s.NetworkInfo.NAT.Reachable = natReachable;
    // The type does not appear on the page; it only makes the summary agree with itself.
    if (natReachable)
        s.NetworkInfo.NAT.Type = "full_cone";
    return s;
}

// The eight header lines that are on the page even without a single target. The names are spelled
// out and not taken from the code under test, so a renamed metric fails here.
const std::string kHead =
    "# HELP vantoro_target_latency_ms Latency per target in ms\n"
    "# TYPE vantoro_target_latency_ms gauge\n"
    "# HELP vantoro_target_up Whether a target is up (1) or down (0)\n"
    "# TYPE vantoro_target_up gauge\n"
    "# HELP vantoro_target_loss_pct Packet loss percentage per target\n"
    "# TYPE vantoro_target_loss_pct gauge\n"
    "# HELP vantoro_tls_days_remaining Days remaining on TLS certificate\n"
    "# TYPE vantoro_tls_days_remaining gauge\n";

// The whole ready family, three lines with its sample.
std::string readyPair(int v) {
    return "# HELP vantoro_ready Whether the service has completed first probe\n"
           "# TYPE vantoro_ready gauge\n"
           "vantoro_ready " +
           std::to_string(v) + "\n";
}

std::string natPair(int v) {
    return "# HELP vantoro_nat_reachable STUN reachability\n"
           "# TYPE vantoro_nat_reachable gauge\n"
           "vantoro_nat_reachable " +
           std::to_string(v) + "\n";
}

// Counts newlines, so a last line without one would be missed; the tests rely on this to notice
// it.
std::size_t lineCount(const std::string& s) {
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
}

// The page of a service that has collected nothing: 3 + 8 + 3 = 14 lines. kHead must stay above
// this line, since constants in one source file are initialised in the order they are defined.
const std::string kZeroText = readyPair(0) + kHead + natPair(0);

// The failed-write counters of a service whose writes all went through.
const std::string kNoFailures =
    "# HELP vantoro_data_write_failures_total Writes of a data file that failed since start\n"
    "# TYPE vantoro_data_write_failures_total counter\n"
    "vantoro_data_write_failures_total{file=\"settings.json\"} 0\n"
    "vantoro_data_write_failures_total{file=\"timeseries.json\"} 0\n"
    "vantoro_data_write_failures_total{file=\"broadband_history.json\"} 0\n"
    "vantoro_data_write_failures_total{file=\"local_transfer_history.json\"} 0\n"
    "vantoro_data_write_failures_total{file=\"broadband_node_cache.json\"} 0\n"
    "vantoro_data_write_failures_total{file=\"lan_devices.json\"} 0\n"
    "vantoro_data_write_failures_total{file=\"app_traffic_history.json\"} 0\n";

// The two findings promtool's linter reports whenever these metrics have
// samples: both names are the published ones and stay as they are.
const std::vector<std::string> kNamingFindings = {
    "vantoro_target_latency_ms metric names should not contain abbreviated units\n",
    "vantoro_tls_days_remaining use base unit \"seconds\" instead of \"days\"\n",
};

struct PromtoolResult {
    int code = -1;
    std::string output;
};

// Feeds text to `promtool check metrics` on standard input.
std::optional<PromtoolResult> promtoolCheck(const std::string& text) {
    // No result means that promtool is not installed, which the caller must tell apart from a page
    // it rejects.
    if (kit::Sh("command -v promtool >/dev/null 2>&1") != 0)
        return std::nullopt;
    kit::TempDir dir;
    // The page travels through a file, so its quotes, backslashes and newlines do not meet the
    // shell. Output and error messages both end up in "out".
    dir.write("page.prom", text);
    PromtoolResult r;
    r.code = kit::Sh("promtool check metrics < '" + dir.file("page.prom") + "' > '" + dir.file("out") + "' 2>&1");
    r.output = dir.read("out");
    return r;
}

// Exit 1 is a parse failure; 3 means only lint findings. The page must parse
// and draw no finding beyond the two fixed names.
void expectPromtoolAccepts(const std::string& text) {
    auto r = promtoolCheck(text);
    // A missing promtool fails the test and does not skip it. The ASSERT leaves only this
    // function, so the calling test carries on with its next checks.
    ASSERT_TRUE(r.has_value()) << "promtool not found on PATH: install the Debian package \"prometheus\" "
                                  "(scripts/install-deps does)";
    EXPECT_TRUE(r->code == 0 || r->code == 3) << "exit " << r->code << ":\n" << r->output << "\npage:\n" << text;
    std::string rest = r->output;
    // Each known finding is taken out at most once, so a repeated one stays in rest and fails. One
    // that does not turn up is fine: a page without samples draws neither.
    for (const auto& finding : kNamingFindings) {
        auto at = rest.find(finding);
        if (at != std::string::npos)
            rest.erase(at, finding.size());
    }
    EXPECT_EQ(rest, "") << "unexpected promtool output for page:\n" << text;
    // Silence and exit 0 must go together: output with exit 0, or exit 3 without a word, is
    // unexpected.
    EXPECT_EQ(r->code == 0, r->output.empty());
}

}  // namespace

TEST(MetricsText, Pages) {
    // A target that is up and has no certificate: three lines and no TLS line. Two of the cases
    // share it.
    const std::string baidu =
        "vantoro_target_latency_ms{scope=\"domestic\",target=\"Baidu\"} 35\n"
        "vantoro_target_up{scope=\"domestic\",target=\"Baidu\"} 1\n"
        "vantoro_target_loss_pct{scope=\"domestic\",target=\"Baidu\"} 0.00\n";
    struct Case {
        std::string name;
        probe::Summary in;
        std::string want;
    };
    // The expected text is written out line by line to pin the order: latency, up, loss and TLS of
    // one target before the next target starts. Google is "unknown" and so counts as not up, while
    // GitHub's single remaining day is just enough for a TLS line. In the last case the latency of
    // -3 is printed as it is, but -5 days give no line.
    const std::vector<Case> cases = {
        {"before the first collection", probe::Summary{}, kZeroText},
        {"ready, lists never probed", summary(true, std::nullopt, std::nullopt), readyPair(1) + kHead + natPair(0)},
        {"ready, empty lists", summary(true, std::vector<probe::TargetResult>{}, std::vector<probe::TargetResult>{}),
         readyPair(1) + kHead + natPair(0)},
        {"one domestic target", summary(true, std::vector{target("Baidu", "ok", 35)}, std::nullopt),
         readyPair(1) + kHead + baidu + natPair(0)},
        {"NAT reachable", summary(true, std::nullopt, std::nullopt, true), readyPair(1) + kHead + natPair(1)},
        {"domestic before global, grouped by target, list order kept",
         summary(true, std::vector{target("Baidu", "ok", 35), target("QQ", "down", 0)},
                 std::vector{target("Google", "unknown", 1200, 12.5, 30), target("GitHub", "ok", 240, 0, 1)}, true),
         readyPair(1) + kHead + baidu +
             "vantoro_target_latency_ms{scope=\"domestic\",target=\"QQ\"} 0\n"
             "vantoro_target_up{scope=\"domestic\",target=\"QQ\"} 0\n"
             "vantoro_target_loss_pct{scope=\"domestic\",target=\"QQ\"} 0.00\n"
             "vantoro_target_latency_ms{scope=\"global\",target=\"Google\"} 1200\n"
             "vantoro_target_up{scope=\"global\",target=\"Google\"} 0\n"
             "vantoro_target_loss_pct{scope=\"global\",target=\"Google\"} 12.50\n"
             "vantoro_tls_days_remaining{scope=\"global\",target=\"Google\"} 30\n"
             "vantoro_target_latency_ms{scope=\"global\",target=\"GitHub\"} 240\n"
             "vantoro_target_up{scope=\"global\",target=\"GitHub\"} 1\n"
             "vantoro_target_loss_pct{scope=\"global\",target=\"GitHub\"} 0.00\n"
             "vantoro_tls_days_remaining{scope=\"global\",target=\"GitHub\"} 1\n" +
             natPair(1)},
        {"awkward name stays on one line",
         summary(true, std::nullopt, std::vector{target("a\"b\\c\nd", "ok", 7, 0, 0)}),
         readyPair(1) + kHead +
             "vantoro_target_latency_ms{scope=\"global\",target=\"a\\\"b\\\\c\\nd\"} 7\n"
             "vantoro_target_up{scope=\"global\",target=\"a\\\"b\\\\c\\nd\"} 1\n"
             "vantoro_target_loss_pct{scope=\"global\",target=\"a\\\"b\\\\c\\nd\"} 0.00\n" +
             natPair(0)},
        {"negative latency and days as they stand",
         summary(true, std::vector{target("x", "ok", -3, 0, -5)}, std::nullopt),
         readyPair(1) + kHead +
             "vantoro_target_latency_ms{scope=\"domestic\",target=\"x\"} -3\n"
             "vantoro_target_up{scope=\"domestic\",target=\"x\"} 1\n"
             "vantoro_target_loss_pct{scope=\"domestic\",target=\"x\"} 0.00\n" +
             natPair(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Called without write counts, so the counter family must not appear at all.
        std::string got = api::metricsText(c.in);
        EXPECT_EQ(got, c.want);
        expectPromtoolAccepts(got);
    }
}

TEST(MetricsText, WriteFailuresCountPerFileAfterTheSummary) {
    // Three refused writes of one file, and for settings.json a refused one followed by a good
    // one. The good one must not reset the count, so 3 and 1 are expected.
    probe::writeFailures writes;
    const base::Status refused = base::Error("write x: no space left on device");
    for (int i = 0; i < 3; ++i)
        (void)writes.note("lan_devices.json", refused);
    (void)writes.note("settings.json", refused);
    (void)writes.note("settings.json", base::Status{});
    // counts() also names files for which nothing was noted, so the page has all seven lines of
    // kNoFailures and only two of them differ from zero.
    std::string got = api::metricsText(probe::Summary{}, writes.counts());
    std::string want = kZeroText + kNoFailures;
    for (auto [file, n] : {std::pair{"settings.json", "1"}, std::pair{"lan_devices.json", "3"}}) {
        // The text includes the closing " 0\n", so just the sample of this file matches. It has to
        // be found: replace throws std::out_of_range when find returns npos.
        std::string zero = std::string("{file=\"") + file + "\"} 0\n";
        want.replace(want.find(zero), zero.size(), std::string("{file=\"") + file + "\"} " + n + "\n");
    }
    EXPECT_EQ(got, want);
    expectPromtoolAccepts(got);
}

TEST(MetricsText, TwoAndTwoTargetsMakeTwentySixLines) {
    auto s = summary(true, std::vector{target("A", "ok", 1), target("B", "ok", 2)},
                     std::vector{target("C", "ok", 3), target("D", "down", 4)});
    std::string text = api::metricsText(s);
    // 14 fixed lines and four targets with three lines each, as none has a TLS line: 14 + 12 = 26.
    EXPECT_EQ(lineCount(text), 26u);
    EXPECT_EQ(text.back(), '\n');
    // The format ends each line with one newline, and the page is expected to have no blank lines.
    EXPECT_EQ(text.find("\n\n"), std::string::npos);
    // Confirms the 14 that the sum above starts from.
    EXPECT_EQ(lineCount(kZeroText), 14u);
}

TEST(MetricsText, UpOnlyForExactlyOk) {
    // The status is compared as a whole and with its case, so "OK" and "ok " with a trailing space
    // count as down, like an empty one.
    const std::vector<std::pair<std::string, int>> cases = {
        {"ok", 1}, {"down", 0}, {"unknown", 0}, {"degraded", 0}, {"", 0}, {"OK", 0}, {"ok ", 0},
    };
    for (const auto& [status, want] : cases) {
        SCOPED_TRACE("status \"" + status + "\"");
        std::string out;
        api::writeTargetMetrics(out, "domestic", target("T", status, 5));
        EXPECT_EQ(out,
                  "vantoro_target_latency_ms{scope=\"domestic\",target=\"T\"} 5\n"
                  "vantoro_target_up{scope=\"domestic\",target=\"T\"} " +
                      std::to_string(want) +
                      "\n"
                      "vantoro_target_loss_pct{scope=\"domestic\",target=\"T\"} 0.00\n");
    }
}

TEST(MetricsText, LossWithTwoDecimals) {
    const double inf = std::numeric_limits<double>::infinity();
    // 0.004 and 0.006 lie on either side of the rounding limit. 0.005 itself is left out, since a
    // double cannot hold it exactly and the result would depend on its nearest value.
    const std::vector<std::pair<double, std::string>> cases = {
        {0, "0.00"},       {12.5, "12.50"},       {100, "100.00"}, {0.004, "0.00"}, {0.006, "0.01"},
        {33.333, "33.33"}, {std::nan(""), "NaN"}, {inf, "+Inf"},   {-inf, "-Inf"},
    };
    for (const auto& [loss, want] : cases) {
        SCOPED_TRACE(want);
        std::string out;
        api::writeTargetMetrics(out, "global", target("T", "ok", 0, loss));
        // The newline after the value makes it match to its end, so "12.50" would not be found in
        // "12.500".
        EXPECT_NE(out.find("vantoro_target_loss_pct{scope=\"global\",target=\"T\"} " + want + "\n"), std::string::npos)
            << out;
        // Run for each value, which shows that the spellings of the non-finite ones are read by a
        // real parser too.
        expectPromtoolAccepts(api::metricsText(summary(true, std::nullopt, std::vector{target("T", "ok", 0, loss)})));
    }
}

TEST(MetricsText, TLSDaysOnlyFromOne) {
    // The limit lies between 0 and 1; -1 stands for a certificate that has already run out.
    const std::vector<std::pair<int, bool>> cases = {{-1, false}, {0, false}, {1, true}, {90, true}};
    for (const auto& [days, written] : cases) {
        SCOPED_TRACE(days);
        std::string out;
        api::writeTargetMetrics(out, "domestic", target("T", "ok", 0, 0, days));
        // Built for -1 and 0 as well, where the line must not be found.
        std::string line = "vantoro_tls_days_remaining{scope=\"domestic\",target=\"T\"} " + std::to_string(days) + "\n";
        EXPECT_EQ(out.find(line) != std::string::npos, written) << out;
        // The count also catches a TLS line with some other value, which the search above would
        // miss.
        EXPECT_EQ(lineCount(out), written ? 4u : 3u);
    }
}

TEST(MetricsEscapeLabel, Table) {
    // Only backslash, quote and newline change; tab, carriage return, braces and whole Chinese
    // characters pass through. 0xFF starts no sequence and becomes one replacement character. E4
    // B8 is a three-byte character without its last byte, and each of the two bytes is replaced by
    // itself.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"Baidu", "Baidu"},
        {"\\", "\\\\"},
        {"\"", "\\\""},
        {"\n", "\\n"},
        {"a\"b\\c\nd", "a\\\"b\\\\c\\nd"},
        // An escape already in the name is escaped again, not taken as one.
        {"\\n", "\\\\n"},
        {"\\\"", "\\\\\\\""},
        {"tab\there\rcr", "tab\there\rcr"},
        {"百度 {x=1}", "百度 {x=1}"},
        {"bad\xff byte", "bad\xEF\xBF\xBD byte"},
        {"cut \xe4\xb8", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(api::escapeLabel(in), want);
    }
    // Every awkward name still gives a page a scraper reads.
    std::vector<probe::TargetResult> targets;
    // The index makes each target name different, so no two samples are the same series, and it
    // gives the empty name some text: "" becomes "#0".
    for (const auto& c : cases)
        targets.push_back(target(c.first + "#" + std::to_string(targets.size()), "ok", 1));
    expectPromtoolAccepts(api::metricsText(summary(true, targets, std::nullopt)));
}

namespace {

// Two live sites with awkward names and one that refuses connections.
probe::Config metricsConfig(const kit::TempDir& dir, const kit::FakeHttp& site) {
    probe::Config c = probe::DefaultConfig();
    c.DataDir = dir.path();
    // The names hold a quote, a backslash and, for the site below, a newline, the three characters
    // a label has to escape.
    c.DomesticSites = {{"Local \"one\"", site.url("/a")}, {"Local\\two", site.url("/b")}};
    // Nothing is expected to listen on a free port, so the connection is refused at once and the
    // test need not wait for a timeout.
    c.GlobalSites = {{"Gone\nthree", "http://127.0.0.1:" + std::to_string(kit::FreePort()) + "/"}};
    // Without STUN servers, and with the address lookups pointed at the local site, these settings
    // name no host beyond loopback.
    c.STUNServers = {};
    c.PublicIPv4Endpoint = site.url("/ip");
    c.PublicIPv6Endpoint = site.url("/ip");
    return c;
}

// The API's own route table behind a real HTTP listener on loopback.
struct MetricsServer {
    explicit MetricsServer(std::shared_ptr<probe::Service> svc)
        : handler(api::NewHandler(std::move(svc))), http(routes(handler)) {}

    static httpd::Handler routes(std::shared_ptr<api::Handler> h) {
        auto router = std::make_shared<httpd::Router>();
        h->Register(*router);
        // The returned function shares ownership of the router, which would otherwise be gone when
        // routes returns.
        return [router](httpd::Request& r, httpd::ResponseWriter& w) { (*router)(r, w); };
    }
    std::string hostport() const { return "127.0.0.1:" + std::to_string(http.port()); }

    // Must stay above http: members are built in this order, and the routes need the handler. On
    // the way out the listener goes first, so no request meets a handler that is already
    // destroyed.
    std::shared_ptr<api::Handler> handler;
    kit::FakeHttp http;
};

// The newline in front ties the match to the start of a line, so a name inside a "# HELP" or "#
// TYPE" line does not count. The first line of the page cannot match, but that is a header anyway.
bool hasLine(const std::string& body, const std::string& prefix) {
    return body.find("\n" + prefix) != std::string::npos;
}

}  // namespace

TEST(MetricsRoute, AnswersTheCachedSummary) {
    kit::FakeHttp site([](httpd::Request&, httpd::ResponseWriter& w) { httpd::WriteText(w, 200, "ok\n"); });
    kit::TempDir dir;
    auto svc = probe::NewService(metricsConfig(dir, site));
    MetricsServer srv(svc);

    auto before = kit::Get(srv.hostport(), "/metrics");
    ASSERT_TRUE(before.ok()) << before.error().text();
    EXPECT_EQ(before->status, 200);
    EXPECT_EQ(before->header("content-type"), "text/plain; version=0.0.4");
    // The route passes the write counts, so their family is there from the start with a zero for
    // each file.
    EXPECT_EQ(before->body, kZeroText + kNoFailures);
    expectPromtoolAccepts(before->body);

    // The page before this step was the zero page; the refresh is what turns ready to 1.
    ASSERT_TRUE(svc->Refresh(base::Context::Background()).Ready);
    // The website refresh swaps its results into the cached summary.
    auto web = svc->RefreshWebsiteConnectivity(base::Context::Background());
    ASSERT_TRUE(web.Domestic.has_value() && web.Global.has_value());
    auto after = kit::Get(srv.hostport(), "/metrics");
    ASSERT_TRUE(after.ok()) << after.error().text();
    EXPECT_EQ(after->status, 200);
    const std::string& body = after->body;
    // Nothing is probed on a scrape: the page is the cached summary.
    EXPECT_EQ(body, api::metricsText(svc->GetSummary(), svc->components().writes.counts()));
    EXPECT_TRUE(hasLine(body, "vantoro_ready 1\n")) << body;
    // The name is escaped twice here, once for the page and once for C++: the page itself reads
    // target="Local \"one\"".
    EXPECT_TRUE(hasLine(body, "vantoro_target_up{scope=\"domestic\",target=\"Local \\\"one\\\"\"} 1\n")) << body;
    EXPECT_TRUE(hasLine(body, "vantoro_target_up{scope=\"domestic\",target=\"Local\\\\two\"} 1\n")) << body;
    EXPECT_TRUE(hasLine(body, "vantoro_target_up{scope=\"global\",target=\"Gone\\nthree\"} 0\n")) << body;
    // A refused connection shows in the up value alone; the loss stays at 0.00.
    EXPECT_TRUE(hasLine(body, "vantoro_target_loss_pct{scope=\"global\",target=\"Gone\\nthree\"} 0.00\n")) << body;
    // The brace limits the search to samples, as the HELP and TYPE lines of this family are on
    // each page. The sites are plain HTTP, so they have no certificate days to report.
    EXPECT_EQ(body.find("vantoro_tls_days_remaining{"), std::string::npos) << body;
    // A refresh does not probe the NAT type, so it still reads unreachable.
    EXPECT_TRUE(hasLine(body, "vantoro_nat_reachable 0\n")) << body;
    // 14 fixed lines, three targets with three lines each, two header lines of the counter family
    // and its seven files: 32.
    EXPECT_EQ(lineCount(body), 14u + 3 * 3 + 2 + 7);
    expectPromtoolAccepts(body);
    svc->Close();
}
TEST(MetricsRoute, AnyMethod) {
    kit::TempDir dir;
    kit::FakeHttp site([](httpd::Request&, httpd::ResponseWriter& w) { httpd::WriteText(w, 200, "ok\n"); });
    // No refresh is run in this test, so the page stays the zero page and each method can be
    // compared with the same text.
    auto svc = probe::NewService(metricsConfig(dir, site));
    MetricsServer srv(svc);
    for (std::string method : {"GET", "POST", "PUT", "DELETE"}) {
        SCOPED_TRACE(method);
        kit::HttpRequest req;
        req.method = method;
        req.target = "/metrics";
        // The other methods send a body as well, which must neither be refused nor change the
        // answer.
        if (method != "GET")
            req.body = "ignored";
        auto r = kit::Http(srv.hostport(), req);
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->header("content-type"), "text/plain; version=0.0.4");
        EXPECT_EQ(r->body, kZeroText + kNoFailures);
    }
    svc->Close();
}
