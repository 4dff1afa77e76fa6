/*
 * Answers HTTP requests with JSON by calling a measurement service and the components it hands
 * out. Register ties each path to a handler method and chooses where it runs; the method checks
 * the request where needed, calls the service or a component, and usually answers through
 * writeJSON, with errors going through writeError into the same path. Handlers share the service
 * pointer and the component references, which are set once at construction. The settings route
 * also masks stored secrets on the way out and puts them back on the way in.
 */
#include "api/handler.hpp"

#include "api/body.hpp"

namespace api {

// Header fields are set before WriteHeader and the body comes last. The status goes out before the
// value is encoded, so an encoding failure can no longer change it: the client sees the given
// status with an empty body.
void writeJSON(httpd::ResponseWriter& w, int status, const base::Json& v) {
    w.Header().set(httpd::Field::content_type, "application/json; charset=utf-8");
    w.WriteHeader(status);
    auto text = base::EncodeJSON(v);
    // A value that cannot be encoded leaves the body empty.
    if (!text.ok())
        return;
    // The encoded text is moved, not copied, so adding the newline does not duplicate a large
    // answer.
    std::string body = std::move(text.value());
    body.push_back('\n');
    w.Write(body);
}

// The text passes through the JSON encoder, so quotes and control characters in it are escaped and
// callers can pass it raw.
void writeError(httpd::ResponseWriter& w, int status, const std::string& text) {
    base::Json j = base::Json::object();
    j["error"] = text;
    writeJSON(w, status, j);
}

// With what "save settings" and a root cause "disk full", the client gets status 500 and
// {"error":"save settings: disk full"}.
void writeSaveError(httpd::ResponseWriter& w, std::string_view what, const base::Error& err) {
    writeError(w, 500, fmt::format("{}: {}", what, err.root().text()));
}

// On false the 405 answer is already written, so the caller must return without writing more. The
// comparison is exact: a list of only "POST" refuses "post" and "HEAD", and an empty list refuses
// every method.
bool requireMethod(httpd::Request& r, httpd::ResponseWriter& w, std::initializer_list<std::string_view> methods) {
    for (auto m : methods)
        if (r.method == m)
            return true;
    writeError(w, 405, "method not allowed");
    return false;
}

// The pointer is passed on as a copy, not moved: the order in which arguments are evaluated is
// unspecified, so a move could empty it before components() is called. The service must not be
// null.
Handler::Handler(std::shared_ptr<probe::Service> service) : Handler(service, service->components()) {}

// The members are references and cannot be rebound, so the handler uses the same components for
// its whole life. The service parameter is empty after the first initializer; the others read only
// from c.
Handler::Handler(std::shared_ptr<probe::Service> service, const probe::Components& c)
    : service(std::move(service)),
      publicIP_(c.publicIP),
      egress_(c.egress),
      trace_(c.trace),
      lan_(c.lan),
      nicStats_(c.nicStats),
      appTraffic_(c.appTraffic),
      speed_(c.speed),
      notify_(c.notify),
      timeseries_(c.timeseries),
      feeds_(c.feeds),
      writes_(c.writes) {}

// Goes through the public constructor, since make_shared cannot reach the private one that takes
// the components.
std::shared_ptr<Handler> NewHandler(std::shared_ptr<probe::Service> service) {
    return std::make_shared<Handler>(std::move(service));
}

// Routes marked Inline (InlineReads: their GET) never block: they copy cached
// state under a shared lock and encode it, so they run on the connection's
// thread; the event stream goes on there woken by the feeds. Routes marked
// Long (LongWrites: all but their GET) wait on the outside world (probes,
// scans, pushes, the platform's services) and run on a pool of their own, so
// a burst of them never keeps the quick ones waiting. The routes that
// take a body have the connection read it first, so a slow client holds no
// worker; the upload's is only counted, and its answer is then inline.
void Handler::Register(httpd::Router& router) {
    // Turns a member function into the callable the router stores. It captures a bare this and
    // does not extend the handler's life, so the handler must outlive any request the router can
    // still dispatch.
    auto bind = [this](void (Handler::*fn)(httpd::Request&, httpd::ResponseWriter&)) {
        return [this, fn](httpd::Request& r, httpd::ResponseWriter& w) { (this->*fn)(r, w); };
    };
    router.Handle("/healthz", bind(&Handler::handleHealth), httpd::Runs::Inline);
    router.Handle("/api/v1/summary", bind(&Handler::handleSummary), httpd::Runs::Inline);
    router.Handle("/api/v1/connectivity/websites", bind(&Handler::handleWebsiteConnectivity), httpd::Runs::Inline);
    router.Handle("/api/v1/connectivity/websites/run", bind(&Handler::handleWebsiteRefresh), httpd::Runs::Long);
    router.Handle("/api/v1/network", bind(&Handler::handleNetworkInfo), httpd::Runs::Inline);
    router.Handle("/api/v1/network/nat/run", bind(&Handler::handleNATRefresh), httpd::Runs::Long);
    router.Handle("/api/v1/probe/run", bind(&Handler::handleRefresh), httpd::Runs::Long);
    router.Handle("/api/v1/speed/config", bind(&Handler::handleSpeedConfig), httpd::Runs::Inline);
    router.Handle("/api/v1/speed/local/history", bind(&Handler::handleLocalHistory));
    // OnWorker is spelled out because the body argument follows it; routes without a Runs argument
    // take the router's default.
    router.Handle("/api/v1/speed/local/result", bind(&Handler::handleLocalResult), httpd::Runs::OnWorker,
                  bodyAhead(kLocalResultBodyLimit));
    router.Handle("/api/v1/speed/local/ping", bind(&Handler::handleLocalPing));
    router.Handle("/api/v1/speed/local/download", bind(&Handler::handleLocalDownload), httpd::Runs::Inline);
    // Counting up to one byte past maxUploadBytes lets an upload of exactly the limit be told from
    // a larger one.
    router.Handle("/api/v1/speed/local/upload", bind(&Handler::handleLocalUpload), httpd::Runs::Inline,
                  httpd::BodyRead::Count(maxUploadBytes + 1));
    router.Handle("/api/v1/timeseries", bind(&Handler::handleTimeseries), httpd::Runs::Inline);
    // The limit here is the one handleSettings passes to readJSONBody; keep the two the same, so
    // the body read ahead and the body parsed have one bound.
    router.Handle("/api/v1/settings", bind(&Handler::handleSettings), httpd::Runs::InlineReads,
                  bodyAhead(kSettingsBodyLimit));
    router.Handle("/api/v1/events", bind(&Handler::handleSSE), httpd::Runs::Inline);
    router.Handle("/api/v1/network/realtime", bind(&Handler::handleRealtimeNetStats));
    router.Handle("/api/v1/network/ipv6/renew-nics", bind(&Handler::handleIPv6RenewNICs), httpd::Runs::Long);
    router.Handle("/api/v1/network/ipv6/renew", bind(&Handler::handleIPv6Renew), httpd::Runs::Long,
                  bodyAhead(kIPv6RenewBodyLimit));
    router.Handle("/api/v1/lan/devices", bind(&Handler::handleLANDevices), httpd::Runs::LongWrites);
    router.Handle("/api/v1/lan/devices/meta", bind(&Handler::handleLANDeviceMeta), httpd::Runs::OnWorker,
                  bodyAhead(kLANDeviceMetaBodyLimit));
    router.Handle("/api/v1/notifications/events", bind(&Handler::handleNotificationEvents));
    router.Handle("/api/v1/notifications/bark/test", bind(&Handler::handleBarkNotificationTest), httpd::Runs::Long);
    router.Handle("/api/v1/notifications/pushplus/test", bind(&Handler::handlePushPlusNotificationTest),
                  httpd::Runs::Long);
    router.Handle("/api/v1/network/app-traffic", bind(&Handler::handleAppTraffic), httpd::Runs::Long);
    router.Handle("/api/v1/network/app-traffic/history", bind(&Handler::handleAppTrafficHistory));
    router.Handle("/api/v1/network/app-traffic/top", bind(&Handler::handleAppTrafficTop));
    router.Handle("/api/v1/network/app-traffic/live", bind(&Handler::handleAppTrafficLive), httpd::Runs::Long);
    router.Handle("/api/v1/settings/persistent-traffic-bridges", bind(&Handler::handlePersistentTrafficBridges),
                  httpd::Runs::OnWorker, bodyAhead(kTrafficBridgesBodyLimit));
    router.Handle("/metrics", bind(&Handler::handleMetrics), httpd::Runs::Inline);
    router.Handle("/api/v1/network/egress-lookups", bind(&Handler::handleEgressLookups), httpd::Runs::Long);
    router.Handle("/api/v1/diagnostics/trace", bind(&Handler::handleTrace), httpd::Runs::InlineReads);
    router.Handle("/api/v1/diagnostics/trace/task", bind(&Handler::handleTraceTask), httpd::Runs::Inline);
    router.Handle("/api/v1/speed/broadband/start", bind(&Handler::handleBroadbandStart));
    router.Handle("/api/v1/speed/broadband/task", bind(&Handler::handleBroadbandTask), httpd::Runs::Inline);
    router.Handle("/api/v1/speed/broadband/cancel", bind(&Handler::handleBroadbandCancel));
    router.Handle("/api/v1/speed/broadband/run", bind(&Handler::handleBroadbandRun), httpd::Runs::Long);
    router.Handle("/api/v1/speed/broadband/history", bind(&Handler::handleBroadbandHistory), httpd::Runs::Inline);
}

// Written directly, as writeJSON would encode it: the route a monitor polls
// costs a handful of allocations, not a JSON tree. The timestamp needs no
// escaping.
void Handler::handleHealth(httpd::Request&, httpd::ResponseWriter& w) {
    std::string body = service->SummaryReady() ? R"({"ready":true)" : R"({"ready":false)";
    body.reserve(64);
    body += R"(,"status":"ok","time":")";
    body += probe::localTimestamp();
    body += "\"}\n";
    w.Header().set(httpd::Field::content_type, "application/json; charset=utf-8");
    w.WriteHeader(200);
    w.Write(body);
}

