// Choosing the server of a domestic broadband test, against a stand-in
// speed-test network, fake list mirrors and fixture egress results.
#include "probe/speed/stselect.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "kit/kit.hpp"
#include "kit/logcapture.hpp"
#include "probe/core/types.hpp"
#include "probe/net/egress.hpp"
#include "probe/speed/broadband.hpp"
#include "stfakes.hpp"

namespace {

using namespace std::chrono_literals;
using probe::speedtest::Server;

// The network's server lists, answering from the nodes of net; each kind of
// question (keyword, location, id) can be slowed or failed on its own.
struct Lists {
    // Declared before the references below, which bind to its members as the struct is built, so
    // this order has to stay.
    stfakes::Network net;
    // References rather than copies: a test that writes `lists.keywordStatus = 502` changes the
    // running network. They are atomics because a test may change them after start(), while the
    // network is answering, as the candidate tests do with idStatus.
    std::atomic<int>& keywordStatus = net.keywordStatus;
    std::atomic<int>& locationStatus = net.locationStatus;
    std::atomic<int>& idStatus = net.idStatus;
    std::atomic<int>& keywordDelayMs = net.keywordDelayMs;
    std::atomic<int>& locationDelayMs = net.locationDelayMs;

    // Gives the node a loopback address of its own, so addr must differ between the nodes of one
    // test: addr 51 becomes 127.0.0.51. The returned reference is for settings such as
    // latencyStatus or country. Tests keep several of these while they add more nodes, so net must
    // not move its nodes.
    stfakes::Node& add(const std::string& id, const std::string& sponsor, int latencyMs, int addr) {
        auto& n = net.add(id, sponsor, "127.0.0." + std::to_string(addr));
        n.latency = std::chrono::milliseconds(latencyMs);
        return n;
    }
    // Called after the test's nodes have been added and set up; only the atomics above are changed
    // later.
    void start() { net.start(); }
    // The servers asked for by id, in order.
    std::vector<std::string> idsAsked() {
        // Works from the request targets the network recorded: "/api/ios-config.php?serverid=3633"
        // yields "3633", and other questions are passed over. Repeats are kept, so the size of the
        // result counts requests and not distinct servers.
        std::vector<std::string> out;
        const std::string prefix = "/api/ios-config.php?serverid=";
        for (auto& t : net.asked())
            if (t.starts_with(prefix))
                out.push_back(t.substr(prefix.size()));
        return out;
    }
};

// Step reports collected from the context.
struct Steps {
    // Guards lines, since raced strategies may report from threads other than the one that reads
    // the steps.
    std::mutex mu;
    std::vector<std::string> lines;
    // The reporter keeps a bare this, so the Steps object must outlive the returned context and
    // all work still running under it. Passing a parent keeps that parent's cancellation.
    base::ContextPtr ctx(const base::ContextPtr& parent = base::Context::Background()) {
        return probe::withStepReporter(
            parent, [this](const std::string& stage, const std::string& status, const std::string& msg) {
                std::lock_guard lk(mu);
                // One flat line per report, such as "node_selection|info|...", which is the form
                // has() and the pattern checks on all() expect.
                lines.push_back(stage + "|" + status + "|" + msg);
            });
    }
    // Compares whole lines, so the message has to be exact. Messages with a varying part, such as
    // a latency, are matched with a pattern against all() instead.
    bool has(const std::string& line) {
        std::lock_guard lk(mu);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::string all() {
        std::lock_guard lk(mu);
        std::string s;
        for (auto& l : lines)
            s += l + "\n";
        return s;
    }
};

// The coordinates stay empty by default, so a server built here counts as Chinese through its
// country alone unless a test gives a position.
Server server(std::string sponsor, std::string name, std::string country = "China", std::string lat = "",
              std::string lon = "") {
    Server s;
    s.sponsor = std::move(sponsor);
    s.name = std::move(name);
    s.country = std::move(country);
    s.lat = std::move(lat);
    s.lon = std::move(lon);
    return s;
}

// Chinese and English names, the short form CMCC, and names with surrounding blanks or extra words
// all reduce to one of the three carrier words. A generic word is not enough: "Mobile" alone gives
// empty, as does a broadband name without a mainland carrier.
TEST(CarrierWords, NormaliseAndMatch) {
    const std::vector<std::pair<std::string, std::string>> names = {
        {"China Mobile", "移动"},
        {"中国联通", "联通"},
        {"CHINANET 电信", "电信"},
        {"Hong Kong Broadband", ""},
        {"  China Unicom  ", "联通"},
        {"CMCC", "移动"},
        {"China Telecom", "电信"},
        {"", ""},
        {"Mobile", ""},
    };
    for (const auto& [in, want] : names)
        EXPECT_EQ(probe::normalizeDomesticISPName(in), want) << in;

    struct M {
        Server s;
        std::string isp;
        bool want;
    };
    // The carrier may stand in the sponsor or in the name: "Some ISP" matches 电信 through "上海电信".
    // Letter case does not matter. An empty or unknown carrier matches nothing, so callers have to
    // treat "no carrier" as a case of its own.
    const std::vector<M> matches = {
        {server("China Mobile Guangdong", "Guangzhou"), "移动", true},
        {server("CHINA UNICOM", "Beijing"), "联通", true},
        {server("Some ISP", "上海电信"), "电信", true},
        {server("cmcc", "x"), "移动", true},
        {server("China Telecom", "x"), "移动", false},
        {server("China Telecom", "x"), "广电", false},
        {server("China Telecom", "x"), "", false},
    };
    for (const auto& m : matches)
        EXPECT_EQ(probe::matchServerISP(m.s, m.isp), m.want) << m.s.sponsor << " " << m.isp;

    // A lowercase "china" is not accepted as the country, and the position 1,1 lies outside China,
    // so the answer is no. Moving the same server to 31.2,121.4 turns it into yes without touching
    // the country.
    auto lowerChina = server("x", "y", "china", "1", "1");
    EXPECT_FALSE(probe::isChinaSpeedtestServer(&lowerChina)) << "only through its coordinates";
    lowerChina.lat = "31.2";
    lowerChina.lon = "121.4";
    EXPECT_TRUE(probe::isChinaSpeedtestServer(&lowerChina));
}

// An egress cache that holds the given domestic carriers.
struct WithEgress {
    probe::egressTask cache;
    // Fills the cache up front, so that get() has a stored result to answer from. The carriers are
    // put only in the domestic IPv4 and IPv6 entries, and the list of lookups stays empty, so a
    // carrier that is detected must have come from those two fields.
    WithEgress(const std::string& v4ISP, const std::string& v6ISP) {
        probe::EgressLookupResult c;
        c.GeneratedAt = "2026-01-01 00:00:00";
        c.Lookups = std::vector<probe::EgressLookup>{};
        c.DomesticIP.IPv4.ISP = v4ISP;
        c.DomesticIP.IPv6.ISP = v6ISP;
        cache.storeForTest(std::move(c));
    }
    // The returned function refers to this object's cache, so the object must live as long as the
    // function is in use.
    probe::egressLookupFunc lookups() {
        return [this](const base::ContextPtr& ctx) { return cache.get(ctx); };
    }
};

// IPv4 is asked first and wins when both name a carrier: China Mobile over 中国联通 gives 移动. IPv6
// counts only when the IPv4 name is no known carrier, as with "Hong Kong Broadband" followed by
// "CHINANET 电信". If neither is known the result is empty, not a guess.
TEST(CarrierWords, GuessedFromTheEgressLookups) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"China Mobile", "中国联通", "移动"},
        {"Hong Kong Broadband", "CHINANET 电信", "电信"},
        {"", "", ""},
        {"Some Carrier", "Other", ""},
    };
    for (const auto& [v4, v6, want] : cases) {
        WithEgress e(v4, v6);
        EXPECT_EQ(probe::detectPreferredDomesticISP(base::Context::Background(), e.lookups()), want) << v4 << "/" << v6;
    }
}

