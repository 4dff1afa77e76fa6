#pragma once
// Gives the heap that a burst of requests freed back to the system once the
// requests have stopped for a while. Asleep while nothing is served.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/httpd.hpp"

namespace server {

class heapTrimmer {
public:
    // trim runs on the trimmer's own thread, after `quiet` without a request
    // ending; by default it is malloc_trim.
    explicit heapTrimmer(std::chrono::milliseconds quiet, std::function<void()> trim = {});
    ~heapTrimmer();
    heapTrimmer(const heapTrimmer&) = delete;
    heapTrimmer& operator=(const heapTrimmer&) = delete;

    // A request ended. Cheap while requests keep coming: one atomic load.
    void touch() {
        if (!busy_.load(std::memory_order_relaxed) && !busy_.exchange(true)) {
            std::lock_guard lk(mu_);
            cv_.notify_one();
        }
    }

private:
    void run();

    std::chrono::milliseconds quiet_;
    std::function<void()> trim_;
    std::atomic<bool> busy_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

// Bounds the allocator's per-thread arenas; call before any thread starts.
void limitHeapArenas();

// Tells t of every request that inner has finished.
httpd::Handler trimAfter(heapTrimmer& t, httpd::Handler inner);

}  // namespace server
