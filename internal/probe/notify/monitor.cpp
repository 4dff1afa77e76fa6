/*
 * Drives two background loops: one refreshes the network summary at the configured interval and
 * pushes notices about what changed, the other looks for the minute of the daily summary. The free
 * functions build notices and limits from their arguments alone, while the class supplies
 * settings, clocks and remembered state. A tick goes from refresh through the rules and the
 * optional LAN scan to the webhook alerts. State shared between steps is read and replaced under
 * mu_, and the callbacks in opts_ are called with that lock released.
 */
#include "probe/notify/monitor.hpp"

#include <fmt/format.h>

#include <limits>

#include "probe/core/notice.hpp"
#include "probe/notify/notify.hpp"

namespace probe {

// A status not listed here, the empty one included, is returned unchanged.
std::string statusText(std::string_view status) {
    if (status == "ok")
        return "正常";
    if (status == "down")
        return "故障";
    if (status == "unknown")
        return "未知";
    if (status == "degraded")
        return "降级";
    return std::string(status);
}

// Intervals below 10 s, zero and negative ones included, become 60 s and not 10: 9 gives 60, 10
// stays 10.
base::Clock::duration monitorWait(std::int64_t intervalSec) {
    return base::SaturatedSeconds(intervalSec < 10 ? 60 : intervalSec);
}

// Compares two successive summaries only. An address that goes from A to empty to B gives no
// notice, because each of the two steps has an empty side; the webhook check in alertState
// remembers A and does report it.
std::vector<Notice> egressChangeNotices(const Summary& prev, const Summary& next, const std::string& at) {
    std::vector<Notice> out;
    const auto& a = prev.NetworkInfo;
    const auto& b = next.NetworkInfo;
    if (!a.EgressIPv4.empty() && !b.EgressIPv4.empty() && a.EgressIPv4 != b.EgressIPv4)
        out.push_back(makeNotice(
            NoticeKind::EgressIPv4Changed, "出口 IPv4 发生变化",
            fmt::format("公网出口 IPv4 地址已变更，可能存在网络切换或运营商分配变化。\n\n原地址：{}\n新地址：{}"
                        "\n检测时间：{}",
                        a.EgressIPv4, b.EgressIPv4, at)));
    if (!a.EgressIPv6.empty() && !b.EgressIPv6.empty() && a.EgressIPv6 != b.EgressIPv6)
        out.push_back(makeNotice(NoticeKind::EgressIPv6Changed, "出口 IPv6 发生变化",
                                 fmt::format("公网出口 IPv6 地址已变更。\n\n原地址：{}\n新地址：{}\n检测时间：{}",
                                             a.EgressIPv6, b.EgressIPv6, at)));
    return out;
}

std::optional<Notice> connectivityChangeNotice(const std::string& prev, const std::string& next,
                                               const std::string& at) {
    // An empty status means there is nothing to compare, so it counts neither as an outage nor as
    // a recovery.
    if (prev.empty() || next.empty() || prev == next)
        return std::nullopt;
    auto severity = NoticeSeverity::Info;
    std::string title, lead;
    // Tested first, so a change to down from whatever earlier status is the one that warns; the
    // other two branches stay at Info.
    if (next == "down") {
        severity = NoticeSeverity::Warn;
        title = "全球互联已断开";
        lead = "国际互联连通性检测失败，可能存在网络故障或 DNS 问题。";
    } else if (prev == "down" && next == "ok") {
        title = "全球互联已恢复";
        lead = "国际互联连通性已恢复正常。";
    } else {
        // Takes the remaining changes, for example down to degraded, which is not yet a recovery,
        // or ok to unknown.
        title = "全球互联状态更新";
        lead = fmt::format("互联状态从「{}」变为「{}」。", statusText(prev), statusText(next));
    }
    return makeNotice(
        NoticeKind::GlobalConnectivityChanged, severity, std::move(title),
        fmt::format("{}\n\n状态变化：{} → {}\n检测时间：{}", lead, statusText(prev), statusText(next), at));
}

// With no interface up, the result is a default trafficPick. The found flag lets the first
// interface that is up be chosen even when it is idle, and the strict comparison keeps the earlier
// one on a tie.
trafficPick busiestUpInterface(const RealtimeNetStats& s) {
    trafficPick best;
    bool found = false;
    for (const auto& n : s.NICs) {
        if (n.OperState != "up")
            continue;
        trafficPick p{n.Name, n.RxBps, n.TxBps};
        if (!found || p.total() > best.total()) {
            best = p;
            found = true;
        }
    }
    return best;
}

// Zero or less selects 100 Mbps. The notice text uses this too, so it shows the threshold that was
// really applied.
std::int64_t effectiveTrafficThreshold(std::int64_t thresholdMbps) {
    return thresholdMbps <= 0 ? 100 : thresholdMbps;
}

// Converts megabits to bytes per second: 100 Mbps is 100 * 1000000 / 8 = 12500000.
std::int64_t trafficLimitBps(std::int64_t thresholdMbps) {
    std::int64_t t = effectiveTrafficThreshold(thresholdMbps);
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // Multiplying comes before dividing, so the product has to fit in 64 bits; a larger threshold
    // becomes the highest possible limit instead of overflowing.
    if (t > kMax / 1000000)
        return kMax;
    return t * 1000000 / 8;
}

Notice abnormalTrafficNotice(const trafficPick& p, std::int64_t thresholdMbps, const std::string& at) {
    // The reverse of trafficLimitBps(), in floating point: 12500000 bytes per second prints as
    // 100.00.
    auto mbps = [](std::int64_t bps) { return static_cast<double>(bps) * 8 / 1000 / 1000; };
    return makeNotice(
        NoticeKind::AbnormalTraffic, "检测到异常流量",
        fmt::format("网卡「{}」流量超过设定阈值，可能存在大文件传输、备份或异常占用。\n\n当前速率：{:.2f} Mbps（↓ "
                    "{:.2f} / ↑ {:.2f}）\n告警阈值：{} Mbps\n检测时间：{}",
                    p.Name, mbps(p.total()), mbps(p.RxBps), mbps(p.TxBps), effectiveTrafficThreshold(thresholdMbps),
                    at));
}

// Lines without a value are left out: connectivity until the summary is ready, and each address
// while it is empty. The LAN line is always present.
std::string scheduledSummaryBody(const Summary& s, const LANDeviceSnapshot& lan, const std::string& at) {
    std::string body = fmt::format("📅 {}\n\n", at);
    if (s.Ready)
        body += fmt::format("🌐 全球互联：{}\n", statusText(s.WebsiteConnectivity.GlobalStatus));
    if (!s.NetworkInfo.EgressIPv4.empty())
        body += fmt::format("🔗 出口 IPv4：{}\n", s.NetworkInfo.EgressIPv4);
    if (!s.NetworkInfo.EgressIPv6.empty())
        body += fmt::format("🔗 出口 IPv6：{}\n", s.NetworkInfo.EgressIPv6);
    body += fmt::format("\n📱 局域网设备：{} 在线 / {} 离线", lan.Online, lan.Offline);
    return body;
}

// The first ten characters of the timestamp are its date, which serves as the key for sending once
// a day.
std::string localDateAt(std::time_t t) {
    return localTimestampAt(t).substr(0, 10);
}

// The monitor itself: the loops and the steps that read settings and state.

backgroundMonitor::backgroundMonitor(backgroundMonitorOptions opts)
    : opts_(std::move(opts)),
      monitorLoop_("bg-monitor", [this] { return monitorStep(); }),
      scheduledLoop_("daily-summary",
                     [this] {
                         checkScheduledSummary();
                         // The same wait follows whether or not a summary was sent; the date check
                         // prevents a second one.
                         return base::Loop::Next{kScheduledCheckEvery, false};
                     },
                     {kScheduledCheckEvery, false}) {}

void backgroundMonitor::startMonitor() {
    monitorLoop_.Start();
}

void backgroundMonitor::startScheduled() {
    scheduledLoop_.Start();
}

// Both loops are asked to end before either is stopped, so the second is already winding down
// while the first is dealt with.
void backgroundMonitor::stop() {
    monitorLoop_.RequestStop();
    scheduledLoop_.RequestStop();
    monitorLoop_.Stop();
    scheduledLoop_.Stop();
}

base::Loop::Next backgroundMonitor::monitorStepForTest() {
    return monitorLoop_.StepForTest();
}

// A steady clock by default, so that setting the system time does not shift the spacing of the
// probes.
std::chrono::steady_clock::time_point backgroundMonitor::monitorNow() const {
    return opts_.monitorClock ? opts_.monitorClock() : std::chrono::steady_clock::now();
}

// Calendar time, since the schedule is a time of day.
std::time_t backgroundMonitor::scheduleNow() const {
    return opts_.scheduleClock ? opts_.scheduleClock() : std::time(nullptr);
}

// Needed after the monitor is switched on, because a disabled step sleeps with no time limit.
void backgroundMonitor::wake() {
    monitorLoop_.Wake();
}

base::Loop::Next backgroundMonitor::monitorStep() {
    MutableSettings cur = opts_.settings();
    if (!cur.BackgroundMonitorEnabled)
        return {std::nullopt, true};  // switched off: asleep until the settings change
    tick();
    // A settings change does not cut the wait short: a new interval counts
    // from the next tick.
    return {monitorWait(cur.BackgroundMonitorIntervalSec), false};
}

void backgroundMonitor::tick() {
    MutableSettings cur = opts_.settings();
    // The deadline equals the wait between ticks, so a refresh or scan that heeds the context does
    // not run on past one interval.
    auto [ctx, cancel] = base::WithTimeout(opts_.lifetime, monitorWait(cur.BackgroundMonitorIntervalSec));
    base::CancelGuard release(cancel);

    auto now = monitorNow();
    bool probing = false;
    {
        std::lock_guard lk(mu_);
        // Due on the first tick and then once kMonitorProbeEvery has passed; ticks in between
        // refresh without probing. The time is stored before the probe runs, so a failed probe
        // also waits for the next turn.
        probing = !state_.lastConnectivityProbe || now - *state_.lastConnectivityProbe >= kMonitorProbeEvery;
        if (probing)
            state_.lastConnectivityProbe = now;
    }
    // Has to precede the refresh, which should look the address up after the clearing.
    if (probing && cur.NotifyEgressChange)
        opts_.clearPublicIP();
    // Published as it is stored: a stream that subscribes during the rules
    // or the LAN scan (seconds) neither gets it twice nor misses it.
    Summary copy = opts_.refresh(ctx, probing);
    evaluateRules(copy);
    if (cur.NotifyLANDeviceChange)
        opts_.scanLAN(ctx);
    // Runs whatever the notification switches say, on the same summary that the rules saw.
    opts_.checkAlerts(copy);
}

void backgroundMonitor::evaluateRules(const Summary& s) {
    MutableSettings cur = opts_.settings();
    bool baseline = false;
    Summary prev;
    {
        // Taking the old summary and storing the new one happen in one locked step and before the
        // switches are looked at. A rule turned on later therefore compares with the latest
        // summary and not with one from before it was turned off.
        std::lock_guard lk(mu_);
        baseline = state_.monitorBaselineReady;
        prev = std::move(state_.monitorLastSummary);
        state_.monitorBaselineReady = true;
        state_.monitorLastSummary = s;
    }
    // The first summary is only remembered, and the traffic rule is skipped with the others on
    // that round.
    if (!baseline)
        return;
    std::string at = localTimestamp();
    auto push = [this](const Notice& n) { opts_.push(n.Kind, n.Severity, n.Title, n.Body); };
    if (cur.NotifyEgressChange)
        for (const auto& n : egressChangeNotices(prev, s, at))
            push(n);
    if (cur.NotifyConnectivityChange)
        if (auto n =
                connectivityChangeNotice(prev.WebsiteConnectivity.GlobalStatus, s.WebsiteConnectivity.GlobalStatus, at))
            push(*n);
    // While this is off no sample is taken here, and monitorTrafficHigh keeps its last value.
    if (cur.NotifyAbnormalTraffic)
        evaluateTraffic(cur.AbnormalTrafficThresholdMbps);
}

void backgroundMonitor::evaluateTraffic(std::int64_t thresholdMbps) {
    // Taking the sample also publishes it on the NIC feed.
    applyTrafficSample(thresholdMbps, opts_.sampleNICs());
}

void backgroundMonitor::applyTrafficSample(std::int64_t thresholdMbps, const RealtimeNetStats& sample) {
    auto pick = busiestUpInterface(sample);
    // Reaching the limit exactly counts as high: with a threshold of 100 that is 12500000, while
    // 12499999 is still below.
    bool high = pick.total() >= trafficLimitBps(thresholdMbps);
    bool wasHigh = false;
    {
        // Reading the old flag and storing the new one under one lock lets a single evaluation see
        // the rise.
        std::lock_guard lk(mu_);
        wasHigh = state_.monitorTrafficHigh;
        state_.monitorTrafficHigh = high;
    }
    // Once per rise through the limit; an evaluation below re-arms it.
    if (high && !wasHigh) {
        auto n = abnormalTrafficNotice(pick, thresholdMbps, localTimestamp());
        opts_.push(n.Kind, n.Severity, n.Title, n.Body);
    }
}

// Returns true only when this call sent the summary. The time must equal the set text to the
// minute, so a minute in which no check ran is not made up for later that day.
bool backgroundMonitor::checkScheduledSummary() {
    std::time_t now = scheduleNow();
    MutableSettings cur = opts_.settings();
    const std::string& at = cur.ScheduledNotifyTime;
    if (!cur.ScheduledNotifyEnabled || !cur.NotificationsEnabled || at.empty() || currentHHMM(now) != at)
        return false;
    std::string today = localDateAt(now);
    {
        std::lock_guard lk(mu_);
        // Several checks can fall within the same minute, and the stored date stops all but the
        // first. It also means that moving the time to later on a day already served sends nothing
        // more until the next day.
        if (state_.scheduledLastDate == today)
            return false;
        state_.scheduledLastDate = today;
    }
    // Counted as sent whatever the hub then does with it (quiet hours).
    sendScheduledSummary();
    return true;
}

// Asks for the summary through opts_.summary() and starts no refresh of its own. The time in the
// body comes from the schedule clock, so it agrees with the clock that triggered the sending.
void backgroundMonitor::sendScheduledSummary() {
    Summary s = opts_.summary();
    LANDeviceSnapshot lan = opts_.lanDevices();
    auto n = makeNotice(NoticeKind::ScheduledSummary, "Vantoro 每日网络摘要",
                        scheduledSummaryBody(s, lan, localTimestampAt(scheduleNow())));
    opts_.push(n.Kind, n.Severity, n.Title, n.Body);
}

}  // namespace probe
