#include "probe/core/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/context.hpp"
#include "logger/logger.hpp"
#include "probe/core/persist.hpp"

namespace probe {

namespace {

constexpr const char* kSettingsFile = "settings.json";

std::string joinPath(const std::string& dir, const std::string& name) {
    if (dir.empty())
        return name;
    if (dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

// Decodes one UTF-8 rune at s[i]; a broken sequence counts as one byte.
char32_t runeAt(std::string_view s, size_t i, size_t& len) {
    auto c = static_cast<unsigned char>(s[i]);
    len = 1;
    if (c < 0x80)
        return c;
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (n == 0 || i + n > s.size())
        return 0xFFFD;
    char32_t r = c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80)
            return 0xFFFD;
        r = (r << 6) | (cc & 0x3F);
    }
    len = n;
    return r;
}

bool isSpaceRune(char32_t r) {
    switch (r) {
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case ' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return r >= 0x2000 && r <= 0x200A;
    }
}

// Leading and trailing white space off, Unicode spaces included.
std::string_view trimSpace(std::string_view s) {
    size_t b = 0;
    while (b < s.size()) {
        size_t len = 0;
        if (!isSpaceRune(runeAt(s, b, len)))
            break;
        b += len;
    }
    size_t e = s.size();
    while (e > b) {
        size_t start = e - 1;
        while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4)
            --start;
        size_t len = 0;
        char32_t r = runeAt(s, start, len);
        if (start + len != e || !isSpaceRune(r))
            break;
        e = start;
    }
    return s.substr(b, e - b);
}

base::Error typeError(const base::Json& v, std::string_view key, std::string_view want) {
    return base::Error("json: cannot unmarshal " + base::JSONTypeName(v) + " into " + logger::Quote(key) + " of type " +
                       std::string(want));
}

// Each reader leaves out as it is for null, as a decode into that field would.
base::Status readValue(const base::Json& v, std::string_view key, bool& out) {
    if (v.is_null())
        return {};
    if (!v.is_boolean())
        return typeError(v, key, "bool");
    out = v.get<bool>();
    return {};
}

base::Status readValue(const base::Json& v, std::string_view key, std::int64_t& out) {
    if (v.is_null())
        return {};
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return typeError(v, key, "int64");
        out = static_cast<std::int64_t>(u);
        return {};
    }
    if (!v.is_number_integer())
        return typeError(v, key, "int64");
    out = v.get<std::int64_t>();
    return {};
}

base::Status readValue(const base::Json& v, std::string_view key, std::string& out) {
    if (v.is_null())
        return {};
    if (!v.is_string())
        return typeError(v, key, "string");
    out = v.get<std::string>();
    return {};
}

base::Status readValue(const base::Json& v, std::string_view key, SiteTarget& out);

template <typename T>
base::Status readValue(const base::Json& v, std::string_view key, std::vector<T>& out) {
    if (v.is_null()) {
        out.clear();
        return {};
    }
    if (!v.is_array())
        return typeError(v, key, "list");
    std::vector<T> items(v.size());
    for (size_t i = 0; i < v.size(); ++i)
        if (auto st = readValue(v[i], key, items[i]); !st.ok())
            return st;
    out = std::move(items);
    return {};
}

base::Status readValue(const base::Json& v, std::string_view key,
                       std::optional<std::map<std::string, std::int64_t>>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    if (!v.is_object())
        return typeError(v, key, "map");
    std::map<std::string, std::int64_t> m = out.value_or(std::map<std::string, std::int64_t>{});
    for (auto it = v.begin(); it != v.end(); ++it) {
        std::int64_t n = 0;
        if (auto st = readValue(it.value(), key, n); !st.ok())
            return st;
        m[it.key()] = n;
    }
    out = std::move(m);
    return {};
}

// One key of an object record and how its value lands in the record.
template <typename T>
struct FieldRule {
    std::string_view key;
    base::Status (*read)(T&, const base::Json&, std::string_view);
};

template <typename T, auto Member>
base::Status readInto(T& rec, const base::Json& v, std::string_view key) {
    return readValue(v, key, rec.*Member);
}

