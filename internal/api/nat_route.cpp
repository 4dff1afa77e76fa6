#include "api/handler.hpp"

namespace api {

// The only road to a NAT probe: stores, publishes and answers the result.
void Handler::handleNATRefresh(httpd::Request& r, httpd::ResponseWriter& w) {
    if (!requireMethod(r, w, {"POST"}))
        return;
    writeJSON(w, 200, probe::ToJSON(service->RefreshNAT(r.ctx)));
}

}  // namespace api
