#pragma once
// The notification hub: the ring of the newest events, the pushes to Bark
// and PushPlus and the per-channel queues their deliveries run from. The service
// owns one hub; producers reach it through its push.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/httpclient.hpp"
#include "base/sync.hpp"
#include "probe/core/events.hpp"
#include "probe/core/settings.hpp"

namespace probe {

// The local time of day of t as "HH:MM".
std::string currentHHMM(std::time_t t);
// Whether the local time of day of now lies in [start, end), both "HH:MM";
// a start later than the end spans midnight, equal ones are no period.
bool isWithinDNDPeriod(std::string_view start, std::string_view end, std::time_t now = std::time(nullptr));

std::string barkLevel(std::string_view severity);
std::string barkSound(std::string_view severity);
// The push address: the server (https:// put in front when it names no
// scheme), its path without a trailing "/push", then "/" and the key as one
// escaped segment.
base::Result<std::string> buildBarkEndpoint(std::string_view serverURL, std::string_view deviceKey);

// One push each, within 5 s of ctx. Their error texts never hold the key or
// the token.
base::Status sendBarkNotification(httpc::Client& client, const base::ContextPtr& ctx, const std::string& serverURL,
                                  const std::string& deviceKey, const std::string& group, const NotificationEvent& e);
base::Status sendPushPlusNotification(httpc::Client& client, const base::ContextPtr& ctx, const std::string& token,
                                      const std::string& topic, const NotificationEvent& e);

// The outside channels; each has its own delivery queue and workers.
enum class deliveryChannel { bark, pushPlus, clientDevices };
inline constexpr std::size_t kDeliveryChannels = 3;

// What the hub takes from the rest of the service.
struct notificationHubOptions {
    // A copy of the settings in force: the switch, the quiet hours and the channels.
    std::function<MutableSettings()> settings;
    // Offers a kept notification on the notification feed.
    std::function<void(const NotificationEvent&)> publish;
    // The clock of the quiet hours and of the time stamps; empty: the system's.
    std::function<std::time_t()> now;
};

// The hub's state. The ring and its counter are under notificationMu; the
// delivery queues have a lock of their own. Neither is held during a delivery.
class notificationHub {
public:
    static constexpr std::size_t kRingSize = 100;
    // Per channel, so that a slow or dead channel never delays or drops
    // another one's deliveries.
    static constexpr std::size_t kWorkersPerChannel = 4;
    static constexpr std::size_t kMaxPendingPerChannel = 1024;

    // Workers are tasks of tasks; every delivery's context is a child of lifetime.
    notificationHub(base::TaskGroup& tasks, base::ContextPtr lifetime, notificationHubOptions opts);
    notificationHub(const notificationHub&) = delete;
    notificationHub& operator=(const notificationHub&) = delete;

    // The only way in: dropped while notifications are off or quiet hours
    // run, else kept in the ring, offered on the feed and delivered on each
    // enabled channel.
    void push(const std::string& kind, const std::string& severity, const std::string& title, const std::string& body);
    // Queues the deliveries of a kept event on each enabled channel.
    void sendExternal(const NotificationEvent& e);
    // The event to each online client device on the allowed list, now.
    base::Status sendMossfox(const NotificationEvent& e);
    // An empty list allows every device.
    bool shouldNotifyDevice(const std::string& id) const;
    // One test message each, sent now; the error says why it was not.
    base::Status testBark();
    base::Status testPushPlus();

    // Stamps the event with the next id and keeps it; returns the kept copy.
    NotificationEvent record(NotificationEvent e);
    std::vector<NotificationEvent> since(std::int64_t sinceID) const;

    // Queues one delivery on its channel and returns at once. A full queue
    // loses its oldest delivery; nothing runs once the hub is closed.
    void dispatch(deliveryChannel ch, std::function<void(const base::ContextPtr&)> run);
    // Drops what waits and waits for the running deliveries, which end with
    // the lifetime context.
    void Close();
    // Deliveries queued or running, on every channel or on one.
    std::size_t busy() const;
    std::size_t busy(deliveryChannel ch) const;

    // Keeps events as they come, ids included, for tests that need given ids.
    void keepAsIsForTest(std::vector<NotificationEvent> events);

private:
    std::time_t now() const { return opts_.now ? opts_.now() : std::time(nullptr); }

    mutable std::mutex notificationMu;
    std::deque<NotificationEvent> notificationEvents;  // oldest first, under notificationMu
    std::int64_t notificationNextID = 0;               // the last id given out, under notificationMu

    struct channelQueue {
        std::deque<std::function<void(const base::ContextPtr&)>> pending;
        std::size_t workers = 0;
        std::size_t running = 0;
        bool dropWarned = false;
    };
    void work(deliveryChannel ch);

    base::TaskGroup& tasks_;
    base::ContextPtr lifetime_;
    notificationHubOptions opts_;
    httpc::Client client_;

    mutable std::mutex execMu_;
    std::condition_variable idle_;
    std::array<channelQueue, kDeliveryChannels> channels_;  // under execMu_
    std::size_t workers_ = 0;                               // every channel's, under execMu_
    bool closed_ = false;                                   // under execMu_
};

}  // namespace probe
