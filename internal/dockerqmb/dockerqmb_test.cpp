/*
 * Runs the package against a fake Docker daemon on a socket in a temporary directory and checks
 * the bridge map, its error texts and the time wordings. Every test first makes a DockerEnv, which
 * points the package at that socket and fixes the time zone. Handlers from lists() answer the two
 * list requests with JSON built here, so a test decides what the daemon reports and then looks at
 * what BuildBridgeMap makes of it. The time tests start no daemon and pass in now themselves.
 */
#include "dockerqmb/dockerqmb.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/json.hpp"
#include "dockerqmb/fake_docker.hpp"
#include "kit/kit.hpp"

namespace {

using namespace std::chrono_literals;
using dockerqmb::BridgeAppInfo;
using dockerqmb::FakeDocker;

std::string list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (const auto& i : items)
        out += (out.size() > 1 ? "," : "") + i;
    return out + "]";
}

// A socket path of the test's own, named in DOCKER_SOCKET for the package.
struct DockerEnv {
    // dir must stay above sock: members are initialised in order, and sock is a path inside dir.
    kit::TempDir dir;
    std::string sock = dir.file("docker.sock");
    // tzset is called outright because localtime_r, which the package uses, need not look at TZ
    // again by itself. The fixed zone lets the tests spell out clock texts.
    DockerEnv() {
        ::setenv("DOCKER_SOCKET", sock.c_str(), 1);
        ::setenv("TZ", "Asia/Shanghai", 1);
        ::tzset();
    }
    ~DockerEnv() { ::unsetenv("DOCKER_SOCKET"); }
};

// A list of the one entry, exactly size bytes long: the text member key is
// padded to make it so.
std::string paddedList(const std::string& entry, const char* key, std::size_t size) {
    // bare is the list's length with the member empty, the 2 being the outer brackets. Each "x"
    // needs no escape and adds one byte: were bare 200, a size of 4194304 would take 4194104 of
    // them. size must not be below bare, or the subtraction wraps.
    auto e = base::DecodeJSON(entry).value();
    e[key] = "";
    std::size_t bare = e.dump().size() + 2;
    e[key] = std::string(size - bare, 'x');
    return "[" + e.dump() + "]";
}

// Both texts are captured by value, so the handler does not depend on the arguments living on.
// Another target gets a 404, so a stray request shows as an API error.
FakeDocker::Handler lists(std::string networks, std::string containers) {
    return [networks, containers](const std::string&, const std::string& target) -> FakeDocker::Answer {
        if (target == "/networks")
            return {200, networks};
        if (target == "/containers/json?all=true")
            return {200, containers};
        return {404, R"({"message":"page not found"})"};
    };
}

// Five networks go in and four bridges come out: "host" has no bridge name and is passed over. Two
// of the containers lack one of the needed labels and must not be counted anywhere.
TEST(BuildBridgeMap, JoinsNetworksToTheirProjectsApps) {
    DockerEnv env;
    long long now = std::time(nullptr);
    std::string containers = list({
        FakeDocker::container("photos", "cloud.example.photos", "exited", "Exited (0) 2 days ago", now - 7200),
        FakeDocker::container("photos", "cloud.example.photos.db", "running", "Up 3 hours (healthy)", now - 3600),
        FakeDocker::container("photos", "cloud.example.photos", "running", "Up 1 hours", now - 1800),
        FakeDocker::container("notes", "cloud.example.notes", "running", "Up About an hour", now - 600),
        FakeDocker::container("bare", "", "running", "Up 2 minutes", now - 100),
        FakeDocker::container("", "cloud.example.orphan", "running", "Up 2 minutes", now - 100),
    });
    std::string networks = list({
        FakeDocker::network("photos_default", "photos", "qmb-br-photos"),
        FakeDocker::network("notes_default", "notes", "qmb-br-notes"),
        FakeDocker::network("bare_default", "bare", "qmb-br-bare"),
        FakeDocker::network("manual", "", "qmb-br-manual"),
        FakeDocker::network("host", "", ""),
    });
    FakeDocker docker(env.sock, lists(networks, containers));
    ASSERT_TRUE(dockerqmb::Available());

    auto m = dockerqmb::BuildBridgeMap(base::Context::Background());
    ASSERT_TRUE(m.ok()) << m.error().text();
    ASSERT_EQ(m->size(), 4u);

    // The exited container comes first, so it names the app, and its creation time is the
    // earliest, yet it adds nothing to RunningCount or the status text.
    const BridgeAppInfo& photos = m->at("qmb-br-photos");
    EXPECT_EQ(photos.AppID, "cloud.example.photos");
    EXPECT_EQ(photos.Title, "cloud.example.photos");
    EXPECT_EQ(photos.Project, "photos");
    EXPECT_EQ(photos.ContainerCount, 3);
    EXPECT_EQ(photos.RunningCount, 2);
    EXPECT_EQ(photos.CreatedAt, now - 7200);
    // From the first running container: three hours before now.
    EXPECT_EQ(photos.StatusText,
              dockerqmb::shortTimeText(std::chrono::system_clock::now() - 3h, std::chrono::system_clock::now()));

    // "About an hour" has no count: the creation time stands in.
    const BridgeAppInfo& notes = m->at("qmb-br-notes");
    EXPECT_EQ(notes.StatusText, dockerqmb::FormatContainerCreated(now - 600));
    EXPECT_EQ(notes.ContainerCount, 1);

    BridgeAppInfo bare;
    bare.Project = "bare";
    EXPECT_EQ(m->at("qmb-br-bare"), bare);
    EXPECT_EQ(m->at("qmb-br-manual"), BridgeAppInfo{});

    // The two list requests, networks first, and nothing else.
    EXPECT_EQ(docker.requests(), (std::vector<std::string>{"GET /networks", "GET /containers/json?all=true"}));
}