// Sends text the service has already encoded, so no JSON tree is built per request. Nothing is
// appended, so the body ends just as that text does.
void Handler::handleSummary(httpd::Request&, httpd::ResponseWriter& w) {
    auto body = service->GetSummaryJSON();
    w.Header().set(httpd::Field::content_type, "application/json; charset=utf-8");
    w.WriteHeader(200);
    w.Write(*body);
}

// Only POST starts the work, and the request's context is handed to the service along with it. The
// answer is the result of this refresh.
void Handler::handleRefresh(httpd::Request& r, httpd::ResponseWriter& w) {
    if (!requireMethod(r, w, {"POST"}))
        return;
    writeJSON(w, 200, probe::ToJSON(service->Refresh(r.ctx)));
}

// Reads one part of the service's current summary and starts no measurement; handleWebsiteRefresh
// does that.
void Handler::handleWebsiteConnectivity(httpd::Request&, httpd::ResponseWriter& w) {
    writeJSON(w, 200, probe::ToJSON(service->GetSummary().WebsiteConnectivity));
}

void Handler::handleWebsiteRefresh(httpd::Request& r, httpd::ResponseWriter& w) {
    if (!requireMethod(r, w, {"POST"}))
        return;
    writeJSON(w, 200, probe::ToJSON(service->RefreshWebsiteConnectivity(r.ctx)));
}

