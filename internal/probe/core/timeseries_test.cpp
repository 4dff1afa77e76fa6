/*
 * Tests the status history from both ends: the store with its file, and the JSON form of a single
 * point. The store tests work in temporary directories and compare the file byte for byte with a
 * list encoded in one go, which checks the text that append joins by hand. Points are told apart
 * by their unix_ms, so a run of numbers shows which points were kept and in what order. Failures
 * are set up through the file system, and the logger is pointed at a file to see what was
 * reported.
 */
#include "probe/core/timeseries.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "kit/kit.hpp"
#include "logger/logger.hpp"
#include "probe/core/persist.hpp"

namespace fs = std::filesystem;

namespace {

// A point recognisable by n. The IPv6 egress and the NAT type stay empty, so the encoded form
// lacks those two members.
probe::TimeseriesPoint point(std::int64_t n) {
    probe::TimeseriesPoint p;
    p.Timestamp = "2024-05-01 08:00:00";
    p.UnixMS = n;
    p.DomesticStatus = "ok";
    p.GlobalStatus = "down";
    p.TargetLatency = {{"Baidu", n % 300}, {"GitHub", 120}};
    p.TargetLoss = {{"Baidu", 0}, {"GitHub", 12.5}};
    p.EgressIPv4 = "203.0.113.7";
    return p;
}

// The expected file text, encoded as one array and not joined from single points as the store does
// it.
std::string encodeList(const std::vector<probe::TimeseriesPoint>& points) {
    base::Json a = base::Json::array();
    for (const auto& p : points)
        a.push_back(probe::ToJSON(p));
    return base::EncodeJSON(a).value();
}

std::string encodePoint(const probe::TimeseriesPoint& p) {
    return base::EncodeJSON(probe::ToJSON(p)).value();
}

// Reduces points to their numbers, so that one comparison checks count, choice and order.
std::vector<std::int64_t> unixOf(const std::vector<probe::TimeseriesPoint>& points) {
    std::vector<std::int64_t> out;
    for (const auto& p : points)
        out.push_back(p.UnixMS);
    return out;
}

// Half open: range(1, 4) is 1, 2, 3.
std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> out;
    for (auto i = from; i < to; ++i)
        out.push_back(i);
    return out;
}

// Only the name, latency and loss reach a history point; the status is there to make the result
// complete.
probe::TargetResult target(const std::string& name, std::int64_t latency, double loss) {
    probe::TargetResult t;
    t.Name = name;
    t.Status = "ok";
    t.LatencyMS = latency;
    t.PacketLossPct = loss;
    return t;
}

// Looks for the leftovers of a file write by the prefix of their names; the rest of the name does
// not matter.
bool noTemporaryFile(const std::string& dir) {
    for (auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(".timeseries.json.tmp-"))
            return false;
    return true;
}

}  // namespace

TEST(TimeseriesStore, KeepsTheNewest2000InMemoryAndInTheFile) {
    kit::TempDir dir;
    auto store = probe::newTimeseriesStore(dir.path());
    EXPECT_EQ(store->path, dir.file("timeseries.json"));
    // One more than the limit: points 0 to 2000 go in, point 0 is dropped, and 1 to 2000 remain.
    for (int i = 0; i < 2001; ++i)
        store->append(point(i));
    auto all = store->snapshot(0);
    EXPECT_EQ(unixOf(all), range(1, 2001));
    // The file holds the same list, oldest first, compact.
    EXPECT_EQ(dir.read("timeseries.json"), encodeList(all));
    // And a new store reads it back.
    EXPECT_EQ(encodeList(probe::newTimeseriesStore(dir.path())->snapshot(0)), encodeList(all));
}

