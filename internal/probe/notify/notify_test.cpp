// The notification hub against fake Bark and PushPlus servers: quiet hours,
// the ring, the feed, each channel's requests and errors, and the executor.
#include "probe/notify/notify.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>

#include "hubrig.hpp"
#include "kit/kit.hpp"
#include "kit/logcapture.hpp"
#include "kit/recorder.hpp"
#include "kit/zone.hpp"
#include "logger/logger.hpp"
#include "probe/net/publicip.hpp"

using namespace std::chrono_literals;

namespace {

using kit::Zone;

// 2024-05-01 at hh:mm in the zone UTC+8 ("CST-8").
std::time_t at(int hh, int mm) {
    // The sum is an absolute instant, so it reads back as hh:mm only while a Zone("CST-8") is
    // alive; a test that compares local times needs both. at(7, 5) adds 25200 + 300 = 25500
    // seconds to local midnight.
    return 1714492800 /* 2024-05-01 00:00 +08:00 */ + hh * 3600 + mm * 60;
}

using kit::LogCapture;

using FakePush = kit::Recorder;

// The fixture most tests start from: a wired service on its own temporary data directory, with
// notifications on. dir is declared before s so that it is destroyed after it; the other way round
// the directory would go while the service still exists.
struct Hub {
    kit::TempDir dir;
    std::unique_ptr<hubrig::Wired> s;
    // change edits the settings before they are first applied, and clock is handed on to the
    // service, which lets a test choose the hour that quiet hours and time stamps see.
    explicit Hub(const std::function<void(probe::MutableSettings&)>& change = {},
                 std::function<std::time_t()> clock = {}) {
        auto cfg = probe::DefaultConfig();
        cfg.DataDir = dir.path();
        s = std::make_unique<hubrig::Wired>(cfg, std::move(clock));
        probe::MutableSettings m = s->settings.current();
        m.NotificationsEnabled = true;
        m.ClientNotificationEnabled = false;
        m.BarkEnabled = true;  // keeps the client channel off
        m.BarkDeviceKey = "";
        // Runs after the defaults above, so a test's own values win over them. Nothing in m counts
        // until the apply below.
        if (change)
            change(m);
        s->settings.apply(m);
    }
    // The ids of the kept events newer than since, oldest first. since itself is excluded: with 1
    // to 101 given out, ids(99) is {100, 101}.
    std::vector<std::int64_t> ids(std::int64_t since = 0) {
        std::vector<std::int64_t> out;
        for (const auto& e : s->GetNotificationEvents(since))
            out.push_back(e.ID);
        return out;
    }
};

// Keeps the order in which the object is iterated, so comparing the result checks the order of the
// fields as well as their names. The PushPlus test expects token, title, content, template, which
// is not alphabetical.
std::vector<std::string> keysOf(const base::Json& obj) {
    std::vector<std::string> keys;
    for (auto it = obj.begin(); it != obj.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

// Both ends are included: range(2, 101) holds 100 ids, just what a full ring returns. A from above
// to gives an empty list.
std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> v;
    for (auto i = from; i <= to; ++i)
        v.push_back(i);
    return v;
}

// Points PushPlus at a fake for the life of the object.
struct PushPlusAt {
    // Taken by the member initializer, before the constructor's body changes anything, so the
    // destructor puts back what was in force. The services are process-wide state: without that,
    // later tests would post to a fake that is gone. Tests declare this object before their Hub,
    // so the hub is destroyed while the fake address still holds.
    probe::OutsideServices old = probe::outsideServices();
    explicit PushPlusAt(const std::string& url) {
        // Starts from a copy of the current services so that only the PushPlus address changes.
        auto s = old;
        s.pushPlusSendURL = url;
        probe::setOutsideServices(s);
    }
    ~PushPlusAt() { probe::setOutsideServices(old); }
};

}  // namespace

// Each period is tried at its edges, where a wrong comparison shows. The start belongs to the
// period and the end does not: 22:00-08:00 covers 22:00, 00:00 and 07:59 but neither 21:59 nor
// 08:00. Equal ends cover nothing, even at that very minute.
TEST(NotifyQuietHours, PeriodsAcrossMidnightAndWithin) {
    Zone z("CST-8");
    struct Case {
        const char* start;
        const char* end;
        int hh, mm;
        bool inside;
    } cases[] = {
        {"22:00", "08:00", 23, 30, true},  {"22:00", "08:00", 7, 59, true},  {"22:00", "08:00", 8, 0, false},
        {"22:00", "08:00", 21, 59, false}, {"22:00", "08:00", 22, 0, true},  {"22:00", "08:00", 0, 0, true},
        {"09:00", "09:00", 9, 0, false},   {"09:00", "09:00", 3, 0, false},  {"08:00", "18:00", 12, 0, true},
        {"08:00", "18:00", 18, 0, false},  {"08:00", "18:00", 7, 59, false}, {"08:00", "18:00", 8, 0, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(probe::isWithinDNDPeriod(c.start, c.end, at(c.hh, c.mm)), c.inside)
            << c.start << "-" << c.end << " at " << c.hh << ":" << c.mm;
    }
    // Both parts are padded to two digits, which is what lets times of day be compared as text:
    // "7:05" would sort after "22:00".
    EXPECT_EQ(probe::currentHHMM(at(7, 5)), "07:05");
}

TEST(NotifyHub, SwitchAndQuietHoursDropWithoutTrace) {
    Zone z("CST-8");
    std::time_t now = at(23, 30);
    // Captures now by reference, so assigning to now later in the test moves the hub's clock
    // without building a new hub. now has to outlive h, and does, being declared first.
    std::function<std::time_t()> clock = [&] { return now; };
    Hub h(
        [](probe::MutableSettings& m) {
            m.DNDEnabled = true;
            m.DNDStart = "22:00";
            m.DNDEnd = "08:00";
        },
        clock);
    // Pushed at 23:30 and then at 07:59, both inside 22:00-08:00. Neither may reach the ring or
    // use up an id, which is why the event kept at 08:00 below gets id 1.
    h.s->pushNotification("lan_device_online", "info", "t", "b");
    now = at(7, 59);
    h.s->pushNotification("lan_device_online", "info", "t", "b");
    EXPECT_TRUE(h.ids().empty());
    now = at(8, 0);
    h.s->pushNotification("lan_device_offline", "warn", "设备离线", "第一行\n第二行");
    auto kept = h.s->GetNotificationEvents(0);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].ID, 1);
    EXPECT_EQ(kept[0].Kind, "lan_device_offline");
    EXPECT_EQ(kept[0].Severity, "warn");
    EXPECT_EQ(kept[0].Title, "设备离线");
    EXPECT_EQ(kept[0].Body, "第一行\n第二行");
    EXPECT_EQ(kept[0].CreatedAt, "2024-05-01 08:00:00");
    // Compares the exact text, not the decoded value: the field order is fixed, non-ASCII text
    // stays as it is and the line break becomes an escape.
    EXPECT_EQ(
        base::EncodeJSON(probe::ToJSON(kept[0])).value(),
        R"({"id":1,"kind":"lan_device_offline","severity":"warn","title":"设备离线","body":"第一行\n第二行","created_at":"2024-05-01 08:00:00"})");

