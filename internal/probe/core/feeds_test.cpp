// The JSON form of the records the feeds carry.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kit/kit.hpp"
#include "probe/core/events.hpp"

using namespace kit;

namespace {

// A failed encoding becomes a fixed text, so the comparison fails with something readable instead
// of reading a result that holds no value.
std::string encode(const base::Json& j) {
    auto t = base::EncodeJSON(j);
    return t.ok() ? *t : "<unencodable>";
}

}  // namespace

// Most cases compare the complete text, which checks key order, left-out keys and null lists at
// once. A new field in a record therefore needs its place in the expected strings too.
TEST(FeedRecords, JSONInFieldOrder) {
    // The records are filled by position, so reordering the struct's fields changes what these
    // values mean. The empty sixth value is DeeplinkURL, whose key must then be missing; the copy
    // below sets it and expects the key between body and created_at.
    probe::NotificationEvent ev{7, "lan_device_offline", "warn", "设备离线", "a\nb", "", "2024-05-01 08:00:00"};
    probe::NotificationEvent linked = ev;
    linked.DeeplinkURL = "x://y";

    probe::NICThroughput nic{"eth0", true, "up", 1, 2, 3, 4, "2024-05-01 08:00:00"};
    probe::RealtimeNetStats stats{"2024-05-01 08:00:01", {nic}};
    probe::RealtimeNetStats none{"2024-05-01 08:00:01", {}};

    // Sets only the texts that are written unconditionally. SeenCount stays 0 and must still
    // appear, whereas MissCount, also 0, must not.
    probe::LANDevice bare;
    bare.IP = "192.168.1.2";
    bare.MAC = "aa:bb:cc:dd:ee:ff";
    bare.Status = "online";
    bare.FirstSeen = "2024-05-01 08:00:00";
    bare.LastSeen = "2024-05-01 08:00:00";
    // Starts from the bare device and gives each optional field a value, so that all of the
    // conditional keys show up in their places.
    probe::LANDevice full = bare;
    full.IPv6 = {"fe80::1"};
    full.Hostname = "host";
    full.Note = "n";
    full.Interface = "eth0";
    full.VendorHint = "未知厂商";
    full.Reachability = "reachable";
    full.DetectionMethods = {"arp_neighbor", "ndp_ipv6"};
    full.LastChanged = "c";
    full.LastNotified = "d";
    full.NotifyState = "online";
    full.MissCount = 2;
    full.SeenCount = 3;
    full.NewDevice = full.Ignored = full.Pinned = full.Known = true;

    // The two networks are opposites: the first leaves out each optional key and has its link up,
    // the second sets them all and shows that an empty cidr, a zero scanned and a false link_up
    // are still written.
    probe::LANScanNetwork net{"eth0", "192.168.1.23/24", 300, false, "", "", "", true, ""};
    probe::LANScanNetwork skipped{"wlan0", "", 0, true, "网卡未连接", "wifi", "Wi-Fi", false, "down"};

    probe::LANDeviceSnapshot empty;
    empty.GeneratedAt = "2024-05-01 08:00:00";
    // PinnedDevices and UnknownDevices stay empty here, so their keys should be absent although
    // the neighbouring lists have entries.
    probe::LANDeviceSnapshot snap = empty;
    snap.Devices = {bare};
    snap.IgnoredDevices = {bare};
    snap.Networks = {net};
    snap.Online = 1;
    snap.Note = "<note>";

    struct Case {
        const char* name;
        base::Json json;
        const char* want;
    };
    // Each record is converted while this array is built; the loop below only encodes and
    // compares, naming the case that fails.
    const Case cases[] = {
        {"notification", probe::ToJSON(ev),
         R"({"id":7,"kind":"lan_device_offline","severity":"warn","title":"设备离线","body":"a\nb","created_at":"2024-05-01 08:00:00"})"},
        {"notification with link", probe::ToJSON(linked),
         R"({"id":7,"kind":"lan_device_offline","severity":"warn","title":"设备离线","body":"a\nb","deeplink_url":"x://y","created_at":"2024-05-01 08:00:00"})"},
        {"nic sample", probe::ToJSON(stats),
         R"({"timestamp":"2024-05-01 08:00:01","nics":[{"name":"eth0","present":true,"oper_state":"up","rx_bps":1,"tx_bps":2,"rx_total":3,"tx_total":4,"timestamp":"2024-05-01 08:00:00"}]})"},
        {"no interface", probe::ToJSON(none), R"({"timestamp":"2024-05-01 08:00:01","nics":null})"},
        {"bare device", probe::ToJSON(bare),
         R"({"ip":"192.168.1.2","mac":"aa:bb:cc:dd:ee:ff","status":"online","first_seen":"2024-05-01 08:00:00","last_seen":"2024-05-01 08:00:00","seen_count":0})"},
        {"full device", probe::ToJSON(full),
         R"({"ip":"192.168.1.2","ipv6":["fe80::1"],"mac":"aa:bb:cc:dd:ee:ff","hostname":"host","note":"n","interface":"eth0","vendor_hint":"未知厂商","reachability":"reachable","detection_methods":["arp_neighbor","ndp_ipv6"],"status":"online","first_seen":"2024-05-01 08:00:00","last_seen":"2024-05-01 08:00:00","last_changed":"c","last_notified":"d","notify_state":"online","miss_count":2,"seen_count":3,"new_device":true,"ignored":true,"pinned":true,"known":true})"},
        {"swept network", probe::ToJSON(net),
         R"({"interface":"eth0","cidr":"192.168.1.23/24","scanned":300,"link_up":true})"},
        {"skipped network", probe::ToJSON(skipped),
         R"({"interface":"wlan0","cidr":"","scanned":0,"skipped":true,"reason":"网卡未连接","link_type":"wifi","link_label":"Wi-Fi","link_up":false,"oper_state":"down"})"},
        {"empty snapshot", probe::ToJSON(empty),
         R"({"generated_at":"2024-05-01 08:00:00","devices":null,"networks":null,"online":0,"offline":0,"new_count":0,"unknown":0})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(encode(c.json), c.want) << c.name;

    auto s = encode(probe::ToJSON(snap));
    EXPECT_TRUE(Like(s, R"({"generated_at":"2024-05-01 08:00:00","devices":[{"ip":*}],"ignored_devices":[{"ip":*}],)"
                        R"("networks":[{"interface":"eth0",*}],"online":1,"offline":0,"new_count":0,"unknown":0,)"
                        R"("note":"\u003cnote\u003e"})"))
        << s;
    // Searched for separately, since the * parts of the pattern do not say what the text holds
    // there.
    EXPECT_EQ(s.find("pinned_devices"), std::string::npos);
}
