// The notification hub: quiet hours, the ring, the feed and the deliveries
// to Bark, PushPlus and the platform's client devices.
#include "probe/notify/notify.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "base/urlescape.hpp"
#include "logger/logger.hpp"
#include "probe/core/notice.hpp"
#include "probe/core/types.hpp"
#include "probe/net/netinfo.hpp"
#include "probe/net/publicip.hpp"
#include "qmbsdk/qmbsdk.hpp"

namespace probe {

namespace {

using namespace std::chrono_literals;

// Bounds each Bark or PushPlus request on its own, within whatever time its parent context has
// left.
constexpr auto kPushTimeout = 5s;
// Covers the device listing and all the sends of one event together, not each device.
constexpr auto kClientDeviceTimeout = 10s;
// Passed as the limit on the answer's body, in bytes; answers serve only as a result code or an
// error text.
constexpr std::size_t kAnswerCap = 4096;
// Shown by the Bark app next to each push.
constexpr std::string_view kBarkIconURL = "https://img.icons8.com/color/96/network.png";

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
    // An empty pattern matches at every position, so the loop below would not end.
    if (from.empty())
        return s;
    // The search goes on behind the inserted text, so a replacement that contains the pattern is
    // not replaced again.
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// A text with one level of escapes undone (JSON's backslash escapes and
// URL percent escapes), each byte remembering the span of the original text
// it came from.
struct unescapedView {
    // Has exactly one entry in from per byte; withoutSecret indexes both with the same position.
    std::string text;
    std::vector<std::pair<std::size_t, std::size_t>> from;  // per byte: [begin, end) of the original
};

// The value of the n hex digits at s[at], or -1.
long hexAt(std::string_view s, std::size_t at, std::size_t n) {
    // An escape cut off by the end of the text counts as no escape, not as a shorter one.
    if (at + n > s.size())
        return -1;
    long v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        int d = base::HexDigit(s[i]);
        if (d < 0)
            return -1;
        v = v * 16 + d;
    }
    return v;
}

// Takes values up to 0xFFFF, the most four hex digits give, so three bytes are enough. 0xE9 takes
// the middle branch and becomes C3 A9.
std::string utf8(long cp) {
    std::string out;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return out;
}

// One pass from left to right: what an escape decodes to is not decoded again in the same pass.
// "%2541" becomes "%41" here and "A" only on the next call.
unescapedView unescapeOnce(const unescapedView& in) {
    unescapedView out;
    std::string_view s = in.text;
    for (std::size_t i = 0; i < s.size();) {
        // The default is one byte copied as it is. A broken or unknown escape keeps it, so no
        // input is lost or refused.
        std::size_t n = 1;
        std::string dec(1, s[i]);
        if (long v = s[i] == '%' ? hexAt(s, i + 1, 2) : -1; v >= 0) {
            dec = std::string(1, static_cast<char>(v));
            n = 3;
        } else if (s[i] == '\\' && i + 1 < s.size()) {
            // from and to are parallel: the letter at index k stands for the control character at
            // the same index.
            static constexpr std::string_view plain = "\"\\/", from = "bfnrt", to = "\b\f\n\r\t";
            char c = s[i + 1];
            if (long cp = c == 'u' ? hexAt(s, i + 2, 4) : -1; cp >= 0) {
                dec = utf8(cp);
                n = 6;
            } else if (plain.find(c) != std::string_view::npos) {
                dec = std::string(1, c);
                n = 2;
            } else if (auto k = from.find(c); k != std::string_view::npos) {
                dec = std::string(1, to[k]);
                n = 2;
            }
        }
        for (char d : dec) {
            out.text.push_back(d);
            out.from.emplace_back(in.from[i].first, in.from[i + n - 1].second);
        }
        i += n;
    }
    return out;
}

// The text with every form of the secret blanked out: as it is, and
// JSON-escaped or URL-escaped, in any spelling of the escapes, up to twice
// over (a service may quote the request it got inside its own JSON answer).
std::string withoutSecret(const std::string& text, const std::string& secret) {
    // One flag per byte of the original text. The levels only add to it, so matches that overlap
    // or turn up at several levels do no harm.
    std::vector<bool> hide(text.size(), false);
    unescapedView v;
    v.text = text;
    // At the start each byte stands for itself.
    for (std::size_t i = 0; i < text.size(); ++i)
        v.from.emplace_back(i, i + 1);
    // Searches the raw text, then the text unescaped once, then twice; the break comes after the
    // search so that the last level is searched too. With the secret "a/b", the text "key a%2Fb
    // bad" matches at level 1, its span covers bytes 4 to 8 of the original, and the result is
    // "key *** bad".
    for (int level = 0;; ++level) {
        // Steps by one byte, not by the secret's length, so overlapping occurrences are hidden as
        // well. The secret must not be empty, or secret.size() - 1 would wrap; redacted sees to
        // that.
        for (std::size_t at = v.text.find(secret); at != std::string::npos; at = v.text.find(secret, at + 1))
            std::fill(hide.begin() + v.from[at].first, hide.begin() + v.from[at + secret.size() - 1].second, true);
        if (level == 2)
            break;
        v = unescapeOnce(v);
    }
    std::string out;
    // A run of hidden bytes becomes a single mark, so the output does not tell the secret's
    // length.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!hide[i])
            out.push_back(text[i]);
        else if (i == 0 || !hide[i - 1])
            out += "***";
    }
    return out;
}

