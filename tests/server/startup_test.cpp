// The server binary against hostile start-up conditions: data files nested
// without end or that are no files at all, outside files that are FIFOs,
// bodies nested too deep, signals at any moment of start-up, and durations at
// the edge of the clock.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "kit/kit.hpp"

using namespace kit;

namespace {

std::string deepArrays(int n) {
    return std::string(static_cast<size_t>(n), '[') + std::string(static_cast<size_t>(n), ']');
}

HttpResponse mustRequest(ServerProc& s, const std::string& method, const std::string& target,
                         const std::string& body = "") {
    HttpRequest r;
    r.method = method;
    r.target = target;
    r.body = body;
    if (!body.empty())
        r.headers = {{"Content-Type", "application/json"}};
    auto resp = s.request(r);
    EXPECT_TRUE(resp.ok()) << method << " " << target << ": " << (resp.ok() ? "" : resp.error().text());
    return resp.ok() ? resp.value() : HttpResponse{};
}

// Whether exec is done: the process's program is the server.
bool isServer(int pid) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return !ec && exe == std::filesystem::canonical(ServerBin(), ec);
}

// Whether the server's main thread blocks both SIGINT and SIGTERM, which it
// does first thing: from then on a signal is its to handle. The thread
// sanitizer blocks every signal in a child between fork and exec, so a block
// counts only once the program is the server.
bool signalsBlocked(int pid) {
    if (!isServer(pid))
        return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("SigBlk:", 0) == 0) {
            unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            unsigned long long want = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
            return (mask & want) == want;
        }
    }
    return false;
}

// Whether the process has run the server's own code for a while: exec is
// done (its program is the server) and it has begun using the heap, which
// the libraries' initialisers do before main. Under a sanitizer, whose
// allocator leaves no "[heap]", the early block of the signals stands in.
bool pastExec(int pid) {
    if (!isServer(pid))
        return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(in, line))
        if (line.find("[heap]") != std::string::npos)
            return true;
    return signalsBlocked(pid);
}

// A settings file of several megabytes: reading and applying it takes a while.
std::string largeSettings() {
    std::string s = "{\"notification_device_ids\":[";
    for (int i = 0; i < 250000; ++i) {
        if (i)
            s += ',';
        s += "\"device-" + std::to_string(i) + "\"";
    }
    return s + "]}";
}

}  // namespace

TEST(HostileData, FilesNestedWithoutEndLoadAsEmpty) {
    TempDir data;
    const std::string deep = deepArrays(100000);
    for (const char* f : {"settings.json", "timeseries.json", "broadband_history.json", "local_transfer_history.json"})
        data.write(f, deep);
    ServerProc s({.env = {{"DATA_DIR", data.path()}}});
    ASSERT_TRUE(s.proc().running()) << s.proc().output();

    auto local = mustRequest(s, "GET", "/api/v1/speed/local/history");
    EXPECT_EQ(local.status, 200);
    EXPECT_EQ(local.body, "null\n");
    EXPECT_EQ(mustRequest(s, "GET", "/api/v1/settings").status, 200);
    EXPECT_EQ(mustRequest(s, "GET", "/api/v1/timeseries").status, 200);
    EXPECT_EQ(mustRequest(s, "GET", "/metrics").status, 200);
    // The two speed-test histories say why they were dropped; the status
    // history and the settings pass without a line.
    for (const char* f : {"broadband_history.json", "local_transfer_history.json"})
        EXPECT_TRUE(s.proc().waitForOutput(
            "[WARN] loadJSON " + data.file(f) + ": json: value nested deeper than 64 levels", 2s))
            << s.proc().output();
    auto out = s.proc().output();
    EXPECT_EQ(out.find("settings.json"), std::string::npos) << out;
    EXPECT_EQ(out.find("timeseries.json"), std::string::npos) << out;

    // A new result replaces what could not be read.
    auto posted = mustRequest(s, "POST", "/api/v1/speed/local/result", R"({"download_mbps":12.5})");
    EXPECT_EQ(posted.status, 200);
    auto after = mustRequest(s, "GET", "/api/v1/speed/local/history");
    auto list = base::DecodeJSON(after.body);
    ASSERT_TRUE(list.ok()) << after.body;
    ASSERT_TRUE(list->is_array()) << after.body;
    EXPECT_EQ(list->size(), 1u);
    EXPECT_TRUE(s.proc().running());
}

