/*
 * Runs contexts against the real clock and real threads, checking how an end travels through the
 * tree, how deadlines are capped and clamped, when hooks run and that no registration stays
 * behind; a few cases for the error types follow. Waits that expect an end get limits such as 10
 * s, far above the delays involved, and return as soon as the end comes. The background context
 * and the deadline timer are shared by the whole process, so the bookkeeping test compares with
 * counts taken near its start instead of with zero.
 */
#include "base/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "base/sync.hpp"
#include "kit/kit.hpp"

namespace {

using namespace std::chrono_literals;
using base::Clock;
using base::Context;

TEST(Context, BackgroundNeverEnds) {
    auto bg = Context::Background();
    EXPECT_FALSE(bg->Done());
    EXPECT_FALSE(bg->Err().has_value());
    EXPECT_FALSE(bg->Deadline().has_value());
    EXPECT_FALSE(bg->Remaining().has_value());
    EXPECT_FALSE(bg->WaitFor(10ms));
    // Compares pointers: repeated calls hand out the same object.
    EXPECT_EQ(bg, Context::Background());
}

TEST(Context, CancelReachesChildrenNotParents) {
    auto [parent, cancelParent] = base::WithCancel(Context::Background());
    auto [child, cancelChild] = base::WithCancel(parent);
    auto [grandchild, cancelGrandchild] = base::WithCancel(child);
    auto [sibling, cancelSibling] = base::WithCancel(parent);

    // The hook that grandchild registered on child runs inside this call, so the checks below need
    // no wait.
    cancelChild();
    EXPECT_TRUE(child->Done());
    EXPECT_TRUE(grandchild->Done());
    EXPECT_FALSE(parent->Done());
    EXPECT_FALSE(sibling->Done());
    // ASSERT, because the next lines dereference the optional.
    ASSERT_TRUE(grandchild->Err().has_value());
    EXPECT_EQ(grandchild->Err()->text(), "context canceled");
    EXPECT_TRUE(grandchild->Err()->is(base::Canceled()));

    cancelParent();
    EXPECT_TRUE(parent->Done());
    EXPECT_TRUE(sibling->Done());
    EXPECT_FALSE(Context::Background()->Done());
    // Cancelling a context that has already ended through its parent changes nothing.
    cancelSibling();
    cancelGrandchild();
}

// Registering on an ended parent runs the hook at once, so the child is done before WithCancel()
// returns.
TEST(Context, ChildOfEndedParentStartsEnded) {
    auto [parent, cancel] = base::WithCancel(Context::Background());
    cancel();
    auto [child, cancelChild] = base::WithCancel(parent);
    EXPECT_TRUE(child->Done());
    // The parent has no deadline, so this takes the full path of WithDeadline(): attach() ends the
    // context with the parent's reason, and the timer entry added afterwards is removed again.
    auto [timed, cancelTimed] = base::WithTimeout(parent, 1h);
    EXPECT_TRUE(timed->Done());
    EXPECT_EQ(timed->Err()->text(), "context canceled");
    cancelChild();
    cancelTimed();
}

TEST(Context, DeadlineFires) {
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), 50ms);
    EXPECT_FALSE(ctx->Done());
    ASSERT_TRUE(ctx->Deadline().has_value());
    // The 10 s is a limit; the wait returns when the 50 ms deadline fires.
    EXPECT_TRUE(ctx->WaitFor(10s));
    ASSERT_TRUE(ctx->Err().has_value());
    EXPECT_EQ(ctx->Err()->text(), "context deadline exceeded");
    // The deadline now lies in the past, and the negative difference is raised to zero.
    EXPECT_EQ(ctx->Remaining(), Clock::duration::zero());
    // A later cancel keeps the first reason.
    cancel();
    EXPECT_EQ(ctx->Err()->text(), "context deadline exceeded");
}