    // Switched off: nothing kept, and the next kept event takes the next id.
    auto m = h.s->settings.current();
    m.NotificationsEnabled = false;
    h.s->settings.apply(m);
    h.s->pushNotification("lan_device_online", "info", "t", "b");
    EXPECT_EQ(h.ids(), std::vector<std::int64_t>{1});
    m.NotificationsEnabled = true;
    // The period itself stays set. The push at 23:30 would fall inside it, so its being kept shows
    // that DNDEnabled alone turns quiet hours off.
    m.DNDEnabled = false;
    h.s->settings.apply(m);
    now = at(23, 30);
    h.s->pushNotification("lan_device_online", "info", "t", "b");
    EXPECT_EQ(h.ids(), (std::vector<std::int64_t>{1, 2}));
}

// 101 events get the ids 1 to 101, one more than the ring holds, so the first, titled t0 with id
// 1, is pushed out. The oldest one left is t1 with id 2.
TEST(NotifyHub, RingKeepsTheNewest100) {
    Hub h;
    for (int i = 0; i < 101; ++i)
        h.s->pushNotification("abnormal_traffic", "warn", "t" + std::to_string(i), "b");
    EXPECT_EQ(h.ids(0), range(2, 101));
    // A negative since acts like 0 and is no error; one at the newest id returns an empty list.
    EXPECT_EQ(h.ids(-5), range(2, 101));
    EXPECT_EQ(h.ids(99), range(100, 101));
    EXPECT_TRUE(h.ids(101).empty());
    EXPECT_EQ(h.s->GetNotificationEvents(0).front().Title, "t1");
}

