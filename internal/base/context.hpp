#pragma once
// Cancellation with deadlines and a parent chain. A context ends once, by an
// explicit cancel, by its deadline or by its parent ending; whoever waits on it
// or registered a hook learns of it at once.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/error.hpp"

namespace base {

using Clock = std::chrono::steady_clock;

const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;

// Unregisters its hook when destroyed. Movable, not copyable.
class CancelHook {
public:
    CancelHook() = default;
    CancelHook(CancelHook&& o) noexcept : ctx_(std::move(o.ctx_)), id_(o.id_) { o.id_ = 0; }
    CancelHook& operator=(CancelHook&& o) noexcept;
    ~CancelHook() { reset(); }
    void reset();

private:
    friend class Context;
    CancelHook(std::weak_ptr<Context> c, std::uint64_t id) : ctx_(std::move(c)), id_(id) {}
    std::weak_ptr<Context> ctx_;
    std::uint64_t id_ = 0;
};

class Context : public std::enable_shared_from_this<Context> {
public:
    // Never ends.
    static ContextPtr Background();

    bool Done() const;
    // None while the context runs; Canceled() or DeadlineExceeded() once it ended.
    std::optional<Error> Err() const;
    std::optional<Clock::time_point> Deadline() const { return deadline_; }
    // Time left until the deadline (none without one); zero once passed.
    std::optional<Clock::duration> Remaining() const;

    void Wait() const;
    // True when the context has ended within the wait.
    bool WaitFor(Clock::duration d) const;
    bool WaitUntil(Clock::time_point t) const;

    // Runs fn once when the context ends, on the ending thread and without any
    // lock held; at once on this thread when it already ended. fn must not block.
    [[nodiscard]] CancelHook OnCancel(std::function<void()> fn);
    // Hooks registered and not yet run.
    std::size_t HookCount() const;

    // The value stored under key by WithValue on this context or an ancestor
    // it was derived from; null when none.
    std::shared_ptr<const void> Value(const void* key) const;

    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

private:
    friend class CancelHook;
    friend std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr&, Clock::time_point);
    friend std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr&);
    friend class DeadlineTimer;
    friend ContextPtr WithValue(const ContextPtr&, const void*, std::shared_ptr<const void>);
    struct Tag {};

public:
    explicit Context(Tag) {}

private:
    void cancel(const Error& why);
    void removeHook(std::uint64_t id);
    void attach(const ContextPtr& parent);

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::optional<Error> err_;
    std::optional<Clock::time_point> deadline_;
    std::map<std::uint64_t, std::function<void()>> hooks_;
    std::uint64_t nextHook_ = 1;
    // The hook being run by cancel() and the thread running it: dropping that
    // hook elsewhere waits until it has returned.
    std::uint64_t runningHook_ = 0;
    std::thread::id hookThread_;
    CancelHook parentHook_;
    std::uint64_t timerId_ = 0;
    // Set before the context is handed out, never changed after.
    std::shared_ptr<const std::map<const void*, std::shared_ptr<const void>>> values_;
};

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
// A timeout that reaches past the clock's range gives no deadline of its own.
std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Clock::duration timeout);
// A child that ends with parent and carries value under key (the address of
// a tag object owned by the caller's module), as do its own children.
ContextPtr WithValue(const ContextPtr& parent, const void* key, std::shared_ptr<const void> value);

// now + d, held at the clock's last instant rather than wrapping.
Clock::time_point DeadlineAfter(Clock::duration d);
// a + b, held at the duration's bounds rather than wrapping.
Clock::duration AddDurations(Clock::duration a, Clock::duration b);
// Whole seconds as a duration; none when the duration cannot hold them.
std::optional<Clock::duration> ExactSeconds(std::int64_t secs);
// Whole seconds as a duration, held at the duration's bounds rather than
// wrapping: every count of seconds taken from outside becomes one this way.
Clock::duration SaturatedSeconds(std::int64_t secs);

// Deadlines the shared timer still tracks.
std::size_t PendingDeadlines();

// Sleeps for d unless ctx ends first; true when the full time passed.
bool SleepFor(const ContextPtr& ctx, Clock::duration d);

// Calls the cancel function when it goes out of scope.
class CancelGuard {
public:
    explicit CancelGuard(CancelFunc f) : f_(std::move(f)) {}
    ~CancelGuard() {
        if (f_)
            f_();
    }
    CancelGuard(const CancelGuard&) = delete;
    CancelGuard& operator=(const CancelGuard&) = delete;

private:
    CancelFunc f_;
};

}  // namespace base
