/*
 * Runs HTTP requests on one worker thread per client, over a curl multi handle. Start checks a
 * request, sets up a Transfer and queues it; step() takes the queue, lets curl work and finishes
 * transfers that completed, were cancelled or overran a time limit. curl's callbacks move a
 * Transfer through its phases and gather headers and body, which finish() turns into a Response or
 * a short error for the completion callback. Do is Start plus a wait. Impl::mu guards the queue
 * and stop flag; the worker alone uses the tables of running transfers.
 */
#include "base/httpclient.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/curlwaker.hpp"
#include "base/strings.hpp"
#include "logger/logger.hpp"

namespace httpc {

namespace {

using Clock = base::Clock;

// parseURL calls this too, since a URL can be checked before a client exists.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ASCII only and independent of the locale, as header names need; bytes above 127 pass unchanged.
char lowerChar(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lowerChar(a[i]) != lowerChar(b[i]))
            return false;
    return true;
}

// Strips CR and LF at the end as well, because curl hands over header lines with their terminator.
// The result is a view into s.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// A line about a fault that must go no further; logging must not throw
// either, even when memory is short.
void warnQuietly(const char* where, const char* detail) noexcept {
    try {
        logger::Warn("http client: {}: {}", where, detail);
    } catch (...) {
    }
}

bool isToken(std::string_view s) {
    if (s.empty())
        return false;
    for (unsigned char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
        // strchr also matches the terminating null of its list, so a zero byte has to be refused
        // separately.
        if (!ok || c == 0)
            return false;
    }
    return true;
}

// CR or LF would end the header line and turn the rest of the value into a header of its own; a
// null would cut the text short at c_str().
bool cleanValue(std::string_view s) {
    for (char c : s)
        if (c == '\r' || c == '\n' || c == '\0')
            return false;
    return true;
}

struct URLParts {
    std::string scheme;
    std::string host;
    std::string port;
};

// The parser libcurl itself uses, so what passes here is what it will fetch.
base::Result<URLParts> parseURL(std::string_view url) {
    globalInit();
    for (unsigned char c : url)
        if (base::IsControlByte(c))
            return base::Error("invalid url: control character in url");
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u)
        return base::Error("out of memory");
    std::string s(url);
    // The flag lets curl parse schemes it does not support, so the error further down can name the
    // scheme.
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK)
        return base::Error("invalid url: " + base::ToLowerASCII(curl_url_strerror(rc)));
    // A part the URL lacks comes back empty. curl allocates the text, so it is copied and then
    // released with curl_free, which accepts null.
    auto part = [&](CURLUPart p) {
        char* v = nullptr;
        std::string out;
        if (curl_url_get(u.get(), p, &v, p == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) == CURLUE_OK && v)
            out = v;
        curl_free(v);
        return out;
    };
    URLParts parts{base::ToLowerASCII(part(CURLUPART_SCHEME)), base::ToLowerASCII(part(CURLUPART_HOST)),
                   part(CURLUPART_PORT)};
    if (parts.scheme != "http" && parts.scheme != "https") {
        // The scheme is quoted in the message only if it is a plain token.
        if (isToken(parts.scheme))
            return base::Error(fmt::format("unsupported protocol scheme \"{}\"", parts.scheme));
        return base::Error("unsupported protocol scheme");
    }
    if (parts.host.empty())
        return base::Error("invalid url: no host");
    return parts;
}

// Where one transfer stands; each stage has its own time limit.
enum class Phase {
    // describe compares with <= Connected to tell a connect timeout from a later one, so the order
    // of the values matters.
    Starting,     // name lookup, or waiting for a connection
    Connecting,   // TCP connect of a new connection
    Handshaking,  // connected, TLS under way
    Connected,    // connected, request not yet started
    Sending,      // request body going out
    Awaiting,     // request written, response headers not yet in
    Receiving,    // headers in, body coming
};

}  // namespace

// One request, from Start to its callback. curl holds raw pointers to it and to its header list
// and error buffer, so it lives behind a shared_ptr and must stay put while the easy handle
// exists. Start fills it in before queueing it; from then on it is the worker's, apart from the
// canceled flag.
struct Transfer {
    Client::Impl* impl = nullptr;
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    std::string url;
    // Key into Impl::perHost, built in Start.
    std::string hostKey;
    std::string reqBody;
    // Read position in reqBody. onSeek moves it back when curl has to send the body again.
    std::size_t reqOff = 0;
    bool sendsBody = false;
    bool isPost = false;
    bool isHead = false;
    bool noBody = false;
    bool discardBody = false;
    bool statusDecides = false;
    // Most body bytes to keep or hand to the sink; 0 means no limit.
    std::size_t cap = 0;
    std::function<bool(std::string_view)> sink;
    Clock::time_point start;
    std::array<char, CURL_ERROR_SIZE> errbuf{};

    // Worker thread only, from here to the completion block.
    Phase phase = Phase::Starting;
    // When the current phase began; the stage limits count from here.
    Clock::time_point since;
    // Sockets opened but not yet seen connected. There can be several when curl races IPv6 against
    // IPv4. Impl::sockets holds the same numbers, and forgetSockets clears both.
    std::vector<curl_socket_t> connecting;
    bool bodyDropped = false;  // a redirect turned the request into a GET
    // Scheme of the last followed Location, empty for a relative one; describe names it when curl
    // refuses to go there.
    std::string redirectScheme;
    // True from the end of a redirect's headers until the next status line; body bytes in between
    // are not the final answer's.
    bool redirectPending = false;
    int status = 0;
    std::vector<Header> headers;
    std::string body;
    std::size_t delivered = 0;  // body bytes handed to the sink
    bool truncated = false;
    bool stoppedEarly = false;  // the cap, noBody or the sink ended the read on purpose
    // Set when a callback threw: a fixed text for the error and what it said.
    const char* callbackError = nullptr;
    // A fixed buffer, so the reason can be stored even after an allocation has failed.
    std::array<char, 160> callbackWhat{};
    std::optional<Clock::time_point> headersAt;
    // Why the worker itself ended the transfer. In outcome it takes precedence over curl's result
    // code.
    std::string abortError;

