/*
 * Drives the service's settings along their whole path: a JSON body or a settings.json file is
 * decoded, each key meets its rule, and the outcome is checked in the returned record, the live
 * settings, the service's config and the file on disk. The helpers supply the two ways in: a
 * record read from the service and sent back with some keys changed, or a file loaded and applied.
 * Each test has its own temporary directory and service, so nothing carries over between tests. A
 * file that is to count at start-up has to be written before the service is built.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "kit/kit.hpp"
#include "logger/logger.hpp"
#include "probe/core/service.hpp"
#include "probe/core/settings.hpp"
#include "probe/core/settings_fakes.hpp"

namespace {

using settingsfakes::body;

probe::Config testConfig(const std::string& dataDir) {
    probe::Config c = probe::DefaultConfig();
    c.DataDir = dataDir;
    return c;
}

// Building the service also applies a settings.json that is already in the directory, so a test
// that starts from a file writes it before this call.
std::shared_ptr<probe::Service> newService(const kit::TempDir& dir) {
    return probe::NewService(testConfig(dir.path()));
}

// The record the web page sends back: what it read, with some keys changed.
probe::MutableSettings edited(const probe::Service& svc, const std::string& changes) {
    // Starting from the full record keeps the unnamed keys at their present values; a bare body
    // would send them as zeros. The update works on top-level keys, so a list or map in the
    // changes replaces the old one whole. Going through text sends the record down the same
    // decoding as any other body.
    base::Json j = probe::ToJSON(svc.GetMutableSettings());
    j.update(base::DecodeJSON(changes).value());
    return body(j.dump());
}

// Loads "settings.json" as the service does when it is built.
void loadInto(probe::Service& svc, const std::string& dataDir) {
    // An ASSERT in a helper returns from the helper only; the calling test goes on, marked as
    // failed.
    auto [s, ok] = probe::loadMutableSettings(dataDir);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(svc.applyMutableSettings(false, s).ok());
}

std::string json(const probe::MutableSettings& s) {
    return base::EncodeJSON(probe::ToJSON(s)).value();
}

// Keys come in the object's own order, so comparing with kAllKeys checks the sequence as well as
// the presence of each key.
std::vector<std::string> keysOf(const base::Json& obj) {
    std::vector<std::string> keys;
    for (auto it = obj.begin(); it != obj.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

// The order is that of the encoded record. A new setting has to be entered here at its encoded
// position, or the tests that compare key lists fail.
const std::vector<std::string> kAllKeys = {
    "refresh_interval_sec",
    "nic_realtime_enabled",
    "nic_realtime_interval_sec",
    "broadband_domestic_only",
    "domestic_sites",
    "global_sites",
    "alert_webhook_url",
    "background_monitor_enabled",
    "background_monitor_interval_sec",
    "notifications_enabled",
    "client_notification_enabled",
    "notify_abnormal_traffic",
    "notify_egress_change",
    "notify_connectivity_change",
    "notify_lan_device_change",
    "lan_device_offline_after_sec",
    "lan_device_online_after_sec",
    "lan_device_offline_notify_delay_sec",
    "lan_device_online_notify_delay_sec",
    "abnormal_traffic_threshold_mbps",
    "bark_enabled",
    "bark_server_url",
    "bark_device_key",
    "bark_group",
    "pushplus_enabled",
    "pushplus_token",
    "pushplus_topic",
    "dnd_enabled",
    "dnd_start",
    "dnd_end",
    "scheduled_notify_enabled",
    "scheduled_notify_time",
    "lan_max_check_attempts",
    "lan_notify_cooldown_sec",
    "lan_flapping_threshold",
    "lan_flapping_window_sec",
    "lan_device_auto_remove_days",
    "traffic_sampling_enabled",
    "traffic_sampling_interval_sec",
    "per_app_sampling_interval",
    "persistent_traffic_bridges",
    "chart_time_label_interval",
    "notification_device_ids",
};

// Keeps the order of kAllKeys. A name in skip that is not in the list has no effect and raises no
// error.
std::vector<std::string> keysWithout(std::initializer_list<std::string> skip) {
    std::vector<std::string> out;
    for (const auto& k : kAllKeys)
        if (std::find(skip.begin(), skip.end(), k) == skip.end())
            out.push_back(k);
    return out;
}

// Log lines go to a file for the life of the capture.
class LogCapture {
public:
    // O_TRUNC makes each capture start empty, even in a directory that has already held one.
    explicit LogCapture(const kit::TempDir& dir) : path_(dir.file("log.txt")) {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        logger::InitFd(fd_);
    }
    ~LogCapture() {
        // The logger is switched away before the descriptor is closed; in the other order it could
        // write to a closed descriptor, or to another file that had received the same number.
        logger::Init();
        ::close(fd_);
    }
    // Reads the file and not the descriptor, so the text is available while the capture is still
    // running.
    std::string text() const { return kit::ShOut("cat " + path_); }

private:
    std::string path_;
    int fd_ = -1;
};

// Gives 0 when the file cannot be examined, which no expected mode here equals, so a missing file
// fails the check.
unsigned fileMode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    // The mask drops the file type and keeps the permission bits: a regular file's 0100600 becomes
    // 0600.
    return st.st_mode & 07777;
}

}  // namespace

TEST(SettingsDefaults, WithoutAFileTheConstructionValuesStand) {
    kit::TempDir dir;
    auto [loaded, ok] = probe::loadMutableSettings(dir.path());
    EXPECT_FALSE(ok);
    // Without a file the caller gets a blank record along with false. It must not be applied as
    // settings, since its zeros are not the construction values checked below.
    EXPECT_EQ(loaded, probe::MutableSettings{});

    auto svc = newService(dir);
    auto s = svc->GetMutableSettings();
    auto cfg = probe::DefaultConfig();
    EXPECT_EQ(s.RefreshIntervalSec, 10);
    EXPECT_TRUE(s.NICRealtimeEnabled);
    EXPECT_EQ(s.NICRealtimeIntervalSec, 1);
    EXPECT_TRUE(s.BroadbandDomesticOnly);
    EXPECT_EQ(s.DomesticSites, cfg.DomesticSites);
    EXPECT_EQ(s.GlobalSites, cfg.GlobalSites);
    EXPECT_EQ(s.AlertWebhookURL, "");
    EXPECT_FALSE(s.BackgroundMonitorEnabled);
    EXPECT_EQ(s.BackgroundMonitorIntervalSec, 60);
    EXPECT_FALSE(s.NotificationsEnabled);
    EXPECT_TRUE(s.ClientNotificationEnabled);
    EXPECT_TRUE(s.NotifyAbnormalTraffic && s.NotifyEgressChange && s.NotifyConnectivityChange &&
                s.NotifyLANDeviceChange);
    EXPECT_EQ(s.LANDeviceOfflineAfterSec, 180);
    EXPECT_EQ(s.LANDeviceOnlineAfterSec, 0);
    EXPECT_EQ(s.LANDeviceOfflineNotifyDelaySec, 120);
    EXPECT_EQ(s.LANDeviceOnlineNotifyDelaySec, 120);
    EXPECT_EQ(s.AbnormalTrafficThresholdMbps, 100);
    EXPECT_FALSE(s.BarkEnabled);
    EXPECT_EQ(s.BarkServerURL, "https://api.day.app");
    EXPECT_EQ(s.BarkGroup, "Vantoro");
    // The three times are empty only until a first record is applied; from then on an empty time
    // turns into 22:00, 08:00 or 09:00.
    EXPECT_EQ(s.DNDStart, "");
    EXPECT_EQ(s.DNDEnd, "");
    EXPECT_EQ(s.ScheduledNotifyTime, "");
    EXPECT_EQ(s.LANMaxCheckAttempts, 3);
    EXPECT_EQ(s.LANNotifyCooldownSec, 600);
    EXPECT_EQ(s.LANFlappingThreshold, 5);
    EXPECT_EQ(s.LANFlappingWindowSec, 600);
    EXPECT_EQ(s.LANDeviceAutoRemoveDays, 0);
    EXPECT_TRUE(s.TrafficSamplingEnabled);
    EXPECT_EQ(s.TrafficSamplingIntervalSec, 60);
    EXPECT_EQ(s.ChartTimeLabelInterval, 0);

    // The answer leaves the three empty collections out and keeps the rest in order.
    EXPECT_EQ(keysOf(probe::ToJSON(s)),
              keysWithout({"per_app_sampling_interval", "persistent_traffic_bridges", "notification_device_ids"}));
    // Reading never writes the file.
    EXPECT_FALSE(dir.exists("settings.json"));
}

// Three outcomes for a key the file lacks are told apart here: it is filled with a value of its
// own, it falls to false, or it keeps the construction value.
TEST(SettingsFile, OnlyTheMonitorSwitchFillsInTheRest) {
    kit::TempDir dir;
    const std::string content = R"({"background_monitor_enabled": true})";
    dir.write("settings.json", content);
    auto svc = newService(dir);
    loadInto(*svc, dir.path());

    auto s = svc->GetMutableSettings();
    EXPECT_TRUE(s.BackgroundMonitorEnabled);
    // Notifications are off at construction and the file does not name them, so this value can
    // only come from the fill. The client switch then follows the client rule, as Bark is off.
    EXPECT_TRUE(s.NotificationsEnabled);
    EXPECT_TRUE(s.ClientNotificationEnabled);
    // These two are on at construction; the keys the file lacks turn them off.
    EXPECT_FALSE(s.NICRealtimeEnabled);
    EXPECT_FALSE(s.TrafficSamplingEnabled);
    // The fill for a file is 30 days, while a service without a file stands at 0.
    EXPECT_EQ(s.LANDeviceAutoRemoveDays, 30);
    EXPECT_EQ(s.DNDStart, "22:00");
    EXPECT_EQ(s.DNDEnd, "08:00");
    EXPECT_EQ(s.ScheduledNotifyTime, "09:00");
    // Keys without a fill keep what stood.
    EXPECT_EQ(s.RefreshIntervalSec, 10);
    EXPECT_EQ(s.NICRealtimeIntervalSec, 1);
    EXPECT_EQ(s.TrafficSamplingIntervalSec, 60);
    EXPECT_EQ(s.DomesticSites, probe::DefaultConfig().DomesticSites);
    // Missing from a file, this switch keeps its value. Missing from an update body, it turns
    // false, as ABodyIsAFullReplacement checks.
    EXPECT_TRUE(s.BroadbandDomesticOnly);
    EXPECT_EQ(s.BarkServerURL, "https://api.day.app");
    EXPECT_EQ(s.BarkGroup, "Vantoro");
    EXPECT_EQ(s.BackgroundMonitorIntervalSec, 60);
    EXPECT_EQ(s.LANNotifyCooldownSec, 600);
    // Applying a loaded file does not write it again.
    EXPECT_EQ(dir.read("settings.json"), content);
}

TEST(SettingsUpdate, EachKeyMeetsItsRule) {
    struct Row {
        std::string name;
        std::string first;   // applied before, "" for none
        std::string change;  // keys changed in the record read back
        // Gets the record the update returned and the service's config, since some settings have
        // to arrive in both.
        std::function<void(const probe::MutableSettings&, const probe::Config&)> check;
    };
    // Numbers out of range leave the value that stood, and so the rows that set a first value can
    // tell keeping from resetting to a default. The largest signed 64-bit number is refused as
    // well, because that many seconds do not fit a duration. Times behave differently: 24:00 sent
    // after 06:00 gives the default 22:00, not 06:00.
    const std::vector<Row> rows = {
        {"refresh 0 keeps the interval", "", R"({"refresh_interval_sec": 0})",
         [](auto& s, auto& c) {
             EXPECT_EQ(s.RefreshIntervalSec, 10);
             EXPECT_EQ(c.RefreshInterval, std::chrono::seconds(10));
         }},
        {"refresh beyond a duration is refused", "", R"({"refresh_interval_sec": 9223372036854775807})",
         [](auto& s, auto&) { EXPECT_EQ(s.RefreshIntervalSec, 10); }},
        {"monitor interval 9 keeps 60", "", R"({"background_monitor_interval_sec": 9})",
         [](auto& s, auto&) { EXPECT_EQ(s.BackgroundMonitorIntervalSec, 60); }},
        {"monitor interval 10 is taken", "", R"({"background_monitor_interval_sec": 10})",
         [](auto& s, auto&) { EXPECT_EQ(s.BackgroundMonitorIntervalSec, 10); }},
        {"cooldown 59 keeps the old value", R"({"lan_notify_cooldown_sec": 120})", R"({"lan_notify_cooldown_sec": 59})",
         [](auto& s, auto&) { EXPECT_EQ(s.LANNotifyCooldownSec, 120); }},
        {"flapping threshold 2 keeps the old value", R"({"lan_flapping_threshold": 4})",
         R"({"lan_flapping_threshold": 2})", [](auto& s, auto&) { EXPECT_EQ(s.LANFlappingThreshold, 4); }},
        {"flapping window 59 keeps, 60 is taken", R"({"lan_flapping_window_sec": 60})",
         R"({"lan_flapping_window_sec": 59})", [](auto& s, auto&) { EXPECT_EQ(s.LANFlappingWindowSec, 60); }},
        {"flapping window beyond a duration is refused", "", R"({"lan_flapping_window_sec": 9223372036854775807})",
         [](auto& s, auto&) { EXPECT_EQ(s.LANFlappingWindowSec, 600); }},
        {"dnd start with a one-digit hour", "", R"({"dnd_start": "7:00"})",
         [](auto& s, auto&) { EXPECT_EQ(s.DNDStart, "22:00"); }},
        {"dnd start padded with blanks", "", R"({"dnd_start": "  07:30 "})",
         [](auto& s, auto&) { EXPECT_EQ(s.DNDStart, "07:30"); }},
        {"dnd start 24:00", R"({"dnd_start": "06:00"})", R"({"dnd_start": "24:00"})",
         [](auto& s, auto&) { EXPECT_EQ(s.DNDStart, "22:00"); }},
        {"dnd end and summary time get their own defaults", "", R"({"dnd_end": "x", "scheduled_notify_time": ""})",
         [](auto& s, auto&) {
             // An unreadable time and an empty one are treated alike, and each key falls back to
             // its own default.
             EXPECT_EQ(s.DNDEnd, "08:00");
             EXPECT_EQ(s.ScheduledNotifyTime, "09:00");
         }},
        {"offline after 9 keeps 180", "", R"({"lan_device_offline_after_sec": 9})",
         [](auto& s, auto&) { EXPECT_EQ(s.LANDeviceOfflineAfterSec, 180); }},
        {"negative delays keep theirs", "",
         R"({"lan_device_online_after_sec": -1, "lan_device_offline_notify_delay_sec": -1,
             "lan_device_online_notify_delay_sec": 0})",
         [](auto& s, auto&) {
             // The lower bound of the delays is 0 itself: -1 leaves 0 and 120 in place, while the
             // 0 sent for the online notice replaces 120.
             EXPECT_EQ(s.LANDeviceOnlineAfterSec, 0);
             EXPECT_EQ(s.LANDeviceOfflineNotifyDelaySec, 120);
             EXPECT_EQ(s.LANDeviceOnlineNotifyDelaySec, 0);
         }},
        {"threshold and attempts 0 keep theirs", "",
         R"({"abnormal_traffic_threshold_mbps": 0, "lan_max_check_attempts": 0, "traffic_sampling_interval_sec": 4,
             "nic_realtime_interval_sec": 0})",
         [](auto& s, auto&) {
             EXPECT_EQ(s.AbnormalTrafficThresholdMbps, 100);
             EXPECT_EQ(s.LANMaxCheckAttempts, 3);
             // The 4 seconds sent are under this key's minimum although they are positive.
             EXPECT_EQ(s.TrafficSamplingIntervalSec, 60);
             EXPECT_EQ(s.NICRealtimeIntervalSec, 1);
         }},
        {"any auto-remove and chart value", "",
         R"({"lan_device_auto_remove_days": -5, "chart_time_label_interval": -1})",
         [](auto& s, auto&) {
             // These two have no range check, so negative numbers are stored as sent.
             EXPECT_EQ(s.LANDeviceAutoRemoveDays, -5);
             EXPECT_EQ(s.ChartTimeLabelInterval, -1);
         }},
        {"bark device key trimmed, webhook as sent", "",
         R"({"bark_device_key": "  k3y \t", "pushplus_token": " t ", "bark_group": "  ", "bark_server_url": " ",
             "alert_webhook_url": "  http://127.0.0.1:9/hook  "})",
         [](auto& s, auto&) {
             EXPECT_EQ(s.BarkDeviceKey, "k3y");
             EXPECT_EQ(s.PushPlusToken, "t");
             // Blanks alone trim down to an empty text, which is then stored; the default group
             // and server do not come back.
             EXPECT_EQ(s.BarkGroup, "");
             EXPECT_EQ(s.BarkServerURL, "");
             // The webhook address is the exception among these texts: its blanks stay.
             EXPECT_EQ(s.AlertWebhookURL, "  http://127.0.0.1:9/hook  ");
         }},
        {"sites replaced as given", "", R"({"domestic_sites": [{"name": "A", "url": "http://127.0.0.1:1/"}]})",
         [](auto& s, auto& c) {
             std::vector<probe::SiteTarget> want = {{"A", "http://127.0.0.1:1/"}};
             EXPECT_EQ(s.DomesticSites, want);
             // The config has to take the new list as well, and the list that was not changed
             // stays at its default.
             EXPECT_EQ(c.DomesticSites, want);
             EXPECT_EQ(c.GlobalSites, probe::DefaultConfig().GlobalSites);
         }},
        {"an empty site list keeps the current one", "", R"({"domestic_sites": [], "global_sites": null})",
         [](auto& s, auto&) {
             // An empty list and null mean the same for sites: no change. There is thus no way to
             // clear them through an update.
             EXPECT_EQ(s.DomesticSites, probe::DefaultConfig().DomesticSites);
             EXPECT_EQ(s.GlobalSites, probe::DefaultConfig().GlobalSites);
         }},
        {"lists replaced, also by empty ones", R"({"persistent_traffic_bridges": ["br-a"],
             "notification_device_ids": ["d1", "d2"]})",
         R"({"persistent_traffic_bridges": ["br-b"], "notification_device_ids": []})",
         [](auto& s, auto&) {
             // These lists follow the opposite rule to the sites: whatever is sent replaces them,
             // and an empty list clears.
             EXPECT_EQ(s.PersistentTrafficBridges, std::vector<std::string>{"br-b"});
             EXPECT_TRUE(s.NotificationDeviceIDs.empty());
         }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh directory and service for each row, so a value kept from the row before cannot
        // pass for a default.
        kit::TempDir dir;
        auto svc = newService(dir);
        if (!r.first.empty())
            svc->UpdateMutableSettings(edited(*svc, r.first)).value();
        auto answer = svc->UpdateMutableSettings(edited(*svc, r.change)).value();
        // The answer is the record after the rules, not an echo of the request: a refresh interval
        // sent as 0 comes back as 10.
        EXPECT_EQ(answer, svc->GetMutableSettings());
        r.check(answer, svc->config());
        // The file holds what is in force.
        EXPECT_EQ(base::DecodeJSON(dir.read("settings.json")).value(), probe::ToJSON(answer));
    }
}

TEST(SettingsUpdate, ABodyIsAFullReplacement) {
    kit::TempDir dir;
    auto svc = newService(dir);
    // Moves three settings away from their start values, so that the bare body below has something
    // to reset or to keep.
    svc->UpdateMutableSettings(edited(*svc, R"({"bark_enabled": true, "chart_time_label_interval": 7,
        "per_app_sampling_interval": {"br-a": 30}})"))
        .value();

    // Keys a body lacks arrive as zeros: guarded keys keep their value, the rest take the zero.
    auto s = svc->UpdateMutableSettings(body(R"({"domestic_sites": null})")).value();
    EXPECT_EQ(s.DomesticSites, probe::DefaultConfig().DomesticSites);
    // A plain switch has no guard, so a missing key counts as false, in the record and in the
    // config alike.
    EXPECT_FALSE(s.BroadbandDomesticOnly);
    EXPECT_FALSE(svc->config().BroadbandDomesticOnly);
    EXPECT_FALSE(s.BarkEnabled);
    EXPECT_FALSE(s.NICRealtimeEnabled);
    EXPECT_FALSE(s.TrafficSamplingEnabled);
    EXPECT_FALSE(s.ClientNotificationEnabled);  // notifications are off, so the client rule stays out
    EXPECT_EQ(s.ChartTimeLabelInterval, 0);
    EXPECT_EQ(s.BarkGroup, "");
    EXPECT_EQ(s.RefreshIntervalSec, 10);
    EXPECT_EQ(s.BackgroundMonitorIntervalSec, 60);
    EXPECT_EQ(s.LANFlappingWindowSec, 600);
    // The map survives a body without its key, unlike the chart interval, which was 7 and is now
    // 0.
    EXPECT_EQ(s.PerAppSamplingInterval, (std::map<std::string, std::int64_t>{{"br-a", 30}}));
    EXPECT_EQ(s.DNDStart, "22:00");

    // {} is accepted as a record of zero values.
    EXPECT_EQ(svc->UpdateMutableSettings(body("{}")).value(), s);
}

TEST(SettingsUpdate, ANewRefreshIntervalReachesTheNextSummary) {
    kit::TempDir dir;
    auto svc = newService(dir);
    // Sites on a closed loopback port keep the collection short.
    int port = kit::FreePort();
    std::string site = R"([{"name": "closed", "url": "http://127.0.0.1:)" + std::to_string(port) + R"(/"}])";
    // Both lists have to be replaced: one left out would keep its default sites, and the
    // collection would go out to them.
    svc->UpdateMutableSettings(edited(*svc, R"({"refresh_interval_sec": 30, "domestic_sites": )" + site +
                                                R"(, "global_sites": )" + site + "}"))
        .value();
    EXPECT_EQ(svc->config().RefreshInterval, std::chrono::seconds(30));
    // The interval is checked in the summary the refresh returns and, below, in the stored one.
    EXPECT_EQ(svc->Refresh(base::Context::Background()).RefreshIntervalSec, 30);
    EXPECT_EQ(svc->GetSummary().RefreshIntervalSec, 30);
}

// With notifications on and Bark off, the client channel is forced on whatever was sent. In the
// other combinations the sent value stands: Bark on with the client off stays off, and with
// notifications off nothing is forced.
TEST(SettingsUpdate, ClientRule) {
    struct Row {
        bool notifications, bark, pushplus, client;
        bool want;
    };
    const std::vector<Row> rows = {
        {true, false, true, false, true},  // PushPlus does not count
        {true, false, false, false, true}, {true, true, false, false, false}, {false, false, false, false, false},
        {true, false, false, true, true},  {false, true, true, true, true},
    };
    for (const auto& r : rows) {
        kit::TempDir dir;
        auto svc = newService(dir);
        // Doubled braces are literal ones for the formatter, and its true and false are valid JSON
        // as they are.
        auto j = fmt::format(
            R"({{"notifications_enabled": {}, "bark_enabled": {}, "pushplus_enabled": {},
                "client_notification_enabled": {}}})",
            r.notifications, r.bark, r.pushplus, r.client);
        auto s = svc->UpdateMutableSettings(edited(*svc, j)).value();
        EXPECT_EQ(s.ClientNotificationEnabled, r.want) << j;
        EXPECT_EQ(s.PushPlusEnabled, r.pushplus) << j;
    }
}

TEST(SettingsUpdate, PerAppIntervalsEmptyObjectClearsAbsentKeeps) {
    kit::TempDir dir;
    auto svc = newService(dir);
    auto s =
        svc->UpdateMutableSettings(edited(*svc, R"({"per_app_sampling_interval": {"br-b": 5, "br-a": 30}})")).value();
    // The body names br-b first; the map sorts its keys, which also fixes the order in the encoded
    // text.
    const std::map<std::string, std::int64_t> want = {{"br-a", 30}, {"br-b", 5}};
    EXPECT_EQ(s.PerAppSamplingInterval, want);
    // Written with its keys in order.
    EXPECT_NE(json(s).find(R"("per_app_sampling_interval":{"br-a":30,"br-b":5})"), std::string::npos);

    // A missing key and a null both mean "not given" and leave the map alone; only an object, even
    // an empty one, replaces it.
    base::Json without = probe::ToJSON(svc->GetMutableSettings());
    without.erase("per_app_sampling_interval");
    EXPECT_EQ(svc->UpdateMutableSettings(body(without.dump())).value().PerAppSamplingInterval, want);
    EXPECT_EQ(svc->UpdateMutableSettings(edited(*svc, R"({"per_app_sampling_interval": null})"))
                  .value()
                  .PerAppSamplingInterval,
              want);

    s = svc->UpdateMutableSettings(edited(*svc, R"({"per_app_sampling_interval": {}})")).value();
    // The optional holds an empty map here, not nothing, yet the encoded record leaves the key out
    // in either case. A record read back and sent again therefore keeps the map instead of
    // clearing it.
    ASSERT_TRUE(s.PerAppSamplingInterval.has_value());
    EXPECT_TRUE(s.PerAppSamplingInterval->empty());
    EXPECT_FALSE(probe::ToJSON(s).contains("per_app_sampling_interval"));
}

TEST(SettingsSave, AFailedSaveIsTheAnswerAndChangesNothing) {
    // Root ignores permission bits, so the writes are made to fail by the
    // shape of the file system instead.
    struct Row {
        std::string name;
        // Puts the obstacle into the temporary directory and returns the data directory path that
        // the service is to use.
        std::function<std::string(const kit::TempDir&)> dataDir;
    };
    const std::vector<Row> rows = {
        {"data dir is a regular file",
         [](const kit::TempDir& d) {
             d.write("plain", "x");
             return d.file("plain");
         }},
        {"settings.json is a directory",
         [](const kit::TempDir& d) {
             EXPECT_EQ(::mkdir(d.file("data").c_str(), 0755), 0);
             // A directory in the file's place cannot be replaced by a regular file, so the data
             // directory is usable and only the save fails.
             EXPECT_EQ(::mkdir(d.file("data/settings.json").c_str(), 0755), 0);
             return d.file("data");
         }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        kit::TempDir dir;
        std::string dataDir = r.dataDir(dir);
        // The service has to come up even though its data directory cannot take a settings file.
        auto svc = probe::NewService(testConfig(dataDir));
        const auto before = svc->GetMutableSettings();
        {
            // The log goes into the temporary directory itself, as the data directory may be a
            // regular file here. The block ends the capture before the settings are compared.
            LogCapture log(dir);
            // Every value sent differs from the one in force and is within its rule, so a change
            // that took effect in spite of the failed save would show below.
            auto answer = svc->UpdateMutableSettings(edited(*svc, R"({"bark_group": "Home",
                "bark_device_key": "s3cr3t-key", "pushplus_token": "tok3n", "nic_realtime_enabled": false,
                "nic_realtime_interval_sec": 7, "refresh_interval_sec": 99})"));
            ASSERT_FALSE(answer.ok());
            std::string text = log.text();
            EXPECT_NE(text.find("[WARN] saveMutableSettings: "), std::string::npos) << text;
            // The warning may name the failure but not the keys and tokens of the record that was
            // being saved.
            EXPECT_EQ(text.find("s3cr3t-key"), std::string::npos) << text;
            EXPECT_EQ(text.find("tok3n"), std::string::npos) << text;
        }
        // Neither the service's fields nor the NIC sampler took the change.
        EXPECT_EQ(svc->GetMutableSettings(), before);
        // The request turned the sampler off. A service that applied settings before saving them
        // would show false here.
        EXPECT_TRUE(svc->GetMutableSettings().NICRealtimeEnabled);
        EXPECT_EQ(svc->config().RefreshInterval, testConfig(dataDir).RefreshInterval);
    }
}

TEST(SettingsSave, TheFileIsForTheOwnerOnly) {
    kit::TempDir dir;
    auto svc = newService(dir);
    svc->UpdateMutableSettings(edited(*svc, R"({"bark_device_key": "k", "pushplus_token": "t"})")).value();
    // The file holds the device key and the push token in plain text, so group and others get no
    // access.
    EXPECT_EQ(fileMode(dir.file("settings.json")), 0600u);

    // A file left readable by an older version is narrowed by the next save.
    kit::TempDir old;
    old.write("settings.json", R"({"bark_device_key": "k"})");
    // Set explicitly, because the mode of a newly written file depends on the umask.
    ASSERT_EQ(::chmod(old.file("settings.json").c_str(), 0644), 0);
    auto svc2 = newService(old);
    loadInto(*svc2, old.path());
    // Sends back the settings unchanged: the save happens all the same, and with it the narrowing
    // of the mode.
    svc2->UpdateMutableSettings(svc2->GetMutableSettings()).value();
    EXPECT_EQ(fileMode(old.file("settings.json")), 0600u);
    // The key has gone from the file through the service and back, so the narrowed file was
    // rewritten with its content intact.
    EXPECT_EQ(base::DecodeJSON(old.read("settings.json")).value()["bark_device_key"], "k");
}

TEST(SettingsSave, TheFileHoldsEveryKeyButTheEmptyCollections) {
    kit::TempDir dir;
    auto svc = newService(dir);
    // An update without changes is enough to create the file, which building the service does not
    // do.
    svc->UpdateMutableSettings(svc->GetMutableSettings()).value();
    std::string text = dir.read("settings.json");
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.find("\n  \"refresh_interval_sec\": 10,\n"), std::string::npos) << text;  // indented
    EXPECT_EQ(keysOf(base::DecodeJSON(text).value()),
              keysWithout({"per_app_sampling_interval", "persistent_traffic_bridges", "notification_device_ids"}));

    // Once the three collections hold something, their keys appear at their places in the full
    // order and not at the end.
    svc->UpdateMutableSettings(edited(*svc, R"({"per_app_sampling_interval": {"br-a": 30},
        "persistent_traffic_bridges": ["br-a"], "notification_device_ids": ["d1"]})"))
        .value();
    EXPECT_EQ(keysOf(base::DecodeJSON(dir.read("settings.json")).value()), kAllKeys);
}

TEST(SettingsSave, FileLoadSaveRoundTripKeepsTheContent) {
    kit::TempDir first;
    auto svc = newService(first);
    // The values are chosen to be hard to carry: markup characters, a text outside ASCII, a
    // webhook with blanks. The summary time 7:1 is malformed and is saved as 09:00, so the file
    // holds settings after the rules, and applying them again must not change them.
    svc->UpdateMutableSettings(edited(*svc, R"({"refresh_interval_sec": 25, "nic_realtime_interval_sec": 3,
        "domestic_sites": [{"name": "A<&>", "url": "http://127.0.0.1:1/"}], "alert_webhook_url": " http://h/ ",
        "background_monitor_enabled": true, "notifications_enabled": true, "bark_enabled": true,
        "bark_device_key": "k", "dnd_enabled": true, "dnd_start": "23:15", "scheduled_notify_time": "7:1",
        "lan_device_auto_remove_days": 14, "per_app_sampling_interval": {"br-x": 15},
        "persistent_traffic_bridges": ["br-x"], "notification_device_ids": ["dev-1"], "bark_group": "家"})"))
        .value();
    const std::string content = first.read("settings.json");
    ASSERT_FALSE(content.empty());

    auto [loaded, ok] = probe::loadMutableSettings(first.path());
    ASSERT_TRUE(ok);
    // Loading gives exactly the live settings, so nothing was lost or rounded on the way through
    // the file.
    EXPECT_EQ(loaded, svc->GetMutableSettings());

    kit::TempDir second;
    ASSERT_TRUE(probe::saveMutableSettings(second.path(), loaded).ok());
    // Compared as text, so key order, indentation and escaping have to be the same too.
    EXPECT_EQ(second.read("settings.json"), content);

    // And through a fresh service applying what it loaded.
    kit::TempDir third;
    third.write("settings.json", content);
    // Building the service applies the file once and the next line applies it again; the content
    // must stand up to both.
    auto svc3 = newService(third);
    loadInto(*svc3, third.path());
    svc3->UpdateMutableSettings(svc3->GetMutableSettings()).value();
    EXPECT_EQ(third.read("settings.json"), content);
}

// If the save and the change of the live settings were not one step, two updates could interleave,
// with the file holding one and the service the other. Which of the 80 updates comes last is open,
// so the test only asks that both sides agree.
TEST(SettingsSave, RacingUpdatesLeaveTheLastAppliedSettings) {
    kit::TempDir dir;
    auto svc = newService(dir);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // The thread number is captured by value, because the loop goes on changing its variable
        // while the thread runs.
        threads.emplace_back([&, i] {
            for (int k = 0; k < 10; ++k) {
                auto s = svc->GetMutableSettings();
                s.BarkGroup = fmt::format("g{}-{}", i, k);
                // Every update is recognizable in both fields: thread 3 in round 7 writes g3-7 and
                // 307, so a mix of two updates would show.
                s.ChartTimeLabelInterval = i * 100 + k;
                svc->UpdateMutableSettings(s).value();
            }
        });
    }
    // All threads have to finish before the file is read; otherwise an update could fall between
    // reading the file and reading the settings.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(dir.read("settings.json"), base::EncodeJSONIndent(probe::ToJSON(svc->GetMutableSettings())).value());
}

// Depends on NewService loading "settings.json" while it builds the service.
TEST(SettingsStartup, AServiceBuiltOverADataDirAppliesItsSettingsFile) {
    kit::TempDir dir;
    const std::string content = R"({"bark_group": "Home", "background_monitor_enabled": true,
        "refresh_interval_sec": 20, "dnd_start": " 06:30 "})";
    dir.write("settings.json", content);
    // No separate load follows here, so the values below can only have come from building the
    // service.
    auto svc = newService(dir);
    auto s = svc->GetMutableSettings();
    EXPECT_EQ(s.BarkGroup, "Home");
    EXPECT_TRUE(s.NotificationsEnabled);
    EXPECT_EQ(s.RefreshIntervalSec, 20);
    // The blanks around the time are trimmed for a file as they are for a body, while the file
    // itself keeps them.
    EXPECT_EQ(s.DNDStart, "06:30");
    EXPECT_FALSE(s.TrafficSamplingEnabled);
    // Building the service never writes the file.
    EXPECT_EQ(dir.read("settings.json"), content);
}
