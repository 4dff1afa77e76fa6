// The JSON form of the records the event feeds carry.
#include "probe/core/events.hpp"

namespace probe {

namespace {

// Builds an array even for an empty input, which gives [] and not null. Both callers test for
// emptiness first, so in their output an empty list has no key at all.
base::Json stringList(const std::vector<std::string>& v) {
    base::Json a = base::Json::array();
    for (const auto& s : v)
        a.push_back(s);
    return a;
}

// A list written as null when it holds nothing.
template <typename T>
base::Json listOrNull(const std::vector<T>& v) {
    // The empty case has to return before the array is made, because an array without items would
    // be written as [] where readers of these feeds get null.
    if (v.empty())
        return nullptr;
    base::Json a = base::Json::array();
    for (const auto& item : v)
        a.push_back(ToJSON(item));
    return a;
}

// Does the same as listOrNull without the null case. Its callers skip the key when the vector is
// empty, so a null could not arise there.
template <typename T>
base::Json list(const std::vector<T>& v) {
    base::Json a = base::Json::array();
    for (const auto& item : v)
        a.push_back(ToJSON(item));
    return a;
}

}  // namespace

// Keys come out in the order they are assigned here, and the test compares the whole text, so
// moving a line changes the output.
base::Json ToJSON(const NotificationEvent& v) {
    base::Json j = base::Json::object();
    j["id"] = v.ID;
    j["kind"] = v.Kind;
    j["severity"] = v.Severity;
    j["title"] = v.Title;
    j["body"] = v.Body;
    if (!v.DeeplinkURL.empty())
        j["deeplink_url"] = v.DeeplinkURL;
    j["created_at"] = v.CreatedAt;
    return j;
}

// No field is optional here: a rate of 0 or a false "present" is still written, so a reader can
// count on all eight keys.
base::Json ToJSON(const NICThroughput& v) {
    base::Json j = base::Json::object();
    j["name"] = v.Name;
    j["present"] = v.Present;
    j["oper_state"] = v.OperState;
    j["rx_bps"] = v.RxBps;
    j["tx_bps"] = v.TxBps;
    j["rx_total"] = v.RxTotal;
    j["tx_total"] = v.TxTotal;
    j["timestamp"] = v.Timestamp;
    return j;
}

base::Json ToJSON(const RealtimeNetStats& v) {
    base::Json j = base::Json::object();
    j["timestamp"] = v.Timestamp;
    j["nics"] = listOrNull(v.NICs);
    return j;
}

base::Json ToJSON(const LANDevice& v) {
    base::Json j = base::Json::object();
    j["ip"] = v.IP;
    // An empty optional field loses its key instead of appearing as "" or []; ip, mac, status,
    // first_seen and last_seen are written even when empty.
    if (!v.IPv6.empty())
        j["ipv6"] = stringList(v.IPv6);
    j["mac"] = v.MAC;
    if (!v.Hostname.empty())
        j["hostname"] = v.Hostname;
    if (!v.Note.empty())
        j["note"] = v.Note;
    if (!v.Interface.empty())
        j["interface"] = v.Interface;
    if (!v.VendorHint.empty())
        j["vendor_hint"] = v.VendorHint;
    if (!v.Reachability.empty())
        j["reachability"] = v.Reachability;
    if (!v.DetectionMethods.empty())
        j["detection_methods"] = stringList(v.DetectionMethods);
    j["status"] = v.Status;
    j["first_seen"] = v.FirstSeen;
    j["last_seen"] = v.LastSeen;
    if (!v.LastChanged.empty())
        j["last_changed"] = v.LastChanged;
    if (!v.LastNotified.empty())
        j["last_notified"] = v.LastNotified;
    if (!v.NotifyState.empty())
        j["notify_state"] = v.NotifyState;
    // A miss count of 0 is left out, while seen_count below is written even at 0.
    if (v.MissCount != 0)
        j["miss_count"] = v.MissCount;
    j["seen_count"] = v.SeenCount;
    // The four flags are written only when true, so for a reader a missing key means false.
    if (v.NewDevice)
        j["new_device"] = true;
    if (v.Ignored)
        j["ignored"] = true;
    if (v.Pinned)
        j["pinned"] = true;
    if (v.Known)
        j["known"] = true;
    return j;
}

base::Json ToJSON(const LANScanNetwork& v) {
    base::Json j = base::Json::object();
    j["interface"] = v.Interface;
    j["cidr"] = v.CIDR;
    j["scanned"] = v.Scanned;
    if (v.Skipped)
        j["skipped"] = true;
    if (!v.Reason.empty())
        j["reason"] = v.Reason;
    if (!v.LinkType.empty())
        j["link_type"] = v.LinkType;
    if (!v.LinkLabel.empty())
        j["link_label"] = v.LinkLabel;
    // Written for both values, unlike "skipped" above: a link that is down shows as false and not
    // as a missing key.
    j["link_up"] = v.LinkUp;
    if (!v.OperState.empty())
        j["oper_state"] = v.OperState;
    return j;
}

base::Json ToJSON(const LANDeviceSnapshot& v) {
    base::Json j = base::Json::object();
    j["generated_at"] = v.GeneratedAt;
    // Devices and networks keep their keys and turn null when empty, while the three lists between
    // them drop theirs.
    j["devices"] = listOrNull(v.Devices);
    if (!v.IgnoredDevices.empty())
        j["ignored_devices"] = list(v.IgnoredDevices);
    if (!v.PinnedDevices.empty())
        j["pinned_devices"] = list(v.PinnedDevices);
    if (!v.UnknownDevices.empty())
        j["unknown_devices"] = list(v.UnknownDevices);
    j["networks"] = listOrNull(v.Networks);
    // The four counts are copied as given and not worked out from the lists, so whoever fills the
    // snapshot must keep them in step with it.
    j["online"] = v.Online;
    j["offline"] = v.Offline;
    j["new_count"] = v.NewCount;
    j["unknown"] = v.Unknown;
    if (!v.Note.empty())
        j["note"] = v.Note;
    return j;
}

}  // namespace probe
