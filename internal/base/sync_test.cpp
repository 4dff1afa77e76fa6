/*
 * Exercises the signal, the task group and the drop queue with real threads: a close wakes all
 * waiters, Wait leaves no task running, and a full queue drops rather than blocks. Threads are
 * joined before their counts are read. Short sleeps only make it likely that the other side is
 * already waiting; the expected results hold in either order.
 */
#include "base/sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Eight threads sit in Wait and four in WaitFor, hence 12. For odd i the limit is an hour; for
// even i it is the largest duration, which would overflow if added to the current time and so has
// to mean no limit.
TEST(Signal, CloseWakesEveryWaiter) {
    base::Signal s;
    EXPECT_FALSE(s.Closed());
    EXPECT_FALSE(s.WaitFor(10ms));
    std::atomic<int> woke{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 8; ++i)
        waiters.emplace_back([&] {
            s.Wait();
            ++woke;
        });
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&, i] {
            if (s.WaitFor(i % 2 ? 1h : base::Clock::duration::max()))
                ++woke;
        });
    s.Close();
    s.Close();
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(woke.load(), 12);
    EXPECT_TRUE(s.Closed());
    EXPECT_TRUE(s.WaitFor(0ms));
    s.Wait();
}

TEST(TaskGroup, WaitJoinsEveryTask) {
    base::TaskGroup g;
    std::atomic<int> done{0};
    for (int i = 0; i < 50; ++i)
        g.Go([&, i] {
            std::this_thread::sleep_for(std::chrono::milliseconds(i % 5));
            ++done;
        });
    g.Wait();
    EXPECT_EQ(done.load(), 50);
    // The group is usable again after a wait.
    g.Go([&] { ++done; });
    g.Wait();
    EXPECT_EQ(done.load(), 51);
}

// The outer task calls Go before it ends, so once Wait has joined it the inner task is already in
// the list. Wait must then look again; returning after one batch could leave done at 1.
TEST(TaskGroup, WaitJoinsTasksStartedByTasks) {
    base::TaskGroup g;
    std::atomic<int> done{0};
    g.Go([&] {
        std::this_thread::sleep_for(20ms);
        g.Go([&] {
            std::this_thread::sleep_for(20ms);
            ++done;
        });
        ++done;
    });
    g.Wait();
    EXPECT_EQ(done.load(), 2);
}

TEST(TaskGroup, DestructorJoins) {
    // Shared and captured by value, so the counter can still be read after the group is gone.
    auto done = std::make_shared<std::atomic<int>>(0);
    {
        base::TaskGroup g;
        for (int i = 0; i < 10; ++i)
            g.Go([done] {
                std::this_thread::sleep_for(30ms);
                ++*done;
            });
    }
    EXPECT_EQ(done->load(), 10);
}

// Later Go calls join tasks that have finished; the count shows that none is lost on the way.
TEST(TaskGroup, ManyShortTasksAreReaped) {
    base::TaskGroup g;
    std::atomic<int> done{0};
    for (int i = 0; i < 2000; ++i)
        g.Go([&] { ++done; });
    g.Wait();
    EXPECT_EQ(done.load(), 2000);
}

// Once full, the queue refuses 4; popping 1 makes room for 5, which then comes out after 2 and 3.
TEST(DropQueue, DropsWhenFullAndKeepsOrder) {
    base::DropQueue<int> q(3);
    EXPECT_EQ(q.Capacity(), 3u);
    EXPECT_TRUE(q.TryPush(1));
    EXPECT_TRUE(q.TryPush(2));
    EXPECT_TRUE(q.TryPush(3));
    EXPECT_FALSE(q.TryPush(4));
    EXPECT_EQ(q.Size(), 3u);
    EXPECT_EQ(q.TryPop(), 1);
    EXPECT_TRUE(q.TryPush(5));
    EXPECT_EQ(q.TryPop(), 2);
    EXPECT_EQ(q.TryPop(), 3);
    EXPECT_EQ(q.TryPop(), 5);
    EXPECT_EQ(q.TryPop(), std::nullopt);
}

