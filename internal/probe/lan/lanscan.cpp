// The LAN scan, its device notifications and the LAN interface monitor.
#include "probe/lan/lanscan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>

#include "base/context.hpp"
#include "base/strings.hpp"
#include "logger/logger.hpp"
#include "probe/core/notice.hpp"
#include "probe/core/types.hpp"
#include "probe/lan/lansources.hpp"
#include "probe/lan/lanstatus.hpp"
#include "probe/lan/lantext.hpp"
#include "probe/net/netinfo.hpp"

namespace probe {

using std::chrono::seconds;

namespace {

// White space counts as empty, so a note made of blanks cannot hide the host name behind it.
bool blank(const std::string& s) {
    return base::TrimSpace(s).empty();
}

// Returns a reference to one of the caller's strings or to fallback, so both must outlive the
// result; a temporary passed as fallback would dangle.
const std::string& firstNonEmpty(std::initializer_list<const std::string*> list, const std::string& fallback) {
    for (const auto* s : list)
        if (!blank(*s))
            return *s;
    return fallback;
}

std::string joined(const std::vector<std::string>& list) {
    std::string out;
    for (const auto& s : list) {
        if (!out.empty())
            out += ", ";
        out += s;
    }
    return out;
}

// Appends and never removes, and the existing order stays: {a, b} with {b, c} becomes {a, b, c}.
void addMissing(std::vector<std::string>& into, const std::vector<std::string>& from) {
    for (const auto& a : from)
        if (std::find(into.begin(), into.end(), a) == into.end())
            into.push_back(a);
}

// The user's note wins over the host name and that over the address. The result is empty when all
// three are blank.
std::string displayName(const LANDevice& d) {
    static const std::string none;
    return firstNonEmpty({&d.Note, &d.Hostname, &d.IP}, none);
}

// How long ago t was: never below zero, held at the clock's end when t lies
// too far back to subtract.
LANClock::duration ageAt(LANClock::time_point now, LANClock::time_point t) {
    if (t >= now)
        return LANClock::duration::zero();
    // Written as a sum of now and the negated t. With now at 100 s and t at -50 s, before the
    // epoch, the age is 150 s.
    return base::AddDurations(now.time_since_epoch(), -t.time_since_epoch());
}

// Whether a stamp is at least limit old. An unreadable one is older than any
// limit but the clock's end, which means never.
bool agedPast(const std::optional<LANClock::time_point>& t, LANClock::time_point now, LANClock::duration limit) {
    if (limit == LANClock::duration::max())
        return false;
    // Reaching the limit exactly already counts, and a limit of zero is met by every stamp, even
    // one taken in this scan.
    return !t || ageAt(now, *t) >= limit;
}

// A stamp in the future (a clock set back, a copied file) counts as now, and
// is stored so: read as now in every scan, it would never age.
void settleFutureStamps(LANDevice& d, LANClock::time_point now, const std::string& nowText) {
    // An unreadable stamp is left as it is; the callers each have their own rule for it.
    for (std::string* stamp : {&d.LastSeen, &d.LastChanged})
        if (auto t = parseLocalTimestamp(*stamp); t && *t > now)
            *stamp = nowText;
}

// One more miss; at the limit the device goes offline.
void countMiss(LANDevice& rec, const LANScanSettings& s, const std::string& nowText) {
    // With maxCheckAttempts at 3, the first two misses just count and the third asks for the move.
    // LastChanged is written only when the status really moves, because the offline delay and the
    // reported duration are measured from it.
    rec.MissCount++;
    if (rec.MissCount >= s.maxCheckAttempts && moveLANStatus(rec.Status, LANEvent::MissLimit))
        rec.LastChanged = nowText;
}

// A link that went down: the device waits for it, and its return is not told.
bool markInterfaceDown(LANDevice& rec, const std::string& nowText) {
    // A device that does not move keeps its stamps. The false result also lets the monitor skip
    // writing the file on ticks where nothing changed.
    if (!moveLANStatus(rec.Status, LANEvent::LinkDown))
        return false;
    rec.LastChanged = nowText;
    // NotifyState keeps the memory of the outage even after Status has moved on. The scan reads it
    // later to recognise a return that should stay untold.
    rec.NotifyState = lanStatusText(LANStatus::InterfaceDown);
    return true;
}

}  // namespace

// Second counts become clock durations that are held at the clock's end when too large. Read
// through count are the values whose rules may refuse them; onlineAfter and the two notify delays
// are taken directly, and zero there means no waiting.
LANScanSettings lanScanSettingsFrom(const MutableSettings& in) {
    // The saturated values are assigned straight to LANClock durations, so both clocks must share
    // one tick type.
    static_assert(std::is_same_v<LANClock::duration, base::Clock::duration>);
    using base::SaturatedSeconds;
    using MS = MutableSettings;
    // A value its rule would refuse stands for the setting's fresh one.
    auto count = [&in](std::int64_t MS::*member) { return settingInForce(in, member); };
    LANScanSettings s;
    s.offlineAfter = SaturatedSeconds(count(&MS::LANDeviceOfflineAfterSec));
    s.onlineAfter = SaturatedSeconds(in.LANDeviceOnlineAfterSec);
    s.offlineNotifyDelay = SaturatedSeconds(in.LANDeviceOfflineNotifyDelaySec);
    s.onlineNotifyDelay = SaturatedSeconds(in.LANDeviceOnlineNotifyDelaySec);
    s.maxCheckAttempts = count(&MS::LANMaxCheckAttempts);
    s.cooldown = SaturatedSeconds(count(&MS::LANNotifyCooldownSec));
    s.flappingThreshold = count(&MS::LANFlappingThreshold);
    s.flappingWindow = SaturatedSeconds(count(&MS::LANFlappingWindowSec));
    return s;
}

lanSettings lanSettingsFrom(const MutableSettings& in) {
    lanSettings s;
    s.scan = lanScanSettingsFrom(in);
    s.autoRemoveDays = in.LANDeviceAutoRemoveDays;
    s.notify = in.NotifyLANDeviceChange;
    return s;
}

// Neighbour states that show recent contact or a check in progress. Together with isMissLANState
// this does not cover every state: "permanent" is in neither list and so neither confirms a device
// nor counts against it.
bool isConfirmingLANState(const std::string& state) {
    std::string s = base::ToLowerASCII(state);
    return s == "reachable" || s == "delay" || s == "probe";
}

// An entry without any state counts as a miss, as does one that merely comes from the ARP cache.
bool isMissLANState(const std::string& state) {
    std::string s = base::ToLowerASCII(state);
    return s.empty() || s == "none" || s == "stale" || s == "failed" || s == "arp-cache" || s == "incomplete";
}

// Either source is enough: the neighbour state, or an answer from the entry's address. That way a
// device listed as stale is still confirmed if it replied.
bool confirmsLANDevice(const LANDevice& entry, const std::set<std::string>& answered) {
    return isConfirmingLANState(entry.Reachability) || (!entry.IP.empty() && answered.count(entry.IP));
}

// One MAC can appear in several entries, and one confirming entry is enough. The result is
// lowercase to match the keys of the device map.
std::set<std::string> confirmedLANDevicesByMAC(const std::vector<LANDevice>& entries,
                                               const std::set<std::string>& answered) {
    std::set<std::string> out;
    for (const auto& e : entries)
        if (!e.MAC.empty() && confirmsLANDevice(e, answered))
            out.insert(base::ToLowerASCII(e.MAC));
    return out;
}

LANLinkMap lanInterfaceUpMap(const std::vector<LANScanNetwork>& networks) {
    LANLinkMap links;
    for (const auto& n : networks) {
        if (n.Interface.empty())
            continue;
        // An interface with several networks is up if one of them reports its link up. Indexing
        // creates a missing name as false, so false followed by true gives true in either order.
        links[n.Interface] = links[n.Interface] || n.LinkUp;
    }
    return links;
}

// Drops fractions of a second, so a stamp parsed back is never later than the time it was made
// from.
std::string lanTimeText(LANClock::time_point t) {
    return localTimestampAt(LANClock::to_time_t(t));
}

std::string lanDeviceBody(const LANDevice& d, const std::string& nowText) {
    static const std::string unknown = "未知设备";
    std::vector<std::string> lines;
    lines.push_back("设备名称：" + firstNonEmpty({&d.Note, &d.Hostname}, unknown));
    lines.push_back("IP 地址：" + d.IP);
    if (!d.IPv6.empty())
        lines.push_back("IPv6：" + joined(d.IPv6));
    lines.push_back("MAC 地址：" + d.MAC);
    if (!d.VendorHint.empty())
        lines.push_back("厂商：" + d.VendorHint);
    if (!d.Interface.empty())
        lines.push_back("接口：" + d.Interface);
    if (!d.DetectionMethods.empty())
        lines.push_back("检测方式：" + joined(d.DetectionMethods));
    if (!d.LastSeen.empty())
        lines.push_back("最后在线：" + d.LastSeen);
    lines.push_back("检测时间：" + nowText);
    std::string out;
    for (const auto& l : lines) {
        if (!out.empty())
            out += "\n";
        out += l;
    }
    return out;
}

// Seconds are cut off and not rounded: 59 s gives "0s", 150 s gives "2m0s" and 3725 s, being 62
// minutes, gives "1h2m0s". Hours do not turn into days, so 25 hours read "25h0m0s".
std::string lanOfflineDuration(seconds d) {
    auto minutes = d.count() / 60;
    if (minutes <= 0)
        return "0s";
    if (minutes >= 60)
        return fmt::format("{}h{}m0s", minutes / 60, minutes % 60);
    return fmt::format("{}m0s", minutes);
}

// Works on m in place in two passes. The first applies the neighbour entries, creating or
// refreshing devices; the second walks the whole map for links, misses and offline notices, and so
// also reaches devices without an entry. Records are not deleted here. The gate remembers its
// calls, so it is asked last, when everything else already speaks for a notice.
std::vector<Notice> runLANScanPasses(LANDeviceMap& m, LANSightings in, const LANLinkMap& links,
                                     const LANScanSettings& s, LANClock::time_point now, const LANNotifyGate& gate) {
    const std::string nowText = lanTimeText(now);
    // Collected up front for the second pass, which sees map records and no longer the entries.
    auto confirmed = confirmedLANDevicesByMAC(in.entries, in.answered);
    for (auto& e : in.entries)
        if (auto it = in.ipv6.find(base::ToLowerASCII(e.MAC)); it != in.ipv6.end())
            e.IPv6 = it->second;
    std::vector<Notice> online, offline;
    // Must precede both passes, as their age checks would otherwise take a future stamp as brand
    // new in every scan.
    for (auto& [key, rec] : m)
        settleFutureStamps(rec, now, nowText);

    for (auto& e : in.entries) {
        // An all-zero address is a neighbour entry without a resolved MAC; kept, such entries
        // would merge into one false device.
        if (e.MAC.empty() || e.IP.empty() || e.MAC == "00:00:00:00:00:00")
            continue;
        std::string key = base::ToLowerASCII(e.MAC);
        auto found = m.find(key);
        // The lease name fills a gap and does not replace a name the entry already has.
        if (e.Hostname.empty())
            if (auto h = in.dhcpNames.find(key); h != in.dhcpNames.end())
                e.Hostname = h->second;
        e.DetectionMethods = {"arp_neighbor"};
        if (!e.IPv6.empty())
            e.DetectionMethods.push_back("ndp_ipv6");

        if (confirmsLANDevice(e, in.answered)) {
            // The new record starts from the entry, and whatever must last is copied over from the
            // old one below. A new persistent field has to be added to that list, or the next
            // confirmed sighting resets it.
            LANDevice rec = e;
            LANStatus was = LANStatus::Unknown;
            if (found == m.end()) {
                rec.FirstSeen = nowText;
                rec.LastChanged = nowText;
                rec.NewDevice = true;
                rec.MissCount = 0;
            } else {
                // Refers into the map, so it has to be read before m[key] is assigned.
                const LANDevice& old = found->second;
                rec.FirstSeen = old.FirstSeen;
                rec.SeenCount = old.SeenCount;
                rec.Note = old.Note;
                rec.Ignored = old.Ignored;
                rec.Pinned = old.Pinned;
                rec.LastNotified = old.LastNotified;
                rec.NotifyState = old.NotifyState;
                // A scan that learns no name or vendor keeps the earlier one.
                rec.Hostname = blank(e.Hostname) ? old.Hostname : e.Hostname;
                rec.VendorHint = blank(e.VendorHint) ? old.VendorHint : e.VendorHint;
                rec.MissCount = 0;
                // Addresses pile up across scans: old ones stay first, new ones are appended.
                rec.IPv6 = old.IPv6;
                addMissing(rec.IPv6, e.IPv6);
                rec.NewDevice = false;
                rec.Known = false;
                was = lanStatusOf(old.Status);
                // NotifyState is tested as well, because the monitor may already have moved Status
                // on when the link came back.
                if (was == LANStatus::InterfaceDown || was == LANStatus::InterfacePending ||
                    lanStatusOf(old.NotifyState) == LANStatus::InterfaceDown) {
                    // Back from an outage of its interface: not a return worth telling.
                    rec.LastChanged = nowText;
                    rec.NotifyState.clear();
                } else if (was == LANStatus::Offline || was == LANStatus::OnlinePending) {
                    auto changed = parseLocalTimestamp(old.LastChanged);
                    // Unreadable: changed now.
                    auto since = changed.value_or(now);
                    // The hold applies to a change younger than onlineAfter. With 60 s, a device
                    // that went offline 20 s ago becomes pending now, and a sighting 60 s later
                    // brings it online. One that has been offline for ten minutes passes at once.
                    if (s.onlineAfter > LANClock::duration::zero() && !agedPast(since, now, s.onlineAfter)) {
                        rec.Status = lanStatusText(nextLANStatus(was, LANEvent::SightedInHold));
                        // A device already pending keeps its stamp. Renewing it with each sighting
                        // would restart the hold, and the device would never come online.
                        rec.LastChanged = was == LANStatus::Offline ? nowText : old.LastChanged;
                        rec.LastSeen = nowText;
                        rec.SeenCount++;
                        m[key] = std::move(rec);
                        continue;
                    }
                    rec.LastChanged = nowText;
                    // The delay is measured from the old LastChanged, which must be readable. A
                    // return younger than the delay goes online untold, and later scans find it
                    // online already.
                    if (lanDeviceKnown(rec) && !rec.Ignored && changed && agedPast(changed, now, s.onlineNotifyDelay) &&
                        gate(key)) {
                        online.push_back(makeNotice(NoticeKind::LANDeviceOnline, "设备上线：" + displayName(rec),
                                                    lanDeviceBody(rec, nowText)));
                        rec.LastNotified = nowText;
                        // Replaces the offline mark, so that the next offline spell can be told
                        // again.
                        rec.NotifyState = lanStatusText(LANStatus::Online);
                    }
                } else {
                    // Steadily online: the stamp keeps showing when that state began.
                    rec.LastChanged = old.LastChanged;
                }
            }
            rec.Status = lanStatusText(nextLANStatus(was, LANEvent::Sighted));
            rec.LastSeen = nowText;
            rec.SeenCount++;
            m[key] = std::move(rec);
            continue;
        }
        if (found == m.end())
            continue;  // only a confirming entry creates a device
        // An unconfirmed entry updates the record in place. LastSeen is left alone, so the time
        // since the last real sighting keeps growing.
        LANDevice& rec = found->second;
        if (!blank(e.IP))
            rec.IP = e.IP;
        if (!blank(e.Interface))
            rec.Interface = e.Interface;
        rec.Reachability = e.Reachability;
        addMissing(rec.IPv6, e.IPv6);
        // The second pass may count another miss in the same scan once LastSeen is offlineAfter
        // old. With a limit of 3, such a device reaches 2 in one scan and goes offline early in
        // the next.
        if (lanStatusOf(rec.Status) == LANStatus::Online && isMissLANState(e.Reachability))
            countMiss(rec, s, nowText);
    }

    for (auto& [key, rec] : m) {
        bool down = false;
        if (!rec.Interface.empty()) {
            auto l = links.find(rec.Interface);
            // An interface missing from links is treated as down. A device with no interface name
            // skips this test and counts as reachable.
            down = l == links.end() || !l->second;
        }
        if (down) {
            // Skipping the rest keeps an outage of the link from adding misses or sending an
            // offline notice for every device behind it.
            markInterfaceDown(rec, nowText);
            continue;
        }
        bool seen = confirmed.count(key) > 0;
        LANStatus status = lanStatusOf(rec.Status);
        if (status == LANStatus::InterfaceDown) {
            // The link is up again but the device has not been sighted. The stamp is renewed so
            // that the time of the outage does not count as time offline.
            rec.LastChanged = nowText;
        } else if (status == LANStatus::OnlinePending && !seen) {
            // A pending device that falls silent collects misses too. Even if this one takes it
            // offline, the notice waits for a later scan.
            countMiss(rec, s, nowText);
            continue;
        } else if (status == LANStatus::Online && !seen) {
            // An unreadable last sighting counts as never seen.
            if (agedPast(parseLocalTimestamp(rec.LastSeen), now, s.offlineAfter))
                countMiss(rec, s, nowText);
        }
        if (lanStatusOf(rec.Status) != LANStatus::Offline)
            continue;
        auto changed = parseLocalTimestamp(rec.LastChanged);
        // NotifyState limits the notice to one per offline spell. An unreadable LastChanged gives
        // no duration to check or report, so nothing is told.
        if (!lanDeviceKnown(rec) || rec.Ignored || !changed || !agedPast(changed, now, s.offlineNotifyDelay) ||
            lanStatusOf(rec.NotifyState) == LANStatus::Offline)
            continue;
        // A refusal leaves NotifyState unchanged, so the next scan tries again.
        if (!gate(key))
            continue;
        auto spell = std::chrono::duration_cast<seconds>(ageAt(now, *changed));
        offline.push_back(makeNotice(NoticeKind::LANDeviceOffline, "设备离线：" + displayName(rec),
                                     lanDeviceBody(rec, nowText) + "\n离线时长：" + lanOfflineDuration(spell)));
        rec.LastNotified = nowText;
        rec.NotifyState = lanStatusText(LANStatus::Offline);
    }

    // Returns are told before losses, each group in the order its pass found them.
    online.insert(online.end(), offline.begin(), offline.end());
    return online;
}

// Counts calls per MAC within a sliding window, this one included. With a threshold of 3 the
// fourth call inside the window is the first to be called flapping. Calls are recorded even when
// the answer is true, so a restless device stays muted until its older calls leave the window.
bool lanNotifyMemory::isFlapping(const std::string& mac, LANClock::time_point now, std::int64_t threshold,
                                 LANClock::duration window) {
    auto& list = flapping[mac];
    auto from = LANClock::time_point(base::AddDurations(now.time_since_epoch(), -window));
    std::erase_if(list, [&](LANClock::time_point t) { return t <= from; });
    list.push_back(now);
    return static_cast<std::int64_t>(list.size()) > threshold;
}

// Saying yes starts the cooldown, so it should be asked only when a notice will follow. A refusal
// does not extend the wait, and an elapsed time equal to cd is enough.
bool lanNotifyMemory::canNotify(const std::string& mac, LANClock::time_point now, LANClock::duration cd) {
    auto it = cooldown.find(mac);
    if (it != cooldown.end() && now - it->second < cd)
        return false;
    cooldown[mac] = now;
    return true;
}

// Goes by name prefix: wlan0 and wlp3s0 are wireless, enp1s0 and eth0 wired. Other names, such as
// br0, are shown unchanged.
std::string lanInterfaceLabel(const std::string& name) {
    if (name.rfind("wl", 0) == 0)
        return "Wi-Fi";
    if (name.rfind("en", 0) == 0 || name.rfind("eth", 0) == 0)
        return "有线";
    return name;
}

// The title carries the friendly label; the body adds the real name, which tells two wired cards
// apart.
Notice lanInterfaceNotice(const std::string& name, bool up, const std::string& nowText) {
    std::string label = lanInterfaceLabel(name);
    if (up)
        return makeNotice(
            NoticeKind::LANInterfaceUp, label + " 网卡已连接",
            fmt::format("网络接口「{}」（{}）已恢复连接，链路可用。\n检测时间：{}", name, label, nowText));
    return makeNotice(
        NoticeKind::LANInterfaceDown, label + " 网卡已断开",
        fmt::format("网络接口「{}」（{}）连接已断开，请检查网线或 Wi-Fi 连接。\n检测时间：{}", name, label, nowText));
}

// Discovery may no longer list an interface that stored devices still refer to. Adding it as down
// lets its loss be noticed, and try_emplace keeps the state of one that was found.
void addStoredLANInterfaces(LANLinkMap& links, const LANDeviceMap& m) {
    for (const auto& [mac, d] : m) {
        if (d.Interface.empty() || d.Interface == "lo" || shouldIgnoreInterface(d.Interface))
            continue;
        links.try_emplace(d.Interface, false);
    }
}

std::vector<Notice> compareLANInterfaceStates(std::optional<LANLinkMap>& remembered, const LANLinkMap& links,
                                              const std::string& nowText) {
    std::vector<Notice> out;
    // The first call only sets the baseline, so a link that is already down at startup is not
    // reported as a change.
    if (!remembered) {
        remembered = links;
        return out;
    }
    for (const auto& [name, up] : links) {
        auto it = remembered->find(name);
        bool had = it != remembered->end();
        bool was = had && it->second;
        (*remembered)[name] = up;
        // An interface seen for the first time is remembered silently. One that is absent from
        // links keeps its remembered state, to be compared when it appears again.
        if (had && was != up)
            out.push_back(lanInterfaceNotice(name, up, nowText));
    }
    return out;
}

// Applies link changes without any sighting of the devices themselves. The result tells the caller
// whether there is something to save.
bool markLANInterfaceDevices(LANDeviceMap& m, const LANLinkMap& links, const std::string& nowText) {
    bool changed = false;
    for (auto& [mac, d] : m) {
        if (d.Interface.empty())
            continue;
        auto l = links.find(d.Interface);
        // An unlisted interface leaves the device alone here, unlike the scan passes, where it
        // counts as down.
        if (l == links.end())
            continue;
        if (l->second && moveLANStatus(d.Status, LANEvent::LinkUp)) {
            d.LastChanged = nowText;
            changed = true;
        } else if (!l->second && markInterfaceDown(d, nowText)) {
            changed = true;
        }
    }
    return changed;
}

// ---- lanDevices: sources, locks and the hub ----

lanDevices::lanDevices(lanDevicesOptions opts)
    : opts_(std::move(opts)),
      // Named so its share of the process can be told apart in /proc. A link
      // change shows within one tick; an idle tick reads the interface list
      // and the device file, nothing more.
      monitorLoop_("lan-monitor",
                   [this] {
                       // Read on every tick, so a changed setting works without a restart. The
                       // refresh runs even with notices off, which keeps the remembered link
                       // states current and avoids a burst of old changes when they are turned on.
                       bool on = opts_.settings().notify;
                       auto notices = refreshInterfaceStatusSnapshot();
                       if (on)
                           notifyAll(notices);
                       return base::Loop::Next{kLANInterfaceTick, false};
                   },
                   {kLANInterfaceTick, false}) {}

// The clock can be supplied through the options, and stamps and age checks follow it.
LANClock::time_point lanDevices::now() const {
    return opts_.clock ? opts_.clock() : LANClock::now();
}

// Takes mu_ itself. The scan calls this while holding storeMu_, so the order is storeMu_ first and
// mu_ second; taking them the other way round could deadlock.
bool lanDevices::isFlapping(const std::string& mac, LANClock::time_point now, std::int64_t threshold,
                            LANClock::duration window) {
    std::lock_guard lk(mu_);
    return notifyMemory_.isFlapping(mac, now, threshold, window);
}

bool lanDevices::canNotify(const std::string& mac, LANClock::time_point now, LANClock::duration cooldown) {
    std::lock_guard lk(mu_);
    return notifyMemory_.canNotify(mac, now, cooldown);
}

std::vector<Notice> lanDevices::updateInterfaceState(const LANLinkMap& links) {
    std::string nowText = lanTimeText(now());
    std::lock_guard lk(mu_);
    return compareLANInterfaceStates(interfaceState_, links, nowText);
}

void lanDevices::notifyAll(const std::vector<Notice>& notices) const {
    for (const auto& n : notices)
        opts_.notify(n.Kind, n.Severity, n.Title, n.Body);
}

// Runs a full scan: probe the networks, read the neighbours, update the stored map, save and
// publish. The notify argument and the setting must both allow it before notices go out, but
// NotifyState and LastNotified are written regardless.
LANDeviceSnapshot lanDevices::scan(const base::ContextPtr& ctx, bool notify, base::Status* saved) {
    auto now = this->now();
    LANScanSettings s = opts_.settings().scan;
    const std::string& dataDir = opts_.dataDir;
    auto networks = discoverLANScanNetworks();
    auto links = lanInterfaceUpMap(networks);

    LANDeviceSnapshot snap;
    std::vector<Notice> ifaceNotices, deviceNotices;
    {
        // Held from loading to saving, the probing included. The interface monitor loads and saves
        // the same file under this lock, so neither can overwrite changes the other made in
        // between.
        std::lock_guard store(storeMu_);
        auto m = loadLANDeviceMap(dataDir);
        removeInternalLANDevices(m);
        // Has to come before the comparison below, or an interface that vanished from discovery
        // would go unnoticed.
        addStoredLANInterfaces(links, m);
        ifaceNotices = updateInterfaceState(links);
        LANSightings in;
        // The pings also make the system resolve addresses, so they must run before the neighbour
        // table is read. Answers from all networks gather in one set.
        for (auto& n : networks)
            if (!n.Skipped)
                n.Scanned = warmNeighborsWithICMP(ctx, n.CIDR, &in.answered);
        in.entries = readLANNeighborDevices();
        in.ipv6 = readIPv6Neighbors();
        // Leases are looked up just for devices that still lack a name, using normalised
        // addresses.
        std::set<std::string> unnamed;
        for (const auto& e : in.entries)
            if (e.Hostname.empty())
                unnamed.insert(normalizeMAC(e.MAC));
        in.dhcpNames = readDHCPLeases(&unnamed);
        // Flapping is checked first, so an attempt that the cooldown refuses still counts as
        // activity, while a flapping device does not start a new cooldown.
        auto gate = [&](const std::string& mac) {
            if (isFlapping(mac, now, s.flappingThreshold, s.flappingWindow))
                return false;
            return canNotify(mac, now, s.cooldown);
        };
        deviceNotices = runLANScanPasses(m, std::move(in), links, s, now, gate);
        // Repeated because the passes may have added container or bridge entries from the
        // neighbour table.
        removeInternalLANDevices(m);
        // Zero or less turns the clean-up off. It runs after the passes, so a device sighted just
        // now is already online and stays.
        std::int64_t days = opts_.settings().autoRemoveDays;
        if (days > 0)
            if (int removed = removeStaleLANDevices(m, days, now); removed > 0)
                logger::Info("LAN auto-cleanup: removed {} stale devices (offline > {} days)", removed, days);
        snap = buildLANDeviceSnapshotFromMap(m, networks, kLANScanNote);
        // A refused write is told and counted; the scan still shows what it saw.
        base::Status st = saveMap(m);
        // The caller may ask for the result of the save; unlike in the monitor's refresh, a
        // failure does not hold back the snapshot.
        if (saved)
            *saved = std::move(st);
        // Nested inside storeMu_, so cached snapshots follow the order of the file writes, while
        // mu_ itself is held just for the copy.
        std::lock_guard lk(mu_);
        snapshot_ = snap;
    }
    // Both locks are released by now, so a slow subscriber or notice channel does not block other
    // users of the map.
    opts_.publish(snap);
    bool on = opts_.settings().notify;
    if (notify && on) {
        notifyAll(ifaceNotices);
        notifyAll(deviceNotices);
    }
    return snap;
}

// A light refresh without probing: it compares link states and marks the devices behind changed
// links. The notices are returned on every path, even when the file is untouched or the save
// fails.
std::vector<Notice> lanDevices::refreshInterfaceStatusSnapshot() {
    auto networks = discoverLANScanNetworks();
    auto links = lanInterfaceUpMap(networks);
    const std::string& dataDir = opts_.dataDir;
    // Discovery is done before taking the lock, so the wait for a running scan begins here.
    std::lock_guard store(storeMu_);
    auto m = loadLANDeviceMap(dataDir);
    removeInternalLANDevices(m);
    addStoredLANInterfaces(links, m);
    auto notices = updateInterfaceState(links);
    if (links.empty())
        return notices;
    // An idle tick ends here, without a write or a new snapshot.
    if (!markLANInterfaceDevices(m, links, lanTimeText(now())))
        return notices;
    auto snap = buildLANDeviceSnapshotFromMap(m, networks, kLANInterfaceNote);
    // A refused write is told and counted; the cached list stays what the file holds.
    if (!saveMap(m).ok())
        return notices;
    std::lock_guard lk(mu_);
    // Replaced only after a successful save. The new snapshot is cached for later readers but not
    // published from here.
    snapshot_ = snap;
    return notices;
}

void lanDevices::startInterfaceMonitor() {
    monitorLoop_.Start();
}

void lanDevices::stopInterfaceMonitor() {
    monitorLoop_.Stop();
}

}  // namespace probe
