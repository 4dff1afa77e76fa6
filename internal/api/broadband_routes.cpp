/*
 * Serves the broadband speed test over HTTP: each handler calls speed_ and writes the record it
 * returns as JSON with status 200. Routes that start, cancel or run a test take POST only, while
 * the task and history reads take any method. A failed test is also a 200, so clients must look
 * for the error in the record.
 */
#include "api/handler.hpp"

namespace api {

void Handler::handleBroadbandStart(httpd::Request& r, httpd::ResponseWriter& w) {
    if (!requireMethod(r, w, {"POST"}))
        return;
    writeJSON(w, 200, probe::ToJSON(speed_.startTask()));
}

void Handler::handleBroadbandTask(httpd::Request&, httpd::ResponseWriter& w) {
    writeJSON(w, 200, probe::ToJSON(speed_.task()));
}

void Handler::handleBroadbandCancel(httpd::Request& r, httpd::ResponseWriter& w) {
    if (!requireMethod(r, w, {"POST"}))
        return;
    writeJSON(w, 200, probe::ToJSON(speed_.cancelTask()));
}

// The whole test within the request: a client that leaves ends it.
void Handler::handleBroadbandRun(httpd::Request& r, httpd::ResponseWriter& w) {
    if (!requireMethod(r, w, {"POST"}))
        return;
    writeJSON(w, 200, probe::ToJSON(speed_.runNow(r.ctx)));
}

void Handler::handleBroadbandHistory(httpd::Request&, httpd::ResponseWriter& w) {
    auto history = speed_.broadbandHistory();
    // An empty history is answered as JSON null, not as an empty array.
    if (history.empty()) {
        writeJSON(w, 200, nullptr);
        return;
    }
    base::Json list = base::Json::array();
    for (const auto& e : history)
        list.push_back(probe::ToJSON(e));
    writeJSON(w, 200, list);
}

}  // namespace api
