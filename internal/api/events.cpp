// The server-sent event stream: one queue on each of the service's four feeds,
// written out as frames while the client stays.
#include <condition_variable>
#include <memory>
#include <mutex>

#include "api/body.hpp"
#include "api/handler.hpp"
#include "probe/notify/notify.hpp"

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

// The four subscriptions of one stream and the round over them. Each round
// starts at the next queue, so that a busy feed never keeps the others
// waiting.
struct EventStream {
    Unsubscriber unsub;
    base::Feed<probe::Summary>::Subscription summaries;
    base::Feed<probe::NotificationEvent>::Subscription notifications;
    base::Feed<probe::RealtimeNetStats>::Subscription nics;
    base::Feed<probe::LANDeviceSnapshot>::Subscription lans;
    unsigned start = 0;

    // Writes what the queues hold, up to limit frames; false once the client
    // is gone or a feed has closed. *full is set when the limit was reached.
    bool pump(httpd::ResponseWriter& w, int limit, bool* full) {
        *full = false;
        for (int n = 0; n < limit; ++n) {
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
                    return false;
            }
            start = (start + 1) % 4;
            if (!wrote)
                return !(summaries.queue->Closed() || notifications.queue->Closed() || nics.queue->Closed() ||
                         lans.queue->Closed());
        }
        *full = true;
        return true;
    }
};

// Frames one pump of a thread-less stream writes before the connection sends
// them; the rest waits in the queues.
constexpr int kFramesPerPump = 64;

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

    auto es = std::make_shared<EventStream>();
    // Subscribed together with the current summary, so that a summary being
    // published meanwhile comes once, as the first frame or from the queue.
    auto [summaries, current] = service->SubscribeWithSummary();
    es->summaries = std::move(summaries);
    es->unsub.ops.push_back(es->summaries.unsubscribe);
    es->notifications = feeds_.notifications.Subscribe();
    es->unsub.ops.push_back(es->notifications.unsubscribe);
    es->nics = feeds_.nic.Subscribe();
    es->unsub.ops.push_back(es->nics.unsubscribe);
    es->lans = feeds_.lan.Subscribe();
    es->unsub.ops.push_back(es->lans.unsubscribe);
    auto setWaker = [&](const std::function<void()>& wake) {
        es->summaries.queue->SetWaker(wake);
        es->notifications.queue->SetWaker(wake);
        es->nics.queue->SetWaker(wake);
        es->lans.queue->SetWaker(wake);
    };

    if (!writeFrame(w, "summary", probe::ToJSON(current)))
        return;

    if (auto since = sinceForReplay(r.Query("since"))) {
        for (const auto& e : notify_.since(*since))
            if (!writeFrame(w, "notification", probe::ToJSON(e)))
                return;
    }

    // On the connection's thread the stream goes on without a thread of its
    // own, woken by the feeds. What arrived before the wakers were set is
    // taken by the first pump, which runs without a wake.
    auto again = std::make_shared<std::function<void()>>();
    auto wake = w.Continue([es, again, ctx = r.ctx](httpd::ResponseWriter& out) {
        if (ctx->Done())
            return false;  // the client went away
        bool full = false;
        bool more = es->pump(out, kFramesPerPump, &full);
        if (more && full)
            (*again)();  // the rest after this batch has gone out
        return more;
    });
    if (wake) {
        *again = wake;
        setWaker(wake);
        return;
    }

    // Elsewhere this thread serves the stream until it ends.
    auto waker = std::make_shared<StreamWaker>();
    auto wakeThread = [waker] { waker->wake(); };
    setWaker(wakeThread);
    // Declared after the subscriptions so that it is dropped before them.
    base::CancelHook onCancel = r.ctx->OnCancel(wakeThread);
    for (;;) {
        if (r.ctx->Done())
            return;
        bool full = false;
        if (!es->pump(w, kFramesPerPump, &full))
            return;
        if (full)
            continue;
        std::unique_lock lk(waker->mu);
        waker->cv.wait(lk, [&] { return waker->pending || r.ctx->Done(); });
        waker->pending = false;
    }
}

}  // namespace api
