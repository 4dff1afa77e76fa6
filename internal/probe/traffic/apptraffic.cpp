/*
 * Reads the traffic counters of network bridges from sysfs, keeps a history of them per bridge and
 * answers questions about it. CollectAppTraffic gives a one-off picture joined with app details;
 * appTrafficSampler runs step in a loop, which has the store add points for the bridges that are
 * due. The store changes its map under mu, then writes a numbered copy to the file outside that
 * lock, so readers do not wait for the write. Counters are running totals, so traffic over a time
 * is the difference between points.
 */
#include "probe/traffic/apptraffic.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>

#include "appmeta/appmeta.hpp"
#include "base/context.hpp"
#include "base/strings.hpp"
#include "logger/logger.hpp"
#include "probe/core/persist.hpp"
#include "probe/core/types.hpp"
#include "qmbsdk/qmbsdk.hpp"

namespace probe {

// Root of the paths below. It is a plain global without a lock, so it must not change while
// sampling runs.
std::string sysClassNetDir = "/sys/class/net";

namespace {

constexpr const char* kHistoryFile = "app_traffic_history.json";
constexpr const char* kNoSysClassNet = "无法访问 /sys/class/net (容器需要 host 网络模式)";
constexpr const char* kNoBridges = "未发现 qmb-br-* 网桥";
constexpr const char* kNoDockerMap =
    "未挂载 qmb-docker socket，仅展示网桥级流量。请检查 qmb-build.yml 的 docker.sock bind";

std::string statPath(const std::string& bridge, const char* counter) {
    return sysClassNetDir + "/" + bridge + "/statistics/" + counter;
}

// stat follows symbolic links, which is what the entries of /sys/class/net are. For a name without
// this directory, readCounters would give zeros.
bool hasStatistics(const std::string& bridge) {
    struct stat st {};
    return ::stat((sysClassNetDir + "/" + bridge + "/statistics").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entry names of the interface directory in name order; none when it
// cannot be listed.
std::optional<std::vector<std::string>> listInterfaces() {
    std::error_code ec;
    std::filesystem::directory_iterator it(sysClassNetDir, ec);
    if (ec)
        return std::nullopt;
    std::vector<std::string> names;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec)
            return std::nullopt;
        names.push_back(it->path().filename().string());
    }
    // The directory has no set order; CollectAppTraffic relies on this one for ties in its sort.
    std::sort(names.begin(), names.end());
    return names;
}

// Reads eight files one after the other, so the values are not from a single instant, and a
// counter that cannot be read is 0.
void readCounters(AppBridgeStats& s) {
    s.RxBytes = readSysCounter(statPath(s.Bridge, "rx_bytes"));
    s.TxBytes = readSysCounter(statPath(s.Bridge, "tx_bytes"));
    s.RxPackets = readSysCounter(statPath(s.Bridge, "rx_packets"));
    s.TxPackets = readSysCounter(statPath(s.Bridge, "tx_packets"));
    s.RxErrors = readSysCounter(statPath(s.Bridge, "rx_errors"));
    s.TxErrors = readSysCounter(statPath(s.Bridge, "tx_errors"));
    s.RxDropped = readSysCounter(statPath(s.Bridge, "rx_dropped"));
    s.TxDropped = readSysCounter(statPath(s.Bridge, "tx_dropped"));
}

void setAddrs(AppBridgeStats& s, const std::map<std::string, bridgeAddrs>& addrs) {
    if (auto it = addrs.find(s.Bridge); it != addrs.end()) {
        s.SubnetV4 = it->second.v4;
        s.SubnetV6 = it->second.v6;
    }
}

std::uint64_t sumBytes(const AppBridgeStats& s) {
    // A sum that wraps comes out smaller than either part, so it is set to the maximum. With
    // RxBytes 5 below that maximum and TxBytes 10, the raw sum would be 4 and sort the busiest
    // bridge last.
    std::uint64_t sum = s.RxBytes + s.TxBytes;
    return sum < s.RxBytes ? UINT64_MAX : sum;
}

// Counts the set bits, which does not depend on byte order: a mask of three full bytes gives 24.
// Without a mask the address counts as a single host and gets the full length.
int prefixLength(const sockaddr* mask, int family) {
    if (!mask)
        return family == AF_INET ? 32 : 128;
    int bits = 0;
    if (family == AF_INET) {
        bits = std::popcount(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr);
    } else {
        const auto* b = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
        for (int i = 0; i < 16; ++i)
            bits += std::popcount(static_cast<unsigned>(b[i]));
    }
    return bits;
}

// Text that needs no escaping in the files' JSON form.
bool plainJSONText(std::string_view s) {
    // Text that passes is copied as it is, so whatever the encoder would change must fail here.
    // Non-ASCII bytes fail too and go to the encoder.
    for (unsigned char c : s)
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&')
            return false;
    return true;
}

void appendJSONText(std::string& out, const std::string& s) {
    if (plainJSONText(s)) {
        out.push_back('"');
        out += s;
        out.push_back('"');
        return;
    }
    out += base::EncodeJSON(base::Json(s)).value_or("\"\"");
}

// The compact file form of the map: bridge names in ascending byte order, as
// the map holds them.
std::string encodeHistory(const std::map<std::string, std::vector<AppTrafficPoint>>& history) {
    // An estimate that saves reallocations; a low one does no harm. The 2 are the outer braces,
    // and the 6 are the quotes, colon, brackets and comma around a name and its list.
    std::size_t size = 2;
    for (const auto& [name, points] : history)
        size += name.size() + 6 + points.size() * 72;
    std::string out;
    out.reserve(size);
    out.push_back('{');
    bool firstBridge = true;
    for (const auto& [name, points] : history) {
        if (!firstBridge)
            out.push_back(',');
        firstBridge = false;
        appendJSONText(out, name);
        out += ":[";
        bool first = true;
        for (const auto& p : points) {
            if (!first)
                out.push_back(',');
            first = false;
            out += "{\"timestamp\":";
            appendJSONText(out, p.Timestamp);
            fmt::format_to(std::back_inserter(out), ",\"rx_bytes\":{},\"tx_bytes\":{}}}", p.RxBytes, p.TxBytes);
        }
        out.push_back(']');
    }
    out.push_back('}');
    return out;
}

// A count: absent or null leaves it; a negative or a fraction is no count.
bool readUint(const base::Json& j, const char* key, std::uint64_t& out) {
    return !base::JSONReadFailed(base::ReadJSON(base::Member(j, key), out));
}

}  // namespace

// The name becomes part of a file path, so a slash, "." or ".." would lead away from the
// interface's own directory. Linux keeps interface names in 16 bytes with the closing zero, which
// leaves 15.
bool validBridgeName(std::string_view name) {
    return !name.empty() && name.size() <= 15 && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool isBridgeName(std::string_view name) {
    return name.starts_with(kBridgePrefix) && validBridgeName(name);
}

// Counters are written even at zero, while descriptive fields and container counts are left out
// when unset. A reader has to take a missing field as empty or 0.
base::Json ToJSON(const AppBridgeStats& s) {
    base::Json j = base::Json::object();
    j["bridge"] = s.Bridge;
    base::PutIfNotEmpty(j, "app_id", s.AppID);
    base::PutIfNotEmpty(j, "app_title", s.AppTitle);
    base::PutIfNotEmpty(j, "project", s.Project);
    base::PutIfNotEmpty(j, "subnet_v4", s.SubnetV4);
    base::PutIfNotEmpty(j, "subnet_v6", s.SubnetV6);
    j["rx_bytes"] = s.RxBytes;
    j["tx_bytes"] = s.TxBytes;
    j["rx_packets"] = s.RxPackets;
    j["tx_packets"] = s.TxPackets;
    j["rx_errors"] = s.RxErrors;
    j["tx_errors"] = s.TxErrors;
    j["rx_dropped"] = s.RxDropped;
    j["tx_dropped"] = s.TxDropped;
    if (s.ContainerCount != 0)
        j["container_count"] = s.ContainerCount;
    if (s.RunningCount != 0)
        j["running_count"] = s.RunningCount;
    base::PutIfNotEmpty(j, "domain", s.Domain);
    base::PutIfNotEmpty(j, "icon", s.Icon);
    base::PutIfNotEmpty(j, "status_text", s.StatusText);
    if (s.CreatedAt != 0)
        j["created_at"] = s.CreatedAt;
    return j;
}

base::Json ToJSON(const AppTrafficSnapshot& s) {
    base::Json j = base::Json::object();
    j["generated_at"] = s.GeneratedAt;
    if (s.Bridges && !s.Bridges->empty()) {
        base::Json list = base::Json::array();
        for (const auto& b : *s.Bridges)
            list.push_back(ToJSON(b));
        j["bridges"] = std::move(list);
    } else {
        j["bridges"] = nullptr;
    }
    if (!s.Note.empty())
        j["note"] = s.Note;
    return j;
}

base::Json ToJSON(const AppTrafficPoint& p) {
    return base::Json{{"timestamp", p.Timestamp}, {"rx_bytes", p.RxBytes}, {"tx_bytes", p.TxBytes}};
}

base::Json ToJSON(const std::vector<AppTrafficPoint>& points) {
    if (points.empty())
        return nullptr;
    base::Json list = base::Json::array();
    for (const auto& p : points)
        list.push_back(ToJSON(p));
    return list;
}

base::Json ToJSON(const AppTrafficTopItem& t) {
    return base::Json{{"bridge", t.Bridge},
                      {"rx_delta", t.RxDelta},
                      {"tx_delta", t.TxDelta},
                      {"total_delta", t.TotalDelta},
                      {"peak_bps", t.PeakBps}};
}

base::Json ToJSON(const AppTrafficLiveResult& r) {
    base::Json j = base::Json::object();
    j["generated_at"] = r.GeneratedAt;
    j["bridge"] = ToJSON(r.Bridge);
    j["history"] = ToJSON(r.History);
    if (!r.Note.empty())
        j["note"] = r.Note;
    return j;
}

// Gives 0 for a file that cannot be read and for text that is not one whole unsigned number within
// 64 bits, so a caller cannot tell failure from a true zero. "123\n" is trimmed and gives 123;
// "-5" and "12 kB" give 0.
std::uint64_t readSysCounter(const std::string& path) {
    auto text = readDataFile(path);
    if (!text.ok())
        return 0;
    std::string_view v = base::TrimSpace(*text);
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || p != v.data() + v.size())
        return 0;
    return n;
}

// The system lists one entry per address, so a bridge can come up several times; its first IPv4
// address and its first IPv6 address that is not link-local are kept. If the list cannot be had,
// the map is empty.
std::map<std::string, bridgeAddrs> bridgeAddresses() {
    std::map<std::string, bridgeAddrs> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return out;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_name || !isBridgeName(a->ifa_name))
            continue;
        bridgeAddrs& e = out[a->ifa_name];
        if (!a->ifa_addr)
            continue;
        char buf[INET6_ADDRSTRLEN] = {};
        if (a->ifa_addr->sa_family == AF_INET) {
            if (!e.v4.empty())
                continue;
            ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
            e.v4 = fmt::format("{}/{}", buf, prefixLength(a->ifa_netmask, AF_INET));
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
            int bits = prefixLength(a->ifa_netmask, AF_INET6);
            // A mapped address holds its IPv4 part in the last four bytes, behind 96 fixed bits.
            // It is stored as IPv4, so a prefix length of 120 becomes 120 - 96 = 24, and one below
            // 96 becomes 0.
            if (IN6_IS_ADDR_V4MAPPED(&ip)) {
                if (!e.v4.empty())
                    continue;
                ::inet_ntop(AF_INET, ip.s6_addr + 12, buf, sizeof buf);
                e.v4 = fmt::format("{}/{}", buf, std::max(0, bits - 96));
            } else if (!IN6_IS_ADDR_LINKLOCAL(&ip) && e.v6.empty()) {
                ::inet_ntop(AF_INET6, &ip, buf, sizeof buf);
                e.v6 = fmt::format("{}/{}", buf, bits);
            }
        }
    }
    ::freeifaddrs(list);
    return out;
}

