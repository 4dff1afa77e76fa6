#include "api/handler.hpp"

namespace api {

// POST forgets the cached public addresses and asks for a fresh lookup (or
// joins the running one); every other method answers from the cache.
void Handler::handleEgressLookups(httpd::Request& r, httpd::ResponseWriter& w) {
    if (r.method == "POST") {
        publicIP_.clear();
        writeJSON(w, 200, probe::ToJSON(egress_.refresh(r.ctx)));
        return;
    }
    writeJSON(w, 200, probe::ToJSON(egress_.get(r.ctx)));
}

}  // namespace api