// The feed never waits for a slow reader. A full subscriber queue turns the new event away and
// keeps its older ones, the reverse of the delivery queues, which give up their oldest.
TEST(NotifyHub, AFullSubscriberMissesEventsOthersGetThemAll) {
    Hub h;
    auto idle = h.s->SubscribeNotifications();
    auto reader = h.s->SubscribeNotifications();
    EXPECT_EQ(idle.queue->Capacity(), 8u);
    std::vector<std::int64_t> got;
    for (int i = 0; i < 30; ++i) {
        h.s->pushNotification("lan_interface_up", "info", "t", "b");
        // Draining after each push keeps this queue far below its capacity of 8, so nothing is
        // lost. It also relies on the event being in the queue by the time the push returns, as
        // there is no waiting here.
        while (auto e = reader.queue->TryPop())
            got.push_back(e->ID);
    }
    EXPECT_EQ(got, range(1, 30));
    std::vector<std::int64_t> idleGot;
    while (auto e = idle.queue->TryPop())
        idleGot.push_back(e->ID);
    // Nothing was popped from this queue during the 30 pushes, so it filled with the first 8 and
    // missed 9 to 30.
    EXPECT_EQ(idleGot, range(1, 8));
    idle.unsubscribe();
    reader.unsubscribe();
    // The second call on purpose: unsubscribing twice has to be harmless and must not upset the
    // count of subscribers checked next.
    idle.unsubscribe();
    EXPECT_EQ(h.s->feedsForTest().notifications.Subscribers(), 0u);
}

TEST(NotifyBark, Endpoints) {
    // The less obvious rows: blanks around server and key are trimmed, and repeated slashes around
    // "/push" go with it. Only a whole last segment "push" is removed, so "/pushy" stays. The key
    // goes at the end of the path, before the query, and the fragment is dropped. Escaping keeps a
    // key with a slash as one segment: "a/b c?%" becomes "a%2Fb%20c%3F%25".
    struct Case {
        const char* server;
        const char* key;
        const char* want;  // or the error text
        bool ok;
    } cases[] = {
        {"api.day.app", "k1", "https://api.day.app/k1", true},
        {"https://api.day.app/push/", "k1", "https://api.day.app/k1", true},
        {"  https://api.day.app//push//  ", " k1 ", "https://api.day.app/k1", true},
        {"http://127.0.0.1:8080/base/", "k1", "http://127.0.0.1:8080/base/k1", true},
        {"https://h.example/x?y=1#f", "k1", "https://h.example/x/k1?y=1#f", true},
        {"https://h.example", "a/b c?%", "https://h.example/a%2Fb%20c%3F%25", true},
        {"https://h.example/pushy", "k", "https://h.example/pushy/k", true},
        {"  ", "k1", "empty server url", false},
        {"https://h.example", " ", "bark device key is empty", false},
    };
    for (const auto& c : cases) {
        auto got = probe::buildBarkEndpoint(c.server, c.key);
        ASSERT_EQ(got.ok(), c.ok) << c.server;
        EXPECT_EQ(got.ok() ? *got : got.error().text(), c.want) << c.server;
    }
    // The blank inside the host makes the address invalid. The error for it ends up in front of
    // users and in logs, so it must not quote the key.
    auto bad = probe::buildBarkEndpoint("http://exa mple/", "secret-key");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text().find("secret-key"), std::string::npos);
    EXPECT_EQ(probe::barkLevel("warn"), "timeSensitive");
    EXPECT_EQ(probe::barkLevel("info"), "active");
    EXPECT_EQ(probe::barkSound("warn"), "alarm");
    // A severity without a sound of its own gets the ordinary one.
    EXPECT_EQ(probe::barkSound("other"), "chime");
}

