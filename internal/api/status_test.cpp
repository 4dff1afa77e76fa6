// The status routes of the built server over real HTTP: the JSON answer form,
// method checks, what is not an API route, the status history's limit and the
// settings route with its body rules and hidden secrets.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/body.hpp"
#include "api/handler.hpp"
#include "base/json.hpp"
#include "kit/kit.hpp"

using namespace kit;

namespace {

// The target goes through unchanged, so callers write percent-escapes and query strings
// themselves. With no body argument the request carries an empty body, which the settings route
// treats differently from "{}".
HttpResponse call(ServerProc& s, const std::string& method, const std::string& target, const std::string& body = "") {
    return Call(s, method, target, body);
}

// A body that does not decode is recorded as a failure without ending the test; the caller then
// goes on with a default-constructed document, so further mismatches may follow from the first
// one.
base::Json parse(const HttpResponse& r) {
    auto j = base::DecodeJSON(r.body);
    EXPECT_TRUE(j.ok()) << r.body;
    return j.ok() ? *j : base::Json();
}

void expectJSONAnswer(const HttpResponse& r) {
    EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
    // A fatal check here leaves only this helper, not the calling test. It has to come before
    // back() and size() - 1, neither of which works on an empty body.
    ASSERT_FALSE(r.body.empty());
    EXPECT_EQ(r.body.back(), '\n');
    // The first newline must also be the last byte. Together with the check above, this rules out
    // indented output and a second document after the first.
    EXPECT_EQ(r.body.find('\n'), r.body.size() - 1) << "one compact document: " << r.body;
}

// A server shared by the tests that change nothing.
class StatusRoutes : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so all its tests meet the same process and the
    // same stored results. POST run requests replace those results; a test should therefore
    // compare against answers it fetched itself, not against values left by another test.
    static void SetUpTestSuite() {
        server = new ServerProc;
        ASSERT_TRUE(server->proc().running()) << server->proc().output();
        ASSERT_TRUE(Eventually(
            [] {
                // While the process is starting a request may fail outright, so the result is
                // tested before its body is read. Waiting for ready rather than for any answer
                // means the first collection is done before the summary is compared.
                auto h = server->get("/healthz");
                return h.ok() && h->body.find("\"ready\":true") != std::string::npos;
            },
            10s));
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    // Static because GoogleTest builds a new fixture object for each test, while the suite-wide
    // set-up and tear-down run without any object.
    static ServerProc* server;
};
ServerProc* StatusRoutes::server = nullptr;

}  // namespace

