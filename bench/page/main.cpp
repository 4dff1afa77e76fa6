// The web page as the owner's browser meets it, on loopback in a private
// network namespace: how many bytes it loads with and without the chart
// library, how long until the first summary is painted, and the local speed
// test as the page measures it beside curl on the same routes in the same
// run (medians of three: the page streams the configured seconds down and
// sends bodies of the configured payload for as long up; curl streams as
// long down and sends one 128 MiB body up), on loopback and over a link
// shaped to 1 Gbit/s. Prints numbers and ratios; asserts nothing.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "browser/webdriver.hpp"
#include "kit/kit.hpp"
#include "kit/netns.hpp"

using namespace kit;
using webdriver::Driver;

namespace {

constexpr int kRuns = 5;
constexpr int kSeconds = 5;
constexpr int kPayloadMB = 32;

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double number(const base::Json& j, const char* key) {
    return j.is_object() && j.contains(key) && j[key].is_number() ? j[key].get<double>() : 0;
}

// curl's own figure, bytes per second, as Mbps.
double curlMbps(const std::string& args, const char* what) {
    std::string out = ShOut("curl -s -o /dev/null -w '%{" + std::string(what) + "}' " + args);
    return std::atof(out.c_str()) * 8 / 1e6;
}

std::map<std::string, std::string> serverEnv(const std::string& dead) {
    return {{"LOCAL_TRANSFER_TEST_SEC", std::to_string(kSeconds)},
            {"LOCAL_TRANSFER_PAYLOAD_MB", std::to_string(kPayloadMB)},
            {"DOMESTIC_SITES", "local|" + dead},
            {"GLOBAL_SITES", "far|" + dead},
            {"http_proxy", ""},
            {"https_proxy", ""}};
}

// The page's own measurement, then curl on the same routes, three times.
void localTest(Driver& d, const std::string& page, const std::string& origin, const std::string& body,
               const char* path) {
    std::vector<double> pageDown, pageUp, curlDown, curlUp;
    const std::string base = origin + "/api/v1/speed/local/";
    d.open(page + "#speed");
    for (int i = 0; i < 3; ++i) {
        auto r = d.evalAsync(
            "const done = arguments[arguments.length - 1];"
            "Promise.all([import('/js/localspeed.js'), fetch('/api/v1/speed/config').then(r => r.json())])"
            ".then(([m, cfg]) => m.measure(cfg)).then(done, e => done({error: String(e)}));");
        pageDown.push_back(number(r, "download_mbps"));
        pageUp.push_back(number(r, "upload_mbps"));
        curlDown.push_back(curlMbps("'" + base + "download?sec=" + std::to_string(kSeconds) + "'", "speed_download"));
        curlUp.push_back(
            curlMbps("-H 'Content-Type: application/octet-stream' --data-binary @'" + body + "' '" + base + "upload'",
                     "speed_upload"));
    }
    double pd = median(pageDown), pu = median(pageUp), cd = median(curlDown), cu = median(curlUp);
    std::printf("%s, download: page %.0f Mbps, curl %.0f Mbps, page/curl %.2f\n", path, pd, cd, cd > 0 ? pd / cd : 0);
    std::printf("%s, upload:   page %.0f Mbps, curl %.0f Mbps, page/curl %.2f\n", path, pu, cu, cu > 0 ? pu / cu : 0);
}

}  // namespace