    // Set by the cancel hook on whatever thread cancels; the worker acts on it in its next round.
    std::atomic<bool> canceled{false};
    base::ContextPtr ctx;
    base::CancelHook hook;
    Client::Callback done;
    std::optional<base::Error> preErr;  // refused before it was sent

    ~Transfer() {
        // The handle goes before the list, because curl does not copy the list and may use it
        // until the handle is cleaned up.
        if (easy)
            curl_easy_cleanup(easy);
        if (headerList)
            curl_slist_free_all(headerList);
    }

    // Frees the handle while the client that owns its share is still alive.
    void release() {
        if (easy)
            curl_easy_cleanup(easy);
        // Cleared so that the destructor does not free the handle a second time.
        easy = nullptr;
    }

    // The error of a transfer that its context ended.
    base::Error contextError() const {
        // A request may have no context, and one whose context shows no error is reported as
        // cancelled.
        if (ctx) {
            if (auto e = ctx->Err())
                return *e;
        }
        return base::Canceled();
    }

    // Hands the outcome to the caller; runs once, on the worker thread. A
    // throwing callback must not take the worker, and so the process, down.
    void complete(base::Result<Response> r) {
        release();
        hook.reset();
        ctx.reset();
        // Moved out and cleared, so a second call finds nothing to run and whatever the callback
        // captured is freed when this returns.
        auto cb = std::move(done);
        done = nullptr;
        if (!cb)
            return;
        try {
            cb(std::move(r));
        } catch (const std::exception& e) {
            warnQuietly("completion callback failed", e.what());
        } catch (...) {
            warnQuietly("completion callback failed", "unknown exception");
        }
    }

    // Notes why a callback failed; the first failure is the one told.
    void fail(const char* err, const char* what) noexcept {
        if (callbackError)
            return;
        callbackError = err;
        // Cuts a longer text to 159 characters and a terminator, without allocating.
        std::snprintf(callbackWhat.data(), callbackWhat.size(), "%s", what);
    }

    // Starts the clock of the new phase as well, so phase should not be set directly.
    void enter(Phase p) {
        phase = p;
        since = Clock::now();
    }
};

// The part of a client its worker uses. Callers touch incoming and stopping under mu; the curl
// handle and the tables at the end belong to the worker. It is shared, so CloseAll can keep it
// alive while stopping it.
struct Client::Impl {
    ClientOptions opts;
    CURLM* multi = nullptr;
    CURLSH* share = nullptr;
    // One mutex for each kind of data curl can share, indexed by curl_lock_data.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> shareMu;
    std::shared_ptr<MultiWaker> waker = std::make_shared<MultiWaker>();

    std::mutex mu;
    std::vector<std::shared_ptr<Transfer>> incoming;
    bool stopping = false;
    std::mutex joinMu;  // Close and the destructor may both stop the client
    std::thread worker;
    // Kept apart from worker, whose own id is reset by join; Do compares the calling thread with
    // it.
    std::thread::id workerId;

    // Worker thread only.
    std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active;
    // Lets onCloseSocket, which is given the client and not the transfer, find the transfer that
    // opened a socket.
    std::map<curl_socket_t, Transfer*> sockets;  // connecting sockets of live transfers
    std::map<std::string, int> perHost;          // transfers in flight per origin

    explicit Impl(ClientOptions o);
    ~Impl();
    void run();
    // Ends every transfer still open and joins the worker; idempotent.
    void stop();
    void add(const std::shared_ptr<Transfer>& t);
    void finish(const std::shared_ptr<Transfer>& t, CURLcode code);
    base::Result<Response> outcome(Transfer& t, CURLcode code);
    // One round of the worker; true once the client stops.
    bool step(std::vector<std::shared_ptr<Transfer>>& fresh, long long& wait);
    void forgetSockets(Transfer* t);
    std::optional<std::string> checkTimers(Transfer& t, Clock::time_point now, Clock::time_point& next);
    base::Error clientTimeout(const Transfer& t) const;
    base::Error describe(Transfer& t, CURLcode code);
};

namespace {

// No exception may cross libcurl's C frames: the transfer fails instead, and
// the callback answers what makes libcurl end it.
template <typename R, typename Fn>
R guarded(Transfer* t, R abort, Fn&& fn) noexcept {
    // bad_alloc derives from std::exception, so its handler has to come first for memory shortage
    // to get its own text.
    try {
        return fn();
    } catch (const std::bad_alloc& e) {
        t->fail("out of memory", e.what());
    } catch (const std::exception& e) {
        t->fail("http client: callback failed", e.what());
    } catch (...) {
        t->fail("http client: callback failed", "unknown exception");
    }
    return abort;
}

void shareLock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
    try {
        // The access mode is ignored: readers exclude each other too, which is stricter than curl
        // asks for.
        static_cast<Client::Impl*>(p)->shareMu[data].lock();
    } catch (...) {
        // A mutex of the default kind does not fail to lock.
    }
}

void shareUnlock(CURL*, curl_lock_data data, void* p) {
    static_cast<Client::Impl*>(p)->shareMu[data].unlock();
}

