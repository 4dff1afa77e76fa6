#pragma once
// The LAN of the live scan tests: the test's namespace plays the server (eth0
// on 192.168.77.1/24); behind a veth a "LAN" namespace holds macvlan devices
// that answer ARP and ICMP with their own MACs. The scan's clock is the
// test's (clock()), so the short settings need no waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "kit/kit.hpp"
#include "probe/core/events.hpp"
#include "probe/core/settings.hpp"
#include "probe/lan/lanscan.hpp"
#include "probe/lan/lansources.hpp"

namespace lanfakes {

using namespace std::chrono_literals;

class LiveLAN : public ::testing::Test {
protected:
    void SetUp() override {
        lan = std::make_unique<kit::Netns>("scanside");
        kit::Veth("eth0", "", "uplink", lan->name());
        ASSERT_EQ(kit::Sh("ip addr add 192.168.77.1/24 dev eth0 && ip link set eth0 up"), 0);
        ASSERT_EQ(lan->sh("sysctl -q -w net.ipv4.conf.all.arp_ignore=1 net.ipv4.conf.all.arp_announce=2 && "
                          "ip link set uplink up"),
                  0);
        for (int i = 1; i <= 3; ++i) {
            std::string name = "device" + std::to_string(i);
            ASSERT_EQ(lan->sh("ip link add link uplink name " + name + " address 00:11:22:77:00:1" + std::to_string(i) +
                              " type macvlan mode bridge && ip addr add 192.168.77." + std::to_string(10 + i) +
                              "/24 dev " + name + " && ip link set " + name + " up"),
                      0);
        }
        ASSERT_TRUE(kit::Eventually(
            [] { return kit::ShOut("ip -o link show eth0").find("state UP") != std::string::npos; }, 5s));
        std::this_thread::sleep_for(300ms);
        base = probe::LANClock::now();
        build();
    }
    void TearDown() override {
        close();
        kit::Sh("ip link del eth0 2>/dev/null");
        lan.reset();
    }
    // The object under test, built once the network stands, and closed
    // before it goes; close runs also when build did not.
    virtual void build() = 0;
    virtual void close() = 0;
    probe::LANClock::time_point clock() const { return base + std::chrono::seconds(offset.load()); }
    // The initial settings with notifications on.
    static probe::MutableSettings notifying(probe::MutableSettings m) {
        m.NotificationsEnabled = true;
        m.ClientNotificationEnabled = false;
        m.NotifyLANDeviceChange = true;
        return m;
    }
    // The tests' own short settings on top.
    static probe::MutableSettings shortScans(probe::MutableSettings m) {
        m.LANDeviceOfflineAfterSec = 10;
        m.LANDeviceOnlineAfterSec = 20;
        m.LANDeviceOfflineNotifyDelaySec = 0;
        m.LANDeviceOnlineNotifyDelaySec = 0;
        m.LANMaxCheckAttempts = 2;
        m.LANNotifyCooldownSec = 60;
        return m;
    }
    const probe::LANDevice* device(int i) {
        std::string ip = "192.168.77." + std::to_string(10 + i);
        for (const auto& d : snap.Devices)
            if (d.IP == ip)
                return &d;
        return nullptr;
    }
    std::string status(int i) {
        auto* d = device(i);
        return d ? d->Status : "<absent>";
    }
    // The clock at sec; a device that stopped answering leaves no entry the
    // sweep could refresh.
    void moveTo(int sec) {
        offset = sec;
        if (gone)
            kit::Sh("ip neigh del 192.168.77.11 dev eth0 2>/dev/null");
    }
    // The scan under test, with or without its notifications.
    virtual probe::LANDeviceSnapshot scan(bool notify) = 0;
    void scanAt(int sec, bool notify = true) {
        moveTo(sec);
        snap = scan(notify);
    }
    // Brings device i's link up and waits until it answers an echo, so the
    // next scan's neighbour entry is a fresh confirmation.
    void answering(int i) {
        std::string ip = "192.168.77." + std::to_string(10 + i);
        ASSERT_EQ(lan->sh("ip link set device" + std::to_string(i) + " up"), 0);
        if (i == 1)
            gone = false;
        ASSERT_TRUE(kit::Eventually(
            [&] { return probe::icmpPings(base::Context::Background(), {ip}, 500ms).count(ip) > 0; }, 5s))
            << ip;
    }
    void away(int i) {
        ASSERT_EQ(lan->sh("ip link set device" + std::to_string(i) + " down"), 0);
        if (i == 1)
            gone = true;
    }
    std::string seenAt(int sec) { return probe::lanTimeText(base + std::chrono::seconds(sec)); }
    // The kinds of the notifications; of the device notices only the device
    // under test's: under load the others may miss a sweep.
    static std::vector<std::string> kindsOf(const std::vector<probe::NotificationEvent>& events) {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e.Kind.rfind("lan_device_", 0) != 0 || e.Body.find("IP 地址：192.168.77.11\n") != std::string::npos)
                out.push_back(e.Kind);
        return out;
    }

    kit::TempDir dir;
    std::unique_ptr<kit::Netns> lan;
    probe::LANClock::time_point base;
    std::atomic<int> offset{0};
    bool gone = false;
    probe::LANDeviceSnapshot snap;
};

}  // namespace lanfakes