TEST(TimeseriesStore, SnapshotGivesTheNewestOldestFirst) {
    // The path is never touched, since nothing here appends; the points are placed straight into
    // the public list.
    probe::timeseriesStore store("/nonexistent/timeseries.json");
    for (int i = 0; i < 1000; ++i)
        store.points.push_back(point(i));
    struct Case {
        std::int64_t limit;
        std::vector<std::int64_t> want;
    };
    // With 1000 points held, 300 gives 700 to 999. 999 is the largest limit that still cuts, 1000
    // and 5000 give everything, and so do 0 and -1.
    for (const auto& c :
         {Case{300, range(700, 1000)}, Case{1, {999}}, Case{999, range(1, 1000)}, Case{1000, range(0, 1000)},
          Case{5000, range(0, 1000)}, Case{0, range(0, 1000)}, Case{-1, range(0, 1000)}}) {
        SCOPED_TRACE("limit " + std::to_string(c.limit));
        EXPECT_EQ(unixOf(store.snapshot(c.limit)), c.want);
    }
    // A copy: changing it leaves the store as it was.
    auto copy = store.snapshot(10);
    // The newest ten start at 990, so copy[0] is the copy of points[990], which is checked next.
    copy[0].UnixMS = -5;
    EXPECT_EQ(store.points[990].UnixMS, 990);
}

TEST(TimeseriesStore, PointsPlacedDirectlyAreWrittenWithTheNextAppend) {
    kit::TempDir dir;
    probe::timeseriesStore store(dir.file("timeseries.json"));
    // Bypasses append, so the store has no encoded texts for these five.
    for (int i = 0; i < 5; ++i)
        store.points.push_back(point(i));
    // This append finds the texts missing and encodes the whole list; the next one adds just its
    // own text. The file has to be right after both ways.
    store.append(point(5));
    store.append(point(6));
    EXPECT_EQ(unixOf(store.snapshot(0)), range(0, 7));
    EXPECT_EQ(dir.read("timeseries.json"), encodeList(store.snapshot(0)));
}

TEST(TimeseriesStore, LongerFileIsLoadedWholeAndCutAtTheNextAppend) {
    kit::TempDir dir;
    std::vector<probe::TimeseriesPoint> stored;
    // 100 points over the limit, which loading alone does not cut.
    for (int i = 0; i < 2100; ++i)
        stored.push_back(point(i));
    dir.write("timeseries.json", encodeList(stored));
    auto store = probe::newTimeseriesStore(dir.path());
    EXPECT_EQ(store->snapshot(0).size(), 2100u);
    store->append(point(5000));
    auto after = store->snapshot(0);
    ASSERT_EQ(after.size(), 2000u);
    // 2101 points less the 2000 kept drops 0 to 100, so 101 is now the oldest.
    EXPECT_EQ(after.front().UnixMS, 101);
    EXPECT_EQ(after.back().UnixMS, 5000);
    EXPECT_EQ(dir.read("timeseries.json"), encodeList(after));
}