// Sends body bytes to one of three places: nowhere, the sink or t->body. Returning less than total
// makes curl end the transfer with CURLE_WRITE_ERROR; stoppedEarly tells outcome that this was
// intended and counts as success.
size_t writeBody(Transfer* t, const char* data, size_t total) {
    // Reports the bytes as taken, so the transfer runs to its normal end and the connection can go
    // back to the pool.
    if (t->discardBody)
        return total;
    if (t->sink) {
        // Only the final answer's body is the caller's.
        if (t->redirectPending)
            return total;
        // With cap 10, delivered 8 and 5 new bytes, room is 2: the sink gets 2 bytes and the read
        // ends as truncated. A body of exactly 10 bytes is not truncated, since no further byte
        // arrives.
        size_t room = t->cap == 0 ? total : t->cap - std::min(t->cap, t->delivered);
        size_t k = std::min(total, room);
        t->delivered += k;
        // A sink that returns false ends the read, but truncated stays unset because the cap was
        // not the reason.
        if (k > 0 && !t->sink(std::string_view(data, k))) {
            t->stoppedEarly = true;
            return 0;
        }
        if (k < total) {
            t->truncated = true;
            t->stoppedEarly = true;
            return 0;
        }
        return total;
    }
    if (t->cap == 0) {
        t->body.append(data, total);
        return total;
    }
    // Same rule as for the sink: a body that exactly fills the cap is complete.
    size_t room = t->cap - std::min(t->cap, t->body.size());
    if (total <= room) {
        t->body.append(data, total);
        return total;
    }
    // More than the cap allows: keep what fits and stop reading.
    t->body.append(data, room);
    t->truncated = true;
    t->stoppedEarly = true;
    return 0;
}

size_t onWrite(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    return guarded(t, size_t{0}, [&] { return writeBody(t, data, size * n); });
}

bool followable(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string schemeOf(std::string_view location) {
    auto colon = location.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return {};
    auto s = location.substr(0, colon);
    if (!((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z')))
        return {};
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
            return {};
    return base::ToLowerASCII(s);
}

// curl passes one whole header line per call. A status line resets what was gathered, a blank line
// ends the block and decides what follows, and other lines are fields or continuations.
size_t headerLine(Transfer* t, const char* data, size_t total) {
    std::string_view line(data, total);
    if (line.starts_with("HTTP/")) {
        // A new response: what came before belonged to a redirect or a 1xx.
        t->status = 0;
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            int code = 0;
            // Reads at most three digits after the first space: "HTTP/1.1 404 Not Found" gives
            // 404. A status line without a number leaves 0.
            for (std::size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
                if (line[i] < '0' || line[i] > '9')
                    break;
                code = code * 10 + (line[i] - '0');
            }
            t->status = code;
        }
        t->headers.clear();
        t->body.clear();
        t->delivered = 0;
        t->truncated = false;
        t->redirectPending = false;
        return total;
    }
    if (trim(line).empty()) {
        if (t->status < 200)
            return total;  // an interim answer; the real one follows
        t->headersAt = Clock::now();
        t->enter(Phase::Receiving);
        // With redirects turned off, a 3xx falls through and becomes the caller's answer, Location
        // header included.
        int maxRedirects = t->impl->opts.maxRedirects;
        auto location = std::find_if(t->headers.begin(), t->headers.end(),
                                     [](const Header& h) { return equalFold(h.name, "location"); });
        if (maxRedirects > 0 && followable(t->status) && location != t->headers.end()) {
            t->redirectPending = true;
            t->redirectScheme = schemeOf(location->value);
            // A 303 drops the request body, and so does a 301 or 302 answer to a POST; 307 and 308
            // keep it. onPrereq relies on this: without it the next request would enter Sending,
            // which has no limit of its own, and stay there.
            if (t->status == 303 || (t->isPost && t->status != 307 && t->status != 308))
                t->bodyDropped = true;
            return total;
        }
        // Returning 0 makes curl stop, and stoppedEarly turns that into success. A HEAD answer has
        // no body to skip, so it ends by itself.
        if (t->noBody && !t->isHead) {
            t->stoppedEarly = true;
            return 0;
        }
        return total;
    }
    // A value "a" followed by the line "  b" becomes "a b".
    if ((line[0] == ' ' || line[0] == '\t') && !t->headers.empty()) {
        // An obsolete folded continuation of the previous header.
        t->headers.back().value += " " + std::string(trim(line));
        return total;
    }
    // Split at the first colon, so a value may contain more of them; a line without one is
    // ignored.
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
        t->headers.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    return total;
}

size_t onHeader(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    return guarded(t, size_t{0}, [&] { return headerLine(t, data, size * n); });
}

size_t readBody(Transfer* t, char* buf, size_t room) {
    // The min keeps the subtraction from wrapping below zero. Returning 0 tells curl that the body
    // has ended.
    size_t left = t->reqBody.size() - std::min(t->reqOff, t->reqBody.size());
    size_t k = std::min(room, left);
    std::memcpy(buf, t->reqBody.data() + t->reqOff, k);
    t->reqOff += k;
    // The last bytes are with curl now, so the response header limit starts to run.
    if (t->reqOff >= t->reqBody.size() && t->phase == Phase::Sending)
        t->enter(Phase::Awaiting);
    return k;
}

size_t onRead(char* buf, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    return guarded(t, size_t{CURL_READFUNC_ABORT}, [&] { return readBody(t, buf, size * n); });
}

// curl rewinds the body when it must resend it, for instance after a 307 or when a reused
// connection turns out to be dead. The end of the body is a valid position; past it is not.
int onSeek(void* p, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(p);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > t->reqBody.size())
        return CURL_SEEKFUNC_CANTSEEK;
    t->reqOff = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

// curl calls this when a connection is ready and the request is about to go out, also for a pooled
// connection. In that case no socket was opened, and the phase jumps straight from Starting.
int onPrereq(void* p, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(p);
    return guarded(t, int{CURL_PREREQFUNC_ABORT}, [&] {
        t->impl->forgetSockets(t);
        // An empty body has nothing to send, so such a request goes directly to Awaiting.
        bool body = t->sendsBody && !t->bodyDropped && t->reqOff < t->reqBody.size();
        t->enter(body ? Phase::Sending : Phase::Awaiting);
        return int{CURL_PREREQFUNC_OK};
    });
}

curl_socket_t onOpenSocket(void* p, curlsocktype, curl_sockaddr* addr) {
    auto* t = static_cast<Transfer*>(p);
    int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd < 0)
        return CURL_SOCKET_BAD;
    bool noted = guarded(t, false, [&] {
        // Entered at the first socket only: a second address tried in parallel shares the first
        // one's clock, so connectTimeout covers the whole attempt.
        if (t->phase != Phase::Connecting)
            t->enter(Phase::Connecting);
        t->connecting.push_back(fd);
        t->impl->sockets[fd] = t;
        return true;
    });
    if (!noted) {
        // The note may have been half made before memory ran out. The number must not stay behind
        // once closed, since the system can hand it out again.
        std::erase(t->connecting, fd);
        ::close(fd);
        return CURL_SOCKET_BAD;
    }
    return fd;
}

// Registered with the client, not the transfer: a pooled connection may be
// closed long after the transfer that opened it has gone.
int onCloseSocket(void* p, curl_socket_t fd) {
    auto* impl = static_cast<Client::Impl*>(p);
    auto it = impl->sockets.find(fd);
    // Found just for a socket still connecting; forgetSockets has already dropped the others. The
    // transfer pointer is valid because finish clears a transfer's entries before letting go of
    // it.
    if (it != impl->sockets.end()) {
        auto& c = it->second->connecting;
        std::erase(c, fd);
        impl->sockets.erase(it);
    }
    return ::close(fd);
}

bool socketConnected(curl_socket_t fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // getpeername fails until the connection stands, and unlike reading SO_ERROR it leaves the
    // socket's pending error for curl.
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
}

// The fallback also covers an errno of 0, when curl recorded none. ENOENT and EACCES can come from
// connecting to a unix socket path.
std::string errnoText(long e, std::string_view fallback) {
    switch (e) {
        case ECONNREFUSED:
            return "connection refused";
        case ECONNRESET:
            return "connection reset by peer";
        case ENETUNREACH:
            return "network is unreachable";
        case EHOSTUNREACH:
            return "no route to host";
        case ETIMEDOUT:
            return "connect timeout";
        case ENOENT:
            return "no such file or directory";
        case EACCES:
            return "permission denied";
        case EADDRNOTAVAIL:
            return "cannot assign requested address";
        case EPIPE:
            return "broken pipe";
        default:
            return std::string(fallback);
    }
}

}  // namespace

// Marks descriptors from 3 upwards close-on-exec without closing them. It acts on the whole
// process, so a descriptor meant for a child has to be given its inheritance afterwards.
void CloseOnExecAll() {
    ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
}

Client::Impl::Impl(ClientOptions o) : opts(std::move(o)) {
    globalInit();
    multi = curl_multi_init();
    // Placed after curl_multi_init, which opens descriptors of its own for waking the poll.
    CloseOnExecAll();
    if (opts.maxIdleConns > 0)
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(opts.maxIdleConns));
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, shareLock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, shareUnlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    // The multi handle already pools connections for its transfers; the share adds TLS sessions,
    // so a new connection can resume an earlier one.
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    waker->attach(multi);
    // Started last, because the worker uses the multi handle at once. Inside the constructor's
    // body the members declared after worker exist as well.
    worker = std::thread([this] { run(); });
    workerId = worker.get_id();
}