// An error text with every form of the secret blanked out: a server may
// repeat the key or token in its answer.
base::Error redacted(const base::Error& err, const std::string& secret) {
    if (secret.empty())
        return err;
    std::string text = withoutSecret(err.text(), secret);
    // A new error is built from the text alone, so the given one is passed on as it is when
    // nothing had to be hidden.
    if (text == err.text())
        return err;
    return base::Error(std::move(text));
}

// An error means there is no usable response: the body could not be encoded or the request failed.
// An HTTP error status still comes back as a response, which the callers judge.
base::Result<httpc::Response> postJSON(httpc::Client& client, const base::ContextPtr& ctx, const std::string& url,
                                       const base::Json& body) {
    auto text = base::EncodeJSON(body);
    if (!text.ok())
        return text.error();
    httpc::Request req;
    req.method = "POST";
    req.url = url;
    req.headers.Set("Content-Type", "application/json");
    req.body = std::move(*text);
    req.maxBodyBytes = kAnswerCap;
    // Derived from ctx, so the end of the service's lifetime also ends a request before its
    // timeout; release frees the timer on every return.
    auto [tctx, cancel] = base::WithTimeout(ctx, kPushTimeout);
    base::CancelGuard release(cancel);
    return client.Do(tctx, req);
}

}  // namespace

std::string currentHHMM(std::time_t t) {
    // Cuts "09:00" out of "2024-05-01 09:00:10", in local time.
    return localTimestampAt(t).substr(11, 5);
}

// Compares as text, which works only while all three are zero-padded "HH:MM". The start belongs to
// the period and the end does not. When start is later than end the period spans midnight: with
// 22:00 to 07:00, 23:30 passes the first test and 06:59 the second. Equal start and end give no
// quiet time at all.
bool isWithinDNDPeriod(std::string_view start, std::string_view end, std::time_t now) {
    std::string cur = currentHHMM(now);
    if (start > end)
        return cur >= start || cur < end;
    return cur >= start && cur < end;
}

// Only a warning gets the more urgent level; the rest are ordinary pushes. barkSound splits them
// the same way.
std::string barkLevel(std::string_view severity) {
    return noticeSeverityOf(severity) == NoticeSeverity::Warn ? "timeSensitive" : "active";
}

std::string barkSound(std::string_view severity) {
    return noticeSeverityOf(severity) == NoticeSeverity::Warn ? "alarm" : "chime";
}