std::pair<AppBridgeStats, bool> CollectBridgeTraffic(const std::string& name) {
    if (!isBridgeName(name) || !hasStatistics(name))
        return {AppBridgeStats{}, false};
    AppBridgeStats s;
    s.Bridge = name;
    readCounters(s);
    setAddrs(s, bridgeAddresses());
    return {std::move(s), true};
}

bool isVantoroApp(const dockerqmb::BridgeAppInfo& info) {
    if (info.AppID == "cloud.mossfox.app.vantoro" || info.AppID == "vantoro")
        return true;
    return base::ToLowerASCII(info.Project).find("vantoro") != std::string::npos;
}

// Strips the host placeholder to leave a path: "$boxdomain/x.png" gives "/x.png". Where
// "/sys/icons/" occurs, the text in front of it is cut off as well. If no path results, the icon
// is returned unchanged, marker included.
std::string sanitizeIconURL(const std::string& icon) {
    if (icon.empty())
        return icon;
    std::string s = icon;
    constexpr std::string_view marker = "$boxdomain";
    for (auto at = s.find(marker); at != std::string::npos; at = s.find(marker, at))
        s.erase(at, marker.size());
    if (auto at = s.find("/sys/icons/"); at != std::string::npos)
        return s.substr(at);
    if (s.starts_with("/"))
        return s;
    return icon;
}