TEST(NotifyBark, HubDeliveriesCarryLevelSoundAndGroup) {
    FakePush bark;
    Hub h([&](probe::MutableSettings& m) {
        m.BarkServerURL = bark.url("/push/");
        // The slash and the blank must arrive as "%2F" and "%20". The raw path is checked below
        // for that reason: once decoded, the key would look like two segments.
        m.BarkDeviceKey = "dev/key 1";
        m.BarkGroup = "";
    });
    h.s->pushNotification("lan_device_offline", "warn", "离线 <a&b>", "x\ny");
    // Waits for the first request before the second push. The channel has several workers, so two
    // deliveries under way together could arrive in either order, and seen[i] is matched with
    // kept[i] below.
    ASSERT_TRUE(bark.waitFor(1));
    h.s->pushNotification("lan_device_online", "info", "上线", "z");
    ASSERT_TRUE(bark.waitFor(2));
    auto seen = bark.seen();
    auto kept = h.s->GetNotificationEvents(0);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].method, "POST");
        EXPECT_EQ(seen[i].rawPath, "/dev%2Fkey%201");
        EXPECT_EQ(seen[i].contentType, "application/json");
        auto j = base::DecodeJSON(seen[i].body).value();
        EXPECT_EQ(keysOf(j),
                  (std::vector<std::string>{"body", "group", "icon", "level", "sound", "timestamp", "title"}));
        EXPECT_EQ(j["group"], "Vantoro");
        EXPECT_EQ(j["timestamp"], kept[i].CreatedAt);
        EXPECT_EQ(j["title"], kept[i].Title);
        EXPECT_EQ(j["body"], kept[i].Body);
        EXPECT_TRUE(j["icon"].get<std::string>().starts_with("https://"));
    }
    auto warn = base::DecodeJSON(seen[0].body).value();
    EXPECT_EQ(warn["level"], "timeSensitive");
    EXPECT_EQ(warn["sound"], "alarm");
    EXPECT_NE(seen[0].body.find("\\u003ca\\u0026b\\u003e"), std::string::npos) << seen[0].body;
    auto info = base::DecodeJSON(seen[1].body).value();
    EXPECT_EQ(info["level"], "active");
    EXPECT_EQ(info["sound"], "chime");

    // Bark off, or without a key: nothing goes out.
    auto m = h.s->settings.current();
    m.BarkEnabled = false;
    h.s->settings.apply(m);
    h.s->pushNotification("lan_device_online", "info", "t", "b");
    m.BarkEnabled = true;
    m.BarkDeviceKey = "";
    h.s->settings.apply(m);
    h.s->pushNotification("lan_device_online", "info", "t", "b");
    // Waits until nothing is queued or running before counting. Counted right after the push, a
    // request still on its way would be missed and the test would pass wrongly.
    EXPECT_TRUE(kit::Eventually([&] { return h.s->notificationsForTest().busy() == 0; }, 5s));
    EXPECT_EQ(bark.seen().size(), 2u);
}

