/*
 * Checks when a trimmer runs its callback, by counting the runs. Each test gives it a quiet
 * period, reports requests through touch() or leaves them out, and compares the count. The
 * callback runs while the test thread sleeps, so the counters are atomic; they are declared before
 * the trimmer and so outlive it.
 */
#include "heaptrim.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kit/kit.hpp"

using namespace std::chrono_literals;

TEST(HeapTrimmer, TrimsOnceAfterTheRequestsStop) {
    std::atomic<int> trims{0};
    std::atomic<bool> burstOver{false};
    std::atomic<int> trimsInBurst{0};
    server::heapTrimmer t(200ms, [&] {
        if (!burstOver)
            ++trimsInBurst;
        ++trims;
    });
    // Requests keep ending, each well inside the quiet period.
    auto end = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < end) {
        t.touch();
        std::this_thread::sleep_for(20ms);
    }
    burstOver = true;
    EXPECT_TRUE(kit::Eventually([&] { return trims.load() == 1; }, 5s));
    EXPECT_EQ(trimsInBurst.load(), 0);
    // Nothing more happens while nothing is served.
    std::this_thread::sleep_for(600ms);
    // The sleep spans three quiet periods of 200ms.
    EXPECT_EQ(trims.load(), 1);
    // A later burst trims again.
    t.touch();
    EXPECT_TRUE(kit::Eventually([&] { return trims.load() == 2; }, 5s));
}

TEST(HeapTrimmer, NeverTrimsWithoutRequests) {
    std::atomic<int> trims{0};
    {
        server::heapTrimmer t(50ms, [&] { ++trims; });
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_EQ(trims.load(), 0);
}

TEST(HeapTrimmer, StopsWhileWaitingForQuiet) {
    std::atomic<int> trims{0};
    auto began = std::chrono::steady_clock::now();
    {
        server::heapTrimmer t(1h, [&] { ++trims; });
        t.touch();
    }
    // Leaving the block destroys the trimmer, which must not sit out its hour.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
    EXPECT_EQ(trims.load(), 0);
}
