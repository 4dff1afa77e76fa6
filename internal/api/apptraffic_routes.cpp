// Per-app traffic routes: the view now, the history, the ranking, one live
// sample and the persistent-bridge switch.
#include "api/body.hpp"
#include "api/handler.hpp"
#include "probe/traffic/apptraffic.hpp"

namespace api {
namespace {

// The start time a "range" asks for; none without a valid one.
probe::StartTime rangeStart(httpd::Request& r) {
    auto span = parseTrafficRange(r.Query("range"));
    if (!span)
        return std::nullopt;
    return std::chrono::system_clock::now() - *span;
}

// The bridge named in the query, or none after a 400: a name that could be
// more than one path component never reaches the store.
std::optional<std::string> queryBridge(httpd::Request& r, httpd::ResponseWriter& w) {
    std::string bridge = r.Query("bridge");
    if (!probe::validBridgeName(bridge)) {
        writeError(w, 400, "bridge parameter required");
        return std::nullopt;
    }
    return bridge;
}

}  // namespace

void Handler::handleAppTraffic(httpd::Request&, httpd::ResponseWriter& w) {
    writeJSON(w, 200, probe::ToJSON(probe::CollectAppTraffic()));
}

void Handler::handleAppTrafficHistory(httpd::Request& r, httpd::ResponseWriter& w) {
    auto bridge = queryBridge(r, w);
    if (!bridge)
        return;
    auto limit = appTrafficLimit(r.Query("limit"), 1440);
    auto start = rangeStart(r);
    auto points = start ? appTraffic_.historySince(*bridge, start, limit) : appTraffic_.history(*bridge, limit);
    writeJSON(w, 200, probe::ToJSON(points));
}

void Handler::handleAppTrafficTop(httpd::Request& r, httpd::ResponseWriter& w) {
    auto items = appTraffic_.top(rangeStart(r), appTrafficLimit(r.Query("limit"), 5));
    base::Json list = base::Json::array();
    for (const auto& i : items)
        list.push_back(probe::ToJSON(i));
    writeJSON(w, 200, list);
}

void Handler::handleAppTrafficLive(httpd::Request& r, httpd::ResponseWriter& w) {
    if (!requireMethod(r, w, {"POST"}))
        return;
    auto bridge = queryBridge(r, w);
    if (!bridge)
        return;
    auto [live, found] = appTraffic_.sampleNow(*bridge, rangeStart(r), appTrafficLimit(r.Query("limit"), 1440));
    if (!found) {
        writeError(w, 404, "bridge not found");
        return;
    }
    writeJSON(w, 200, probe::ToJSON(live));
}

void Handler::handlePersistentTrafficBridges(httpd::Request& r, httpd::ResponseWriter& w) {
    if (!requireMethod(r, w, {"POST"}))
        return;
    auto body = readJSONBody(r, kTrafficBridgesBodyLimit);
    auto rec = body ? recordFields(*body, {"bridge", "enabled"}) : base::Result<base::Json>(body.error());
    if (!rec) {
        writeError(w, 400, "invalid payload");
        return;
    }
    std::string bridge;
    bool enabled = false;
    if (base::JSONReadFailed(base::ReadJSON(base::Member(*rec, "bridge"), bridge)) ||
        base::JSONReadFailed(base::ReadJSON(base::Member(*rec, "enabled"), enabled))) {
        writeError(w, 400, "invalid payload");
        return;
    }
    // The name is stored and later sampled as a path component.
    if (!probe::validBridgeName(bridge)) {
        writeError(w, 400, "invalid payload");
        return;
    }
    auto saved = appTraffic_.togglePersistent(bridge, enabled);
    if (!saved.ok()) {
        writeSaveError(w, "save settings", saved.error());
        return;
    }
    writeJSON(w, 200, settingsAnswer(*saved));
}

}  // namespace api
