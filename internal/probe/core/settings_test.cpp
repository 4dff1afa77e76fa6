#include "probe/core/settings.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "kit/kit.hpp"
#include "logger/logger.hpp"
#include "probe/core/settings_fakes.hpp"

namespace {

using settingsfakes::body;

}  // namespace

TEST(NormalizeHHMM, ValidTimesAreReformattedOthersGiveTheDefault) {
    struct Row {
        std::string in;
        std::string want;
    };
    const std::vector<Row> rows = {
        {" 7:05", "22:00"},  // four characters once trimmed
        {"24:00", "22:00"},
        {"12:60", "22:00"},
        {"-1:00", "22:00"},
        {"07:05", "07:05"},
        {"  07:05 \t", "07:05"},
        {"+9:05", "09:05"},
        {"09:+5", "09:05"},
        {"-0:00", "00:00"},
        {"00:00", "00:00"},
        {"23:59", "23:59"},
        {"", "22:00"},
        {"   ", "22:00"},
        {"7:00", "22:00"},
        {"07-05", "22:00"},
        {"ab:cd", "22:00"},
        {"+:05", "22:00"},
        {"07:5 ", "22:00"},
        {"007:05", "22:00"},
        {"\xC2\xA0"
         "07:05\xE3\x80\x80",
         "07:05"},  // no-break and ideographic spaces are trimmed too
    };
    for (const auto& r : rows)
        EXPECT_EQ(probe::normalizeHHMM(r.in, "22:00"), r.want) << "input " << logger::Quote(r.in);
    EXPECT_EQ(probe::normalizeHHMM("nope", "09:00"), "09:00");
}

TEST(SettingsFile, KeysTheFileHoldsAreNotFilledIn) {
    kit::TempDir dir;
    dir.write("settings.json", R"({"background_monitor_enabled": true, "notifications_enabled": false,
        "Traffic_Sampling_Enabled": true, "dnd_start": null, "lan_device_auto_remove_days": 0})");
    auto [s, ok] = probe::loadMutableSettings(dir.path());
    ASSERT_TRUE(ok);
    EXPECT_FALSE(s.NotificationsEnabled);
    EXPECT_TRUE(s.TrafficSamplingEnabled);  // matched in any case, so present
    EXPECT_EQ(s.DNDStart, "");              // present as null: zero, then normalised when applied
    EXPECT_EQ(s.LANDeviceAutoRemoveDays, 0);
    EXPECT_EQ(s.DNDEnd, "08:00");
    EXPECT_FALSE(s.PerAppSamplingInterval.has_value());
}

TEST(SettingsFile, UnusableFilesAreIgnored) {
    const std::vector<std::string> contents = {
        "",
        "not json",
        "[]",
        "null",
        "42",
        R"({"bark_enabled": "yes"})",
        R"({"refresh_interval_sec": 1.5})",
        R"({"background_monitor_enabled": true} trailing)",
    };
    for (const auto& c : contents) {
        kit::TempDir dir;
        dir.write("settings.json", c);
        auto [s, ok] = probe::loadMutableSettings(dir.path());
        EXPECT_FALSE(ok) << c;
        EXPECT_EQ(s, probe::MutableSettings{}) << c;
    }
    kit::TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("settings.json").c_str(), 0755), 0);
    EXPECT_FALSE(probe::loadMutableSettings(dir.path()).second);
}

TEST(SettingsDecode, PerAppAbsentNullAndEmptyDiffer) {
    EXPECT_FALSE(body("{}").PerAppSamplingInterval.has_value());
    EXPECT_FALSE(body(R"({"per_app_sampling_interval": null})").PerAppSamplingInterval.has_value());
    auto empty = body(R"({"per_app_sampling_interval": {}})").PerAppSamplingInterval;
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    // A null interval inside the map is a zero interval.
    EXPECT_EQ(body(R"({"per_app_sampling_interval": {"br-a": null}})").PerAppSamplingInterval,
              (std::map<std::string, std::int64_t>{{"br-a", 0}}));
}

