// The IPv6 renewal routes of the server binary, with the platform's fixed
// directory bound to a test directory in this process's private mount namespace.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include "base/json.hpp"
#include "kit/kit.hpp"
#include "qmbsdk/fake_platform.hpp"

namespace {

using namespace std::chrono_literals;

// Binds dir onto /qmbapp for the life of the object.
struct BoundRoot {
    kit::TempDir dir;
    bool ok = false;
    BoundRoot() {
        kit::Sh("mkdir -p /qmbapp");
        ok = ::mount(dir.path().c_str(), "/qmbapp", nullptr, MS_BIND, nullptr) == 0;
    }
    ~BoundRoot() {
        if (ok)
            ::umount2("/qmbapp", MNT_DETACH);
    }
};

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
    BoundRoot root;
    ASSERT_TRUE(root.ok);
    kit::ServerProc srv;
    auto nics = srv.get("/api/v1/network/ipv6/renew-nics");
    ASSERT_TRUE(nics.ok());
    EXPECT_EQ(nics->status, 503);
    EXPECT_EQ(base::DecodeJSON(nics->body).value(), base::Json({{"error", "qmb-sdk 不可用(非苔狐环境)"}}));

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
    EXPECT_FALSE(kit::ContainsLike(srv.proc().output(), "*ipv6 renew*"));
    auto get = srv.get("/api/v1/network/ipv6/renew");
    ASSERT_TRUE(get.ok());
    EXPECT_EQ(get->status, 405);
}

TEST(IPv6RenewRoutes, OnlyListedDevicesAreRenewed) {
    BoundRoot root;
    ASSERT_TRUE(root.ok);
    kit::TempDir certs;
    fakeplat::MakeCerts(certs.path());
    fakeplat::InstallCerts(certs.path(), root.dir.path(), "app-ed");
    fakeplat::Platform plat(certs.path(), root.dir.path());
    plat.b.nmcliOut =
        "eth0:ethernet:connected:Wired 1\nwlan0:wifi:connected (x):Home\\:5G\neth1:ethernet:disconnected:\n";
    kit::ServerProc srv;

    auto nics = srv.get("/api/v1/network/ipv6/renew-nics");
    ASSERT_TRUE(nics.ok());
    EXPECT_EQ(nics->status, 200);
    EXPECT_EQ(nics->body, R"({"nics":[{"device":"eth0","type":"ethernet","state":"connected","connection":"Wired 1"},)"
                          R"j({"device":"wlan0","type":"wifi","state":"connected (x)","connection":"Home:5G"}]})j"
                          "\n");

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
        for (const auto& call : plat.b.nmcliCalls)
            EXPECT_NE(call.at(0), "device") << "reapply ran for a device not listed";
    }

    auto res = post(srv, R"({"device":"  eth0 "})");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, R"({"ok":true,"device":"  eth0 ","output":"Connection successfully reapplied to device."})"
                        "\n");
    // What came from the request is logged in quotes.
    EXPECT_TRUE(srv.proc().waitForOutput(R"(ipv6 renew ok iface="  eth0 " out="Connection successfully)", 5000ms));
    EXPECT_TRUE(kit::ContainsLike(srv.proc().output(), R"(*ipv6 renew failed iface="eth0 --wait 0"*)"));
    std::lock_guard l(plat.b.mu);
    std::vector<std::string> want{"device", "reapply", "eth0"};
    EXPECT_EQ(plat.b.nmcliCalls.back(), want);
}

}  // namespace
