// The LAN device routes of the built server over real HTTP: the list rebuilt
// from "lan_devices.json", the device marks with absent, null and given keys,
// the method checks and the "lan_devices" frame a change sends.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "kit/kit.hpp"

using namespace kit;

namespace {

HttpResponse call(ServerProc& s, const std::string& method, const std::string& target, const std::string& body = "") {
    return Call(s, method, target, body);
}

// A body that is not JSON is recorded as a failure together with its text, but the test goes on
// with a null value, so the checks after it report their own mismatches.
base::Json parse(const HttpResponse& r) {
    auto j = base::DecodeJSON(r.body);
    EXPECT_TRUE(j.ok()) << r.body;
    return j.ok() ? *j : base::Json();
}

// Each device stands for one rule. The first has its MAC only in the key, in upper case with
// dashes, so it must be taken from there and normalised. The second has no hostname and no mark,
// so it is stored but not listed. The third has a container's address and must drop out although
// it has a hostname.
const char* kStore = R"({
  "devices": {
    "AA-BB-CC-DD-EE-FF": {"ip": "192.168.1.9", "mac": "", "hostname": "nas.lan", "interface": "eth0",
                          "status": "online", "first_seen": "2024-05-01 08:00:00",
                          "last_seen": "2024-05-01 08:00:00", "seen_count": 3, "pinned": true},
    "11:22:33:44:55:66": {"ip": "192.168.1.10", "mac": "11:22:33:44:55:66", "interface": "eth0",
                          "vendor_hint": "未知厂商", "status": "online", "first_seen": "2024-05-01 08:00:00",
                          "last_seen": "2024-05-01 08:00:00", "seen_count": 1},
    "02:42:ac:11:00:02": {"ip": "172.17.0.2", "mac": "02:42:ac:11:00:02", "hostname": "web",
                          "interface": "eth0", "status": "online"}
  }
})";

// Reads the note from the file and not from the API, so it proves what was saved. "<absent>" means
// that the device, or a readable file, is missing; an empty string means that the device is there
// without a note.
std::string storedNote(ServerProc& s, const std::string& mac) {
    auto j = base::DecodeJSON(s.dir().read("data/lan_devices.json"));
    if (!j.ok() || !(*j)["devices"].contains(mac))
        return "<absent>";
    return (*j)["devices"][mac].value("note", "");
}

}  // namespace