// Appends the key as the last path segment and drops a trailing "/push": the path "/x/push/" with
// the key "a/b" gives "/x/a%2Fb". Both inputs are trimmed first, and one that is blank is an
// error.
base::Result<std::string> buildBarkEndpoint(std::string_view serverURL, std::string_view deviceKey) {
    std::string server(base::TrimSpace(serverURL));
    if (server.empty())
        return base::Error("empty server url");
    std::string key(base::TrimSpace(deviceKey));
    if (key.empty())
        return base::Error("bark device key is empty");
    // parse_uri demands a scheme, so a bare host name gets one before parsing.
    if (!server.starts_with("http://") && !server.starts_with("https://"))
        server = "https://" + server;
    auto parsed = boost::urls::parse_uri(server);
    if (!parsed)
        return base::Error("parse bark server url: " + parsed.error().message());
    // The parse result only views server; this copy owns its text and can be changed.
    boost::urls::url u = *parsed;
    // Stays percent-encoded from here to set_encoded_path, so escapes already in the path are not
    // encoded twice.
    std::string path(u.encoded_path());
    auto dropSlashes = [&] {
        while (!path.empty() && path.back() == '/')
            path.pop_back();
    };
    // Has to run before the suffix test, or "/push/" would not be recognised; the second call
    // removes slashes left in front of "/push", so that the key is joined by exactly one.
    dropSlashes();
    if (path.ends_with("/push")) {
        path.resize(path.size() - 5);
        dropSlashes();
    }
    // Only unreserved characters stay, so the key never reaches past its segment.
    path += "/" + base::QueryEscape(key);
    u.set_encoded_path(path);
    return std::string(u.buffer());
}

// Success is any 2xx status. Every other outcome becomes an error that callers log or return, so
// the key is blanked out of it first.
base::Status sendBarkNotification(httpc::Client& client, const base::ContextPtr& ctx, const std::string& serverURL,
                                  const std::string& deviceKey, const std::string& group, const NotificationEvent& e) {
    auto endpoint = buildBarkEndpoint(serverURL, deviceKey);
    if (!endpoint.ok())
        return endpoint.error();
    // Members in alphabetical order, as Bark's own clients send them.
    base::Json j = base::Json::object();
    j["body"] = e.Body;
    j["group"] = firstNonEmpty({group, "Vantoro"});
    j["icon"] = kBarkIconURL;
    j["level"] = barkLevel(e.Severity);
    j["sound"] = barkSound(e.Severity);
    if (!e.CreatedAt.empty())
        j["timestamp"] = e.CreatedAt;
    j["title"] = e.Title;
    auto res = postJSON(client, ctx, *endpoint, j);
    // The endpoint was built with the trimmed key, so that is the form to look for in errors; a
    // request error may quote the URL that carries it.
    std::string key(base::TrimSpace(deviceKey));
    if (!res.ok())
        return redacted(res.error(), key);
    if (res->status >= 200 && res->status <= 299)
        return {};
    std::string body(base::TrimSpace(res->body));
    if (body.empty())
        return base::Error(fmt::format("HTTP {}", res->status));
    return redacted(base::Error(fmt::format("HTTP {}: {}", res->status, body)), key);
}

// PushPlus reports its result inside the answer, so success hangs on the member code being 200,
// not on the HTTP status.
base::Status sendPushPlusNotification(httpc::Client& client, const base::ContextPtr& ctx, const std::string& token,
                                      const std::string& topic, const NotificationEvent& e) {
    base::Json j = base::Json::object();
    j["token"] = token;
    j["title"] = e.Title;
    // Line breaks go out as HTML ones; the body is otherwise unchanged.
    j["content"] = replaceAll(e.Body, "\n", "<br>");
    j["template"] = "txt";
    if (!topic.empty())
        j["topic"] = topic;
    auto res = postJSON(client, ctx, outsideServices().pushPlusSendURL, j);
    if (!res.ok())
        return redacted(res.error(), token);
    // Only the answer's code counts; a body that is not JSON leaves it 0.
    std::int64_t code = 0;
    std::string msg;
    auto decoded = base::DecodeJSON(res->body);
    // An answer that is not a JSON object keeps code at 0 and msg empty, so it ends as an error
    // showing the HTTP status.
    if (decoded.ok() && decoded->is_object()) {
        const auto& doc = *decoded;
        base::ReadJSON(base::FoldedMember(doc, "code"), code);
        base::ReadJSON(base::FoldedMember(doc, "msg"), msg);
    }
    if (code == 200)
        return {};
    std::string text(base::TrimSpace(msg));
    if (text.empty())
        text = fmt::format("HTTP {}", res->status);
    return redacted(base::Error("pushplus: " + text), token);
}

