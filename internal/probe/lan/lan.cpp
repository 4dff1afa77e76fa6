// The LAN device map: its file, its rules, its snapshot and the two
// operations of lanDevices the API calls directly.
#include "probe/lan/lan.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "base/strings.hpp"
#include "logger/logger.hpp"
#include "probe/core/persist.hpp"
#include "probe/core/types.hpp"
#include "probe/lan/lanscan.hpp"
#include "probe/lan/lanstatus.hpp"
#include "probe/lan/lantext.hpp"
#include "probe/net/netinfo.hpp"

namespace probe {

namespace {

// The bytes of a hardware address of 6, 8 or 20 bytes written as pairs split
// by ":" or "-", or as quads split by ".".
std::optional<std::vector<unsigned char>> parseHardwareAddr(std::string_view s) {
    // The byte count comes from the text length alone, so it is checked before a digit is read.
    auto validLen = [](size_t n) { return n == 6 || n == 8 || n == 20; };
    std::vector<unsigned char> out;
    // 14 characters is the shortest accepted form, six bytes as quads such as "0011.2233.4455".
    // Shorter text ends here, which also keeps the reads of s[2] and s[4] inside the text.
    if (s.size() < 14)
        return std::nullopt;
    if (s[2] == ':' || s[2] == '-') {
        // n pairs with n - 1 separators take 3n - 1 characters: 17 characters give 18 / 3 = 6
        // bytes. A remainder means a missing or surplus character.
        if ((s.size() + 1) % 3 != 0)
            return std::nullopt;
        size_t n = (s.size() + 1) / 3;
        if (!validLen(n))
            return std::nullopt;
        for (size_t i = 0, x = 0; i < n; ++i, x += 3) {
            int hi = base::HexDigit(s[x]), lo = base::HexDigit(s[x + 1]);
            if (hi < 0 || lo < 0)
                return std::nullopt;
            // Each separator must equal the first one, so "00:11-22..." is refused. The last pair
            // has none after it, hence the bound on i.
            if (i + 1 < n && s[x + 2] != s[2])
                return std::nullopt;
            out.push_back(static_cast<unsigned char>(hi << 4 | lo));
        }
        return out;
    }
    if (s[4] == '.') {
        // q quads with q - 1 dots take 5q - 1 characters and hold 2q bytes: 14 characters give 15
        // / 5 = 3 quads and n = 2 * 15 / 5 = 6.
        if ((s.size() + 1) % 5 != 0)
            return std::nullopt;
        size_t n = 2 * (s.size() + 1) / 5;
        if (!validLen(n))
            return std::nullopt;
        for (size_t x = 0; x < s.size(); x += 5) {
            for (size_t k = 0; k < 4; k += 2) {
                int hi = base::HexDigit(s[x + k]), lo = base::HexDigit(s[x + k + 1]);
                if (hi < 0 || lo < 0)
                    return std::nullopt;
                out.push_back(static_cast<unsigned char>(hi << 4 | lo));
            }
            // No dot follows the last quad, and the length test keeps the index inside the text
            // there.
            if (x + 4 < s.size() && s[x + 4] != '.')
                return std::nullopt;
        }
        return out;
    }
    return std::nullopt;
}

// Compares case exactly; isInternalLANDevice lowers the host name first.
bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string typeError(const base::Json& v, std::string_view key, std::string_view want) {
    return "json: cannot unmarshal " + base::JSONTypeName(v) + " into field " + std::string(key) + " of type " +
           std::string(want);
}

// A member matched in any case; absent or null leaves out as it is, and
// another type (for counts also a fraction or one beyond int64) is an error.
template <typename T>
base::Status readField(const base::Json& obj, std::string_view key, T& out, std::string_view want) {
    const base::Json* v = base::FoldedMember(obj, key);
    // An absent member is not a failed read, so v points at a value wherever the error text
    // dereferences it.
    if (base::JSONReadFailed(base::ReadJSON(v, out)))
        return base::Error(typeError(*v, key, want));
    return {};
}

base::Status readText(const base::Json& obj, std::string_view key, std::string& out) {
    return readField(obj, key, out, "string");
}
base::Status readFlag(const base::Json& obj, std::string_view key, bool& out) {
    return readField(obj, key, out, "bool");
}
base::Status readCount(const base::Json& obj, std::string_view key, std::int64_t& out) {
    return readField(obj, key, out, "int64");
}
// A list's element of another type is named with the element's own.
base::Status readTexts(const base::Json& obj, std::string_view key, std::vector<std::string>& out) {
    const base::Json* v = base::FoldedMember(obj, key);
    const base::Json* bad = nullptr;
    // On failure bad points either at the member itself, which was no list, or at the element that
    // was no string; comparing it with v picks the type named in the message.
    if (base::JSONReadFailed(base::ReadJSON(v, out, &bad)))
        return base::Error(typeError(*bad, key, bad == v ? "[]string" : "string"));
    return {};
}

std::tm localTm(std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return tm;
}

}  // namespace

// Gives every spelling of an address one map key: "00-1A-2B-3C-4D-5E" and "001a.2b3c.4d5e" both
// become "00:1a:2b:3c:4d:5e". Blank text gives "", which updateMeta takes as no device named.
std::string normalizeMAC(std::string_view text) {
    std::string_view t = base::TrimSpace(text);
    if (t.empty())
        return "";
    auto bytes = parseHardwareAddr(t);
    if (!bytes)
        return base::ToLowerASCII(t);
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes->size(); ++i) {
        if (i)
            out += ':';
        // The high half of the byte goes first: 0x1a gives 1, then 10, written "1a".
        out += kHex[(*bytes)[i] >> 4];
        out += kHex[(*bytes)[i] & 15];
    }
    return out;
}