// Decodes obj into rec member by member in document order. A key matches a
// field in any letter case; of two keys that match one field the later wins.
// present[i] tells whether any key matched field i.
template <typename T, size_t N>
base::Status readObject(const base::Json& obj, const std::array<FieldRule<T>, N>& fields, std::string_view what, T& rec,
                        std::array<bool, N>* present = nullptr) {
    if (obj.is_null())
        return {};
    if (!obj.is_object())
        return base::Error("json: cannot unmarshal " + base::JSONTypeName(obj) + " into " + std::string(what));
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        const std::string folded = base::FoldKey(it.key());
        size_t idx = N;
        for (size_t i = 0; i < N; ++i) {
            if (fields[i].key == folded) {
                idx = i;
                break;
            }
        }
        if (idx == N)
            continue;
        if (present)
            (*present)[idx] = true;
        if (auto st = fields[idx].read(rec, it.value(), fields[idx].key); !st.ok())
            return st;
    }
    return {};
}

using MS = MutableSettings;

const std::array<FieldRule<SiteTarget>, 2> kSiteFields{{
    {"name", readInto<SiteTarget, &SiteTarget::Name>},
    {"url", readInto<SiteTarget, &SiteTarget::URL>},
}};

enum SettingsField : size_t {
    fRefreshIntervalSec,
    fNICRealtimeEnabled,
    fNICRealtimeIntervalSec,
    fBroadbandDomesticOnly,
    fDomesticSites,
    fGlobalSites,
    fAlertWebhookURL,
    fBackgroundMonitorEnabled,
    fBackgroundMonitorIntervalSec,
    fNotificationsEnabled,
    fClientNotificationEnabled,
    fNotifyAbnormalTraffic,
    fNotifyEgressChange,
    fNotifyConnectivityChange,
    fNotifyLANDeviceChange,
    fLANDeviceOfflineAfterSec,
    fLANDeviceOnlineAfterSec,
    fLANDeviceOfflineNotifyDelaySec,
    fLANDeviceOnlineNotifyDelaySec,
    fAbnormalTrafficThresholdMbps,
    fBarkEnabled,
    fBarkServerURL,
    fBarkDeviceKey,
    fBarkGroup,
    fPushPlusEnabled,
    fPushPlusToken,
    fPushPlusTopic,
    fDNDEnabled,
    fDNDStart,
    fDNDEnd,
    fScheduledNotifyEnabled,
    fScheduledNotifyTime,
    fLANMaxCheckAttempts,
    fLANNotifyCooldownSec,
    fLANFlappingThreshold,
    fLANFlappingWindowSec,
    fLANDeviceAutoRemoveDays,
    fTrafficSamplingEnabled,
    fTrafficSamplingIntervalSec,
    fPerAppSamplingInterval,
    fPersistentTrafficBridges,
    fChartTimeLabelInterval,
    fNotificationDeviceIDs,
    kSettingsFieldCount,
};

