#pragma once
// The notification hub wired as the service wires it, for this folder's
// tests: the settings that the test changes, read as copies, the
// notification feed, the hub's clock, and tasks and a lifetime of its own.
// Named after the operations the checks read.
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/sync.hpp"
#include "probe/core/config.hpp"
#include "probe/core/feeds.hpp"
#include "probe/core/settings.hpp"
#include "probe/core/settings_fakes.hpp"
#include "probe/notify/notify.hpp"

namespace hubrig {

struct Wired {
    settingsfakes::Settings settings;
    base::TaskGroup tasks;
    std::pair<base::ContextPtr, base::CancelFunc> life = base::WithCancel(base::Context::Background());
    probe::eventFeeds feeds_;
    probe::notificationHub hub;
    std::once_flag closeOnce;

    explicit Wired(const probe::Config& c, std::function<std::time_t()> clock = {})
        : hub(tasks, life.first, options(std::move(clock))) {
        settings.cfg = c;
    }
    ~Wired() {
        Close();
        tasks.Wait();
    }
    Wired(const Wired&) = delete;
    Wired& operator=(const Wired&) = delete;

    probe::notificationHubOptions options(std::function<std::time_t()> clock) {
        probe::notificationHubOptions o;
        o.now = std::move(clock);
        o.settings = [this] { return settingsCopy(); };
        o.publish = [this](const probe::NotificationEvent& e) { feeds_.notifications.Broadcast(e); };
        return o;
    }

    probe::MutableSettings settingsCopy() const {
        return settings.read([](const probe::MutableSettings& st) { return st; });
    }
    // The lifetime ends first, so a delivery under way returns soon.
    void Close() {
        std::call_once(closeOnce, [this] {
            life.second();
            hub.Close();
        });
    }

    void pushNotification(const std::string& kind, const std::string& severity, const std::string& title,
                          const std::string& body) {
        hub.push(kind, severity, title, body);
    }
    std::vector<probe::NotificationEvent> GetNotificationEvents(std::int64_t sinceID) const {
        return hub.since(sinceID);
    }
    base::Status TestBarkNotification() { return hub.testBark(); }
    base::Status TestPushPlusNotification() { return hub.testPushPlus(); }
    base::Feed<probe::NotificationEvent>::Subscription SubscribeNotifications() {
        return feeds_.notifications.Subscribe();
    }
    probe::eventFeeds& feedsForTest() { return feeds_; }
    probe::notificationHub& notificationsForTest() { return hub; }
};

}  // namespace hubrig
