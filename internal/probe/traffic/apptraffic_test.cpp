/*
 * Exercises the per-bridge traffic history, the sampler that feeds it and the view that joins
 * bridges with Docker apps. FakeSysfs puts a temporary tree behind the global
 * probe::sysClassNetDir and DockerEnv aims environment variables at its own socket path and
 * package folder; both are process-wide, so they are undone on destruction. The history tests hand
 * in their own times and counters, so the expected sizes and rates can be worked out by hand. One
 * test reads a real bridge from the kernel instead, and the last polls a running sampler.
 */
#include "probe/traffic/apptraffic.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>

#include "dockerqmb/fake_docker.hpp"
#include "kit/kit.hpp"
#include "probe/core/settings_fakes.hpp"

using namespace std::chrono_literals;

namespace {

using probe::AppTrafficPoint;
using probe::WallTime;

// Pins a zone without daylight-saving shifts, so no local time built by at() is skipped or
// repeated; 8 March 2026 is a day on which clocks change in parts of the world. tzset makes the C
// library take up the new TZ, which then stays set for the rest of the process.
void useShanghaiTime() {
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
}

// Interface directories of a test's own: each bridge a folder of counter files.
struct FakeSysfs {
    kit::TempDir dir;
    FakeSysfs() {
        useShanghaiTime();
        probe::sysClassNetDir = dir.file("net");
        // An interface that is not a bridge. It makes the net folder exist before counters() is
        // called, which keeps "no bridges found" apart from "folder cannot be read".
        dir.write("net/eth0/statistics/rx_bytes", "1\n");
    }
    // Puts back the fixed system path, not the value found by the constructor, so a FakeSysfs that
    // ends while another is alive would take the other's tree away too.
    ~FakeSysfs() { probe::sysClassNetDir = "/sys/class/net"; }
    // Writes the two byte counters only; packet, error and drop files stay absent, which is why
    // those fields are expected to be 0 further down.
    void counters(const std::string& bridge, std::uint64_t rx, std::uint64_t tx) const {
        dir.write("net/" + bridge + "/statistics/rx_bytes", std::to_string(rx) + "\n");
        dir.write("net/" + bridge + "/statistics/tx_bytes", std::to_string(tx) + "\n");
    }
};

// A local time on 8 March 2026. Months count from 0, so 2 is March, and tm_isdst = -1 lets mktime
// work out daylight saving from the zone, which must be set before the call.
WallTime at(int h, int m, int s) {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 8;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

AppTrafficPoint pt(WallTime t, std::uint64_t rx, std::uint64_t tx) {
    return {probe::localTimestampAt(t), rx, tx};
}

// Cuts "2026-03-08 10:00:00" (19 characters) down to "10:00:00" by dropping the 11 of the date and
// its space. Text of another length passes unchanged, so a broken stamp shows up in the comparison
// as it is.
std::vector<std::string> stamps(const std::vector<AppTrafficPoint>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps)
        out.push_back(p.Timestamp.size() == 19 ? p.Timestamp.substr(11) : p.Timestamp);
    return out;
}

// The scope is the points at or after the start plus the one just before them, which serves as the
// base of the first difference. A start of 10:01:00 meets the second point exactly, so the base is
// 10:00:00; a start before all points has no earlier base to add; a start after the last point
// gives nothing, not a lone base.
TEST(AppTrafficHistory, ScopePointsSince) {
    useShanghaiTime();
    std::vector<AppTrafficPoint> points = {pt(at(10, 0, 0), 1, 1), pt(at(10, 1, 0), 2, 2), pt(at(10, 2, 0), 3, 3),
                                           pt(at(10, 3, 0), 4, 4), pt(at(10, 4, 0), 5, 5)};
    struct Case {
        probe::StartTime start;
        std::vector<std::string> want;
    };
    std::vector<Case> cases = {
        {std::nullopt, {"10:00:00", "10:01:00", "10:02:00", "10:03:00", "10:04:00"}},
        {at(9, 0, 0), {"10:00:00", "10:01:00", "10:02:00", "10:03:00", "10:04:00"}},
        {at(10, 2, 30), {"10:02:00", "10:03:00", "10:04:00"}},  // third point as the base
        {at(10, 1, 0), {"10:00:00", "10:01:00", "10:02:00", "10:03:00", "10:04:00"}},
        {at(10, 4, 0), {"10:03:00", "10:04:00"}},
        {at(10, 4, 1), {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stamps(probe::scopePointsSince(points, c.start)), c.want);

    // A point whose time does not read counts as older.
    auto odd = points;
    odd[3].Timestamp = "not a time";
    // With the 10:03 point unreadable, 10:04 is the first one in range, and the base is simply its
    // neighbour in the list, readable or not.
    EXPECT_EQ(stamps(probe::scopePointsSince(odd, at(10, 2, 30))),
              (std::vector<std::string>{"not a time", "10:04:00"}));
}

// Growth is the sum of the upward steps between neighbouring points, received and sent bytes
// counted apart; a step down adds nothing. Bridges are ranked by the total, largest first, and
// those without growth are left out, as is one with a single point, which has nothing to be
// compared with.
TEST(AppTrafficHistory, TopSinceRanksGrowth) {
    useShanghaiTime();
    probe::appTrafficHistoryStore store("/nonexistent/x.json");
    store.history["qmb-br-reset"] = {pt(at(10, 0, 0), 100, 100), pt(at(10, 1, 0), 300, 200), pt(at(10, 2, 0), 50, 10),
                                     pt(at(10, 3, 0), 150, 60)};
    store.history["qmb-br-gone"] = {pt(at(10, 0, 0), 100, 100), pt(at(10, 1, 0), 200, 200), pt(at(10, 2, 0), 0, 0),
                                    pt(at(10, 3, 0), 0, 0)};
    store.history["qmb-br-fast"] = {pt(at(10, 0, 0), 0, 0), pt(at(10, 0, 2), 600000, 400000),
                                    pt(at(10, 0, 2), 700000, 400000)};
    store.history["qmb-br-flat"] = {pt(at(10, 0, 0), 5, 5), pt(at(10, 1, 0), 5, 5)};
    store.history["qmb-br-one"] = {pt(at(10, 0, 0), 5, 5)};

    auto top = store.topSince(std::nullopt, 0);
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(top[0].Bridge, "qmb-br-fast");
    // The second pair lies in the same second but still counts towards the growth: 600000 +
    // 100000.
    EXPECT_EQ(top[0].RxDelta, 700000u);
    EXPECT_EQ(top[0].TxDelta, 400000u);
    EXPECT_EQ(top[0].TotalDelta, 1100000u);
    EXPECT_DOUBLE_EQ(top[0].PeakBps, 500000.0);  // the same-second pair gives no rate
    EXPECT_EQ(top[1].Bridge, "qmb-br-reset");
    // Received bytes go 100, 300, 50, 150: +200, a drop that counts 0, then +100, so 300. Sent
    // bytes go 100, 200, 10, 60: +100, 0, +50, so 150.
    EXPECT_EQ(top[1].RxDelta, 300u);
    EXPECT_EQ(top[1].TxDelta, 150u);
    // The peak takes both directions together over one step: (200 + 100) bytes in 60 s is 5 per
    // second, against (100 + 50) / 60 = 2.5 for the last step.
    EXPECT_DOUBLE_EQ(top[1].PeakBps, 5.0);
    EXPECT_EQ(top[2].Bridge, "qmb-br-gone");
    EXPECT_EQ(top[2].TotalDelta, 200u);

    // The second argument caps the number of bridges; the 0 used above means no cap.
    EXPECT_EQ(store.topSince(std::nullopt, 2).size(), 2u);
    // From 10:02:30 on: the base is the 10:02 point.
    auto late = store.topSince(at(10, 2, 30), 0);
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].Bridge, "qmb-br-reset");
    // From the base on, received bytes grow 50 to 150 and sent bytes 10 to 60, so 100 + 50. The
    // other bridges have no growth or no points in that span and drop out.
    EXPECT_EQ(late[0].TotalDelta, 150u);
    EXPECT_TRUE(store.topSince(at(11, 0, 0), 0).empty());
}

// A limit keeps the newest points in time order; 0 and a limit above the length both give the
// whole list, and an unknown bridge gives an empty one.
TEST(AppTrafficHistory, SnapshotLimits) {
    useShanghaiTime();
    probe::appTrafficHistoryStore store("/nonexistent/x.json");
    for (int i = 0; i < 5; ++i)
        store.history["qmb-br-a"].push_back(pt(at(10, i, 0), 0, 0));
    EXPECT_EQ(store.snapshot("qmb-br-a", 0).size(), 5u);
    EXPECT_EQ(stamps(store.snapshot("qmb-br-a", 2)), (std::vector<std::string>{"10:03:00", "10:04:00"}));
    EXPECT_EQ(store.snapshot("qmb-br-a", 9).size(), 5u);
    EXPECT_TRUE(store.snapshot("qmb-br-none", 0).empty());
    // The start is applied before the limit: 10:01:30 selects 10:01 (the base) to 10:04, and the
    // limit of 2 then cuts the base off again.
    EXPECT_EQ(stamps(store.snapshotSince("qmb-br-a", at(10, 1, 30), 2)),
              (std::vector<std::string>{"10:03:00", "10:04:00"}));
    EXPECT_TRUE(store.snapshotSince("qmb-br-a", at(10, 5, 0), 0).empty());
    // An empty list is encoded as null, not as [], so readers of the JSON have to accept both a
    // list and null.
    EXPECT_EQ(base::EncodeJSON(probe::ToJSON(std::vector<AppTrafficPoint>{})).value(), "null");
}

// Intervals past what the clock holds: each bridge is sampled once, not at
// every call as a wrapped interval would have it.
TEST(AppTrafficHistory, IntervalsPastTheClockSampleOnce) {
    FakeSysfs sys;
    kit::TempDir data;
    sys.counters("qmb-br-a", 10, 20);
    sys.counters("qmb-br-b", 30, 40);
    auto store = probe::newAppTrafficHistoryStore(data.path());
    std::map<std::string, WallTime> last;
    // One bridge gets the extreme interval of its own, the other falls back on the shared one
    // passed in the call, so both ways of choosing an interval are covered.
    std::map<std::string, std::int64_t> per = {{"qmb-br-a", std::numeric_limits<std::int64_t>::max()}};
    auto t0 = at(12, 0, 0);
    // Eleven calls a minute apart. The shared interval is the first whole number of seconds that
    // 64-bit nanoseconds cannot hold: they end at about 9,223,372,036.85 s.
    for (int s = 0; s <= 600; s += 60)
        store->sampleWithTiming({}, last, t0 + std::chrono::seconds(s), 9'223'372'037, per);
    EXPECT_EQ(store->history.at("qmb-br-a").size(), 1u);
    EXPECT_EQ(store->history.at("qmb-br-b").size(), 1u);
}

TEST(AppTrafficHistory, SamplerTimingAndFile) {
    FakeSysfs sys;
    kit::TempDir data;
    sys.counters("qmb-br-a", 10, 20);
    sys.counters("qmb-br-b", 30, 40);
    // A bridge folder without a statistics folder. It is still found and sampled, with counters
    // that read as 0.
    sys.dir.write("net/qmb-br-nostats/address", "x");
    auto store = probe::newAppTrafficHistoryStore(data.path());
    // The same map goes into each call of this test. It starts empty, so at t0 every accepted
    // bridge is due.
    std::map<std::string, WallTime> last;
    // Only a positive value replaces the shared interval of 60 s: "qmb-br-a" runs every 10 s,
    // while the 0 and the -5 fall back to 60.
    std::map<std::string, std::int64_t> per = {{"qmb-br-a", 10}, {"qmb-br-b", 0}, {"qmb-br-gone", -5}};
    // Persistent names need not carry the bridge prefix, so "plain" is recorded, but one that
    // would lead out of the interface folder is refused. "qmb-br-a" is also present in the tree
    // and must not be sampled twice per call.
    std::vector<std::string> persistent = {"qmb-br-gone", "plain", "../etc", "qmb-br-a"};
    auto t0 = at(12, 0, 0);
    for (int s = 0; s <= 60; s += 10)
        store->sampleWithTiming(persistent, last, t0 + std::chrono::seconds(s), 60, per);
    // The calls come at 0, 10, ... 60 s. At an interval of 10 all seven are due; at 60 only those
    // at 0 and 60 are, which gives the 2 of the other bridges.
    EXPECT_EQ(store->history.at("qmb-br-a").size(), 7u);
    EXPECT_EQ(store->history.at("qmb-br-b").size(), 2u);
    EXPECT_EQ(store->history.at("qmb-br-gone").size(), 2u);  // absent but persistent: zeros
    EXPECT_EQ(store->history.at("qmb-br-gone")[0], pt(t0, 0, 0));
    EXPECT_EQ(store->history.at("plain").size(), 2u);
    EXPECT_EQ(store->history.count("../etc"), 0u);
    EXPECT_EQ(store->history.at("qmb-br-nostats").size(), 2u);
    EXPECT_EQ(store->history.at("qmb-br-a")[0], pt(t0, 10, 20));

    // Nothing due: the file is not rewritten.
    ASSERT_TRUE(data.exists("app_traffic_history.json"));
    ::unlink(data.file("app_traffic_history.json").c_str());
    // At 65 s the earliest bridge, "qmb-br-a", was last sampled at 60 and is next due at 70.
    // Having removed the file, the test can tell a rewrite from a file merely left over.
    store->sampleWithTiming(persistent, last, t0 + 65s, 60, per);
    EXPECT_FALSE(data.exists("app_traffic_history.json"));
    store->sampleWithTiming(persistent, last, t0 + 70s, 60, per);
    EXPECT_TRUE(data.exists("app_traffic_history.json"));
    // The clock set back an hour: every bridge is due at once.
    auto before = store->history.at("qmb-br-b").size();
    // The last sample times now lie in the future. Waiting for the clock to pass them would leave
    // the history silent for over an hour.
    store->sampleWithTiming(persistent, last, t0 - 1h, 60, per);
    EXPECT_EQ(store->history.at("qmb-br-b").size(), before + 1);
    // The set-back time has become the new base: 30 s later a bridge with a 60 s interval is not
    // due, so the jump costs one extra sample and no more.
    store->sampleWithTiming(persistent, last, t0 - 1h + 30s, 60, per);
    EXPECT_EQ(store->history.at("qmb-br-b").size(), before + 1);

    // The file: compact, names in byte order, read back whole.
    auto again = probe::newAppTrafficHistoryStore(data.path());
    EXPECT_EQ(again->history, store->history);
    std::string text = data.read("app_traffic_history.json");
    // "plain" comes first because 'p' sorts before 'q'. Its points are zeros, as there is no such
    // interface in the tree.
    EXPECT_TRUE(text.starts_with(R"({"plain":[{"timestamp":"2026-03-08 12:00:00","rx_bytes":0,"tx_bytes":0},)"))
        << text.substr(0, 120);
    EXPECT_LT(text.find("\"qmb-br-a\""), text.find("\"qmb-br-b\""));
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(AppTrafficHistory, KeepsTheNewest1440) {
    FakeSysfs sys;
    kit::TempDir data;
    sys.counters("qmb-br-a", 7, 8);
    // Each stored point carries its index as its byte counts, so the value at the front tells how
    // many were cut off.
    std::string file = "{\"qmb-br-a\":[";
    for (int i = 0; i < 1500; ++i)
        file +=
            (i ? "," : "") + base::EncodeJSON(probe::ToJSON(pt(at(0, 0, 0) + std::chrono::seconds(i), i, i))).value();
    file += "]}";
    data.write("app_traffic_history.json", file);
    auto store = probe::newAppTrafficHistoryStore(data.path());
    // Loading does not apply the cap, so a list that is too long stays so until its bridge is
    // sampled.
    ASSERT_EQ(store->history.at("qmb-br-a").size(), 1500u);  // cut when next sampled
    ASSERT_TRUE(store->sampleOne("qmb-br-a", at(12, 0, 0)));
    const auto& list = store->history.at("qmb-br-a");
    ASSERT_EQ(list.size(), 1440u);
    // 1500 loaded points and the new one make 1501; keeping 1440 drops the 61 oldest, numbers 0 to
    // 60. The next sample pushes out one more, so the front becomes 62.
    EXPECT_EQ(list.front().RxBytes, 61u);
    EXPECT_EQ(list.back(), pt(at(12, 0, 0), 7, 8));
    store->sampleBridge("qmb-br-a", at(12, 0, 1));
    EXPECT_EQ(store->history.at("qmb-br-a").size(), 1440u);
    EXPECT_EQ(store->history.at("qmb-br-a").front().RxBytes, 62u);

    // Three refusals for different reasons: the folder exists but the name lacks the prefix, the
    // name is fine but no such interface exists, and the name holds a path separator.
    EXPECT_FALSE(store->sampleOne("eth0", at(12, 0, 0)));
    EXPECT_FALSE(store->sampleOne("qmb-br-none", at(12, 0, 0)));
    EXPECT_FALSE(store->sampleOne("qmb-br-/../a", at(12, 0, 0)));
}

// A damaged file never stops the store from being made. Text that is not a JSON object gives an
// empty history; inside an object the damage stays with its entry, so a value that is not a list
// loses its bridge while a bridge with one bad point is kept.
TEST(AppTrafficHistory, UnreadableFiles) {
    struct Case {
        std::string content;
        std::size_t bridges;
    };
    std::vector<Case> cases = {
        {"", 0},
        {"not json", 0},
        {"[1,2]", 0},
        {R"({"qmb-br-a":[{"timestamp":"2026-03-08 12:00:00","rx_bytes":1,"tx_bytes":2},{"rx_bytes":"x"}],"qmb-br-b":5})",
         1},
    };
    for (const auto& c : cases) {
        kit::TempDir data;
        data.write("app_traffic_history.json", c.content);
        auto store = probe::newAppTrafficHistoryStore(data.path());
        EXPECT_EQ(store->history.size(), c.bridges) << c.content;
    }
}

TEST(AppTraffic, NamesCountersIconsAndOwnApp) {
    // Linux limits interface names to 15 characters. The prefix takes 7, so eight more fit and
    // nine do not. A slash or a zero byte is refused as well; the explicit length of 9 is needed
    // there, since the string would otherwise end at the zero byte. Dots after the prefix are
    // harmless, as only a whole name of "." or ".." means a folder.
    for (auto [name, ok] : std::vector<std::pair<std::string, bool>>{{"qmb-br-abc", true},
                                                                     {"qmb-br-", true},
                                                                     {"qmb-br-12345678", true},
                                                                     {"qmb-br-123456789", false},
                                                                     {"qmb-br-a/b", false},
                                                                     {"qmb-br-..", true},
                                                                     {std::string("qmb-br-\0a", 9), false},
                                                                     {"eth0", false}})
        EXPECT_EQ(probe::isBridgeName(name), ok) << name;
    EXPECT_FALSE(probe::validBridgeName(".."));
    EXPECT_FALSE(probe::validBridgeName("."));
    EXPECT_FALSE(probe::validBridgeName(""));

    kit::TempDir d;
    // Blanks around the number are dropped, and what remains must be an unsigned decimal as a
    // whole. 2^64 - 1 is the largest that fits; one more gives 0, not the maximum, so a bad
    // reading looks like a counter at zero.
    for (auto [content, want] : std::vector<std::pair<std::string, std::uint64_t>>{{" 123\n", 123},
                                                                                   {"abc", 0},
                                                                                   {"-1", 0},
                                                                                   {"18446744073709551615", UINT64_MAX},
                                                                                   {"18446744073709551616", 0},
                                                                                   {"12 34", 0},
                                                                                   {"", 0}}) {
        d.write("c", content);
        EXPECT_EQ(probe::readSysCounter(d.file("c")), want) << content;
    }
    EXPECT_EQ(probe::readSysCounter(d.file("missing")), 0u);

    for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
             {"", ""},
             {"$boxdomain/sys/icons/photos.png", "/sys/icons/photos.png"},
             {"https://$boxdomain/sys/icons/a.png", "/sys/icons/a.png"},
             {"https://$boxdomain/static/a.png", "https://$boxdomain/static/a.png"},
             {"/static/a.png", "/static/a.png"},
             {"$boxdomain/static/a.png", "/static/a.png"},
             {"https://cdn.example/a.png", "https://cdn.example/a.png"}})
        EXPECT_EQ(probe::sanitizeIconURL(in), want) << in;

    auto info = [](std::string id, std::string project) {
        dockerqmb::BridgeAppInfo i;
        i.AppID = std::move(id);
        i.Project = std::move(project);
        return i;
    };
    // Either the whole app ID matches or the project contains the name, in any letter case. An ID
    // that merely begins with a known one does not count.
    EXPECT_TRUE(probe::isVantoroApp(info("cloud.mossfox.app.vantoro", "x")));
    EXPECT_TRUE(probe::isVantoroApp(info("vantoro", "")));
    EXPECT_TRUE(probe::isVantoroApp(info("", "My-Vantoro-Stack")));
    EXPECT_FALSE(probe::isVantoroApp(info("cloud.mossfox.app.vantoro2", "photos")));
}

// Only the paths are set here. Nothing listens on the socket until a test starts a FakeDocker on
// it, so the same environment also stands for a host without Docker. sock is built from dir and
// must stay declared after it.
struct DockerEnv {
    kit::TempDir dir;
    std::string sock = dir.file("docker.sock");
    DockerEnv() {
        ::setenv("DOCKER_SOCKET", sock.c_str(), 1);
        ::setenv("APP_PACKAGE_DIR", dir.file("pkgm").c_str(), 1);
    }
    ~DockerEnv() {
        ::unsetenv("DOCKER_SOCKET");
        ::unsetenv("APP_PACKAGE_DIR");
    }
};

// The stages build on one another: no interface folder, no bridges, bridges without a daemon, a
// daemon that fails, and one that answers. Moving a stage changes what the later ones find.
TEST(AppTraffic, CollectJoinsBridgesWithTheirApps) {
    DockerEnv env;
    {
        // This instance has to end before the outer one is made, because its destructor resets the
        // shared path.
        FakeSysfs sys;
        probe::sysClassNetDir = sys.dir.file("absent");
        auto snap = probe::CollectAppTraffic();
        EXPECT_EQ(snap.Note, "无法访问 /sys/class/net (容器需要 host 网络模式)");
        EXPECT_NE(base::EncodeJSON(probe::ToJSON(snap)).value().find("\"bridges\":null"), std::string::npos);
    }
    FakeSysfs sys;
    {
        auto snap = probe::CollectAppTraffic();
        EXPECT_EQ(snap.Note, "未发现 qmb-br-* 网桥");
        EXPECT_FALSE(snap.Bridges);
    }
    sys.counters("qmb-br-photos", 100, 100);
    sys.counters("qmb-br-self", 5000, 5000);
    sys.counters("qmb-br-notes", 1000, 1000);
    sys.counters("qmb-br-other", 1, 0);
    {
        auto snap = probe::CollectAppTraffic();
        EXPECT_EQ(snap.Note, "未挂载 qmb-docker socket，仅展示网桥级流量。请检查 qmb-build.yml 的 docker.sock bind");
        ASSERT_TRUE(snap.Bridges);
        ASSERT_EQ(snap.Bridges->size(), 4u);  // the server's own bridge too
        // Bridges come by total bytes, largest first: 10000 here, then 2000, 200 and 1.
        EXPECT_EQ((*snap.Bridges)[0].Bridge, "qmb-br-self");
    }
    {
        // A daemon that fails is as good as none: every bridge, and the note.
        dockerqmb::FakeDocker failing(env.sock, [](const std::string&, const std::string&) {
            return dockerqmb::FakeDocker::Answer{500, R"({"message":"boom"})"};
        });
        auto snap = probe::CollectAppTraffic();
        EXPECT_EQ(snap.Note, "未挂载 qmb-docker socket，仅展示网桥级流量。请检查 qmb-build.yml 的 docker.sock bind");
        ASSERT_TRUE(snap.Bridges);
        EXPECT_EQ(snap.Bridges->size(), 4u);
    }
    long long now = std::time(nullptr);
    std::string containers =
        "[" + dockerqmb::FakeDocker::container("photos", "cloud.example.photos", "running", "Up 2 minutes", now - 200) +
        "," +
        dockerqmb::FakeDocker::container("vantoro", "cloud.mossfox.app.vantoro", "running", "Up 2 minutes", now - 200) +
        "," + dockerqmb::FakeDocker::container("notes", "cloud.example.notes", "exited", "Exited", now - 900) + "]";
    std::string networks = "[" + dockerqmb::FakeDocker::network("photos_default", "photos", "qmb-br-photos") + "," +
                           dockerqmb::FakeDocker::network("vantoro_default", "vantoro", "qmb-br-self") + "," +
                           dockerqmb::FakeDocker::network("notes_default", "notes", "qmb-br-notes") + "]";
    // The handler holds networks and containers by reference; both are declared before docker and
    // so outlive it. Requests other than "/networks" get the container list.
    dockerqmb::FakeDocker docker(env.sock, [&](const std::string&, const std::string& target) {
        return dockerqmb::FakeDocker::Answer{200, target == "/networks" ? networks : containers};
    });
    // Only this app gets a package file, so its title comes from there while "notes" keeps an
    // empty one.
    env.dir.write("pkgm/cloud.example.photos/pkg/package.yml", "name: 'Photo Album'\n");
    auto snap = probe::CollectAppTraffic();
    EXPECT_EQ(snap.Note, "");
    ASSERT_TRUE(snap.Bridges);
    // The server's own bridge can be left out now that Docker tells which app it belongs to;
    // without that knowledge it was listed above.
    ASSERT_EQ(snap.Bridges->size(), 3u);
    const auto& notes = (*snap.Bridges)[0];
    EXPECT_EQ(notes.Bridge, "qmb-br-notes");
    EXPECT_EQ(notes.AppID, "cloud.example.notes");
    EXPECT_EQ(notes.AppTitle, "");
    // The stopped container counts among the containers but not among the running ones, and its
    // app is listed all the same.
    EXPECT_EQ(notes.ContainerCount, 1);
    EXPECT_EQ(notes.RunningCount, 0);
    EXPECT_EQ(notes.CreatedAt, now - 900);
    const auto& photos = (*snap.Bridges)[1];
    EXPECT_EQ(photos.AppTitle, "Photo Album");
    EXPECT_EQ(photos.Project, "photos");
    EXPECT_EQ(photos.RunningCount, 1);
    EXPECT_FALSE(photos.StatusText.empty());
    EXPECT_EQ((*snap.Bridges)[2].Bridge, "qmb-br-other");
    // No Docker network names this bridge, so it stays in the list with its counters and no app.
    EXPECT_EQ((*snap.Bridges)[2].AppID, "");
    auto j = base::EncodeJSON(probe::ToJSON(photos)).value();
    // The stars cover the two values that depend on when the test runs; the rest, the order of the
    // keys included, must match.
    EXPECT_TRUE(kit::Like(j, R"({"bridge":"qmb-br-photos","app_id":"cloud.example.photos","app_title":"Photo Album",)"
                             R"("project":"photos","rx_bytes":100,"tx_bytes":100,"rx_packets":0,"tx_packets":0,)"
                             R"("rx_errors":0,"tx_errors":0,"rx_dropped":0,"tx_dropped":0,"container_count":1,)"
                             R"("running_count":1,"status_text":"*","created_at":*})"))
        << j;
}

// The kernel's own view of this test's network namespace.
void mountOwnSysfs() {
    // The static initialiser mounts once per process, however often this is called. A sysfs mount
    // shows the network namespace of the process that mounts it, so the one already at /sys could
    // list other interfaces.
    static bool done = [] { return ::mount("sysfs", "/sys", "sysfs", 0, nullptr) == 0; }();
    ASSERT_TRUE(done);
}

TEST(AppTraffic, RealBridgeCountersAndAddresses) {
    mountOwnSysfs();
    kit::Netns peer("apptr");
    ASSERT_EQ(kit::Sh("ip link add qmb-br-k1 type bridge"), 0);
    kit::Veth("vk1", "", "vk1p", peer.name());
    // nodad skips duplicate address detection, so the IPv6 address can be used at once instead of
    // staying tentative for a while.
    ASSERT_EQ(kit::Sh("ip link set vk1 master qmb-br-k1 && ip link set vk1 up && ip link set qmb-br-k1 up && "
                      "ip addr add 10.77.0.1/24 dev qmb-br-k1 && ip addr add fd00:77::1/64 dev qmb-br-k1 nodad"),
              0);
    ASSERT_EQ(peer.sh("ip link set vk1p up && ip addr add 10.77.0.2/24 dev vk1p"), 0);

    kit::TempDir data;
    auto store = probe::newAppTrafficHistoryStore(data.path());
    // The first point is taken before the datagrams are sent, so the second one further down can
    // show their growth.
    ASSERT_TRUE(store->sampleOne("qmb-br-k1", std::chrono::system_clock::now()));
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ::inet_pton(AF_INET, "10.77.0.2", &to.sin_addr);
    std::string payload(1000, 'x');
    // Datagrams may be lost while the neighbour's address is still being resolved, so results are
    // ignored and batches repeated until the counter moves. One batch holds 50 * 1000 bytes of
    // payload, and the headers lift it over 50000.
    ASSERT_TRUE(kit::Eventually(
        [&] {
            for (int i = 0; i < 50; ++i)
                (void)::sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            return probe::CollectBridgeTraffic("qmb-br-k1").first.TxBytes > 50000;
        },
        5s));
    ::close(s);
    auto [stats, found] = probe::CollectBridgeTraffic("qmb-br-k1");
    ASSERT_TRUE(found);
    EXPECT_EQ(stats.SubnetV4, "10.77.0.1/24");
    EXPECT_EQ(stats.SubnetV6, "fd00:77::1/64");
    EXPECT_GT(stats.TxPackets, 50u);
    ASSERT_TRUE(store->sampleOne("qmb-br-k1", std::chrono::system_clock::now()));
    const auto& list = store->history.at("qmb-br-k1");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_GT(list[1].TxBytes, list[0].TxBytes + 50000);
    // "vk1" is a real interface with counters, but its name is not a bridge name, so it is not
    // found.
    EXPECT_FALSE(probe::CollectBridgeTraffic("vk1").second);

    auto view = probe::CollectAppTraffic();
    ASSERT_TRUE(view.Bridges);
    ASSERT_EQ(view.Bridges->size(), 1u);
    EXPECT_EQ((*view.Bridges)[0].SubnetV4, "10.77.0.1/24");
    kit::Sh("ip link del qmb-br-k1; ip link del vk1");
}

// The sampler's options as the service wires them, over the settings fake;
// the settings file is written from it.
probe::appTrafficSamplerOptions samplerOptions(settingsfakes::Settings& set, const std::string& dataDir) {
    probe::appTrafficSamplerOptions o;
    o.dataDir = dataDir;
    // Reads the settings anew at each call, so a change is seen at the next look. set is held by
    // reference and must outlive the sampler.
    o.settings = [&set] { return set.read(probe::trafficSamplingConfigOf); };
    o.changePersistent =
        [&set,
         dataDir](const std::function<void(std::vector<std::string>&)>& edit) -> base::Result<probe::MutableSettings> {
        // The list is edited in the shared settings first, then the full settings are saved and
        // returned, so the caller gets what went to the file. A failed save comes back as the
        // error.
        set.edit([&](probe::MutableSettings& st) { edit(st.PersistentTrafficBridges); });
        auto m = set.current();
        if (auto st = probe::saveMutableSettings(dataDir, m); !st.ok())
            return st.error();
        return m;
    };
    return o;
}

TEST(AppTrafficSampler, StartsAtOnceFollowsSettingsAndStops) {
    FakeSysfs sys;
    kit::TempDir data;
    sys.counters("qmb-br-a", 1, 2);
    settingsfakes::Settings set;
    // Declared after the settings, data folder and interface tree it reads, and therefore
    // destroyed before them.
    probe::appTrafficSampler s(samplerOptions(set, data.path()));
    s.start();
    ASSERT_TRUE(kit::Eventually([&] { return s.history("qmb-br-a", 0).size() == 1; }, 5s));

    // A persistent bridge is sampled as soon as it is switched on.
    auto m = s.togglePersistent("qmb-br-gone", true).value();
    EXPECT_EQ(m.PersistentTrafficBridges, std::vector<std::string>{"qmb-br-gone"});
    ASSERT_TRUE(kit::Eventually([&] { return s.history("qmb-br-gone", 0).size() == 1; }, 5s));
    // Switching on a bridge that is on already leaves the list with one entry, and switching one
    // off further down removes that name alone.
    m = s.togglePersistent("qmb-br-gone", true).value();
    EXPECT_EQ(m.PersistentTrafficBridges, std::vector<std::string>{"qmb-br-gone"});
    s.togglePersistent("qmb-br-x", true).value();
    m = s.togglePersistent("qmb-br-gone", false).value();
    EXPECT_EQ(m.PersistentTrafficBridges, std::vector<std::string>{"qmb-br-x"});
    EXPECT_TRUE(data.read("settings.json").find("qmb-br-x") != std::string::npos);

    // Switched off, the sampler sleeps; stop still ends it at once.
    auto off = set.current();
    off.TrafficSamplingEnabled = false;
    set.apply(off);
    // Makes the loop look at the changed settings now instead of at the end of its current wait.
    s.wake();
    auto start = std::chrono::steady_clock::now();
    s.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