// The flag is set before the wake, so the woken worker sees it. A second caller waits on joinMu
// until the first has joined, then finds nothing left to join. It must not run on the worker
// thread, which would have to join itself.
void Client::Impl::stop() {
    {
        std::lock_guard lk(mu);
        stopping = true;
    }
    waker->wake();
    std::lock_guard lk(joinMu);
    if (worker.joinable())
        worker.join();
}

Client::Impl::~Impl() {
    stop();
    // Detached after the join and before the cleanup, so a cancel hook that fires late does not
    // wake a freed handle.
    waker->detach();
    // Closing the pooled connections calls onCloseSocket, which reads sockets; the members still
    // exist while this body runs.
    curl_multi_cleanup(multi);
    curl_share_cleanup(share);
}

// Stops watching the sockets without closing them; they remain curl's.
void Client::Impl::forgetSockets(Transfer* t) {
    for (auto fd : t->connecting)
        sockets.erase(fd);
    t->connecting.clear();
}

void Client::Impl::add(const std::shared_ptr<Transfer>& t) {
    // A refused request goes through the queue too, so its callback runs on the worker and not
    // inside Start.
    if (t->preErr) {
        t->complete(*t->preErr);
        return;
    }
    if (t->canceled.load()) {
        t->complete(t->contextError());
        return;
    }
    // Only so many transfers per origin hand their connection back to the
    // pool; the rest close theirs, which bounds the idle connections per host.
    int perHostLimit = opts.maxIdleConnsPerHost > 0 ? opts.maxIdleConnsPerHost : 2;
    bool counted = false, added = false;
    try {
        // With a limit of 2, the third transfer running to the same origin is told to close its
        // connection when done, while the first two may return theirs to the pool.
        int& inFlight = perHost[t->hostKey];
        if (inFlight >= perHostLimit)
            curl_easy_setopt(t->easy, CURLOPT_FORBID_REUSE, 1L);
        ++inFlight;
        // Tells the cleanup below whether there is a count to take back, since the map insertion
        // itself may throw.
        counted = true;
        t->enter(Phase::Starting);
        active.emplace(t.get(), t);
        added = curl_multi_add_handle(multi, t->easy) == CURLM_OK;
    } catch (const std::bad_alloc&) {
        // Short of memory: this request fails, the others go on.
    }
    if (!added) {
        active.erase(t.get());
        if (auto it = perHost.find(t->hostKey); counted && it != perHost.end() && --it->second <= 0)
            perHost.erase(it);
        t->complete(base::Error("cannot start request"));
    }
}

