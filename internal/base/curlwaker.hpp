#pragma once
// Wakes the thread that drives a curl multi handle, from any thread (cancel
// hooks included). Held by shared pointer, so a hook that runs after the
// handle is gone finds it detached and does nothing.
#include <curl/curl.h>

#include <mutex>

namespace httpc {

class MultiWaker {
public:
    void attach(CURLM* multi) {
        std::lock_guard lk(mu_);
        multi_ = multi;
    }
    // Before the handle is cleaned up.
    void detach() { attach(nullptr); }
    void wake() {
        std::lock_guard lk(mu_);
        if (multi_)
            curl_multi_wakeup(multi_);
    }

private:
    std::mutex mu_;
    CURLM* multi_ = nullptr;
};

}  // namespace httpc