TEST(TimeseriesStore, UnusableFileGivesAnEmptyHistorySilently) {
    struct Case {
        std::string name;
        std::function<void(kit::TempDir&)> setup;
    };
    // The contents go wrong at different depths: broken JSON, JSON that is no array, array entries
    // that are no objects, and a member of the wrong type. In "one bad point" the first point is
    // good and must be lost as well.
    const std::vector<Case> cases = {
        {"missing", [](kit::TempDir&) {}},
        {"not JSON", [](kit::TempDir& d) { d.write("timeseries.json", "[{\"unix_ms\":"); }},
        {"an object", [](kit::TempDir& d) { d.write("timeseries.json", "{\"unix_ms\":1}"); }},
        {"not points", [](kit::TempDir& d) { d.write("timeseries.json", "[1,2]"); }},
        {"one bad point",
         [](kit::TempDir& d) { d.write("timeseries.json", "[{\"unix_ms\":1},{\"unix_ms\":\"soon\"}]"); }},
        {"a directory", [](kit::TempDir& d) { fs::create_directory(d.file("timeseries.json")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kit::TempDir dir;
        c.setup(dir);
        // The log has a directory of its own, so that the data directory holds just what the setup
        // put there.
        kit::TempDir logDir;
        int fd = ::open(logDir.file("log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        logger::InitFd(fd);
        auto store = probe::newTimeseriesStore(dir.path());
        // Called before the descriptor is closed, so that later log lines do not go to a closed
        // one.
        logger::Init();
        ::close(fd);
        EXPECT_TRUE(store->snapshot(0).empty());
        // An unusable file is not even worth a warning.
        EXPECT_EQ(logDir.read("log"), "");
    }
}

TEST(TimeseriesStore, FailedWriteKeepsThePointsAndNoTemporaryFile) {
    kit::TempDir dir;
    dir.write("timeseries.json/keep", "x");  // the rename cannot replace a non-empty directory
    kit::TempDir logDir;
    int fd = ::open(logDir.file("log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    logger::InitFd(fd);
    // Kept here as well as in the store, so that the failures can be counted afterwards.
    auto writes = std::make_shared<probe::writeFailures>();
    auto store = probe::newTimeseriesStore(dir.path(), writes);
    // Each of these appends fails to write, yet all three points must stay in memory.
    for (int i = 0; i < 3; ++i)
        store->append(point(i));
    logger::Init();
    ::close(fd);
    EXPECT_EQ(unixOf(store->snapshot(0)), range(0, 3));
    EXPECT_TRUE(noTemporaryFile(dir.path()));
    // Told once for the one fault, counted each time.
    std::string log = logDir.read("log");
    // Ends before the system's reason, whose wording is left open; the message must name the
    // failed step and the path.
    EXPECT_NE(log.find("[WARN] status history not saved: rename " + dir.file("timeseries.json") + ": "),
              std::string::npos)
        << log;
    // One line for three failures, while the counter below reaches 3.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_EQ(writes->counts()[1], (std::pair<std::string, std::uint64_t>{"timeseries.json", 3}));
    // Once the file can be written, the next append brings it up to date.
    fs::remove_all(dir.file("timeseries.json"));
    // The file now gets all four points, the three from the failed writes included.
    store->append(point(3));
    EXPECT_EQ(dir.read("timeseries.json"), encodeList(store->snapshot(0)));
}

TEST(TimeseriesStore, ConcurrentAppendsEndWithTheNewestList) {
    // The order in which threads reach the file differs from run to run, so several rounds give a
    // wrong order more chances to show.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        kit::TempDir dir;
        auto store = probe::newTimeseriesStore(dir.path());
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                // The numbers do not collide, as thread 2 adds 2000 to 2039. The 320 points stay
                // below the limit, so none may be dropped.
                for (int i = 0; i < 40; ++i)
                    store->append(point(t * 1000 + i));
            });
        for (auto& t : threads)
            t.join();
        auto all = store->snapshot(0);
        EXPECT_EQ(all.size(), 320u);
        // The order of the points is not fixed, so the file is compared with the memory. Had an
        // older list landed last, the file would lack points.
        EXPECT_EQ(dir.read("timeseries.json"), encodeList(all));
        EXPECT_TRUE(noTemporaryFile(dir.path()));
    }
}

TEST(TimeseriesPoint, JSONForm) {
    struct Case {
        std::string name;
        probe::TimeseriesPoint p;
        std::string want;
    };
    probe::TimeseriesPoint bare;
    bare.Timestamp = "2024-05-01 08:00:00";
    bare.UnixMS = 1714550400123;
    bare.DomesticStatus = "ok";
    bare.GlobalStatus = "unknown";
    probe::TimeseriesPoint full = bare;
    // GitHub is given first but Baidu is expected first in the text, because the map sorts by
    // name.
    full.TargetLatency = {{"GitHub", 120}, {"Baidu", 35}};
    full.TargetLoss = {{"GitHub", 12.5}, {"Baidu", 0}};
    full.EgressIPv4 = "203.0.113.7";
    full.EgressIPv6 = "2001:db8::7";
    full.NATType = "Full Cone";
    for (const auto& c : {
             Case{"without egress or NAT", bare,
                  R"({"timestamp":"2024-05-01 08:00:00","unix_ms":1714550400123,"domestic_status":"ok",)"
                  R"("global_status":"unknown","target_latency_ms":{},"target_loss_pct":{}})"},
             Case{"full", full,
                  R"({"timestamp":"2024-05-01 08:00:00","unix_ms":1714550400123,"domestic_status":"ok",)"
                  R"("global_status":"unknown","target_latency_ms":{"Baidu":35,"GitHub":120},)"
                  R"("target_loss_pct":{"Baidu":0,"GitHub":12.5},"egress_ipv4":"203.0.113.7",)"
                  R"("egress_ipv6":"2001:db8::7","nat_type":"Full Cone"})"},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encodePoint(c.p), c.want);
        // Read back and compared as text, since the point type defines no comparison.
        auto back = probe::TimeseriesPointFromJSON(probe::ToJSON(c.p));
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(encodePoint(*back), c.want);
    }
}

TEST(TimeseriesPoint, FromJSON) {
    struct Case {
        std::string json;
        bool ok;
        std::string want;  // the point written back, when ok
    };
    // What a point with nothing set looks like: empty strings and maps are written, the egress and
    // NAT members are not.
    const std::string zero =
        R"({"timestamp":"","unix_ms":0,"domestic_status":"","global_status":"","target_latency_ms":{},"target_loss_pct":{}})";
    // Whole numbers are strict: 1.5, "1" and 18446744073709551615, which is beyond the signed
    // 64-bit range, all fail. A loss may be written as 1, a latency not as 2.5.
    for (const auto& c : {
             Case{"{}", true, zero},
             Case{R"({"timestamp":null,"unix_ms":null,"target_latency_ms":null,"extra":[1]})", true, zero},
             Case{R"({"unix_ms":7,"target_latency_ms":{"A":3},"target_loss_pct":{"A":1}})", true,
                  R"({"timestamp":"","unix_ms":7,"domestic_status":"","global_status":"",)"
                  R"("target_latency_ms":{"A":3},"target_loss_pct":{"A":1}})"},
             Case{"[]", false, ""},
             Case{R"({"unix_ms":1.5})", false, ""},
             Case{R"({"unix_ms":"1"})", false, ""},
             Case{R"({"unix_ms":18446744073709551615})", false, ""},
             Case{R"({"timestamp":5})", false, ""},
             Case{R"({"nat_type":true})", false, ""},
             Case{R"({"target_latency_ms":{"A":2.5}})", false, ""},
             Case{R"({"target_latency_ms":[1]})", false, ""},
             Case{R"({"target_loss_pct":{"A":"x"}})", false, ""},
         }) {
        SCOPED_TRACE(c.json);
        // The texts are all valid JSON, so a failure can only come from reading the point.
        auto p = probe::TimeseriesPointFromJSON(base::DecodeJSON(c.json).value());
        ASSERT_EQ(p.ok(), c.ok);
        if (c.ok) {
            EXPECT_EQ(encodePoint(*p), c.want);
        }
    }
}

TEST(TimeseriesPoint, FromSummary) {
    probe::Summary s;
    s.GeneratedAt = "2024-05-01 08:00:00";
    s.WebsiteConnectivity.DomesticStatus = "ok";
    s.WebsiteConnectivity.GlobalStatus = "down";
    // GitHub is in both lists with different numbers: 10 and 0.5 here, 30 and 1.5 in the global
    // list.
    s.WebsiteConnectivity.Domestic = std::vector{target("GitHub", 10, 0.5), target("Baidu", 20, 0)};
    s.WebsiteConnectivity.Global = std::vector{target("Google", 40, 0), target("GitHub", 30, 1.5)};
    s.NetworkInfo.EgressIPv4 = "203.0.113.7";
    s.NetworkInfo.NAT.Type = "Symmetric";
    auto p = probe::timeseriesPointFromSummary(s, 42);
    // The global "GitHub" overwrites the domestic one.
    EXPECT_EQ(encodePoint(p), R"({"timestamp":"2024-05-01 08:00:00","unix_ms":42,"domestic_status":"ok",)"
                              R"("global_status":"down","target_latency_ms":{"Baidu":20,"GitHub":30,"Google":40},)"
                              R"("target_loss_pct":{"Baidu":0,"GitHub":1.5,"Google":0},)"
                              R"("egress_ipv4":"203.0.113.7","nat_type":"Symmetric"})");

    // Before any probe ran: no lists, no addresses, no NAT.
    probe::Summary empty;
    // The summary's lists stay unset, which must give empty objects and not null.
    empty.GeneratedAt = "2024-05-01 08:00:01";
    auto j = probe::ToJSON(probe::timeseriesPointFromSummary(empty, 1));
    for (const char* key : {"egress_ipv4", "egress_ipv6", "nat_type"})
        EXPECT_FALSE(j.contains(key)) << key;
    EXPECT_EQ(j.at("target_latency_ms"), base::Json::object());
    EXPECT_EQ(j.at("target_loss_pct"), base::Json::object());
}