TEST(HostileData, BodiesNestedTooDeepAreRefused) {
    ServerProc s;
    struct Case {
        const char* method;
        const char* target;
        std::string body;
        int status;
        std::string want;
    };
    // Under keys the records do not know, so that only the nesting matters.
    const Case cases[] = {
        {"PUT", "/api/v1/settings", "{\"x\":" + deepArrays(100000) + "}", 400, "{\"error\":\"invalid payload\"}\n"},
        {"POST", "/api/v1/settings", "{\"x\":" + deepArrays(65) + "}", 400, "{\"error\":\"invalid payload\"}\n"},
        {"POST", "/api/v1/speed/local/result", "{\"download_mbps\":1,\"x\":" + deepArrays(8000) + "}", 400,
         "{\"error\":\"invalid payload\"}\n"},
        {"POST", "/api/v1/speed/local/result", "{\"download_mbps\":1,\"x\":" + deepArrays(60) + "}", 200, ""},
    };
    for (const auto& c : cases) {
        auto r = mustRequest(s, c.method, c.target, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body.size();
        if (!c.want.empty()) {
            EXPECT_EQ(r.body, c.want) << c.target;
        }
    }
    EXPECT_TRUE(s.proc().running());
}

TEST(HostileData, NonRegularFilesAreRefusedAtOnce) {
    TempDir data, conf;
    for (const char* f : {"settings.json", "timeseries.json", "broadband_history.json", "local_transfer_history.json"})
        ASSERT_EQ(::mkfifo(data.file(f).c_str(), 0644), 0) << f;
    ASSERT_EQ(::mkfifo(conf.file("config.json").c_str(), 0644), 0);
    ServerProc s({.env = {{"DATA_DIR", data.path()}, {"CONFIG", conf.file("config.json")}}});
    ASSERT_TRUE(s.get("/healthz").ok()) << s.proc().output();
    for (const std::string& path : {conf.file("config.json"), data.file("settings.json"), data.file("timeseries.json"),
                                    data.file("broadband_history.json"), data.file("local_transfer_history.json")})
        EXPECT_TRUE(ContainsLike(s.proc().output(), "*[WARN] read " + path + ": not a regular file*"))
            << path << "\n"
            << s.proc().output();
    EXPECT_TRUE(ContainsLike(
        s.proc().output(), "*[WARN] failed to load config: read " + conf.file("config.json") + ": not a regular file*"))
        << s.proc().output();
    auto local = s.get("/api/v1/speed/local/history");
    ASSERT_TRUE(local.ok());
    EXPECT_EQ(local->body, "null\n");
}

// The vendor lists, the lease files and the package files are the system's:
// a FIFO in their place is passed over, so the scan and the app-traffic view
// answer and a signal still ends the process.
TEST(HostileData, OutsideFilesThatAreFIFOsHoldNothing) {
    TempDir files;
    for (const char* f : {"oui.txt", "dnsmasq.leases", "pkgm/app.one/pkg/package.yml"}) {
        files.write(f, "");
        ASSERT_EQ(::unlink(files.file(f).c_str()), 0);
        ASSERT_EQ(::mkfifo(files.file(f).c_str(), 0644), 0) << f;
    }
    // A neighbour with a maker's address on a monitored interface, found by
    // the scan's sweep: its vendor is looked up in the lists.
    Netns peer("fifopeer");
    Veth("eth0", "", "fifouplink", peer.name());
    ASSERT_EQ(
        peer.sh("ip link set fifouplink address 00:11:22:00:00:02 && ip addr add 192.168.78.2/30 dev fifouplink && "
                "ip link set fifouplink up"),
        0);
    ASSERT_EQ(Sh("ip addr add 192.168.78.1/30 dev eth0 && ip link set eth0 up"), 0);
    ASSERT_TRUE(
        Eventually([] { return ShOut("ip -o link show eth0 2>/dev/null").find("state UP") != std::string::npos; }, 5s));
    ServerProc s({.env = {{"VANTORO_OUI_FILES", files.file("oui.txt")},
                          {"VANTORO_DHCP_LEASE_FILES", files.file("dnsmasq.leases")},
                          {"APP_PACKAGE_DIR", files.file("pkgm")}}});
    auto scan = mustRequest(s, "POST", "/api/v1/lan/devices");
    EXPECT_EQ(scan.status, 200) << scan.body;
    EXPECT_NE(scan.body.find("00:11:22:00:00:02"), std::string::npos) << scan.body;
    auto apps = mustRequest(s, "GET", "/api/v1/network/app-traffic");
    EXPECT_EQ(apps.status, 200) << apps.body;
    s.proc().signal(SIGTERM);
    EXPECT_EQ(s.proc().wait(30s), 0) << s.proc().output();
    Sh("ip link del eth0");
}

// Writes cut short leave ".<file>.tmp-<16 hex digits>" beside the data
// files; the next start removes those, and nothing that merely looks alike.
TEST(HostileData, LeftoverTemporaryFilesGoAtStart) {
    TempDir data, elsewhere;
    const std::vector<std::string> leftovers = {
        ".settings.json.tmp-0123456789abcdef",
        ".timeseries.json.tmp-ffffffffffffffff",
        ".lan_devices.json.tmp-00000000000000aa",
        ".app_traffic_history.json.tmp-5d1e0c4b3a291807",
        ".broadband_node_cache.json.tmp-0000000000000000",
    };
    for (const auto& f : leftovers)
        data.write(f, R"({"bark_device_key": "secret-key", "pushplus_token": "secret-token"})");
    const std::vector<std::string> alike = {
        ".settings.json.tmp-0123456789ABCDEF",   // upper case
        ".settings.json.tmp-0123456789abcde",    // 15 digits
        ".settings.json.tmp-0123456789abcdef0",  // 17 digits
        ".settings.json.tmp-0123456789abcdeg",   // not hexadecimal
        "settings.json.tmp-0123456789abcdef",    // no leading dot
        ".settings.json.tmp0123456789abcdef",    // no dash
        ".settings.json-tmp-0123456789abcdef",
        ".notes.txt.tmp-0123456789abcdef",  // not one of the server's files
        ".settings.json.tmp-0123456789abcdef.bak", "settings.json",
    };
    for (const auto& f : alike)
        data.write(f, "{}");
    // A directory and a link of the leftovers' form are not files a write left.
    ASSERT_EQ(::mkdir(data.file(".timeseries.json.tmp-1111111111111111").c_str(), 0755), 0);
    elsewhere.write("target", "keep");
    ASSERT_EQ(::symlink(elsewhere.file("target").c_str(), data.file(".lan_devices.json.tmp-2222222222222222").c_str()),
              0);

    ServerProc s({.env = {{"DATA_DIR", data.path()}}});
    ASSERT_TRUE(s.get("/healthz").ok()) << s.proc().output();
    for (const auto& f : leftovers)
        EXPECT_FALSE(data.exists(f)) << f;
    for (const auto& f : alike)
        EXPECT_TRUE(data.exists(f)) << f;
    struct stat st {};
    EXPECT_EQ(::stat(data.file(".timeseries.json.tmp-1111111111111111").c_str(), &st), 0);
    EXPECT_EQ(::lstat(data.file(".lan_devices.json.tmp-2222222222222222").c_str(), &st), 0);
    EXPECT_EQ(elsewhere.read("target"), "keep");
}

TEST(StartupSignals, EndTheProcessWithExitCodeZeroAtAnyMoment) {
    enum class Moment { pastExec, signalsBlocked, shortlyAfter, listening, serving };
    struct Case {
        const char* name;
        Moment moment;
        int sig;
    };
    const Case cases[] = {
        {"while the libraries initialise, SIGTERM", Moment::pastExec, SIGTERM},
        {"while the libraries initialise, SIGINT", Moment::pastExec, SIGINT},
        {"while the settings load, SIGTERM", Moment::signalsBlocked, SIGTERM},
        {"while the settings load, SIGINT", Moment::signalsBlocked, SIGINT},
        {"a moment later", Moment::shortlyAfter, SIGTERM},
        {"as the listener opens", Moment::listening, SIGTERM},
        {"once it serves", Moment::serving, SIGINT},
    };
    const std::string settings = largeSettings();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir data;
        data.write("settings.json", settings);
        ServerProc s({.env = {{"DATA_DIR", data.path()}}, .waitReady = false});
        int pid = s.proc().pid();
        if (c.moment == Moment::pastExec) {
            // Watched without a pause: the moment lasts some milliseconds.
            auto until = std::chrono::steady_clock::now() + 10s;
            while (!pastExec(pid) && s.proc().running() && std::chrono::steady_clock::now() < until) {
            }
        } else {
            ASSERT_TRUE(Eventually([&] { return signalsBlocked(pid) || !s.proc().running(); }, 10s));
        }
        switch (c.moment) {
            case Moment::pastExec:
            case Moment::signalsBlocked:
                break;
            case Moment::shortlyAfter:
                std::this_thread::sleep_for(100ms);
                break;
            case Moment::listening:
                ASSERT_TRUE(s.proc().waitForOutput("vantoro listening on", 60s)) << s.proc().output();
                break;
            case Moment::serving:
                ASSERT_TRUE(Eventually([&] { return s.get("/healthz").ok(); }, 60s)) << s.proc().output();
                break;
        }
        s.proc().signal(c.sig);
        // Start-up finishes the step under way, then ends; the shutdown bound is 10 s.
        EXPECT_EQ(s.proc().wait(30s), 0) << s.proc().output();
        // Later signals find nothing left to do.
        s.proc().signal(SIGTERM);
    }
}

