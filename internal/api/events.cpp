// The server-sent event stream: one queue on each of the service's four feeds,
// written out as frames while the client stays.
#include <condition_variable>
#include <memory>
#include <mutex>

#include "api/body.hpp"
#include "api/handler.hpp"

namespace api {

namespace {

// Wakes the stream when any of its queues takes an item or closes, or when
// the request ends. Shared with the wakers, which may outlive the handler's
// frame by a moment.
struct StreamWaker {
    std::mutex mu;
    std::condition_variable cv;
    bool pending = false;

    void wake() {
        {
            std::lock_guard lk(mu);
            pending = true;
        }
        cv.notify_one();
    }
};

// Runs the four unsubscribe operations in reverse order of subscription on
// every way out.
struct Unsubscriber {
    std::vector<std::function<void()>> ops;
    ~Unsubscriber() {
        for (auto it = ops.rbegin(); it != ops.rend(); ++it)
            (*it)();
    }
};

// One frame; false when the client is gone. A record that cannot be encoded
// is skipped and counts as written.
bool writeFrame(httpd::ResponseWriter& w, std::string_view event, const base::Json& v) {
    auto data = base::EncodeJSON(v);
    if (!data.ok())
        return true;
    std::string frame;
    frame.reserve(event.size() + data->size() + 16);
    frame += "event: ";
    frame += event;
    frame += "\ndata: ";
    frame += *data;
    frame += "\n\n";
    return w.Write(frame) && w.Flush();
}

// Takes one item off q, when it holds one, and writes it. Sets *wrote when
// an item was taken; false when the write failed.
template <typename T>
bool drainOne(base::DropQueue<T>& q, std::string_view event, httpd::ResponseWriter& w, bool* wrote) {
    auto item = q.TryPop();
    if (!item)
        return true;
    *wrote = true;
    return writeFrame(w, event, probe::ToJSON(*item));
}

}  // namespace

void Handler::handleSSE(httpd::Request& r, httpd::ResponseWriter& w) {
    auto& h = w.Header();
    h.set(httpd::Field::content_type, "text/event-stream");
    h.set(httpd::Field::cache_control, "no-store");
    h.set(httpd::Field::connection, "keep-alive");
    h.set("X-Accel-Buffering", "no");
    w.WriteHeader(200);
    if (r.head)
        return;  // the headers only: a stream's body never ends

    auto waker = std::make_shared<StreamWaker>();
    auto wake = [waker] { waker->wake(); };

    Unsubscriber unsub;
    auto [summaries, current] = service->SubscribeWithSummary();
    unsub.ops.push_back(summaries.unsubscribe);
    auto notifications = service->SubscribeNotifications();
    unsub.ops.push_back(notifications.unsubscribe);
    auto nics = service->SubscribeNICRealtime();
    unsub.ops.push_back(nics.unsubscribe);
    auto lans = service->SubscribeLANDevices();
    unsub.ops.push_back(lans.unsubscribe);
    summaries.queue->SetWaker(wake);
    notifications.queue->SetWaker(wake);
    nics.queue->SetWaker(wake);
    lans.queue->SetWaker(wake);
    // Declared after the subscriptions so that it is dropped before them.
    base::CancelHook onCancel = r.ctx->OnCancel(wake);

    if (!writeFrame(w, "summary", probe::ToJSON(current)))
        return;

    if (auto since = sinceForReplay(r.Query("since"))) {
        for (const auto& e : service->GetNotificationEvents(*since))
            if (!writeFrame(w, "notification", probe::ToJSON(e)))
                return;
    }

    // Each round starts at the next queue, so that a busy feed never keeps
    // the others waiting.
    unsigned start = 0;
    for (;;) {
        if (r.ctx->Done())
            return;
        bool wrote = false;
        for (unsigned k = 0; k < 4 && !wrote; ++k) {
            bool ok = true;
            switch ((start + k) % 4) {
                case 0:
                    ok = drainOne(*summaries.queue, "summary", w, &wrote);
                    break;
                case 1:
                    ok = drainOne(*notifications.queue, "notification", w, &wrote);
                    break;
                case 2:
                    ok = drainOne(*nics.queue, "nic_realtime", w, &wrote);
                    break;
                default:
                    ok = drainOne(*lans.queue, "lan_devices", w, &wrote);
                    break;
            }
            if (!ok)
                return;
        }
        start = (start + 1) % 4;
        if (wrote)
            continue;
        if (summaries.queue->Closed() || notifications.queue->Closed() || nics.queue->Closed() || lans.queue->Closed())
            return;
        std::unique_lock lk(waker->mu);
        waker->cv.wait(lk, [&] { return waker->pending || r.ctx->Done(); });
        waker->pending = false;
    }
}

}  // namespace api