// Each block that needs a daemon starts its own on the same path, and the end of its scope ends it
// before the next starts. The first block has none and runs before any socket file exists.
TEST(BuildBridgeMap, Failures) {
    DockerEnv env;
    auto background = base::Context::Background();
    {
        auto m = dockerqmb::BuildBridgeMap(background);
        EXPECT_FALSE(dockerqmb::Available());
        ASSERT_FALSE(m.ok());
        EXPECT_EQ(m.error().text(), "docker socket not mounted");
    }
    {
        FakeDocker docker(env.sock, [](const std::string&, const std::string&) -> FakeDocker::Answer {
            return {500, R"({"message":"boom"})"};
        });
        auto m = dockerqmb::BuildBridgeMap(background);
        ASSERT_FALSE(m.ok());
        EXPECT_EQ(m.error().text(), "list networks: docker API http://docker/networks: 500 Internal Server Error");
    }
    {
        // Lists that would decode whole: up to the cap they do, one byte past
        // it they are cut and do not.
        struct CapCase {
            std::size_t networks, containers;
            std::string error;  // empty: the map is built
        };
        const std::size_t cap = dockerqmb::kAnswerCap;
        // A list one byte past the cap loses its closing "]" to the cut and no longer decodes. One
        // failing case for each list checks that the cap holds for both requests.
        for (const auto& c : std::vector<CapCase>{
                 {cap, cap, ""}, {cap, cap + 1, "list containers: "}, {cap + 1, cap, "list networks: "}}) {
            SCOPED_TRACE(std::to_string(c.networks) + " " + std::to_string(c.containers));
            FakeDocker docker(
                env.sock,
                lists(paddedList(FakeDocker::network("photos_default", "photos", "qmb-br-photos"), "Name", c.networks),
                      paddedList(FakeDocker::container("photos", "cloud.example.photos", "running", "Up 2 minutes", 1),
                                 "Image", c.containers)));
            auto m = dockerqmb::BuildBridgeMap(background);
            if (c.error.empty()) {
                ASSERT_TRUE(m.ok()) << m.error().text();
                EXPECT_EQ(m->at("qmb-br-photos").AppID, "cloud.example.photos");
            } else {
                ASSERT_FALSE(m.ok());
                EXPECT_TRUE(m.error().text().starts_with(c.error)) << m.error().text();
                EXPECT_NE(m.error().text(), c.error);
            }
        }
    }
    {
        // The empty network list is accepted, so the build goes on to the containers, where
        // needList turns the object away.
        FakeDocker docker(env.sock, lists("[]", "{\"not\":\"a list\"}"));
        auto m = dockerqmb::BuildBridgeMap(background);
        ASSERT_FALSE(m.ok());
        EXPECT_TRUE(m.error().text().starts_with("list containers: ")) << m.error().text();
    }
    {
        // A creation time that is no whole second count in int64's range
        // fails the list, as another type does, rather than being cut or wrapped.
        struct CreatedCase {
            const char* created;
            std::string error;
        };
        // Cast to int64, the first would lose its half second, and the second, 2 to the power 64
        // less 1, would wrap to -1. The error must quote such a number as it was sent.
        for (const auto& c : std::vector<CreatedCase>{
                 {"1700000000.5", "list containers: json: cannot decode number 1700000000.5 into Created"},
                 {"18446744073709551615",
                  "list containers: json: cannot decode number 18446744073709551615 into Created"},
                 {"true", "list containers: json: cannot decode bool into Created"},
                 {"\"1700000000\"", "list containers: json: cannot decode string into Created"}}) {
            SCOPED_TRACE(c.created);
            auto entry =
                base::DecodeJSON(FakeDocker::container("photos", "cloud.example.photos", "running", "Up 2 minutes", 1))
                    .value();
            // Decoded first, so that the member becomes a real JSON number, bool or text rather
            // than the case's wording in quotes.
            entry["Created"] = base::DecodeJSON(c.created).value();
            FakeDocker docker(env.sock, lists(list({FakeDocker::network("photos_default", "photos", "qmb-br-photos")}),
                                              list({entry.dump()})));
            auto m = dockerqmb::BuildBridgeMap(background);
            ASSERT_FALSE(m.ok());
            EXPECT_EQ(m.error().text(), c.error);
        }
    }
    {
        // A daemon that never answers is given up after the exchange limit.
        FakeDocker docker(env.sock, [](const std::string&, const std::string&) -> FakeDocker::Answer {
            return {200, "", true};
        });
        auto start = std::chrono::steady_clock::now();
        auto m = dockerqmb::BuildBridgeMap(background);
        auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(m.ok());
        EXPECT_TRUE(m.error().text().starts_with("list networks: ")) << m.error().text();
        // The client gives a request 3 seconds; the lower bound leaves a little slack for timers,
        // and the upper one only shows that the wait ends.
        EXPECT_GE(took, 2900ms);
        EXPECT_LT(took, 10s);
        // A shorter deadline of the caller wins.
        auto [ctx, cancel] = base::WithTimeout(background, 300ms);
        base::CancelGuard release(cancel);
        start = std::chrono::steady_clock::now();
        m = dockerqmb::BuildBridgeMap(ctx);
        ASSERT_FALSE(m.ok());
        // Ending before 2900ms shows that the 300ms deadline stopped it, not the client's own 3
        // seconds.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2900ms);
    }
}