// Only the interface directory is essential. The docker map, the app list and the titles are
// extras, and a failure of one leaves its fields empty. The first two get time limits of 2 and 3
// seconds.
AppTrafficSnapshot CollectAppTraffic() {
    AppTrafficSnapshot snap;
    snap.GeneratedAt = localTimestampAt(std::chrono::system_clock::now());
    auto names = listInterfaces();
    if (!names) {
        snap.Note = kNoSysClassNet;
        return snap;
    }

    auto addrs = bridgeAddresses();
    // Unset means that there is no map, which differs from a map without entries: the note at the
    // end depends on it.
    std::optional<std::map<std::string, dockerqmb::BridgeAppInfo>> docker;
    if (dockerqmb::Available()) {
        auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
        base::CancelGuard release(cancel);
        if (auto m = dockerqmb::BuildBridgeMap(ctx); m.ok())
            docker = std::move(*m);
    }
    std::map<std::string, qmbsdk::AppInfo> apps;
    if (qmbsdk::Available()) {
        auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(3));
        base::CancelGuard release(cancel);
        if (auto m = qmbsdk::ListApps(ctx); m.ok())
            apps = std::move(*m);
    }
    std::map<std::string, std::string> titles;
    if (appmeta::Available())
        if (auto m = appmeta::LoadTitles(); m.ok())
            titles = std::move(*m);

    std::vector<AppBridgeStats> bridges;
    for (const auto& name : *names) {
        if (!isBridgeName(name))
            continue;
        AppBridgeStats s;
        s.Bridge = name;
        readCounters(s);
        setAddrs(s, addrs);
        if (docker) {
            if (auto it = docker->find(name); it != docker->end()) {
                const auto& info = it->second;
                // These bridges are recognised through the docker map, so without it they stay in
                // the list.
                if (isVantoroApp(info))
                    continue;
                s.AppID = info.AppID;
                s.Project = info.Project;
                s.ContainerCount = info.ContainerCount;
                s.RunningCount = info.RunningCount;
                s.StatusText = info.StatusText;
                s.CreatedAt = info.CreatedAt;
                auto app = apps.find(info.AppID);
                // The title from titles comes first, then the one from the app list unless it
                // merely repeats the id. With neither, AppTitle stays empty.
                if (auto t = titles.find(info.AppID); t != titles.end() && !t->second.empty())
                    s.AppTitle = t->second;
                else if (app != apps.end() && !app->second.Title.empty() && app->second.Title != info.AppID)
                    s.AppTitle = app->second.Title;
                if (app != apps.end()) {
                    if (!app->second.Domain.empty())
                        s.Domain = app->second.Domain;
                    if (!app->second.Icon.empty())
                        s.Icon = sanitizeIconURL(app->second.Icon);
                }
            }
        }
        bridges.push_back(std::move(s));
    }
    // Equal sums stay in name order.
    std::stable_sort(bridges.begin(), bridges.end(),
                     [](const AppBridgeStats& a, const AppBridgeStats& b) { return sumBytes(a) > sumBytes(b); });
    if (bridges.empty())
        snap.Note = kNoBridges;
    else if (!docker)
        snap.Note = kNoDockerMap;
    if (!bridges.empty())
        snap.Bridges = std::move(bridges);
    return snap;
}

