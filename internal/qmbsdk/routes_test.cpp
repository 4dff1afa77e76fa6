// The routes of the server binary that reach the platform (IPv6 renewal, the
// per-app traffic view), with the platform's fixed directory bound to a test
// directory in this process's private mount namespace.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include "base/json.hpp"
#include "dockerqmb/fake_docker.hpp"
#include "kit/kit.hpp"
#include "qmbsdk/fake_platform.hpp"

namespace {

using namespace std::chrono_literals;

// Binds dir onto /qmbapp for the life of the object.
struct BoundRoot {
    kit::TempDir dir;
    // A constructor has no result to hand back, so a failed mount is recorded here and the tests
    // assert on it.
    bool ok = false;
    BoundRoot() {
        kit::Sh("mkdir -p /qmbapp");
        // After this, files written under dir also appear below /qmbapp, where the server process
        // looks for them.
        ok = ::mount(dir.path().c_str(), "/qmbapp", nullptr, MS_BIND, nullptr) == 0;
    }
    ~BoundRoot() {
        // Without the check a failed bind would end in detaching some other mount at that path.
        // MNT_DETACH lets the unmount succeed while files below are still in use.
        if (ok)
            ::umount2("/qmbapp", MNT_DETACH);
    }
};

// The platform's directory with the app's certificates and the platform API.
struct OnPlatform {
    // The order of the members matters: they are destroyed in reverse, so the platform stops
    // before its certificates go and before the directory is unbound.
    BoundRoot root;
    kit::TempDir certs;
    std::unique_ptr<fakeplat::Platform> plat;
    OnPlatform() {
        // This leaves plat null, which is what the tests check before going on.
        if (!root.ok)
            return;
        fakeplat::MakeCerts(certs.path());
        fakeplat::InstallCerts(certs.path(), root.dir.path(), "app-ed");
        plat = std::make_unique<fakeplat::Platform>(certs.path(), root.dir.path());
    }
};

// ASSERT cannot be used in a function that returns a value, so a failed request is reported by
// EXPECT and a default response comes back.
kit::HttpResponse post(kit::ServerProc& srv, const std::string& body) {
    kit::HttpRequest r;
    r.method = "POST";
    r.target = "/api/v1/network/ipv6/renew";
    r.headers = {{"Content-Type", "application/json"}};
    r.body = body;
    auto res = srv.request(r);
    EXPECT_TRUE(res.ok());
    return res.ok() ? *res : kit::HttpResponse{};
}

TEST(IPv6RenewRoutes, OffPlatform) {
    // The bound directory is empty, so neither the socket nor the certificates are found, whatever
    // the machine itself has at that path.
    BoundRoot root;
    ASSERT_TRUE(root.ok);
    kit::ServerProc srv;
    auto nics = srv.get("/api/v1/network/ipv6/renew-nics");
    ASSERT_TRUE(nics.ok());
    EXPECT_EQ(nics->status, 503);
    EXPECT_EQ(base::DecodeJSON(nics->body).value(), base::Json({{"error", "qmb-sdk 不可用(非苔狐环境)"}}));

    // The status tells how far a body gets. A 400 is decided from the body alone, where a null
    // device counts as an empty one; a 500 means the name was accepted and the renewal then failed
    // for want of the platform. The last row names a valid device but is refused for the 2000
    // nested arrays in a key nobody reads.
    struct Case {
        std::string body;
        int status;
        std::string want;
    } cases[] = {
        {"{}", 400, R"({"error":"device required"})"},
        {"not json", 400, R"({"error":"invalid payload"})"},
        {R"({"device":"eth0"})", 500, R"j({"ok":false,"error":"qmb-sdk 不可用(非苔狐环境)"})j"},
        // Keys match in any letter case; the later of two matching keys wins.
        {R"({"DEVICE":"eth0"})", 500, R"j({"ok":false,"error":"qmb-sdk 不可用(非苔狐环境)"})j"},
        {R"({"Device":"eth0","device":""})", 400, R"({"error":"device required"})"},
        {R"({"device":"","DeViCe":"eth0"})", 500, R"j({"ok":false,"error":"qmb-sdk 不可用(非苔狐环境)"})j"},
        {"null", 400, R"({"error":"device required"})"},
        {R"({"DEVICE":null})", 400, R"({"error":"device required"})"},
        {R"({"DEVICE":7})", 400, R"({"error":"invalid payload"})"},
        {"[]", 400, R"({"error":"invalid payload"})"},
        {"{\"device\":\"eth0\",\"x\":" + std::string(2000, '[') + std::string(2000, ']') + "}", 400,
         R"({"error":"invalid payload"})"},
    };
    for (const auto& c : cases) {
        auto res = post(srv, c.body);
        EXPECT_EQ(res.status, c.status) << c.body;
        EXPECT_EQ(res.body, c.want + "\n") << c.body;
    }
    // A failure for want of the platform leaves no renewal line in the log, unlike the failures in
    // the next test.
    EXPECT_FALSE(kit::ContainsLike(srv.proc().output(), "*ipv6 renew*"));
    auto get = srv.get("/api/v1/network/ipv6/renew");
    ASSERT_TRUE(get.ok());
    EXPECT_EQ(get->status, 405);
}

TEST(IPv6RenewRoutes, OnlyListedDevicesAreRenewed) {
    OnPlatform on;
    ASSERT_TRUE(on.plat);
    auto& plat = *on.plat;
    plat.b.nmcliOut =
        "eth0:ethernet:connected:Wired 1\nwlan0:wifi:connected (x):Home\\:5G\neth1:ethernet:disconnected:\n";
    kit::ServerProc srv;

    auto nics = srv.get("/api/v1/network/ipv6/renew-nics");
    ASSERT_TRUE(nics.ok());
    EXPECT_EQ(nics->status, 200);
    // The body is compared as text, so the order of the keys counts. The second literal needs its
    // own delimiter because it contains a closing parenthesis followed by a quote, which would end
    // a plain raw string.
    EXPECT_EQ(nics->body, R"({"nics":[{"device":"eth0","type":"ethernet","state":"connected","connection":"Wired 1"},)"
                          R"j({"device":"wlan0","type":"wifi","state":"connected (x)","connection":"Home:5G"}]})j"
                          "\n");

    // The four names are a listed but disconnected interface, an option, a good name with extra
    // arguments behind it, and one nmcli did not report.
    for (const char* dev : {"eth1", "--help", "eth0 --wait 0", "lo"}) {
        auto res = post(srv, base::EncodeJSON(base::Json{{"device", dev}}).value());
        EXPECT_EQ(res.status, 500) << dev;
        auto j = base::DecodeJSON(res.body);
        ASSERT_TRUE(j.ok());
        EXPECT_EQ(j.value()["ok"], false);
        EXPECT_EQ(j.value()["device"], dev);
    }
    {
        std::lock_guard l(plat.b.mu);
        // The interface list is itself fetched through nmcli, so calls are expected here. Only one
        // that starts with "device" would be a reapply.
        for (const auto& call : plat.b.nmcliCalls)
            EXPECT_NE(call.at(0), "device") << "reapply ran for a device not listed";
    }

    auto res = post(srv, R"({"device":"  eth0 "})");
    EXPECT_EQ(res.status, 200);
    // The answer repeats the name as it was sent, blanks included, while the match and the nmcli
    // call use the trimmed one.
    EXPECT_EQ(res.body, R"({"ok":true,"device":"  eth0 ","output":"Connection successfully reapplied to device."})"
                        "\n");
    // What came from the request is logged in quotes.
    EXPECT_TRUE(srv.proc().waitForOutput(R"(ipv6 renew ok iface="  eth0 " out="Connection successfully)", 5000ms));
    // The failures came earlier than the success just waited for, so their lines are in the output
    // by now and no further wait is needed.
    EXPECT_TRUE(kit::ContainsLike(srv.proc().output(), R"(*ipv6 renew failed iface="eth0 --wait 0"*)"));
    std::lock_guard l(plat.b.mu);
    std::vector<std::string> want{"device", "reapply", "eth0"};
    EXPECT_EQ(plat.b.nmcliCalls.back(), want);
}

// The bridges of the view by name.
std::map<std::string, base::Json> viewBridges(kit::ServerProc& srv) {
    auto res = srv.get("/api/v1/network/app-traffic");
    EXPECT_TRUE(res.ok());
    std::map<std::string, base::Json> out;
    if (!res.ok())
        return out;
    EXPECT_EQ(res->status, 200);
    auto j = base::DecodeJSON(res->body);
    EXPECT_TRUE(j.ok() && (*j)["bridges"].is_array()) << res->body;
    if (!j.ok() || !(*j)["bridges"].is_array())
        return out;
    // The view must come without a note even when the platform's app list fails, since both checks
    // below go through here.
    EXPECT_FALSE(j->contains("note")) << res->body;
    for (const auto& b : (*j)["bridges"])
        out[b["bridge"].get<std::string>()] = b;
    return out;
}

TEST(AppTrafficView, TitlesDomainsAndIconsFromThePlatform) {
    // The kernel's own view of this test's network namespace, for the server too.
    ASSERT_EQ(::mount("sysfs", "/sys", "sysfs", 0, nullptr), 0);
    OnPlatform on;
    ASSERT_TRUE(on.plat);
    auto& plat = *on.plat;
    auto& root = on.root;
    // Each row gives id, title, domain and icon. A missing domain and an empty one must both show
    // as none.
    plat.b.apps = {
        {"cloud.example.photos", "Photos", "photos.example", "$boxdomain/sys/icons/photos.png"},
        {"cloud.example.notes", "cloud.example.notes", std::nullopt, "https://$boxdomain/static/n.png"},
        {"cloud.example.music", "Music", "", "/icons/music.png"},
        {"cloud.example.blank", "", "blank.example"},
        {"cloud.mossfox.app.vantoro", "Vantoro", "vantoro.example"},
    };
    // The package directory at its place below the platform's directory.
    auto pkg = [&](const std::string& app, const std::string& text) {
        root.dir.write("run/pkgm/" + app + "/pkg/package.yml", text);
    };
    // Only a name at the very start of a line counts, so the indented one is passed over and the
    // quotes of the next are removed.
    pkg("cloud.example.photos", "  name: indented\nname: \"相册\"\n");
    // The first name line decides even when it is empty, so "Not this" is never used and the
    // platform's title remains.
    pkg("cloud.example.music", "name:\nname: Not this\n");
    // The carriage return has to be cut before the closing quote can be seen as the last
    // character.
    pkg("cloud.example.local", "name: 'Local Only'\r\n");

    const std::vector<std::pair<std::string, std::string>> apps = {
        {"photos", "cloud.example.photos"}, {"notes", "cloud.example.notes"}, {"music", "cloud.example.music"},
        {"blank", "cloud.example.blank"},   {"local", "cloud.example.local"}, {"self", "cloud.mossfox.app.vantoro"},
    };
    std::string containers, networks;
    for (const auto& [project, id] : apps) {
        // These are real bridges in the test's network namespace; the fake Docker only ties their
        // names to projects and apps.
        ASSERT_EQ(kit::Sh("ip link add qmb-br-" + project + " type bridge"), 0);
        containers += (containers.empty() ? "" : ",") +
                      dockerqmb::FakeDocker::container(project, id, "running", "Up 5 minutes", 1700000000);
        networks += (networks.empty() ? "" : ",") +
                    dockerqmb::FakeDocker::network(project + "_default", project, "qmb-br-" + project);
    }
    // This bridge belongs to no Docker network or container, so it must be listed with all its
    // texts empty.
    ASSERT_EQ(kit::Sh("ip link add qmb-br-bare type bridge"), 0);
    kit::TempDir docker;
    // The lambda refers to both strings, so they must be complete before the server asks and must
    // outlive the fake. Every target except /networks is answered with the containers.
    dockerqmb::FakeDocker fake(docker.file("docker.sock"), [&](const std::string&, const std::string& target) {
        return dockerqmb::FakeDocker::Answer{200, "[" + (target == "/networks" ? networks : containers) + "]"};
    });
    kit::ServerProc srv({.env = {{"DOCKER_SOCKET", docker.file("docker.sock")}}});

    struct Want {
        std::string bridge, appID, title, domain, icon;
    };
    const std::vector<Want> wants = {
        // The package title wins; the icon is cut to its path under /sys/icons/.
        {"qmb-br-photos", "cloud.example.photos", "相册", "photos.example", "/sys/icons/photos.png"},
        // A platform title equal to the app id is no title; an icon elsewhere stays whole.
        {"qmb-br-notes", "cloud.example.notes", "", "", "https://$boxdomain/static/n.png"},
        // An empty package title leaves the platform's.
        {"qmb-br-music", "cloud.example.music", "Music", "", "/icons/music.png"},
        // The platform's empty title stands for the app id: no title.
        {"qmb-br-blank", "cloud.example.blank", "", "blank.example", ""},
        // Not listed by the platform: the package title only.
        {"qmb-br-local", "cloud.example.local", "Local Only", "", ""},
        {"qmb-br-bare", "", "", "", ""},
    };
    // With platform false the domains and icons must be empty, while titles from package files
    // stay.
    auto check = [&](const std::map<std::string, base::Json>& got, bool platform) {
        EXPECT_EQ(got.size(), wants.size());  // the server's own app left out
        EXPECT_EQ(got.count("qmb-br-self"), 0u);
        for (const auto& w : wants) {
            SCOPED_TRACE(w.bridge);
            auto it = got.find(w.bridge);
            ASSERT_NE(it, got.end());
            const auto& b = it->second;
            // A key left out and a key with an empty text count as the same.
            auto text = [&](const char* key) { return b.contains(key) ? b[key].get<std::string>() : std::string(); };
            EXPECT_EQ(text("app_id"), w.appID);
            std::string title = w.title;
            // "Music" is the one expected title that came from the platform, its package name
            // being empty, so it goes when the list does.
            if (!platform && w.title == "Music")
                title.clear();
            EXPECT_EQ(text("app_title"), title);
            EXPECT_EQ(text("domain"), platform ? w.domain : "");
            EXPECT_EQ(text("icon"), platform ? w.icon : "");
        }
    };
    check(viewBridges(srv), true);

    // Without the platform's list the view keeps the bridge map and the package titles.
    {
        std::lock_guard l(plat.b.mu);
        plat.b.appsErr = grpc::Status(grpc::StatusCode::UNAVAILABLE, "package manager down");
    }
    // The same server must show the change at once, so the app list cannot be answered from an
    // earlier request.
    check(viewBridges(srv), false);
    // The links belong to the namespace and not to any object here, so they are removed by hand.
    kit::Sh("for b in photos notes music blank local self bare; do ip link del qmb-br-$b; done");
}

}  // namespace
