#pragma once
// The HTTP API over the measurement service: the JSON answer form, the route
// table and the handlers, each calling the component it serves.
#include <memory>

#include "base/httpd.hpp"
#include "base/json.hpp"
#include "probe/core/service.hpp"

namespace api {

// One compact JSON document and a newline, as every API answer is written.
void writeJSON(httpd::ResponseWriter& w, int status, const base::Json& v);
// {"error": text}
void writeError(httpd::ResponseWriter& w, int status, const std::string& text);
// 500 {"error": "<what>: <reason>"} for a change the data file refused;
// the reason is the innermost cause (the system's word), without paths.
void writeSaveError(httpd::ResponseWriter& w, std::string_view what, const base::Error& err);
// 405 {"error":"method not allowed"} unless the method is one of those given.
bool requireMethod(httpd::Request& r, httpd::ResponseWriter& w, std::initializer_list<std::string_view> methods);

// Settings as the API shows them: stored secrets masked.
base::Json settingsAnswer(probe::MutableSettings s);

class Handler {
public:
    explicit Handler(std::shared_ptr<probe::Service> service);
    // Installs the API routes on the router.
    void Register(httpd::Router& router);

    void handleHealth(httpd::Request& r, httpd::ResponseWriter& w);
    void handleSummary(httpd::Request& r, httpd::ResponseWriter& w);
    void handleRefresh(httpd::Request& r, httpd::ResponseWriter& w);
    void handleWebsiteConnectivity(httpd::Request& r, httpd::ResponseWriter& w);
    void handleWebsiteRefresh(httpd::Request& r, httpd::ResponseWriter& w);
    void handleNetworkInfo(httpd::Request& r, httpd::ResponseWriter& w);
    // nat_route.cpp
    void handleNATRefresh(httpd::Request& r, httpd::ResponseWriter& w);
    void handleTimeseries(httpd::Request& r, httpd::ResponseWriter& w);
    void handleSettings(httpd::Request& r, httpd::ResponseWriter& w);
    // events.cpp
    void handleSSE(httpd::Request& r, httpd::ResponseWriter& w);
    // metrics.cpp
    void handleMetrics(httpd::Request& r, httpd::ResponseWriter& w);
    // speed_local.cpp
    void handleLocalPing(httpd::Request& r, httpd::ResponseWriter& w);
    void handleLocalDownload(httpd::Request& r, httpd::ResponseWriter& w);
    void handleLocalUpload(httpd::Request& r, httpd::ResponseWriter& w);
    void handleLocalResult(httpd::Request& r, httpd::ResponseWriter& w);
    void handleLocalHistory(httpd::Request& r, httpd::ResponseWriter& w);
    void handleSpeedConfig(httpd::Request& r, httpd::ResponseWriter& w);
    // nic_route.cpp
    void handleRealtimeNetStats(httpd::Request& r, httpd::ResponseWriter& w);
    // egress_route.cpp
    void handleEgressLookups(httpd::Request& r, httpd::ResponseWriter& w);
    // trace_route.cpp
    void handleTrace(httpd::Request& r, httpd::ResponseWriter& w);
    void handleTraceTask(httpd::Request& r, httpd::ResponseWriter& w);
    // broadband_routes.cpp
    void handleBroadbandStart(httpd::Request& r, httpd::ResponseWriter& w);
    void handleBroadbandTask(httpd::Request& r, httpd::ResponseWriter& w);
    void handleBroadbandCancel(httpd::Request& r, httpd::ResponseWriter& w);
    void handleBroadbandRun(httpd::Request& r, httpd::ResponseWriter& w);
    void handleBroadbandHistory(httpd::Request& r, httpd::ResponseWriter& w);
    // ipv6_routes.cpp
    void handleIPv6RenewNICs(httpd::Request& r, httpd::ResponseWriter& w);
    void handleIPv6Renew(httpd::Request& r, httpd::ResponseWriter& w);
    // lan_routes.cpp
    void handleLANDevices(httpd::Request& r, httpd::ResponseWriter& w);
    void handleLANDeviceMeta(httpd::Request& r, httpd::ResponseWriter& w);
    // notify_routes.cpp
    void handleNotificationEvents(httpd::Request& r, httpd::ResponseWriter& w);
    void handleBarkNotificationTest(httpd::Request& r, httpd::ResponseWriter& w);
    void handlePushPlusNotificationTest(httpd::Request& r, httpd::ResponseWriter& w);

    // apptraffic_routes.cpp
    void handleAppTraffic(httpd::Request& r, httpd::ResponseWriter& w);
    void handleAppTrafficHistory(httpd::Request& r, httpd::ResponseWriter& w);
    void handleAppTrafficTop(httpd::Request& r, httpd::ResponseWriter& w);
    void handleAppTrafficLive(httpd::Request& r, httpd::ResponseWriter& w);
    void handlePersistentTrafficBridges(httpd::Request& r, httpd::ResponseWriter& w);

    std::shared_ptr<probe::Service> service;

private:
    Handler(std::shared_ptr<probe::Service> service, const probe::Components& c);

    // The components the routes call, handed out once by the service, which
    // the handler keeps alive.
    probe::publicIPCache& publicIP_;
    probe::egressTask& egress_;
    probe::traceTaskState& trace_;
    probe::lanDevices& lan_;
    probe::nicStatsTracker& nicStats_;
    probe::appTrafficSampler& appTraffic_;
    probe::speedTests& speed_;
    probe::notificationHub& notify_;
    probe::timeseriesStore& timeseries_;
    probe::eventFeeds& feeds_;
    probe::writeFailures& writes_;
};

std::shared_ptr<Handler> NewHandler(std::shared_ptr<probe::Service> service);

}  // namespace api
