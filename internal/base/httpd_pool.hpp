#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace httpd {

// Threads for blocking handlers, fed from a queue. Up to `workers` threads
// start as jobs arrive; beyond that a job waits for one, so a burst of
// requests that all wait on one lock or one file takes a few threads, not
// one each. Only while the queue stands still (no job taken for `stall`,
// every thread busy: they all wait long, on a trace, a broadband run or a
// slow client) does one more thread start, up to `maxWorkers`, so the
// others never starve behind them. A thread idle for `idle` ends.
class WorkerPool {
public:
    struct Limits {
        std::size_t workers = 16;
        std::size_t maxWorkers = 256;
        std::chrono::milliseconds stall{100};
        std::chrono::milliseconds idle{30000};
    };
    explicit WorkerPool(Limits limits);
    ~WorkerPool();

    // Throws when no thread can be started for the job and none will take
    // it; it is not kept then.
    void Submit(std::function<void()> job);

private:
    void run();
    void watch();
    void reap();
    // With mu_ held.
    void startWorker();

    std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable watchCv_;
    std::deque<std::function<void()>> jobs_;
    std::list<std::thread> threads_;
    std::list<std::thread> finished_;
    std::thread watcher_;
    std::size_t idle_ = 0;
    std::uint64_t taken_ = 0;  // jobs taken from the queue so far
    bool watcherAsleep_ = false;
    Limits limits_;
    bool stop_ = false;
};

}  // namespace httpd