TEST_F(StatusRoutes, MethodsAreCheckedExactly) {
    struct Case {
        const char* method;
        const char* path;
        int status;
    };
    // Three kinds of route show up here. The run routes take POST alone, the settings route
    // refuses DELETE and PATCH, and the read routes answer whatever the method. Names are compared
    // by case, so "post" and "put" get 405. PUT and POST on settings are absent because the empty
    // body sent by this loop would give 400; BodyRules covers them.
    const Case cases[] = {
        {"GET", "/api/v1/probe/run", 405},
        {"PUT", "/api/v1/probe/run", 405},
        {"post", "/api/v1/probe/run", 405},
        {"GET", "/api/v1/connectivity/websites/run", 405},
        {"DELETE", "/api/v1/connectivity/websites/run", 405},
        {"DELETE", "/api/v1/settings", 405},
        {"PATCH", "/api/v1/settings", 405},
        {"put", "/api/v1/settings", 405},
        {"POST", "/api/v1/probe/run", 200},
        {"POST", "/api/v1/connectivity/websites/run", 200},
        {"GET", "/healthz", 200},
        {"POST", "/healthz", 200},
        {"DELETE", "/api/v1/summary", 200},
        {"PUT", "/api/v1/connectivity/websites", 200},
        {"POST", "/api/v1/network", 200},
        {"DELETE", "/api/v1/timeseries", 200},
        {"GET", "/api/v1/settings", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        auto r = call(*server, c.method, c.path);
        EXPECT_EQ(r.status, c.status);
        expectJSONAnswer(r);
        EXPECT_EQ(r.header("allow"), "");
        if (c.status == 405) {
            EXPECT_EQ(r.body, "{\"error\":\"method not allowed\"}\n");
        }
    }
}

TEST_F(StatusRoutes, HealthSummaryAndItsHalves) {
    auto h = call(*server, "GET", "/healthz");
    // The time differs from run to run, so the body is matched against a pattern. The rest is
    // literal, which also pins the key order and the closing newline.
    EXPECT_TRUE(Like(h.body, "{\"ready\":true,\"status\":\"ok\",\"time\":\"####-##-## ##:##:##\"}\n")) << h.body;

    auto sum = call(*server, "GET", "/api/v1/summary");
    EXPECT_EQ(sum.status, 200);
    expectJSONAnswer(sum);
    auto s = parse(sum);
    std::vector<std::string> keys;
    // Keys are gathered in document order, so the comparison below checks their order as well as
    // their presence. The expected order is not alphabetical; a JSON type that sorts its keys
    // would fail here.
    for (auto it = s.begin(); it != s.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"generated_at", "refresh_interval_sec", "ready", "website_connectivity",
                                              "network_info"}));

    // Nothing refreshes between these reads, so each half is the summary's own.
    auto web = call(*server, "GET", "/api/v1/connectivity/websites");
    expectJSONAnswer(web);
    EXPECT_EQ(parse(web), s["website_connectivity"]);
    auto net = call(*server, "GET", "/api/v1/network");
    expectJSONAnswer(net);
    EXPECT_EQ(parse(net), s["network_info"]);
    EXPECT_TRUE(parse(net).contains("nat"));
}

TEST_F(StatusRoutes, RefreshRoutesAnswerWhatTheyStored) {
    auto run = call(*server, "POST", "/api/v1/probe/run");
    EXPECT_EQ(run.status, 200);
    expectJSONAnswer(run);
    auto ran = parse(run);
    EXPECT_EQ(ran["ready"], true);
    // The whole documents are compared, time stamps included, so the read has to return the stored
    // result and not collect again.
    EXPECT_EQ(parse(call(*server, "GET", "/api/v1/summary")), ran);

    // This route answers with the website half alone, without the summary's wrapper, hence a
    // different set of keys from the run above.
    auto web = call(*server, "POST", "/api/v1/connectivity/websites/run");
    EXPECT_EQ(web.status, 200);
    auto w = parse(web);
    std::vector<std::string> keys;
    for (auto it = w.begin(); it != w.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"generated_at", "domestic_status", "global_status", "domestic", "global"}));
}

// The summary's answer is encoded once per change: every kind of store must show.
TEST_F(StatusRoutes, SummaryShowsEveryStore) {
    // The answer is thrown away on purpose: the read makes sure an encoded summary exists before
    // the first store. Without it the later reads could pass even if a store failed to replace a
    // kept answer.
    call(*server, "GET", "/api/v1/summary");  // encoded and kept
    std::this_thread::sleep_for(1100ms);      // new stamps differ from the kept ones
    auto w = parse(call(*server, "POST", "/api/v1/connectivity/websites/run"));
    auto s = parse(call(*server, "GET", "/api/v1/summary"));
    EXPECT_EQ(s["website_connectivity"], w);
    // A run of one half also moves the summary's own stamp, not just the stamp inside that half.
    EXPECT_EQ(s["generated_at"], w["generated_at"]);

    // This store changes only the nat object nested in network_info, the smallest change that must
    // still replace the kept summary.
    auto nat = parse(call(*server, "POST", "/api/v1/network/nat/run"));
    EXPECT_FALSE(nat.value("generated_at", "").empty()) << nat;
    EXPECT_EQ(parse(call(*server, "GET", "/api/v1/summary"))["network_info"]["nat"], nat);

    // Stamps count whole seconds, so a pause of 1.1 s guarantees a new one. Without it a stale
    // summary could carry the same stamps as the new run and pass unnoticed.
    std::this_thread::sleep_for(1100ms);
    auto ran = parse(call(*server, "POST", "/api/v1/probe/run"));
    EXPECT_EQ(parse(call(*server, "GET", "/api/v1/summary")), ran);
}