struct NodeCache : ::testing::Test {
    Lists lists;
    kit::TempDir dir;
    // The time zone is pinned because the cache stores local timestamps; the ages in the cases
    // then do not depend on the zone of the machine. The three nodes stand for a usable server,
    // one that has moved abroad and one that is found but cannot be pinged.
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        lists.add("3633", "China Telecom", 2, 51);
        auto& abroad = lists.add("900", "Far Away", 2, 52);
        // Both the country and the position have to change, since coordinates inside China are
        // enough to make a server count as Chinese.
        abroad.country = "Japan";
        abroad.lat = "35.6";
        abroad.lon = "139.7";
        auto& dead = lists.add("901", "China Mobile", 2, 53);
        dead.latencyStatus = 500;
        lists.start();
    }
    // Writes through the program's own saving function, so the cases read the format that is
    // really stored. The host "h:8080" belongs to no node here; a hit still works because the
    // server is looked up again by its id.
    void writeCache(const std::string& id, const std::string& source, std::chrono::seconds age) {
        auto at = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - age);
        probe::saveBroadbandNodeCache(dir.path(), id, "h:8080", source, 90.5, probe::localTimestampAt(at));
    }
};

TEST_F(NodeCache, HitAndMiss) {
    probe::speedtest::Client client;
    auto ctx = base::Context::Background();
    const auto day = std::chrono::seconds(24h);
    {
        // Held in a block of its own so that this capture ends before the cases below open theirs.
        // A missing file, broken JSON and an empty server id are all ordinary misses and must
        // leave the log empty.
        kit::LogCapture log;
        EXPECT_FALSE(probe::tryLoadCachedSpeedtestServer(ctx, client, dir.path())) << "no file";
        dir.write("broadband_node_cache.json", "{not json");
        EXPECT_FALSE(probe::tryLoadCachedSpeedtestServer(ctx, client, dir.path()));
        dir.write("broadband_node_cache.json", R"({"server_id":"","cached_at":"x"})");
        EXPECT_FALSE(probe::tryLoadCachedSpeedtestServer(ctx, client, dir.path()));
        EXPECT_EQ(log.text(), "") << "no cache passes without a line";
    }
    struct Case {
        const char* name;
        std::string id, source;
        std::chrono::seconds age;
        // Needed for times that writeCache cannot produce, such as "yesterday".
        std::string rawCachedAt;  // replaces the time when set
        // No value means that a miss is expected; otherwise this is the source label the hit must
        // carry.
        std::optional<std::string> label;
        std::string logLine;
    };
    // The two ages enclose the limit: 6 days 23 hours is still reused, 7 days and 1 second is
    // expired. An empty stored label is replaced by 缓存节点, while a stored one is kept. A server
    // abroad and an unknown id give the same "unavailable" line, but a failed ping has its own.
    const std::vector<Case> cases = {
        {"fresh, empty label", "3633", "", 6 * day + 23h, "", "缓存节点",
         "[INFO] broadband: reusing cached node id=3633 sponsor=China Telecom latency=*ms"},
        {"fresh, own label", "3633", "Ookla 坐标", 1h, "", "Ookla 坐标", "reusing cached node id=3633*"},
        {"expired", "3633", "", 7 * day + 1s, "", std::nullopt, "[INFO] broadband: node cache expired (cached_at=*)"},
        {"bad time is fresh", "3633", "x", 0s, "yesterday", "x", "reusing cached node*"},
        {"now abroad", "900", "", 1h, "", std::nullopt,
         "[INFO] broadband: cached node 900 unavailable, falling back to discovery"},
        {"gone", "555", "", 1h, "", std::nullopt,
         "[INFO] broadband: cached node 555 unavailable, falling back to discovery"},
        {"no ping", "901", "", 1h, "", std::nullopt,
         "[INFO] broadband: cached node 901 ping failed, falling back to discovery"},
    };
    for (const auto& c : cases) {
        writeCache(c.id, c.source, c.age);
        if (!c.rawCachedAt.empty())
            dir.write("broadband_node_cache.json", R"({"server_id":")" + c.id + R"(","source":")" + c.source +
                                                       R"(","cached_at":")" + c.rawCachedAt + R"("})");
        // Opened after the cache is written and anew for each case, so a line left by an earlier
        // case cannot satisfy this one.
        kit::LogCapture log;
        auto got = probe::tryLoadCachedSpeedtestServer(ctx, client, dir.path());
        // Has to be an ASSERT: once both sides agree, a hit guarantees that c.label holds a value,
        // and the block below dereferences it.
        ASSERT_EQ(got.has_value(), c.label.has_value()) << c.name;
        if (got) {
            EXPECT_EQ(got->source, *c.label) << c.name;
            EXPECT_EQ(got->server.id, c.id) << c.name;
            // A hit is pinged before it is returned, so its latency is already filled in.
            EXPECT_GT(got->server.latency, 0ns) << c.name;
        }
        EXPECT_TRUE(kit::ContainsLike(log.text(), c.logLine)) << c.name << ": " << log.text();
    }
}

