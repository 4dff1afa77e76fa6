/*
 * Exercises the configuration code with real environment variables and real JSON files. Many cases
 * are tables of input text and wanted result: in the environment tables ScopedEnv clears the
 * variables for a row, DefaultConfig reads them, and the result is compared with the row. The file
 * cases write into a kit::TempDir and call LoadConfig, and the Layering cases go through layered,
 * which adds Apply on top. The environment belongs to the whole process, so a ScopedEnv has to
 * exist before DefaultConfig runs for the defaults to be predictable, and the cases cannot run
 * side by side in threads.
 */
#include "probe/core/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kit/kit.hpp"

namespace {

using namespace std::chrono_literals;
using probe::Config;
using probe::Duration;
using probe::SiteTarget;

// A variable that DefaultConfig starts to read must be added here too, or a value from the
// caller's shell would leak into the expected defaults.
const char* const kConfigVars[] = {
    "CONFIG",
    "PORT",
    "DOMESTIC_SITES",
    "GLOBAL_SITES",
    "STUN_SERVERS",
    "HTTP_TIMEOUT_SEC",
    "NAT_TIMEOUT_SEC",
    "REFRESH_INTERVAL_SEC",
    "PUBLIC_IPV4_ENDPOINT",
    "PUBLIC_IPV6_ENDPOINT",
    "DATA_DIR",
    "BROADBAND_TEST_SEC",
    "BROADBAND_DOMESTIC_ONLY",
    "BROADBAND_STREAMS",
    "LOCAL_TRANSFER_TEST_SEC",
    "LOCAL_TRANSFER_PAYLOAD_MB",
};

// Clears every configuration variable for one test or row and puts the
// caller's environment back afterwards.
class ScopedEnv {
public:
    // The old value is saved before it is removed, and a variable that was not set is recorded as
    // nullopt, which the destructor turns back into unset.
    ScopedEnv() {
        for (const char* name : kConfigVars) {
            const char* v = std::getenv(name);
            saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
            ::unsetenv(name);
        }
    }
    // Delegates first, so the cleared environment and the saved values are in place before vars
    // are applied. Once the delegated constructor has finished the object counts as constructed,
    // and the destructor restores the environment even if set throws.
    ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) : ScopedEnv() {
        for (const auto& [name, value] : vars)
            set(name, value);
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    // A copy would put the saved values back a second time, possibly while the original is still
    // in use.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void set(const char* name, const char* value) {
        // The first call for a name outside kConfigVars records its old value. Names already in
        // saved_ are left alone, since their current value may come from an earlier set and not
        // from the caller.
        if (!saved_.count(name)) {
            const char* v = std::getenv(name);
            saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
        }
        ::setenv(name, value, 1);
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// Success becomes "", which lets a table hold one string per row and compare it for success and
// failure alike.
std::string errorText(const base::Status& st) {
    return st.ok() ? std::string() : st.error().text();
}

// The start-up layering as the server entry drives it: defaults and
// environment, then the file when it loads and applies.
struct Layered {
    Config cfg;
    // At most one of the two texts is filled, because a failed load returns before Apply is
    // called.
    std::string loadError;
    std::string applyError;
};

Layered layered(const std::string& path) {
    Layered out;
    out.cfg = probe::DefaultConfig();
    auto fc = probe::LoadConfig(path);
    if (!fc.ok()) {
        out.loadError = fc.error().text();
        return out;
    }
    // Apply writes into the Config that is already filled, so the fields it skips keep the
    // environment or built-in value.
    if (auto st = fc->Apply(out.cfg); !st.ok())
        out.applyError = st.error().text();
    return out;
}

// env sets nothing but must exist: without it a PORT from the shell would change the outcome.
TEST(DefaultConfig, BuiltInDefaults) {
    ScopedEnv env;
    Config c = probe::DefaultConfig();
    EXPECT_EQ(c.Port, "8080");
    EXPECT_EQ(c.DomesticSites, (std::vector<SiteTarget>{{"Baidu", "https://www.baidu.com/"},
                                                        {"Bilibili", "https://www.bilibili.com/"}}));
    EXPECT_EQ(c.GlobalSites,
              (std::vector<SiteTarget>{{"GitHub", "https://github.com/"}, {"YouTube", "https://www.youtube.com/"}}));
    EXPECT_EQ(c.STUNServers, (std::vector<std::string>{"stun.miwifi.com:3478", "stun.chat.bilibili.com:3478",
                                                       "stun.l.google.com:19302"}));
    EXPECT_EQ(c.HTTPTimeout, 6s);
    EXPECT_EQ(c.NATTimeout, 1500ms);
    EXPECT_EQ(c.RefreshInterval, 10s);
    EXPECT_EQ(c.PublicIPv4Endpoint, "https://api.ipify.org");
    EXPECT_EQ(c.PublicIPv6Endpoint, "https://api64.ipify.org");
    EXPECT_EQ(c.DataDir, "/app/data");
    EXPECT_EQ(c.BroadbandDuration, 15s);
    EXPECT_TRUE(c.BroadbandDomesticOnly);
    EXPECT_EQ(c.BroadbandStreams, 8);
    EXPECT_EQ(c.LocalTransferDuration, 10s);
    EXPECT_EQ(c.LocalTransferPayloadMB, 32);
    EXPECT_TRUE(c.Validate().ok()) << errorText(c.Validate());
    EXPECT_EQ(probe::ListenAddress(c), ":8080");
}

// Sets one variable at a time to a value that differs from its default, so a variable wired to the
// wrong field leaves the expected field at its default and fails the row. The numeric rows other
// than PORT use 3, which matches none of the defaults 6, 1.5, 10, 15, 8 and 32.
TEST(DefaultConfig, EachVariableReachesItsField) {
    struct Row {
        const char* var;
        const char* value;
        std::function<bool(const Config&)> check;
    };
    const std::vector<Row> rows = {
        {"PORT", "9001", [](const Config& c) { return c.Port == "9001"; }},
        {"HTTP_TIMEOUT_SEC", "3", [](const Config& c) { return c.HTTPTimeout == 3s; }},
        {"NAT_TIMEOUT_SEC", "3", [](const Config& c) { return c.NATTimeout == 3s; }},
        {"REFRESH_INTERVAL_SEC", "3", [](const Config& c) { return c.RefreshInterval == 3s; }},
        {"BROADBAND_TEST_SEC", "3", [](const Config& c) { return c.BroadbandDuration == 3s; }},
        {"LOCAL_TRANSFER_TEST_SEC", "3", [](const Config& c) { return c.LocalTransferDuration == 3s; }},
        {"PUBLIC_IPV4_ENDPOINT", "http://127.0.0.1:1/v4",
         [](const Config& c) { return c.PublicIPv4Endpoint == "http://127.0.0.1:1/v4"; }},
        {"PUBLIC_IPV6_ENDPOINT", "http://127.0.0.1:1/v6",
         [](const Config& c) { return c.PublicIPv6Endpoint == "http://127.0.0.1:1/v6"; }},
        {"DATA_DIR", " /srv/data ", [](const Config& c) { return c.DataDir == " /srv/data "; }},
        {"BROADBAND_DOMESTIC_ONLY", "off", [](const Config& c) { return !c.BroadbandDomesticOnly; }},
        {"BROADBAND_STREAMS", "3", [](const Config& c) { return c.BroadbandStreams == 3; }},
        {"LOCAL_TRANSFER_PAYLOAD_MB", "3", [](const Config& c) { return c.LocalTransferPayloadMB == 3; }},
        {"DOMESTIC_SITES", "x|http://x/",
         [](const Config& c) {
             return c.DomesticSites == std::vector<SiteTarget>{{"x", "http://x/"}};
         }},
        {"GLOBAL_SITES", "y|http://y/",
         [](const Config& c) {
             return c.GlobalSites == std::vector<SiteTarget>{{"y", "http://y/"}};
         }},
        {"STUN_SERVERS", "127.0.0.1:3478",
         [](const Config& c) { return c.STUNServers == std::vector<std::string>{"127.0.0.1:3478"}; }},
    };
    for (const auto& r : rows) {
        // Declared inside the loop, so its destructor undoes the row's variable before the next
        // one is set.
        ScopedEnv env{{r.var, r.value}};
        EXPECT_TRUE(r.check(probe::DefaultConfig())) << r.var << "=" << r.value;
    }
}

// Uses REFRESH_INTERVAL_SEC to try the rules of envDurationValue; 10s in a row means the text was
// unusable and the default stayed.
TEST(DefaultConfig, Seconds) {
    struct Row {
        const char* value;
        Duration want;
    };
    // The upper edge lies at int64 nanoseconds: 9223372036 s is 9223372036000000000 ns and fits
    // below 9223372036854775807, while one second more does not. ".5" and "3." show that digits
    // may be missing on one side of the point, but "." alone is refused.
    const std::vector<Row> rows = {
        {"2.5", 2500ms},
        {"0", 10s},
        {"-3", 10s},
        {"word", 10s},
        {"1e3", 10s},  // no ".", so read as an integer and refused
        {"", 10s},
        {"   ", 10s},
        {" 7 ", 7s},
        {"+4", 4s},
        {".5", 500ms},
        {"3.", 3s},
        {"1.5e1", 15s},
        {"0.0", 10s},
        {"-1.5", 10s},
        {"2.5s", 10s},
        {".", 10s},
        {"1.2.3", 10s},
        {"0.0000000015", Duration(1)},  // truncated toward zero
        {"9223372036", 9223372036s},
        {"9223372037", 10s},  // nanoseconds would not fit
        {"10000000000.0", 10s},
        {"99999999999999999999", 10s},
    };
    for (const auto& r : rows) {
        ScopedEnv env{{"REFRESH_INTERVAL_SEC", r.value}};
        EXPECT_EQ(probe::DefaultConfig().RefreshInterval.count(), r.want.count()) << '"' << r.value << '"';
    }
}

// The same text goes into two variables with different defaults, 8 and 32, which shows that the
// fallback is the field's own default and not a shared one.
TEST(DefaultConfig, PositiveIntegers) {
    struct Row {
        const char* value;
        int64_t want;
    };
    const std::vector<Row> rows = {
        {"4", 4}, {" 12 ", 12}, {"0", 8}, {"-2", 8}, {"x", 8}, {"2.5", 8}, {"", 8}, {"99999999999999999999", 8},
    };
    for (const auto& r : rows) {
        ScopedEnv env{{"BROADBAND_STREAMS", r.value}, {"LOCAL_TRANSFER_PAYLOAD_MB", r.value}};
        Config c = probe::DefaultConfig();
        EXPECT_EQ(c.BroadbandStreams, r.want) << '"' << r.value << '"';
        // A want of 8 stands for "default kept" and is mapped to 32 here. A row with the text "8"
        // would therefore fail on this line, where the payload would be 8.
        EXPECT_EQ(c.LocalTransferPayloadMB, r.want == 8 ? 32 : r.want) << '"' << r.value << '"';
    }
}

// Unset, empty and blank text keep the default of true; unknown words such as "maybe" give false,
// the same as "no".
TEST(DefaultConfig, Booleans) {
    struct Row {
        std::optional<const char*> value;
        bool want;
    };
    const std::vector<Row> rows = {
        {std::nullopt, true}, {"YES", true},  {"no", false}, {"off", false}, {"", true},       {"  ", true},
        {" On ", true},       {"TRUE", true}, {"1", true},   {"0", false},   {"maybe", false}, {"false", false},
    };
    for (const auto& r : rows) {
        ScopedEnv env;
        if (r.value)
            env.set("BROADBAND_DOMESTIC_ONLY", *r.value);
        EXPECT_EQ(probe::DefaultConfig().BroadbandDomesticOnly, r.want) << (r.value ? *r.value : "(unset)");
    }
}

// Row one traced: "a|u1" splits at the bar, "b" serves as both name and URL, the gap between two
// commas is dropped, and "c| x | y" splits at its first bar, leaving "x | y" as the URL.
TEST(DefaultConfig, TargetLists) {
    const std::vector<SiteTarget> def = {{"Baidu", "https://www.baidu.com/"},
                                         {"Bilibili", "https://www.bilibili.com/"}};
    struct Row {
        const char* value;
        std::vector<SiteTarget> want;
    };
    // The single "|" is an item with two empty halves and replaces the default list, unlike " , "
    // and ",,,", which hold no items.
    const std::vector<Row> rows = {
        {"a|u1,  b  ,,c| x | y ", {{"a", "u1"}, {"b", "b"}, {"c", "x | y"}}},
        {" , ", def},
        {",,,", def},
        {"", def},
        {"|", {{"", ""}}},
        {"only", {{"only", "only"}}},
        {" n | https://n.example/ ", {{"n", "https://n.example/"}}},
    };
    for (const auto& r : rows) {
        ScopedEnv env{{"DOMESTIC_SITES", r.value}};
        EXPECT_EQ(probe::DefaultConfig().DomesticSites, r.want) << '"' << r.value << '"';
    }
}

TEST(DefaultConfig, TextLists) {
    const std::vector<std::string> def = {"stun.miwifi.com:3478", "stun.chat.bilibili.com:3478",
                                          "stun.l.google.com:19302"};
    struct Row {
        const char* value;
        std::vector<std::string> want;
    };
    const std::vector<Row> rows = {
        {" , ", def},
        {"", def},
        {"a:1, b:2 ,,", {"a:1", "b:2"}},
        {"  c:3  ", {"c:3"}},
    };
    for (const auto& r : rows) {
        ScopedEnv env{{"STUN_SERVERS", r.value}};
        EXPECT_EQ(probe::DefaultConfig().STUNServers, r.want) << '"' << r.value << '"';
    }
}

// The quoted text in a message is what is left after one ":" was dropped, so ":abc" reports "abc"
// and "::9000" reports ":9000". Twenty digits overflow the parser and give its range text, while
// 65536 and -1 parse and fail the port range.
TEST(ValidatePort, Rules) {
    struct Row {
        const char* port;
        const char* want;  // "" for success
    };
    const std::vector<Row> rows = {
        {"", "port cannot be empty"},
        {":", "invalid port: parsing \"\": invalid syntax"},
        {"abc", "invalid port: parsing \"abc\": invalid syntax"},
        {":abc", "invalid port: parsing \"abc\": invalid syntax"},
        {"::9000", "invalid port: parsing \":9000\": invalid syntax"},
        {" 8080", "invalid port: parsing \" 8080\": invalid syntax"},
        {"80 80", "invalid port: parsing \"80 80\": invalid syntax"},
        {"99999999999999999999", "invalid port: parsing \"99999999999999999999\": value out of range"},
        {"0", "port must be between 1 and 65535"},
        {"65536", "port must be between 1 and 65535"},
        {"-1", "port must be between 1 and 65535"},
        {"1", ""},
        {"65535", ""},
        {":9000", ""},
        {"8080", ""},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(errorText(probe::validatePort(r.port)), r.want) << '"' << r.port << '"';
    }
}

TEST(ValidatePort, KeepsTheParserErrorAsCause) {
    auto st = probe::validatePort("x1");
    ASSERT_FALSE(st.ok());
    ASSERT_NE(st.error().cause(), nullptr);
    EXPECT_EQ(st.error().cause()->text(), "parsing \"x1\": invalid syntax");
}

// Goes from environment text through DefaultConfig to Validate. A timeout of zero cannot be
// produced with "0", which keeps the default, so the rows use 0.0000000001 s: 0.1 ns, truncated to
// 0.
TEST(Validate, EnvironmentCases) {
    struct Row {
        std::vector<std::pair<const char*, const char*>> env;
        const char* want;  // "" for success
    };
    const std::vector<Row> rows = {
        {{{"PORT", ":9000"}}, ""},
        {{{"PORT", ":"}}, "invalid port: parsing \"\": invalid syntax"},
        {{{"PORT", "0"}}, "port must be between 1 and 65535"},
        {{{"PORT", "65536"}}, "port must be between 1 and 65535"},
        {{{"PORT", "80 80"}}, "invalid port: parsing \"80 80\": invalid syntax"},
        {{{"HTTP_TIMEOUT_SEC", "0.0000000001"}}, "invalid http timeout: must be > 0"},
        {{{"REFRESH_INTERVAL_SEC", "0.0000000001"}}, "invalid refresh interval: must be > 0"},
        {{{"NAT_TIMEOUT_SEC", "0.0000000001"}}, "invalid nat timeout: must be > 0"},
        {{{"DATA_DIR", "   "}}, "invalid data dir"},
        {{{"DATA_DIR", " /srv/data "}}, ""},
        // The checks stop at the first failure, in a fixed order.
        {{{"PORT", "0"}, {"REFRESH_INTERVAL_SEC", "0.0000000001"}}, "port must be between 1 and 65535"},
        {{{"REFRESH_INTERVAL_SEC", "0.0000000001"}, {"HTTP_TIMEOUT_SEC", "0.0000000001"}},
         "invalid refresh interval: must be > 0"},
        {{{"HTTP_TIMEOUT_SEC", "0.0000000001"}, {"NAT_TIMEOUT_SEC", "0.0000000001"}},
         "invalid http timeout: must be > 0"},
        {{{"NAT_TIMEOUT_SEC", "0.0000000001"}, {"DATA_DIR", " "}}, "invalid nat timeout: must be > 0"},
    };
    for (const auto& r : rows) {
        ScopedEnv env;
        std::string label;
        for (const auto& [k, v] : r.env) {
            env.set(k, v);
            label += std::string(k) + "=\"" + v + "\" ";
        }
        Config c = probe::DefaultConfig();
        EXPECT_EQ(errorText(c.Validate()), r.want) << label;
    }
}

// Pins the value behind the "must be > 0" rows above: the tiny fraction passes the positive test
// on the double and becomes zero only in the cast to nanoseconds.
TEST(Validate, TinyTimeoutIsZero) {
    ScopedEnv env{{"HTTP_TIMEOUT_SEC", "0.0000000001"}};
    EXPECT_EQ(probe::DefaultConfig().HTTPTimeout, Duration::zero());
}

// Runs without a ScopedEnv, since Port is overwritten and ListenAddress reads no other field.
TEST(ListenAddress, ColonOnlyOnce) {
    Config c = probe::DefaultConfig();
    c.Port = ":9000";
    EXPECT_EQ(probe::ListenAddress(c), ":9000");
    c.Port = "9000";
    EXPECT_EQ(probe::ListenAddress(c), ":9000");
}

TEST(SiteTarget, JSON) {
    auto text = base::EncodeJSON(probe::ToJSON({"Baidu", "https://www.baidu.com/"}));
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, R"({"name":"Baidu","url":"https://www.baidu.com/"})");
}

TEST(LoadConfig, MissingFile) {
    kit::TempDir dir;
    std::string path = dir.file("nope/config.json");
    auto fc = probe::LoadConfig(path);
    ASSERT_FALSE(fc.ok());
    EXPECT_EQ(fc.error().text(), "open " + path + ": no such file or directory");
}

// A directory fails with a "read" text, where a missing path fails with an "open" text.
TEST(LoadConfig, DirectoryIsAReadError) {
    kit::TempDir dir;
    auto fc = probe::LoadConfig(dir.path());
    ASSERT_FALSE(fc.ok());
    EXPECT_EQ(fc.error().text(), "read " + dir.path() + ": is a directory");
}

// Covers three stages in turn: text that is not one JSON document, a document that is not an
// object, and an object with a wrong value for a known key.
TEST(LoadConfig, DecodeFailures) {
    struct Row {
        const char* content;
        const char* wantPrefix;  // "" when any decode message will do
    };
    // 4.0 and 1e3 are whole in value but are refused for an integer key because of how they are
    // written. 18446744073709551615 is 2^64 - 1, above the int64 maximum, and is reported like a
    // wrong type.
    const std::vector<Row> rows = {
        {"", ""},
        {"{", ""},
        {"{} x", ""},
        {"not json", ""},
        {"[1,2]", "json: cannot unmarshal array into config object"},
        {"\"text\"", "json: cannot unmarshal string into config object"},
        {R"({"port": 8081})", "json: cannot unmarshal number 8081 into \"port\" of type string"},
        {R"({"port": true})", "json: cannot unmarshal bool into \"port\" of type string"},
        {R"({"http_timeout_sec": 2.5})", "json: cannot unmarshal number 2.5 into \"http_timeout_sec\" of type int"},
        {R"({"refresh_interval_sec": "20"})",
         "json: cannot unmarshal string into \"refresh_interval_sec\" of type int"},
        {R"({"broadband_streams": 4.0})", "json: cannot unmarshal number"},
        {R"({"nat_timeout_sec": 1e3})", "json: cannot unmarshal number"},
        {R"({"local_transfer_payload_mb": 18446744073709551615})", "json: cannot unmarshal number"},
        {R"({"broadband_test_sec": 99999999999999999999})", "json: cannot unmarshal number"},
        {R"({"local_transfer_test_sec": [1]})", "json: cannot unmarshal array"},
        {R"({"data_dir": 5})", "json: cannot unmarshal number 5 into \"data_dir\" of type string"},
        {R"({"public_ipv4_endpoint": {}})", "json: cannot unmarshal object"},
        {R"({"broadband_domestic_only": "true"})",
         "json: cannot unmarshal string into \"broadband_domestic_only\" of type bool"},
        {R"({"broadband_domestic_only": 1})", "json: cannot unmarshal number"},
    };
    kit::TempDir dir;
    for (const auto& r : rows) {
        dir.write("config.json", r.content);
        auto fc = probe::LoadConfig(dir.file("config.json"));
        ASSERT_FALSE(fc.ok()) << r.content;
        EXPECT_FALSE(fc.error().text().empty()) << r.content;
        // rfind with position 0 can match only at the start, which makes this a prefix test. An
        // empty prefix matches whatever the text is, so the line before checks that there is a
        // text.
        EXPECT_EQ(fc.error().text().rfind(r.wantPrefix, 0), 0u) << r.content << " -> " << fc.error().text();
    }
}

// LoadConfig hands values over as written: the ":" stays on the port and the times stay whole
// seconds, since checking and conversion happen in Apply.
TEST(LoadConfig, ReadsEveryKey) {
    kit::TempDir dir;
    dir.write("c.json", R"({
        "port": ":9090",
        "refresh_interval_sec": 30,
        "http_timeout_sec": 20,
        "nat_timeout_sec": 2,
        "public_ipv4_endpoint": "http://127.0.0.1:1/ip4",
        "public_ipv6_endpoint": "http://127.0.0.1:1/ip6",
        "data_dir": "/srv/vantoro",
        "broadband_test_sec": 25,
        "broadband_domestic_only": false,
        "broadband_streams": 4,
        "local_transfer_test_sec": 7,
        "local_transfer_payload_mb": 64
    })");
    auto fc = probe::LoadConfig(dir.file("c.json"));
    ASSERT_TRUE(fc.ok()) << fc.error().text();
    probe::FileConfig want;
    want.Port = ":9090";
    want.RefreshIntervalSec = 30;
    want.HTTPTimeoutSec = 20;
    want.NATTimeoutSec = 2;
    want.PublicIPv4Endpoint = "http://127.0.0.1:1/ip4";
    want.PublicIPv6Endpoint = "http://127.0.0.1:1/ip6";
    want.DataDir = "/srv/vantoro";
    want.BroadbandTestSec = 25;
    want.BroadbandDomesticOnly = false;
    want.BroadbandStreams = 4;
    want.LocalTransferTestSec = 7;
    want.LocalTransferPayloadMB = 64;
    EXPECT_EQ(*fc, want);
}

// A null must leave the optional empty and not set it to "", 0 or false, because Apply treats a
// present false as a setting.
TEST(LoadConfig, NullsAndEmptyObjectSetNothing) {
    kit::TempDir dir;
    for (const char* content : {"{}", R"({"port": null, "http_timeout_sec": null, "broadband_domestic_only": null})"}) {
        dir.write("c.json", content);
        auto fc = probe::LoadConfig(dir.file("c.json"));
        ASSERT_TRUE(fc.ok()) << content << ": " << fc.error().text();
        EXPECT_EQ(*fc, probe::FileConfig{}) << content;
    }
}

// Gives each of the twelve file keys a rival environment value, so a field that Apply forgets
// keeps the environment's value and fails.
TEST(Layering, FileWinsOverEnvironment) {
    ScopedEnv env{{"PORT", "7000"},
                  {"HTTP_TIMEOUT_SEC", "3"},
                  {"REFRESH_INTERVAL_SEC", "4"},
                  {"NAT_TIMEOUT_SEC", "0.5"},
                  {"DATA_DIR", "/env/data"},
                  {"PUBLIC_IPV4_ENDPOINT", "http://env/4"},
                  {"PUBLIC_IPV6_ENDPOINT", "http://env/6"},
                  {"BROADBAND_TEST_SEC", "5"},
                  {"BROADBAND_DOMESTIC_ONLY", "on"},
                  {"BROADBAND_STREAMS", "2"},
                  {"LOCAL_TRANSFER_TEST_SEC", "6"},
                  {"LOCAL_TRANSFER_PAYLOAD_MB", "16"},
                  {"DOMESTIC_SITES", "d|http://d/"}};
    kit::TempDir dir;
    dir.write("c.json", R"({
        "port": ":9090",
        "refresh_interval_sec": 30,
        "http_timeout_sec": 20,
        "nat_timeout_sec": 2,
        "public_ipv4_endpoint": " http://file/4",
        "public_ipv6_endpoint": "http://file/6",
        "data_dir": " /file/data ",
        "broadband_test_sec": 25,
        "broadband_domestic_only": false,
        "broadband_streams": 4,
        "local_transfer_test_sec": 7,
        "local_transfer_payload_mb": 64
    })");
    Layered got = layered(dir.file("c.json"));
    EXPECT_EQ(got.loadError, "");
    EXPECT_EQ(got.applyError, "");
    const Config& c = got.cfg;
    EXPECT_EQ(c.Port, ":9090");
    EXPECT_EQ(c.RefreshInterval, 30s);
    EXPECT_EQ(c.HTTPTimeout, 20s);
    EXPECT_EQ(c.NATTimeout, 2s);
    EXPECT_EQ(c.PublicIPv4Endpoint, " http://file/4");  // taken untrimmed
    EXPECT_EQ(c.PublicIPv6Endpoint, "http://file/6");
    EXPECT_EQ(c.DataDir, " /file/data ");
    EXPECT_EQ(c.BroadbandDuration, 25s);
    EXPECT_FALSE(c.BroadbandDomesticOnly);
    EXPECT_EQ(c.BroadbandStreams, 4);
    EXPECT_EQ(c.LocalTransferDuration, 7s);
    EXPECT_EQ(c.LocalTransferPayloadMB, 64);
    // The file cannot set the site lists.
    EXPECT_EQ(c.DomesticSites, (std::vector<SiteTarget>{{"d", "http://d/"}}));
    EXPECT_TRUE(c.Validate().ok());
    EXPECT_EQ(probe::ListenAddress(c), ":9090");
}