// Starts no worker; dispatch starts them as deliveries come in.
notificationHub::notificationHub(base::TaskGroup& tasks, base::ContextPtr lifetime, notificationHubOptions opts)
    : tasks_(tasks), lifetime_(std::move(lifetime)), opts_(std::move(opts)) {}

// The ID is given out and the event stored under one lock, so IDs in the ring rise in its order
// even with several callers. The returned copy carries the ID, which the published event needs.
NotificationEvent notificationHub::record(NotificationEvent e) {
    std::lock_guard lk(notificationMu);
    e.ID = ++notificationNextID;
    notificationEvents.push_back(e);
    while (notificationEvents.size() > kRingSize)
        notificationEvents.pop_front();
    return e;
}

// Bypasses record: the events keep the IDs they bring, the counter does not move and the ring's
// size is not enforced.
void notificationHub::keepAsIsForTest(std::vector<NotificationEvent> events) {
    std::lock_guard lk(notificationMu);
    for (auto& e : events)
        notificationEvents.push_back(std::move(e));
}

// Strictly greater, so a reader that passes the last ID it saw gets no event twice. Events already
// pushed out of the ring are missing without a sign.
std::vector<NotificationEvent> notificationHub::since(std::int64_t sinceID) const {
    std::vector<NotificationEvent> out;
    std::lock_guard lk(notificationMu);
    for (const auto& e : notificationEvents)
        if (e.ID > sinceID)
            out.push_back(e);
    return out;
}

namespace {

const char* channelName(deliveryChannel ch) {
    switch (ch) {
        case deliveryChannel::bark:
            return "bark";
        case deliveryChannel::pushPlus:
            return "pushplus";
        case deliveryChannel::clientDevices:
            return "client devices";
    }
    return "?";
}

}  // namespace

// Queues one delivery and never waits for the network. A full queue loses its oldest entry to make
// room for the new one, and each channel has its own queue and workers, so a slow service does not
// hold up the others.
void notificationHub::dispatch(deliveryChannel ch, std::function<void(const base::ContextPtr&)> run) {
    // Decided under the lock but acted on after it, so neither logging nor starting a task happens
    // while it is held.
    bool warn = false;
    bool start = false;
    {
        std::lock_guard lk(execMu_);
        if (closed_)
            return;
        auto& q = channels_[static_cast<std::size_t>(ch)];
        if (q.pending.size() >= kMaxPendingPerChannel) {
            q.pending.pop_front();
            warn = !q.dropWarned;
            q.dropWarned = true;
        }
        q.pending.push_back(std::move(run));
        // Adds a worker only when there are more jobs than workers. With one worker busy, a new
        // job makes 1 pending + 1 running against 1 worker, so a second starts if the limit
        // allows. If that worker has just finished, it is 1 against 1, and it picks up the job
        // itself.
        if (q.workers < kWorkersPerChannel && q.workers < q.pending.size() + q.running) {
            // Counted here and not in work(), so Close also waits for a worker that has been
            // started but has not run yet.
            ++q.workers;
            ++workers_;
            start = true;
        }
    }
    // One line per burst: it is said again only after the queue ran empty.
    if (warn)
        logger::Warn("notification deliveries to {} falling behind: dropping the oldest queued ones", channelName(ch));
    if (start)
        tasks_.Go([this, ch] { work(ch); });
}

