#include "probe/notify/monitor.hpp"

#include <fmt/format.h>

#include <limits>

#include "logger/logger.hpp"
#include "probe/core/service.hpp"
#include "probe/notify/alert.hpp"
#include "probe/notify/notify.hpp"

namespace probe {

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

base::Clock::duration monitorWait(std::int64_t intervalSec) {
    return base::SaturatedSeconds(intervalSec < 10 ? 60 : intervalSec);
}

std::vector<LANNotice> egressChangeNotices(const Summary& prev, const Summary& next, const std::string& at) {
    std::vector<LANNotice> out;
    const auto& a = prev.NetworkInfo;
    const auto& b = next.NetworkInfo;
    if (!a.EgressIPv4.empty() && !b.EgressIPv4.empty() && a.EgressIPv4 != b.EgressIPv4)
        out.push_back(
            {std::string(kindEgressIPv4Changed), "warn", "出口 IPv4 发生变化",
             fmt::format("公网出口 IPv4 地址已变更，可能存在网络切换或运营商分配变化。\n\n原地址：{}\n新地址：{}"
                         "\n检测时间：{}",
                         a.EgressIPv4, b.EgressIPv4, at)});
    if (!a.EgressIPv6.empty() && !b.EgressIPv6.empty() && a.EgressIPv6 != b.EgressIPv6)
        out.push_back({std::string(kindEgressIPv6Changed), "warn", "出口 IPv6 发生变化",
                       fmt::format("公网出口 IPv6 地址已变更。\n\n原地址：{}\n新地址：{}\n检测时间：{}", a.EgressIPv6,
                                   b.EgressIPv6, at)});
    return out;
}

std::optional<LANNotice> connectivityChangeNotice(const std::string& prev, const std::string& next,
                                                  const std::string& at) {
    if (prev.empty() || next.empty() || prev == next)
        return std::nullopt;
    LANNotice n;
    n.Kind = std::string(kindGlobalConnectivityChanged);
    std::string lead;
    if (next == "down") {
        n.Severity = "warn";
        n.Title = "全球互联已断开";
        lead = "国际互联连通性检测失败，可能存在网络故障或 DNS 问题。";
    } else if (prev == "down" && next == "ok") {
        n.Severity = "info";
        n.Title = "全球互联已恢复";
        lead = "国际互联连通性已恢复正常。";
    } else {
        n.Severity = "info";
        n.Title = "全球互联状态更新";
        lead = fmt::format("互联状态从「{}」变为「{}」。", statusText(prev), statusText(next));
    }
    n.Body = fmt::format("{}\n\n状态变化：{} → {}\n检测时间：{}", lead, statusText(prev), statusText(next), at);
    return n;
}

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

std::int64_t effectiveTrafficThreshold(std::int64_t thresholdMbps) {
    return thresholdMbps <= 0 ? 100 : thresholdMbps;
}

std::int64_t trafficLimitBps(std::int64_t thresholdMbps) {
    std::int64_t t = effectiveTrafficThreshold(thresholdMbps);
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    if (t > kMax / 1000000)
        return kMax;
    return t * 1000000 / 8;
}

LANNotice abnormalTrafficNotice(const trafficPick& p, std::int64_t thresholdMbps, const std::string& at) {
    auto mbps = [](std::int64_t bps) { return static_cast<double>(bps) * 8 / 1000 / 1000; };
    return {std::string(kindAbnormalTraffic), "warn", "检测到异常流量",
            fmt::format("网卡「{}」流量超过设定阈值，可能存在大文件传输、备份或异常占用。\n\n当前速率：{:.2f} Mbps（↓ "
                        "{:.2f} / ↑ {:.2f}）\n告警阈值：{} Mbps\n检测时间：{}",
                        p.Name, mbps(p.total()), mbps(p.RxBps), mbps(p.TxBps), effectiveTrafficThreshold(thresholdMbps),
                        at)};
}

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

std::string localDateAt(std::time_t t) {
    return localTimestampAt(t).substr(0, 10);
}

// The service's side: the loops and the steps that read settings and state.

std::chrono::steady_clock::time_point Service::monitorNow() const {
    return monitorClock ? monitorClock() : std::chrono::steady_clock::now();
}

std::time_t Service::scheduleNow() const {
    return scheduleClock ? scheduleClock() : std::time(nullptr);
}

void Service::wakeBackgroundMonitor() {
    if (monitorWake_)
        monitorWake_->notify();
}

void Service::startBackgroundMonitor() {
    startLoop("background monitor", true, [this](Loop& l) {
        auto* wake = monitorWake_.get();
        l.stop.OnClose([wake] { wake->stop(); });
        while (!l.stop.Closed()) {
            bool on = false;
            std::int64_t interval = 60;
            {
                std::shared_lock lk(mu_);
                on = settings_.backgroundMonitorEnabled;
                interval = settings_.backgroundMonitorInterval;
            }
            if (on) {
                runBackgroundMonitorTick();
                // A settings change does not cut the wait short: a new
                // interval counts from the next tick.
                if (l.stop.WaitFor(monitorWait(interval)))
                    return;
            } else if (!wake->wait(std::nullopt)) {
                // Switched off, it sleeps until the settings change.
                return;
            }
        }
    });
}

void Service::runBackgroundMonitorTick() {
    std::int64_t interval = 60;
    Duration refreshInterval;
    {
        std::shared_lock lk(mu_);
        interval = settings_.backgroundMonitorInterval;
        refreshInterval = cfg_.RefreshInterval;
    }
    auto [ctx, cancel] = base::WithTimeout(backgroundCtx(), monitorWait(interval));
    base::CancelGuard release(cancel);

    auto now = monitorNow();
    bool egressRule = false, lanRule = false, probing = false;
    {
        std::shared_lock lk(mu_);
        egressRule = settings_.notifyEgressChange;
        lanRule = settings_.notifyLANDeviceChange;
        probing = !monitor_.lastConnectivityProbe || now - *monitor_.lastConnectivityProbe >= kMonitorProbeEvery;
    }
    if (probing) {
        {
            std::unique_lock lk(mu_);
            monitor_.lastConnectivityProbe = now;
        }
        if (egressRule)
            ClearPublicIPCache();
    }
    auto collected = collectFastSummaryConditional(ctx, probing);
    Summary copy = storeCollectedSummary(std::move(collected.value()), refreshInterval);
    recordTimeseries(copy);
    evaluateNotificationRules(copy);
    if (lanRule)
        scanLANDevices(ctx, true);
    alert->check(copy);
    // The LAN scan above can take seconds, too long to hold the publication
    // lock from the store; a stream that subscribed meanwhile may see this
    // summary twice, which its readers take in their stride.
    std::lock_guard publish(summaryPublishMu_);
    broadcast(copy);
}

void Service::evaluateNotificationRules(const Summary& s) {
    bool baseline = false, egressRule = false, connRule = false, trafficRule = false;
    std::int64_t threshold = 100;
    Summary prev;
    {
        std::unique_lock lk(mu_);
        baseline = monitor_.monitorBaselineReady;
        prev = std::move(monitor_.monitorLastSummary);
        threshold = settings_.abnormalTrafficThreshold;
        egressRule = settings_.notifyEgressChange;
        connRule = settings_.notifyConnectivityChange;
        trafficRule = settings_.notifyAbnormalTraffic;
        monitor_.monitorBaselineReady = true;
        monitor_.monitorLastSummary = s;
    }
    if (!baseline)
        return;
    std::string at = localTimestamp();
    auto push = [this](const LANNotice& n) { pushNotification(n.Kind, n.Severity, n.Title, n.Body); };
    if (egressRule)
        for (const auto& n : egressChangeNotices(prev, s, at))
            push(n);
    if (connRule)
        if (auto n =
                connectivityChangeNotice(prev.WebsiteConnectivity.GlobalStatus, s.WebsiteConnectivity.GlobalStatus, at))
            push(*n);
    if (trafficRule)
        evaluateTrafficNotification(threshold);
}

void Service::evaluateTrafficNotification(std::int64_t thresholdMbps) {
    // Taking the sample also publishes it on the NIC feed.
    applyTrafficSample(thresholdMbps, nicStats().sampleAndSnapshot());
}

void Service::applyTrafficSample(std::int64_t thresholdMbps, const RealtimeNetStats& sample) {
    auto pick = busiestUpInterface(sample);
    bool high = pick.total() >= trafficLimitBps(thresholdMbps);
    bool wasHigh = false;
    {
        std::unique_lock lk(mu_);
        wasHigh = monitor_.monitorTrafficHigh;
        monitor_.monitorTrafficHigh = high;
    }
    // Once per rise through the limit; an evaluation below re-arms it.
    if (high && !wasHigh) {
        auto n = abnormalTrafficNotice(pick, thresholdMbps, localTimestamp());
        pushNotification(n.Kind, n.Severity, n.Title, n.Body);
    }
}

void Service::startScheduledNotifier() {
    startLoop("scheduled summary", false, [this](Loop& l) {
        auto next = std::chrono::steady_clock::now() + kScheduledCheckEvery;
        while (!l.stop.WaitFor(next - std::chrono::steady_clock::now())) {
            checkScheduledSummary();
            next += kScheduledCheckEvery;
        }
    });
}

bool Service::checkScheduledSummary() {
    std::time_t now = scheduleNow();
    bool enabled = false, notifications = false;
    std::string at;
    {
        std::shared_lock lk(mu_);
        enabled = settings_.scheduledNotifyEnabled;
        notifications = settings_.notificationsEnabled;
        at = settings_.scheduledNotifyTime;
    }
    if (!enabled || !notifications || at.empty() || currentHHMM(now) != at)
        return false;
    std::string today = localDateAt(now);
    {
        std::unique_lock lk(mu_);
        if (monitor_.scheduledLastDate == today)
            return false;
        monitor_.scheduledLastDate = today;
    }
    // Counted as sent whatever the hub then does with it (quiet hours).
    sendScheduledSummary();
    return true;
}

void Service::sendScheduledSummary() {
    Summary s = GetSummary();
    LANDeviceSnapshot lan = GetLANDevices();
    pushNotification(std::string(kindScheduledSummary), "info", "Vantoro 每日网络摘要",
                     scheduledSummaryBody(s, lan, localTimestampAt(scheduleNow())));
}

}  // namespace probe
