// The web page as the owner sees it: a headless Chromium, driven through
// chromedriver on loopback, opens the page of the built server, which runs in
// this test's namespace beside its outside world: a web site, the public
// address echo and a location service, the stand-in speed-test network, a
// LAN peer behind a veth, an app's bridge with a Docker stand-in. Every run
// saves screenshots at desktop and phone widths into the build tree.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <set>
#include <string>

#include "base/json.hpp"
#include "browser/webdriver.hpp"
#include "dockerqmb/fake_docker.hpp"
#include "kit/kit.hpp"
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
    void startServer() {
        auto e = env();
        e["PORT"] = std::to_string(kPort);
        server_ = std::make_unique<ServerProc>(ServerProc::Options{.env = e, .waitReady = false});
        hostport_ = "127.0.0.1:" + std::to_string(kPort);
        ASSERT_TRUE(server_->proc().running()) << server_->proc().output();
        ASSERT_EQ(Sh("cp -r '" + SourceDir() + "/web/.' '" + server_->dir().file("web") + "/'"), 0);
        ASSERT_TRUE(Eventually([&] { return decode(api("/healthz"))["ready"] == true; }, 30s))
            << server_->proc().output();
    }
    base::Result<HttpResponse> api(const std::string& target) { return Get(hostport_, target); }
    base::Result<HttpResponse> api(const HttpRequest& r) { return Http(hostport_, r); }
    void stopServer() {
        server_->proc().signal(SIGTERM);
        EXPECT_EQ(server_->proc().wait(30s), 0) << server_->proc().output();
    }
    void openPage(const std::string& section = "") {
        if (!driver_) {
            driver_ = std::make_unique<Driver>(chromium_, chromedriver_, profile_.path());
            ASSERT_TRUE(driver_->ok()) << driver_->error();
        }
        driver_->open("http://" + hostport_ + "/" + (section.empty() ? "" : "#" + section));
    }
    void go(const std::string& section) { driver_->eval("location.hash = '" + section + "'; return 1;"); }
    // Waits until the script's text holds the wanted part.
    bool shows(const std::string& script, const std::string& want, std::chrono::milliseconds max = 20s) {
        return Eventually([&] { return driver_->text(script).find(want) != std::string::npos; }, max);
    }
    std::string sectionText(const std::string& id) {
        return driver_->text("return document.getElementById('" + id + "').innerText;");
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
    auto first = decode(api("/api/v1/summary"));
    EXPECT_TRUE(shows("return document.getElementById('refreshed').textContent;",
                      "最近采集 " + first["generated_at"].get<std::string>()));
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
    ASSERT_TRUE(
        Eventually([&] { return decode(api("/api/v1/summary"))["generated_at"] != first["generated_at"]; }, 20s));
    auto second = decode(api("/api/v1/summary"));
    EXPECT_TRUE(
        shows("return document.getElementById('refreshed').textContent;", second["generated_at"].get<std::string>()));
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
    // Loopback moves well over 100 Mbps both ways and answers within a second.
    EXPECT_GT(r["download_mbps"].get<double>(), 100) << r;
    EXPECT_GT(r["upload_mbps"].get<double>(), 100) << r;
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
    EXPECT_TRUE(sectionShows("notifications", "Bark 测试失败：bark device key is empty"))
        << sectionText("notifications") << "\n"
        << base::Json(consoleProblems()).dump();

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
