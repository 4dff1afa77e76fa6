/*
 * Runs each function on its own thread and joins it in a later Go or in Wait; mu_ guards the list
 * and the finished flags.
 */
#include "base/sync.hpp"

namespace base {

void TaskGroup::Go(std::function<void()> fn) {
    std::list<Task> done;
    std::lock_guard lk(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (it->finished) {
            auto next = std::next(it);
            done.splice(done.end(), tasks_, it);
            it = next;
        } else {
            ++it;
        }
    }
    tasks_.emplace_back();
    Task& t = tasks_.back();
    t.thread = std::thread([this, &t, fn = std::move(fn)] {
        fn();
        std::lock_guard l(mu_);
        t.finished = true;
    });
    // A task seen as finished has already released mu_, so joining under the lock cannot deadlock.
    for (auto& d : done)
        d.thread.join();
}

void TaskGroup::Wait() {
    for (;;) {
        std::list<Task> all;
        {
            std::lock_guard lk(mu_);
            if (tasks_.empty())
                return;
            all.swap(tasks_);
        }
        // Joined without mu_, which tasks need to finish or to call Go.
        for (auto& t : all)
            t.thread.join();
    }
}

}  // namespace base