TEST(NotifyBark, TestMessageAndItsErrors) {
    Zone z("CST-8");
    FakePush bark;
    const std::string key = "Secret-Key-42";
    std::function<std::time_t()> clock = [] { return at(9, 5); };
    Hub h(
        [&](probe::MutableSettings& m) {
            m.BarkEnabled = false;  // the test does not look at the switch
            m.ClientNotificationEnabled = true;
            m.BarkServerURL = bark.url();
            m.BarkDeviceKey = key;
            m.BarkGroup = "Home";
        },
        clock);
    // Opened before the first send, so that the check at the end of the test covers the log text
    // of every answer and failure in between.
    LogCapture log;
    // The test message is sent within the call, past the delivery queue, so the request can be
    // read at once without waitFor.
    ASSERT_TRUE(h.s->TestBarkNotification().ok());
    auto seen = bark.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].rawPath, "/" + key);
    auto j = base::DecodeJSON(seen[0].body).value();
    EXPECT_EQ(j["title"], "Vantoro 测试通知");
    EXPECT_EQ(j["body"], "Bark 推送通道测试成功，通知功能正常工作。\n\n服务地址：" + bark.url() +
                             "\n分组名称：Home\n测试时间：2024-05-01 09:05:00");
    EXPECT_EQ(j["group"], "Home");
    EXPECT_EQ(j["level"], "active");
    EXPECT_EQ(j["sound"], "chime");
    EXPECT_EQ(j["timestamp"], "2024-05-01 09:05:00");
    EXPECT_TRUE(h.ids().empty()) << "a test message is not kept";

    // An empty want means success, which 201 counts as too. Otherwise the error is the status and
    // the trimmed body, or the status alone if there is no body. A key echoed by the server is
    // replaced with ***, and a long body is cut: 10000 characters come back as 4096.
    struct Case {
        int status;
        std::string body;
        std::string want;
    } cases[] = {
        {201, "", ""},
        {400, "  bad request \n", "HTTP 400: bad request"},
        {400, "", "HTTP 400"},
        {404, "no device " + key, "HTTP 404: no device ***"},
        {500, std::string(10000, 'x'), "HTTP 500: " + std::string(4096, 'x')},
    };
    for (const auto& c : cases) {
        bark.answer(c.status, c.body);
        auto st = h.s->TestBarkNotification();
        EXPECT_EQ(st.ok() ? "" : st.error().text(), c.want) << c.status;
    }

    // A server that is gone: the client's error, never the address with the key.
    auto m = h.s->settings.current();
    // A free port has no listener, so the connection fails. The full address contains the key as
    // its path, which is why neither key nor host may show up in the error.
    m.BarkServerURL = "http://127.0.0.1:" + std::to_string(kit::FreePort());
    h.s->settings.apply(m);
    auto st = h.s->TestBarkNotification();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text().find(key), std::string::npos) << st.error().text();
    EXPECT_EQ(st.error().text().find("127.0.0.1"), std::string::npos) << st.error().text();

    m.BarkDeviceKey = "";
    h.s->settings.apply(m);
    EXPECT_EQ(h.s->TestBarkNotification().error().text(), "bark device key is empty");
    m.BarkDeviceKey = key;
    m.BarkServerURL = "";
    h.s->settings.apply(m);
    EXPECT_EQ(h.s->TestBarkNotification().error().text(), "empty server url");
    EXPECT_EQ(log.text().find(key), std::string::npos) << log.text();
}

// The fake accepts the request and holds its answer, so only the sender's 5 s limit can end the
// call. At least 4 s shows that the limit was really waited for; the upper bound is wide to allow
// for a slow machine. The time is measured on the steady clock, which changes to the system time
// don't move.
TEST(NotifyBark, AStallEndsAtTheTimeLimit) {
    FakePush bark;
    bark.stall();
    Hub h([&](probe::MutableSettings& m) {
        m.BarkServerURL = bark.url();
        m.BarkDeviceKey = "stall-key";
    });
    auto t0 = std::chrono::steady_clock::now();
    auto st = h.s->TestBarkNotification();
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "context deadline exceeded");
    EXPECT_GE(took, 4s);
    EXPECT_LT(took, 15s);
}

