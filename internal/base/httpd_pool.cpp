// The worker pool of the blocking handlers.
#include "base/httpd_pool.hpp"

#include <exception>

#include "logger/logger.hpp"

namespace httpd {

WorkerPool::WorkerPool(Limits limits) : limits_(limits) {
    if (limits_.workers == 0)
        limits_.workers = 1;
    if (limits_.maxWorkers < limits_.workers)
        limits_.maxWorkers = limits_.workers;
}

// Setting stop_ under mu_ freezes both lists: run() tests stop_ before it moves a thread to
// finished_, so the loops need no lock. The watcher goes first because it can still add to
// threads_. Jobs left in the queue are run before the threads end, since run() looks at the queue
// before stop_.
WorkerPool::~WorkerPool() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    watchCv_.notify_all();
    if (watcher_.joinable())
        watcher_.join();
    for (auto& t : threads_)
        t.join();
    for (auto& t : finished_)
        t.join();
}

void WorkerPool::startWorker() {
    threads_.emplace_back([this] { run(); });
}

void WorkerPool::Submit(std::function<void()> job) {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(job));
    // The new job is counted too, so size - 1 is the number of earlier jobs that have a claim on
    // an idle thread. With two idle threads and one job waiting, 2 > 1 holds and a notify is
    // enough; with one idle thread it does not, and the code goes on to find another thread.
    if (idle_ > jobs_.size() - 1) {
        cv_.notify_one();
        return;
    }
    reap();
    if (threads_.size() < limits_.workers) {
        try {
            startWorker();
        } catch (...) {
            if (!threads_.empty())
                return;  // queued: a running thread takes it
            jobs_.pop_back();
            throw;
        }
        return;
    }
    // Queued behind busy threads: the watcher sees whether they move.
    if (!watcher_.joinable()) {
        try {
            watcher_ = std::thread([this] { watch(); });
        } catch (...) {
            // Without it the queue still drains as the threads come free.
        }
    } else if (watcherAsleep_) {
        watchCv_.notify_one();
    }
}

void WorkerPool::watch() {
    std::unique_lock lk(mu_);
    while (!stop_) {
        if (jobs_.empty() || idle_ > 0 || threads_.size() >= limits_.maxWorkers) {
            watcherAsleep_ = true;
            watchCv_.wait(lk);
            watcherAsleep_ = false;
            continue;
        }
        // Comparing the counter shows progress even when new arrivals keep the queue as long as
        // before.
        auto taken = taken_;
        auto until = std::chrono::steady_clock::now() + limits_.stall;
        watchCv_.wait_until(lk, until, [&] { return stop_ || std::chrono::steady_clock::now() >= until; });
        if (stop_)
            return;
        if (taken_ != taken || jobs_.empty() || idle_ > 0 || threads_.size() >= limits_.maxWorkers)
            continue;
        // Every thread has held its job for a whole window: they wait long.
        reap();
        try {
            startWorker();
        } catch (...) {
            logger::Warn("http: worker pool: no thread for a waiting request");
        }
    }
}

void WorkerPool::run() {
    std::unique_lock lk(mu_);
    for (;;) {
        ++idle_;
        bool got = cv_.wait_for(lk, limits_.idle, [&] { return stop_ || !jobs_.empty(); });
        --idle_;
        if (!jobs_.empty()) {
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            ++taken_;
            lk.unlock();
            try {
                job();
            } catch (const std::exception& e) {
                logger::Warn("http: worker: {}", e.what());
            } catch (...) {
                logger::Warn("http: worker: unknown exception");
            }
            // Destroys what the job captured while mu_ is free, so those destructors cannot hold
            // up the pool or deadlock on it.
            job = nullptr;
            lk.lock();
            continue;
        }
        if (stop_)
            return;
        if (!got) {
            // Idle too long: leave, and let the next Submit join this thread.
            auto self = std::this_thread::get_id();
            for (auto it = threads_.begin(); it != threads_.end(); ++it) {
                if (it->get_id() == self) {
                    finished_.splice(finished_.end(), threads_, it);
                    break;
                }
            }
            return;
        }
    }
}

// Call with mu_ held. Joining under the lock cannot deadlock: a thread puts itself in finished_
// while holding mu_ and then has only to release it and return.
void WorkerPool::reap() {
    for (auto& t : finished_)
        t.join();
    finished_.clear();
}

}  // namespace httpd