// Expects points in time order. The point before the first match is kept as the base for its
// difference: with points at 10:00, 10:05 and 10:10 and a start of 10:04, the result begins at
// 10:00. Without a start the whole list comes back; with no point late enough, an empty one.
std::vector<AppTrafficPoint> scopePointsSince(const std::vector<AppTrafficPoint>& points, StartTime start) {
    if (!start)
        return points;
    for (std::size_t i = 0; i < points.size(); ++i) {
        auto t = parseLocalTimestamp(points[i].Timestamp);
        if (t && *t >= *start)
            return {points.begin() + static_cast<std::ptrdiff_t>(i == 0 ? 0 : i - 1), points.end()};
    }
    return {};
}

// Call it with mu held exclusively. A bridge that is not there reads as 0 and still gets a point.
// The oldest points go once the list is longer than maxPoints.
void appTrafficHistoryStore::sampleBridge(const std::string& name, WallTime now) {
    auto& list = history[name];
    list.push_back({localTimestampAt(now), readSysCounter(statPath(name, "rx_bytes")),
                    readSysCounter(statPath(name, "tx_bytes"))});
    if (list.size() > maxPoints)
        list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(maxPoints));
}

// Needs no lock on the map, since it works on a copy. Two threads can get here out of order: if
// change 7 is written first, change 6 is dropped, because the copy of 7 already holds it.
void appTrafficHistoryStore::writeCopy(const std::map<std::string, std::vector<AppTrafficPoint>>& copy,
                                       std::uint64_t seq) {
    std::string text = encodeHistory(copy);
    std::lock_guard lk(writeMu_);
    if (seq < writtenSeq_)
        return;
    auto st = atomicWriteFile(path, text, 0644);
    if (writes_->note(kHistoryFile, st))
        logger::Warn("app traffic history not saved: {}", st.error());
    if (st.ok())  // else the next write catches up
        writtenSeq_ = seq;
}