int main() {
    if (std::string why; !EnterPrivateNetwork(true, &why)) {
        std::printf("bench_page: %s; skipped\n", why.c_str());
        return 0;
    }
    std::string chromium = webdriver::which("chromium"), chromedriver = webdriver::which("chromedriver");
    if (chromium.empty() || chromedriver.empty()) {
        std::printf("bench_page: chromium and chromedriver are needed; skipped\n");
        return 0;
    }
    std::string dead = "http://127.0.0.1:" + std::to_string(FreePort());
    ServerProc s({.env = serverEnv(dead)});
    if (!s.proc().running() || Sh("cp -r '" + SourceDir() + "/web/.' '" + s.dir().file("web") + "/'") != 0) {
        std::printf("bench_page: the server did not start\n%s", s.proc().output().c_str());
        return 0;
    }
    Eventually([&] { return Get(s.hostport(), "/healthz")->body.find("\"ready\":true") != std::string::npos; }, 30s);
    TempDir profile;
    Driver d(chromium, chromedriver, profile.path());
    if (!d.ok()) {
        std::printf("bench_page: %s\n", d.error().c_str());
        return 0;
    }
    const std::string url = "http://" + s.hostport() + "/";

    // Weight: what the browser fetched for the page, and for the charts.
    d.open(url + "#traffic");
    Eventually([&] { return d.text("return window.Chart && Chart.getChart('ts-chart') ? 'y' : '';") == "y"; }, 20s);
    auto sizes = d.eval(
        "const r = performance.getEntriesByType('resource').filter(e => !e.name.includes('/api/') && "
        "!e.name.includes('/healthz'));"
        "const nav = performance.getEntriesByType('navigation')[0];"
        "const lib = r.filter(e => e.name.includes('/vendor/')).reduce((a, e) => a + e.encodedBodySize, 0);"
        "const own = r.filter(e => !e.name.includes('/vendor/')).reduce((a, e) => a + e.encodedBodySize, 0) + "
        "nav.encodedBodySize;"
        "return {own, lib, files: r.length + 1};");
    double own = number(sizes, "own"), lib = number(sizes, "lib");
    std::printf("page weight: %.0f bytes in %.0f files without the chart library, %.0f with it (library %.0f)\n", own,
                number(sizes, "files") - 1, own + lib, lib);

    // The first painted summary, from the start of the navigation.
    std::vector<double> paints;
    for (int i = 0; i < kRuns; ++i) {
        d.open(url + "?run=" + std::to_string(i));
        Eventually([&] { return d.text("return document.body.dataset.summaryPainted || '';") == "true"; }, 10s);
        auto v = d.eval("const m = performance.getEntriesByName('summary-painted')[0]; return m ? m.startTime : -1;");
        if (v.is_number())
            paints.push_back(v.get<double>());
    }
    std::printf("first summary painted: median %.1f ms over %zu loads (aim: within 200 ms)\n", median(paints),
                paints.size());

    // The local test on loopback, where the browser itself is the ceiling.
    std::string body = profile.file("upload.bin");
    Sh("head -c " + std::to_string(128 * 1048576) + " /dev/zero > '" + body + "'");
    localTest(d, url, "http://" + s.hostport(), body, "loopback");

    // The same over a veth shaped to 1 Gbit/s each way, a home LAN's speed:
    // the server in a namespace of its own behind the link.
    Netns far("pagelink");
    Veth("pl0", "", "pl1", far.name());
    Sh("ip addr add 10.80.0.1/24 dev pl0 && ip link set pl0 up && "
       "tc qdisc add dev pl0 root tbf rate 1gbit burst 1mb latency 50ms");
    far.sh(
        "ip addr add 10.80.0.2/24 dev pl1 && ip link set pl1 up && "
        "tc qdisc add dev pl1 root tbf rate 1gbit burst 1mb latency 50ms");
    ServerProc f({.env = serverEnv(dead), .netns = far.name()});
    Sh("cp -r '" + SourceDir() + "/web/.' '" + f.dir().file("web") + "/'");
    std::string farHost = "10.80.0.2:" + std::to_string(f.port());
    if (!Eventually([&] { return Get(farHost, "/healthz").ok(); }, 30s)) {
        std::printf("bench_page: the server behind the shaped link did not answer\n");
        return 0;
    }
    localTest(d, "http://" + farHost + "/", "http://" + farHost, body, "1 Gbit/s link");
    Sh("ip link del pl0");
    return 0;
}