struct StatusCase {
    std::string status;
    std::optional<std::chrono::seconds> before;  // none: not recognised
};

TEST(DockerStatus, StartTimes) {
    DockerEnv env;
    auto now = std::chrono::system_clock::now();
    // The cases mark the edges of the wording: the unit may be in any case but "Up" may not, a
    // bracketed health note is dropped, and the count must be a positive number. Weeks are the
    // largest unit, 2 of them being 2 * 168 = 336 hours.
    std::vector<StatusCase> cases = {
        {"Up 3 hours (healthy)", 3h},
        {"  Up 3 Hours  ", 3h},
        {"Up 1 second", 1s},
        {"Up 45 seconds", 45s},
        {"Up 5 minutes", 5min},
        {"Up 2 days", 48h},
        {"Up 2 weeks", 336h},
        {"Up 1 week (unhealthy)", 168h},
        {"Up 5 months", std::nullopt},
        {"Up 1 year", std::nullopt},
        {"Up About an hour", std::nullopt},
        {"Up Less than a second", std::nullopt},
        {"Up 0 seconds", std::nullopt},
        {"Up -3 hours", std::nullopt},
        {"up 3 hours", std::nullopt},
        {"Exited (0) 3 hours ago", std::nullopt},
        {"Up", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = dockerqmb::parseDockerStatusStart(c.status, now);
        if (!c.before) {
            EXPECT_FALSE(got) << c.status;
            EXPECT_EQ(dockerqmb::FormatDockerStatus(c.status, now), "") << c.status;
            continue;
        }
        ASSERT_TRUE(got) << c.status;
        // Exact equality works because the same now goes into the parser and into the expected
        // value.
        EXPECT_EQ(*got, now - *c.before) << c.status;
        EXPECT_EQ(dockerqmb::FormatDockerStatus(c.status, now), dockerqmb::shortTimeText(now - *c.before, now));
    }
}

// Takes the year and month as people write them, while tm counts years from 1900 and months from
// 0. A tm_isdst of -1 has mktime work out daylight saving itself.
std::chrono::system_clock::time_point localTime(int y, int mon, int d, int h, int m) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(DockerStatus, ShortTimeTexts) {
    DockerEnv env;
    auto now = localTime(2026, 3, 8, 2, 30);
    // Three hours before 02:30 on 8 March is 23:30 on the 7th: a change of calendar day is enough
    // for yesterday.
    EXPECT_EQ(dockerqmb::FormatDockerStatus("Up 3 hours (healthy)", now), "昨天 23:30");
    EXPECT_EQ(dockerqmb::FormatDockerStatus("Up 2 hours", now), "今天 00:30");
    EXPECT_EQ(dockerqmb::FormatDockerStatus("Up 2 days", now), "3月6日 02:30");
    EXPECT_EQ(dockerqmb::shortTimeText(localTime(2026, 3, 7, 9, 5), localTime(2026, 3, 9, 12, 0)), "3月7日 09:05");
    // Yesterday has to be found across the turn of the year, where 1 January less a day is day 0
    // of the month.
    EXPECT_EQ(dockerqmb::shortTimeText(localTime(2025, 12, 31, 18, 0), localTime(2026, 1, 1, 8, 0)), "昨天 18:00");
    // Same day and month a year earlier: without comparing the year this would read as today.
    EXPECT_EQ(dockerqmb::shortTimeText(localTime(2025, 3, 8, 8, 0), localTime(2026, 3, 8, 9, 0)), "3月8日 08:00");
    auto created = std::chrono::system_clock::to_time_t(localTime(2026, 3, 8, 1, 2));
    EXPECT_EQ(dockerqmb::FormatContainerCreated(created, now), "今天 01:02");
    EXPECT_EQ(dockerqmb::FormatContainerCreated(0, now), "");
    EXPECT_EQ(dockerqmb::FormatContainerCreated(-5, now), "");
}

}  // namespace
