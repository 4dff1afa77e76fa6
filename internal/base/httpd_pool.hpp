#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace httpd {

// Threads for blocking handlers: one per request in flight, kept warm for a
// while, never fewer than needed so one slow handler never queues another.
class WorkerPool {
public:
    explicit WorkerPool(std::size_t warm) : warm_(warm) {}
    ~WorkerPool();

    // Throws when no thread can be started for the job; it is not kept then.
    void Submit(std::function<void()> job);

private:
    void run();
    void reap();

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::list<std::thread> threads_;
    std::list<std::thread> finished_;
    std::size_t idle_ = 0;
    std::size_t warm_;
    bool stop_ = false;
};

}  // namespace httpd
