// The realtime interface rates: every call takes a fresh sample, which also
// reaches every open event stream.
#include "api/handler.hpp"

namespace api {

void Handler::handleRealtimeNetStats(httpd::Request&, httpd::ResponseWriter& w) {
    writeJSON(w, 200, probe::ToJSON(nicStats_.sampleAndSnapshot()));
}

}  // namespace api
