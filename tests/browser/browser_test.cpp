// The web page as the owner sees it: a headless Chromium, driven through
// chromedriver on loopback, opens the page of the built server and shows the
// summary that arrived on the event stream.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "base/json.hpp"
#include "kit/kit.hpp"

using namespace kit;

namespace {

std::string which(const std::string& prog) {
    std::string out = ShOut("command -v " + prog + " 2>/dev/null");
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// A small WebDriver client over chromedriver's HTTP interface.
class Driver {
public:
    Driver(const std::string& chromium, const std::string& chromedriver, const std::string& profile)
        : port_(FreePort()) {
        Process::Options o;
        o.args = {chromedriver, "--port=" + std::to_string(port_), "--allowed-ips=127.0.0.1"};
        proc_ = std::make_unique<Process>(o);
        ready_ = Eventually([&] { return Get(hostport(), "/status").ok(); }, 15s);
        if (!ready_)
            return;
        base::Json caps = {{"capabilities",
                            {{"alwaysMatch",
                              {{"browserName", "chrome"},
                               {"goog:chromeOptions",
                                {{"binary", chromium},
                                 {"args",
                                  {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                                   "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                   "--disable-dev-shm-usage", "--user-data-dir=" + profile}}}}}}}}};
        auto r = call("POST", "/session", caps);
        if (r.contains("value") && r["value"].is_object() && r["value"].contains("sessionId"))
            session_ = r["value"]["sessionId"].get<std::string>();
        else
            error_ = r.dump();
    }
    ~Driver() {
        if (!session_.empty())
            call("DELETE", "/session/" + session_, nullptr);
        proc_->signal(SIGTERM);
        proc_->wait(5000ms);
    }
    bool ok() const { return ready_ && !session_.empty(); }
    std::string error() const { return ready_ ? error_ : "chromedriver did not answer\n" + proc_->output(); }

    void open(const std::string& url) { call("POST", "/session/" + session_ + "/url", {{"url", url}}); }
    // The value a script returns in the page.
    base::Json eval(const std::string& script) {
        auto r =
            call("POST", "/session/" + session_ + "/execute/sync", {{"script", script}, {"args", base::Json::array()}});
        return r.contains("value") ? r["value"] : base::Json();
    }

private:
    std::string hostport() const { return "127.0.0.1:" + std::to_string(port_); }
    base::Json call(const std::string& method, const std::string& path, const base::Json& body) {
        HttpRequest req;
        req.method = method;
        req.target = path;
        req.timeout = 60s;
        if (!body.is_null()) {
            req.body = body.dump();
            req.headers.push_back({"Content-Type", "application/json"});
        }
        auto r = Http(hostport(), req);
        if (!r.ok())
            return base::Json{{"transport_error", r.error().text()}};
        auto j = base::DecodeJSON(r->body);
        return j.ok() ? *j : base::Json{{"body", r->body}};
    }

    int port_;
    std::unique_ptr<Process> proc_;
    bool ready_ = false;
    std::string session_;
    std::string error_;
};

std::string summaryTime(Driver& d) {
    auto v = d.eval(
        "const e = document.getElementById('summary-time');"
        "return e ? e.textContent + '|' + (e.dataset.ready || '') : 'missing';");
    return v.is_string() ? v.get<std::string>() : v.dump();
}

}  // namespace

TEST(BrowserPage, ShowsTheSummaryFromTheEventStream) {
    const std::string chromium = which("chromium");
    const std::string chromedriver = which("chromedriver");
    ASSERT_FALSE(chromium.empty() || chromedriver.empty())
        << "this test needs Chromium and chromedriver (Debian packages chromium and chromium-driver; "
           "scripts/install-deps installs them)";

    ServerProc s;
    ASSERT_TRUE(s.proc().running()) << s.proc().output();
    // The page as shipped, in place of the kit's placeholder.
    ASSERT_EQ(Sh("cp -r '" + SourceDir() + "/web/.' '" + s.dir().file("web") + "/'"), 0);
    ASSERT_TRUE(Eventually([&] { return s.get("/healthz")->body.find("\"ready\":true") != std::string::npos; }, 10s));
    auto sum = s.get("/api/v1/summary");
    ASSERT_TRUE(sum.ok());
    auto first = base::DecodeJSON(sum->body);
    ASSERT_TRUE(first.ok());
    const std::string firstAt = (*first)["generated_at"].get<std::string>();

    TempDir profile;
    Driver d(chromium, chromedriver, profile.path());
    ASSERT_TRUE(d.ok()) << d.error();
    d.open("http://" + s.hostport() + "/");

    std::string shown;
    EXPECT_TRUE(Eventually(
        [&] {
            shown = summaryTime(d);
            return shown == firstAt + " · ready|true";
        },
        20s))
        << "summary-time shows: " << shown;

    // A new summary reaches the open page without a reload. The time stamps
    // have whole seconds: wait until the next one differs.
    ASSERT_TRUE(Eventually(
        [&] {
            auto h = s.get("/healthz");
            return h.ok() && h->body.find(firstAt) == std::string::npos;
        },
        5s));
    auto run = s.request({.method = "POST", .target = "/api/v1/probe/run"});
    ASSERT_TRUE(run.ok());
    auto second = base::DecodeJSON(run->body);
    ASSERT_TRUE(second.ok());
    const std::string secondAt = (*second)["generated_at"].get<std::string>();
    ASSERT_NE(secondAt, firstAt);
    EXPECT_TRUE(Eventually(
        [&] {
            shown = summaryTime(d);
            return shown == secondAt + " · ready|true";
        },
        20s))
        << "summary-time shows: " << shown;
    // The health poll still runs beside the stream.
    auto health = d.eval("return document.getElementById('health').textContent;");
    EXPECT_EQ(health, "ready");
}