const std::array<FieldRule<MS>, kSettingsFieldCount> kSettingsFields{{
    {"refresh_interval_sec", readInto<MS, &MS::RefreshIntervalSec>},
    {"nic_realtime_enabled", readInto<MS, &MS::NICRealtimeEnabled>},
    {"nic_realtime_interval_sec", readInto<MS, &MS::NICRealtimeIntervalSec>},
    {"broadband_domestic_only", readInto<MS, &MS::BroadbandDomesticOnly>},
    {"domestic_sites", readInto<MS, &MS::DomesticSites>},
    {"global_sites", readInto<MS, &MS::GlobalSites>},
    {"alert_webhook_url", readInto<MS, &MS::AlertWebhookURL>},
    {"background_monitor_enabled", readInto<MS, &MS::BackgroundMonitorEnabled>},
    {"background_monitor_interval_sec", readInto<MS, &MS::BackgroundMonitorIntervalSec>},
    {"notifications_enabled", readInto<MS, &MS::NotificationsEnabled>},
    {"client_notification_enabled", readInto<MS, &MS::ClientNotificationEnabled>},
    {"notify_abnormal_traffic", readInto<MS, &MS::NotifyAbnormalTraffic>},
    {"notify_egress_change", readInto<MS, &MS::NotifyEgressChange>},
    {"notify_connectivity_change", readInto<MS, &MS::NotifyConnectivityChange>},
    {"notify_lan_device_change", readInto<MS, &MS::NotifyLANDeviceChange>},
    {"lan_device_offline_after_sec", readInto<MS, &MS::LANDeviceOfflineAfterSec>},
    {"lan_device_online_after_sec", readInto<MS, &MS::LANDeviceOnlineAfterSec>},
    {"lan_device_offline_notify_delay_sec", readInto<MS, &MS::LANDeviceOfflineNotifyDelaySec>},
    {"lan_device_online_notify_delay_sec", readInto<MS, &MS::LANDeviceOnlineNotifyDelaySec>},
    {"abnormal_traffic_threshold_mbps", readInto<MS, &MS::AbnormalTrafficThresholdMbps>},
    {"bark_enabled", readInto<MS, &MS::BarkEnabled>},
    {"bark_server_url", readInto<MS, &MS::BarkServerURL>},
    {"bark_device_key", readInto<MS, &MS::BarkDeviceKey>},
    {"bark_group", readInto<MS, &MS::BarkGroup>},
    {"pushplus_enabled", readInto<MS, &MS::PushPlusEnabled>},
    {"pushplus_token", readInto<MS, &MS::PushPlusToken>},
    {"pushplus_topic", readInto<MS, &MS::PushPlusTopic>},
    {"dnd_enabled", readInto<MS, &MS::DNDEnabled>},
    {"dnd_start", readInto<MS, &MS::DNDStart>},
    {"dnd_end", readInto<MS, &MS::DNDEnd>},
    {"scheduled_notify_enabled", readInto<MS, &MS::ScheduledNotifyEnabled>},
    {"scheduled_notify_time", readInto<MS, &MS::ScheduledNotifyTime>},
    {"lan_max_check_attempts", readInto<MS, &MS::LANMaxCheckAttempts>},
    {"lan_notify_cooldown_sec", readInto<MS, &MS::LANNotifyCooldownSec>},
    {"lan_flapping_threshold", readInto<MS, &MS::LANFlappingThreshold>},
    {"lan_flapping_window_sec", readInto<MS, &MS::LANFlappingWindowSec>},
    {"lan_device_auto_remove_days", readInto<MS, &MS::LANDeviceAutoRemoveDays>},
    {"traffic_sampling_enabled", readInto<MS, &MS::TrafficSamplingEnabled>},
    {"traffic_sampling_interval_sec", readInto<MS, &MS::TrafficSamplingIntervalSec>},
    {"per_app_sampling_interval", readInto<MS, &MS::PerAppSamplingInterval>},
    {"persistent_traffic_bridges", readInto<MS, &MS::PersistentTrafficBridges>},
    {"chart_time_label_interval", readInto<MS, &MS::ChartTimeLabelInterval>},
    {"notification_device_ids", readInto<MS, &MS::NotificationDeviceIDs>},
}};

base::Status readValue(const base::Json& v, std::string_view key, SiteTarget& out) {
    SiteTarget t = out;
    if (auto st = readObject(v, kSiteFields, std::string(key) + " item", t); !st.ok())
        return st;
    out = std::move(t);
    return {};
}

base::Json stringList(const std::vector<std::string>& v) {
    base::Json a = base::Json::array();
    for (const auto& s : v)
        a.push_back(s);
    return a;
}

base::Json siteList(const std::vector<SiteTarget>& v) {
    base::Json a = base::Json::array();
    for (const auto& t : v)
        a.push_back(ToJSON(t));
    return a;
}

// The two-byte halves of a time of day as integers: an optional sign,
// then at least one digit.
std::optional<int> atoiSmall(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty())
        return std::nullopt;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return neg ? -v : v;
}

}  // namespace