// One sign is enough: a note, the ignore mark, a host name or a real vendor. The result is derived
// from the other fields, so it has to be worked out again after any of them changes; loading,
// marking and listing each do so.
bool lanDeviceKnown(const LANDevice& d) {
    if (!base::TrimSpace(d.Note).empty())
        return true;
    if (d.Ignored)
        return true;
    if (!base::TrimSpace(d.Hostname).empty())
        return true;
    std::string_view v = base::TrimSpace(d.VendorHint);
    // These two texts are placeholders standing where a vendor name would be, so they do not make
    // a device known.
    return !v.empty() && v != "未知厂商" && v != "本地随机 MAC";
}

// Decides which records are kept out of the listing and of the file updateMeta writes. A record
// with no interface counts as internal too, so a writer that leaves Interface empty loses the
// device.
bool isInternalLANDevice(const LANDevice& d) {
    std::string host = base::ToLowerASCII(d.Hostname);
    // Matches the label at the end or in the middle, as in "nas.qmbapp" and "nas.qmbapp.local",
    // but not a bare "qmbapp".
    if (endsWith(host, ".qmbapp") || host.find(".qmbapp.") != std::string::npos)
        return true;
    if (d.Interface.empty() || d.Interface == "lo" || shouldIgnoreInterface(d.Interface))
        return true;
    // Normalising first lets "02-42-..." match as well; rfind from position 0 tests only the start
    // of the text.
    return normalizeMAC(d.MAC).rfind("02:42:", 0) == 0;
}

std::string lanDevicesPath(const std::string& dataDir) {
    // An empty directory gives the bare file name, relative to the working directory. Loading
    // accepts that, while saveLANDeviceMap refuses it.
    if (dataDir.empty() || dataDir.back() == '/')
        return dataDir + kLANDevicesFile;
    return dataDir + "/" + kLANDevicesFile;
}