TEST_F(StatusRoutes, OtherPathsReachTheStaticFiles) {
    // The files are written while the server is already running, so they must be looked up at
    // request time. Three of them sit under names that are routes without the trailing slash:
    // "/healthz" is the route, "/healthz/" is a directory whose index.html is served.
    server->dir().write("web/api/v1/summary/index.html", "static summary dir\n");
    server->dir().write("web/api/v1/nope", "static nope\n");
    server->dir().write("web/healthz/index.html", "static health dir\n");
    server->dir().write("web/api/v1/settings/index.html", "static settings dir\n");
    struct Case {
        const char* path;
        const char* body;
    };
    const Case cases[] = {
        {"/api/v1/summary/", "static summary dir\n"},
        {"/api/v1/nope", "static nope\n"},
        {"/healthz/", "static health dir\n"},
        {"/api/v1/settings/", "static settings dir\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = call(*server, "GET", c.path);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.body);
    }
    // Unregistered and missing: the file server's own answer, not a JSON error.
    auto missing = call(*server, "GET", "/api/v1/not-a-route");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body.find("\"error\""), std::string::npos) << missing.body;
}

namespace {

std::string historyFile(int points) {
    base::Json list = base::Json::array();
    for (int i = 1; i <= points; ++i) {
        base::Json p = base::Json::object();
        p["timestamp"] = "2024-05-01 08:00:00";
        // The index doubles as the point's identity: historyFile(3) holds points 1, 2 and 3,
        // oldest first. Tests can then name the points they expect, since the timestamp text is
        // the same for all of them.
        p["unix_ms"] = i;
        p["domestic_status"] = "ok";
        p["global_status"] = "ok";
        p["target_latency_ms"] = base::Json::object();
        p["target_loss_pct"] = base::Json::object();
        list.push_back(p);
    }
    return list.dump();
}

// The unix_ms of the points an answer holds.
std::vector<std::int64_t> pointIDs(const HttpResponse& r) {
    std::vector<std::int64_t> ids;
    auto j = parse(r);
    // A null answer, or one that did not decode, gives an empty list, so the caller fails on a
    // comparison instead of on a bad access.
    if (!j.is_array())
        return ids;
    for (const auto& p : j)
        ids.push_back(p["unix_ms"].get<std::int64_t>());
    return ids;
}

// Both ends are included: range(1, 3) is 1, 2, 3. A start above the end gives an empty list.
std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> v;
    for (auto i = from; i <= to; ++i)
        v.push_back(i);
    return v;
}

}  // namespace