// Adds a point for the bridges whose interval has passed and notes the time in lastTimes, which
// belongs to the caller. A perBridge value below 1 is ignored in favour of the default.
void appTrafficHistoryStore::sampleWithTiming(const std::vector<std::string>& persistent,
                                              std::map<std::string, WallTime>& lastTimes, WallTime now,
                                              std::int64_t defaultInterval,
                                              const std::map<std::string, std::int64_t>& perBridge) {
    auto names = listInterfaces();
    std::map<std::string, std::vector<AppTrafficPoint>> copy;
    std::uint64_t seq = 0;
    {
        std::unique_lock lk(mu);
        std::set<std::string> seen;
        bool added = false;
        auto visit = [&](const std::string& name) {
            std::int64_t interval = defaultInterval;
            if (auto it = perBridge.find(name); it != perBridge.end() && it->second >= 1)
                interval = it->second;
            // A bridge without an entry is sampled at once. With an interval of 60 s and a last
            // time of 12:00:00, 12:00:59 is too early and 12:01:00 is due.
            auto last = lastTimes.find(name);
            // A clock set back is no reason to stop sampling until it catches up.
            if (last != lastTimes.end() && now >= last->second && now - last->second < base::SaturatedSeconds(interval))
                return;
            sampleBridge(name, now);
            lastTimes[name] = now;
            added = true;
        };
        if (names)
            for (const auto& name : *names)
                if (isBridgeName(name)) {
                    seen.insert(name);
                    visit(name);
                }
        // These names are sampled even while their interface is absent, and the set stops one from
        // being visited twice. The bridge prefix is not asked for here, so other interfaces can be
        // followed too.
        for (const auto& name : persistent)
            if (validBridgeName(name) && seen.insert(name).second)
                visit(name);
        // Nothing new: the file already holds this map.
        if (!added)
            return;
        // The number is taken under the same lock as the copy, so that a higher number means a
        // newer map.
        copy = history;
        seq = ++changeSeq_;
    }
    writeCopy(copy, seq);
}

// Samples whatever the interval and leaves the loop's lastTimes alone, so the regular schedule
// goes on as before. Unlike the loop, it refuses a bridge that is not there.
bool appTrafficHistoryStore::sampleOne(const std::string& name, WallTime now) {
    if (!isBridgeName(name) || !hasStatistics(name))
        return false;
    std::map<std::string, std::vector<AppTrafficPoint>> copy;
    std::uint64_t seq = 0;
    {
        std::unique_lock lk(mu);
        sampleBridge(name, now);
        copy = history;
        seq = ++changeSeq_;
    }
    writeCopy(copy, seq);
    return true;
}