base::Result<LANDevice> LANDeviceFromJSON(const base::Json& v) {
    LANDevice d;
    if (v.is_null())
        return d;
    if (!v.is_object())
        return base::Error("json: cannot unmarshal " + base::JSONTypeName(v) + " into LANDevice");
    // The list is built in full, left to right, before the loop looks at a status. Every field is
    // therefore read even after a failure, and the error returned is the first in this order.
    for (auto st : {
             readText(v, "ip", d.IP),
             readTexts(v, "ipv6", d.IPv6),
             readText(v, "mac", d.MAC),
             readText(v, "hostname", d.Hostname),
             readText(v, "note", d.Note),
             readText(v, "interface", d.Interface),
             readText(v, "vendor_hint", d.VendorHint),
             readText(v, "reachability", d.Reachability),
             readTexts(v, "detection_methods", d.DetectionMethods),
             readText(v, "status", d.Status),
             readText(v, "first_seen", d.FirstSeen),
             readText(v, "last_seen", d.LastSeen),
             readText(v, "last_changed", d.LastChanged),
             readText(v, "last_notified", d.LastNotified),
             readText(v, "notify_state", d.NotifyState),
             readCount(v, "miss_count", d.MissCount),
             readCount(v, "seen_count", d.SeenCount),
             readFlag(v, "new_device", d.NewDevice),
             readFlag(v, "ignored", d.Ignored),
             readFlag(v, "pinned", d.Pinned),
             readFlag(v, "known", d.Known),
         })
        if (!st.ok())
            return st.error();
    return d;
}

base::Result<LANDeviceMetaUpdate> LANDeviceMetaUpdateFromJSON(const base::Json& v) {
    LANDeviceMetaUpdate u;
    if (v.is_null())
        return u;
    if (!v.is_object())
        return base::Error("json: cannot unmarshal " + base::JSONTypeName(v) + " into LANDeviceMetaUpdate");
    if (auto st = readText(v, "mac", u.MAC); !st.ok())
        return st.error();
    std::string note;
    bool flag = false;
    // The reader reports success for an absent or null member, so presence is tested here. Without
    // the test a body lacking "note" would set an empty note and wipe the stored one; an explicit
    // "" does clear it.
    if (const base::Json* n = base::FoldedMember(v, "note"); n && !n->is_null()) {
        if (auto st = readText(v, "note", note); !st.ok())
            return st.error();
        u.Note = note;
    }
    if (const base::Json* n = base::FoldedMember(v, "ignored"); n && !n->is_null()) {
        if (auto st = readFlag(v, "ignored", flag); !st.ok())
            return st.error();
        u.Ignored = flag;
    }
    if (const base::Json* n = base::FoldedMember(v, "pinned"); n && !n->is_null()) {
        if (auto st = readFlag(v, "pinned", flag); !st.ok())
            return st.error();
        u.Pinned = flag;
    }
    return u;
}

LANDeviceMap loadLANDeviceMap(const std::string& dataDir) {
    LANDeviceMap out;
    auto text = readDataFile(lanDevicesPath(dataDir));
    if (!text.ok())
        return out;
    auto doc = base::DecodeJSON(*text);
    if (!doc.ok() || !(doc->is_object() || doc->is_null()))
        return out;
    if (doc->is_null())
        return out;
    const base::Json* devices = base::FoldedMember(*doc, "devices");
    if (!devices || devices->is_null())
        return out;
    if (!devices->is_object())
        return out;
    // Records gather in a map apart from out, so one that fails to read discards those before it
    // and the caller gets an empty map, not a partial one.
    LANDeviceMap m;
    for (auto it = devices->begin(); it != devices->end(); ++it) {
        auto d = LANDeviceFromJSON(it.value());
        if (!d.ok())
            return out;
        // A record without its own address takes its key in the file. This comes before
        // normalising, so the key is brought to the common form too.
        if (d->MAC.empty())
            d->MAC = it.key();
        d->MAC = normalizeMAC(d->MAC);
        d->Known = lanDeviceKnown(*d);
        std::string key = d->MAC;
        // Two entries whose addresses normalise alike end as one, the later in the file object's
        // iteration order replacing the earlier.
        m[key] = std::move(*d);
    }
    return m;
}