base::Json ToJSON(const MutableSettings& s) {
    base::Json j = base::Json::object();
    j["refresh_interval_sec"] = s.RefreshIntervalSec;
    j["nic_realtime_enabled"] = s.NICRealtimeEnabled;
    j["nic_realtime_interval_sec"] = s.NICRealtimeIntervalSec;
    j["broadband_domestic_only"] = s.BroadbandDomesticOnly;
    j["domestic_sites"] = siteList(s.DomesticSites);
    j["global_sites"] = siteList(s.GlobalSites);
    j["alert_webhook_url"] = s.AlertWebhookURL;
    j["background_monitor_enabled"] = s.BackgroundMonitorEnabled;
    j["background_monitor_interval_sec"] = s.BackgroundMonitorIntervalSec;
    j["notifications_enabled"] = s.NotificationsEnabled;
    j["client_notification_enabled"] = s.ClientNotificationEnabled;
    j["notify_abnormal_traffic"] = s.NotifyAbnormalTraffic;
    j["notify_egress_change"] = s.NotifyEgressChange;
    j["notify_connectivity_change"] = s.NotifyConnectivityChange;
    j["notify_lan_device_change"] = s.NotifyLANDeviceChange;
    j["lan_device_offline_after_sec"] = s.LANDeviceOfflineAfterSec;
    j["lan_device_online_after_sec"] = s.LANDeviceOnlineAfterSec;
    j["lan_device_offline_notify_delay_sec"] = s.LANDeviceOfflineNotifyDelaySec;
    j["lan_device_online_notify_delay_sec"] = s.LANDeviceOnlineNotifyDelaySec;
    j["abnormal_traffic_threshold_mbps"] = s.AbnormalTrafficThresholdMbps;
    j["bark_enabled"] = s.BarkEnabled;
    j["bark_server_url"] = s.BarkServerURL;
    j["bark_device_key"] = s.BarkDeviceKey;
    j["bark_group"] = s.BarkGroup;
    j["pushplus_enabled"] = s.PushPlusEnabled;
    j["pushplus_token"] = s.PushPlusToken;
    j["pushplus_topic"] = s.PushPlusTopic;
    j["dnd_enabled"] = s.DNDEnabled;
    j["dnd_start"] = s.DNDStart;
    j["dnd_end"] = s.DNDEnd;
    j["scheduled_notify_enabled"] = s.ScheduledNotifyEnabled;
    j["scheduled_notify_time"] = s.ScheduledNotifyTime;
    j["lan_max_check_attempts"] = s.LANMaxCheckAttempts;
    j["lan_notify_cooldown_sec"] = s.LANNotifyCooldownSec;
    j["lan_flapping_threshold"] = s.LANFlappingThreshold;
    j["lan_flapping_window_sec"] = s.LANFlappingWindowSec;
    j["lan_device_auto_remove_days"] = s.LANDeviceAutoRemoveDays;
    j["traffic_sampling_enabled"] = s.TrafficSamplingEnabled;
    j["traffic_sampling_interval_sec"] = s.TrafficSamplingIntervalSec;
    if (s.PerAppSamplingInterval && !s.PerAppSamplingInterval->empty()) {
        base::Json m = base::Json::object();
        for (const auto& [bridge, secs] : *s.PerAppSamplingInterval)
            m[bridge] = secs;
        j["per_app_sampling_interval"] = std::move(m);
    }
    if (!s.PersistentTrafficBridges.empty())
        j["persistent_traffic_bridges"] = stringList(s.PersistentTrafficBridges);
    j["chart_time_label_interval"] = s.ChartTimeLabelInterval;
    if (!s.NotificationDeviceIDs.empty())
        j["notification_device_ids"] = stringList(s.NotificationDeviceIDs);
    return j;
}

base::Result<MutableSettings> MutableSettingsFromJSON(const base::Json& v) {
    MutableSettings s;
    if (auto st = readObject(v, kSettingsFields, "settings object", s); !st.ok())
        return st.error();
    return s;
}

std::string normalizeHHMM(std::string_view text, std::string_view defaultTime) {
    std::string_view t = trimSpace(text);
    if (t.size() != 5 || t[2] != ':')
        return std::string(defaultTime);
    auto h = atoiSmall(t.substr(0, 2));
    auto m = atoiSmall(t.substr(3, 2));
    if (!h || !m || *h < 0 || *h > 23 || *m < 0 || *m > 59)
        return std::string(defaultTime);
    return fmt::format("{:02}:{:02}", *h, *m);
}