base::Error Client::Impl::clientTimeout(const Transfer& t) const {
    // When the caller's deadline came no later than the client's own, the
    // caller's is the one that ended the request, whichever woke first.
    auto dl = t.ctx ? t.ctx->Deadline() : std::nullopt;
    if (dl && *dl <= t.start + opts.timeout)
        return base::DeadlineExceeded();
    return base::Error("client timeout exceeded");
}

base::Error Client::Impl::describe(Transfer& t, CURLcode code) {
    // The system error behind curl's code; it tells a refused connection from an unreachable
    // network.
    long osErr = 0;
    curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &osErr);
    std::string_view detail(t.errbuf.data());
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return base::Error("no such host");
        case CURLE_COULDNT_RESOLVE_PROXY:
            return base::Error("proxy: no such host");
        case CURLE_COULDNT_CONNECT:
            return base::Error(errnoText(osErr, "connection failed"));
        case CURLE_OPERATION_TIMEDOUT: {
            auto elapsed = Clock::now() - t.start;
            // The 20 ms of slack keep a total timeout that fires a little early from being read as
            // a stage's: with 5000 ms set, 4985 ms still counts as the client's timeout.
            if (opts.timeout.count() > 0 && elapsed + std::chrono::milliseconds(20) >= opts.timeout)
                return clientTimeout(t);
            if (t.phase == Phase::Handshaking)
                return base::Error("tls handshake timeout");
            if (t.phase <= Phase::Connected)
                return base::Error("connect timeout");
            return base::Error("i/o timeout");
        }
        case CURLE_PEER_FAILED_VERIFICATION:
            // curl has one code for a bad chain and for a wrong host name, so only its message
            // tells them apart.
            if (detail.find("subject name") != std::string_view::npos ||
                detail.find("does not match") != std::string_view::npos)
                return base::Error("tls: certificate is not valid for this host");
            return base::Error("tls: certificate verify failed");
        case CURLE_SSL_CONNECT_ERROR:
            return base::Error("tls handshake failed");
        case CURLE_SSL_CACERT_BADFILE:
            return base::Error("tls: cannot read ca file");
        case CURLE_TOO_MANY_REDIRECTS:
            return base::Error(fmt::format("stopped after {} redirects", opts.maxRedirects));
        case CURLE_UNSUPPORTED_PROTOCOL:
            // The request's own scheme passed parseURL, so with a redirect pending the refused
            // scheme is the redirect's.
            if (t.redirectPending) {
                if (!t.redirectScheme.empty() && isToken(t.redirectScheme))
                    return base::Error(fmt::format("redirect to unsupported protocol scheme \"{}\"", t.redirectScheme));
                return base::Error("redirect to unsupported protocol scheme");
            }
            // The scheme was checked up front: this is an answer curl will
            // not speak, such as one without a status line.
            return base::Error("malformed http response");
        case CURLE_URL_MALFORMAT:
            return base::Error(t.redirectPending ? "redirect to invalid url" : "invalid url");
        case CURLE_GOT_NOTHING:
            return base::Error("empty reply from server");
        case CURLE_RECV_ERROR:
            return base::Error(errnoText(osErr, "receive failed"));
        case CURLE_SEND_ERROR:
            return base::Error(errnoText(osErr, "send failed"));
        case CURLE_WEIRD_SERVER_REPLY:
            return base::Error("malformed http response");
        // The connection closed before the announced length of the body had arrived.
        case CURLE_PARTIAL_FILE:
            return base::Error("unexpected eof");
        case CURLE_BAD_CONTENT_ENCODING:
            return base::Error("bad content encoding");
        case CURLE_OUT_OF_MEMORY:
            return base::Error("out of memory");
        default:
            // curl's generic words only: its detailed message may name the URL.
            return base::Error(base::ToLowerASCII(curl_easy_strerror(code)));
    }
}

void Client::Impl::finish(const std::shared_ptr<Transfer>& t, CURLcode code) {
    std::optional<base::Result<Response>> out;
    try {
        // Runs first, because it reads the final URL and redirect count from the easy handle,
        // which complete frees.
        out.emplace(outcome(*t, code));
    } catch (const std::bad_alloc&) {
        // Swapping with an empty string really returns the memory, where clear() would keep the
        // capacity; that makes room for the error.
        std::string().swap(t->body);
        out.emplace(base::Error("out of memory"));
    }
    // curl wants a handle taken out of the multi before it is cleaned up. This may close sockets
    // and so call onCloseSocket, hence forgetSockets comes after it.
    curl_multi_remove_handle(multi, t->easy);
    forgetSockets(t.get());
    if (auto it = perHost.find(t->hostKey); it != perHost.end() && --it->second <= 0)
        perHost.erase(it);
    auto keep = t;  // active may hold the last reference
    active.erase(t.get());
    // Last, because the callback may start another request; by now this transfer is out of the
    // tables and its origin's slot is free.
    keep->complete(std::move(*out));
}