TEST(PickBest, LowestLatencyOfTheCarrier) {
    // Gaps wide enough for a loaded machine's scheduling noise.
    Lists lists;
    // The nodes are laid out as traps. The Unicom server is quick but of the wrong carrier, E is
    // just as quick but fails its ping, and A is of the right carrier but slow at 90 ms. That
    // leaves C and D at 30 ms.
    auto& a = lists.add("1", "China Telecom A", 90, 61);
    lists.add("2", "China Unicom B", 1, 62);
    auto& c = lists.add("3", "China Telecom C", 30, 63);
    auto& d = lists.add("4", "China Telecom D", 30, 64);
    auto& e = lists.add("5", "China Telecom E", 1, 65);
    e.latencyStatus = 500;
    lists.start();
    std::vector<Server> servers;
    // Fetched through the network so that the servers carry the addresses needed for a ping.
    // nodes[1] is the Unicom server, for which no reference was kept, and it becomes servers[1],
    // used again below.
    for (auto* n : {&a, lists.net.nodes[1].get(), &c, &d, &e})
        servers.push_back(probe::speedtest::Client().FetchServerByID(base::Context::Background(), n->id).value());

    Steps steps;
    kit::LogCapture log;
    // Four of the five match 电信 (A, C, D and E), which is the count expected in both the log and
    // the step. E still counts there, because the filter by carrier comes before the pings.
    auto got = probe::pickBestChinaServer(steps.ctx(), servers, "电信");
    ASSERT_TRUE(got);
    // Latencies on loopback carry scheduling noise; C and D differ by none.
    EXPECT_TRUE(got->id == "3" || got->id == "4") << got->id;
    EXPECT_TRUE(kit::ContainsLike(log.text(), "[INFO] broadband: ISP-matched 4 servers for isp=电信")) << log.text();
    EXPECT_TRUE(
        kit::ContainsLike(log.text(), "[INFO] broadband: pickBest id=# sponsor=China Telecom * name=City# latency=*ms"))
        << log.text();
    EXPECT_TRUE(steps.has("node_selection|info|测试 4 个 Ookla 候选节点延迟")) << steps.all();

    // No server of the carrier: all are tried.
    got = probe::pickBestChinaServer(base::Context::Background(), servers, "移动");
    ASSERT_TRUE(got);
    // With the filter dropped, the Unicom server wins at 1 ms; E has the same latency but its ping
    // fails.
    EXPECT_EQ(got->id, "2");

    // An ended context gives none, even with good servers.
    auto [ended, cancel] = base::WithCancel(base::Context::Background());
    // Cancelled before the call, so the pings have no time at all.
    cancel();
    EXPECT_FALSE(probe::pickBestChinaServer(ended, servers, ""));

    // At most 24 are pinged.
    std::vector<Server> many(30, servers[1]);
    kit::LogCapture log2;
    EXPECT_TRUE(probe::pickBestChinaServer(base::Context::Background(), many, ""));
    EXPECT_TRUE(kit::ContainsLike(log2.text(), "[INFO] broadband: limiting Ookla ping candidates from 30 to 24"));
    auto text2 = log2.text();
    // 26 lines are the notice of the limit, one line for each of the 24 pings and the final
    // choice. No carrier is given, so there is no line about matching.
    EXPECT_EQ(std::count(text2.begin(), text2.end(), '\n'), 26) << text2;
}

