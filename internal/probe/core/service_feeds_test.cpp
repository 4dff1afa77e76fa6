// The service's four feeds.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kit/kit.hpp"
#include "probe/core/service.hpp"
#include "probe/notify/notify.hpp"

using namespace kit;

namespace {

// The settings file has to be written before NewService, which loads the stored settings and then
// starts every loop. The service keeps using the directory, so each test declares its TempDir
// first and it outlives the service.
std::shared_ptr<probe::Service> newService(const TempDir& dir) {
    auto cfg = probe::DefaultConfig();
    cfg.DataDir = dir.path();
    // The NIC sampler stays off, so that only the test publishes.
    dir.write("settings.json", R"({"nic_realtime_enabled": false})");
    return probe::NewService(cfg);
}

// Gives JSON as text so that two summaries compare in one check; a failed encoding yields a marker
// instead of reading a result that is not there.
std::string encode(const base::Json& j) {
    auto t = base::EncodeJSON(j);
    return t.ok() ? *t : "<unencodable>";
}

// Subscribes twice, publishes more than a queue holds, and checks what each
// queue keeps.
template <typename T, typename Sub, typename Pub>
void checkFeed(base::Feed<T>& feed, std::size_t capacity, Sub subscribe, Pub publish, T item) {
    auto a = subscribe();
    auto b = subscribe();
    // Holds only if nobody subscribed to this feed earlier: the count covers the whole feed, not
    // just this call's two subscriptions.
    EXPECT_EQ(feed.Subscribers(), 2u);
    EXPECT_EQ(a.queue->Capacity(), capacity);
    // Five more than fit: with a capacity of 4, nine items are published and each queue keeps
    // four. The loop ends although nobody reads.
    for (std::size_t i = 0; i < capacity + 5; ++i)
        publish(item);
    // A full queue drops the rest; each subscriber keeps its own items.
    EXPECT_EQ(a.queue->Size(), capacity);
    EXPECT_EQ(b.queue->Size(), capacity);
    // Empties a alone, so that the next publish meets one queue with room and one without.
    for (std::size_t i = 0; i < capacity; ++i)
        ASSERT_TRUE(a.queue->TryPop());
    EXPECT_FALSE(a.queue->TryPop());
    // Room again: the next item goes through to a, b stays full.
    publish(item);
    EXPECT_EQ(a.queue->Size(), 1u);
    EXPECT_EQ(b.queue->Size(), capacity);

    a.unsubscribe();
    // Unsubscribing closes the queue but leaves the item published last in it, which is why a's
    // size is still 1 further down.
    EXPECT_TRUE(a.queue->Closed());
    EXPECT_EQ(feed.Subscribers(), 1u);
    a.unsubscribe();  // a second call finds nothing
    EXPECT_EQ(feed.Subscribers(), 1u);
    EXPECT_FALSE(b.queue->Closed());
    // Makes room in b, so its return to capacity proves that the feed still delivers. a has room
    // as well, with one item in a queue of at least two, so its unchanged size comes from the
    // removal and not from a drop.
    ASSERT_TRUE(b.queue->TryPop());
    publish(item);
    EXPECT_EQ(a.queue->Size(), 1u) << "a removed queue receives nothing more";
    EXPECT_EQ(b.queue->Size(), capacity);
    b.unsubscribe();
    EXPECT_EQ(feed.Subscribers(), 0u);
    publish(item);  // nobody listens: nothing happens
}

}  // namespace

