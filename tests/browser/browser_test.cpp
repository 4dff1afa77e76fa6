// The web page as the owner sees it: a headless Chromium, driven through
// chromedriver on loopback, opens the page of the built server, which runs in
// this test's namespace beside its outside world: a web site, the public
// address echo and a location service, the stand-in speed-test network, a
// LAN peer behind a veth, an app's bridge with a Docker stand-in. Every run
// saves screenshots at desktop and phone widths into the build tree.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "base/json.hpp"
#include "browser/webdriver.hpp"
#include "dockerqmb/fake_docker.hpp"
#include "kit/kit.hpp"
#include "probe/core/settings.hpp"
#include "probe/speed/stfakes.hpp"

using namespace kit;
using webdriver::Driver;

namespace {

constexpr int kDesktop = 1280;
constexpr int kPhone = 390;
constexpr int kPort = 28080;
constexpr const char* kPeerMAC = "00:11:22:00:00:02";

std::string shotDir() {
    static const std::string dir = [] {
        std::string d = std::string(VANTORO_BINARY_DIR) + "/screenshots";
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

base::Json decode(const base::Result<HttpResponse>& r) {
    if (!r.ok())
        return nullptr;
    auto j = base::DecodeJSON(r->body);
    return j.ok() ? *j : base::Json(nullptr);
}

// The server's outside world on loopback: its sites, the address echo and
// the location service the international egress lookup asks.
class Outside {
public:
    Outside()
        : http_([](httpd::Request& r, httpd::ResponseWriter& w) {
              if (r.rawPath == "/ip4")
                  return (void)w.Write("198.51.100.7");
              if (r.rawPath.rfind("/geoip", 0) == 0) {
                  w.Header().set(httpd::Field::content_type, "application/json");
                  return (void)w.Write(
                      R"({"ip":"203.0.113.2","country_code":"JP","country":"Japan","region":"Tokyo","city":"Tokyo","isp":"NTT"})");
              }
              w.Write("ok");
          }) {}
    std::string url(const std::string& path) const { return http_.url(path); }

private:
    FakeHttp http_;
};

// Everything the page's server needs, started once per test.
class Page : public ::testing::Test {
protected:
    void SetUp() override {
        chromium_ = webdriver::which("chromium");
        chromedriver_ = webdriver::which("chromedriver");
        ASSERT_FALSE(chromium_.empty() || chromedriver_.empty())
            << "this test needs Chromium and chromedriver (Debian packages chromium and chromium-driver; "
               "scripts/install-deps installs them)";
        ASSERT_TRUE(std::filesystem::exists(SourceDir() + "/web/vendor/chart.min.js"))
            << "web/vendor/chart.min.js is missing: the build copies it from libjs-chart.js";
        static bool mounted = ::mount("sysfs", "/sys", "sysfs", 0, nullptr) == 0;
        ASSERT_TRUE(mounted);

        // A LAN peer with a maker's address behind the monitored interface.
        peer_ = std::make_unique<Netns>("webpeer");
        Veth("eth0", "", "uplink", peer_->name());
        ASSERT_EQ(peer_->sh("ip link set uplink address " + std::string(kPeerMAC) +
                            " && ip addr add 192.168.78.2/24 dev uplink && ip link set uplink up"),
                  0);
        ASSERT_EQ(Sh("ip addr add 192.168.78.1/24 dev eth0 && ip link set eth0 up"), 0);
        ASSERT_TRUE(Eventually(
            [] { return ShOut("ip -o link show eth0 2>/dev/null").find("state UP") != std::string::npos; }, 5s));
        files_.write("oui.txt", "00-11-22   (hex)\t\tExample Devices Ltd\n");

        // An app's bridge, its container and its title.
        ASSERT_EQ(Sh("ip link add qmb-br-web type bridge && ip link set qmb-br-web up && "
                     "ip addr add 10.79.0.1/24 dev qmb-br-web"),
                  0);
        std::string containers =
            "[" + dockerqmb::FakeDocker::container("photos", "cloud.example.photos", "running", "Up 5 minutes", 1) +
            "]";
        std::string networks = "[" + dockerqmb::FakeDocker::network("photos_default", "photos", "qmb-br-web") + "]";
        docker_ = std::make_unique<dockerqmb::FakeDocker>(
            files_.file("docker.sock"), [containers, networks](const std::string&, const std::string& target) {
                return dockerqmb::FakeDocker::Answer{200, target == "/networks" ? networks : containers};
            });
        files_.write("pkgm/cloud.example.photos/pkg/package.yml", "name: \"相册\"\n");

        auto& node = net_.add("3633", "Telecom SH", "127.0.0.2");
        node.bytesPerSecPerConn = 2e6;
        net_.start();

        // Chromium fails the loads in flight with ERR_NETWORK_CHANGED when an
        // address changes, and a new link's IPv6 address turns from tentative
        // to permanent a second or more after the link comes up.
        ASSERT_TRUE(Eventually([] { return ShOut("ip -6 addr show tentative 2>&1").empty(); }, 30s))
            << ShOut("ip -6 addr show");
    }
    void TearDown() override {
        driver_.reset();
        server_.reset();
        Sh("ip link del qmb-br-web 2>/dev/null; ip link del eth0 2>/dev/null");
    }

    std::map<std::string, std::string> env() {
        std::string dead = "http://127.0.0.1:" + std::to_string(FreePort());
        return {
            {"DATA_DIR", data_.path()},
            {"PUBLIC_IPV4_ENDPOINT", outside_.url("/ip4")},
            {"PUBLIC_IPV6_ENDPOINT", dead + "/ip6"},
            {"DOMESTIC_SITES", "本地站点|" + outside_.url("/site")},
            {"GLOBAL_SITES", "远端站点|" + outside_.url("/site")},
            {"GEO_IPSB_URL", outside_.url("")},
            {"GEO_IPINFO_URL", dead},
            {"GEO_IPWHOIS_URL", dead},
            {"EGRESS_IFCONFIG_URL", dead},
            {"EGRESS_ICANHAZIP_URL", dead},
            {"LOCATION_PCONLINE_URL", dead},
            {"LOCATION_IPAPI_URL", dead},
            {"DOMESTIC_CIPCC_URL", dead},
            {"DOMESTIC_IPIP_URL", dead},
            {"DOMESTIC_ZXINC_V4_URL", dead},
            {"DOMESTIC_ZXINC_LOCATION_URL", dead},
            {"VANTORO_OUI_FILES", files_.file("oui.txt")},
            {"DOCKER_SOCKET", files_.file("docker.sock")},
            {"APP_PACKAGE_DIR", files_.file("pkgm")},
            {"SPEEDTEST_API_URL", probe::speedtest::apiBase()},
            {"BROADBAND_DOMESTIC_ONLY", "false"},
            {"BROADBAND_TEST_SEC", "1"},
            {"BROADBAND_STREAMS", "2"},
            {"LOCAL_TRANSFER_TEST_SEC", "1"},
            {"LOCAL_TRANSFER_PAYLOAD_MB", "16"},
            {"http_proxy", ""},
            {"https_proxy", ""},
            {"all_proxy", ""},
        };
    }

    // The server with the page as shipped, always on one port below the
    // ephemeral range: a restart finds it free (a client's connect retried
    // to a closed port in that range can end up connected to itself there).
    void startServer(const std::map<std::string, std::string>& extra = {}) {
        auto e = env();
        e["PORT"] = std::to_string(kPort);
        for (const auto& [k, v] : extra)
            e[k] = v;
        server_ = std::make_unique<ServerProc>(ServerProc::Options{.env = e, .waitReady = false});
        hostport_ = "127.0.0.1:" + std::to_string(kPort);
        ASSERT_TRUE(server_->proc().running()) << server_->proc().output();
        ASSERT_EQ(Sh("cp -r '" + SourceDir() + "/web/.' '" + server_->dir().file("web") + "/'"), 0);
        ASSERT_TRUE(Eventually([&] { return decode(api("/healthz"))["ready"] == true; }, 30s))
            << server_->proc().output();
    }
    base::Result<HttpResponse> api(const std::string& target) { return api(HttpRequest{.target = target}); }
    base::Result<HttpResponse> api(HttpRequest r) {
        if (!auth_.empty())
            r.headers.push_back({"Authorization", auth_});
        return Http(hostport_, r);
    }
    base::Json putSettings(const base::Json& body) {
        return decode(api(HttpRequest{.method = "PUT", .target = "/api/v1/settings", .body = body.dump()}));
    }
    void stopServer() {
        server_->proc().signal(SIGTERM);
        EXPECT_EQ(server_->proc().wait(30s), 0) << server_->proc().output();
    }
    void openPage(const std::string& section = "", const std::string& origin = "") {
        if (!driver_) {
            driver_ = std::make_unique<Driver>(chromium_, chromedriver_, profile_.path());
            ASSERT_TRUE(driver_->ok()) << driver_->error();
        }
        driver_->open((origin.empty() ? "http://" + hostport_ : origin) + "/" + (section.empty() ? "" : "#" + section));
    }
    // A time stamp of the server's as seconds, to compare two of them.
    static long stampSec(const base::Json& v) {
        std::tm t{};
        if (!v.is_string() || !strptime(v.get<std::string>().c_str(), "%Y-%m-%d %H:%M:%S", &t))
            return -1;
        return static_cast<long>(timegm(&t));
    }
    // Seconds since the summary shown was collected, by the server's clock.
    long summaryAge() {
        return stampSec(decode(api("/healthz"))["time"]) - stampSec(decode(api("/api/v1/summary"))["generated_at"]);
    }
    size_t historySize() {
        auto j = decode(api("/api/v1/timeseries?limit=2000"));
        return j.is_array() ? j.size() : 0;
    }
    void go(const std::string& section) { driver_->eval("location.hash = '" + section + "'; return 1;"); }
    // Waits until the script's text holds the wanted part.
    bool shows(const std::string& script, const std::string& want, std::chrono::milliseconds max = 20s) {
        return Eventually([&] { return driver_->text(script).find(want) != std::string::npos; }, max);
    }
    std::string sectionText(const std::string& id) {
        return driver_->text("return document.getElementById('" + id + "').innerText;");
    }
    // Waits until the header shows the stamp of the summary the server holds
    // now, read afresh each time: a refresh of the page's own, or one still
    // running, may land meanwhile. A stamp equal to `older` does not count.
    bool showsCurrentSummary(const std::string& older = "", std::chrono::milliseconds max = 20s) {
        std::string at, shown;
        bool ok = Eventually(
            [&] {
                auto stamp = decode(api("/api/v1/summary"))["generated_at"];
                at = stamp.is_string() ? stamp.get<std::string>() : "";
                shown = driver_->text("return document.getElementById('refreshed').textContent;");
                return !at.empty() && at != older && shown.find("最近采集 " + at) != std::string::npos;
            },
            max);
        if (!ok)
            ADD_FAILURE() << "the server's summary " << at << ", the page shows \"" << shown << "\"";
        return ok;
    }
    bool sectionShows(const std::string& id, const std::string& want, std::chrono::milliseconds max = 20s) {
        return shows("return document.getElementById('" + id + "').innerText;", want, max);
    }
    void click(const std::string& id) {
        auto r = driver_->eval("const b = document.getElementById('" + id + "'); if (!b) return 'missing';" +
                               " b.click(); return 'ok';");
        ASSERT_EQ(r, "ok") << id;
    }
    void screenshots(const std::string& name) {
        for (int w : {kDesktop, kPhone})
            EXPECT_TRUE(driver_->screenshot(shotDir() + "/" + name + "-" + std::to_string(w) + ".png", w)) << name;
    }
    // Console lines at warning level or above, none expected.
    std::vector<std::string> consoleProblems() {
        std::vector<std::string> out;
        for (const auto& e : driver_->consoleLog())
            if (e.value("level", "") == "SEVERE" || e.value("level", "") == "WARNING")
                out.push_back(e.value("message", ""));
        return out;
    }

    std::string chromium_, chromedriver_;
    TempDir profile_, data_, files_;
    Outside outside_;
    stfakes::Network net_;
    std::unique_ptr<Netns> peer_;
    std::unique_ptr<dockerqmb::FakeDocker> docker_;
    std::unique_ptr<ServerProc> server_;
    std::string hostport_;
    std::string auth_;  // the Authorization header of api(), when the server asks for one
    std::unique_ptr<Driver> driver_;
};

}  // namespace

TEST_F(Page, EverySectionShowsTheServersData) {
    startServer();
    // The device is found by a scan; notifications on, so the interface
    // monitor's events reach the page.
    ASSERT_EQ(api(HttpRequest{.method = "POST", .target = "/api/v1/lan/devices", .timeout = 60s})->status, 200);
    auto settings = decode(api("/api/v1/settings"));
    settings["notifications_enabled"] = true;
    ASSERT_EQ(api(HttpRequest{.method = "PUT", .target = "/api/v1/settings", .body = settings.dump()})->status, 200);

    openPage();
    // The page may refresh by itself on opening old data: the stamp shown is
    // the summary's as it stands.
    EXPECT_TRUE(showsCurrentSummary());
    auto first = decode(api("/api/v1/summary"));
    EXPECT_TRUE(sectionShows("overview", "本地站点"));
    EXPECT_TRUE(sectionShows("overview", "远端站点"));
    EXPECT_TRUE(sectionShows("overview", "198.51.100.7"));
    EXPECT_TRUE(sectionShows("overview", "203.0.113.2 · Japan Tokyo Tokyo"));
    EXPECT_TRUE(sectionShows("overview", "eth0"));
    EXPECT_TRUE(sectionShows("overview", "192.168.78.1/24"));
    EXPECT_EQ(driver_->text("return document.getElementById('ready').textContent;"), "就绪");
    EXPECT_TRUE(shows("return document.getElementById('stream').dataset.state;", "open"));
    // A new summary reaches the open page without a reload (stamps have
    // whole seconds: wait for the next one first).
    ASSERT_TRUE(Eventually(
        [&] {
            auto h = api("/healthz");
            return h.ok() && h->body.find(first["generated_at"].get<std::string>()) == std::string::npos;
        },
        5s));
    click("refresh");
    EXPECT_TRUE(showsCurrentSummary(first["generated_at"].get<std::string>()));
    screenshots("overview");
    driver_->prefersDark(true);
    screenshots("overview-dark");
    driver_->prefersDark(false);

    go("traffic");
    EXPECT_TRUE(shows("return document.querySelector('#nic-now [data-nic=eth0]')?.textContent || '';", "eth0"));
    EXPECT_TRUE(sectionShows("traffic", "个采样点"));
    EXPECT_TRUE(shows(
        "return window.Chart && Chart.getChart('nic-chart') && Chart.getChart('ts-chart') ? 'drawn' : '';", "drawn"));
    screenshots("traffic");

    go("lan");
    EXPECT_TRUE(sectionShows("lan", kPeerMAC));
    EXPECT_TRUE(sectionShows("lan", "Example Devices Ltd"));
    EXPECT_TRUE(sectionShows("lan", "192.168.78.2"));
    EXPECT_EQ(driver_->text("return document.querySelector('[data-count=online]').textContent;"), "1");
    screenshots("lan");

    go("apps");
    EXPECT_TRUE(sectionShows("apps", "相册"));
    EXPECT_TRUE(sectionShows("apps", "qmb-br-web"));
    screenshots("apps");

    go("speed");
    EXPECT_TRUE(sectionShows("speed", "开始宽带测速"));
    screenshots("speed");

    go("diagnostics");
    EXPECT_TRUE(sectionShows("diagnostics", "输入目标主机"));
    // A trace to the LAN peer: its hop shows, then the trace ends.
    driver_->eval("document.getElementById('trace-host').value = '192.168.78.2'; return 1;");
    click("trace-start");
    EXPECT_TRUE(shows("return document.querySelector('#trace-table tr[data-hop]')?.innerText || '';", "192.168.78.2"))
        << sectionText("diagnostics");
    EXPECT_TRUE(sectionShows("diagnostics", "已完成", 30s)) << sectionText("diagnostics");
    screenshots("diagnostics");

    go("settings");
    EXPECT_TRUE(shows("return document.getElementById('set-domestic_sites')?.value || '';", "本地站点 | "));
    EXPECT_EQ(driver_->text("return document.getElementById('set-bark_device_key').type;"), "password");
    EXPECT_EQ(driver_->text("return document.getElementById('set-alert_webhook_url').type;"), "password");
    EXPECT_TRUE(sectionShows("settings", "规则：不小于 10"));
    screenshots("settings");

    // A link lost and regained shows as two live notifications.
    go("notifications");
    EXPECT_TRUE(sectionShows("notifications", "暂无通知"));
    ASSERT_EQ(peer_->sh("ip link set uplink down"), 0);
    EXPECT_TRUE(sectionShows("notifications", "警告", 30s)) << sectionText("notifications");
    ASSERT_EQ(peer_->sh("ip link set uplink up"), 0);
    EXPECT_TRUE(sectionShows("notifications", "信息", 30s)) << sectionText("notifications");
    screenshots("notifications");

    auto problems = consoleProblems();
    EXPECT_TRUE(problems.empty()) << problems.front();
}

TEST_F(Page, LocalSpeedTestRunFromThePageStoresAPlausibleResult) {
    startServer();
    openPage("speed");
    EXPECT_TRUE(sectionShows("speed", "暂无记录"));
    click("ls-start");
    EXPECT_TRUE(sectionShows("speed", "局域网测速完成", 60s)) << sectionText("speed");
    auto history = decode(api("/api/v1/speed/local/history"));
    ASSERT_TRUE(history.is_array() && history.size() == 1) << history;
    auto r = history[0];
    // Each rate is its bytes over its own direction's time, whatever the load:
    // the time a rate implies for its bytes lasts at least the test's second,
    // and both together fit in the whole run. A unit or scale error breaks one.
    auto seconds = [&](const char* mb, const char* mbps) {
        return r[mb].get<double>() * 1048576 * 8 / (r[mbps].get<double>() * 1e6);
    };
    ASSERT_GT(r["download_mbps"].get<double>(), 0) << r;
    ASSERT_GT(r["upload_mbps"].get<double>(), 0) << r;
    double down = seconds("download_mb", "download_mbps"), up = seconds("upload_mb", "upload_mbps");
    EXPECT_GE(down, 0.9) << r;
    EXPECT_GE(up, 0.9) << r;
    EXPECT_LE(down + up, r["duration_ms"].get<double>() / 1000 * 1.05) << r;
    EXPECT_GT(r["download_mb"].get<double>(), 1) << r;
    EXPECT_GE(r["upload_mb"].get<double>(), 16) << r;
    EXPECT_EQ(r["payload_mb"], 16) << r;
    EXPECT_LT(r["round_trip_latency_ms"].get<int>(), 1000) << r;
    EXPECT_GE(r["duration_ms"].get<int>(), 2000) << r;  // one second each way at least
    EXPECT_LE(r["rtt_min_ms"].get<int>(), r["rtt_max_ms"].get<int>()) << r;
    // The page shows what the server stored.
    EXPECT_TRUE(shows("return document.getElementById('ls-history').innerText;", r["timestamp"].get<std::string>()));
    screenshots("speed-local");
    auto problems = consoleProblems();
    EXPECT_TRUE(problems.empty()) << problems.front();
}

TEST_F(Page, BroadbandTestShowsItsProgressThenItsResult) {
    startServer();
    openPage("speed");
    EXPECT_TRUE(sectionShows("speed", "开始宽带测速"));
    click("bb-start");
    // Progress with its stage and steps while it runs, the result after.
    EXPECT_TRUE(
        shows("return document.getElementById('bb-progress').hidden ? '' : "
              "document.getElementById('bb-stage').textContent;",
              "%"));
    EXPECT_TRUE(shows("return document.getElementById('bb-steps').children.length > 0 ? 'steps' : '';", "steps"));
    EXPECT_TRUE(shows("return document.getElementById('bb-stage').textContent;", "完成 · 100%", 60s))
        << sectionText("speed");
    auto task = decode(api("/api/v1/speed/broadband/task"));
    EXPECT_EQ(task["stage"], "complete") << task;
    EXPECT_TRUE(sectionShows("speed", "Telecom SH"));
    EXPECT_TRUE(sectionShows("speed", "宽带测速完成"));
    // The history of the server is listed.
    EXPECT_TRUE(shows("return document.getElementById('bb-history').innerText;",
                      task["result"]["timestamp"].get<std::string>()));
    screenshots("speed-broadband");
    auto problems = consoleProblems();
    EXPECT_TRUE(problems.empty()) << problems.front();
}

TEST_F(Page, ADeviceNoteAndAChangedSettingSurviveARestart) {
    startServer();
    ASSERT_EQ(api(HttpRequest{.method = "POST", .target = "/api/v1/lan/devices", .timeout = 60s})->status, 200);
    auto before = decode(api("/api/v1/settings"));
    ASSERT_EQ(before["background_monitor_interval_sec"], 60) << before;

    openPage("lan");
    EXPECT_TRUE(sectionShows("lan", kPeerMAC));
    ASSERT_EQ(driver_->text("document.querySelector('tr[data-mac=\"" + std::string(kPeerMAC) +
                            "\"] button').click(); return document.getElementById('lan-edit').open ? 'open' : '';"),
              "open");
    driver_->eval(
        "document.getElementById('lan-edit-note').value = '客厅电视 <1>';"
        "document.querySelector('#lan-edit button[value=save]').click(); return 1;");
    EXPECT_TRUE(sectionShows("lan", "设备标记已保存"));
    EXPECT_TRUE(sectionShows("lan", "客厅电视 <1>"));

    go("settings");
    ASSERT_TRUE(shows("return document.getElementById('set-background_monitor_interval_sec')?.value || '';", "60"));
    // A value the rule refuses is not sent.
    driver_->eval("document.getElementById('set-background_monitor_interval_sec').value = '9'; return 1;");
    click("settings-save");
    EXPECT_TRUE(sectionShows("settings", "未保存"));
    EXPECT_EQ(decode(api("/api/v1/settings")), before);
    driver_->eval("document.getElementById('set-background_monitor_interval_sec').value = '45'; return 1;");
    click("settings-save");
    // The times of day come back normalised, which the page says.
    EXPECT_TRUE(sectionShows("settings", "已保存")) << sectionText("settings");

    stopServer();
    startServer();
    auto after = decode(api("/api/v1/settings"));
    EXPECT_EQ(after["background_monitor_interval_sec"], 45);
    // No other key changed, but for the times of day that were never set:
    // any applied record normalises them to their defaults.
    for (auto& [key, value] : before.items()) {
        if (key == "background_monitor_interval_sec")
            continue;
        if (key == "dnd_start" || key == "dnd_end" || key == "scheduled_notify_time") {
            EXPECT_EQ(after[key], key == "dnd_start" ? "22:00" : key == "dnd_end" ? "08:00" : "09:00");
            continue;
        }
        EXPECT_EQ(after[key], value) << key;
    }
    EXPECT_EQ(after.size(), before.size()) << after;
    auto devices = decode(api("/api/v1/lan/devices"));
    ASSERT_TRUE(devices["devices"].is_array()) << devices;
    EXPECT_EQ(devices["devices"][0]["note"], "客厅电视 <1>");

    // The old page's stream was cut by the stop: that line is not the page's.
    (void)driver_->consoleLog();
    openPage("lan");
    EXPECT_TRUE(sectionShows("lan", "客厅电视 <1>"));
    go("settings");
    EXPECT_TRUE(shows("return document.getElementById('set-background_monitor_interval_sec')?.value || '';", "45"));
    auto problems = consoleProblems();
    EXPECT_TRUE(problems.empty()) << problems.front();
}

TEST_F(Page, FailedRoutesShowTheirMessageAndTheStreamComesBack) {
    startServer();
    openPage("notifications");
    // A refused push test says why where the button is.
    click("test-bark");
    EXPECT_TRUE(sectionShows("notifications", "Bark 测试失败：未填写 Bark 设备密钥"))
        << sectionText("notifications") << "\n"
        << base::Json(consoleProblems()).dump();
    // The server's own words stay beside the reason.
    EXPECT_TRUE(sectionShows("notifications", "bark device key is empty"));

    go("overview");
    EXPECT_TRUE(shows("return document.getElementById('stream').dataset.state;", "open"));
    stopServer();
    EXPECT_TRUE(shows("return document.getElementById('stream').textContent;", "推送中断，重连中"));
    click("refresh");
    EXPECT_TRUE(sectionShows("overview", "刷新失败：无法连接服务器"));
    // The page stays usable: the last summary is still shown.
    EXPECT_TRUE(sectionShows("overview", "本地站点"));

    startServer();
    // EventSource's own reconnect brings the stream back.
    EXPECT_TRUE(shows("return document.getElementById('stream').dataset.state;", "open", 30s));
    screenshots("reconnected");
}

// The page behind portferry, as on the platform: while the server restarts
// the proxy answers 502, which ends an EventSource for good; the page opens
// its stream again by itself and the badges follow the truth.
TEST_F(Page, TheStreamComesBackAfterARestartBehindPortferry) {
    // The proxy's namespace, before the browser starts: Chromium drops loads
    // in flight when this namespace's addresses change.
    Netns ferryNs("webferry");
    Veth("pfweb", ferryNs.name(), "pfhost", "");
    ASSERT_EQ(Sh("sysctl -qw net.ipv6.conf.pfhost.disable_ipv6=1 && ip addr add 10.88.0.1/24 dev pfhost && "
                 "ip link set pfhost up"),
              0);
    ASSERT_EQ(ferryNs.sh("sysctl -qw net.ipv6.conf.pfweb.disable_ipv6=1 && ip addr add 10.88.0.2/24 dev pfweb && "
                         "ip link set pfweb up && ip link set lo up && ip route add default via 10.88.0.1"),
              0);
    startServer();
    Process ferry({.args = {PortferryBin()},
                   .env = {{"LISTEN_PORT", "23088"}, {"TARGET_PORT", std::to_string(kPort)}},
                   .netns = ferryNs.name()});
    ASSERT_TRUE(Eventually([] { return Get("10.88.0.2:23088", "/healthz").ok(); }, 15s)) << ferry.output();

    openPage("", "http://10.88.0.2:23088");
    EXPECT_TRUE(shows("return document.getElementById('stream').dataset.opens || '';", "1"));
    EXPECT_TRUE(shows("return document.getElementById('ready').textContent;", "就绪"));

    stopServer();
    ASSERT_TRUE(Eventually(
        [] {
            auto r = Get("10.88.0.2:23088", "/api/v1/summary");
            return r.ok() && r->status == 502;
        },
        15s));
    EXPECT_TRUE(shows("return document.getElementById('stream').textContent;", "推送中断，重连中"));
    // Without the stream the page cannot vouch for the server being ready.
    EXPECT_TRUE(shows("return document.getElementById('ready').textContent;", "未连接"));
    // Several retries meet the proxy's 502 before the server is back.
    std::this_thread::sleep_for(4s);

    startServer();
    EXPECT_TRUE(shows("return document.getElementById('stream').dataset.opens || '';", "2", 60s))
        << driver_->text("return document.getElementById('stream').textContent;");
    EXPECT_EQ(driver_->text("return document.getElementById('stream').dataset.state;"), "open");
    EXPECT_TRUE(shows("return document.getElementById('ready').textContent;", "就绪"));
    // The restarted server's own collection reaches the page.
    EXPECT_TRUE(showsCurrentSummary("", 30s));
    ferry.signal(SIGTERM);
    ferry.wait(10s);
    Sh("ip link del pfhost 2>/dev/null");
}

// Logged in through an address with the credentials in it: every fetch of
// the page works, not only its stream.
TEST_F(Page, ThePageWorksWhenOpenedWithCredentialsInItsAddress) {
    auth_ = "Basic YWRtaW46czNjcmV0";  // admin:s3cret
    startServer({{"BASIC_AUTH_USER", "admin"}, {"BASIC_AUTH_PASSWORD", "s3cret"}});
    openPage("", "http://admin:s3cret@" + hostport_);
    EXPECT_TRUE(shows("return document.getElementById('stream').dataset.state;", "open"));
    EXPECT_TRUE(sectionShows("overview", "本地站点"));
    // The egress card and the clock of the header come from fetches.
    EXPECT_TRUE(sectionShows("overview", "203.0.113.2")) << sectionText("overview");
    EXPECT_TRUE(shows("return document.getElementById('refreshed').textContent;", "刚刚", 30s));
    click("refresh");
    ASSERT_TRUE(shows("return document.getElementById('refresh').disabled ? '' : 'done';", "done", 30s));
    EXPECT_EQ(sectionText("overview").find("无法连接服务器"), std::string::npos) << sectionText("overview");
    EXPECT_EQ(sectionText("overview").find("刷新失败"), std::string::npos) << sectionText("overview");
    go("settings");
    EXPECT_TRUE(shows("return document.getElementById('set-domestic_sites')?.value || '';", "本地站点 | "))
        << sectionText("settings");
    go("traffic");
    EXPECT_TRUE(sectionShows("traffic", "个采样点")) << sectionText("traffic");
    auto problems = consoleProblems();
    EXPECT_TRUE(problems.empty()) << problems.front();
}

// Nothing collects while the background monitor is off: the page says how
// old its data is, runs one refresh when it opens on old data (one for all
// its tabs), warns once the data is old, and offers the monitor's switch.
TEST_F(Page, OldDataIsRefreshedOnceOnOpenThenShownAsOld) {
    // A site that answers slowly keeps the refresh running while a second
    // tab opens on the old data.
    FakeHttp slow([](httpd::Request&, httpd::ResponseWriter& w) {
        std::this_thread::sleep_for(2s);
        w.Write("ok");
    });
    startServer({{"REFRESH_INTERVAL_SEC", "5"}, {"DOMESTIC_SITES", "慢站点|" + slow.url("/")}});
    ASSERT_TRUE(Eventually([&] { return summaryAge() >= 7; }, 30s));
    size_t before = historySize();
    ASSERT_GT(before, 0u);

    openPage();
    driver_->eval("window.open(location.href, '_blank'); return 1;");
    EXPECT_TRUE(Eventually([&] { return historySize() == before + 1; }, 30s)) << historySize() - before;
    EXPECT_TRUE(shows("return document.getElementById('refreshed').dataset.generatedAt;",
                      decode(api("/api/v1/summary"))["generated_at"].get<std::string>()));
    EXPECT_TRUE(shows("return document.getElementById('refreshed').textContent;", "最近采集"));
    // Both tabs have settled: still the one refresh.
    std::this_thread::sleep_for(6s);
    EXPECT_EQ(historySize(), before + 1);

    // Three intervals later with nothing collecting, the header warns.
    EXPECT_TRUE(shows("return document.getElementById('refreshed').dataset.stale;", "true", 60s));
    EXPECT_TRUE(shows("return document.getElementById('refreshed').textContent;", "数据已过时"));
    EXPECT_EQ(driver_->text("return document.getElementById('refreshed').className;"), "stale");

    // The monitor is off, and the page says so with its switch.
    EXPECT_TRUE(
        shows("return document.getElementById('monitor-off').hidden ? '' : "
              "document.getElementById('monitor-off').innerText;",
              "后台监测未开启"));
    screenshots("stale");
    click("monitor-on");
    EXPECT_TRUE(Eventually([&] { return decode(api("/api/v1/settings"))["background_monitor_enabled"] == true; }, 20s));
    EXPECT_TRUE(shows("return document.getElementById('monitor-off').hidden ? 'hidden' : '';", "hidden"));
    EXPECT_TRUE(shows("return document.getElementById('refreshed').dataset.stale;", "false", 60s));
}

// The page's copy of the settings rules against the server's: a value the
// page refuses the server keeps back too, one it accepts the server takes.
TEST_F(Page, TheSettingsRulesOfThePageAreTheServers) {
    startServer();
    openPage("settings");
    ASSERT_TRUE(shows("return document.getElementById('set-domestic_sites')?.value || '';", "本地站点 | "));
    auto rules = driver_->evalAsync(
        "const done = arguments[arguments.length - 1];"
        "import('./js/settings.js').then((m) => done(m.RULES), (e) => done(String(e)));");
    ASSERT_TRUE(rules.is_object() && !rules.empty()) << rules;
    // Every rule of the server's table stands in the page's as it is, and
    // the page has none of the server's kind that the server lacks.
    std::set<std::string> ruled;
    for (const auto& row : probe::settingRows()) {
        const std::string key(row.key);
        SCOPED_TRACE(key);
        const base::Json page = rules.value(key, base::Json::object());
        base::Json want = base::Json::object();
        switch (row.rule.kind) {
            case probe::SettingRule::AtLeast:
            case probe::SettingRule::Seconds:
                want["min"] = row.rule.min;
                break;
            case probe::SettingRule::NonEmpty:
                want["sites"] = true;
                break;
            case probe::SettingRule::TimeOfDay:
                want["time"] = std::string(row.rule.time);
                break;
            default:
                break;
        }
        base::Json got = base::Json::object();
        for (const char* k : {"min", "sites", "time"})
            if (page.contains(k))
                got[k] = page[k];
        EXPECT_EQ(got, want);
        ruled.insert(key);
    }
    for (auto& [key, r] : rules.items())
        EXPECT_TRUE(ruled.count(key)) << key << " is no setting of the server";
    auto pageSays = [&](const std::string& key, const base::Json& v) {
        return driver_
            ->evalAsync(
                "const done = arguments[arguments.length - 1];"
                "import('./js/settings.js').then((m) => done(m.problem(" +
                base::Json(key).dump() + ", " + v.dump() + ")));")
            .get<std::string>();
    };
    const auto base = decode(api("/api/v1/settings"));
    struct Case {
        std::string key;
        base::Json value;
        bool pageRefuses;
        base::Json serverGives;  // for a refused value: the one in force, or the default time
    };
    std::vector<Case> cases;
    for (auto& [key, r] : rules.items()) {
        if (r.contains("min")) {
            int low = r["min"].get<int>();
            cases.push_back({key, low - 1, true, base[key]});
            cases.push_back({key, low, false, {}});
        }
        if (r.contains("max"))
            cases.push_back({key, r["max"], false, {}});
        if (r.contains("sites")) {
            cases.push_back({key, base::Json::array(), true, base[key]});
            cases.push_back({key, base::Json::array({{{"name", "甲"}, {"url", "http://127.0.0.1:9/"}}}), false, {}});
        }
        if (r.contains("time")) {
            cases.push_back({key, "24:00", true, r["time"]});
            cases.push_back({key, "07:30", false, {}});
        }
    }
    ASSERT_GE(cases.size(), 30u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + " = " + c.value.dump());
        EXPECT_EQ(pageSays(c.key, c.value).empty(), !c.pageRefuses);
        auto body = base;
        body[c.key] = c.value;
        auto answer = putSettings(body);
        if (c.pageRefuses) {
            EXPECT_NE(answer[c.key], c.value);
            EXPECT_EQ(answer[c.key], c.serverGives);
        } else
            EXPECT_EQ(answer[c.key], c.value);
        putSettings(base);
    }
    // The page's own limits on values the server would take.
    for (auto [key, v] :
         std::vector<std::pair<std::string, base::Json>>{{"lan_device_auto_remove_days", -5},
                                                         {"abnormal_traffic_threshold_mbps", 99999999999},
                                                         {"bark_server_url", "bark.example"},
                                                         {"alert_webhook_url", "ftp://x/"}})
        EXPECT_FALSE(pageSays(key, v).empty()) << key;
}

// A refused value is marked on its field, in view, and nothing is sent; a
// save names only what the server changed of what the owner changed.
TEST_F(Page, ARefusedSettingIsMarkedWhereItIs) {
    startServer();
    const auto before = decode(api("/api/v1/settings"));
    openPage("settings");
    ASSERT_TRUE(shows("return document.getElementById('set-domestic_sites')?.value || '';", "本地站点 | "));
    struct Case {
        std::string id, value;
    };
    for (const auto& c : std::vector<Case>{{"set-background_monitor_interval_sec", "9"},
                                           {"set-lan_device_auto_remove_days", "-5"},
                                           {"set-domestic_sites", "只有名字没有地址"},
                                           {"set-bark_server_url", "bark.example"}}) {
        SCOPED_TRACE(c.id);
        driver_->eval("location.reload(); return 1;");
        ASSERT_TRUE(shows("return document.getElementById('set-domestic_sites')?.value || '';", "本地站点 | "));
        driver_->eval("const el = document.getElementById('" + c.id + "'); el.value = " + base::Json(c.value).dump() +
                      "; window.scrollTo(0, 0); return 1;");
        click("settings-save");
        EXPECT_TRUE(sectionShows("settings", "未保存"));
        EXPECT_EQ(driver_->text("return document.getElementById('" + c.id + "').getAttribute('aria-invalid');"),
                  "true");
        // The field, its reason and the save bar's line are on the screen.
        EXPECT_EQ(driver_->text("const inView = (el) => { const r = el.getBoundingClientRect();"
                                " return r.top >= 0 && r.bottom <= innerHeight && r.height > 0; };"
                                "const el = document.getElementById('" +
                                c.id + "'), why = document.getElementById('" + c.id +
                                "-error');"
                                "return [inView(el), !why.hidden && inView(why), why.textContent.length > 0,"
                                " inView(document.getElementById('settings-status'))].join();"),
                  "true,true,true,true");
        EXPECT_EQ(decode(api("/api/v1/settings")), before);
    }
    screenshots("settings-refused");

    // A change the server takes as sent: no word of adjusted fields (the
    // times of day it normalises were not touched).
    driver_->eval("location.reload(); return 1;");
    ASSERT_TRUE(shows("return document.getElementById('set-domestic_sites')?.value || '';", "本地站点 | "));
    driver_->eval("document.getElementById('set-background_monitor_interval_sec').value = '45'; return 1;");
    click("settings-save");
    EXPECT_TRUE(sectionShows("settings", "设置已保存")) << sectionText("settings");
    EXPECT_EQ(sectionText("settings").find("服务器调整了"), std::string::npos);
    EXPECT_EQ(decode(api("/api/v1/settings"))["background_monitor_interval_sec"], 45);
}

// A site that is down has no latency: its line breaks and a mark shows,
// instead of a point at 0 ms.
TEST_F(Page, ADownSiteIsAGapInTheHistory) {
    std::string dead = "http://127.0.0.1:" + std::to_string(FreePort()) + "/";
    startServer({{"DOMESTIC_SITES", "断开站点|" + dead}});
    ASSERT_EQ(api(HttpRequest{.method = "POST", .target = "/api/v1/probe/run", .timeout = 30s})->status, 200);
    const std::size_t before = historySize();
    ASSERT_GE(before, 2u);
    openPage("traffic");
    const std::string chart =
        "const c = window.Chart && Chart.getChart('ts-chart');"
        "const set = (name) => c && c.data.datasets.find((d) => d.label === name);";
    EXPECT_TRUE(shows(chart + "return set('远端站点') ? 'drawn' : '';", "drawn")) << sectionText("traffic");
    EXPECT_EQ(driver_->text(chart + "return set('断开站点').data.every((p) => p.y === null) ? 'gap' : "
                                    "JSON.stringify(set('断开站点').data);"),
              "gap");
    EXPECT_EQ(driver_->text(chart + "return set('远端站点').data.every((p) => p.y !== null) ? 'line' : "
                                    "JSON.stringify(set('远端站点').data);"),
              "line");
    // One point per collection: the background monitor may add some while the page loads.
    const std::size_t drawn = std::stoul(driver_->text(chart + "return String(set('不可达')?.data.length ?? 0);"));
    EXPECT_GE(drawn, before);
    EXPECT_LE(drawn, historySize());
    // The time axis: x is when each point was taken.
    auto points = decode(api("/api/v1/timeseries"));
    EXPECT_EQ(driver_->text(chart + "return String(set('远端站点').data[0].x);"),
              std::to_string(points[0]["unix_ms"].get<long>()));
    screenshots("traffic-down");
}

// A live LAN update keeps the keyboard where it was.
TEST_F(Page, FocusStaysOnItsDeviceAcrossALiveUpdate) {
    startServer();
    ASSERT_EQ(api(HttpRequest{.method = "POST", .target = "/api/v1/lan/devices", .timeout = 60s})->status, 200);
    openPage("lan");
    EXPECT_TRUE(sectionShows("lan", kPeerMAC));
    const std::string row = "document.querySelector('#lan-table tr[data-mac=\"" + std::string(kPeerMAC) + "\"]')";
    driver_->eval(row + ".querySelector('[data-act=edit]').focus(); return 1;");
    std::string stamp = driver_->text("return document.getElementById('lan-counts').innerText;");
    for (int i = 0; i < 2; ++i) {
        // A new snapshot every scan (each one a new last_seen).
        std::this_thread::sleep_for(1100ms);
        ASSERT_EQ(api(HttpRequest{.method = "POST", .target = "/api/v1/lan/devices", .timeout = 60s})->status, 200);
        EXPECT_TRUE(Eventually(
            [&] { return driver_->text("return document.getElementById('lan-counts').innerText;") != stamp; }, 20s));
        stamp = driver_->text("return document.getElementById('lan-counts').innerText;");
        EXPECT_EQ(driver_->text("const a = document.activeElement;"
                                "return (a.closest('tr')?.dataset.mac || a.tagName) + ' ' + (a.dataset.act || '');"),
                  std::string(kPeerMAC) + " edit");
    }
}

// On a phone every section is one tap away, the current one visible, and no
// section is wider than the screen.
TEST_F(Page, EveryTabIsReachableOnAPhone) {
    startServer();
    ASSERT_EQ(api(HttpRequest{.method = "POST", .target = "/api/v1/lan/devices", .timeout = 60s})->status, 200);
    openPage();
    driver_->resize(kPhone, 844);
    EXPECT_TRUE(sectionShows("overview", "本地站点"));
    auto ids = driver_->eval("return [...document.querySelectorAll('nav a')].map((a) => a.hash.slice(1));");
    ASSERT_EQ(ids.size(), 8u) << ids;
    for (const auto& id : ids) {
        std::string sel = "document.querySelector('nav a[href=\"#" + id.get<std::string>() + "\"]')";
        SCOPED_TRACE(id.get<std::string>());
        // Visible where it is: not scrolled away, not under another element.
        EXPECT_EQ(driver_->text("const a = " + sel +
                                ", r = a.getBoundingClientRect();"
                                "const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);"
                                "return r.left >= 0 && r.right <= innerWidth && r.top >= 0 && r.bottom <= innerHeight"
                                " && a.contains(hit) ? 'visible' : JSON.stringify(r);"),
                  "visible");
        driver_->eval(sel + ".click(); return 1;");
        EXPECT_TRUE(shows("return document.getElementById('" + id.get<std::string>() + "').hidden ? '' : " + sel +
                              ".getAttribute('aria-current');",
                          "page"));
        EXPECT_TRUE(Eventually(
            [&] { return driver_->eval("return document.documentElement.scrollWidth <= innerWidth;") == true; }, 10s))
            << driver_->eval("return document.documentElement.scrollWidth;");
    }
    driver_->resize(kDesktop, 900);
}

// Strangers on the LAN: a device nothing identifies is listed apart, counted,
// and can be named or dismissed.
TEST_F(Page, UnidentifiedDevicesAreListedApartAndCanBeDismissed) {
    const std::string stranger = "00:99:88:00:00:07";
    ASSERT_EQ(peer_->sh("sysctl -qw net.ipv4.conf.all.arp_ignore=1 net.ipv4.conf.all.arp_announce=2 && "
                        "ip link add link uplink name stranger address " +
                        stranger +
                        " type macvlan mode bridge && ip addr add 192.168.78.7/24 dev stranger && "
                        "ip link set stranger up"),
              0);
    startServer();
    auto scan = decode(api(HttpRequest{.method = "POST", .target = "/api/v1/lan/devices", .timeout = 60s}));
    openPage("lan");
    EXPECT_TRUE(sectionShows("lan", kPeerMAC));
    EXPECT_TRUE(
        shows("return document.getElementById('lan-unknown-card').hidden ? '' : "
              "document.getElementById('lan-unknown-card').innerText;",
              stranger))
        << scan;
    EXPECT_EQ(driver_->text("return document.querySelector('[data-count=unknown]')?.textContent || '';"), "1");
    EXPECT_EQ(
        driver_->text("return document.querySelector('#lan-table tr[data-mac=\"" + stranger + "\"]') ? 'x' : '';"), "");
    screenshots("lan-unknown");
    driver_->eval("document.querySelector('#lan-unknown tr[data-mac=\"" + stranger +
                  "\"] [data-act=ignore]').click(); return 1;");
    EXPECT_TRUE(sectionShows("lan", "已忽略该设备"));
    EXPECT_TRUE(shows("return document.getElementById('lan-unknown-card').hidden ? 'gone' : '';", "gone"));
    auto after = decode(api("/api/v1/lan/devices"));
    ASSERT_TRUE(after["ignored_devices"].is_array()) << after;
    EXPECT_EQ(after["ignored_devices"][0]["mac"], stranger);
}

// A write the disk refused is shown as a failure, and the page keeps what
// the server still has.
TEST_F(Page, AWriteTheDiskRefusedIsShownAsFailed) {
    ASSERT_EQ(Sh("mount -t tmpfs -o size=512k tmpfs '" + data_.path() + "'"), 0);
    startServer();
    ASSERT_EQ(api(HttpRequest{.method = "POST", .target = "/api/v1/lan/devices", .timeout = 60s})->status, 200);
    const auto before = decode(api("/api/v1/settings"));
    Sh("dd if=/dev/zero of='" + data_.path() + "/fill' bs=4k 2>/dev/null");
    openPage("settings");
    ASSERT_TRUE(shows("return document.getElementById('set-domestic_sites')?.value || '';", "本地站点 | "));
    driver_->eval("document.getElementById('set-background_monitor_interval_sec').value = '45'; return 1;");
    click("settings-save");
    EXPECT_TRUE(sectionShows("settings", "保存失败")) << sectionText("settings");
    EXPECT_EQ(sectionText("settings").find("设置已保存"), std::string::npos);
    EXPECT_EQ(decode(api("/api/v1/settings")), before);

    go("lan");
    EXPECT_TRUE(sectionShows("lan", kPeerMAC));
    driver_->eval("document.querySelector('#lan-table tr[data-mac=\"" + std::string(kPeerMAC) +
                  "\"] [data-act=edit]').click();"
                  "document.getElementById('lan-edit-note').value = '书房';"
                  "document.querySelector('#lan-edit button[value=save]').click(); return 1;");
    EXPECT_TRUE(sectionShows("lan", "保存标记失败")) << sectionText("lan");
    stopServer();
    Sh("umount -l '" + data_.path() + "'");
}
