/*
 * Keeps the last known egress addresses and NAT type in one mutex-guarded state and turns
 * differences into webhook posts. check() compares and remembers under mu, then hands each change
 * to a task in posts_; the task runs post() on its own copies and never takes mu. close() raises
 * closed_ under the same mutex before it waits for the group, and the destructor goes through it
 * too.
 */
#include "probe/notify/alert.hpp"

#include "base/context.hpp"
#include "logger/logger.hpp"
#include "probe/core/notice.hpp"
#include "probe/core/types.hpp"
#include "probe/notify/notify.hpp"

namespace probe {

namespace {

constexpr auto kPostLimit = std::chrono::seconds(5);

httpc::ClientOptions alertClientOptions() {
    httpc::ClientOptions o;
    o.timeout = std::chrono::duration_cast<httpc::Millis>(kPostLimit);
    return o;
}

}  // namespace

base::Json ToJSON(const WebhookAlert& a) {
    base::Json j = base::Json::object();
    j["from"] = a.From;
    j["kind"] = a.Kind;
    j["timestamp"] = a.Timestamp;
    j["to"] = a.To;
    return j;
}

alertState::alertState() : client(alertClientOptions()) {}

// The tasks hold this and use client, so they must end before the members go.
alertState::~alertState() {
    close();
}

// Affects later check() calls only; a task already started keeps the address it was given.
void alertState::setWebhook(const std::string& url) {
    std::lock_guard lk(mu);
    webhookURL = url;
}

std::vector<WebhookAlert> alertState::check(const Summary& s) {
    std::vector<WebhookAlert> changes;
    std::string url;
    {
        std::lock_guard lk(mu);
        url = webhookURL;
        // The rows hold references, so assigning w.seen writes the member itself and must stay
        // under mu. Row order is the order of the returned changes.
        struct Watched {
            std::string_view kind;
            std::string& seen;
            const std::string& now;
        } watched[] = {
            {noticeKindText(NoticeKind::EgressIPv4Changed), egressV4, s.NetworkInfo.EgressIPv4},
            {noticeKindText(NoticeKind::EgressIPv6Changed), egressV6, s.NetworkInfo.EgressIPv6},
            {kindNATTypeChanged, natType, s.NetworkInfo.NAT.Type},
        };
        for (auto& w : watched) {
            // An empty value neither reports nor overwrites: full_cone, empty, symmetric gives one
            // change, full_cone to symmetric.
            if (!w.seen.empty() && !w.now.empty() && w.seen != w.now)
                changes.push_back({std::string(w.kind), w.seen, w.now, ""});
            if (!w.now.empty())
                w.seen = w.now;
        }
        // The remembered values have moved on by now, so a change found without a webhook is not
        // posted once one is set. Alerts returned here have an empty Timestamp.
        if (url.empty() || closed_ || changes.empty())
            return changes;
        // Started under mu so that close() sees every task it must wait for.
        for (auto& a : changes) {
            a.Timestamp = localTimestamp();
            posts_.Go([this, url, a] { post(url, a); });
        }
    }
    return changes;
}

void alertState::post(const std::string& url, const WebhookAlert& a) {
    auto body = base::EncodeJSON(ToJSON(a));
    if (!body.ok() || !httpc::CheckURL(url).ok())
        return;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kPostLimit);
    base::CancelGuard release(cancel);
    httpc::Request req;
    req.method = "POST";
    req.url = url;
    req.headers.Set("Content-Type", "application/json");
    req.body = *body;
    // Only a failed exchange is reported below; an HTTP error status is not.
    req.discardBody = true;
    // The error texts of the client never repeat the address, which may
    // carry a token.
    if (auto r = client.Do(ctx, req); !r.ok())
        logger::Warn("alert webhook failed: {}", r.error().text());
}

void alertState::close() {
    {
        std::lock_guard lk(mu);
        closed_ = true;
    }
    posts_.Wait();
}

}  // namespace probe