// The fallback list with the network knowing its Telecom rows.
TEST(FromCandidates, FallbackListConsidersOnlyTheCarrierAndShortlistsThree) {
    // Only the Telecom rows get a node, so a lookup of another carrier's row would find nothing
    // and would also show up in idsAsked().
    Lists lists;
    const auto& fallback = probe::domesticFallbackCandidates();
    ASSERT_EQ(fallback.size(), 17u);
    std::set<std::string> telecom;
    int addr = 70;
    for (const auto& c : fallback) {
        EXPECT_TRUE(c.isp == "联通" || c.isp == "电信" || c.isp == "移动");
        EXPECT_FALSE(c.id.empty());
        EXPECT_FALSE(c.supplier.empty());
        // Host and port go together: a row either has a host with port 8080 or leaves both empty.
        EXPECT_EQ(c.port, c.host.empty() ? "" : "8080");
        if (c.isp == "电信") {
            telecom.insert(c.id);
            lists.add(c.id, c.supplier, 3, addr++);
        }
    }
    EXPECT_EQ(telecom.size(), 7u);
    lists.start();
    // The hosts of the list resolve nowhere in here: all count as unreachable.
    auto saved = probe::domesticSpeedtestLimits();
    auto l = saved;
    // Shortlisting tries to connect to the hosts of the rows; a short limit keeps the unreachable
    // ones from slowing the test.
    l.connect = 300ms;
    probe::setDomesticSpeedtestLimits(l);

    Steps steps;
    kit::LogCapture log;
    probe::speedtest::Client client;
    auto got = probe::selectDomesticFromCandidates(steps.ctx(), client, fallback, "电信");
    // The limits are shared by the whole process. They are put back before the ASSERT below, which
    // would leave the test at once on failure and pass the short limit on to later tests.
    probe::setDomesticSpeedtestLimits(saved);
    ASSERT_TRUE(got);
    auto asked = lists.idsAsked();
    // Seven rows match the carrier but only three may be looked up, so the shortlist is cut before
    // the network is asked and not after.
    EXPECT_EQ(asked.size(), 3u);
    for (auto& id : asked)
        EXPECT_TRUE(telecom.count(id)) << id;
    EXPECT_TRUE(std::find(asked.begin(), asked.end(), got->id) != asked.end());
    EXPECT_TRUE(kit::ContainsLike(log.text(), "[INFO] broadband: ISP-filtered candidates isp=电信 count=7"));
    EXPECT_TRUE(kit::ContainsLike(log.text(), "[INFO] broadband: selected server id=* latency=*ms")) << log.text();
    EXPECT_TRUE(steps.has("node_selection|info|逐一测试 3 个候选节点延迟")) << steps.all();
    EXPECT_TRUE(kit::ContainsLike(steps.all(), "node_selection|ok|候选 *电信 延迟 # ms")) << steps.all();
}

