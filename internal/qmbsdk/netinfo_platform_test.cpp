// The network-information probe against the fake platform: what the platform's
// network manager answers is merged into the record, and only when it answered.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/json.hpp"
#include "kit/kit.hpp"
#include "logger/logger.hpp"
#include "probe/core/service.hpp"
#include "probe/net/netinfo.hpp"
#include "qmbsdk/fake_platform.hpp"
#include "qmbsdk/qmbsdk.hpp"

namespace {

// Points the package at a directory of its own and forgets any connection.
struct Root {
    // Destroyed after the destructor's body has run, so rootDir no longer names this directory by
    // then.
    kit::TempDir dir;
    Root() {
        qmbsdk::rootDir = dir.path();
        qmbsdk::now = [] { return qmbsdk::Clock::now(); };
        // A connection left from an earlier test would belong to another root and its
        // certificates.
        qmbsdk::markStale();
    }
    ~Root() {
        qmbsdk::markStale();
        qmbsdk::rootDir = "/qmbapp";
    }
};

// Fails the two platform calls independently. One answer is enough to count as obtained, and each
// answer contributes only its own members: connectivity gives platform_connectivity, status gives
// the other three.
TEST(NetInfoPlatform, StatusIsMergedOnlyWhenObtained) {
    kit::TempDir certs;
    fakeplat::MakeCerts(certs.path());
    Root root;
    fakeplat::InstallCerts(certs.path(), root.dir.path(), "app-ed");
    // Needs the run/sys directory that InstallCerts has just made.
    fakeplat::Platform plat(certs.path(), root.dir.path());

    const grpc::Status ok = grpc::Status::OK;
    const grpc::Status bad(grpc::StatusCode::INTERNAL, "broken");
    struct Case {
        const char* name;
        grpc::Status statusErr, connErr;
        bool withAP;
        bool obtained;
        base::Json want;  // the platform members of the record
    };
    // "Full" stands for the fake's default connectivity of 3; the SSID and the signal of -40 are
    // the values its Status handler sends.
    const Case cases[] = {
        {"full answer",
         ok,
         ok,
         true,
         true,
         {{"platform_connectivity", "Full"}, {"has_internet", true}, {"wifi_ssid", "home"}, {"wifi_signal", -40}}},
        {"no access point", ok, ok, false, true, {{"platform_connectivity", "Full"}, {"has_internet", true}}},
        {"connectivity only", bad, ok, true, true, {{"platform_connectivity", "Full"}}},
        {"status only", ok, bad, true, true, {{"has_internet", true}, {"wifi_ssid", "home"}, {"wifi_signal", -40}}},
        {"no answer", bad, bad, true, false, base::Json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qmbsdk::markStale();
        {
            // The handlers take this mutex too, so it must be released before the probe runs; held
            // any longer, they would block while the probe waits for them.
            std::lock_guard l(plat.b.mu);
            plat.b.statusErr = c.statusErr;
            plat.b.connErr = c.connErr;
            plat.b.withAP = c.withAP;
        }

        kit::TempDir dir;
        probe::Config cfg = probe::DefaultConfig();
        cfg.DataDir = dir.path();
        // Both public address lookups go to a free local port where no server is started, so they
        // do not depend on the outside network.
        std::string refused = "http://127.0.0.1:" + std::to_string(kit::FreePort()) + "/";
        cfg.PublicIPv4Endpoint = refused;
        cfg.PublicIPv6Endpoint = refused;
        auto svc = probe::NewService(cfg);
        int fd = ::open(dir.file("log.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // The log is captured in a file for this one call. The logger goes back to descriptor 1
        // before fd is closed, so it does not keep a closed descriptor.
        logger::InitFd(fd);
        auto info = probe::probeNetworkInfo(base::Context::Background(), svc->components().publicIP);
        logger::InitFd(1);
        ::close(fd);
        svc->Close();

        std::string log = dir.read("log.txt");
        // "connectivity only" expects the ok line as well, although its status call failed; the
        // warning is for the case where both fail.
        if (c.obtained)
            EXPECT_TRUE(kit::ContainsLike(log, "[INFO] sdk ok: hasInternet=*")) << log;
        else
            EXPECT_TRUE(kit::ContainsLike(log, "[WARN] sdk FetchNetworkStatus failed: qmb-sdk: *")) << log;

        auto j = probe::ToJSON(info);
        // Copies just the four platform members, and only where present, so a member that should
        // be missing fails the comparison as much as a wrong value. The rest of the record depends
        // on the host.
        base::Json got = base::Json::object();
        for (const char* k : {"platform_connectivity", "has_internet", "wifi_ssid", "wifi_signal"})
            if (j.contains(k))
                got[k] = j[k];
        EXPECT_EQ(got, c.want) << j.dump();
        // The number of notes is the same in all five cases, whether the platform answered or not.
        EXPECT_EQ(j["detection_notes"].size(), 3u);
    }
}

// Follows one status answer in two steps: fetched into st, where the wired link is still
// "connected", then applied to placeholder interfaces, where that claim is corrected.
TEST(NetInfoPlatform, LinkStatusIsReconciledOnTheInterfaces) {
    kit::TempDir certs;
    fakeplat::MakeCerts(certs.path());
    Root root;
    fakeplat::InstallCerts(certs.path(), root.dir.path(), "app-rsa1");
    fakeplat::Platform plat(certs.path(), root.dir.path());
    {
        std::lock_guard l(plat.b.mu);
        plat.b.wired = 3;     // connected
        plat.b.wireless = 1;  // disconnected
    }

    probe::PlatformNetStatus st;
    ASSERT_TRUE(probe::fetchPlatformStatus(base::Context::Background(), st));
    EXPECT_EQ(st.WiredStatus, "connected");
    // The speed the fake sends arrives unchanged, so its absence further down comes from the
    // placeholders and not from the fetch.
    EXPECT_EQ(st.LinkSpeedBps, 1000000000);

    // Placeholders exist nowhere and hold no address: "connected" cannot stand
    // and no link speed is shown; the SSID is shown whatever the Wi-Fi status.
    auto ifs = probe::placeholderInterfaces(true, st);
    // The order matters below: the wired interface is first, the Wi-Fi one second.
    ASSERT_EQ(ifs.size(), 2u);
    auto wired = probe::ToJSON(ifs[0]);
    auto wifi = probe::ToJSON(ifs[1]);
    EXPECT_EQ(wired["device_status"], "disconnected") << wired.dump();
    EXPECT_FALSE(wired.contains("link_speed_bps")) << wired.dump();
    // Access point details belong to the Wi-Fi interface alone.
    EXPECT_FALSE(wired.contains("wifi_ssid")) << wired.dump();
    EXPECT_EQ(wifi["device_status"], "disconnected") << wifi.dump();
    EXPECT_FALSE(wifi.contains("link_speed_bps")) << wifi.dump();
    EXPECT_EQ(wifi["wifi_ssid"], "home") << wifi.dump();
    EXPECT_EQ(wifi["wifi_signal"], -40) << wifi.dump();

    // Without the platform's answer nothing is merged.
    for (const auto& i : probe::placeholderInterfaces(false, st)) {
        // Passes the same filled st as before, so it is the false flag that keeps the members out,
        // not a lack of data.
        auto j = probe::ToJSON(i);
        EXPECT_FALSE(j.contains("device_status")) << j.dump();
        EXPECT_FALSE(j.contains("wifi_ssid")) << j.dump();
    }
}

}  // namespace
