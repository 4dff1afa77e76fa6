// The per-app traffic routes of the built server over real HTTP: refusals,
// the history and ranking over a stored history with every range word, live
// samples of a real bridge, and the persistent bridges across a restart.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <ctime>
#include <thread>

#include "base/json.hpp"
#include "dockerqmb/fake_docker.hpp"
#include "kit/kit.hpp"

using namespace std::chrono_literals;
using namespace kit;

namespace {

// Sends one request, with a body marked as JSON when there is one. A transport error fails the
// test without ending it: the caller gets a default HttpResponse and its own checks still run.
HttpResponse call(ServerProc& s, const std::string& method, const std::string& target, const std::string& body = "") {
    HttpRequest r;
    r.method = method;
    r.target = target;
    r.body = body;
    if (!body.empty())
        r.headers.push_back({"Content-Type", "application/json"});
    auto resp = s.request(r);
    if (!resp.ok())
        ADD_FAILURE() << method << " " << target << ": " << resp.error().text();
    return resp.ok() ? *resp : HttpResponse{};
}

// A body that does not decode comes back as a JSON string holding its text, so a following
// is_array or is_object check fails and can print what the server sent.
base::Json json(const HttpResponse& r) {
    return base::DecodeJSON(r.body).value_or(base::Json("undecodable: " + r.body));
}

// The server runs with TZ=UTC: stamps in its form, age seconds before now.
std::string utcStamp(long age) {
    std::time_t t = std::time(nullptr) - age;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// count datagrams of 1000 bytes to the discard port of addr.
void sendUDP(const char* addr, int count) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ::inet_pton(AF_INET, addr, &to.sin_addr);
    std::string payload(1000, 'x');
    for (int i = 0; i < count; ++i) {
        (void)::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        // Until the neighbour's address is resolved the kernel queues only a limited number of
        // packets, so the rest of the burst waits for the first datagram to settle it.
        if (i == 0)
            std::this_thread::sleep_for(200ms);  // the neighbour answers first
    }
    ::close(fd);
}

// The kernel's own view of this test's network namespace, for the server too.
void mountOwnSysfs() {
    // The static runs the mount once per process and keeps its result for later tests. A failed
    // assertion leaves only this helper; the calling test goes on, already marked as failed.
    static bool done = ::mount("sysfs", "/sys", "sysfs", 0, nullptr) == 0;
    ASSERT_TRUE(done);
}

// Sends a table of requests to one server and checks status, body and content type of each, then
// checks that the view is empty and that nothing was stored. Most rows are refusals; the few with
// 200 fix what an unknown bridge or an empty history answers.
TEST(AppTrafficRoutes, Refusals) {
    mountOwnSysfs();
    ServerProc s;
    struct Case {
        std::string method, target, body;
        int status;
        // The exact body without its closing newline; when empty, the body is not compared.
        std::string answer;
    };
    // One more than the 15 characters that a Linux interface name can have.
    std::string longName(16, 'q');
    // An unknown but well-formed name has an empty history, so it answers 200 with null, while a
    // live sample of it is a 404. "lo" exists as an interface but is no bridge, so it is a 404
    // too. In the settings rows keys match in any letter case: "BRIDGE" with "../x" is refused
    // like "bridge", and the later "Bridge" with an empty name replaces the good one before it. A
    // null body counts as a record without fields and fails on the missing name.
    std::vector<Case> cases = {
        {"GET", "/api/v1/network/app-traffic/history", "", 400, R"({"error":"bridge parameter required"})"},
        {"GET", "/api/v1/network/app-traffic/history?bridge=", "", 400, R"({"error":"bridge parameter required"})"},
        {"GET", "/api/v1/network/app-traffic/history?bridge=..", "", 400, R"({"error":"bridge parameter required"})"},
        {"GET", "/api/v1/network/app-traffic/history?bridge=qmb-br-a%2F..", "", 400,
         R"({"error":"bridge parameter required"})"},
        {"GET", "/api/v1/network/app-traffic/history?bridge=qmb-br-a%00", "", 400,
         R"({"error":"bridge parameter required"})"},
        {"GET", "/api/v1/network/app-traffic/history?bridge=" + longName, "", 400,
         R"({"error":"bridge parameter required"})"},
        {"GET", "/api/v1/network/app-traffic/history?bridge=qmb-br-none", "", 200, "null"},
        {"GET", "/api/v1/network/app-traffic/live?bridge=qmb-br-none", "", 405, R"({"error":"method not allowed"})"},
        {"POST", "/api/v1/network/app-traffic/live", "", 400, R"({"error":"bridge parameter required"})"},
        {"POST", "/api/v1/network/app-traffic/live?bridge=../etc", "", 400, R"({"error":"bridge parameter required"})"},
        {"POST", "/api/v1/network/app-traffic/live?bridge=qmb-br-none", "", 404, R"({"error":"bridge not found"})"},
        {"POST", "/api/v1/network/app-traffic/live?bridge=lo", "", 404, R"({"error":"bridge not found"})"},
        {"GET", "/api/v1/settings/persistent-traffic-bridges", "", 405, R"({"error":"method not allowed"})"},
        {"POST", "/api/v1/settings/persistent-traffic-bridges", R"({"enabled":true})", 400,
         R"({"error":"invalid payload"})"},
        {"POST", "/api/v1/settings/persistent-traffic-bridges", "not json", 400, R"({"error":"invalid payload"})"},
        {"POST", "/api/v1/settings/persistent-traffic-bridges", R"({"bridge":5,"enabled":true})", 400,
         R"({"error":"invalid payload"})"},
        {"POST", "/api/v1/settings/persistent-traffic-bridges", R"({"bridge":"x","enabled":"yes"})", 400,
         R"({"error":"invalid payload"})"},
        {"POST", "/api/v1/settings/persistent-traffic-bridges", R"({"bridge":"../../etc","enabled":true})", 400,
         R"({"error":"invalid payload"})"},
        {"POST", "/api/v1/settings/persistent-traffic-bridges", R"({"bridge":"a/b","enabled":true})", 400,
         R"({"error":"invalid payload"})"},
        {"POST", "/api/v1/settings/persistent-traffic-bridges", R"({"BRIDGE":"../x","enabled":true})", 400,
         R"({"error":"invalid payload"})"},
        {"POST", "/api/v1/settings/persistent-traffic-bridges", R"({"Enabled":true})", 400,
         R"({"error":"invalid payload"})"},
        {"POST", "/api/v1/settings/persistent-traffic-bridges", R"({"Bridge":"qmb-br-a","ENABLED":"yes"})", 400,
         R"({"error":"invalid payload"})"},
        {"POST", "/api/v1/settings/persistent-traffic-bridges", R"({"bridge":"qmb-br-a","Bridge":""})", 400,
         R"({"error":"invalid payload"})"},
        {"POST", "/api/v1/settings/persistent-traffic-bridges", "null", 400, R"({"error":"invalid payload"})"},
        {"POST", "/api/v1/settings/persistent-traffic-bridges", "[]", 400, R"({"error":"invalid payload"})"},
        {"GET", "/api/v1/network/app-traffic/top", "", 200, "[]"},
        {"GET", "/api/v1/network/app-traffic", "", 200, ""},
    };
    for (const auto& c : cases) {
        auto r = call(s, c.method, c.target, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
        if (!c.answer.empty()) {
            EXPECT_EQ(r.body, c.answer + "\n") << c.method << " " << c.target;
        }
        // Checked for every row, so errors must be sent as JSON just like results.
        EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
    }
    // With no matching bridge in the namespace the list is null, not an empty array, and a note
    // explains it.
    auto view = json(call(s, "GET", "/api/v1/network/app-traffic"));
    EXPECT_TRUE(view["bridges"].is_null());
    EXPECT_EQ(view["note"], "未发现 qmb-br-* 网桥");
    // Neither the refused names nor the samples of missing bridges may create the history file.
    EXPECT_FALSE(s.dir().exists("data/app_traffic_history.json"));
}

// Writes a history file before the server starts, then reads it back through both routes with
// every range word and several limits. The three bridges have different roles: fix has a point for
// each range, small gains little, and flat gains nothing.
TEST(AppTrafficRoutes, HistoryAndTopOverEveryRange) {
    mountOwnSysfs();
    TempDir data;
    // Ages of the points and the bytes each adds: every range word starts at
    // a different point.
    std::vector<long> ages = {30 * 3600, 10 * 3600, 3 * 3600, 40 * 60, 10 * 60, 3 * 60, 30};
    base::Json fix = base::Json::array();
    std::uint64_t rx = 0;
    // The counter runs 0, 1, 11, 111, 1111, 11111, 111111. Each step adds its own power of ten, so
    // the digits of a delta show which points were counted.
    for (std::size_t i = 0; i < ages.size(); ++i) {
        if (i > 0)
            rx += static_cast<std::uint64_t>(std::pow(10, i - 1));
        fix.push_back({{"timestamp", utcStamp(ages[i])}, {"rx_bytes", rx}, {"tx_bytes", 0}});
    }
    base::Json file = base::Json::object();
    file["qmb-br-fix"] = fix;
    // Gains 2 received and 3 sent bytes, far less than the fix bridge gains in any range, so it
    // ranks second.
    file["qmb-br-small"] = base::Json::array({{{"timestamp", utcStamp(20 * 3600)}, {"rx_bytes", 1}, {"tx_bytes", 1}},
                                              {{"timestamp", utcStamp(20)}, {"rx_bytes", 3}, {"tx_bytes", 4}}});
    // Both points hold the same counters, so there is no gain to rank.
    file["qmb-br-flat"] = base::Json::array({{{"timestamp", utcStamp(200)}, {"rx_bytes", 9}, {"tx_bytes", 9}},
                                             {{"timestamp", utcStamp(100)}, {"rx_bytes", 9}, {"tx_bytes", 9}}});
    data.write("app_traffic_history.json", file.dump());
    ServerProc s({.env = {{"DATA_DIR", data.path()}}});

    struct Case {
        std::string range;
        std::size_t points;  // of qmb-br-fix since the start, one older point included
        std::uint64_t total;
    };
    // For "1m" only the point of 30 seconds lies inside, and the one of 3 minutes is the older
    // base: two points and 111111 - 11111 = 100000. For "5m" the base is the point of 10 minutes:
    // three points and 111111 - 1111 = 110000. An empty word, "2h" and "1H" are no valid ranges
    // and give the whole history, the same seven points as "24h".
    std::vector<Case> cases = {
        {"1m", 2, 100000},  {"5m", 3, 110000}, {"15m", 4, 111000}, {"1h", 5, 111100}, {"6h", 6, 111110},
        {"24h", 7, 111111}, {"", 7, 111111},   {"2h", 7, 111111},  {"1H", 7, 111111},
    };
    for (const auto& c : cases) {
        std::string q = c.range.empty() ? "" : "&range=" + c.range;
        auto hist = json(call(s, "GET", "/api/v1/network/app-traffic/history?bridge=qmb-br-fix" + q));
        ASSERT_TRUE(hist.is_array()) << c.range << hist;
        EXPECT_EQ(hist.size(), c.points) << c.range;
        // Points come oldest first, and the newest is part of each range.
        EXPECT_EQ(hist.back()["rx_bytes"], 111111u);
        // q brings its own ampersand, so this query starts with an empty pair, or is empty when no
        // range is given.
        auto top = json(call(s, "GET", "/api/v1/network/app-traffic/top?" + q));
        ASSERT_TRUE(top.is_array() && !top.empty()) << c.range << top;
        EXPECT_EQ(top[0]["bridge"], "qmb-br-fix");
        EXPECT_EQ(top[0]["total_delta"], c.total) << c.range;
        EXPECT_EQ(top[0]["rx_delta"], c.total);
        EXPECT_EQ(top[0]["tx_delta"], 0u);
        EXPECT_TRUE(top[0]["peak_bps"].is_number());
        // The flat bridge must be missing from each ranking, whether its points fall inside the
        // range or not.
        for (const auto& item : top)
            EXPECT_NE(item["bridge"], "qmb-br-flat");
    }
    // The range of 24 hours selects all seven points and the limit then keeps the newest three:
    // 1111, 11111 and 111111.
    auto hist = json(call(s, "GET", "/api/v1/network/app-traffic/history?bridge=qmb-br-fix&limit=3&range=24h"));
    ASSERT_EQ(hist.size(), 3u);
    EXPECT_EQ(hist[0]["rx_bytes"], 1111u);
    // A limit of zero or one that is no number falls back to the route's default of 1440, which
    // lets all seven points through.
    EXPECT_EQ(json(call(s, "GET", "/api/v1/network/app-traffic/history?bridge=qmb-br-fix&limit=0")).size(), 7u);
    EXPECT_EQ(json(call(s, "GET", "/api/v1/network/app-traffic/history?bridge=qmb-br-fix&limit=x")).size(), 7u);
    // A start after the newest point of a bridge leaves it out of the ranking.
    auto top = json(call(s, "GET", "/api/v1/network/app-traffic/top?range=1m"));
    // The flat bridge's newest point is 100 seconds old and so lies before the start. The small
    // bridge has a point 20 seconds old, with its point of 20 hours as the base: (3 - 1) + (4 - 1)
    // = 5.
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[1]["bridge"], "qmb-br-small");
    EXPECT_EQ(top[1]["total_delta"], 5u);
    // A limit of 1 cuts the ranking to one entry. Zero and "abc" fall back to the default of 5,
    // which leaves room for both bridges that gained bytes.
    EXPECT_EQ(json(call(s, "GET", "/api/v1/network/app-traffic/top?limit=1")).size(), 1u);
    EXPECT_EQ(json(call(s, "GET", "/api/v1/network/app-traffic/top?limit=0")).size(), 2u);
    EXPECT_EQ(json(call(s, "GET", "/api/v1/network/app-traffic/top?limit=abc")).size(), 2u);
    // Nothing was due: the stored history is as it was.
    EXPECT_EQ(data.read("app_traffic_history.json"), file.dump());
}

// Sets up a real bridge with a veth pair into a peer namespace and a fake Docker socket, then
// samples the bridge before and after sending traffic. The last part checks that the view ties the
// bridge to its app.
TEST(AppTrafficRoutes, LiveSampleOfARealBridgeWithItsApp) {
    mountOwnSysfs();
    Netns peer("applive");
    ASSERT_EQ(Sh("ip link add qmb-br-live type bridge"), 0);
    Veth("vl1", "", "vl1p", peer.name());
    // The bridge has to be up and hold an address in the peer's subnet, or the datagrams sent
    // later would have no route through it.
    ASSERT_EQ(Sh("ip link set vl1 master qmb-br-live && ip link set vl1 up && ip link set qmb-br-live up && "
                 "ip addr add 10.78.0.1/24 dev qmb-br-live"),
              0);
    ASSERT_EQ(peer.sh("ip link set vl1p up && ip addr add 10.78.0.2/24 dev vl1p"), 0);

    TempDir docker;
    std::string sock = docker.file("docker.sock");
    std::string containers =
        "[" + dockerqmb::FakeDocker::container("photos", "cloud.example.photos", "running", "Up 5 minutes", 1) + "]";
    // The container and the network share the name photos, and the network also names the bridge:
    // this is what links the bridge to an app.
    std::string networks = "[" + dockerqmb::FakeDocker::network("photos_default", "photos", "qmb-br-live") + "]";
    // Every target other than "/networks" gets the container list.
    dockerqmb::FakeDocker fake(sock, [&](const std::string&, const std::string& target) {
        return dockerqmb::FakeDocker::Answer{200, target == "/networks" ? networks : containers};
    });
    // The package directory is named after the app id, and the name in this file is the title
    // expected in the view.
    docker.write("pkgm/cloud.example.photos/pkg/package.yml", "name: \"相册\"\n");
    ServerProc s({.env = {{"DOCKER_SOCKET", sock}, {"APP_PACKAGE_DIR", docker.file("pkgm")}}});

    auto first = json(call(s, "POST", "/api/v1/network/app-traffic/live?bridge=qmb-br-live"));
    ASSERT_TRUE(first.is_object()) << first;
    EXPECT_EQ(first["bridge"]["bridge"], "qmb-br-live");
    EXPECT_EQ(first["bridge"]["subnet_v4"], "10.78.0.1/24");
    // A live sample does not name the app; only the view further down does.
    EXPECT_FALSE(first["bridge"].contains("app_id"));
    EXPECT_FALSE(first.contains("note"));
    ASSERT_TRUE(first["history"].is_array());
    // The number of points is not fixed in advance, so it is kept as the base for the check after
    // the next sample.
    std::size_t before = first["history"].size();
    EXPECT_GE(before, 1u);

    // Traffic across the bridge shows in the next sample and in the view.
    sendUDP("10.78.0.2", 100);
    auto second = json(call(s, "POST", "/api/v1/network/app-traffic/live?bridge=qmb-br-live&range=1m"));
    ASSERT_TRUE(second["history"].is_array());
    // The second call adds exactly one point. The range of one minute should drop none, as the
    // earlier points were taken moments ago.
    EXPECT_EQ(second["history"].size(), before + 1);
    // The datagrams leave this host through the bridge device, so they count as sent bytes on it.
    EXPECT_GT(second["bridge"]["tx_bytes"].get<std::uint64_t>(), first["bridge"]["tx_bytes"].get<std::uint64_t>());
    // Read without waiting: the sample must already be on disk, under the bridge's name, when the
    // answer arrives.
    EXPECT_TRUE(Like(s.dir().read("data/app_traffic_history.json"), R"({"qmb-br-live":[{"timestamp":"*})"));

    auto view = json(call(s, "GET", "/api/v1/network/app-traffic"));
    ASSERT_TRUE(view["bridges"].is_array()) << view;
    ASSERT_EQ(view["bridges"].size(), 1u);
    EXPECT_EQ(view["bridges"][0]["app_id"], "cloud.example.photos");
    EXPECT_EQ(view["bridges"][0]["app_title"], "相册");
    EXPECT_EQ(view["bridges"][0]["running_count"], 1);
    EXPECT_FALSE(view.contains("note"));
    // Deleting a bridge only releases its ports, so vl1 needs its own command; its peer end goes
    // with it. Later tests in this namespace then find no bridge.
    Sh("ip link del qmb-br-live; ip link del vl1");
}

// Runs two servers one after the other over the same data directory. The first changes the list of
// persistent bridges and stores a point, and the second must come up with both the list and the
// history.
TEST(AppTrafficRoutes, PersistentBridgesSurviveARestart) {
    TempDir data;
    {
        // The inner scope ends the first server before the second one opens the same directory.
        ServerProc s({.env = {{"DATA_DIR", data.path()}}});
        // Keys match in any letter case; of two matching one key the later wins.
        struct Toggle {
            std::string body;
            // The whole list after this step, so the rows build on each other and their order
            // matters.
            base::Json want;
        };
        // Enabling qmb-br-two a second time adds no duplicate. In the fourth row the later keys
        // win, so qmb-br-two is switched off and qmb-br-x is never added. The last row has no
        // "enabled", which reads as false, and switching off a name that is not listed is no
        // error. The unknown key "note" is ignored.
        const std::vector<Toggle> toggles = {
            {R"({"bridge":"qmb-br-keep","enabled":true})", base::Json::array({"qmb-br-keep"})},
            {R"({"BRIDGE":"qmb-br-two","Enabled":true,"note":1})", base::Json::array({"qmb-br-keep", "qmb-br-two"})},
            {R"({"Bridge":"qmb-br-two","enabled":true})", base::Json::array({"qmb-br-keep", "qmb-br-two"})},
            {R"({"bridge":"qmb-br-x","BrIdGe":"qmb-br-two","ENABLED":true,"enabled":false})",
             base::Json::array({"qmb-br-keep"})},
            {R"({"bridge":"qmb-br-none"})", base::Json::array({"qmb-br-keep"})},
        };
        for (const auto& t : toggles) {
            auto r = call(s, "POST", "/api/v1/settings/persistent-traffic-bridges", t.body);
            ASSERT_EQ(r.status, 200) << t.body << r.body;
            EXPECT_EQ(json(r)["persistent_traffic_bridges"], t.want) << t.body;
        }
        // An absent persistent bridge gets zero points.
        ASSERT_TRUE(Eventually(
            [&] {
                // Exactly one point is expected, since the check after the restart counts on it.
                auto h = json(call(s, "GET", "/api/v1/network/app-traffic/history?bridge=qmb-br-keep"));
                return h.is_array() && h.size() == 1 && h[0]["rx_bytes"] == 0 && h[0]["tx_bytes"] == 0;
            },
            5s));
        // A regular stop: the server has to handle the signal and exit with 0 within ten seconds.
        s.proc().signal(SIGTERM);
        EXPECT_EQ(s.proc().wait(10s), 0);
    }
    ServerProc s({.env = {{"DATA_DIR", data.path()}}});
    auto settings = json(call(s, "GET", "/api/v1/settings"));
    EXPECT_EQ(settings["persistent_traffic_bridges"], base::Json::array({"qmb-br-keep"}));
    ASSERT_TRUE(Eventually(
        [&] {
            auto h = json(call(s, "GET", "/api/v1/network/app-traffic/history?bridge=qmb-br-keep"));
            // One point from the first run and one from the second. A history lost in the restart
            // would show only the new one.
            return h.is_array() && h.size() == 2;
        },
        5s));
}

}  // namespace
