// The LAN device map over real files in a temporary data directory: MAC
// forms, loading and saving, the internal and known rules, snapshot order
// and counters, stale removal and the device-mark update.
#include "probe/lan/lan.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>

#include "kit/kit.hpp"
#include "kit/logcapture.hpp"
#include "probe/core/feeds.hpp"
#include "probe/lan/lanscan.hpp"

using namespace kit;

namespace {

// Fixture with a temporary directory and feeds of its own. Nothing is loaded in SetUp: a test
// writes the device file first and then builds the component with newLAN, so that its first read
// sees the prepared content.
class LANStore : public ::testing::Test {
protected:
    // Stamps in the device file are local time text without a zone. Pinning TZ makes text and
    // clock agree on every host, and tzset makes the C library take the new value.
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    // The component over the directory, publishing on the fixture's feed.
    std::unique_ptr<probe::lanDevices> newLAN() {
        // The publish callback captures the fixture, so the returned component must not outlive
        // it. Settings are built fresh on every call and notices are dropped.
        return std::make_unique<probe::lanDevices>(probe::lanDevicesOptions{
            .dataDir = dir.path(),
            .settings = [] { return probe::lanSettingsFrom(probe::freshSettings()); },
            .notify = [](const auto&...) {},
            .publish = [this](const probe::LANDeviceSnapshot& snap) { feeds.lan.Broadcast(snap); },
        });
    }
    // Replaces the whole file. The argument is the object under "devices", whose keys are written
    // as given, so a test can store keys the loader has to normalise.
    void writeStore(const base::Json& devices) {
        dir.write(probe::kLANDevicesFile, base::Json{{"devices", devices}}.dump(2));
    }
    // A file that does not parse gives a default Json, so the test fails at its own expectation
    // about the content.
    base::Json readStore() {
        auto j = base::DecodeJSON(dir.read(probe::kLANDevicesFile));
        return j.ok() ? *j : base::Json();
    }
    TempDir dir;
    probe::eventFeeds feeds;
};

// One stored entry with a host name, which by itself makes the device known. A test that needs an
// unidentified device has to blank the name through extra.
base::Json dev(const std::string& ip, const std::string& mac, const std::string& status, base::Json extra = {}) {
    base::Json d = {{"ip", ip},
                    {"mac", mac},
                    {"interface", "eth0"},
                    {"status", status},
                    {"hostname", "host-" + ip},
                    {"first_seen", "2024-05-01 08:00:00"},
                    {"last_seen", "2024-05-01 08:00:00"},
                    {"seen_count", 1}};
    // The default extra is no object and changes nothing. Otherwise its keys replace the defaults
    // or add to them: {"hostname", ""} wipes the name, {"pinned", true} adds a field.
    if (extra.is_object())
        for (auto it = extra.begin(); it != extra.end(); ++it)
            d[it.key()] = it.value();
    return d;
}

// The layout parseLocalTimestamp accepts. It takes 19 characters and the terminator, so 32 bytes
// are enough for four-digit years.
std::string iso(const std::tm& tm) {
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// Counts in days of 86400 seconds, which match calendar days because SetUp has set UTC. It must
// run after SetUp, as it does when a test body builds its case table.
std::string daysAgo(int days) {
    std::time_t t = std::time(nullptr) - static_cast<std::time_t>(days) * 86400;
    std::tm tm{};
    localtime_r(&t, &tm);
    return iso(tm);
}

}  // namespace

// Input is trimmed and lowercased in every case. Text that parses as a MAC is also rewritten with
// colons, while the rest keeps its separators, so odd input still gives a stable key and not an
// error.
TEST(LANMac, Normalizes) {
    struct Case {
        const char* in;
        const char* want;
    };
    // The parsing forms cover dashes, dotted groups of four digits, and addresses of 6, 8 and 20
    // bytes. Blank input has to become the empty string, which the component treats as no MAC at
    // all.
    const Case cases[] = {
        {"AA:BB:CC:DD:EE:FF", "aa:bb:cc:dd:ee:ff"},
        {"  aa-bb-cc-dd-ee-01\t", "aa:bb:cc:dd:ee:01"},
        {"aabb.ccdd.eeff", "aa:bb:cc:dd:ee:ff"},
        {"00:11:22:33:44:55:66:77", "00:11:22:33:44:55:66:77"},
        {"00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01",
         "00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01"},
        {"AA:BB-CC:DD:EE:FF", "aa:bb-cc:dd:ee:ff"},  // mixed separators do not parse
        {"AA:BB:CC:DD:EE", "aa:bb:cc:dd:ee"},
        {"Not A MAC", "not a mac"},
        {"GG:BB:CC:DD:EE:FF", "gg:bb:cc:dd:ee:ff"},
        {"   ", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(probe::normalizeMAC(c.in), c.want) << c.in;
}

// The two rules are independent: a qmbapp host is known through its name and internal at the same
// time, while docker0 is internal without being known.
TEST(LANRules, KnownAndInternal) {
    struct Case {
        const char* what;
        probe::LANDevice d;
        bool known;
        bool internal;
    };
    // Starts from a device that is neither known nor internal, so that the single field changed by
    // f decides the outcome of the row.
    auto mk = [](auto f) {
        probe::LANDevice d;
        d.MAC = "aa:bb:cc:dd:ee:ff";
        d.Interface = "eth0";
        f(d);
        return d;
    };
    // The vendor texts for an unknown vendor and a random MAC do not identify a device, even with
    // blanks around them, and neither does a note made of blanks. The host name and MAC checks
    // ignore case.
    const Case cases[] = {
        {"nothing", mk([](auto&) {}), false, false},
        {"blank note", mk([](auto& d) { d.Note = "  "; }), false, false},
        {"note", mk([](auto& d) { d.Note = "tv"; }), true, false},
        {"ignored", mk([](auto& d) { d.Ignored = true; }), true, false},
        {"host name", mk([](auto& d) { d.Hostname = "nas.lan"; }), true, false},
        {"unknown vendor", mk([](auto& d) { d.VendorHint = " 未知厂商 "; }), false, false},
        {"random MAC", mk([](auto& d) { d.VendorHint = "本地随机 MAC"; }), false, false},
        {"real vendor", mk([](auto& d) { d.VendorHint = "Apple"; }), true, false},
        {"app host", mk([](auto& d) { d.Hostname = "abc.QMBAPP"; }), true, true},
        {"app host inside", mk([](auto& d) { d.Hostname = "x.qmbapp.local"; }), true, true},
        {"docker0", mk([](auto& d) { d.Interface = "docker0"; }), false, true},
        {"veth", mk([](auto& d) { d.Interface = "veth12ab"; }), false, true},
        {"no interface", mk([](auto& d) { d.Interface = ""; }), false, true},
        {"loopback", mk([](auto& d) { d.Interface = "lo"; }), false, true},
        {"container MAC", mk([](auto& d) { d.MAC = "02:42:AC:11:00:02"; }), false, true},
        {"wifi", mk([](auto& d) { d.Interface = "wlan0"; }), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(probe::lanDeviceKnown(c.d), c.known) << c.what;
        EXPECT_EQ(probe::isInternalLANDevice(c.d), c.internal) << c.what;
    }
}

// Follows a map from file to memory and back. The first entry has a blank mac and takes its
// address from the key; the second has the meaningless key "x" and is filed under its mac field.
TEST_F(LANStore, LoadsNormalisesAndSavesInOrder) {
    writeStore({
        {"AA-BB-CC-DD-EE-FF", dev("192.168.1.20", "", "online")},
        {"x", dev("192.168.1.21", "11:22:33:44:55:66", "offline", {{"known", false}})},
        {"docker", dev("172.17.0.2", "02:42:ac:11:00:02", "online")},
    });
    auto m = probe::loadLANDeviceMap(dir.path());
    ASSERT_EQ(m.size(), 3u);
    ASSERT_TRUE(m.count("aa:bb:cc:dd:ee:ff"));
    EXPECT_EQ(m["aa:bb:cc:dd:ee:ff"].MAC, "aa:bb:cc:dd:ee:ff");
    // The file says false, but the entry has a host name, so the stored flag must lose against the
    // rule.
    EXPECT_TRUE(m["11:22:33:44:55:66"].Known) << "known is recomputed on load";
    // The docker entry sits on eth0 here, so its 02:42 address alone marks it as internal. Loading
    // kept it (three entries); this separate step takes it out.
    probe::removeInternalLANDevices(m);
    EXPECT_EQ(m.size(), 2u);
    ASSERT_TRUE(probe::saveLANDeviceMap(dir.path(), m).ok());
    auto stored = readStore();
    ASSERT_TRUE(stored["devices"].is_object());
    std::vector<std::string> keys;
    for (auto it = stored["devices"].begin(); it != stored["devices"].end(); ++it)
        keys.push_back(it.key());
    // Keys are written in text order, with "11:..." before "aa:...", although the file listed them
    // the other way round.
    EXPECT_EQ(keys, (std::vector<std::string>{"11:22:33:44:55:66", "aa:bb:cc:dd:ee:ff"}));
    EXPECT_NE(dir.read(probe::kLANDevicesFile).find("\n  \"devices\": {"), std::string::npos) << "two-space indent";
    // An empty directory name is refused with an error of its own, before it could turn into a
    // path relative to the working directory.
    EXPECT_EQ(probe::saveLANDeviceMap("", m).error().text(), "data dir is empty");
}

// Loading has no error result to check: whatever cannot be used yields an empty map. One field of
// the wrong type, such as seen_count as text, is enough to drop the content.
TEST_F(LANStore, UnusableFilesReadAsEmpty) {
    const char* bodies[] = {
        "",
        "not json",
        "[]",
        "{\"devices\": []}",
        "{\"devices\": {\"aa\": {\"seen_count\": \"3\"}}}",
        "{\"devices\": {\"aa\": {\"ipv6\": [1]}}}",
        "{\"devices\": {\"aa\": 5}}",
        "null",
    };
    for (const char* b : bodies) {
        dir.write(probe::kLANDevicesFile, b);
        EXPECT_TRUE(probe::loadLANDeviceMap(dir.path()).empty()) << b;
    }
    // A directory without the file reads the same way as a broken file.
    TempDir empty;
    EXPECT_TRUE(probe::loadLANDeviceMap(empty.path()).empty());
}

// Nine stored devices split three ways: six listed, one ignored and two unidentified. Each counter
// must then follow from that split and not from the raw file.
TEST_F(LANStore, SnapshotOrderListsAndCounters) {
    writeStore({
        {"00:00:00:00:00:09", dev("192.168.1.9", "00:00:00:00:00:09", "online", {{"new_device", true}})},
        {"00:00:00:00:00:10", dev("192.168.1.10", "00:00:00:00:00:10", "online")},
        {"00:00:00:00:00:02", dev("192.168.1.2", "00:00:00:00:00:02", "offline")},
        {"00:00:00:00:00:03", dev("192.168.1.3", "00:00:00:00:00:03", "interface_down")},
        {"00:00:00:00:00:04", dev("192.168.1.4", "00:00:00:00:00:04", "offline")},
        {"00:00:00:00:00:05", dev("192.168.1.5", "00:00:00:00:00:05", "online", {{"ignored", true}})},
        {"00:00:00:00:00:06",
         dev("192.168.1.6", "00:00:00:00:00:06", "online", {{"hostname", ""}, {"vendor_hint", "未知厂商"}})},
        {"00:00:00:00:00:07", dev("192.168.1.7", "00:00:00:00:00:07", "online", {{"pinned", true}})},
        {"02:00:00:00:00:08", dev("192.168.1.8", "02:00:00:00:00:08", "offline",
                                  {{"hostname", ""}, {"vendor_hint", "本地随机 MAC"}, {"new_device", true}})},
    });
    auto s = probe::loadLANDeviceSnapshot(dir.path());
    std::vector<std::string> ips;
    for (const auto& d : s.Devices) {
        ips.push_back(d.IP);
        EXPECT_TRUE(d.Known);
    }
    EXPECT_EQ(ips, (std::vector<std::string>{"192.168.1.10", "192.168.1.7", "192.168.1.9", "192.168.1.3", "192.168.1.2",
                                             "192.168.1.4"}));
    ASSERT_EQ(s.IgnoredDevices.size(), 1u);
    EXPECT_EQ(s.IgnoredDevices[0].IP, "192.168.1.5");
    // The unidentified are listed apart, in the same order, and only counted as unknown.
    std::vector<std::string> strangers;
    for (const auto& d : s.UnknownDevices) {
        strangers.push_back(d.IP);
        EXPECT_FALSE(d.Known);
    }
    // Online .6 precedes offline .8 by the same status order.
    EXPECT_EQ(strangers, (std::vector<std::string>{"192.168.1.6", "192.168.1.8"}));
    // These are .10, .7 and .9. The ignored .5 and the unidentified .6 are online too but stay out
    // of the count.
    EXPECT_EQ(s.Online, 3);
    // Only .2 and .4: the device waiting for its interface, .3, is counted neither as online nor
    // as offline.
    EXPECT_EQ(s.Offline, 2);
    // Both .9 and .8 carry new_device, but .8 is unidentified and therefore not counted.
    EXPECT_EQ(s.NewCount, 1);
    EXPECT_EQ(s.Unknown, 2);
    auto j = probe::ToJSON(s);
    EXPECT_FALSE(j.contains("pinned_devices"));
    EXPECT_TRUE(j["networks"].is_null());
    EXPECT_FALSE(j.contains("note"));
    EXPECT_EQ(j["unknown"], 2);
    ASSERT_EQ(j["unknown_devices"].size(), 2u);
    EXPECT_EQ(j["unknown_devices"][0], probe::ToJSON(s.UnknownDevices[0])) << "a device as in \"devices\"";
    EXPECT_FALSE(j["unknown_devices"][0].contains("known"));
    // Building the snapshot sorts devices into lists without touching the file, so all nine are
    // still stored.
    EXPECT_EQ(probe::loadLANDeviceMap(dir.path()).size(), 9u);

    TempDir none;
    auto e = probe::ToJSON(probe::loadLANDeviceSnapshot(none.path()));
    // Without devices the list is null and the counters are still written as 0, whereas
    // unknown_devices is left out entirely.
    EXPECT_TRUE(e["devices"].is_null());
    EXPECT_EQ(e["online"], 0);
    EXPECT_EQ(e["offline"], 0);
    EXPECT_EQ(e["new_count"], 0);
    EXPECT_EQ(e["unknown"], 0);
    EXPECT_FALSE(e.contains("unknown_devices"));
}

// A device goes when it is offline and its last sighting is older than the limit. Pinned, ignored
// and online devices stay whatever their age, and so does a device whose stamp cannot be read.
TEST_F(LANStore, StaleRemoval) {
    struct Case {
        const char* what;
        base::Json extra;
        const char* status;
        int days;
        bool stays;
    };
    // The stamps lie a full day on either side of the 7-day limit, so the time the test itself
    // takes cannot tip a row. Years 9999 and 1600 are well-formed dates outside the clock's range,
    // and a limit of 0 turns removal off.
    const Case cases[] = {
        {"offline 8 days", {{"last_seen", daysAgo(8)}}, "offline", 7, false},
        {"offline 6 days", {{"last_seen", daysAgo(6)}}, "offline", 7, true},
        {"pinned", {{"last_seen", daysAgo(8)}, {"pinned", true}}, "offline", 7, true},
        {"ignored", {{"last_seen", daysAgo(8)}, {"ignored", true}}, "offline", 7, true},
        {"online 30 days", {{"last_seen", daysAgo(30)}}, "online", 7, true},
        {"unreadable last seen", {{"last_seen", "yesterday"}}, "offline", 7, true},
        {"last seen past the clock's end", {{"last_seen", "9999-12-31 23:59:59"}, {"note", "nas"}}, "offline", 7, true},
        {"last seen before the clock's start", {{"last_seen", "1600-01-01 00:00:00"}}, "offline", 7, true},
        {"removal off", {{"last_seen", daysAgo(80)}}, "offline", 0, true},
    };
    for (const auto& c : cases) {
        writeStore({{"aa:bb:cc:dd:ee:ff", dev("192.168.1.2", "aa:bb:cc:dd:ee:ff", c.status, c.extra)}});
        auto m = probe::loadLANDeviceMap(dir.path());
        // Both the map and the returned count are checked, since the scan logs that count.
        int removed = probe::removeStaleLANDevices(m, c.days);
        EXPECT_EQ(m.size(), c.stays ? 1u : 0u) << c.what;
        EXPECT_EQ(removed, c.stays ? 0 : 1) << c.what;
    }
}

TEST(LANTime, Parses) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // Blanks around the stamp are accepted.
    auto t = probe::parseLocalTimestamp(" 2024-05-01 08:00:00 ");
    ASSERT_TRUE(t);
    // Midnight UTC of that day is 1714521600; eight hours add 28800, which gives 1714550400.
    EXPECT_EQ(std::chrono::system_clock::to_time_t(*t), 1714550400);
    // Impossible dates are refused and not rolled over: 30 February must not become 1 March, nor
    // 24:00:00 the next day. The last four are beyond a 64-bit nanosecond count, which starts at
    // 00:12 on 1677-09-21, so even that day's midnight is already too early.
    for (const char* bad :
         {"", "2024-05-01", "2024-13-01 08:00:00", "2024-02-30 08:00:00", "2024-05-01T08:00:00", "2024-05-01 24:00:00",
          "9999-12-31 23:59:59", "2262-04-12 00:00:00", "1677-09-21 00:00:00", "0000-01-01 00:00:00"})
        EXPECT_FALSE(probe::parseLocalTimestamp(bad)) << bad;
    // The clock's own range ends in 2262 and starts in 1677.
    for (const char* edge : {"2262-04-11 00:00:00", "1677-09-22 00:00:00"})
        EXPECT_TRUE(probe::parseLocalTimestamp(edge)) << edge;
}

// Runs several updates against one component, checking after them the returned snapshot, the file
// and the feed. The order matters, as the note set on the second device is what puts it into the
// list before it is ignored.
TEST_F(LANStore, MetaUpdates) {
    writeStore({
        {"aa:bb:cc:dd:ee:ff", dev("192.168.1.2", "aa:bb:cc:dd:ee:ff", "online", {{"note", "old"}, {"pinned", true}})},
        {"11:22:33:44:55:66",
         dev("192.168.1.3", "11:22:33:44:55:66", "online", {{"hostname", ""}, {"vendor_hint", "未知厂商"}})},
    });
    auto lan = newLAN();
    // Subscribed before the first update, so that its snapshot reaches this queue.
    auto sub = feeds.lan.Subscribe();
    auto first = lan->get();
    EXPECT_EQ(first.Devices.size(), 1u);
    ASSERT_EQ(first.UnknownDevices.size(), 1u);
    EXPECT_EQ(first.UnknownDevices[0].MAC, "11:22:33:44:55:66");

    // Only "ignored": the note and the pin stay.
    probe::LANDeviceMetaUpdate u;
    // Uppercase with dashes on purpose: the update has to find the entry by its normalised form.
    u.MAC = "AA-BB-CC-DD-EE-FF";
    // An explicit false is a value and not an omission, so it runs through the whole update
    // although the device was not ignored before. Note and Pinned are unset and must be left
    // alone.
    u.Ignored = false;
    auto s = lan->updateMeta(u).value();
    EXPECT_EQ(s.Note, probe::kLANMetaNote);
    auto m = probe::loadLANDeviceMap(dir.path());
    EXPECT_EQ(m["aa:bb:cc:dd:ee:ff"].Note, "old");
    EXPECT_TRUE(m["aa:bb:cc:dd:ee:ff"].Pinned);
    EXPECT_TRUE(sub.queue->TryPop()) << "each update is published";

    // A note around blanks lists the unknown device.
    u = {};
    // The update object is cleared before reuse; a leftover Ignored would otherwise be applied to
    // this device as well.
    u.MAC = "11:22:33:44:55:66";
    u.Note = "  living room tv  ";
    s = lan->updateMeta(u).value();
    EXPECT_EQ(probe::loadLANDeviceMap(dir.path())["11:22:33:44:55:66"].Note, "living room tv");
    // With neither a host name nor a vendor, the note alone makes the device known and moves it
    // from UnknownDevices to Devices.
    EXPECT_EQ(s.Devices.size(), 2u);
    EXPECT_TRUE(s.UnknownDevices.empty());
    EXPECT_EQ(s.Unknown, 0);

    // Ignoring moves it apart and out of the counters.
    u = {};
    u.MAC = "11:22:33:44:55:66";
    u.Ignored = true;
    s = lan->updateMeta(u).value();
    EXPECT_EQ(s.Devices.size(), 1u);
    EXPECT_EQ(s.IgnoredDevices.size(), 1u);
    // Both devices are online, but the ignored one no longer counts.
    EXPECT_EQ(s.Online, 1);

    // An unknown MAC creates nothing but still rebuilds and publishes.
    while (sub.queue->TryPop()) {
    }
    // The queue was emptied just above, so the snapshot popped below can only come from this
    // update.
    u = {};
    u.MAC = "99:99:99:99:99:99";
    u.Note = "x";
    s = lan->updateMeta(u).value();
    EXPECT_FALSE(probe::loadLANDeviceMap(dir.path()).count("99:99:99:99:99:99"));
    EXPECT_EQ(s.Note, probe::kLANMetaNote);
    EXPECT_TRUE(sub.queue->TryPop());

    // A blank MAC changes and publishes nothing.
    u = {};
    u.MAC = "   ";
    u.Note = "x";
    // Taken right before the blank update, so that an equal GeneratedAt shows that no new snapshot
    // replaced the cached one.
    auto before = lan->get();
    s = lan->updateMeta(u).value();
    EXPECT_EQ(s.GeneratedAt, before.GeneratedAt);
    EXPECT_FALSE(sub.queue->TryPop());
    sub.unsubscribe();
}

// A stranger that only the cached snapshot holds (its scan's save did not
// land) can still be marked; a pin alone leaves it unidentified.
TEST_F(LANStore, StrangerOfTheCachedSnapshotTakesItsMarks) {
    writeStore({{"0a:00:00:00:00:01", dev("192.168.1.4", "0a:00:00:00:00:01", "online",
                                          {{"hostname", ""}, {"vendor_hint", "本地随机 MAC"}})}});
    auto lan = newLAN();
    // This read also fills the cache, so it has to come before the file is emptied in the next
    // step.
    ASSERT_EQ(lan->get().Unknown, 1);
    writeStore(base::Json::object());
    probe::LANDeviceMetaUpdate u;
    // Uppercase again: the search in the cached snapshot must normalise the address too.
    u.MAC = "0A:00:00:00:00:01";
    u.Pinned = true;
    auto s = lan->updateMeta(u).value();
    ASSERT_EQ(s.UnknownDevices.size(), 1u);
    EXPECT_TRUE(s.UnknownDevices[0].Pinned);
    // Unset again so that the second update carries the note alone.
    u.Pinned.reset();
    u.Note = "guest laptop";
    s = lan->updateMeta(u).value();
    ASSERT_EQ(s.Devices.size(), 1u);
    EXPECT_EQ(s.Devices[0].Note, "guest laptop");
    EXPECT_TRUE(s.Devices[0].Known);
    EXPECT_EQ(s.Unknown, 0);
    // The update has written the device back to a file that no longer held it, note included.
    EXPECT_EQ(probe::loadLANDeviceMap(dir.path()).at("0a:00:00:00:00:01").Note, "guest laptop");
}

// A mark the file refused is the error and is neither cached nor published.
TEST_F(LANStore, AMarkTheFileRefusedIsNotKept) {
    writeStore({{"aa:bb:cc:dd:ee:ff", dev("192.168.1.2", "aa:bb:cc:dd:ee:ff", "online", {{"note", "stored"}})}});
    auto lan = newLAN();
    // Loads the stored note into the cache while the directory is still readable; the later checks
    // compare against it.
    lan->get();
    auto sub = feeds.lan.Subscribe();
    // The data directory turns into a file's place: saving fails from now on.
    ASSERT_EQ(Sh("rm -rf '" + dir.path() + "' && touch '" + dir.path() + "'"), 0);
    probe::LANDeviceMetaUpdate u;
    u.MAC = "aa:bb:cc:dd:ee:ff";
    u.Note = "refused";
    auto s = lan->updateMeta(u);
    ASSERT_FALSE(s.ok());
    // Compares the innermost error, so the check does not depend on the context wrapped around it.
    EXPECT_EQ(s.error().root().text(), "not a directory");
    auto now = lan->get();
    ASSERT_EQ(now.Devices.size(), 1u);
    EXPECT_EQ(now.Devices[0].Note, "stored") << "the marks in force are what the file holds";
    EXPECT_FALSE(sub.queue->TryPop());
    // The second update sets the pin and no note. Had the refused note survived in memory, it
    // would show up in the list now.
    u.Note.reset();
    u.Pinned = true;
    s = lan->updateMeta(u);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(lan->get().Devices[0].Note, "stored") << "the next update does not start from the refused one";
    sub.unsubscribe();
    // The component is destroyed first; then the path becomes a directory again, the form in which
    // the fixture's TempDir created it.
    lan.reset();
    ::unlink(dir.path().c_str());
    ::mkdir(dir.path().c_str(), 0700);
}

// Uses a small file system that can be filled and drained at will. Every failed save must raise
// the counter, but the log should get one line for a run of identical failures.
TEST(LANStoreFull, ScansThatCannotSaveTellEachFaultOnce) {
    kit::SmallFS data;
    auto writes = std::make_shared<probe::writeFailures>();
    probe::eventFeeds feeds;
    probe::lanDevices lan(probe::lanDevicesOptions{
        .dataDir = data.path(),
        .settings = [] { return probe::lanSettingsFrom(probe::freshSettings()); },
        .notify = [](const auto&...) {},
        .publish = [&feeds](const probe::LANDeviceSnapshot& snap) { feeds.lan.Broadcast(snap); },
        .writes = writes,
    });
    // A file without an entry in the counters has had no failures, hence the zero.
    auto failures = [&] {
        for (const auto& [file, n] : writes->counts())
            if (file == probe::kLANDevicesFile)
                return n;
        return std::uint64_t{0};
    };
    // Counts how often the warning starts in the captured text. Searching on from at + 1 steps
    // past the match just found.
    auto warnings = [](const std::string& log) {
        std::size_t n = 0;
        for (auto at = log.find("[WARN] saveLANDeviceMap: "); at != std::string::npos;
             at = log.find("[WARN] saveLANDeviceMap: ", at + 1))
            ++n;
        return n;
    };
    const std::string line =
        "[WARN] saveLANDeviceMap: write " + data.file(probe::kLANDevicesFile) + ": no space left on device";
    auto ctx = base::Context::Background();
    // Capturing starts before the first scan, so the one warning of the whole run of failures is
    // in the text.
    LogCapture log;
    data.fill();
    for (int i = 0; i < 3; ++i)
        lan.scan(ctx, false);
    // Three scans give three counted failures but a single log line.
    EXPECT_EQ(failures(), 3u);
    EXPECT_EQ(warnings(log.text()), 1u) << log.text();
    EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
    // A good write ends the fault; the next one is told again.
    data.drain();
    lan.scan(ctx, false);
    EXPECT_TRUE(probe::loadLANDeviceMap(data.path()).empty());
    EXPECT_EQ(failures(), 3u);
    data.fill();
    lan.scan(ctx, false);
    // Three failures from the first run, none from the good scan and one now. The second warning
    // shows that the good write has re-armed the message.
    EXPECT_EQ(failures(), 4u);
    EXPECT_EQ(warnings(log.text()), 2u) << log.text();
}

// The three optional fields must keep "not sent" apart from an empty or false value, because an
// update changes just the fields that are set.
TEST(LANMetaBody, Decodes) {
    struct Case {
        const char* body;
        bool ok;
        const char* mac;
        std::optional<std::string> note;
        std::optional<bool> ignored;
        std::optional<bool> pinned;
    };
    // A null reads like a missing key, while "" and false arrive as real values that clear a mark.
    // Keys match regardless of case, and a single field of the wrong type refuses the entire body.
    const Case cases[] = {
        {R"({"mac":"aa"})", true, "aa", std::nullopt, std::nullopt, std::nullopt},
        {R"({"mac":"aa","note":null,"ignored":null,"pinned":null})", true, "aa", std::nullopt, std::nullopt,
         std::nullopt},
        {R"({"mac":"aa","note":"","ignored":false,"pinned":true})", true, "aa", "", false, true},
        {R"({"MAC":"bb","Note":"n"})", true, "bb", "n", std::nullopt, std::nullopt},
        {R"({"mac":1})", false, "", std::nullopt, std::nullopt, std::nullopt},
        {R"({"mac":"aa","ignored":"yes"})", false, "", std::nullopt, std::nullopt, std::nullopt},
        {R"({"mac":"aa","note":5})", false, "", std::nullopt, std::nullopt, std::nullopt},
        {R"([])", false, "", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto j = base::DecodeJSON(c.body);
        // Each body is valid JSON, so a refusal further down comes from its shape and not from the
        // parser.
        ASSERT_TRUE(j.ok()) << c.body;
        auto u = probe::LANDeviceMetaUpdateFromJSON(*j);
        ASSERT_EQ(u.ok(), c.ok) << c.body;
        // For refused bodies the remaining columns of the row are placeholders and are not
        // compared.
        if (!c.ok)
            continue;
        EXPECT_EQ(u->MAC, c.mac) << c.body;
        EXPECT_EQ(u->Note, c.note) << c.body;
        EXPECT_EQ(u->Ignored, c.ignored) << c.body;
        EXPECT_EQ(u->Pinned, c.pinned) << c.body;
    }
}