std::pair<MutableSettings, bool> loadMutableSettings(const std::string& dataDir) {
    auto text = readDataFile(joinPath(dataDir, kSettingsFile));
    if (!text.ok())
        return {MutableSettings{}, false};
    auto doc = base::DecodeJSON(*text);
    if (!doc.ok() || !doc->is_object())
        return {MutableSettings{}, false};
    MutableSettings s;
    // A key counts as present when decoding matched it, in whatever case.
    std::array<bool, kSettingsFieldCount> present{};
    if (auto st = readObject(*doc, kSettingsFields, "settings object", s, &present); !st.ok())
        return {MutableSettings{}, false};

    auto fill = [&](SettingsField f, auto& field, auto value) {
        if (!present[f])
            field = value;
    };
    fill(fBroadbandDomesticOnly, s.BroadbandDomesticOnly, true);
    fill(fAlertWebhookURL, s.AlertWebhookURL, std::string());
    fill(fBackgroundMonitorEnabled, s.BackgroundMonitorEnabled, false);
    fill(fBackgroundMonitorIntervalSec, s.BackgroundMonitorIntervalSec, std::int64_t{60});
    fill(fNotificationsEnabled, s.NotificationsEnabled, s.BackgroundMonitorEnabled);
    fill(fClientNotificationEnabled, s.ClientNotificationEnabled, true);
    fill(fNotifyAbnormalTraffic, s.NotifyAbnormalTraffic, true);
    fill(fNotifyEgressChange, s.NotifyEgressChange, true);
    fill(fNotifyConnectivityChange, s.NotifyConnectivityChange, true);
    fill(fNotifyLANDeviceChange, s.NotifyLANDeviceChange, true);
    fill(fLANDeviceOfflineAfterSec, s.LANDeviceOfflineAfterSec, std::int64_t{180});
    fill(fLANDeviceOnlineAfterSec, s.LANDeviceOnlineAfterSec, std::int64_t{0});
    fill(fLANDeviceOfflineNotifyDelaySec, s.LANDeviceOfflineNotifyDelaySec, std::int64_t{120});
    fill(fLANDeviceOnlineNotifyDelaySec, s.LANDeviceOnlineNotifyDelaySec, std::int64_t{120});
    fill(fAbnormalTrafficThresholdMbps, s.AbnormalTrafficThresholdMbps, std::int64_t{100});
    fill(fBarkEnabled, s.BarkEnabled, false);
    fill(fBarkServerURL, s.BarkServerURL, std::string(defaultBarkServerURL));
    fill(fBarkDeviceKey, s.BarkDeviceKey, std::string());
    fill(fBarkGroup, s.BarkGroup, std::string("Vantoro"));
    fill(fPushPlusEnabled, s.PushPlusEnabled, false);
    fill(fPushPlusToken, s.PushPlusToken, std::string());
    fill(fPushPlusTopic, s.PushPlusTopic, std::string());
    fill(fDNDEnabled, s.DNDEnabled, false);
    fill(fDNDStart, s.DNDStart, std::string("22:00"));
    fill(fDNDEnd, s.DNDEnd, std::string("08:00"));
    fill(fScheduledNotifyEnabled, s.ScheduledNotifyEnabled, false);
    fill(fScheduledNotifyTime, s.ScheduledNotifyTime, std::string("09:00"));
    fill(fLANMaxCheckAttempts, s.LANMaxCheckAttempts, std::int64_t{3});
    fill(fLANNotifyCooldownSec, s.LANNotifyCooldownSec, std::int64_t{600});
    fill(fLANFlappingThreshold, s.LANFlappingThreshold, std::int64_t{5});
    fill(fLANFlappingWindowSec, s.LANFlappingWindowSec, std::int64_t{600});
    fill(fLANDeviceAutoRemoveDays, s.LANDeviceAutoRemoveDays, std::int64_t{30});
    fill(fTrafficSamplingEnabled, s.TrafficSamplingEnabled, false);
    fill(fChartTimeLabelInterval, s.ChartTimeLabelInterval, std::int64_t{0});
    fill(fNICRealtimeEnabled, s.NICRealtimeEnabled, false);
    // The refresh and NIC intervals, the site lists, the traffic-sampling
    // interval and the per-app map have no fill: their zero values are not
    // applied. The two lists below are empty when absent.
    return {std::move(s), true};
}