// The file holds 350 points, more than the default answer of 300, so the default, a smaller limit,
// a larger one and "everything" can all be told apart.
TEST(StatusTimeseries, LimitPicksTheNewestPointsOldestFirst) {
    TempDir data;
    data.write("timeseries.json", historyFile(350));
    // The history must be on disk before the server starts. The directory is declared first and so
    // outlives the server, which is destroyed before it.
    ServerProc s({.env = {{"DATA_DIR", data.path()}}});
    ASSERT_TRUE(s.proc().running()) << s.proc().output();
    ASSERT_TRUE(Eventually([&] { return s.get("/healthz")->body.find("\"ready\":true") != std::string::npos; }, 10s));
    // The start-up collection adds one point of its own right after it stored.
    Eventually([&] { return pointIDs(call(s, "GET", "/api/v1/timeseries?limit=1")) != std::vector<std::int64_t>{350}; },
               2s);
    auto all = range(1, 350);
    auto newest = pointIDs(call(s, "GET", "/api/v1/timeseries?limit=1"));
    ASSERT_EQ(newest.size(), 1u);
    // The wait above may run out without a new point, so both outcomes are accepted. If the newest
    // is still 350, the expected list stays at 350 entries; otherwise the extra point's id, which
    // cannot be known beforehand, is taken from the answer and makes it 351.
    if (newest[0] != 350)
        all.push_back(newest[0]);
    // Takes the tail of the list, keeping oldest first. For n = 5 that is 346 to 350, or 347 to
    // 350 and the extra point. n must not exceed the list's size, or the iterator would start
    // before its beginning.
    auto newestOf = [&](std::size_t n) { return std::vector<std::int64_t>(all.end() - n, all.end()); };

    struct Case {
        const char* query;
        std::size_t count;
    };
    // Text that is not a whole number, zero and negatives fall back to 300. A number too large for
    // the integer type still counts as large and returns everything, while one too far below zero
    // counts as negative. An encoded plus sign is accepted, leading zeros are dropped, and the
    // first of two limits wins. 300 is only the default, not a ceiling.
    const Case cases[] = {
        {"", 300},
        {"?limit=", 300},
        {"?limit=abc", 300},
        {"?limit=0", 300},
        {"?limit=-5", 300},
        {"?limit=%205", 300},
        {"?limit=5x", 300},
        {"?limit=5", 5},
        {"?limit=%2B7", 7},
        {"?limit=+7", 300},  // "+" in a query is a blank
        {"?limit=007", 7},
        {"?limit=5&limit=9", 5},
        {"?limit=301", 301},
        {"?limit=100000", all.size()},
        {"?limit=99999999999999999999", all.size()},
        {"?limit=-99999999999999999999", 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto r = call(s, "GET", std::string("/api/v1/timeseries") + c.query);
        EXPECT_EQ(r.status, 200);
        expectJSONAnswer(r);
        EXPECT_EQ(pointIDs(r), newestOf(c.count));
    }
}

TEST(StatusTimeseries, FewerPointsThanTheLimit) {
    TempDir data;
    data.write("timeseries.json", historyFile(3));
    ServerProc s({.env = {{"DATA_DIR", data.path()}}});
    ASSERT_TRUE(s.proc().running()) << s.proc().output();
    auto ids = pointIDs(call(s, "GET", "/api/v1/timeseries?limit=5"));
    // Three stored points, and perhaps the start-up collection's own.
    ASSERT_GE(ids.size(), 3u);
    // There is no wait for readiness here, so the start-up point may or may not be in yet; three
    // and four points are both right.
    ASSERT_LE(ids.size(), 4u);
    // Stored points come first and in order, whether or not a fourth follows. The size check above
    // keeps begin() + 3 inside the list.
    EXPECT_EQ(std::vector<std::int64_t>(ids.begin(), ids.begin() + 3), range(1, 3));
}

TEST(StatusTimeseries, NoPointsIsNull) {
    // A service that has not collected yet, over the same routes.
    TempDir data;
    auto cfg = probe::DefaultConfig();
    // An empty directory leaves no history to load, and nothing here asks the service to collect,
    // so the series stays empty for the whole test.
    cfg.DataDir = data.path();
    auto service = probe::NewService(cfg);
    auto handler = api::NewHandler(service);
    httpd::Router router;
    handler->Register(router);
    {
        // The inner block ends the HTTP front before the service is closed, so no request can
        // reach a closed service. The lambda holds the router by reference, which is fine as the
        // router outlives the block.
        FakeHttp srv([&](httpd::Request& r, httpd::ResponseWriter& w) { router(r, w); });
        for (const char* q : {"", "?limit=5", "?limit=0"}) {
            SCOPED_TRACE(q);
            auto r = Get("127.0.0.1:" + std::to_string(srv.port()), std::string("/api/v1/timeseries") + q);
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(r->status, 200);
            // An empty series is the JSON value null, not an empty array, and the limit makes no
            // difference. Clients have to handle both forms.
            EXPECT_EQ(r->body, "null\n");
            EXPECT_EQ(r->header("content-type"), "application/json; charset=utf-8");
        }
    }
    service->Close();
}

namespace {

// Reads the saved file directly, past the API, so a test can see what was stored as opposed to
// what is shown.
std::string settingsFile(ServerProc& s) {
    return s.dir().read("data/settings.json");
}

}  // namespace

TEST(StatusSettings, BodyRules) {
    ServerProc s;
    ASSERT_TRUE(s.proc().running()) << s.proc().output();

    // An object of exactly n bytes: {"bark_group":"xxx..."}.
    auto sized = [](std::size_t n) {
        // The fixed parts take 15 and 2 bytes, so the filler is n - 17 characters: 262127 for a
        // body of 262144. n must be at least 17, as the subtraction is unsigned and would wrap.
        const std::string head = "{\"bark_group\":\"", tail = "\"}";
        return head + std::string(n - head.size() - tail.size(), 'x') + tail;
    };
    // The cases below spell the sizes out as numbers. If the limit constant changes, this stops
    // the test before those cases fail for a less obvious reason.
    ASSERT_EQ(sized(api::kSettingsBodyLimit).size(), 262144u);

    struct Case {
        const char* name;
        std::string body;
        int status;
        const char* group;  // bark_group after an accepted body
    };
    // Only the first JSON value counts, and it must end within the limit. One byte over cuts the
    // closing brace off and gives 400, whereas a short object followed by 262144 blanks is
    // accepted because it was complete long before the cut. A null group means the stored text is
    // not compared.
    const std::vector<Case> cases = {
        {"empty object", "{}", 200, ""},
        {"known key", "{\"bark_group\":\"g1\"}", 200, "g1"},
        {"keys in any case", "{\"BARK_Group\":\"g2\"}", 200, "g2"},
        {"unknown keys ignored", "{\"no_such_key\":[1,2],\"bark_group\":\"g3\"}", 200, "g3"},
        {"first value only", "{\"bark_group\":\"g4\"} {\"bark_group\":\"g5\"}", 200, "g4"},
        {"trailing garbage", "{\"bark_group\":\"g6\"}garbage", 200, "g6"},
        {"exactly the limit", sized(262144), 200, nullptr},
        {"complete value, then bytes past the limit", "{\"bark_group\":\"g7\"}" + std::string(262144, ' ') + "x", 200,
         "g7"},
        {"one byte over the limit", sized(262145), 400, nullptr},
        {"empty body", "", 400, nullptr},
        {"blank body", "   ", 400, nullptr},
        {"not JSON", "bark_group=x", 400, nullptr},
        {"cut object", "{\"bark_group\":\"x\"", 400, nullptr},
        {"number for text", "{\"bark_group\":5}", 400, nullptr},
        {"text for a number", "{\"refresh_interval_sec\":\"30\"}", 400, nullptr},
        {"fraction for an integer", "{\"refresh_interval_sec\":1.5}", 400, nullptr},
        {"text for a flag", "{\"bark_enabled\":\"true\"}", 400, nullptr},
        {"object for a list", "{\"domestic_sites\":{}}", 400, nullptr},
        {"array document", "[]", 400, nullptr},
        {"number document", "5", 400, nullptr},
    };
    // One server takes both rounds, so settings carry over. The PUT round last stores "g7"; the
    // POST round then opens with "{}" and expects an empty group, which shows that a missing key
    // resets its field instead of keeping the old value.
    for (const auto& method : {"PUT", "POST"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(method) + " " + c.name);
            auto r = call(s, method, "/api/v1/settings", c.body);
            EXPECT_EQ(r.status, c.status) << r.body.substr(0, 200);
            expectJSONAnswer(r);
            if (c.status == 400) {
                EXPECT_EQ(r.body, "{\"error\":\"invalid payload\"}\n");
                // A refused body brings back no settings, so there is nothing to compare with a
                // later read.
                continue;
            }
            auto j = parse(r);
            EXPECT_TRUE(j.contains("refresh_interval_sec"));
            if (c.group) {
                EXPECT_EQ(j["bark_group"], c.group);
            }
            // The answer is what a later read shows.
            EXPECT_EQ(parse(call(s, "GET", "/api/v1/settings")), j);
        }
    }
}

