#pragma once
// The layers around every request: the status recorder, the access log and
// the no-store rule of the static files.
#include <chrono>
#include <functional>
#include <string>

#include "base/httpd.hpp"

namespace server {

// Wraps one response writer so the access log sees the status.
class statusRecorder : public httpd::ResponseWriter {
public:
    explicit statusRecorder(httpd::ResponseWriter& w) : w_(w) {}
    httpd::Fields& Header() override { return w_.Header(); }
    void WriteHeader(int code) override {
        if (!wrote_)
            status = code;
        wrote_ = true;
        w_.WriteHeader(code);
    }
    bool Write(std::string_view data) override {
        wrote_ = true;
        return w_.Write(data);
    }
    bool WriteStatic(std::string_view data) override {
        wrote_ = true;
        return w_.WriteStatic(data);
    }
    bool Flush() override { return w_.Flush(); }
    // The answer goes on after the handler: with a request to log, its line
    // is then written once the pump is dropped, and continued is set.
    std::function<void()> Continue(Pump pump) override;

    int status = 200;
    const httpd::Request* logged = nullptr;
    std::chrono::steady_clock::time_point start;
    bool continued = false;

private:
    httpd::ResponseWriter& w_;
    bool wrote_ = false;
};

// The shortest unit form of a duration rounded to the millisecond: "0s",
// "50ms", "2.5s", "1m1.5s", "1h0m0s".
std::string formatDuration(std::chrono::nanoseconds d);

httpd::Handler accessLog(httpd::Handler inner);
// Pages, scripts, style sheets, icons and JSON are never cached.
httpd::Handler noStore(httpd::Handler inner);

}  // namespace server
