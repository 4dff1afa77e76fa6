/*
 * Builds the two layers around a request handler: one logs the finished request, the other sets
 * no-cache headers by file extension. accessLog gives the inner handler a statusRecorder and reads
 * the status back from it afterwards. When the handler passes its answer to a pump through
 * Continue, the log line moves to an AtEnd held by that pump, and the continued flag keeps
 * accessLog from writing a second one.
 */
#include "middleware.hpp"

#include <fmt/format.h>

#include "base/strings.hpp"
#include "logger/logger.hpp"

namespace server {

std::string formatDuration(std::chrono::nanoseconds d) {
    using namespace std::chrono;
    // Half a millisecond is added because the cast truncates: 1500000 ns becomes 2000000 and gives
    // 2, while 1400000 gives 1.
    std::int64_t ms = duration_cast<milliseconds>(d + nanoseconds(500000)).count();
    // Truncation goes towards zero, so a negative value is rounded by its magnitude: -1500000 ns
    // gives -2.
    if (d.count() < 0)
        ms = -duration_cast<milliseconds>(-d + nanoseconds(500000)).count();
    if (ms == 0)
        return "0s";
    std::string sign = ms < 0 ? "-" : "";
    if (ms < 0)
        ms = -ms;
    if (ms < 1000)
        return sign + std::to_string(ms) + "ms";
    std::int64_t h = ms / 3600000, m = (ms / 60000) % 60, s = (ms / 1000) % 60, frac = ms % 1000;
    std::string sec = std::to_string(s);
    if (frac) {
        // Padding keeps the place value: 1050 ms leaves 50, written "050" and trimmed to "05" for
        // "1.05s". frac is not zero, so the loop stops at a digit.
        std::string f = fmt::format("{:03}", frac);
        while (f.back() == '0')
            f.pop_back();
        sec += "." + f;
    }
    sec += "s";
    if (h)
        return sign + fmt::format("{}h{}m{}", h, m, sec);
    if (m)
        return sign + fmt::format("{}m{}", m, sec);
    return sign + sec;
}

namespace {

// Health checks and the realtime poll come often: only their failures are logged.
void logRequest(const std::string& method, const std::string& path, int st, std::chrono::nanoseconds elapsed) {
    auto line = [&] { return fmt::format("{} {} -> {} ({})", method, path, st, formatDuration(elapsed)); };
    if (path == "/healthz" || path == "/api/v1/network/realtime") {
        if (st >= 400)
            logger::Warn("{}", line());
        return;
    }
    if (st >= 500)
        logger::Error("{}", line());
    else if (st >= 400)
        logger::Warn("{}", line());
    else if (elapsed >= std::chrono::seconds(2) || path.rfind("/api/v1/speed/", 0) == 0 ||
             path.rfind("/api/v1/diagnostics/trace", 0) == 0)
        logger::Info("{}", line());
}

// Runs its function when the last copy of the pump holding it goes.
struct AtEnd {
    std::function<void()> fn;
    ~AtEnd() {
        if (fn)
            fn();
    }
};

}  // namespace

std::function<void()> statusRecorder::Continue(Pump pump) {
    if (!logged)
        return w_.Continue(std::move(pump));
    auto end = std::make_shared<AtEnd>();
    // Copies are taken because this runs after the handler has returned; the status is the one
    // recorded up to this call.
    end->fn = [method = logged->method, path = logged->path, st = status, t0 = start] {
        logRequest(method, path, st, std::chrono::steady_clock::now() - t0);
    };
    auto wake = w_.Continue([pump = std::move(pump), end](httpd::ResponseWriter& w) { return pump(w); });
    // The local end is destroyed on return, so an fn still set would log the request here and
    // accessLog would log it again.
    if (!wake) {
        end->fn = nullptr;  // the handler goes on by itself and is logged as usual
        return wake;
    }
    continued = true;
    return wake;
}

httpd::Handler accessLog(httpd::Handler inner) {
    return [inner = std::move(inner)](httpd::Request& r, httpd::ResponseWriter& w) {
        statusRecorder rec(w);
        rec.logged = &r;
        rec.start = r.received;
        inner(r, rec);
        if (rec.continued)
            return;  // logged when the answer ends
        logRequest(r.method, r.path, rec.status, std::chrono::steady_clock::now() - rec.start);
    };
}

httpd::Handler noStore(httpd::Handler inner) {
    return [inner = std::move(inner)](httpd::Request& r, httpd::ResponseWriter& w) {
        std::string_view p = r.path;
        auto slash = p.rfind('/');
        // Only the last path segment counts: "/v1.2/page" has no extension and is treated as a
        // page.
        std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
        auto dot = last.rfind('.');
        std::string ext = dot == std::string_view::npos ? std::string() : base::ToLowerASCII(last.substr(dot));
        if (ext.empty() || ext == ".js" || ext == ".css" || ext == ".ico" || ext == ".html" || ext == ".json") {
            w.Header().set(httpd::Field::cache_control, "no-store, max-age=0");
            w.Header().set(httpd::Field::pragma, "no-cache");
            w.Header().set(httpd::Field::expires, "0");
        }
        inner(r, w);
    };
}

}  // namespace server
