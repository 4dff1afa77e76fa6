// The server binary over a data directory on a full file system: every
// change the disk refuses is answered as a failure and is not kept, so the
// answer, the next read, the file and a restart agree.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "base/json.hpp"
#include "kit/kit.hpp"

using namespace kit;
using namespace std::chrono_literals;

namespace {

constexpr const char* kMAC = "aa:bb:cc:00:00:01";

std::unique_ptr<ServerProc> serverOver(const SmallFS& data) {
    ServerProc::Options o;
    o.env["DATA_DIR"] = data.path();
    auto s = std::make_unique<ServerProc>(o);
    EXPECT_TRUE(s->proc().running()) << s->proc().output();
    return s;
}

base::Json json(const HttpResponse& r) {
    auto j = base::DecodeJSON(r.body);
    EXPECT_TRUE(j.ok()) << r.body;
    return j.ok() ? *j : base::Json();
}

// The settings as they stand with bark_group set to group.
std::string settingsWith(ServerProc& s, const std::string& group) {
    auto cur = json(Call(s, "GET", "/api/v1/settings"));
    cur["bark_group"] = group;
    return cur.dump();
}

// The note of kMAC in the device list ("" when it has none).
std::string noteOf(ServerProc& s) {
    auto list = json(Call(s, "GET", "/api/v1/lan/devices"));
    for (const auto& d : list["devices"])
        if (d.value("mac", "") == kMAC)
            return d.value("note", "");
    ADD_FAILURE() << "no device " << kMAC << " in " << list.dump();
    return "";
}

std::string metricLine(ServerProc& s, const std::string& file) {
    std::string body = Call(s, "GET", "/metrics").body;
    std::string prefix = "vantoro_data_write_failures_total{file=\"" + file + "\"} ";
    auto at = body.find(prefix);
    if (at == std::string::npos)
        return "";
    return body.substr(at + prefix.size(), body.find('\n', at) - at - prefix.size());
}

}  // namespace

TEST(FullDataDir, RefusedChangesAreAnsweredAsFailuresAndNotKept) {
    SmallFS data;
    // One known device, so its note shows in the list.
    base::Json device = {{"ip", "192.168.1.5"},
                         {"mac", kMAC},
                         {"hostname", "nas"},
                         {"interface", "eth0"},
                         {"status", "offline"},
                         {"first_seen", "2024-05-01 08:00:00"},
                         {"last_seen", "2024-05-01 08:00:00"},
                         {"seen_count", 1}};
    base::Json stored = base::Json::object();
    stored[kMAC] = device;
    std::ofstream(data.file("lan_devices.json")) << base::Json{{"devices", stored}}.dump();
    auto s = serverOver(data);
    auto first = Call(*s, "PUT", "/api/v1/settings", settingsWith(*s, "Home"));
    ASSERT_EQ(first.status, 200) << first.body;

    data.fill();
    const std::string full = "no space left on device";
    struct Change {
        const char* name;
        const char* method;
        const char* target;
        std::string body;
        std::string error;
    };
    const Change changes[] = {
        {"settings", "PUT", "/api/v1/settings", settingsWith(*s, "Away"), "save settings: " + full},
        {"device note", "PUT", "/api/v1/lan/devices/meta",
         base::Json{{"mac", kMAC}, {"note", "living room"}, {"pinned", true}}.dump(), "save device marks: " + full},
        {"persistent bridge", "POST", "/api/v1/settings/persistent-traffic-bridges",
         R"({"bridge": "qmb-br-kept", "enabled": true})", "save settings: " + full},
        {"local result", "POST", "/api/v1/speed/local/result", R"({"download_mbps": 12.5})",
         "save local result: " + full},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        auto r = Call(*s, c.method, c.target, c.body);
        EXPECT_EQ(r.status, 500) << r.body;
        EXPECT_EQ(json(r), (base::Json{{"error", c.error}})) << r.body;
    }
    // The manual scan stores what it saw, so a refused write is its answer too.
    auto scan = s->request(HttpRequest{.method = "POST", .target = "/api/v1/lan/devices", .timeout = 60s});
    ASSERT_TRUE(scan.ok());
    EXPECT_EQ(scan->status, 500) << scan->body;
    EXPECT_EQ(json(*scan), (base::Json{{"error", "save LAN devices: " + full}})) << scan->body;
    // What is in force is what the files hold.
    auto check = [&](ServerProc& srv) {
        auto set = json(Call(srv, "GET", "/api/v1/settings"));
        EXPECT_EQ(set["bark_group"], "Home");
        EXPECT_FALSE(set.contains("persistent_traffic_bridges")) << set.dump();
        EXPECT_EQ(noteOf(srv), "");
        EXPECT_EQ(Call(srv, "GET", "/api/v1/speed/local/history").body, "null\n");
    };
    check(*s);
    EXPECT_EQ(metricLine(*s, "settings.json"), "2");
    EXPECT_EQ(metricLine(*s, "lan_devices.json"), "2");
    EXPECT_EQ(metricLine(*s, "local_transfer_history.json"), "1");
    // One line for the one fault of the settings file, not one per attempt.
    std::string out = s->proc().output();
    auto first_warn = out.find("[WARN] saveMutableSettings: ");
    EXPECT_NE(first_warn, std::string::npos) << out;
    EXPECT_EQ(out.find("[WARN] saveMutableSettings: ", first_warn + 1), std::string::npos) << out;
    EXPECT_NE(out.find("[WARN] saveLANDeviceMap: "), std::string::npos) << out;

    s.reset();
    s = serverOver(data);
    check(*s);

    // With room again the same changes are kept.
    data.drain();
    auto r = Call(*s, "PUT", "/api/v1/settings", settingsWith(*s, "Away"));
    EXPECT_EQ(r.status, 200) << r.body;
    r = Call(*s, "PUT", "/api/v1/lan/devices/meta", base::Json{{"mac", kMAC}, {"note", "living room"}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    s.reset();
    s = serverOver(data);
    EXPECT_EQ(json(Call(*s, "GET", "/api/v1/settings"))["bark_group"], "Away");
    EXPECT_EQ(noteOf(*s), "living room");
}