TEST(LANRoutes, ListMarksAndMethods) {
    ServerProc s;
    ASSERT_TRUE(s.proc().running()) << s.proc().output();
    // Written with the server already up, so the GET below has to take the devices from the disk.
    s.dir().write("data/lan_devices.json", kStore);

    auto list = call(s, "GET", "/api/v1/lan/devices");
    EXPECT_EQ(list.status, 200);
    auto j = parse(list);
    ASSERT_TRUE(j["devices"].is_array()) << list.body;
    // One of three: the container and the device with neither hostname nor mark are left out.
    ASSERT_EQ(j["devices"].size(), 1u);
    EXPECT_EQ(j["devices"][0]["mac"], "aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(j["devices"][0]["known"], true);
    // A plain GET runs no scan, so there are no networks yet, nor the note that a manual scan puts
    // into its answer.
    EXPECT_TRUE(j["networks"].is_null());
    EXPECT_FALSE(j.contains("note"));
    EXPECT_EQ(j["online"], 1);

    struct Method {
        const char* method;
        const char* path;
    };
    // Method names are case-sensitive in HTTP, so "get" is refused just like DELETE. The meta
    // route takes POST and PUT, hence the 405 for GET there.
    for (auto m : {Method{"PUT", "/api/v1/lan/devices"}, Method{"DELETE", "/api/v1/lan/devices"},
                   Method{"get", "/api/v1/lan/devices"}, Method{"GET", "/api/v1/lan/devices/meta"},
                   Method{"DELETE", "/api/v1/lan/devices/meta"}}) {
        auto r = call(s, m.method, m.path, "{}");
        EXPECT_EQ(r.status, 405) << m.method << " " << m.path;
        EXPECT_EQ(r.body, "{\"error\":\"method not allowed\"}\n") << m.method << " " << m.path;
    }

    struct Case {
        const char* what;
        const char* method;
        const char* body;
        int status;
        const char* note;  // stored note of 11:22:33:44:55:66 afterwards
        int listed;        // entries of "devices" in the answer
    };
    // The order matters: all cases act on one stored device and each starts from what the one
    // before left. The note is set (dashes in the MAC and spaces around the text are tidied up),
    // then survives an absent key, a null and an update without a MAC, and is cleared only by an
    // empty string. In the last case the device is still pinned, yet only one device is listed, so
    // a pin alone does not bring it into the list.
    const Case cases[] = {
        {"not JSON", "POST", "not json", 400, "", 0},
        {"wrong type", "POST", R"({"mac":"11:22:33:44:55:66","ignored":"yes"})", 400, "", 0},
        {"empty body", "PUT", "", 400, "", 0},
        {"note given", "POST", R"({"mac":"11-22-33-44-55-66","note":"  printer  "})", 200, "printer", 2},
        {"note absent", "PUT", R"({"mac":"11:22:33:44:55:66","pinned":true})", 200, "printer", 2},
        {"note null", "POST", R"({"mac":"11:22:33:44:55:66","note":null,"ignored":null})", 200, "printer", 2},
        {"ignored", "POST", R"({"mac":"11:22:33:44:55:66","ignored":true})", 200, "printer", 1},
        {"empty MAC", "POST", R"({"note":"x"})", 200, "printer", 1},
        {"note cleared", "POST", R"({"mac":"11:22:33:44:55:66","note":"","ignored":false})", 200, "", 1},
    };
    for (const auto& c : cases) {
        auto r = call(s, c.method, "/api/v1/lan/devices/meta", c.body);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        if (c.status == 400) {
            EXPECT_EQ(r.body, "{\"error\":\"invalid payload\"}\n") << c.what;
            // A refused payload has no snapshot to look at, so note and listed are not compared
            // for these cases.
            continue;
        }
        auto a = parse(r);
        EXPECT_EQ(a["devices"].size(), static_cast<size_t>(c.listed)) << c.what << ": " << r.body;
        EXPECT_EQ(storedNote(s, "11:22:33:44:55:66"), c.note) << c.what;
    }
    EXPECT_EQ(storedNote(s, "02:42:ac:11:00:02"), "<absent>") << "container devices leave the file";
    auto stored = base::DecodeJSON(s.dir().read("data/lan_devices.json"));
    ASSERT_TRUE(stored.ok());
    // The pin came with the "note absent" case; the later updates did not name it and so must not
    // have dropped it.
    EXPECT_EQ((*stored)["devices"]["11:22:33:44:55:66"]["pinned"], true);
    // The entry has moved from its upper-case key to the normalised one and kept its pin on the
    // way.
    EXPECT_EQ((*stored)["devices"]["aa:bb:cc:dd:ee:ff"]["pinned"], true);
}

TEST(LANRoutes, MarkChangeReachesTheEventStream) {
    ServerProc s;
    ASSERT_TRUE(s.proc().running()) << s.proc().output();
    s.dir().write("data/lan_devices.json", kStore);
    RawConn conn("127.0.0.1", s.port());
    conn.send("GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Waiting for the first summary frame proves that the stream is open before the mark is
    // changed; otherwise the change could be sent before anyone listens.
    ASSERT_NE(conn.readUntil("event: summary\ndata: ", 10s).find("event: summary"), std::string::npos);
    auto r = call(s, "POST", "/api/v1/lan/devices/meta", R"({"mac":"aa:bb:cc:dd:ee:ff","note":"<b>nas</b>"})");
    EXPECT_EQ(r.status, 200);
    // The first read takes the rest of the summary frame up to its blank line, the second goes on
    // to the snapshot's own note. Both are joined, since the frame wanted may begin in either.
    std::string got = conn.readUntil("\n\n", 10s);
    got += conn.readUntil("\"note\":\"已更新设备标记。\"", 10s);
    auto at = got.find("event: lan_devices\ndata: ");
    ASSERT_NE(at, std::string::npos) << got;
    // The search starts at the lan_devices frame, so text of an earlier frame cannot satisfy it.
    EXPECT_NE(got.find("\"note\":\"\\u003cb\\u003enas\\u003c/b\\u003e\"", at), std::string::npos)
        << "a note goes out escaped: " << got;
}

// The manual scan: the whole state machine runs (here eth0 is gone, so its
// device is marked interface_down, and a known device on the live eth1 is
// long offline, which a notifying scan would tell), the answer is the fresh
// snapshot and no notification is sent even with notifications on.
// Overlapping scans leave one whole device file.
TEST(LANRoutes, ManualScanAnswersTheFreshSnapshot) {
    Veth("eth1", "", "lanpeer", "");
    // One end of a veth pair has a carrier only while the other is up too, so both are raised. The
    // state follows a moment later, which is why it is polled below.
    ASSERT_EQ(Sh("ip link set lanpeer up && ip link set eth1 up"), 0);
    // Removes the link on every way out of the test, a failed ASSERT included; the peer goes with
    // it. It is declared before the server and so destroyed after it, which keeps eth1 alive for
    // as long as the server runs.
    struct Unplug {
        ~Unplug() { Sh("ip link del eth1 2>/dev/null"); }
    } unplug;
    ASSERT_TRUE(Eventually([] { return ShOut("ip -o link show eth1").find("state UP") != std::string::npos; }, 5s));
    ServerProc s;
    ASSERT_TRUE(s.proc().running()) << s.proc().output();
    auto store = base::DecodeJSON(kStore).value();
    // The note makes this a known device, and eth1 is up, so its long silence counts as offline
    // and not as interface_down.
    store["devices"]["66:77:88:99:aa:bb"] = base::DecodeJSON(R"({
        "ip": "192.168.2.7", "mac": "66:77:88:99:aa:bb", "note": "printer", "interface": "eth1",
        "status": "offline", "first_seen": "2024-05-01 08:00:00", "last_seen": "2024-05-01 08:00:00",
        "last_changed": "2024-05-01 08:00:00", "seen_count": 2})")
                                                .value();
    s.dir().write("data/lan_devices.json", base::EncodeJSON(store).value());
    // The settings are fetched, changed in one field and sent back whole, so the others keep their
    // values.
    auto current = parse(call(s, "GET", "/api/v1/settings"));
    current["notifications_enabled"] = true;
    ASSERT_EQ(call(s, "PUT", "/api/v1/settings", base::EncodeJSON(current).value()).status, 200);
    // An unknown MAC gives a null value, whose fields then compare unequal to the expected text.
    auto byMAC = [](const base::Json& list, const std::string& mac) {
        for (const auto& d : list)
            if (d.value("mac", "") == mac)
                return d;
        return base::Json();
    };

    auto r = call(s, "POST", "/api/v1/lan/devices");
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = parse(r);
    EXPECT_EQ(j["note"],
              "综合 ARP/NDP/ICMP/DHCP 多源检测，仅扫描真实有线/Wi-Fi 网卡；Docker/Mossfox 内部网桥设备已过滤。");
    // Four devices are stored; the container and the unmarked one without a hostname are not
    // listed.
    ASSERT_EQ(j["devices"].size(), 2u) << r.body;
    EXPECT_EQ(byMAC(j["devices"], "aa:bb:cc:dd:ee:ff")["status"], "interface_down");
    EXPECT_EQ(byMAC(j["devices"], "aa:bb:cc:dd:ee:ff")["notify_state"], "interface_down");
    EXPECT_EQ(byMAC(j["devices"], "66:77:88:99:aa:bb")["status"], "offline");
    EXPECT_EQ(byMAC(j["devices"], "66:77:88:99:aa:bb")["notify_state"], "offline") << "the offline notice was made";
    auto stored = base::DecodeJSON(s.dir().read("data/lan_devices.json")).value();
    // The new state must be in the file as well, not just in the answer.
    EXPECT_EQ(stored["devices"]["aa:bb:cc:dd:ee:ff"]["status"], "interface_down");

    // Each thread writes only its own element of codes, so no lock is needed; i is captured by
    // value because the loop goes on changing it.
    std::vector<std::thread> scans;
    std::vector<int> codes(4);
    for (size_t i = 0; i < codes.size(); ++i)
        scans.emplace_back([&, i] { codes[i] = call(s, "POST", "/api/v1/lan/devices").status; });
    for (auto& t : scans)
        t.join();
    for (int c : codes)
        EXPECT_EQ(c, 200);
    stored = base::DecodeJSON(s.dir().read("data/lan_devices.json")).value();
    // Four devices were written and the container one is dropped, so three remain. Writes that got
    // mixed up would leave a file that does not decode or has lost an entry.
    EXPECT_EQ(stored["devices"].size(), 3u) << stored.dump();
    EXPECT_EQ(byMAC(parse(call(s, "GET", "/api/v1/lan/devices"))["devices"], "aa:bb:cc:dd:ee:ff")["status"],
              "interface_down");

    // The offline state above was reached with notifications switched on, so an empty list shows
    // that the scans held the message back.
    auto events = parse(call(s, "GET", "/api/v1/notifications/events"));
    EXPECT_TRUE(events["events"].empty()) << events.dump();
}