// With no reader, the first 16 pushes fill the queue and the other 99984 fail at once. New items
// are dropped and old ones kept, so "0" is still at the front.
TEST(DropQueue, PublisherNeverWaitsForASlowReader) {
    base::DropQueue<std::string> q(16);
    int accepted = 0;
    for (int i = 0; i < 100000; ++i)
        if (q.TryPush(std::to_string(i)))
            ++accepted;
    EXPECT_EQ(accepted, 16);
    EXPECT_EQ(q.Size(), 16u);
    EXPECT_EQ(q.TryPop(), "0");
}

TEST(DropQueue, PopTakesItemsAndStopsOnClose) {
    base::DropQueue<int> q(8);
    auto bg = base::Context::Background();
    q.TryPush(7);
    EXPECT_EQ(q.Pop(bg), 7);
    EXPECT_EQ(q.Pop(bg, 20ms), std::nullopt);  // empty: the wait runs out

    std::thread producer([&] {
        std::this_thread::sleep_for(30ms);
        q.TryPush(8);
    });
    EXPECT_EQ(q.Pop(bg), 8);
    producer.join();

    // Items queued before the close are still delivered, then none.
    q.TryPush(9);
    q.Close();
    EXPECT_TRUE(q.Closed());
    EXPECT_FALSE(q.TryPush(10));
    EXPECT_EQ(q.Pop(bg), 9);
    EXPECT_EQ(q.Pop(bg), std::nullopt);
}

TEST(DropQueue, BlockedPopReturnsOnClose) {
    base::DropQueue<int> q(2);
    // Starts with a value, so that nullopt proves Pop returned and its result was stored.
    std::optional<int> got = 1;
    std::thread reader([&] { got = q.Pop(base::Context::Background()); });
    std::this_thread::sleep_for(30ms);
    q.Close();
    reader.join();
    EXPECT_EQ(got, std::nullopt);
}

TEST(DropQueue, BlockedPopReturnsWhenItsContextEnds) {
    base::DropQueue<int> q(2);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::optional<int> got = 1;
    std::thread reader([&, ctx = ctx] { got = q.Pop(ctx); });
    std::this_thread::sleep_for(30ms);
    cancel();
    reader.join();
    EXPECT_EQ(got, std::nullopt);
    EXPECT_FALSE(q.Closed());

    auto [timed, cancelTimed] = base::WithTimeout(base::Context::Background(), 30ms);
    EXPECT_EQ(q.Pop(timed), std::nullopt);
    EXPECT_TRUE(timed->Done());
    cancelTimed();
    // An ended context still hands out what is queued.
    q.TryPush(3);
    EXPECT_EQ(q.Pop(ctx), 3);
}

TEST(DropQueue, WakerRunsOnPushAndClose) {
    base::DropQueue<int> q(1);
    std::atomic<int> wakes{0};
    // The waker runs on the thread that pushes or closes, so the counts are exact right after each
    // call.
    q.SetWaker([&] {
        ++wakes;
        // Runs without the queue's lock: the queue can be used from here.
        (void)q.Size();
    });
    EXPECT_TRUE(q.TryPush(1));
    EXPECT_EQ(wakes.load(), 1);
    EXPECT_FALSE(q.TryPush(2));  // dropped: nothing to wake for
    EXPECT_EQ(wakes.load(), 1);
    q.Close();
    EXPECT_EQ(wakes.load(), 2);
    q.Close();
    EXPECT_EQ(wakes.load(), 2);
}

// Some of the 20000 pushes may be dropped, so the reader's total is compared with the accepted
// count. The close follows the last push, and Pop empties a closed queue before it returns
// nothing, so the two must match.
TEST(DropQueue, ManyPublishersOneReader) {
    base::DropQueue<int> q(64);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::atomic<int> pushed{0};
    int popped = 0;
    std::thread reader([&, ctx = ctx] {
        while (auto v = q.Pop(ctx))
            ++popped;
    });
    std::vector<std::thread> pubs;
    for (int t = 0; t < 4; ++t)
        pubs.emplace_back([&] {
            for (int i = 0; i < 5000; ++i)
                if (q.TryPush(i))
                    ++pushed;
        });
    for (auto& t : pubs)
        t.join();
    q.Close();
    reader.join();
    EXPECT_EQ(popped, pushed.load());
    cancel();
}

}  // namespace