void Handler::handleNetworkInfo(httpd::Request&, httpd::ResponseWriter& w) {
    writeJSON(w, 200, probe::ToJSON(service->GetSummary().NetworkInfo));
}

void Handler::handleTimeseries(httpd::Request& r, httpd::ResponseWriter& w) {
    auto points = timeseries_.snapshot(timeseriesLimit(r.Query("limit")));
    // No points are answered as JSON null, not as an empty array, so clients must accept both null
    // and a list.
    if (points.empty()) {
        writeJSON(w, 200, nullptr);
        return;
    }
    base::Json list = base::Json::array();
    for (const auto& p : points)
        list.push_back(probe::ToJSON(p));
    writeJSON(w, 200, list);
}

namespace {

// What the settings answers show in place of a stored secret. Sent back
// unchanged, it keeps the stored value.
constexpr std::string_view kSecretMask = "********";

// An empty secret stays empty, so a client can tell "not set" from "set". The mask has a fixed
// length and does not show how long the secret is.
void maskSecret(std::string& v) {
    if (!v.empty())
        v = std::string(kSecretMask);
}

}  // namespace

// Takes the settings by value, so masking changes only this copy and not the caller's.
base::Json settingsAnswer(probe::MutableSettings s) {
    maskSecret(s.BarkDeviceKey);
    maskSecret(s.PushPlusToken);
    return probe::ToJSON(s);
}

void Handler::handleSettings(httpd::Request& r, httpd::ResponseWriter& w) {
    if (r.method == "GET") {
        writeJSON(w, 200, settingsAnswer(service->GetMutableSettings()));
        return;
    }
    if (!requireMethod(r, w, {"PUT", "POST"}))
        return;
    auto body = readJSONBody(r, kSettingsBodyLimit);
    if (!body.ok()) {
        writeError(w, 400, "invalid payload");
        return;
    }
    auto in = probe::MutableSettingsFromJSON(*body);
    if (!in.ok()) {
        writeError(w, 400, "invalid payload");
        return;
    }
    // Must run before the update, or the mask itself would be saved as the secret. With a stored
    // key "abc", GET shows the mask; sending the mask back restores "abc", sending "xyz" replaces
    // it, and an empty string is passed on as empty. Each secret is handled on its own, and the
    // current settings are fetched only if at least one mask came back.
    if (in->BarkDeviceKey == kSecretMask || in->PushPlusToken == kSecretMask) {
        auto current = service->GetMutableSettings();
        if (in->BarkDeviceKey == kSecretMask)
            in->BarkDeviceKey = current.BarkDeviceKey;
        if (in->PushPlusToken == kSecretMask)
            in->PushPlusToken = current.PushPlusToken;
    }
    auto saved = service->UpdateMutableSettings(*in);
    if (!saved.ok()) {
        writeSaveError(w, "save settings", saved.error());
        return;
    }
    // Answers with the settings the update returned, not with the request's, and masks them again
    // because they hold the real secrets.
    writeJSON(w, 200, settingsAnswer(*saved));
}

}  // namespace api