TEST(Context, PastDeadlineEndsAtOnce) {
    // A deadline one second ago ends the context inside WithDeadline(), without a timer entry.
    auto [ctx, cancel] = base::WithDeadline(Context::Background(), Clock::now() - 1s);
    EXPECT_TRUE(ctx->Done());
    EXPECT_EQ(ctx->Err()->text(), "context deadline exceeded");
    cancel();
}

// The child has the parent's deadline but no timer entry of its own. It ends through the parent's
// hook, which hands on the deadline as the reason instead of a plain cancel.
TEST(Context, ParentDeadlineReachesChildren) {
    auto [parent, cancelParent] = base::WithTimeout(Context::Background(), 50ms);
    auto [child, cancelChild] = base::WithCancel(parent);
    EXPECT_EQ(child->Deadline(), parent->Deadline());
    EXPECT_TRUE(child->WaitFor(10s));
    EXPECT_EQ(child->Err()->text(), "context deadline exceeded");
    cancelChild();
    cancelParent();
}

TEST(Context, ChildDeadlineIsCappedByParent) {
    auto [parent, cancelParent] = base::WithTimeout(Context::Background(), 80ms);
    // 80 ms comes before 1 h, so this falls back to WithCancel() and takes over the parent's
    // deadline.
    auto [later, cancelLater] = base::WithTimeout(parent, 1h);
    EXPECT_EQ(later->Deadline(), parent->Deadline());
    // 10 ms comes before the parent's 80 ms, so this context gets a timer entry and ends on its
    // own.
    auto [sooner, cancelSooner] = base::WithTimeout(parent, 10ms);
    EXPECT_LT(*sooner->Deadline(), *parent->Deadline());

    EXPECT_TRUE(sooner->WaitFor(10s));
    EXPECT_EQ(sooner->Err()->text(), "context deadline exceeded");
    EXPECT_TRUE(later->WaitFor(10s));
    EXPECT_EQ(later->Err()->text(), "context deadline exceeded");
    // Needs no wait: the parent stores its reason before it runs the hook that ended later.
    EXPECT_TRUE(parent->Done());
    cancelLater();
    cancelSooner();
    cancelParent();
}

TEST(Context, TimeoutPastTheClockRangeIsNoDeadline) {
    using std::chrono::nanoseconds;
    struct Case {
        const char* name;
        Clock::duration timeout;
    };
    // With nanosecond ticks, 9223372036 s fits the duration with about 0.85 s to spare, so it
    // passes the end of the clock once the clock reads more than that. The last entry is worked
    // out before WithTimeout() reads the clock again; by then less is left, so it too is out of
    // range.
    const Case cases[] = {
        {"the largest duration", Clock::duration::max()},
        {"9223372036 s", std::chrono::seconds(9223372036)},
        {"2^63 ns less one", nanoseconds(std::numeric_limits<std::int64_t>::max() - 1)},
        {"all that is left of the clock", Clock::time_point::max() - Clock::now()},
    };
    for (const auto& c : cases) {
        auto [ctx, cancel] = base::WithTimeout(Context::Background(), c.timeout);
        EXPECT_FALSE(ctx->Done()) << c.name;
        EXPECT_FALSE(ctx->Deadline().has_value()) << c.name;
        EXPECT_FALSE(ctx->WaitFor(30ms)) << c.name;
        // Under a parent with a deadline the parent's deadline still holds.
        auto [parent, cancelParent] = base::WithTimeout(Context::Background(), 20ms);
        auto [child, cancelChild] = base::WithTimeout(parent, c.timeout);
        EXPECT_EQ(child->Deadline(), parent->Deadline()) << c.name;
        EXPECT_TRUE(child->WaitFor(10s)) << c.name;
        EXPECT_EQ(child->Err()->text(), "context deadline exceeded") << c.name;
        cancelChild();
        cancelParent();
        cancel();
    }
    // A timeout below zero, however large, has already passed.
    auto [past, cancelPast] = base::WithTimeout(Context::Background(), Clock::duration::min());
    // min() is raised to zero, which makes the deadline the present moment, and that counts as
    // passed.
    EXPECT_TRUE(past->Done());
    EXPECT_EQ(past->Err()->text(), "context deadline exceeded");
    cancelPast();
}