// A worker takes jobs until its channel's queue is empty or the hub closes, then ends.
void notificationHub::work(deliveryChannel ch) {
    for (;;) {
        std::function<void(const base::ContextPtr&)> run;
        {
            std::lock_guard lk(execMu_);
            auto& q = channels_[static_cast<std::size_t>(ch)];
            // The look at the queue and the worker's sign-off share one lock with dispatch. A job
            // is therefore either seen here or queued after the count dropped, when dispatch
            // starts a new worker for it.
            if (closed_ || q.pending.empty()) {
                if (q.pending.empty())
                    q.dropWarned = false;
                --q.workers;
                if (--workers_ == 0)
                    idle_.notify_all();
                return;
            }
            // Leaves the queue and counts as running in one locked step, so busy() does not lose
            // sight of it in between.
            run = std::move(q.pending.front());
            q.pending.pop_front();
            ++q.running;
        }
        // Runs without the lock, since a delivery can take seconds and dispatch must stay quick.
        run(lifetime_);
        std::lock_guard lk(execMu_);
        --channels_[static_cast<std::size_t>(ch)].running;
    }
}

// Drops what is queued and waits for the deliveries in progress; later dispatch calls do nothing.
// It does not cancel lifetime_, so a running delivery may use up its timeout first. Calling it
// from within a delivery would wait for itself.
void notificationHub::Close() {
    std::unique_lock lk(execMu_);
    closed_ = true;
    for (auto& q : channels_)
        q.pending.clear();
    idle_.wait(lk, [&] { return workers_ == 0; });
}

std::size_t notificationHub::busy() const {
    std::lock_guard lk(execMu_);
    std::size_t n = 0;
    for (const auto& q : channels_)
        n += q.pending.size() + q.running;
    return n;
}

std::size_t notificationHub::busy(deliveryChannel ch) const {
    std::lock_guard lk(execMu_);
    const auto& q = channels_[static_cast<std::size_t>(ch)];
    return q.pending.size() + q.running;
}

// Passes one notice through the switch, quiet hours, ring, feed and deliveries, in that order. A
// notice stopped by the switch or by quiet hours is dropped for good: it gets no ID and does not
// reach the ring.
void notificationHub::push(const std::string& kind, const std::string& severity, const std::string& title,
                           const std::string& body) {
    MutableSettings cur = opts_.settings();
    if (!cur.NotificationsEnabled)
        return;
    // Read once, so the quiet-hours test and the event's stamp refer to the same moment.
    std::time_t t = now();
    if (cur.DNDEnabled && isWithinDNDPeriod(cur.DNDStart, cur.DNDEnd, t))
        return;
    NotificationEvent e;
    e.Kind = kind;
    e.Severity = severity;
    e.Title = title;
    e.Body = body;
    e.CreatedAt = localTimestampAt(t);
    // Must come before publishing and sending, which need the ID set here.
    e = record(std::move(e));
    opts_.publish(e);
    sendExternal(e);
}

void notificationHub::sendExternal(const NotificationEvent& e) {
    MutableSettings cur = opts_.settings();
    if (cur.BarkEnabled && !cur.BarkServerURL.empty() && !cur.BarkDeviceKey.empty()) {
        // The job runs later on a worker, so settings and event are captured as copies. The client
        // is captured by reference, which holds because Close waits for running jobs before the
        // hub goes.
        dispatch(deliveryChannel::bark, [&http = client_, server = cur.BarkServerURL, key = cur.BarkDeviceKey,
                                         group = cur.BarkGroup, e](const base::ContextPtr& ctx) {
            if (auto st = sendBarkNotification(http, ctx, server, key, group, e); !st.ok())
                logger::Warn("bark push failed: {}", st.error());
        });
    }
    if (cur.PushPlusEnabled && !cur.PushPlusToken.empty()) {
        dispatch(deliveryChannel::pushPlus, [&http = client_, token = cur.PushPlusToken, topic = cur.PushPlusTopic,
                                             e](const base::ContextPtr& ctx) {
            if (auto st = sendPushPlusNotification(http, ctx, token, topic, e); !st.ok())
                logger::Warn("pushplus push failed: {}", st.error());
        });
    }
    if (cur.ClientNotificationEnabled) {
        // Uses this, so it too depends on Close having finished before the hub is destroyed.
        dispatch(deliveryChannel::clientDevices, [this, e](const base::ContextPtr&) {
            if (auto st = sendMossfox(e); !st.ok())
                logger::Debug("mossfox client notify: {}", st.error());
        });
    }
}