base::Result<Response> Client::Impl::outcome(Transfer& tr, CURLcode code) {
    auto* t = &tr;
    Response resp;
    std::optional<base::Error> err;
    // The order sets which reason is told: a failed callback, then a cancel, then the worker's own
    // abort, then curl's code. A transfer cancelled just as curl finished it is therefore reported
    // as cancelled.
    if (t->callbackError) {
        // What a callback held is of no use now and may be what ran short.
        std::string().swap(t->body);
        warnQuietly("request failed in a callback", t->callbackWhat.data());
        err = base::Error(t->callbackError);
    } else if (t->canceled.load()) {
        err = t->contextError();
    } else if (!t->abortError.empty()) {
        err = base::Error(t->abortError);
    } else if (!(code == CURLE_OK || (code == CURLE_WRITE_ERROR && t->stoppedEarly))) {
        err = describe(*t, code);
    }
    // The final answer's status line is in: for such a caller the body's
    // failure no longer undoes the answer.
    if (err && t->statusDecides && t->status >= 200 && !t->redirectPending) {
        // For example, a 200 whose connection breaks halfway gives a Response with status 200, the
        // bytes so far and the failure in bodyError.
        resp.bodyError = err->text();
        err.reset();
    }
    if (!err) {
        resp.status = t->status;
        for (auto& h : t->headers)
            resp.headers.Add(std::move(h.name), std::move(h.value));
        resp.body = std::move(t->body);
        resp.truncated = t->truncated;
        // The text belongs to the easy handle, so it is copied before the handle is released.
        char* eff = nullptr;
        if (curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff)
            resp.finalURL = eff;
        long redirects = 0;
        curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_COUNT, &redirects);
        resp.redirects = static_cast<int>(redirects);
        // Counted from Start, so it includes time in the queue and earlier redirects.
        if (t->headersAt)
            resp.headerTime = *t->headersAt - t->start;
    }
    if (err)
        return std::move(*err);
    return resp;
}

// Returns the text of a limit that has run out, or nothing. In the second case it pulls next
// forward to the nearest instant at which a limit is due, which sets how long the worker sleeps.
std::optional<std::string> Client::Impl::checkTimers(Transfer& t, Clock::time_point now, Clock::time_point& next) {
    auto limit = [&](Clock::time_point from, Millis d, const char* text) -> std::optional<std::string> {
        // Zero or less means no limit.
        if (d.count() <= 0)
            return std::nullopt;
        // A limit that reaches past the clock's end never fires.
        if (d >= std::chrono::duration_cast<Millis>(Clock::time_point::max() - from))
            return std::nullopt;
        auto at = from + d;
        if (now >= at)
            return std::string(text);
        next = std::min(next, at);
        return std::nullopt;
    };
    if (limit(t.start, opts.timeout, "client timeout exceeded"))
        return clientTimeout(t).text();
    if (t.phase == Phase::Connecting) {
        // No callback reports the end of the TCP connect, so the sockets are probed here, and the
        // first connected one moves the phase on.
        for (auto fd : t.connecting) {
            if (socketConnected(fd)) {
                char* eff = nullptr;
                // The effective URL and not t.url, since a redirect may have led from http to
                // https.
                curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &eff);
                bool tls = eff && std::string_view(eff).starts_with("https:");
                // This empties the vector being looped over, so the break below has to stay.
                forgetSockets(&t);
                t.enter(tls ? Phase::Handshaking : Phase::Connected);
                break;
            }
        }
    }
    // The other phases have no limit of their own here; the total timeout checked above still
    // covers them, as do the limits set on the handle.
    switch (t.phase) {
        case Phase::Connecting:
            return limit(t.since, opts.connectTimeout, "connect timeout");
        case Phase::Handshaking:
            return limit(t.since, opts.tlsHandshakeTimeout, "tls handshake timeout");
        case Phase::Awaiting:
            return limit(t.since, opts.responseHeaderTimeout, "timeout awaiting response headers");
        default:
            return std::nullopt;
    }
}

void Client::Impl::run() {
    std::vector<std::shared_ptr<Transfer>> fresh;
    for (;;) {
        // Used when step throws before setting its own value; the pause keeps a repeated fault
        // from spinning the thread.
        long long wait = 1000;
        // Whatever a round throws stays here: the worker carries every other
        // transfer and must outlive a fault in one.
        try {
            if (step(fresh, wait))
                return;
        } catch (const std::exception& e) {
            warnQuietly("worker", e.what());
        } catch (...) {
            warnQuietly("worker", "unknown exception");
        }
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait), nullptr);
    }
}

// Takes new requests, ends cancelled ones, lets curl work, finishes what curl completed, then
// checks the time limits. Transfers to end are first collected in vectors, because finish erases
// from active and would break a loop over it.
bool Client::Impl::step(std::vector<std::shared_ptr<Transfer>>& fresh, long long& wait) {
    bool stop;
    {
        std::lock_guard lk(mu);
        // The swap keeps the lock short. Callbacks run after it is released, which they need: one
        // that calls Start takes mu again.
        fresh.swap(incoming);
        stop = stopping;
    }
    for (auto& t : fresh) {
        auto one = std::move(t);
        if (stop) {
            one->complete(base::Error("http client closed"));
        } else {
            add(one);
        }
    }
    fresh.clear();

    std::vector<std::shared_ptr<Transfer>> ended;
    for (auto& [p, t] : active)
        if (stop || t->canceled.load())
            ended.push_back(t);
    for (auto& t : ended) {
        // A cancelled transfer keeps its context's error even while the client is stopping.
        if (stop && !t->canceled.load())
            t->abortError = "http client closed";
        finish(t, CURLE_ABORTED_BY_CALLBACK);
    }
    // Nothing can slip in behind this: Start checks stopping under mu, so what it queued was in
    // fresh and later requests are refused.
    if (stop)
        return true;

    int running = 0;
    curl_multi_perform(multi, &running);

    std::vector<std::pair<std::shared_ptr<Transfer>, CURLcode>> completed;
    int queued = 0;
    // Results are copied before finish runs, because removing a handle from the multi invalidates
    // curl's messages.
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
        if (m->msg != CURLMSG_DONE)
            continue;
        Transfer* raw = nullptr;
        // setup stored the Transfer pointer here. It is looked up in active rather than used
        // directly, which also yields the shared reference.
        curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &raw);
        auto it = active.find(raw);
        if (it != active.end())
            completed.emplace_back(it->second, m->data.result);
    }
    for (auto& [t, code] : completed)
        finish(t, code);

    auto now = Clock::now();
    // Starting value for checkTimers to lower; it caps the sleep at one second while transfers are
    // running.
    auto next = now + std::chrono::seconds(1);
    std::vector<std::shared_ptr<Transfer>> expired;
    for (auto& [p, t] : active) {
        if (auto e = checkTimers(*t, now, next)) {
            // outcome prefers this text over the code passed to finish, so the caller learns which
            // limit ran out.
            t->abortError = *e;
            expired.push_back(t);
        }
    }
    for (auto& t : expired)
        finish(t, CURLE_OPERATION_TIMEDOUT);

    // With nothing in flight only a new request or Close can matter, and
    // both wake the poll: sleep until then.
    wait = std::numeric_limits<int>::max();
    // The cast cuts off fractions, so 1 is added: 249.6 ms becomes 249 and then 250. Without it
    // the worker could wake just short of the limit and spin.
    if (!active.empty())
        wait = std::clamp<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count() + 1, 0, 1000);
    return false;
}