// When loading or applying fails, usable values next to the bad one must not reach the Config
// either.
TEST(Layering, BadFileKeepsEverything) {
    ScopedEnv env{{"PORT", "7000"}, {"HTTP_TIMEOUT_SEC", "3"}, {"BROADBAND_DOMESTIC_ONLY", "on"}};
    // Read under the same environment as layered below, with a port and a timeout unlike the
    // built-in ones, so a fall back to plain defaults would be noticed too.
    const Config before = probe::DefaultConfig();
    struct Row {
        const char* content;
        bool loadFails;
        const char* applyError;
    };
    // The first three rows fail in LoadConfig, by type, fraction and broken syntax; the last three
    // load, since the port is a string, and are stopped by the port check in Apply.
    const std::vector<Row> rows = {
        {R"({"port": 8081, "http_timeout_sec": 20, "broadband_domestic_only": false})", true, ""},
        {R"({"http_timeout_sec": 20, "data_dir": "/x", "broadband_streams": 2.5})", true, ""},
        {R"({"http_timeout_sec": 20, "data_dir": "/x",)", true, ""},
        {R"({"port": "70000", "http_timeout_sec": 20})", false, "port must be between 1 and 65535"},
        {R"({"port": ":", "http_timeout_sec": 20, "data_dir": "/x"})", false,
         "invalid port: parsing \"\": invalid syntax"},
        {R"({"port": "abc", "broadband_domestic_only": false})", false,
         "invalid port: parsing \"abc\": invalid syntax"},
    };
    kit::TempDir dir;
    for (const auto& r : rows) {
        dir.write("c.json", r.content);
        Layered got = layered(dir.file("c.json"));
        EXPECT_EQ(!got.loadError.empty(), r.loadFails) << r.content << " -> " << got.loadError;
        EXPECT_EQ(got.applyError, r.applyError) << r.content;
        EXPECT_TRUE(got.cfg == before) << r.content;
    }
}