// Each candidate drops out in its own way: 12 is found but its ping gets a 503, 13 is abroad, and
// 14 is unknown to the network. The last one, 11, must still be reached and chosen, so one failure
// may not end the loop.
TEST(FromCandidates, FailuresOnlyRemoveCandidates) {
    Lists lists;
    auto& good = lists.add("11", "China Mobile", 2, 81);
    auto& noPing = lists.add("12", "China Mobile", 2, 82);
    noPing.latencyStatus = 503;
    auto& abroad = lists.add("13", "China Mobile", 2, 83);
    abroad.country = "Japan";
    abroad.lat = "35";
    abroad.lon = "139";
    lists.start();
    (void)good;
    // None of these is 电信, which forces the fallback to all four. The carrier here differs from
    // the node's sponsor on purpose or not at all for the result: the log takes isp and city from
    // this row and the sponsor from the server fetched.
    std::vector<probe::domesticSpeedtestCandidate> in = {
        {"12", "联通", "A", "", "", ""},
        {"13", "联通", "B", "", "", ""},
        {"14", "联通", "C", "", "", ""},
        {"11", "移动", "D", "", "", ""},
    };
    kit::LogCapture log;
    probe::speedtest::Client client;
    auto got = probe::selectDomesticFromCandidates(base::Context::Background(), client, in, "电信");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id, "11");
    auto text = log.text();
    EXPECT_TRUE(kit::ContainsLike(text, "[WARN] broadband: no ISP-matched candidates for isp=电信, using all 4"));
    EXPECT_TRUE(kit::ContainsLike(
        text, "[WARN] broadband: ping candidate failed id=12 isp=联通 city=A sponsor=China Mobile err=*"))
        << text;
    EXPECT_TRUE(kit::ContainsLike(
        text, "[WARN] broadband: fetch server by id failed id=14 isp=联通 city=C err=server 14 not found"))
        << text;
    EXPECT_FALSE(kit::ContainsLike(text, "id=13 ")) << "a server abroad is skipped silently: " << text;

    // Now every lookup by id fails, 11 included, and the result is none rather than an error.
    lists.idStatus = 500;
    EXPECT_FALSE(probe::selectDomesticFromCandidates(base::Context::Background(), client, in, ""));
}