// Gives the first match. An empty result can also be an empty value; Has tells the two apart.
std::string Headers::Get(std::string_view name) const {
    for (auto& h : items_)
        if (equalFold(h.name, name))
            return h.value;
    return {};
}

bool Headers::Has(std::string_view name) const {
    for (auto& h : items_)
        if (equalFold(h.name, name))
            return true;
    return false;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
    std::vector<std::string> out;
    for (auto& h : items_)
        if (equalFold(h.name, name))
            out.push_back(h.value);
    return out;
}

// Removes entries of this name in whatever case before appending, so the header ends up once and
// at the end of the list.
void Headers::Set(std::string name, std::string value) {
    std::erase_if(items_, [&](const Header& h) { return equalFold(h.name, name); });
    items_.push_back({std::move(name), std::move(value)});
}

// Uses the same parser as Start, so a URL accepted here is not refused there for its form.
base::Status CheckURL(std::string_view url) {
    auto parts = parseURL(url);
    if (!parts.ok())
        return parts.error();
    return {};
}

namespace {

// The clients still open, so that the program can stop their workers before
// it returns from main: a function-local static client would otherwise still
// be ending exchanges while the statics those use are destroyed. Never freed,
// for the same reason.
struct OpenClients {
    std::mutex mu;
    // Weak, so the list does not keep a dropped client alive.
    std::vector<std::weak_ptr<Client::Impl>> all;
    // Set by CloseAll and not reset; a client created later is stopped in its constructor and
    // refuses its requests.
    bool closed = false;
};

OpenClients& openClients() {
    static auto* open = new OpenClients;
    return *open;
}

}  // namespace

// impl_ is built from opts_, so opts_ has to stay declared ahead of it.
Client::Client(ClientOptions opts) : opts_(std::move(opts)), impl_(std::make_shared<Impl>(opts_)) {
    auto& open = openClients();
    std::unique_lock lk(open.mu);
    if (open.closed) {
        lk.unlock();
        impl_->stop();
        return;
    }
    // Swept on each registration, so the list does not grow with clients long gone.
    std::erase_if(open.all, [](const auto& w) { return w.expired(); });
    open.all.push_back(impl_);
}

// The worker stops while the client is still whole: a completion may start
// another exchange on it and must find it intact.
Client::~Client() {
    impl_->stop();
}

void Client::Close() {
    impl_->stop();
}

void CloseAll() {
    // The strong references keep each client's state alive while it is stopped outside the lock.
    // stop waits for running callbacks, and one that creates a client needs that same lock.
    std::vector<std::shared_ptr<Client::Impl>> live;
    {
        auto& open = openClients();
        std::lock_guard lk(open.mu);
        // Set under the lock that guards the list, so a client being created is either found below
        // or sees the flag.
        open.closed = true;
        for (auto& w : open.all)
            if (auto p = w.lock())
                live.push_back(std::move(p));
        open.all.clear();
    }
    for (auto& p : live)
        p->stop();
}

namespace {

std::optional<base::Error> checkRequest(const Request& req) {
    if (!isToken(req.method))
        return base::Error("invalid method");
    for (auto& h : req.headers.items())
        if (!isToken(h.name) || !cleanValue(h.value))
            return base::Error("invalid header field");
    // The agent ends up in a header line too, so it obeys the same rule as a header value.
    if (!cleanValue(req.userAgent))
        return base::Error("invalid header field");
    return std::nullopt;
}

}  // namespace