TEST(NotifyPushPlus, RequestsAnswersAndErrors) {
    Zone z("CST-8");
    FakePush pp;
    // Set before the hub exists, so no push of this test can go to the real service.
    PushPlusAt where(pp.url("/send"));
    const std::string token = "tok-Secret-99";
    std::function<std::time_t()> clock = [] { return at(21, 0); };
    Hub h(
        [&](probe::MutableSettings& m) {
            m.PushPlusEnabled = true;
            m.PushPlusToken = token;
        },
        clock);
    LogCapture log;
    // The answer has to be in place before the push, since a worker may deliver it at once.
    pp.answer(200, R"({"code":200,"msg":"ok"})");
    h.s->pushNotification("egress_ipv4_changed", "warn", "出口变化", "旧\n新\n完");
    ASSERT_TRUE(pp.waitFor(1));
    auto seen = pp.seen();
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].rawPath, "/send");
    EXPECT_EQ(seen[0].contentType, "application/json");
    auto j = base::DecodeJSON(seen[0].body).value();
    // No topic among the fields here; it appears further down, once a topic is set.
    EXPECT_EQ(keysOf(j), (std::vector<std::string>{"token", "title", "content", "template"}));
    EXPECT_EQ(j["token"], token);
    EXPECT_EQ(j["title"], "出口变化");
    // Line breaks are turned into <br>, although the template is txt.
    EXPECT_EQ(j["content"], "旧<br>新<br>完");
    EXPECT_EQ(j["template"], "txt");

    auto m = h.s->settings.current();
    m.PushPlusTopic = "family";
    h.s->settings.apply(m);
    // Forgets the earlier requests, so that at(0) below is the test message just sent.
    pp.clear();
    ASSERT_TRUE(h.s->TestPushPlusNotification().ok());
    j = base::DecodeJSON(pp.seen().at(0).body).value();
    EXPECT_EQ(j["topic"], "family");
    EXPECT_EQ(j["title"], "Vantoro 测试通知");
    EXPECT_EQ(j["content"],
              "PushPlus 推送通道测试成功，通知功能正常工作。<br><br>分组：family<br>测试时间：2024-05-01 21:00:00");
    m.PushPlusTopic = "";
    h.s->settings.apply(m);
    pp.clear();
    ASSERT_TRUE(h.s->TestPushPlusNotification().ok());
    j = base::DecodeJSON(pp.seen().at(0).body).value();
    EXPECT_NE(j["content"].get<std::string>().find("<br>分组：默认<br>"), std::string::npos) << j["content"];

    // The code in the body decides, not the HTTP status: 500 with code 200 is a success, 200 with
    // code 903 a failure. The code must be a whole number, so "200" and 200.0 both fail, while the
    // field name matches in another case. The error takes the trimmed msg, or the HTTP status when
    // msg is empty, no string or the body is no JSON. An answer of more than 5000 characters fails
    // even with code 200.
    struct Case {
        int status;
        std::string body;
        std::string want;
    } cases[] = {
        {500, R"({"code":200})", ""},
        {200, R"({"code":903,"msg":""})", "pushplus: HTTP 200"},
        {200, R"({"code":903,"msg":"  token invalid "})", "pushplus: token invalid"},
        {502, "<html>bad gateway</html>", "pushplus: HTTP 502"},
        {200, R"({"code":"200","msg":5})", "pushplus: HTTP 200"},
        {200, R"({"Code":200})", ""},
        {200, R"({"code":200.0})", "pushplus: HTTP 200"},
        {200, R"({"code":999,"msg":"bad token )" + token + R"("})", "pushplus: bad token ***"},
        {200, R"({"code":200,"msg":")" + std::string(5000, 'x') + R"("})", "pushplus: HTTP 200"},
    };
    for (const auto& c : cases) {
        pp.answer(c.status, c.body);
        auto st = h.s->TestPushPlusNotification();
        EXPECT_EQ(st.ok() ? "" : st.error().text(), c.want) << c.body.substr(0, 60);
    }
    pp.answer(400, R"({"code":400,"msg":"hub failure"})");
    h.s->pushNotification("egress_ipv4_changed", "warn", "t", "b");
    // A queued delivery has no caller to return its error to, so the failure shows up only in the
    // log, and only after the worker has read the answer; hence the polling.
    EXPECT_TRUE(kit::Eventually(
        [&] { return log.text().find("pushplus push failed: pushplus: hub failure") != std::string::npos; }, 5s))
        << log.text();

    m.PushPlusToken = " ";
    h.s->settings.apply(m);
    EXPECT_EQ(h.s->TestPushPlusNotification().error().text(), "pushplus token is empty");
    EXPECT_EQ(log.text().find(token), std::string::npos) << log.text();
}

