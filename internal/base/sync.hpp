#pragma once
// Small concurrency pieces shared by every loop: one-shot signals, owned tasks
// and bounded queues that drop instead of making a publisher wait.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.hpp"

namespace base {

// Closed once; closing wakes every waiter. Later closes do nothing.
class Signal {
public:
    void Close() {
        std::vector<std::function<void()>> hooks;
        {
            std::lock_guard lk(mu_);
            if (closed_)
                return;
            closed_ = true;
            hooks.swap(hooks_);
        }
        cv_.notify_all();
        for (auto& h : hooks)
            h();
    }
    // Runs fn once when the signal closes, on the closing thread without the
    // signal's lock; at once when it is already closed. Lets a loop that
    // sleeps on a condition of its own be woken by the signal. fn must not
    // block, and what it touches must outlive the close.
    void OnClose(std::function<void()> fn) {
        {
            std::lock_guard lk(mu_);
            if (!closed_) {
                hooks_.push_back(std::move(fn));
                return;
            }
        }
        fn();
    }
    bool Closed() const {
        std::lock_guard lk(mu_);
        return closed_;
    }
    void Wait() const {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return closed_; });
    }
    // True when closed within the wait.
    bool WaitFor(Clock::duration d) const {
        std::unique_lock lk(mu_);
        auto now = Clock::now();
        if (d > Clock::time_point::max() - now) {  // too long to add to now: no end
            cv_.wait(lk, [&] { return closed_; });
            return true;
        }
        return cv_.wait_until(lk, now + d, [&] { return closed_; });
    }

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool closed_ = false;
    std::vector<std::function<void()>> hooks_;
};

// Runs tasks on threads it owns; the destructor joins them all, so no task
// outlives its owner. Finished threads are reaped as new tasks start.
class TaskGroup {
public:
    TaskGroup() = default;
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup() { Wait(); }

    void Go(std::function<void()> fn);
    // Joins every task started so far.
    void Wait();

private:
    struct Task {
        std::thread thread;
        bool finished = false;
    };
    std::mutex mu_;
    std::list<Task> tasks_;
};

// A bounded queue for one subscriber. Push never blocks: an item for a full
// queue is dropped. Close ends it; a closed queue takes nothing more.
template <typename T>
class DropQueue {
public:
    explicit DropQueue(std::size_t capacity) : cap_(capacity) {}

    // False when the item was dropped (full or closed).
    bool TryPush(T item) {
        std::function<void()> wake;
        {
            std::lock_guard lk(mu_);
            if (closed_ || items_.size() >= cap_)
                return false;
            items_.push_back(std::move(item));
            wake = wake_;
        }
        cv_.notify_one();
        if (wake)
            wake();
        return true;
    }

    void Close() {
        std::function<void()> wake;
        {
            std::lock_guard lk(mu_);
            if (closed_)
                return;
            closed_ = true;
            wake = wake_;
        }
        cv_.notify_all();
        if (wake)
            wake();
    }

    bool Closed() const {
        std::lock_guard lk(mu_);
        return closed_;
    }

    // Next item without waiting.
    std::optional<T> TryPop() {
        std::lock_guard lk(mu_);
        if (items_.empty())
            return std::nullopt;
        T v = std::move(items_.front());
        items_.pop_front();
        return v;
    }

    // Waits for an item; none when the queue closed and drained, ctx ended or
    // the wait ran out.
    std::optional<T> Pop(const ContextPtr& ctx, Clock::duration max = Clock::duration::max()) {
        auto hook = ctx ? ctx->OnCancel([this] {
            std::lock_guard lk(mu_);
            cv_.notify_all();
        })
                        : CancelHook{};
        std::unique_lock lk(mu_);
        auto ready = [&] { return !items_.empty() || closed_ || (ctx && ctx->Done()); };
        auto now = Clock::now();
        if (max > Clock::time_point::max() - now)
            cv_.wait(lk, ready);
        else
            cv_.wait_until(lk, now + max, ready);
        if (items_.empty())
            return std::nullopt;
        T v = std::move(items_.front());
        items_.pop_front();
        return v;
    }

    std::size_t Size() const {
        std::lock_guard lk(mu_);
        return items_.size();
    }
    std::size_t Capacity() const { return cap_; }

    // Called, without the queue's lock, after every push and on close: lets an
    // asynchronous reader be woken on its own executor.
    void SetWaker(std::function<void()> wake) {
        std::lock_guard lk(mu_);
        wake_ = std::move(wake);
    }

private:
    const std::size_t cap_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<T> items_;
    bool closed_ = false;
    std::function<void()> wake_;
};

}  // namespace base
