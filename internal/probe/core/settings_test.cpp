/*
 * Checks how the runtime settings are read, written and put in force, mostly by walking the
 * settings table row by row. JSON text goes through the decoder into a record, and from there
 * either back to JSON, out to "settings.json" and in again, or through the rules into a
 * configuration and a held record. The first tests pin single cases by hand: times of day, files
 * with missing or unusable content, key matching and wrong types. The table tests take their keys,
 * defaults and rules from the rows themselves, so a new row is covered without a new test. Tests
 * share no state: each that needs a file makes its own temporary directory.
 */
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
    // Trimming comes first, then exactly five characters with a colon in the middle are required.
    // That is why "+9:05" passes, its sign taking the place of a digit, while "7:00" and "007:05"
    // give the default. "-0:00" passes because its hour reads as 0, which is in range; "-1:00"
    // does not.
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
    // The input is quoted in the message because some rows differ only in white space or hold
    // bytes that would not show.
    for (const auto& r : rows)
        EXPECT_EQ(probe::normalizeHHMM(r.in, "22:00"), r.want) << "input " << logger::Quote(r.in);
    EXPECT_EQ(probe::normalizeHHMM("nope", "09:00"), "09:00");
}

// Filling goes by whether the key is in the file, not by its value, so false, 0 and null all count
// as given.
TEST(SettingsFile, KeysTheFileHoldsAreNotFilledIn) {
    kit::TempDir dir;
    dir.write("settings.json", R"({"background_monitor_enabled": true, "notifications_enabled": false,
        "Traffic_Sampling_Enabled": true, "dnd_start": null, "lan_device_auto_remove_days": 0})");
    auto [s, ok] = probe::loadMutableSettings(dir.path());
    ASSERT_TRUE(ok);
    // The fill for this key is the file's background_monitor_enabled, true here, so a false result
    // shows that the written value was kept.
    EXPECT_FALSE(s.NotificationsEnabled);
    EXPECT_TRUE(s.TrafficSamplingEnabled);  // matched in any case, so present
    EXPECT_EQ(s.DNDStart, "");              // present as null: zero, then normalised when applied
    // A file without this key would give 30; the written 0 must survive.
    EXPECT_EQ(s.LANDeviceAutoRemoveDays, 0);
    // This key is absent from the file, so its fill value applies.
    EXPECT_EQ(s.DNDEnd, "08:00");
    // The table names no fill for this map, so an absent key leaves it without a value.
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
        // A failed load hands back a plain zero record: neither keys decoded before the error nor
        // fill values may show. With fills, NotifyAbnormalTraffic, for one, would be true.
        EXPECT_EQ(s, probe::MutableSettings{}) << c;
    }
    kit::TempDir dir;
    // A directory under the file's name exists but cannot be read as a file, and unlike permission
    // bits this also holds when the tests run as root.
    ASSERT_EQ(::mkdir(dir.file("settings.json").c_str(), 0755), 0);
    EXPECT_FALSE(probe::loadMutableSettings(dir.path()).second);
}

// The difference matters when the record is applied: no map keeps the one in force, while an empty
// map counts as given and replaces it.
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
             // A null list item still takes a place in the list, as a site with empty name and
             // URL.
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
             // Both ends of the 64-bit range decode exactly; the wrong-type test holds the first
             // value past the upper end.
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

// Integers are judged by how they are written: 30.0 and 1e2 are whole in value but still fail. One
// bad value fails the whole body, even when an earlier duplicate of its key was good.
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
        // Each body is valid JSON, so a failure below comes from decoding the record and not from
        // parsing the text.
        ASSERT_TRUE(doc.ok()) << b;
        auto s = probe::MutableSettingsFromJSON(*doc);
        EXPECT_FALSE(s.ok()) << b;
        if (!s.ok()) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // check.
            EXPECT_EQ(s.error().text().rfind("json: cannot unmarshal ", 0), 0u) << s.error().text();
        }
    }
}

namespace {

// One value of each JSON type a setting takes, other than its zero: the
// first of its type that the row decodes is its sample.
base::Json sampleFor(const std::string& key, const base::Json& zero) {
    // The zero value's JSON type picks the candidates. Lists need two, since an empty array does
    // not tell texts from sites: the site list refuses "a" and "b" and so falls through to the
    // object.
    std::vector<base::Json> candidates;
    if (zero.is_boolean())
        candidates = {true};
    else if (zero.is_number_integer())
        candidates = {static_cast<std::int64_t>(std::hash<std::string>{}(key) % 100000 + 7)};
    else if (zero.is_string())
        candidates = {"v-" + key};
    else if (zero.is_object())
        candidates = {{{"br-a", 30}, {"br-b", 5}}};
    else
        candidates = {base::Json::array({"a", "b"}),
                      base::Json::array({{{"name", "甲"}, {"url", "http://127.0.0.1:9/"}}})};
    // Each candidate is tried in a body holding this key alone, so the decoder itself decides
    // which one fits.
    for (const auto& c : candidates)
        if (probe::MutableSettingsFromJSON(base::Json{{key, c}}).ok())
            return c;
    // The failure is recorded without stopping, so the remaining rows still get their samples.
    ADD_FAILURE() << key << " decodes no sample";
    return zero;
}

// The keys of the table, each with a sample that is none of its zero value.
base::Json samples() {
    // The keys left out when empty are not in the zero record's JSON.
    base::Json zero = probe::ToJSON(probe::MutableSettings{});
    // Empty containers are put in by hand only to tell sampleFor the type of these keys.
    zero["per_app_sampling_interval"] = base::Json::object();
    zero["persistent_traffic_bridges"] = zero["notification_device_ids"] = base::Json::array();
    base::Json doc = base::Json::object();
    for (const auto& row : probe::settingRows()) {
        std::string key(row.key);
        // Fails when a row left out of the JSON when empty has not been added by hand above; its
        // zero would then read as null and give no type.
        EXPECT_TRUE(zero.contains(key)) << key;
        doc[key] = sampleFor(key, zero[key]);
    }
    return doc;
}

}  // namespace

