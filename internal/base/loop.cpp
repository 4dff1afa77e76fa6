/*
 * Runs a caller's step again and again on one thread and sleeps between steps as each result asks.
 * run() copies wakes_ into seen_ just before a step, so a difference in sleep() means a wake came
 * after that step was due to begin. stepMu_ is locked before mu_, and mu_ is free while a step
 * runs, so a step may itself call Wake or RequestStop.
 */
#include "base/loop.hpp"

#include <pthread.h>

namespace base {

Loop::Loop(std::string name, Step step, Next first) : name_(std::move(name)), step_(std::move(step)), first_(first) {}

Loop::~Loop() {
    Stop();
}

void Loop::Start() {
    std::lock_guard lk(mu_);
    if (started_ || stopping_)
        return;
    started_ = true;
    thread_ = std::thread([this] { run(); });
}

void Loop::RequestStop() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
}

void Loop::Stop() {
    RequestStop();
    // A step that calls Stop is on the loop's own thread, which cannot join itself; there only the
    // request is made.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

void Loop::Wake() {
    {
        std::lock_guard lk(mu_);
        ++wakes_;
    }
    cv_.notify_all();
}

bool Loop::Stopping() const {
    std::lock_guard lk(mu_);
    return stopping_;
}

Loop::Next Loop::StepForTest() {
    std::lock_guard step(stepMu_);
    return step_();
}

bool Loop::sleep(const Next& next) {
    std::unique_lock lk(mu_);
    auto ready = [&] { return stopping_ || (next.wakeable && wakes_ != seen_); };
    auto now = Clock::now();
    // A sleep too long to add to now is a sleep without end.
    if (next.wait && *next.wait <= Clock::time_point::max() - now)
        cv_.wait_until(lk, now + *next.wait, ready);
    else
        cv_.wait(lk, ready);
    return !stopping_;
}

void Loop::run() {
    // The kernel keeps 15 bytes of a thread's name.
    ::pthread_setname_np(::pthread_self(), name_.substr(0, 15).c_str());
    Next next = first_;
    for (;;) {
        if (next.wait != Clock::duration::zero() && !sleep(next))
            return;
        std::lock_guard step(stepMu_);
        {
            std::lock_guard lk(mu_);
            // Checked again because a zero wait skips sleep().
            if (stopping_)
                return;
            seen_ = wakes_;
        }
        next = step_();
    }
}

}  // namespace base