// The whole race: strategies, labels, fallback.
struct Race : ::testing::Test {
    Lists lists;
    std::unique_ptr<kit::FakeHttp> mirror;
    std::atomic<int> mirrorDelayMs{0};
    std::string telecomCSV;
    // Taken while the fixture is built, before SetUp changes the limits, so that TearDown can
    // restore the real values. The mirrors below are kept in the same way.
    probe::domesticListLimits saved = probe::domesticSpeedtestLimits();
    std::vector<std::string> savedMirrors = probe::domesticSpeedtestMirrors();
    std::unique_ptr<WithEgress> egress;
    Steps steps;
    kit::LogCapture log;
    probe::speedtest::Client client;
    httpc::Client listClient{probe::domesticListClientOptions()};

    // Runs the whole selection with the step reporter attached. Nodes, failures, delays and
    // telecomCSV must be set before this call, since the race starts inside it.
    std::optional<probe::selectedSpeedtestServer> select() {
        return probe::selectDomesticSpeedtestServer(steps.ctx(), client, listClient, egress->lookups());
    }

    void SetUp() override {
        ::unsetenv("http_proxy");
        ::unsetenv("https_proxy");
        auto l = saved;
        // Short limits keep a failing list from holding up the tests. One request gets less time
        // than the whole file, 500 ms of 600 ms.
        l.perFile = 600ms;
        l.perRequest = 500ms;
        l.connect = 300ms;
        probe::setDomesticSpeedtestLimits(l);
        mirror = std::make_unique<kit::FakeHttp>(
            [this](httpd::Request& r, httpd::ResponseWriter& w) {
                // Sleeps before any answer, 404 included, so the delay applies to each list that
                // is asked for.
                std::this_thread::sleep_for(std::chrono::milliseconds(mirrorDelayMs.load()));
                // Only the Telecom list exists, and only when a test has filled telecomCSV. By
                // default each list is a 404, which takes the carrier lists out of the race.
                if (r.path.ends_with("/CN_Telecom.csv") && !telecomCSV.empty())
                    return httpd::WriteText(w, 200, telecomCSV);
                httpd::WriteText(w, 404, "404 page not found\n");
            },
            "127.0.0.1");
        // Replaces the mirrors with the local one, which must already exist because its address is
        // needed here.
        probe::setDomesticSpeedtestMirrors({mirror->url("/lists")});
        // The tests of this fixture therefore all prefer 电信.
        egress = std::make_unique<WithEgress>("CHINANET 电信", "");
    }
    // GoogleTest also runs this after a failed ASSERT in the test body, so the shared limits and
    // mirrors are restored either way.
    void TearDown() override {
        probe::setDomesticSpeedtestLimits(saved);
        probe::setDomesticSpeedtestMirrors(savedMirrors);
    }
};

TEST_F(Race, KeywordSearchWins) {
    lists.add("21", "China Telecom Shanghai", 2, 91);
    lists.add("22", "China Unicom Beijing", 1, 92);
    // Holds the location list back so that the keyword search, which answers at once, is the clear
    // winner; both would find the same two nodes.
    lists.locationDelayMs = 1500;
    lists.start();
    auto got = select();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->source, "Ookla 关键词");
    // The Unicom server has the lower latency, 1 ms against 2 ms, so getting 21 shows that the
    // carrier from the egress result reached the strategy.
    EXPECT_EQ(got->server.id, "21") << "the carrier's server";
    EXPECT_TRUE(steps.has("node_selection|info|本机出口运营商: 电信")) << steps.all();
    EXPECT_TRUE(steps.has("node_selection|info|并发探测国内节点源(Ookla 关键词/坐标 + GitHub 列表)"));
    EXPECT_TRUE(steps.has("node_selection|ok|命中节点源: Ookla 关键词")) << steps.all();
    EXPECT_TRUE(kit::ContainsLike(log.text(), "[INFO] broadband: preferred domestic isp=\"电信\""));
    // Counts the Chinese servers before the choice by carrier, hence 2 and not 1.
    EXPECT_TRUE(kit::ContainsLike(log.text(), "[INFO] broadband: ookla keyword found 2 China servers"));
}