TEST(SettingsTable, EveryRowRoundTripsThroughTheBodyTheAnswerAndTheFile) {
    const base::Json doc = samples();
    // Two rows with the same key would fall together in the object and make it smaller than the
    // table.
    ASSERT_EQ(doc.size(), probe::settingRows().size());
    auto in = probe::MutableSettingsFromJSON(doc);
    ASSERT_TRUE(in.ok()) << in.error().text();
    EXPECT_EQ(probe::ToJSON(*in), doc);
    // Guards against a round trip that passes only because nothing was decoded.
    EXPECT_NE(*in, probe::MutableSettings{});

    kit::TempDir dir;
    ASSERT_TRUE(probe::saveMutableSettings(dir.path(), *in).ok());
    auto [loaded, ok] = probe::loadMutableSettings(dir.path());
    ASSERT_TRUE(ok);
    // Loading applies no rules: a sample such as "v-dnd_start" is no time of day, yet it comes
    // back unchanged.
    EXPECT_EQ(loaded, *in);

    // Each key alone, too: no row reads or writes another's member.
    for (const auto& row : probe::settingRows()) {
        std::string key(row.key);
        SCOPED_TRACE(key);
        auto one = probe::MutableSettingsFromJSON(base::Json{{key, doc[key]}});
        ASSERT_TRUE(one.ok());
        auto j = probe::ToJSON(*one);
        auto zero = probe::ToJSON(probe::MutableSettings{});
        EXPECT_EQ(j[key], doc[key]);
        for (auto& [k, v] : zero.items()) {
            if (k != key) {
                EXPECT_EQ(j[k], v) << k;
            }
        }
    }
}

// Applied over the settings in force, every value the table names as a
// default is taken as it is: no default breaks its own rule. The times of
// day start empty, which their rule turns into their default time.
TEST(SettingsTable, EveryDefaultPassesItsOwnRule) {
    for (const auto& row : probe::settingRows()) {
        std::string key(row.key);
        for (const auto& [column, value] : {std::pair{"fresh", row.fresh}, std::pair{"lacking", row.lacking}}) {
            if (!value)
                continue;
            SCOPED_TRACE(key + " " + column + " " + value->dump());
            // Applying a record leaves the sampler's settings to the service, so they would read
            // back as zero here and cannot be checked by the round trip.
            if (row.home == probe::SettingHome::NICSampler) {
                // The sampler applies its own; its rule is a lower bound.
                if (row.rule.kind == probe::SettingRule::AtLeast) {
                    EXPECT_GE(value->get<std::int64_t>(), row.rule.min);
                }
                continue;
            }
            probe::Config cfg = probe::DefaultConfig();
            probe::MutableSettings held = probe::freshSettings();
            // The body starts from the settings in force, so the one key replaced next is the only
            // change applied.
            base::Json body = probe::ToJSON(probe::mutableSettingsOf(cfg, held));
            body[key] = *value;
            auto in = probe::MutableSettingsFromJSON(body);
            ASSERT_TRUE(in.ok());
            probe::applyMutableSettingsTo(cfg, held, *in);
            auto out = probe::ToJSON(probe::mutableSettingsOf(cfg, held));
            base::Json want = *value;
            // For dnd_start the fresh value "" is applied as "22:00", so that is what must be read
            // back.
            if (row.rule.kind == probe::SettingRule::TimeOfDay && value->get<std::string>().empty())
                want = std::string(row.rule.time);
            // An empty list or map that was applied shows up as a missing key, not as an empty
            // value.
            if (row.omittedWhenEmpty && want.empty()) {
                EXPECT_FALSE(out.contains(key));
            } else {
                EXPECT_EQ(out[key], want);
            }
        }
    }
}

// The fresh record is the one a service without "settings.json" answers,
// but for what Config and the NIC sampler keep.
TEST(SettingsTable, FreshValuesAreTheRecordsStart) {
    const auto fresh = probe::ToJSON(probe::freshSettings());
    for (const auto& row : probe::settingRows()) {
        std::string key(row.key);
        SCOPED_TRACE(key);
        if (row.home != probe::SettingHome::Record) {
            // Sampler rows name a fresh value of their own, while rows kept in Config name none,
            // because Config supplies their start.
            EXPECT_EQ(row.fresh.has_value(), row.home == probe::SettingHome::NICSampler);
            continue;
        }
        // Stops the test before the value is dereferenced below; each row kept in the record must
        // name one.
        ASSERT_TRUE(row.fresh.has_value());
        if (row.omittedWhenEmpty && row.fresh->empty()) {
            EXPECT_FALSE(fresh.contains(key));
        } else {
            EXPECT_EQ(fresh[key], *row.fresh);
        }
    }
}
