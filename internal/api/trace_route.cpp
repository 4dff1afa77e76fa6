#include "api/body.hpp"
#include "api/handler.hpp"

namespace api {

// GET reads the current trace; POST starts one (a running trace gives way).
void Handler::handleTrace(httpd::Request& r, httpd::ResponseWriter& w) {
    if (r.method == "GET") {
        writeJSON(w, 200, probe::ToJSON(trace_.get()));
        return;
    }
    if (!requireMethod(r, w, {"POST"}))
        return;
    auto host = r.Query("host");
    if (host.empty()) {
        writeError(w, 400, "host required");
        return;
    }
    // Text that is not a number counts as 0; the trace turns anything outside 1..30 into 20.
    auto hops = parseInt64(r.Query("hops")).value_or(0);
    writeJSON(w, 200, probe::ToJSON(trace_.start(host, hops)));
}

void Handler::handleTraceTask(httpd::Request&, httpd::ResponseWriter& w) {
    writeJSON(w, 200, probe::ToJSON(trace_.get()));
}

}  // namespace api