base::Status saveLANDeviceMap(const std::string& dataDir, const LANDeviceMap& m) {
    // Without this check the path would fall back to a file in the working directory.
    if (dataDir.empty())
        return base::Error("data dir is empty");
    base::Json devices = base::Json::object();
    for (const auto& [mac, d] : m)
        devices[mac] = ToJSON(d);
    base::Json doc = base::Json::object();
    doc["devices"] = std::move(devices);
    return writeJSONFile(lanDevicesPath(dataDir), doc, true);
}

void removeInternalLANDevices(LANDeviceMap& m) {
    std::erase_if(m, [](const auto& kv) { return isInternalLANDevice(kv.second); });
}

LANDeviceSnapshot buildLANDeviceSnapshotFromMap(const LANDeviceMap& m, const std::vector<LANScanNetwork>& networks,
                                                const std::string& note) {
    std::vector<LANDevice> listed;
    for (const auto& [mac, d] : m) {
        // Filtered here as well, so a caller that did not call removeInternalLANDevices still gets
        // a clean listing.
        if (isInternalLANDevice(d))
            continue;
        listed.push_back(d);
        listed.back().Known = lanDeviceKnown(d);
    }
    // Online first; then by status text, so the order is strict and weak;
    // then by the address text byte by byte.
    std::sort(listed.begin(), listed.end(), [](const LANDevice& a, const LANDevice& b) {
        bool ao = lanStatusOf(a.Status) == LANStatus::Online, bo = lanStatusOf(b.Status) == LANStatus::Online;
        if (ao != bo)
            return ao;
        if (a.Status != b.Status)
            return a.Status < b.Status;
        return a.IP < b.IP;
    });
    LANDeviceSnapshot s;
    // A filled GeneratedAt also tells get and updateMeta that a snapshot exists.
    s.GeneratedAt = localTimestamp();
    s.Networks = networks;
    s.Note = note;
    for (auto& d : listed) {
        // Tested before Known, because an ignored device counts as known and would otherwise land
        // in Devices.
        if (d.Ignored) {
            s.IgnoredDevices.push_back(std::move(d));
            continue;
        }
        // A stranger is listed apart, so its owner can name or ignore it.
        if (!d.Known) {
            s.UnknownDevices.push_back(std::move(d));
            continue;
        }
        // Only devices that reach this point are counted, so an ignored or unknown device that is
        // online does not add to Online or NewCount.
        LANStatus status = lanStatusOf(d.Status);
        if (status == LANStatus::Online)
            ++s.Online;
        if (status == LANStatus::Offline)
            ++s.Offline;
        if (d.NewDevice)
            ++s.NewCount;
        s.Devices.push_back(std::move(d));
    }
    s.Unknown = static_cast<std::int64_t>(s.UnknownDevices.size());
    return s;
}

LANDeviceSnapshot loadLANDeviceSnapshot(const std::string& dataDir) {
    auto m = loadLANDeviceMap(dataDir);
    removeInternalLANDevices(m);
    return buildLANDeviceSnapshotFromMap(m, {}, "");
}

