// Notification routes: the kept events and the two push-channel tests.
#include "api/body.hpp"
#include "api/handler.hpp"
#include "probe/notify/notify.hpp"

namespace api {

namespace {

// Turns what the channel reported into the answer. A failure becomes a 400 carrying the channel's
// own error text, whatever went wrong behind it.
void answerTest(httpd::ResponseWriter& w, const base::Status& st) {
    if (!st.ok()) {
        writeError(w, 400, st.error().text());
        return;
    }
    writeJSON(w, 200, base::Json{{"status", "sent"}});
}

}  // namespace

void Handler::handleNotificationEvents(httpd::Request& r, httpd::ResponseWriter& w) {
    // Starts as an array so that an empty result is sent as [] and not as null.
    base::Json list = base::Json::array();
    for (const auto& e : notify_.since(sinceValue(r.Query("since"))))
        list.push_back(probe::ToJSON(e));
    writeJSON(w, 200, base::Json{{"events", list}});
}

void Handler::handleBarkNotificationTest(httpd::Request& r, httpd::ResponseWriter& w) {
    // The method check comes first, so a GET cannot send a push message.
    if (!requireMethod(r, w, {"POST"}))
        return;
    answerTest(w, notify_.testBark());
}

void Handler::handlePushPlusNotificationTest(httpd::Request& r, httpd::ResponseWriter& w) {
    if (!requireMethod(r, w, {"POST"}))
        return;
    answerTest(w, notify_.testPushPlus());
}

}  // namespace api
