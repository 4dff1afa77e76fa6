#pragma once
// A component's long-running loop: one thread of its own that runs a step,
// sleeps for as long as the step asks, and wakes early when the component's
// inputs change. The owner starts it, and stops and joins it before the
// state the step touches goes away.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.hpp"

namespace base {

class Loop {
public:
    // What a step asks for next: sleep at most wait (none: until woken),
    // cut short by Wake unless wakeable is false. Stop ends any sleep.
    struct Next {
        std::optional<Clock::duration> wait;
        bool wakeable = true;
    };
    using Step = std::function<Next()>;

    // first is the sleep before the first step (zero: step at once). name
    // names the thread, so its share of the process can be told apart.
    Loop(std::string name, Step step, Next first = {Clock::duration::zero(), true});
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // Starts the thread; later calls, and calls after Stop, do nothing.
    void Start();
    // Ends the sleep; a step already running finishes first. Safe to call
    // more than once, and before Start.
    void RequestStop();
    // RequestStop, then joins the thread.
    void Stop();
    // Cuts a wakeable sleep short; a wake during a step runs the next one at once.
    void Wake();
    bool Stopping() const;
    // Runs one step on the caller's thread, never beside the loop's own.
    Next StepForTest();

private:
    void run();
    // False once stopping.
    bool sleep(const Next& next);

    const std::string name_;
    const Step step_;
    const Next first_;
    std::mutex stepMu_;  // held over a step
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool started_ = false;     // under mu_
    bool stopping_ = false;    // under mu_
    std::uint64_t wakes_ = 0;  // under mu_
    std::uint64_t seen_ = 0;   // under mu_: the wakes a step has already seen
    std::thread thread_;
};

}  // namespace base