TEST(SettingsDecode, KeysMatchInAnyCaseUnknownKeysAreIgnored) {
    struct Row {
        std::string in;
        std::function<void(const probe::MutableSettings&)> check;
    };
    const std::vector<Row> rows = {
        {R"({"BARK_ENABLED": true, "Bark_Device_Key": "k", "RefreshIntervalSec": 5, "unknown": [1, {}]})",
         [](auto& s) {
             EXPECT_TRUE(s.BarkEnabled);
             EXPECT_EQ(s.BarkDeviceKey, "k");
             EXPECT_EQ(s.RefreshIntervalSec, 0);  // the field's name is not its key
         }},
        // Of two keys that match one field the later wins, whatever their case.
        {R"({"BARK_GROUP": "folded", "bark_group": "exact"})", [](auto& s) { EXPECT_EQ(s.BarkGroup, "exact"); }},
        {R"({"bark_group": "exact", "Bark_Group": "folded"})", [](auto& s) { EXPECT_EQ(s.BarkGroup, "folded"); }},
        {R"({"BARK_GROUP": "first", "Bark_Group": "second"})", [](auto& s) { EXPECT_EQ(s.BarkGroup, "second"); }},
        {"{\"bar\xE2\x84\xAA_enabled\": true}", [](auto& s) { EXPECT_TRUE(s.BarkEnabled); }},  // Kelvin sign
        {R"({"domestic_sites": [{"NAME": "A", "Url": "u"}, null]})",
         [](auto& s) {
             std::vector<probe::SiteTarget> want = {{"A", "u"}, {"", ""}};
             EXPECT_EQ(s.DomesticSites, want);
         }},
        {R"({"bark_enabled": null, "refresh_interval_sec": null, "bark_group": null, "domestic_sites": null,
            "persistent_traffic_bridges": [null, "br-a"]})",
         [](auto& s) {
             EXPECT_FALSE(s.BarkEnabled);
             EXPECT_EQ(s.RefreshIntervalSec, 0);
             EXPECT_EQ(s.BarkGroup, "");
             EXPECT_TRUE(s.DomesticSites.empty());
             EXPECT_EQ(s.PersistentTrafficBridges, (std::vector<std::string>{"", "br-a"}));
         }},
        {R"({"refresh_interval_sec": -0, "lan_device_auto_remove_days": -9223372036854775808,
            "chart_time_label_interval": 9223372036854775807})",
         [](auto& s) {
             EXPECT_EQ(s.RefreshIntervalSec, 0);
             EXPECT_EQ(s.LANDeviceAutoRemoveDays, std::numeric_limits<std::int64_t>::min());
             EXPECT_EQ(s.ChartTimeLabelInterval, std::numeric_limits<std::int64_t>::max());
         }},
        {"null", [](auto& s) { EXPECT_EQ(s, probe::MutableSettings{}); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.in);
        r.check(body(r.in));
    }
}

TEST(SettingsDecode, WrongTypesFail) {
    const std::vector<std::string> bodies = {
        R"({"bark_enabled": "true"})",
        R"({"bark_enabled": 1})",
        R"({"refresh_interval_sec": 1.5})",
        R"({"refresh_interval_sec": 30.0})",
        R"({"refresh_interval_sec": 1e2})",
        R"({"refresh_interval_sec": "30"})",
        R"({"refresh_interval_sec": 9223372036854775808})",
        R"({"refresh_interval_sec": 123456789012345678901234567890})",
        R"({"bark_device_key": 5})",
        R"({"domestic_sites": {}})",
        R"({"domestic_sites": [{"name": 1, "url": "u"}]})",
        R"({"domestic_sites": ["https://a/"]})",
        R"({"per_app_sampling_interval": {"br-a": 1.5}})",
        R"({"per_app_sampling_interval": []})",
        R"({"persistent_traffic_bridges": [1]})",
        R"({"notification_device_ids": "d1"})",
        R"({"bark_group": "exact", "BARK_GROUP": 7})",
        R"([])",
        R"("settings")",
        R"(5)",
    };
    for (const auto& b : bodies) {
        auto doc = base::DecodeJSON(b);
        ASSERT_TRUE(doc.ok()) << b;
        auto s = probe::MutableSettingsFromJSON(*doc);
        EXPECT_FALSE(s.ok()) << b;
        if (!s.ok()) {
            EXPECT_EQ(s.error().text().rfind("json: cannot unmarshal ", 0), 0u) << s.error().text();
        }
    }
}