TEST(Context, RemainingCountsDown) {
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), 1h);
    auto left = ctx->Remaining();
    ASSERT_TRUE(left.has_value());
    // Leaves a full minute for delays between creating the context and asking.
    EXPECT_GT(*left, 59min);
    EXPECT_LE(*left, 1h);
    cancel();
}

TEST(Context, OnCancelRunsOnce) {
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    std::atomic<int> runs{0};
    auto hook = ctx->OnCancel([&] { ++runs; });
    EXPECT_EQ(runs.load(), 0);
    cancel();
    // Returns early because a reason is already stored; the hook was also taken out of the map
    // before it ran.
    cancel();
    EXPECT_EQ(runs.load(), 1);
}

// The end passes from the timer thread to the parent, on to the child and then to the hook, so the
// hook runs on another thread and reports back through the signal.
TEST(Context, OnCancelRunsOnDeadlineAndThroughParents) {
    auto [parent, cancelParent] = base::WithTimeout(Context::Background(), 20ms);
    auto [child, cancelChild] = base::WithCancel(parent);
    // Declared before hook, so the handle is destroyed first and waits for a callback still
    // running before the signal goes away.
    base::Signal ran;
    auto hook = child->OnCancel([&] { ran.Close(); });
    EXPECT_TRUE(ran.WaitFor(10s));
    cancelChild();
    cancelParent();
}