TEST_F(Race, LocationListWinsWhenTheKeywordFindsNothing) {
    lists.add("31", "电信 Shanghai", 2, 93);
    lists.keywordStatus = 502;
    // The failed keyword search comes back first, so it is not cut.
    lists.locationDelayMs = 300;
    lists.start();
    auto got = select();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->source, "Ookla 坐标");
    EXPECT_EQ(got->server.id, "31");
    EXPECT_TRUE(kit::ContainsLike(log.text(), "[WARN] broadband: ookla keyword search failed: server list: status 502"))
        << log.text();
    EXPECT_TRUE(kit::ContainsLike(log.text(), "[INFO] broadband: ookla location found 1 China servers"));
    // The cut list strategy says nothing of lists it never got.
    std::this_thread::sleep_for(100ms);
    // The pause before this gives a strategy that lost the race time to write a late line; without
    // it the check could pass merely by being early.
    EXPECT_FALSE(kit::ContainsLike(log.text(), "no valid candidates")) << log.text();
    EXPECT_FALSE(kit::ContainsLike(log.text(), "CSV unavailable")) << log.text();
}

TEST_F(Race, CarrierListWinsWhenTheNetworkListsNoChineseServer) {
    lists.add("41", "Telecom Suzhou", 2, 94);
    lists.keywordStatus = 500;
    lists.locationStatus = 500;
    lists.start();
    // Set before select(), because the mirror's handler reads this plain string while the race
    // runs. The id 41 is what ties the row to the node: the list only names candidates, and the
    // server itself is fetched by id from the network.
    telecomCSV = "id,country,city,host,port,sponsor\n41,China,Suzhou,127.0.0.94,1,CT\n";
    auto got = select();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->source, "国内节点列表");
    EXPECT_EQ(got->server.id, "41");
    EXPECT_TRUE(kit::ContainsLike(log.text(), "[INFO] broadband: CSV fetched 1 domestic candidates")) << log.text();
    EXPECT_TRUE(steps.has("node_selection|ok|命中节点源: 国内节点列表")) << steps.all();
}

TEST_F(Race, AllEmptyFallsBackToTheBuiltInList) {
    // The network knows one Telecom row of the built-in list, one that the
    // shortlist keeps (its first three rows, all unreachable in here).
    lists.add("5396", "China Telecom JiangSu 5G", 2, 95);
    // With both searches failing and telecomCSV left empty, all three strategies come back without
    // a server, which is the condition for the built-in list.
    lists.keywordStatus = 500;
    lists.locationStatus = 500;
    lists.start();
    auto got = select();
    ASSERT_TRUE(got) << log.text();
    EXPECT_EQ(got->source, "内置兜底");
    EXPECT_EQ(got->server.id, "5396");
    auto text = log.text();
    EXPECT_TRUE(kit::ContainsLike(text, "[WARN] broadband: remote CN speedtest CSV unavailable"));
    EXPECT_TRUE(kit::ContainsLike(text, "[WARN] broadband: all remote sources failed, using embedded fallback list"));
    EXPECT_TRUE(steps.has("node_selection|info|远程源不可用,改用内置兜底节点列表")) << steps.all();

    // Nothing anywhere: none.
    lists.idStatus = 500;
    // The built-in list also depends on lookups by id, so failing those leaves no way to a server,
    // and the selection returns none.
    EXPECT_FALSE(
        probe::selectDomesticSpeedtestServer(base::Context::Background(), client, listClient, egress->lookups()));
}

// Every source would answer only after 3 seconds, while the context ends after 300 ms. The bound
// of 2.5 seconds lies below the first possible answer, so meeting it shows that the race did not
// wait for its strategies' replies, and still leaves room for a slow machine.
TEST_F(Race, CancelledRunEndsTheRaceQuickly) {
    lists.add("51", "China Telecom", 2, 96);
    lists.keywordDelayMs = 3000;
    lists.locationDelayMs = 3000;
    mirrorDelayMs = 3000;
    lists.start();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
    probe::speedtest::Client client;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(probe::selectDomesticSpeedtestServer(ctx, client, listClient, egress->lookups()));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms) << "the caller's end, not the answers";
}

}  // namespace