TEST(StatusSettings, AnswersEscapeMarkupCharacters) {
    ServerProc s({.env = {{"DOMESTIC_SITES", "A<b>&c|http://127.0.0.1:1/"}}});
    ASSERT_TRUE(s.proc().running()) << s.proc().output();
    auto r = call(s, "GET", "/api/v1/settings");
    // The raw text is searched because decoding would turn the escapes back into the characters
    // and hide the difference. The name is the part of the site entry before the "|".
    EXPECT_NE(r.body.find("\"name\":\"A\\u003cb\\u003e\\u0026c\""), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find('<'), std::string::npos);

    auto put = call(s, "PUT", "/api/v1/settings", "{\"bark_group\":\"<g>\"}");
    EXPECT_EQ(put.status, 200);
    EXPECT_NE(put.body.find("\"bark_group\":\"\\u003cg\\u003e\""), std::string::npos) << put.body;
    EXPECT_EQ(put.body.find('<'), std::string::npos);
    EXPECT_EQ(put.body.find('>'), std::string::npos);
}

TEST(StatusSettings, SecretsAreNeverShown) {
    ServerProc s;
    ASSERT_TRUE(s.proc().running()) << s.proc().output();

    auto get = [&] { return parse(call(s, "GET", "/api/v1/settings")); };
    // Nothing stored: nothing to hide.
    EXPECT_EQ(get()["bark_device_key"], "");
    EXPECT_EQ(get()["pushplus_token"], "");

    struct Step {
        const char* name;
        std::string body;
        const char* shownKey;
        const char* shownToken;
        const char* storedKey;
        const char* storedToken;
    };
    // The order matters, as each step starts from what the one before stored. Exactly eight
    // asterisks mean "keep the stored value", and with nothing stored they keep it empty rather
    // than being saved themselves. Seven asterisks are an ordinary new value. A missing key clears
    // like an empty one, so a client must send the mask back to keep a secret.
    const std::vector<Step> steps = {
        {"set both", R"({"bark_device_key":"key-123","pushplus_token":"tok-456"})", "********", "********", "key-123",
         "tok-456"},
        {"mask sent back keeps both", R"({"bark_device_key":"********","pushplus_token":"********","bark_group":"g"})",
         "********", "********", "key-123", "tok-456"},
        {"new key, mask keeps token", R"({"bark_device_key":"key-789","pushplus_token":"********"})", "********",
         "********", "key-789", "tok-456"},
        {"empty clears the key, mask keeps token", R"({"bark_device_key":"","pushplus_token":"********"})", "",
         "********", "", "tok-456"},
        {"mask with nothing stored stays empty", R"({"bark_device_key":"********","pushplus_token":""})", "", "", "",
         ""},
        {"set both again", R"({"bark_device_key":"k2","pushplus_token":"t2"})", "********", "********", "k2", "t2"},
        {"absent keys clear", R"({})", "", "", "", ""},
        {"near-mask text is a new value", R"({"bark_device_key":"*******"})", "********", "", "*******", ""},
    };
    for (const auto& st : steps) {
        SCOPED_TRACE(st.name);
        auto r = call(s, "PUT", "/api/v1/settings", st.body);
        // Fatal, because a refused step would leave the wrong starting point for all steps after
        // it.
        ASSERT_EQ(r.status, 200) << r.body;
        auto answer = parse(r);
        EXPECT_EQ(answer["bark_device_key"], st.shownKey);
        EXPECT_EQ(answer["pushplus_token"], st.shownToken);
        // The answer to the PUT and a fresh read are checked separately, so masking has to hold on
        // both paths.
        auto shown = get();
        EXPECT_EQ(shown["bark_device_key"], st.shownKey);
        EXPECT_EQ(shown["pushplus_token"], st.shownToken);
        // The file keeps the real values for the notification channels.
        auto file = base::DecodeJSON(settingsFile(s));
        ASSERT_TRUE(file.ok()) << settingsFile(s);
        EXPECT_EQ((*file)["bark_device_key"], st.storedKey);
        EXPECT_EQ((*file)["pushplus_token"], st.storedToken);
    }
    // The real values never leave through the answers.
    EXPECT_EQ(call(s, "GET", "/api/v1/settings").body.find("k2"), std::string::npos);
}