std::vector<AppTrafficPoint> appTrafficHistoryStore::snapshot(const std::string& name, std::int64_t limit) const {
    return snapshotSince(name, std::nullopt, limit);
}

// A limit of 0 or less means no limit. Otherwise the newest points are kept: 10 points with a
// limit of 3 lose their first 7. An unknown name gives an empty list.
std::vector<AppTrafficPoint> appTrafficHistoryStore::snapshotSince(const std::string& name, StartTime start,
                                                                   std::int64_t limit) const {
    std::shared_lock lk(mu);
    auto it = history.find(name);
    if (it == history.end())
        return {};
    auto points = scopePointsSince(it->second, start);
    if (limit > 0 && static_cast<std::uint64_t>(limit) < points.size())
        points.erase(points.begin(), points.end() - limit);
    return points;
}

std::vector<AppTrafficTopItem> appTrafficHistoryStore::topSince(StartTime start, std::int64_t limit) const {
    std::vector<AppTrafficTopItem> items;
    {
        std::shared_lock lk(mu);
        for (const auto& [name, all] : history) {
            auto points = scopePointsSince(all, start);
            if (points.size() < 2)
                continue;
            AppTrafficTopItem item;
            item.Bridge = name;
            // Adds up single steps and not last minus first, so a reset costs one step only. With
            // TxBytes steady, RxBytes of 100, 160, 20 and 50 give 60, nothing and 30, in sum 90.
            for (std::size_t i = 1; i < points.size(); ++i) {
                const auto& prev = points[i - 1];
                const auto& cur = points[i];
                // A counter that fell was reset, or belongs to an absent bridge.
                if (cur.RxBytes < prev.RxBytes || cur.TxBytes < prev.TxBytes)
                    continue;
                std::uint64_t rx = cur.RxBytes - prev.RxBytes;
                std::uint64_t tx = cur.TxBytes - prev.TxBytes;
                item.RxDelta += rx;
                item.TxDelta += tx;
                auto t0 = parseLocalTimestamp(prev.Timestamp);
                auto t1 = parseLocalTimestamp(cur.Timestamp);
                if (!t0 || !t1)
                    continue;
                // Cut to whole seconds, so two points less than a second apart add their bytes but
                // give no rate.
                auto secs = std::chrono::duration_cast<std::chrono::seconds>(*t1 - *t0).count();
                if (secs <= 0)
                    continue;
                // Bytes per second, both directions together: 600 received and 300 sent over 60 s
                // give 15. PeakBps keeps the highest step.
                double rate = (static_cast<double>(rx) + static_cast<double>(tx)) / static_cast<double>(secs);
                item.PeakBps = std::max(item.PeakBps, rate);
            }
            item.TotalDelta = item.RxDelta + item.TxDelta;
            if (item.TotalDelta == 0 && item.PeakBps == 0)
                continue;
            items.push_back(std::move(item));
        }
    }
    // Equal totals stay in name order.
    std::stable_sort(items.begin(), items.end(), [](const AppTrafficTopItem& a, const AppTrafficTopItem& b) {
        return a.TotalDelta > b.TotalDelta;
    });
    if (limit > 0 && static_cast<std::uint64_t>(limit) < items.size())
        items.resize(static_cast<std::size_t>(limit));
    return items;
}

// A file that is missing or does not decode means an empty history, not an error. Lists are taken
// over at full length; the next sample of a bridge cuts its list down to maxPoints.
std::unique_ptr<appTrafficHistoryStore> newAppTrafficHistoryStore(const std::string& dataDir,
                                                                  std::shared_ptr<writeFailures> writes) {
    auto store = std::make_unique<appTrafficHistoryStore>((std::filesystem::path(dataDir) / kHistoryFile).string(),
                                                          std::move(writes));
    auto text = readDataFile(store->path);
    if (!text.ok())
        return store;
    auto decoded = base::DecodeJSON(*text);
    if (!decoded.ok() || !decoded->is_object())
        return store;
    // What decodes is kept: a bridge whose value is not a list, or a point
    // that is not a point, is passed over rather than costing the rest.
    for (auto it = decoded->begin(); it != decoded->end(); ++it) {
        if (!it->is_array())
            continue;
        std::vector<AppTrafficPoint> points;
        for (const auto& j : *it) {
            if (!j.is_object())
                continue;
            AppTrafficPoint p;
            if (base::JSONReadFailed(base::ReadJSON(base::Member(j, "timestamp"), p.Timestamp)) ||
                !readUint(j, "rx_bytes", p.RxBytes) || !readUint(j, "tx_bytes", p.TxBytes))
                continue;
            points.push_back(std::move(p));
        }
        store->history[it.key()] = std::move(points);
    }
    return store;
}