base::Status saveMutableSettings(const std::string& dataDir, const MutableSettings& s) {
    // 0600: the file carries the Bark device key and the PushPlus token.
    return writeJSONFile(joinPath(dataDir, kSettingsFile), ToJSON(s), true, 0600);
}

MutableSettings mutableSettingsOf(const Config& cfg, const ServiceSettings& st) {
    MutableSettings m;
    m.RefreshIntervalSec = std::chrono::duration_cast<std::chrono::seconds>(cfg.RefreshInterval).count();
    m.BroadbandDomesticOnly = cfg.BroadbandDomesticOnly;
    m.DomesticSites = cfg.DomesticSites;
    m.GlobalSites = cfg.GlobalSites;
    m.AlertWebhookURL = st.alertWebhookURL;
    m.BackgroundMonitorEnabled = st.backgroundMonitorEnabled;
    m.BackgroundMonitorIntervalSec = st.backgroundMonitorInterval;
    m.NotificationsEnabled = st.notificationsEnabled;
    m.ClientNotificationEnabled = st.clientNotificationEnabled;
    m.NotifyAbnormalTraffic = st.notifyAbnormalTraffic;
    m.NotifyEgressChange = st.notifyEgressChange;
    m.NotifyConnectivityChange = st.notifyConnectivityChange;
    m.NotifyLANDeviceChange = st.notifyLANDeviceChange;
    m.LANDeviceOfflineAfterSec = st.lanDeviceOfflineAfter;
    m.LANDeviceOnlineAfterSec = st.lanDeviceOnlineAfter;
    m.LANDeviceOfflineNotifyDelaySec = st.lanDeviceOfflineNotifyDelay;
    m.LANDeviceOnlineNotifyDelaySec = st.lanDeviceOnlineNotifyDelay;
    m.AbnormalTrafficThresholdMbps = st.abnormalTrafficThreshold;
    m.BarkEnabled = st.barkEnabled;
    m.BarkServerURL = st.barkServerURL;
    m.BarkDeviceKey = st.barkDeviceKey;
    m.BarkGroup = st.barkGroup;
    m.PushPlusEnabled = st.pushPlusEnabled;
    m.PushPlusToken = st.pushPlusToken;
    m.PushPlusTopic = st.pushPlusTopic;
    m.DNDEnabled = st.dndEnabled;
    m.DNDStart = st.dndStart;
    m.DNDEnd = st.dndEnd;
    m.ScheduledNotifyEnabled = st.scheduledNotifyEnabled;
    m.ScheduledNotifyTime = st.scheduledNotifyTime;
    m.LANMaxCheckAttempts = st.lanMaxCheckAttempts;
    m.LANNotifyCooldownSec = st.lanNotifyCooldownSec;
    m.LANFlappingThreshold = st.lanFlappingThreshold;
    m.LANFlappingWindowSec = st.lanFlappingWindow.count();
    m.LANDeviceAutoRemoveDays = st.lanDeviceAutoRemoveDays;
    m.TrafficSamplingEnabled = st.trafficSamplingEnabled;
    m.TrafficSamplingIntervalSec = st.trafficSamplingInterval;
    m.PerAppSamplingInterval = st.perAppSamplingInterval;
    m.PersistentTrafficBridges = st.persistentTrafficBridges;
    m.ChartTimeLabelInterval = st.chartTimeLabelInterval;
    m.NotificationDeviceIDs = st.notificationDeviceIDs;
    return m;
}