TEST(Layering, MissingFileKeepsEverything) {
    ScopedEnv env{{"PORT", "7000"}};
    kit::TempDir dir;
    Layered got = layered(dir.file("absent.json"));
    EXPECT_EQ(got.loadError, "open " + dir.file("absent.json") + ": no such file or directory");
    EXPECT_TRUE(got.cfg == probe::DefaultConfig());
}

// null and an absent key leave the environment or default in force, while a written false or true
// overrides it. That needs an optional<bool>; a plain bool could not tell null from false.
TEST(Layering, DomesticOnlyNullVersusFalse) {
    struct Row {
        const char* envValue;   // nullptr: unset
        const char* fileValue;  // nullptr: key absent
        bool want;
    };
    const std::vector<Row> rows = {
        {"on", "false", false}, {"on", "null", true},      {"on", nullptr, true},   {"off", "null", false},
        {"off", "true", true},  {nullptr, "false", false}, {nullptr, "null", true},
    };
    kit::TempDir dir;
    for (const auto& r : rows) {
        ScopedEnv env;
        if (r.envValue)
            env.set("BROADBAND_DOMESTIC_ONLY", r.envValue);
        dir.write("c.json", r.fileValue ? std::string(R"({"broadband_domestic_only": )") + r.fileValue + "}" : "{}");
        Layered got = layered(dir.file("c.json"));
        ASSERT_EQ(got.loadError, "");
        EXPECT_EQ(got.cfg.BroadbandDomesticOnly, r.want)
            << "env=" << (r.envValue ? r.envValue : "(unset)") << " file=" << (r.fileValue ? r.fileValue : "(absent)");
    }
}

