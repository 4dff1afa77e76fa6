// LAN device routes: the device list and the user's marks on a device.
#include "api/body.hpp"
#include "api/handler.hpp"

namespace api {

void Handler::handleLANDevices(httpd::Request& r, httpd::ResponseWriter& w) {
    if (!requireMethod(r, w, {"GET", "POST"}))
        return;
    if (r.method == "POST") {
        // The manual scan: the whole state machine, notifications kept back.
        // A device file that refused the scan is the answer.
        base::Status saved;
        auto snap = lan_.scan(r.ctx, false, &saved);
        if (!saved.ok()) {
            writeSaveError(w, "save LAN devices", saved.error());
            return;
        }
        writeJSON(w, 200, probe::ToJSON(snap));
        return;
    }
    writeJSON(w, 200, probe::ToJSON(lan_.get()));
}

void Handler::handleLANDeviceMeta(httpd::Request& r, httpd::ResponseWriter& w) {
    if (!requireMethod(r, w, {"POST", "PUT"}))
        return;
    auto body = readJSONBody(r, kLANDeviceMetaBodyLimit);
    if (!body) {
        writeError(w, 400, "invalid payload");
        return;
    }
    auto in = probe::LANDeviceMetaUpdateFromJSON(*body);
    if (!in) {
        writeError(w, 400, "invalid payload");
        return;
    }
    auto snap = lan_.updateMeta(*in);
    if (!snap.ok()) {
        writeSaveError(w, "save device marks", snap.error());
        return;
    }
    writeJSON(w, 200, probe::ToJSON(*snap));
}

}  // namespace api