void applyMutableSettingsTo(Config& cfg, ServiceSettings& st, const MutableSettings& in) {
    // A count of seconds too large for a duration is refused like any
    // other unusable value instead of wrapping around.
    if (in.RefreshIntervalSec > 0)
        if (auto d = base::ExactSeconds(in.RefreshIntervalSec))
            cfg.RefreshInterval = *d;
    cfg.BroadbandDomesticOnly = in.BroadbandDomesticOnly;
    if (!in.DomesticSites.empty())
        cfg.DomesticSites = in.DomesticSites;
    if (!in.GlobalSites.empty())
        cfg.GlobalSites = in.GlobalSites;
    st.alertWebhookURL = in.AlertWebhookURL;
    st.backgroundMonitorEnabled = in.BackgroundMonitorEnabled;
    if (in.BackgroundMonitorIntervalSec >= 10)
        st.backgroundMonitorInterval = in.BackgroundMonitorIntervalSec;
    st.notificationsEnabled = in.NotificationsEnabled;
    st.clientNotificationEnabled = in.ClientNotificationEnabled;
    st.notifyAbnormalTraffic = in.NotifyAbnormalTraffic;
    st.notifyEgressChange = in.NotifyEgressChange;
    st.notifyConnectivityChange = in.NotifyConnectivityChange;
    st.notifyLANDeviceChange = in.NotifyLANDeviceChange;
    if (in.LANDeviceOfflineAfterSec >= 10)
        st.lanDeviceOfflineAfter = in.LANDeviceOfflineAfterSec;
    if (in.LANDeviceOnlineAfterSec >= 0)
        st.lanDeviceOnlineAfter = in.LANDeviceOnlineAfterSec;
    if (in.LANDeviceOfflineNotifyDelaySec >= 0)
        st.lanDeviceOfflineNotifyDelay = in.LANDeviceOfflineNotifyDelaySec;
    if (in.LANDeviceOnlineNotifyDelaySec >= 0)
        st.lanDeviceOnlineNotifyDelay = in.LANDeviceOnlineNotifyDelaySec;
    if (in.AbnormalTrafficThresholdMbps > 0)
        st.abnormalTrafficThreshold = in.AbnormalTrafficThresholdMbps;
    st.barkEnabled = in.BarkEnabled;
    st.barkServerURL = std::string(trimSpace(in.BarkServerURL));
    st.barkDeviceKey = std::string(trimSpace(in.BarkDeviceKey));
    st.barkGroup = std::string(trimSpace(in.BarkGroup));
    st.pushPlusEnabled = in.PushPlusEnabled;
    st.pushPlusToken = std::string(trimSpace(in.PushPlusToken));
    st.pushPlusTopic = std::string(trimSpace(in.PushPlusTopic));
    st.dndEnabled = in.DNDEnabled;
    st.dndStart = normalizeHHMM(in.DNDStart, "22:00");
    st.dndEnd = normalizeHHMM(in.DNDEnd, "08:00");
    st.scheduledNotifyEnabled = in.ScheduledNotifyEnabled;
    st.scheduledNotifyTime = normalizeHHMM(in.ScheduledNotifyTime, "09:00");
    if (in.LANMaxCheckAttempts > 0)
        st.lanMaxCheckAttempts = in.LANMaxCheckAttempts;
    if (in.LANNotifyCooldownSec >= 60)
        st.lanNotifyCooldownSec = in.LANNotifyCooldownSec;
    if (in.LANFlappingThreshold >= 3)
        st.lanFlappingThreshold = in.LANFlappingThreshold;
    if (in.LANFlappingWindowSec >= 60 && base::ExactSeconds(in.LANFlappingWindowSec))
        st.lanFlappingWindow = std::chrono::seconds(in.LANFlappingWindowSec);
    st.lanDeviceAutoRemoveDays = in.LANDeviceAutoRemoveDays;
    st.trafficSamplingEnabled = in.TrafficSamplingEnabled;
    if (in.TrafficSamplingIntervalSec >= 5)
        st.trafficSamplingInterval = in.TrafficSamplingIntervalSec;
    if (in.PerAppSamplingInterval)
        st.perAppSamplingInterval = *in.PerAppSamplingInterval;
    st.persistentTrafficBridges = in.PersistentTrafficBridges;
    st.chartTimeLabelInterval = in.ChartTimeLabelInterval;
    st.notificationDeviceIDs = in.NotificationDeviceIDs;

    // With notifications on, some channel must carry them: client devices
    // stand in when Bark is off (PushPlus does not count).
    if (st.notificationsEnabled && !st.barkEnabled && !st.clientNotificationEnabled)
        st.clientNotificationEnabled = true;
}

}  // namespace probe