// Key names match by case: "Port" with a number would be a type error if it were taken for "port".
// The site and server lists are unknown keys for the file, so their odd shapes raise no error.
TEST(Layering, UnknownKeysAndListsIgnored) {
    ScopedEnv env;
    kit::TempDir dir;
    dir.write("c.json", R"({
        "port": "9090",
        "domestic_sites": [{"name": "x", "url": "http://x/"}],
        "global_sites": "nonsense",
        "stun_servers": ["127.0.0.1:1"],
        "Port": 5,
        "extra": {"nested": [1, 2.5, null]}
    })");
    Layered got = layered(dir.file("c.json"));
    ASSERT_EQ(got.loadError, "");
    ASSERT_EQ(got.applyError, "");
    Config want = probe::DefaultConfig();
    want.Port = "9090";
    EXPECT_TRUE(got.cfg == want);
}

// The types are right, so the file loads and Apply skips the values one by one. An empty port
// counts as not given here, although validatePort refuses an empty text.
TEST(Layering, UnusableValuesLeaveFields) {
    ScopedEnv env{{"PORT", "7000"}, {"DATA_DIR", "/env/data"}};
    kit::TempDir dir;
    dir.write("c.json", R"({
        "port": "",
        "refresh_interval_sec": 0,
        "http_timeout_sec": -5,
        "nat_timeout_sec": 0,
        "public_ipv4_endpoint": "",
        "public_ipv6_endpoint": "",
        "data_dir": "",
        "broadband_test_sec": -1,
        "broadband_streams": 0,
        "local_transfer_test_sec": 0,
        "local_transfer_payload_mb": -1
    })");
    Layered got = layered(dir.file("c.json"));
    EXPECT_EQ(got.loadError, "");
    EXPECT_EQ(got.applyError, "");
    EXPECT_TRUE(got.cfg == probe::DefaultConfig());
}

// Values that fit int64 as seconds load without error and are dropped only when the nanoseconds
// overflow. The last row is the int64 maximum itself; 6s is the built-in timeout left in place.
TEST(Layering, SecondsThatOverflowAreNotApplied) {
    ScopedEnv env;
    struct Row {
        const char* content;
        Duration want;
    };
    const std::vector<Row> rows = {
        {R"({"http_timeout_sec": 9223372036})", 9223372036s},
        {R"({"http_timeout_sec": 9223372037})", 6s},
        {R"({"http_timeout_sec": 9223372036854775807})", 6s},
    };
    kit::TempDir dir;
    for (const auto& r : rows) {
        dir.write("c.json", r.content);
        Layered got = layered(dir.file("c.json"));
        EXPECT_EQ(got.loadError, "") << r.content;
        EXPECT_EQ(got.cfg.HTTPTimeout.count(), r.want.count()) << r.content;
    }
}

}  // namespace
