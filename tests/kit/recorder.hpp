/*
 * Runs a loopback HTTP server whose handler logs each request, then replies with the status, body
 * and Location header set at that moment. The test thread changes those settings and reads the log
 * while connections are served, so both sides share the state under one mutex. A single condition
 * variable wakes tests waiting for requests as well as stalled handlers.
 */
#pragma once
// A fake HTTP service that records every request and answers as told; with
// stall set, each request waits until release() or the client gives up.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "kit/kit.hpp"

namespace kit {

// One request as the recorder saw it.
struct Recorded {
    std::string method;
    std::string target;   // path and query as sent
    std::string rawPath;  // path as sent, escapes kept
    std::string contentType;
    std::string body;
};

class Recorder {
public:
    Recorder()
        : http_([this](httpd::Request& r, httpd::ResponseWriter& w) {
              Recorded rec{r.method, r.target, r.rawPath, std::string(r.Header("Content-Type")),
                           r.ReadBody(1 << 20).value_or("")};
              int status;
              std::string body, location;
              bool stall;
              {
                  // The settings are copied along with the recording, so a later answer() does not
                  // change the reply of a request already stalled here.
                  std::lock_guard lk(mu_);
                  seen_.push_back(rec);
                  status = status_;
                  body = body_;
                  location = location_;
                  stall = stall_;
              }
              cv_.notify_all();
              if (stall) {
                  std::unique_lock lk(mu_);
                  // Recording came first, so waitFor() can return while this request is still
                  // held; after 20 seconds it is answered anyway.
                  cv_.wait_for(lk, std::chrono::seconds(20), [&] { return !stall_ || r.ctx->Done(); });
              }
              if (!location.empty())
                  w.Header().set(httpd::Field::location, location);
              w.WriteHeader(status);
              w.Write(body);
          }) {}
    // Frees stalled handlers before http_ is destroyed.
    ~Recorder() { release(); }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    void answer(int status, std::string body = "") {
        std::lock_guard lk(mu_);
        status_ = status;
        body_ = std::move(body);
    }
    void redirect(int status, std::string location) {
        std::lock_guard lk(mu_);
        status_ = status;
        // Stays set across later answer() calls; redirecting to an empty string drops the header.
        location_ = std::move(location);
    }
    void stall() {
        std::lock_guard lk(mu_);
        stall_ = true;
    }
    void release() {
        {
            std::lock_guard lk(mu_);
            stall_ = false;
        }
        cv_.notify_all();
    }
    std::vector<Recorded> seen() {
        std::lock_guard lk(mu_);
        return seen_;
    }
    void clear() {
        std::lock_guard lk(mu_);
        seen_.clear();
    }
    bool waitFor(std::size_t n, std::chrono::milliseconds max = std::chrono::seconds(10)) {
        std::unique_lock lk(mu_);
        // Counts everything since the last clear(): with two recorded, waitFor(2) returns at once
        // and waitFor(3) needs one more.
        return cv_.wait_for(lk, max, [&] { return seen_.size() >= n; });
    }
    std::string url(const std::string& path = "/") const { return http_.url(path); }
    int port() const { return http_.port(); }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Recorded> seen_;
    int status_ = 200;
    std::string body_;
    std::string location_;
    bool stall_ = false;
    // Declared last, so it is built after and destroyed before the fields its handler uses.
    FakeHttp http_;
};

}  // namespace kit