trafficSamplingConfig trafficSamplingConfigOf(const MutableSettings& st) {
    trafficSamplingConfig c;
    c.enabled = st.TrafficSamplingEnabled;
    c.interval = settingInForce(st, &MutableSettings::TrafficSamplingIntervalSec);
    c.perBridge = st.PerAppSamplingInterval.value_or(std::map<std::string, std::int64_t>{});
    c.persistent = st.PersistentTrafficBridges;
    return c;
}

// store_ is built from opts_, so opts_ has to be declared before it in the class. The loop's
// function holds this, so the object must stay at its address.
appTrafficSampler::appTrafficSampler(appTrafficSamplerOptions opts)
    : opts_(std::move(opts)),
      store_(newAppTrafficHistoryStore(opts_.dataDir, opts_.writes)),
      loop_("app-traffic", [this] { return step(); }) {}

void appTrafficSampler::wake() {
    loop_.Wake();
}

void appTrafficSampler::start() {
    loop_.Start();
}

void appTrafficSampler::stop() {
    loop_.Stop();
}

// Reads the settings anew on each run, so a change takes hold at the next step; wake brings that
// step forward.
base::Loop::Next appTrafficSampler::step() {
    auto c = opts_.settings();
    if (!c.enabled)
        return {std::nullopt, true};  // switched off: until the settings change
    store_->sampleWithTiming(c.persistent, lastTimes_, std::chrono::system_clock::now(), c.interval, c.perBridge);
    // Sleeps for the shortest interval in use: with 60 s in common and 10 s for one bridge, the
    // loop runs every 10 s and passes over the bridges that are not yet due. The floor of 1 s
    // keeps it from spinning.
    std::int64_t secs = c.interval;
    for (const auto& [name, v] : c.perBridge)
        if (v > 0 && v < secs)
            secs = v;
    return {base::SaturatedSeconds(std::max<std::int64_t>(secs, 1)), true};
}

std::vector<AppTrafficPoint> appTrafficSampler::history(const std::string& bridge, std::int64_t limit) const {
    return store_->snapshot(bridge, limit);
}

std::vector<AppTrafficPoint> appTrafficSampler::historySince(const std::string& bridge, StartTime start,
                                                             std::int64_t limit) const {
    return store_->snapshotSince(bridge, start, limit);
}

std::vector<AppTrafficTopItem> appTrafficSampler::top(StartTime start, std::int64_t limit) const {
    return store_->topSince(start, limit);
}

// Adds the bridge only when it is missing from the list, so repeated calls make no duplicates. The
// loop is woken after the change has succeeded, so that its next step works with the new list.
base::Result<MutableSettings> appTrafficSampler::togglePersistent(const std::string& bridge, bool enabled) {
    // Stored and answered even when nothing changed.
    auto changed = opts_.changePersistent([&](std::vector<std::string>& list) {
        auto it = std::find(list.begin(), list.end(), bridge);
        if (enabled && it == list.end())
            list.push_back(bridge);
        else if (!enabled && it != list.end())
            list.erase(it);
    });
    if (changed.ok())
        wake();
    return changed;
}

// Takes a point first, then reads the counters again for the answer, so these can be slightly
// ahead of the newest point. A bridge that vanishes in between gives false although its point is
// already stored.
std::pair<AppTrafficLiveResult, bool> appTrafficSampler::sampleNow(const std::string& bridge, StartTime start,
                                                                   std::int64_t limit) {
    auto now = std::chrono::system_clock::now();
    if (!store_->sampleOne(bridge, now))
        return {AppTrafficLiveResult{}, false};
    auto [stats, found] = CollectBridgeTraffic(bridge);
    if (!found)
        return {AppTrafficLiveResult{}, false};
    AppTrafficLiveResult r;
    r.GeneratedAt = localTimestampAt(now);
    r.Bridge = std::move(stats);
    r.History = store_->snapshotSince(bridge, start, limit);
    return {std::move(r), true};
}

}  // namespace probe