// Sends to each online, selected device in turn. One device's failure does not stop the rest; the
// last failure is returned even if other devices got the notice.
base::Status notificationHub::sendMossfox(const NotificationEvent& e) {
    if (!qmbsdk::GatewayAvailable()) {
        logger::Debug("mossfox gateway not available");
        // No gateway is not a failure: there is nobody to notify.
        return {};
    }
    // One deadline for the listing and all the sends, so a slow device takes time from those after
    // it.
    auto [ctx, cancel] = base::WithTimeout(lifetime_, kClientDeviceTimeout);
    base::CancelGuard release(cancel);
    auto devices = qmbsdk::ListDevices(ctx);
    if (!devices.ok())
        return base::wrap("list devices", devices.error());
    logger::Debug("mossfox notification: found {} devices", devices->size());
    base::Status last;
    int sent = 0;
    for (const auto& d : *devices) {
        if (!d.IsOnline || d.DeviceAPIURL.empty()) {
            logger::Debug("skip device {}: online={} url={}", d.ID, d.IsOnline, d.DeviceAPIURL);
            continue;
        }
        if (!shouldNotifyDevice(d.ID)) {
            logger::Debug("skip device {}: not in notification list", d.ID);
            continue;
        }
        if (auto st = qmbsdk::NotifyDevice(ctx, d.DeviceAPIURL, e.Title, e.Body, e.DeeplinkURL); !st.ok()) {
            logger::Debug("notify device {} failed: {}", d.ID, st.error());
            last = st;
            continue;
        }
        logger::Debug("notify device {} success", d.ID);
        ++sent;
    }
    logger::Debug("mossfox notification: sent to {} devices", sent);
    return last;
}

bool notificationHub::shouldNotifyDevice(const std::string& id) const {
    // A copy of the list, since the settings it comes from are a temporary. An empty list means
    // every device, not none. It is read anew per device, so a change during a delivery applies to
    // the devices still to come.
    const auto allowed = opts_.settings().NotificationDeviceIDs;
    return allowed.empty() || std::find(allowed.begin(), allowed.end(), id) != allowed.end();
}

// Sends directly on the caller's thread and returns the outcome. It goes past the notification
// switches, quiet hours, ring and queue, so a channel can be tried before it is switched on.
base::Status notificationHub::testBark() {
    MutableSettings cur = opts_.settings();
    // References into cur, which lives until the send is done.
    const std::string &server = cur.BarkServerURL, &key = cur.BarkDeviceKey, &group = cur.BarkGroup;
    if (base::TrimSpace(key).empty())
        return base::Error("bark device key is empty");
    std::string stamp = localTimestampAt(now());
    NotificationEvent e;
    e.Severity = noticeSeverityText(NoticeSeverity::Info);
    e.Title = "Vantoro 测试通知";
    e.Body = fmt::format("Bark 推送通道测试成功，通知功能正常工作。\n\n服务地址：{}\n分组名称：{}\n测试时间：{}",
                         server, firstNonEmpty({group, "Vantoro"}), stamp);
    e.CreatedAt = stamp;
    return sendBarkNotification(client_, lifetime_, server, key, group, e);
}

// Works like testBark. CreatedAt stays empty because the PushPlus message does not use it; the
// time stands in the body. An empty topic is shown as the default group and is left out of the
// request.
base::Status notificationHub::testPushPlus() {
    MutableSettings cur = opts_.settings();
    const std::string &token = cur.PushPlusToken, &topic = cur.PushPlusTopic;
    if (base::TrimSpace(token).empty())
        return base::Error("pushplus token is empty");
    NotificationEvent e;
    e.Severity = noticeSeverityText(NoticeSeverity::Info);
    e.Title = "Vantoro 测试通知";
    e.Body = fmt::format("PushPlus 推送通道测试成功，通知功能正常工作。\n\n分组：{}\n测试时间：{}",
                         firstNonEmpty({topic, "默认"}), localTimestampAt(now()));
    return sendPushPlusNotification(client_, lifetime_, token, topic, e);
}

}  // namespace probe