// Runs the same check over each feed with its own capacity: 4 for summaries, 8 for notifications,
// 2 each for NIC and LAN.
TEST(Feeds, CapacityDropAndUnsubscribe) {
    TempDir dir;
    auto s = newService(dir);
    probe::Summary sum;
    sum.GeneratedAt = "2024-05-01 08:00:00";
    probe::NotificationEvent ev;
    ev.ID = 1;
    probe::RealtimeNetStats nic;
    probe::LANDeviceSnapshot lan;
    {
        SCOPED_TRACE("summary");
        checkFeed(
            s->components().feeds.summary, 4, [&] { return s->components().feeds.summary.Subscribe(); },
            [&](const auto& v) { s->components().feeds.summary.Broadcast(v); }, sum);
    }
    {
        SCOPED_TRACE("notification");
        checkFeed(
            s->components().feeds.notifications, 8, [&] { return s->components().feeds.notifications.Subscribe(); },
            [&](const auto& v) { s->components().feeds.notifications.Broadcast(v); }, ev);
    }
    {
        SCOPED_TRACE("nic");
        checkFeed(
            s->components().feeds.nic, 2, [&] { return s->components().feeds.nic.Subscribe(); },
            [&](const auto& v) { s->components().feeds.nic.Broadcast(v); }, nic);
    }
    {
        SCOPED_TRACE("lan");
        checkFeed(
            s->components().feeds.lan, 2, [&] { return s->components().feeds.lan.Subscribe(); },
            [&](const auto& v) { s->components().feeds.lan.Broadcast(v); }, lan);
    }
    s->Close();
}

TEST(Feeds, PublishersNeverWaitForAReader) {
    TempDir dir;
    auto s = newService(dir);
    // Its queue is full after four broadcasts; if a publisher waited for room, the loop below
    // would never end.
    auto idle = s->components().feeds.summary.Subscribe();  // never read
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        // Subscribers come and go while publishing runs.
        while (!stop.load()) {
            auto sub = s->components().feeds.summary.Subscribe();
            sub.unsubscribe();
        }
    });
    probe::Summary sum;
    for (int i = 0; i < 20000; ++i)
        s->components().feeds.summary.Broadcast(sum);
    // The join comes before the subscriber count, so churn's last subscription is already gone and
    // only idle remains to be removed.
    stop = true;
    churn.join();
    EXPECT_EQ(idle.queue->Size(), 4u);
    idle.unsubscribe();
    EXPECT_EQ(s->components().feeds.summary.Subscribers(), 0u);
    s->Close();
}

TEST(Feeds, AFullRefreshPublishesWhatItStored) {
    TempDir dir;
    auto s = newService(dir);
    // Subscribed before the refresh, since a feed hands a new queue nothing published earlier.
    auto sub = s->components().feeds.summary.Subscribe();
    auto stored = s->Refresh(base::Context::Background());
    // Popped without waiting: the broadcast must have happened by the time Refresh returns. The
    // second pop below shows that one refresh publishes once.
    auto got = sub.queue->TryPop();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->Ready);
    EXPECT_EQ(encode(probe::ToJSON(*got)), encode(probe::ToJSON(stored)));
    EXPECT_FALSE(sub.queue->TryPop());
    sub.unsubscribe();
    s->Close();
}

TEST(Feeds, KeptNotificationsAboveAnID) {
    TempDir dir;
    auto s = newService(dir);
    EXPECT_TRUE(s->components().notify.since(0).empty());
    {
        std::vector<probe::NotificationEvent> events;
        for (std::int64_t id = 4; id <= 6; ++id) {
            probe::NotificationEvent e;
            e.ID = id;
            events.push_back(e);
        }
        s->components().notify.keepAsIsForTest(std::move(events));
    }
    struct Case {
        std::int64_t since;
        std::vector<std::int64_t> ids;
    };
    // The bound is exclusive: since 4 gives 5 and 6, and the newest ID itself gives nothing. A
    // bound below the first kept ID gives the whole list, one past the end an empty one.
    const Case cases[] = {{0, {4, 5, 6}}, {-1, {4, 5, 6}}, {4, {5, 6}}, {5, {6}}, {6, {}}, {100, {}}};
    for (const auto& c : cases) {
        std::vector<std::int64_t> ids;
        for (const auto& e : s->components().notify.since(c.since))
            ids.push_back(e.ID);
        EXPECT_EQ(ids, c.ids) << "since " << c.since;
    }
    s->Close();
}