int removeStaleLANDevices(LANDeviceMap& m, std::int64_t days, std::chrono::system_clock::time_point now) {
    using Clock = std::chrono::system_clock;
    // No time stamp the clock holds is older than its whole range, so more
    // days than that remove nothing (and the count fits the calendar's int).
    constexpr auto kClockDays = std::chrono::duration_cast<std::chrono::days>(Clock::duration::max()).count();
    constexpr auto kClockFirst = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::min()).count();
    // Zero or negative days remove nothing; a negative count would otherwise put the cutoff in the
    // future.
    if (days <= 0 || days > kClockDays)
        return 0;
    std::tm tm = localTm(now);
    // The day may drop below 1; mktime carries it into earlier months. 30 days before 10 March
    // 2024 is day -20, which becomes 9 February at the same time of day.
    tm.tm_mday -= static_cast<int>(days);
    // Lets mktime find out whether summer time holds on the earlier date; keeping today's flag
    // could shift the cutoff by an hour.
    tm.tm_isdst = -1;
    std::time_t cut = std::mktime(&tm);
    // A cutoff before the clock's first second would overflow in from_time_t, and no parsed time
    // stamp could be older.
    if (cut < kClockFirst)
        return 0;
    auto cutoff = Clock::from_time_t(cut);
    int removed = 0;
    for (auto it = m.begin(); it != m.end();) {
        const LANDevice& d = it->second;
        auto seen = parseLocalTimestamp(d.LastSeen);
        // A LastSeen that does not parse keeps its device. The comparison is strict: with 30 days
        // and now at 2024-05-31 08:00:00, a device seen at 2024-05-01 08:00:00 stays and one seen
        // a second earlier goes.
        if (!d.Pinned && !d.Ignored && lanStatusOf(d.Status) == LANStatus::Offline && seen && *seen < cutoff) {
            // erase returns the next position; the erased iterator must not be advanced.
            it = m.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    return removed;
}

int removeStaleLANDevices(LANDeviceMap& m, std::int64_t days) {
    return removeStaleLANDevices(m, days, std::chrono::system_clock::now());
}

LANDeviceSnapshot lanDevices::get() {
    std::lock_guard lk(mu_);
    // The first call fills the snapshot from the file under the lock, so simultaneous first
    // callers load it once; later calls get a copy of what is held.
    if (snapshot_.GeneratedAt.empty())
        snapshot_ = loadLANDeviceSnapshot(opts_.dataDir);
    return snapshot_;
}

base::Status lanDevices::saveMap(const LANDeviceMap& m) {
    auto st = saveLANDeviceMap(opts_.dataDir, m);
    // note decides whether this outcome is logged; the status goes back to the caller either way.
    if (opts_.writes->note(kLANDevicesFile, st))
        logger::Warn("saveLANDeviceMap: {}", st.error());
    return st;
}

base::Result<LANDeviceSnapshot> lanDevices::updateMeta(const LANDeviceMetaUpdate& u) {
    std::string mac = normalizeMAC(u.MAC);
    // Nothing is written or published without an address. get takes mu_ itself, so it is called
    // before any lock is held here.
    if (mac.empty())
        return get();
    LANDeviceSnapshot snap;
    {
        // storeMu_ is held from reading the file to replacing the snapshot, so two marks set at
        // once cannot overwrite each other. It is taken before mu_; keep that order elsewhere to
        // avoid a deadlock.
        std::lock_guard store(storeMu_);
        auto m = loadLANDeviceMap(opts_.dataDir);
        std::vector<LANScanNetwork> networks;
        {
            std::lock_guard lk(mu_);
            if (!snapshot_.GeneratedAt.empty()) {
                // Snapshot records replace the file's for the same address, and the file adds
                // those the snapshot lacks. All three lists are needed, or ignored and unknown
                // devices would fall back to their stored state.
                for (const auto* list : {&snapshot_.Devices, &snapshot_.IgnoredDevices, &snapshot_.UnknownDevices})
                    for (const auto& d : *list)
                        m[normalizeMAC(d.MAC)] = d;
                networks = snapshot_.Networks;
            }
        }
        // An address not in the map is no error: the merged map is still saved and published, with
        // no mark changed.
        if (auto it = m.find(mac); it != m.end()) {
            LANDevice& d = it->second;
            if (u.Note)
                d.Note = std::string(base::TrimSpace(*u.Note));
            if (u.Ignored)
                d.Ignored = *u.Ignored;
            if (u.Pinned)
                d.Pinned = *u.Pinned;
            // Clearing the note can make a device unknown again, and the saved record should say
            // so.
            d.Known = lanDeviceKnown(d);
        }
        removeInternalLANDevices(m);
        // Saving comes before the snapshot is replaced, so a failed write leaves the old view in
        // place and publishes nothing. mu_ is free meanwhile, so get does not wait for the disk.
        if (auto st = saveMap(m); !st.ok())
            return st.error();
        snap = buildLANDeviceSnapshotFromMap(m, networks, kLANMetaNote);
        std::lock_guard lk(mu_);
        snapshot_ = snap;
    }
    // Runs on the local copy after both locks are released, so a receiver may call get.
    opts_.publish(snap);
    return snap;
}

}  // namespace probe