TEST(EdgeDurations, LongestIntervalsNeitherWrapNorExpire) {
    FakeHttp site([](httpd::Request&, httpd::ResponseWriter& w) { w.WriteHeader(204); });
    TempDir data;
    // Accepted and stored as is: the largest whole seconds a duration holds.
    data.write("settings.json", R"({"refresh_interval_sec": 9223372036, "nic_realtime_enabled": true})");
    // 2^62 ns in whole seconds, rounded up: twice it overflows a duration.
    ServerProc s({.env = {{"DATA_DIR", data.path()},
                          {"HTTP_TIMEOUT_SEC", "4611686019"},
                          {"DOMESTIC_SITES", "local|" + site.url("/d")},
                          {"GLOBAL_SITES", "other|" + site.url("/g")}}});
    ASSERT_TRUE(s.proc().running()) << s.proc().output();
    ASSERT_TRUE(Eventually(
        [&] {
            auto h = s.get("/healthz");
            return h.ok() && h->body.find("\"ready\":true") != std::string::npos;
        },
        15s))
        << s.proc().output();
    auto sum = base::DecodeJSON(mustRequest(s, "GET", "/api/v1/summary").body);
    ASSERT_TRUE(sum.ok());
    EXPECT_EQ((*sum)["refresh_interval_sec"], 9223372036);
    EXPECT_EQ((*sum)["website_connectivity"]["domestic_status"], "ok") << sum->dump();
    EXPECT_EQ((*sum)["website_connectivity"]["global_status"], "ok") << sum->dump();

    auto run = base::DecodeJSON(mustRequest(s, "POST", "/api/v1/connectivity/websites/run").body);
    ASSERT_TRUE(run.ok());
    EXPECT_EQ((*run)["domestic_status"], "ok") << run->dump();
    EXPECT_EQ((*run)["global_status"], "ok") << run->dump();
    EXPECT_TRUE(s.proc().running());
    EXPECT_EQ(s.proc().output().find("runtime error"), std::string::npos) << s.proc().output();
    s.proc().signal(SIGTERM);
    EXPECT_EQ(s.proc().wait(15s), 0) << s.proc().output();
}