TEST(Context, OnCancelOfEndedContextRunsAtOnce) {
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    cancel();
    std::thread::id ranOn;
    // A plain int is enough, as the hook runs on this thread inside OnCancel().
    int runs = 0;
    auto hook = ctx->OnCancel([&] {
        ++runs;
        ranOn = std::this_thread::get_id();
    });
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

// The dropped hooks would add 1 and the moved one adds 10, so a total of exactly 10 shows that
// just the moved hook ran.
TEST(Context, HookThatDiedDoesNotRun) {
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    int runs = 0;
    {
        auto hook = ctx->OnCancel([&] { ++runs; });
        EXPECT_EQ(ctx->HookCount(), 1u);
    }
    EXPECT_EQ(ctx->HookCount(), 0u);
    auto reset = ctx->OnCancel([&] { ++runs; });
    reset.reset();
    base::CancelHook moved;
    {
        auto hook = ctx->OnCancel([&] { runs += 10; });
        // Leaves hook with id 0, so its destructor at the end of the block does not unregister the
        // callback.
        moved = std::move(hook);
    }
    cancel();
    EXPECT_EQ(runs, 10);  // only the hook kept alive by the move
}

TEST(Context, HookOutlivingItsContextIsHarmless) {
    base::CancelHook hook;
    {
        auto [ctx, cancel] = base::WithCancel(Context::Background());
        // The cancel function holds the context weakly, so the context is gone when this block
        // ends and the later reset finds nothing to remove.
        hook = ctx->OnCancel([] {});
    }
    hook.reset();
}

// Dropping a hook while it runs on another thread waits for it, so the hook
// never touches an owner that has gone.
TEST(Context, DroppingARunningHookWaitsForIt) {
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    base::Signal entered;
    std::atomic<bool> finished{false};
    // Held by a unique_ptr, so the handle can be destroyed at a chosen moment below.
    auto hook = std::make_unique<base::CancelHook>(ctx->OnCancel([&] {
        entered.Close();
        std::this_thread::sleep_for(200ms);
        finished = true;
    }));
    std::thread canceller([&, cancel = cancel] { cancel(); });
    // Makes sure the callback has begun; before that, dropping the handle would merely unregister
    // it.
    ASSERT_TRUE(entered.WaitFor(10s));
    hook.reset();
    // The flag is set after the 200 ms sleep, so finding it true here shows that the drop waited.
    EXPECT_TRUE(finished.load());
    canceller.join();
}

// A hook may drop its own handle (or the last reference to a child) while it runs.
TEST(Context, HookMayDropItselfWhileRunning) {
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    base::CancelHook self;
    int runs = 0;
    self = ctx->OnCancel([&] {
        ++runs;
        // removeHook() sees that the hook is running on this very thread and returns instead of
        // waiting for itself. The callback survives the call, because cancel() moved it out of the
        // map before running it.
        self.reset();
    });
    cancel();
    EXPECT_EQ(runs, 1);
}

TEST(Context, ManyContextsLeaveNothingBehind) {
    auto [parent, cancelParent] = base::WithCancel(Context::Background());
    std::size_t deadlinesBefore = base::PendingDeadlines();
    // Read after parent was created, since parent itself keeps a hook on the background context.
    std::size_t bgHooksBefore = Context::Background()->HookCount();

    // Each of the four cases gets 5000 rounds, so a single entry leaked per round would show
    // clearly in the counts.
    for (int i = 0; i < 20000; ++i) {
        switch (i % 4) {
            case 0: {  // cancelled
                auto [c, cancel] = base::WithTimeout(parent, 1h);
                cancel();
                break;
            }
            case 1: {  // dropped without a cancel
                // The context dies at the end of this case; its destructor clears the timer entry
                // and its parent handle unregisters the hook.
                auto [c, cancel] = base::WithTimeout(parent, 1h);
                break;
            }
            case 2: {  // a chain under a deadline
                auto [c, cancel] = base::WithTimeout(parent, 1h);
                auto [g, cancelG] = base::WithCancel(c);
                // 30 min is sooner than the 1 h inherited through g, so h has a timer entry of its
                // own, which must go when the cancel of c reaches it.
                auto [h, cancelH] = base::WithTimeout(g, 30min);
                cancel();
                break;
            }
            default: {
                // A child of the background context, so the count of hooks there is tested as
                // well.
                auto [c, cancel] = base::WithCancel(Context::Background());
                auto hook = c->OnCancel([] {});
                break;
            }
        }
    }
    // Deadlines that fire are gone too.
    std::vector<base::ContextPtr> fired;
    for (int i = 0; i < 200; ++i)
        fired.push_back(base::WithTimeout(parent, 1ms).first);
    for (auto& c : fired)
        EXPECT_TRUE(c->WaitFor(10s));
    fired.clear();

    // A fired deadline lets go of its timer entry and parent hook just after it ends.
    EXPECT_TRUE(kit::Eventually([&] { return base::PendingDeadlines() == deadlinesBefore; }, 5000ms))
        << base::PendingDeadlines() << " vs " << deadlinesBefore;
    // Polled, because a waiter can see the stored reason before the timer thread has released the
    // parent hook.
    EXPECT_TRUE(kit::Eventually([&] { return parent->HookCount() == 0; }, 5000ms)) << parent->HookCount();
    EXPECT_EQ(Context::Background()->HookCount(), bgHooksBefore);
    cancelParent();
}

TEST(Context, ConcurrentCancelsAndDeadlines) {
    auto [parent, cancelParent] = base::WithCancel(Context::Background());
    // Atomic, as hooks run on the worker threads and on the timer thread.
    std::atomic<int> hooks{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, parent = parent] {
            for (int i = 0; i < 500; ++i) {
                // Timeouts of 0 to 49 microseconds let deadlines fire before, during and after the
                // registration of the hook, and on odd rounds they race with the explicit cancel.
                auto [c, cancel] = base::WithTimeout(parent, std::chrono::microseconds(i % 50));
                auto hook = c->OnCancel([&] { ++hooks; });
                if (i % 2)
                    cancel();
                c->WaitFor(1s);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    // A worker may notice the end and drop its hook before the hook's turn, so fewer than 4000 can
    // run. Rounds with a zero timeout end at once and run theirs inside OnCancel(): 10 in each of
    // 8 threads, so at least 80.
    EXPECT_GT(hooks.load(), 0);
    EXPECT_TRUE(kit::Eventually([&] { return parent->HookCount() == 0; }, 5000ms)) << parent->HookCount();
    cancelParent();
}

TEST(Context, WaitReturnsOnCancel) {
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    EXPECT_FALSE(ctx->WaitFor(20ms));
    EXPECT_FALSE(ctx->WaitUntil(Clock::now() + 20ms));
    std::thread t([cancel = cancel] {
        std::this_thread::sleep_for(50ms);
        cancel();
    });
    EXPECT_TRUE(ctx->WaitFor(1h));
    // Returns immediately, since the context has already ended.
    ctx->Wait();
    t.join();

    // The longest wait there is still ends with the context.
    auto [other, cancelOther] = base::WithCancel(Context::Background());
    std::thread t2([cancel = cancelOther] {
        std::this_thread::sleep_for(50ms);
        cancel();
    });
    // Adding this to the present time would overflow, so WaitFor() turns it into a wait without a
    // limit.
    EXPECT_TRUE(other->WaitFor(Clock::duration::max()));
    t2.join();
    // The context has ended, so the sleep is cut short before it starts.
    EXPECT_FALSE(base::SleepFor(other, Clock::duration::max()));
}

TEST(Context, SleepForStopsWhenTheContextEnds) {
    // The background context does not end, so the full 10 ms pass and the result is true.
    EXPECT_TRUE(base::SleepFor(Context::Background(), 10ms));
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    std::thread t([cancel = cancel] {
        std::this_thread::sleep_for(50ms);
        cancel();
    });
    EXPECT_FALSE(base::SleepFor(ctx, 1h));
    t.join();
}

TEST(Context, CancelGuardCancelsOnScopeExit) {
    base::ContextPtr ctx;
    {
        auto [c, cancel] = base::WithCancel(Context::Background());
        // This reference keeps the context alive past the block, so its state can still be read
        // after the guard has cancelled it.
        ctx = c;
        base::CancelGuard guard(cancel);
        EXPECT_FALSE(ctx->Done());
    }
    EXPECT_TRUE(ctx->Done());
}

TEST(Context, ValuesTravelToChildrenOnly) {
    // Keys are told apart by address, so it does not matter that both hold 0.
    static const int keyA = 0, keyB = 0;
    auto [root, cancel] = base::WithCancel(base::Context::Background());
    EXPECT_EQ(root->Value(&keyA), nullptr);
    auto a = base::WithValue(root, &keyA, std::make_shared<const int>(1));
    auto b = base::WithValue(a, &keyB, std::make_shared<const int>(2));
    // Replaces keyA in a copy of the map, so b and the contexts derived from it still find 1.
    auto shadow = base::WithValue(b, &keyA, std::make_shared<const int>(3));
    auto [timed, stop] = base::WithTimeout(b, std::chrono::seconds(5));
    EXPECT_EQ(*std::static_pointer_cast<const int>(a->Value(&keyA)), 1);
    EXPECT_EQ(a->Value(&keyB), nullptr);
    EXPECT_EQ(*std::static_pointer_cast<const int>(timed->Value(&keyA)), 1);
    EXPECT_EQ(*std::static_pointer_cast<const int>(timed->Value(&keyB)), 2);
    EXPECT_EQ(*std::static_pointer_cast<const int>(shadow->Value(&keyA)), 3);
    EXPECT_EQ(root->Value(&keyA), nullptr);
    // A context with values still ends with its parent.
    cancel();
    EXPECT_TRUE(b->Done());
    // Ended through the chain from root over a and b, long before its own 5 s.
    EXPECT_TRUE(timed->Done());
    stop();
}

// Sums at the ends of the clock's range hold there instead of wrapping (the
// sanitizer build aborts on any signed overflow on the way).
TEST(Context, DeadlineSumsHoldAtTheBounds) {
    using D = Clock::duration;
    EXPECT_EQ(base::DeadlineAfter(D::max()), Clock::time_point::max());
    EXPECT_EQ(base::DeadlineAfter(D::min()), Clock::time_point::min());
    // Clock readings before and after the call bracket the one taken inside it.
    auto before = Clock::now();
    auto soon = base::DeadlineAfter(1s);
    EXPECT_GE(soon, before + 1s);
    EXPECT_LE(soon, Clock::now() + 1s);
    auto past = base::DeadlineAfter(-1s);
    EXPECT_LE(past, Clock::now() - 1s);
    struct Case {
        D a, b, want;
    };
    // The third row adds the two extremes, which gives -1 tick: operands of opposite sign are
    // summed without clamping.
    for (const auto& c : std::vector<Case>{{D::max(), 1ns, D::max()},
                                           {D::min(), -1ns, D::min()},
                                           {D::max(), D::min(), D::max() + D::min()},
                                           {2s, 3s, 5s},
                                           {2s, -3s, -1s}})
        EXPECT_EQ(base::AddDurations(c.a, c.b).count(), c.want.count());
}

TEST(Context, SecondCountsHoldAtTheBounds) {
    using D = Clock::duration;
    constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t secs;
        std::optional<D> exact;
        D saturated;
    };
    // With nanosecond ticks, 9'223'372'036 is the last whole second that fits, and one more gives
    // no exact value and a saturated one. The last row is the smallest 64-bit integer, which has
    // no positive counterpart; comparing against the negated limit avoids negating it.
    for (const auto& c : std::vector<Case>{{0, 0s, 0s},
                                           {600, 600s, 600s},
                                           {-5, -5s, -5s},
                                           {9'223'372'036, 9'223'372'036s, 9'223'372'036s},
                                           {9'223'372'037, std::nullopt, D::max()},
                                           {4'294'967'297'000, std::nullopt, D::max()},
                                           {kI64Max, std::nullopt, D::max()},
                                           {-9'223'372'037, std::nullopt, D::min()},
                                           {-kI64Max - 1, std::nullopt, D::min()}}) {
        // Adds the seconds of the current row to a failure message.
        SCOPED_TRACE(c.secs);
        EXPECT_EQ(base::ExactSeconds(c.secs), c.exact);
        EXPECT_EQ(base::SaturatedSeconds(c.secs).count(), c.saturated.count());
    }
}

TEST(Error, WrapKeepsTheCause) {
    base::Error root("connection refused");
    auto e = base::wrap("dial 127.0.0.1:1", root);
    auto outer = base::wrap("probe", e);
    EXPECT_EQ(outer.text(), "probe: dial 127.0.0.1:1: connection refused");
    // Matches through two layers of wrapping, down to the innermost error.
    EXPECT_TRUE(outer.is(root));
    EXPECT_TRUE(outer.is(e));
    // The search runs from a wrapper towards its cause, not the other way.
    EXPECT_FALSE(root.is(outer));
    ASSERT_NE(outer.cause(), nullptr);
    EXPECT_EQ(outer.cause()->text(), e.text());
    EXPECT_EQ(fmt::format("{}", outer), outer.text());
}

TEST(Error, ResultAndStatus) {
    base::Result<int> good = 7;
    base::Result<int> bad = base::Error("nope");
    EXPECT_TRUE(good.ok());
    EXPECT_EQ(*good, 7);
    EXPECT_EQ(bad.value_or(3), 3);
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text(), "nope");
    // Asking a failed result for its value, or a good one for its error, throws instead of
    // returning something made up.
    EXPECT_THROW((void)bad.value(), std::logic_error);
    EXPECT_THROW((void)good.error(), std::logic_error);

    // A default-constructed status means success, so asking it for an error throws as well.
    base::Status fine;
    base::Status failed = base::Error("broken");
    EXPECT_TRUE(fine.ok());
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text(), "broken");
    EXPECT_THROW((void)fine.error(), std::logic_error);
}

}  // namespace
