// IPv6 renewal routes: the renewable interfaces and one renewal.
#include "api/body.hpp"
#include "api/handler.hpp"
#include "probe/core/ipv6renew.hpp"

namespace api {

// The list is turned into JSON one NIC at a time; when the lookup itself fails, the answer is 503
// with the error's own text.
void Handler::handleIPv6RenewNICs(httpd::Request& r, httpd::ResponseWriter& w) {
    auto nics = probe::listIPv6RenewNICs(r.ctx);
    if (!nics) {
        writeError(w, 503, nics.error().text());
        return;
    }
    // Starts as an array, so that no renewable NIC gives "nics": [] and not null.
    base::Json list = base::Json::array();
    for (const auto& n : *nics)
        list.push_back(qmbsdk::toJSON(n));
    writeJSON(w, 200, base::Json{{"nics", list}});
}

void Handler::handleIPv6Renew(httpd::Request& r, httpd::ResponseWriter& w) {
    if (!requireMethod(r, w, {"POST"}))
        return;
    auto body = readJSONBody(r, kIPv6RenewBodyLimit);
    // A body that could not be read hands its error on to rec, so the one check below covers both
    // a broken body and one that recordFields refuses.
    auto rec = body ? recordFields(*body, {"device"}) : base::Result<base::Json>(body.error());
    if (!rec) {
        writeError(w, 400, "invalid payload");
        return;
    }
    std::string device;
    if (base::JSONReadFailed(base::ReadJSON(base::Member(*rec, "device"), device))) {
        writeError(w, 400, "invalid payload");
        return;
    }
    // Kept apart from the unreadable case above, so the caller learns that the name is missing and
    // not that the payload is broken.
    if (device.empty()) {
        writeError(w, 400, "device required");
        return;
    }
    auto res = probe::renewIPv6(r.ctx, device);
    // A failed renewal is still answered with the whole result as JSON; only the status, 500 in
    // place of 200, differs.
    writeJSON(w, res.ok ? 200 : 500, qmbsdk::toJSON(res));
}

}  // namespace api