TEST(NotifyExecutor, ABurstDropsTheOldestAndNeverBlocks) {
    FakePush bark;
    bark.stall();
    Hub h([&](probe::MutableSettings& m) {
        m.BarkServerURL = bark.url();
        m.BarkDeviceKey = "burst-key";
    });
    LogCapture log;
    const std::size_t workers = probe::notificationHub::kWorkersPerChannel;
    const std::size_t pending = probe::notificationHub::kMaxPendingPerChannel;
    // The first deliveries take every worker and stall there.
    for (std::size_t i = 0; i < workers; ++i)
        h.s->pushNotification("abnormal_traffic", "warn", "t" + std::to_string(i + 1), "b");
    // Makes sure that the four workers hold t1 to t4 before the queue is filled. Without it some
    // of these could still be queued, and which deliveries get dropped would depend on timing.
    ASSERT_TRUE(bark.waitFor(workers));
    const std::size_t extra = 10;
    // Pushes t5 to t1038, 1034 deliveries for 1024 places, while no worker is free. The ten oldest
    // have to make room.
    for (std::size_t i = workers; i < workers + pending + extra; ++i)
        h.s->pushNotification("abnormal_traffic", "warn", "t" + std::to_string(i + 1), "b");
    // The ring is filled apart from the delivery queues: it holds its newest 100 whatever a
    // channel drops.
    EXPECT_EQ(h.s->GetNotificationEvents(0).size(), std::min<std::size_t>(100, workers + pending + extra));
    // 4 running and 1024 queued, 1028 in all; dropped deliveries no longer count.
    EXPECT_EQ(h.s->notificationsForTest().busy(), workers + pending);
    bark.release();
    ASSERT_TRUE(bark.waitFor(workers + pending));
    EXPECT_TRUE(kit::Eventually([&] { return h.s->notificationsForTest().busy() == 0; }, 10s));
    auto seen = bark.seen();
    ASSERT_EQ(seen.size(), workers + pending);
    // The oldest queued ones were dropped: t5 .. t14 never went out.
    std::set<std::string> titles;
    for (const auto& s : seen)
        titles.insert(base::DecodeJSON(s.body).value()["title"].get<std::string>());
    for (std::size_t i = workers + 1; i <= workers + extra; ++i)
        EXPECT_EQ(titles.count("t" + std::to_string(i)), 0u) << i;
    // The last one pushed, t1038, must get through: a full queue gives up old news for new.
    EXPECT_EQ(titles.count("t" + std::to_string(workers + pending + extra)), 1u);
    std::string text = log.text();
    // Ten deliveries were dropped but one warning is enough, or a dead channel would flood the
    // log. Each search starts one character past the last hit, so every occurrence is counted
    // once.
    std::size_t lines = 0;
    for (auto at = text.find("[WARN] notification deliveries"); at != std::string::npos;
         at = text.find("[WARN] notification deliveries", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << text;
}

TEST(NotifyExecutor, CloseCutsAStalledDelivery) {
    FakePush bark;
    bark.stall();
    Hub h([&](probe::MutableSettings& m) {
        m.BarkServerURL = bark.url();
        m.BarkDeviceKey = "close-key";
    });
    h.s->pushNotification("abnormal_traffic", "warn", "t", "b");
    ASSERT_TRUE(bark.waitFor(1));
    auto t0 = std::chrono::steady_clock::now();
    h.s->Close();
    // 3 s is less than the 5 s limit of a push, so a pass means that closing cancelled the
    // delivery and did not merely wait for it to time out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    // Needs no polling: Close returns only after the running deliveries have ended.
    EXPECT_EQ(h.s->notificationsForTest().busy(), 0u);
    // Once closed, the ring still keeps events but nothing is delivered.
    h.s->pushNotification("abnormal_traffic", "warn", "t", "b");
    EXPECT_EQ(h.ids(), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(h.s->notificationsForTest().busy(), 0u);
}

TEST(NotifyExecutor, EveryChannelGetsAWholeBurstWhateverAnotherDoes) {
    // More than one channel's 4 workers can take at once but well under the 1024 places of its
    // queue, so there is no reason for any delivery to be dropped.
    constexpr std::size_t kBurst = 300;
    enum class BarkIs { answering, stalled, gone };
    struct Case {
        const char* name;
        BarkIs bark;
    } cases[] = {{"both answer", BarkIs::answering}, {"bark stalls", BarkIs::stalled}, {"bark is gone", BarkIs::gone}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePush bark, pp;
        pp.answer(200, R"({"code":200,"msg":"ok"})");
        if (c.bark == BarkIs::stalled)
            bark.stall();
        PushPlusAt where(pp.url("/send"));
        std::string barkURL =
            c.bark == BarkIs::gone ? "http://127.0.0.1:" + std::to_string(kit::FreePort()) : bark.url();
        LogCapture log;
        Hub h([&](probe::MutableSettings& m) {
            m.BarkServerURL = barkURL;
            m.BarkDeviceKey = "burst-key";
            m.PushPlusEnabled = true;
            m.PushPlusToken = "burst-token";
        });
        for (std::size_t i = 0; i < kBurst; ++i)
            h.s->pushNotification("lan_device_offline", "warn", "设备离线 " + std::to_string(i + 1), "b");
        // Collects the titles in a set, so a delivery sent twice cannot make up for one that is
        // missing. The number in each title keeps them distinct.
        auto titles = [](const std::vector<kit::Recorded>& seen) {
            std::set<std::string> out;
            for (const auto& s : seen)
                out.insert(base::DecodeJSON(s.body).value()["title"].get<std::string>());
            return out;
        };
        // PushPlus gets every one, while Bark still holds its own deliveries.
        ASSERT_TRUE(pp.waitFor(kBurst, 30s)) << pp.seen().size();
        EXPECT_EQ(titles(pp.seen()).size(), kBurst);
        // Four workers held for up to 5 s a push would need about 300 / 4 * 5 = 375 s for the
        // burst. PushPlus had to finish within 30 s, so Bark must still be busy here; otherwise
        // the channels were not tested side by side.
        if (c.bark == BarkIs::stalled) {
            EXPECT_GT(h.s->notificationsForTest().busy(probe::deliveryChannel::bark), 0u);
        }
        bark.release();
        if (c.bark != BarkIs::gone) {
            ASSERT_TRUE(bark.waitFor(kBurst, 30s)) << bark.seen().size();
            EXPECT_EQ(titles(bark.seen()).size(), kBurst);
        }
        EXPECT_TRUE(kit::Eventually([&] { return h.s->notificationsForTest().busy() == 0; }, 30s));
        // Failed pushes may be logged when Bark is gone; only the complaint about a channel
        // falling behind is ruled out. The printed log is cut because it can be long.
        EXPECT_EQ(log.text().find("falling behind"), std::string::npos) << log.text().substr(0, 2000);
    }
}

TEST(NotifyHub, AnAnswerCannotForgeALogLine) {
    // A line break followed by what looks like the head of a genuine log line. Written out raw,
    // the answer of a push server would add an entry to the log that the program never made.
    const std::string forged = "\n2026/12/16 00:00:00 main.cpp:1: [ERROR] forged";
    FakePush bark, pp;
    PushPlusAt where(pp.url("/send"));
    Hub h([&](probe::MutableSettings& m) {
        m.BarkServerURL = bark.url();
        m.BarkDeviceKey = "forge-key";
        m.PushPlusEnabled = true;
        m.PushPlusToken = "forge-token";
    });
    // In each case one channel fails with the forged text and the other succeeds, so a single
    // warning is due. The breaks must come out as a visible backslash and letter. The PushPlus
    // body goes through EncodeJSON so that it stays valid JSON and its msg decodes to real CR and
    // LF characters.
    struct Case {
        const char* name;
        int barkStatus;
        std::string barkBody, pushPlusBody;
        std::string want;  // the one line's text after the tag
    } cases[] = {
        {"bark", 500, "oops" + forged, R"({"code":200})",
         "bark push failed: HTTP 500: oops\\n2026/12/16 00:00:00 main.cpp:1: [ERROR] forged"},
        {"pushplus", 200, "", base::EncodeJSON(base::Json{{"code", 900}, {"msg", "bad\r" + forged}}).value(),
         "pushplus push failed: pushplus: bad\\r\\n2026/12/16 00:00:00 main.cpp:1: [ERROR] forged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bark.answer(c.barkStatus, c.barkBody);
        pp.answer(200, c.pushPlusBody);
        // A new capture for each case, or the line of the first would be counted in the second.
        LogCapture log;
        h.s->pushNotification("lan_device_offline", "warn", "t", "b");
        // The log is read only when both deliveries are over, so a second line written late could
        // not slip past the count.
        ASSERT_TRUE(kit::Eventually([&] { return h.s->notificationsForTest().busy() == 0; }, 10s));
        std::string text = log.text();
        // Exactly one line break, the one that ends the entry. Any more would mean that the
        // answer's own breaks got through.
        ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        EXPECT_TRUE(kit::Like(text, "####/##/## ##:##:## notify.cpp:*: [WARN] " + c.want + "\n")) << text;
    }
}
