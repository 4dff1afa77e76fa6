/*
 * Exercises the loop with real threads: when it sleeps, what wakes it, and how it stops. Most
 * tests count steps through Steps, waiting for a count that must come and pausing briefly where no
 * step may come. The state a step captures is declared before the loop, so the loop's destructor
 * joins the thread while that state still exists.
 */
#include "base/loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

using namespace std::chrono_literals;

// Counts steps and lets a test wait for a count.
struct Steps {
    std::mutex mu;
    std::condition_variable cv;
    int n = 0;
    void add() {
        {
            std::lock_guard lk(mu);
            ++n;
        }
        cv.notify_all();
    }
    bool waitFor(int want) {
        std::unique_lock lk(mu);
        // The limit turns a step that never comes into a failed test instead of a hang.
        return cv.wait_for(lk, 30s, [&] { return n >= want; });
    }
    int count() {
        std::lock_guard lk(mu);
        return n;
    }
};

TEST(Loop, AsleepUntilWokenThenStoppedAtOnce) {
    Steps steps;
    base::Loop loop("test-loop", [&] {
        steps.add();
        return base::Loop::Next{std::nullopt, true};
    });
    loop.Start();
    ASSERT_TRUE(steps.waitFor(1));
    // Asleep without end: nothing runs until a wake.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(steps.count(), 1);
    loop.Wake();
    ASSERT_TRUE(steps.waitFor(2));
    auto t0 = std::chrono::steady_clock::now();
    loop.Stop();
    // Far below any endless sleep, yet loose enough for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_TRUE(loop.Stopping());
    loop.Stop();
}

TEST(Loop, AWakeDuringAStepRunsTheNextAtOnce) {
    Steps steps;
    base::Loop* self = nullptr;
    base::Loop loop("test-loop", [&] {
        steps.add();
        // The wake lands before the step asks for an endless sleep, so a second step comes only if
        // the loop remembers wakes made during a step.
        if (steps.count() == 1)
            self->Wake();
        return base::Loop::Next{std::nullopt, true};
    });
    // Set before Start, so the first step already finds the pointer.
    self = &loop;
    loop.Start();
    EXPECT_TRUE(steps.waitFor(2));
}

TEST(Loop, AnUnwakeableSleepIgnoresWakesButNotStop) {
    Steps steps;
    base::Loop loop("test-loop", [&] {
        steps.add();
        return base::Loop::Next{1h, false};
    });
    loop.Start();
    ASSERT_TRUE(steps.waitFor(1));
    loop.Wake();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(steps.count(), 1);
    loop.Stop();
    EXPECT_EQ(steps.count(), 1);
}

TEST(Loop, TheFirstSleepComesBeforeTheFirstStep) {
    Steps steps;
    base::Loop loop("test-loop",
                    [&] {
                        steps.add();
                        return base::Loop::Next{std::nullopt, true};
                    },
                    {1h, false});
    loop.Start();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(steps.count(), 0);
    loop.Stop();
    EXPECT_EQ(steps.count(), 0);
}

TEST(Loop, StepsForTestNeverOverlapTheLoopsOwn) {
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> n{0};
    base::Loop loop("test-loop", [&] {
        // A non-zero old value means another thread is inside the step at this moment.
        if (inside.fetch_add(1) != 0)
            overlapped = true;
        std::this_thread::sleep_for(1ms);
        inside.fetch_sub(1);
        ++n;
        return base::Loop::Next{base::Clock::duration::zero(), true};
    });
    loop.Start();
    for (int i = 0; i < 50; ++i)
        loop.StepForTest();
    loop.Stop();
    EXPECT_FALSE(overlapped.load());
    // The 50 direct calls alone reach this count; the loop's own steps only add to it.
    EXPECT_GE(n.load(), 50);
}

TEST(Loop, StopBeforeStartAndNeverStarted) {
    Steps steps;
    {
        base::Loop loop("test-loop", [&] {
            steps.add();
            return base::Loop::Next{};
        });
        // Stop before Start leaves the loop stopping, so Start makes no thread.
        loop.Stop();
        loop.Start();
    }
    {
        base::Loop unused("test-loop", [&] {
            steps.add();
            return base::Loop::Next{};
        });
    }
    EXPECT_EQ(steps.count(), 0);
}

}  // namespace