TEST(StatusQueryValues, RangeLimitAndSince) {
    struct RangeCase {
        const char* text;
        std::int64_t seconds;  // 0: no range
    };
    // A fixed set of spellings, not a general duration format: "30m" is well formed but refused,
    // and case and surrounding blanks count.
    const RangeCase ranges[] = {{"1m", 60}, {"5m", 300}, {"15m", 900}, {"1h", 3600}, {"6h", 21600}, {"24h", 86400},
                                {"", 0},    {"1H", 0},   {"30m", 0},   {" 1h", 0},   {"1h ", 0},    {"24", 0}};
    for (const auto& c : ranges) {
        SCOPED_TRACE(c.text);
        auto r = api::parseTrafficRange(c.text);
        EXPECT_EQ(r ? r->count() : 0, c.seconds);
    }

    struct IntCase {
        const char* text;
        std::int64_t since;                  // events route
        std::optional<std::int64_t> replay;  // event stream
        std::int64_t appLimit;               // app-traffic routes, default 1440
    };
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const std::int64_t min = std::numeric_limits<std::int64_t>::min();
    // The same text means different things to the three readers. For one above the largest value,
    // sinceValue stops at the maximum, sinceForReplay gives nothing and appTrafficLimit falls back
    // to 1440. Negatives are kept by the first only. "0" is a real replay position, distinct from
    // no value, but not a usable limit. The largest value itself passes through all three.
    const IntCase ints[] = {
        {"", 0, std::nullopt, 1440},
        {"0", 0, 0, 1440},
        {"7", 7, 7, 7},
        {"+7", 7, 7, 7},
        {"-1", -1, std::nullopt, 1440},
        {"abc", 0, std::nullopt, 1440},
        {"7 ", 0, std::nullopt, 1440},
        {"0x10", 0, std::nullopt, 1440},
        {"1_000", 0, std::nullopt, 1440},
        {"9223372036854775807", max, max, max},
        {"9223372036854775808", max, std::nullopt, 1440},
        {"-9223372036854775808", min, std::nullopt, 1440},
        {"-9223372036854775809", min, std::nullopt, 1440},
        {"99999999999999999999999", max, std::nullopt, 1440},
    };
    for (const auto& c : ints) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(api::sinceValue(c.text), c.since);
        EXPECT_EQ(api::sinceForReplay(c.text), c.replay);
        EXPECT_EQ(api::appTrafficLimit(c.text, 1440), c.appLimit);
    }
}

TEST(StatusBodies, AValueCutByTheLimitFails) {
    struct Case {
        const char* text;  // what was read within the limit
        bool more;         // the body went on past it
        bool ok;
    };
    // A value passes only if what was read proves it has ended. "123" with more to come could be
    // the start of 1234 and fails; "123 " passes because the blank ends it, and so does "123" when
    // the body stops there. Blank or empty text holds no value and fails in either case.
    const Case cases[] = {
        {"{\"a\":1}", true, true},  // an object ends at its brace
        {"[1,2]", true, true},
        {"{\"a\":1", true, false},
        {"123", true, false},  // the number may go on
        {"123 ", true, true},
        {"123", false, true},
        {"\"abc\"", true, false},  // a string's end shows only
                                   // with the next byte
        {"\"abc\" ", true, true},
        {"true", true, false},
        {"  ", true, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.more ? " +more" : ""));
        EXPECT_EQ(api::decodeFirstJSONWithin(c.text, c.more).ok(), c.ok);
    }
}