void Client::setup(Transfer& tr, const Request& req) {
    auto* t = &tr;
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf.data());
    // Keeps curl from using signals for its timeouts, which would disturb a program with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // The up-front URL check does not see redirect targets, so the limit to http and https is set
    // for them as well.
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!opts_.caFile.empty()) {
        curl_easy_setopt(e, CURLOPT_CAINFO, opts_.caFile.c_str());
        // Without this curl could also accept authorities from its default directory, besides
        // those in caFile.
        curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    }
    // The handle has to be freed before the share is, which release sees to.
    curl_easy_setopt(e, CURLOPT_SHARE, impl_->share);
    if (opts_.maxRedirects > 0) {
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(opts_.maxRedirects));
    }
    long resolve = CURL_IPRESOLVE_WHATEVER;
    if (opts_.family == Family::IPv4)
        resolve = CURL_IPRESOLVE_V4;
    else if (opts_.family == Family::IPv6)
        resolve = CURL_IPRESOLVE_V6;
    curl_easy_setopt(e, CURLOPT_IPRESOLVE, resolve);
    if (!opts_.unixSocket.empty())
        curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, opts_.unixSocket.c_str());
    // An empty proxy string turns proxies off, including those named by environment variables;
    // leaving the option unset lets curl read them. A unix socket is reached without a proxy.
    if (!opts_.proxyFromEnvironment || !opts_.unixSocket.empty())
        curl_easy_setopt(e, CURLOPT_PROXY, "");
    if (opts_.timeout.count() > 0)
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(opts_.timeout.count()));
    // curl's own connect limit covers the name lookup too; the stages are
    // timed more closely by the worker.
    if (opts_.connectTimeout.count() > 0)
        curl_easy_setopt(
            e, CURLOPT_CONNECTTIMEOUT_MS,
            static_cast<long>(opts_.connectTimeout.count() + std::max<long>(0, opts_.tlsHandshakeTimeout.count())));
    if (opts_.idleConnTimeout.count() > 0)
        curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(opts_.idleConnTimeout.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 15L);

    // The request's own agent wins over the client's; if both are empty no option is set.
    const std::string& agent = req.userAgent.empty() ? opts_.userAgent : req.userAgent;
    if (!agent.empty())
        curl_easy_setopt(e, CURLOPT_USERAGENT, agent.c_str());
    // A body goes out at once rather than after a 100-continue round trip.
    t->headerList = curl_slist_append(t->headerList, "Expect:");
    for (auto& h : req.headers.items()) {
        // To curl "Name;" means a header sent with an empty value, while "Name:" would remove the
        // header instead.
        std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        t->headerList = curl_slist_append(t->headerList, line.c_str());
    }
    // curl keeps the pointer and not a copy, so the list stays in the Transfer until the handle is
    // gone.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headerList);

    std::string method = req.method;
    t->isHead = method == "HEAD";
    t->isPost = method == "POST";
    // POST, PUT and PATCH count as sending a body even when it is empty, so a length of 0 is
    // announced.
    t->sendsBody = !req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    if (t->isHead) {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (t->sendsBody) {
        // PUT and PATCH are sent as a POST with the method name replaced. The size comes up front,
        // which gives a Content-Length rather than chunks, and onRead supplies the bytes.
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->reqBody.size()));
        curl_easy_setopt(e, CURLOPT_READFUNCTION, onRead);
        curl_easy_setopt(e, CURLOPT_READDATA, t);
        curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, onSeek);
        curl_easy_setopt(e, CURLOPT_SEEKDATA, t);
        // Not set for POST, because a custom method sticks across redirects and curl could no
        // longer switch to GET.
        if (!t->isPost)
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET") {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, t);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, impl_.get());
}

void Client::Start(const base::ContextPtr& ctx, const Request& req, Callback done) {
    auto t = std::make_shared<Transfer>();
    t->impl = impl_.get();
    // Taken before queueing, so time spent waiting for the worker counts towards the timeout.
    t->start = Clock::now();
    t->done = std::move(done);
    t->ctx = ctx;
    auto parts = parseURL(req.url);
    if (!parts.ok()) {
        t->preErr = parts.error();
    } else if (auto bad = checkRequest(req)) {
        t->preErr = *bad;
    } else if (auto ended = ctx ? ctx->Err() : std::nullopt) {
        t->preErr = *ended;
    } else {
        t->url = req.url;
        t->hostKey = opts_.unixSocket.empty() ? parts->scheme + "://" + parts->host + ":" + parts->port
                                              : "unix:" + opts_.unixSocket + "|" + parts->scheme;
        // Copied, so the caller's request need not outlive this call.
        t->reqBody = req.body;
        t->noBody = req.noBody;
        t->discardBody = req.discardBody;
        t->statusDecides = req.statusDecides;
        t->cap = req.maxBodyBytes;
        t->sink = req.onBody;
        t->easy = curl_easy_init();
        if (!t->easy)
            t->preErr = base::Error("out of memory");
        else
            setup(*t, req);
    }
    if (!t->preErr && ctx) {
        // Weak, so a long-lived context does not keep a finished transfer alive through its hook.
        std::weak_ptr<Transfer> weak = t;
        t->hook = ctx->OnCancel([weak, waker = impl_->waker] {
            if (auto p = weak.lock()) {
                // Stored before the wake, so the woken round sees it. The hook may fire before the
                // transfer is queued; add checks the flag for that case.
                p->canceled.store(true);
                waker->wake();
            }
        });
    }
    {
        std::unique_lock lk(impl_->mu);
        // Checked under the same lock that stop takes to set it, so a transfer is either queued in
        // time for the worker's last round or refused below.
        if (!impl_->stopping) {
            impl_->incoming.push_back(t);
            // Released before the wake, so the worker does not wake only to wait for this lock.
            lk.unlock();
            impl_->waker->wake();
            return;
        }
    }
    // With the worker stopping, the callback runs here, on the caller's thread.
    t->complete(base::Error("http client closed"));
}

base::Result<Response> Client::Do(const base::ContextPtr& ctx, const Request& req) {
    // The worker would wait for itself.
    if (std::this_thread::get_id() == impl_->workerId)
        return base::Error("http client: Do called from a completion callback");
    struct Waiter {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<base::Result<Response>> result;
    };
    // Shared with the callback, so the mutex and condition stay alive until it has finished, even
    // if Do has already returned.
    auto w = std::make_shared<Waiter>();
    Start(ctx, req, [w](base::Result<Response> r) {
        std::lock_guard lk(w->mu);
        w->result.emplace(std::move(r));
        w->cv.notify_all();
    });
    std::unique_lock lk(w->mu);
    // The predicate covers a result that arrived before the wait began, as well as spurious wakes.
    w->cv.wait(lk, [&] { return w->result.has_value(); });
    return std::move(*w->result);
}

}  // namespace httpc
