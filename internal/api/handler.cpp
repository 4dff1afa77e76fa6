#include "api/handler.hpp"

namespace api {

void writeJSON(httpd::ResponseWriter& w, int status, const base::Json& v) {
    w.Header().set(httpd::Field::content_type, "application/json; charset=utf-8");
    w.WriteHeader(status);
    auto text = base::EncodeJSON(v);
    // A value that cannot be encoded leaves the body empty.
    if (!text.ok()) return;
    std::string body = std::move(text.value());
    body.push_back('\n');
    w.Write(body);
}

void writeError(httpd::ResponseWriter& w, int status, const std::string& text) {
    base::Json j = base::Json::object();
    j["error"] = text;
    writeJSON(w, status, j);
}

bool requireMethod(httpd::Request& r, httpd::ResponseWriter& w, std::initializer_list<std::string_view> methods) {
    for (auto m : methods)
        if (r.method == m) return true;
    writeError(w, 405, "method not allowed");
    return false;
}

std::shared_ptr<Handler> NewHandler(std::shared_ptr<probe::Service> service) {
    return std::make_shared<Handler>(std::move(service));
}

void Handler::Register(httpd::Router& router) {
    auto bind = [this](void (Handler::*fn)(httpd::Request&, httpd::ResponseWriter&)) {
        return [this, fn](httpd::Request& r, httpd::ResponseWriter& w) { (this->*fn)(r, w); };
    };
    router.Handle("/healthz", bind(&Handler::handleHealth));
    router.Handle("/api/v1/summary", bind(&Handler::handleSummary));
    router.Handle("/api/v1/probe/run", bind(&Handler::handleRefresh));
}

void Handler::handleHealth(httpd::Request&, httpd::ResponseWriter& w) {
    auto s = service->GetSummary();
    base::Json j = base::Json::object();
    j["ready"] = s.Ready;
    j["status"] = "ok";
    j["time"] = probe::localTimestamp();
    writeJSON(w, 200, j);
}

void Handler::handleSummary(httpd::Request&, httpd::ResponseWriter& w) {
    writeJSON(w, 200, probe::ToJSON(service->GetSummary()));
}

void Handler::handleRefresh(httpd::Request& r, httpd::ResponseWriter& w) {
    if (!requireMethod(r, w, {"POST"})) return;
    writeJSON(w, 200, probe::ToJSON(service->Refresh(r.ctx)));
}

}  // namespace api
