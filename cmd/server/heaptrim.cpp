#include "heaptrim.hpp"

#include <malloc.h>

namespace server {

namespace {
// Threads beyond this share arenas: a burst on many workers then leaves
// fewer, fuller heaps behind.
constexpr int kHeapArenas = 2;
}  // namespace

heapTrimmer::heapTrimmer(std::chrono::milliseconds quiet, std::function<void()> trim)
    : quiet_(quiet), trim_(trim ? std::move(trim) : [] { ::malloc_trim(0); }) {
    thread_ = std::thread([this] { run(); });
}

heapTrimmer::~heapTrimmer() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
}

void heapTrimmer::run() {
    std::unique_lock lk(mu_);
    for (;;) {
        cv_.wait(lk, [&] { return stop_ || busy_.load(); });
        if (stop_)
            return;
        // Trim only after a whole quiet period in which no request ended.
        do {
            busy_ = false;
            if (cv_.wait_for(lk, quiet_, [&] { return stop_; }))
                return;
        } while (busy_.load());
        lk.unlock();
        trim_();
        lk.lock();
    }
}

void limitHeapArenas() {
    ::mallopt(M_ARENA_MAX, kHeapArenas);
}

httpd::Handler trimAfter(heapTrimmer& t, httpd::Handler inner) {
    return [&t, inner = std::move(inner)](httpd::Request& r, httpd::ResponseWriter& w) {
        struct done {
            heapTrimmer& t;
            ~done() { t.touch(); }
        } d{t};
        inner(r, w);
    };
}

}  // namespace server
