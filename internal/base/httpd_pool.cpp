// The worker pool of the blocking handlers.
#include "base/httpd_pool.hpp"

#include <chrono>
#include <exception>

#include "logger/logger.hpp"

namespace httpd {

using namespace std::chrono_literals;

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_)
        t.join();
    for (auto& t : finished_)
        t.join();
}

void WorkerPool::Submit(std::function<void()> job) {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(job));
    if (idle_ > jobs_.size() - 1) {
        cv_.notify_one();
        return;
    }
    reap();
    try {
        threads_.emplace_back([this] { run(); });
    } catch (...) {
        jobs_.pop_back();
        throw;
    }
}

void WorkerPool::run() {
    std::unique_lock lk(mu_);
    for (;;) {
        ++idle_;
        bool got = cv_.wait_for(lk, 30s, [&] { return stop_ || !jobs_.empty(); });
        --idle_;
        if (!jobs_.empty()) {
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lk.unlock();
            try {
                job();
            } catch (const std::exception& e) {
                logger::Warn("http: worker: {}", e.what());
            } catch (...) {
                logger::Warn("http: worker: unknown exception");
            }
            job = nullptr;
            lk.lock();
            continue;
        }
        if (stop_)
            return;
        if (!got && threads_.size() > warm_) {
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

void WorkerPool::reap() {
    for (auto& t : finished_)
        t.join();
    finished_.clear();
}

}  // namespace httpd
