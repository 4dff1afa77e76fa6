/*
 * Decides how the backend is reached and keeps the connections to it. ProxyEnv reads the proxy
 * settings once and turns a backend into a hop, either the backend itself or the proxy; dialHop()
 * opens a connection to that hop, and its key files the connection in a Pool. A pool belongs to
 * one thread: put() takes a finished connection back, take() hands it out again and awaitReturn()
 * waits for a busy one. Idle connections are watched for a close and swept when too old. Only the
 * two totals are shared between the threads' pools, hence atomic.
 */
#include "upstream.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>

#include "logline.hpp"
#include "message.hpp"

namespace portferry {

namespace {

// The cast matters: tolower() is undefined for the negative values a plain char may hold.
std::string lower(std::string s) {
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A text of blanks alone comes back empty, which callers treat as not set.
std::string trimmed(std::string s) {
    constexpr const char* ws = " \t\r\n\v\f";
    auto b = s.find_first_not_of(ws);
    if (b == std::string::npos)
        return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The first name wins, and a variable set to nothing counts as not set, so the second is still
// asked.
std::string firstEnv(const char* a, const char* b) {
    for (const char* n : {a, b}) {
        const char* v = std::getenv(n);
        if (v && *v)
            return v;
    }
    return {};
}

// Packs three bytes into 24 bits and writes them as four groups of six: "Man" becomes "TWFu".
std::string base64(std::string_view in) {
    static const char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += {tbl[v >> 18], tbl[(v >> 12) & 63], tbl[(v >> 6) & 63], tbl[v & 63]};
    }
    // One byte left over gives two characters and "==", as "a" gives "YQ=="; two give three
    // characters and "=", as "ab" gives "YWI=".
    if (i + 1 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16;
        out += {tbl[v >> 18], tbl[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += {tbl[v >> 18], tbl[(v >> 12) & 63], tbl[(v >> 6) & 63], '='};
    }
    return out;
}

// Turns "p%40ss" into "p@ss". A percent sign without two hex digits after it stays as it is, so
// this cannot fail.
std::string percentDecode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit((unsigned char)s[i + 1]) &&
            std::isxdigit((unsigned char)s[i + 2])) {
            out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// The number has the first octet in its top bits, so the masks and shifts used on it need no byte
// swapping.
std::optional<std::uint32_t> parseV4(const std::string& s) {
    boost::system::error_code ec;
    auto a = asio::ip::make_address_v4(s, ec);
    if (ec)
        return std::nullopt;
    return a.to_uint();
}

}  // namespace

// A bad proxy setting does not fail here. Its text is kept in error_ and travels with the hop, so
// only a request that would have used the proxy is refused, by dialHop().
ProxyEnv ProxyEnv::fromEnvironment() {
    ProxyEnv pe;
    // Under CGI, HTTP_PROXY may come from a client's "Proxy:" header.
    std::string proxy = std::getenv("REQUEST_METHOD") ? std::string() : firstEnv("HTTP_PROXY", "http_proxy");
    proxy = trimmed(proxy);
    if (!proxy.empty()) {
        std::string rest = proxy;
        std::string scheme = "http";
        // A value without a scheme, such as "proxy:3128", is taken as http.
        if (auto p = rest.find("://"); p != std::string::npos) {
            scheme = lower(rest.substr(0, p));
            rest = rest.substr(p + 3);
        }
        if (auto slash = rest.find('/'); slash != std::string::npos)
            rest.resize(slash);
        std::string userinfo;
        // The last "@" divides, so a password may hold one unescaped: "u:p@ss@proxy" gives
        // "u:p@ss" and "proxy".
        if (auto at = rest.rfind('@'); at != std::string::npos) {
            userinfo = rest.substr(0, at);
            rest = rest.substr(at + 1);
        }
        std::string host = rest, port = "80";
        // Inside brackets the colons belong to the IPv6 address, so a port is looked for only
        // after the closing one.
        if (!rest.empty() && rest.front() == '[') {
            auto close = rest.find(']');
            host = rest.substr(1, close == std::string::npos ? std::string::npos : close - 1);
            if (close != std::string::npos && close + 1 < rest.size() && rest[close + 1] == ':')
                port = rest.substr(close + 2);
        } else if (auto colon = rest.rfind(':'); colon != std::string::npos) {
            host = rest.substr(0, colon);
            port = rest.substr(colon + 1);
        }
        auto pp = parsePort(port);
        if (scheme != "http")
            pe.error_ = "proxy scheme \"" + scheme + "\" is not supported";
        else if (host.empty())
            pe.error_ = "proxy address \"" + proxy + "\" names no host";
        else if (!pp.ok())
            pe.error_ = "proxy address \"" + proxy + "\": invalid port: " + pp.error();
        else {
            pe.host_ = host;
            pe.port_ = pp.value();
            // Decoded first, because the header carries the name and password themselves, not
            // their escaped form in a URL.
            if (!userinfo.empty())
                pe.auth_ = "Basic " + base64(percentDecode(userinfo));
        }
    }
    std::string np = firstEnv("NO_PROXY", "no_proxy");
    std::size_t pos = 0;
    while (pos <= np.size()) {
        auto comma = np.find(',', pos);
        std::string item = lower(trimmed(np.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos)));
        // After the last item this moves past the end and so stops the loop. An empty list still
        // makes one pass, whose empty item is skipped.
        pos = comma == std::string::npos ? np.size() + 1 : comma + 1;
        if (item.empty())
            continue;
        if (item == "*") {
            pe.noProxyAll_ = true;
            continue;
        }
        Rule r;
        if (auto slash = item.find('/'); slash != std::string::npos) {
            auto net = parseV4(item.substr(0, slash));
            int bits = std::atoi(item.c_str() + slash + 1);
            if (!net || bits < 0 || bits > 32)
                continue;
            // A length of 24 gives 0xFFFFFF00. Zero is handled apart because shifting a 32-bit
            // value by 32 is undefined.
            r.mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
            // Host bits written in the entry are cleared, or the comparison in useProxyFor() could
            // never match.
            r.net = *net & r.mask;
        } else {
            std::string h = item;
            if (auto colon = item.rfind(':'); colon != std::string::npos) {
                auto p = parsePort(item.substr(colon + 1));
                if (!p.ok())
                    continue;
                r.port = p.value();
                h = item.substr(0, colon);
            }
            auto ip = parseV4(h);
            if (!ip)
                continue;  // names never match: the backend is always an address
            r.net = *ip;
            // A single address is a network of one: all bits must agree.
            r.mask = ~std::uint32_t{0};
        }
        pe.noProxy_.push_back(r);
    }
    return pe;
}

// A setting that could not be read still counts as a proxy here, so its error surfaces instead of
// the request quietly going direct. The exceptions are tried next, and what none of them covers
// goes through the proxy.
bool ProxyEnv::useProxyFor(const Backend& b) const {
    if (host_.empty() && error_.empty())
        return false;
    if (noProxyAll_)
        return false;
    auto ip = parseV4(b.host);
    // The rules hold IPv4 networks only, so a host that is not an IPv4 address cannot match one.
    if (!ip)
        return true;
    // The whole loopback network goes direct, with or without a NO_PROXY entry.
    if ((*ip >> 24) == 127)
        return false;
    // A rule with port 0 covers every port; otherwise address and port must both match.
    for (const auto& r : noProxy_)
        if ((*ip & r.mask) == r.net && (r.port == 0 || r.port == b.port))
            return false;
    return true;
}

ProxyEnv::Hop ProxyEnv::hopFor(const Backend& b) const {
    Hop h;
    if (!useProxyFor(b)) {
        h.host = b.host;
        h.port = b.port;
        return h;
    }
    h.viaProxy = true;
    h.host = host_;
    h.port = port_;
    h.proxyAuth = auth_;
    // Host and port may be unset when this is filled, so dialHop() looks at it before using them.
    h.error = error_;
    return h;
}

// Whether the kernel holds nothing from the server on an idle connection:
// neither a close nor stray bytes. Asked before every request: the watch
// starts only once a connection has idled a while.
static bool quiet(UpConn& c) {
    char probe;
    // Peeking leaves the byte in place and does not block. A result of 0 means closed and 1 means
    // stray bytes, so only "would block" tells of a usable connection.
    ssize_t n = ::recv(c.stream.socket().native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The idle and the open connections of all threads' pools together. Their difference is how many
// are busy, which awaitReturn() weighs.
std::atomic<int> Pool::total_{0};
std::atomic<int> Pool::openAll_{0};

// Undoes adopt(). A connection never adopted has no owner and was never counted. The pool must
// outlive those it adopted, as this writes to it.
UpConn::~UpConn() {
    if (owner) {
        --owner->open_;
        Pool::openAll_.fetch_sub(1, std::memory_order_relaxed);
    }
}

void Pool::adopt(UpConn& c) {
    ++open_;
    openAll_.fetch_add(1, std::memory_order_relaxed);
    c.owner = this;
}

// Gives out the connection that idled last, the one least likely to have been closed by the
// server. Those found dead or too old on the way are closed, and null means none was left.
std::shared_ptr<UpConn> Pool::take(const std::string& key) {
    auto it = idle_.find(key);
    if (it == idle_.end())
        return nullptr;
    auto& q = it->second;
    auto now = std::chrono::steady_clock::now();
    std::shared_ptr<UpConn> got;
    while (!q.empty() && !got) {
        auto c = std::move(q.back());
        q.pop_back();
        // Cleared before the wait is cancelled: a watch handler already queued sees it and leaves
        // the connection alone.
        c->pooled = false;
        total_.fetch_sub(1);
        --idleHere_;
        boost::system::error_code ec;
        if (c->watched) {
            c->watched = false;
            c->stream.socket().cancel(ec);
        }
        // The watch sees a close once the reactor gets to it; what came just
        // now, or before the watch began, is still in the kernel.
        bool alive = quiet(*c);
        if (alive && now - c->idleSince < kIdleTimeout) {
            got = std::move(c);
        } else {
            c->stream.socket().close(ec);
        }
    }
    if (got)
        got->reused = true;
    return got;
}

// Waits a short while for put() to hand over a connection to the same hop, rather than dial one
// that would find no idle place later. Null tells the caller to dial.
Awaitable<std::shared_ptr<UpConn>> Pool::awaitReturn(const std::string& key) {
    // Nothing of this thread's to come back, or few enough busy that what is
    // dialed now may idle later.
    if (open_ - idleHere_ <= 0 ||
        openAll_.load(std::memory_order_relaxed) - total_.load(std::memory_order_relaxed) < kMaxIdle)
        co_return nullptr;
    Timer timer(co_await asio::this_coro::executor, kWaitForReturn);
    // Lives in this coroutine's frame and points at the timer beside it, so its entry in the list
    // must be gone before the coroutine ends.
    Waiter me{&key, &timer, nullptr};
    waiters_.push_back(&me);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(kAwait, ec));
    // put() takes the entry out itself when it hands something over; it is still here when the
    // time ran out.
    if (auto it = std::find(waiters_.begin(), waiters_.end(), &me); it != waiters_.end())
        waiters_.erase(it);
    // The server may have closed it between put() and this coroutine's turn, so it is looked at
    // once more.
    if (me.got && !quiet(*me.got)) {
        me.got->stream.socket().close(ec);
        me.got.reset();
    }
    co_return std::move(me.got);
}

// Takes a connection back after its answer was read to the end. It goes to a waiting request if
// there is one, else to the idle list, and is closed when either limit is reached.
void Pool::put(std::shared_ptr<UpConn> c) {
    boost::system::error_code ec;
    // Bytes the server sent past its answer leave the connection unusable.
    if (c->buf.size() > 0) {
        c->stream.socket().close(ec);
        return;
    }
    // What a rare large header grew is given back.
    if (c->buf.capacity() > UpConn::kBufBytes) {
        c->buf.shrink_to_fit();
        c->buf.reserve(UpConn::kBufBytes);
    }
    // A request waiting for this hop takes it as it is: it never idles.
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if (*(*it)->key == c->key && !(*it)->got) {
            Waiter* w = *it;
            waiters_.erase(it);
            c->reused = true;
            // Handed over before the timer is cancelled: the cancel is what wakes awaitReturn(),
            // which then looks here.
            w->got = std::move(c);
            w->timer->cancel();
            return;
        }
    }
    auto& q = idle_[c->key];
    bool room = q.size() < static_cast<std::size_t>(kMaxIdlePerHost);
    // Counts first and takes it back if that was one too many. With one place left and two threads
    // here, exactly one sees a count below the limit; a check followed by an add could let both
    // in.
    if (room && total_.fetch_add(1) >= kMaxIdle) {
        total_.fetch_sub(1);
        room = false;
    }
    if (!room) {
        c->stream.socket().close(ec);
        return;
    }
    c->pooled = true;
    // Tells this idle spell from earlier ones, so a watch handler left over from one of those does
    // not drop the connection.
    c->generation++;
    c->idleSince = std::chrono::steady_clock::now();
    ++idleHere_;
    q.push_back(c);
    armWatchTick();
    armSweep();
}

// One timer serves the whole pool. Under load a connection is taken again before it has idled
// kWatchAfter, and so is never registered with the reactor at all.
void Pool::armWatchTick() {
    if (watchTickArmed_)
        return;
    watchTickArmed_ = true;
    watchTick_.expires_after(kWatchAfter);
    watchTick_.async_wait([this](boost::system::error_code ec) {
        watchTickArmed_ = false;
        if (ec)
            return;
        auto now = std::chrono::steady_clock::now();
        bool later = false;
        for (auto& [k, q] : idle_)
            for (auto& c : q) {
                if (c->watched)
                    continue;
                if (now - c->idleSince < kWatchAfter)
                    later = true;
                else
                    watch(c);
            }
        // Goes on only while some are still too young to watch; otherwise the next put() arms it
        // again.
        if (later)
            armWatchTick();
    });
}

void Pool::watch(const std::shared_ptr<UpConn>& c) {
    // The server closing an idle connection, or saying anything on it, makes
    // it unusable: drop it then. A wait for readiness rather than a read: the
    // reactor looks at the socket's state as the wait begins, and what came
    // stays for take() to see.
    c->watched = true;
    // The handler holds the connection, so its socket stays alive until the wait has ended.
    c->stream.socket().async_wait(Socket::wait_read, [this, c, gen = c->generation](boost::system::error_code ec) {
        // A wait that completed just before take() cancelled it reports no error, so the flag and
        // the generation are checked as well.
        if (ec == asio::error::operation_aborted || !c->pooled || c->generation != gen)
            return;
        drop(c);
    });
}

// The counts change only when the connection is found in its list, so one that has already left is
// not counted down twice.
void Pool::drop(const std::shared_ptr<UpConn>& c) {
    auto it = idle_.find(c->key);
    if (it != idle_.end()) {
        auto& q = it->second;
        for (auto i = q.begin(); i != q.end(); ++i) {
            if (*i == c) {
                q.erase(i);
                total_.fetch_sub(1);
                --idleHere_;
                break;
            }
        }
    }
    c->pooled = false;
    boost::system::error_code ec;
    c->stream.socket().close(ec);
}

void Pool::armSweep() {
    // With nothing idle the tick stops, and put() starts it again.
    if (sweepArmed_ || idleHere_ == 0)
        return;
    // A steady tick rather than the oldest one's own deadline: with the tick
    // always the nearest timer, the per-request deadlines that come and go
    // under load never have to reset the kernel's timer.
    sweepArmed_ = true;
    sweep_.expires_after(kSweepEvery);
    sweep_.async_wait([this](boost::system::error_code ec) {
        sweepArmed_ = false;
        if (ec)
            return;
        sweep();
        armSweep();
    });
}

void Pool::sweep() {
    auto now = std::chrono::steady_clock::now();
    // Collected first, because drop() erases from the very lists being walked.
    std::vector<std::shared_ptr<UpConn>> old;
    for (auto& [k, q] : idle_)
        for (auto& c : q)
            if (now - c->idleSince >= kIdleTimeout)
                old.push_back(c);
    for (auto& c : old)
        drop(c);
    // Empty lists go, so those of hops no longer used do not pile up.
    std::erase_if(idle_, [](const auto& kv) { return kv.second.empty(); });
}

// Opens a connection to the hop, trying its addresses in order, and returns it unpooled and not
// yet adopted. Without a deadline no limit is set here.
Awaitable<Result<std::shared_ptr<UpConn>>> dialHop(const ProxyEnv::Hop& hop,
                                                   std::optional<std::chrono::steady_clock::time_point> deadline) {
    auto ex = co_await asio::this_coro::executor;
    std::string what = "dial tcp " + hop.host + ":" + std::to_string(hop.port);
    if (hop.viaProxy)
        what = "proxyconnect tcp: " + what;
    if (!hop.error.empty())
        co_return Error{"proxyconnect tcp: " + hop.error};
    boost::system::error_code ec;
    std::vector<tcp::endpoint> eps;
    // Tells an address from a name by parsing it; only a name costs a lookup.
    auto addr = asio::ip::make_address(hop.host, ec);
    if (!ec) {
        eps.emplace_back(addr, hop.port);
    } else {
        // Only a proxy is named by host name.
        tcp::resolver::rebind_executor<Executor>::other res(ex);
        Timer guard(ex);
        if (deadline) {
            guard.expires_at(*deadline);
            // The stream's deadline does not cover the lookup, so a timer cancels it; the abort
            // this causes is reported as a timeout below.
            guard.async_wait([&res](boost::system::error_code e) {
                if (!e)
                    res.cancel();
            });
        }
        ec = {};
        auto found = co_await res.async_resolve(hop.host, std::to_string(hop.port), asio::redirect_error(kAwait, ec));
        guard.cancel();
        if (ec) {
            if (ec == asio::error::operation_aborted)
                co_return Error{what + ": lookup timed out"};
            co_return Error{what + ": lookup " + hop.host + ": " + ec.message()};
        }
        for (const auto& e : found)
            eps.push_back(e.endpoint());
    }
    auto c = std::make_shared<UpConn>(ex);
    c->key = hop.key();
    // Bounds what a server can make the buffer hold to one header at its limit and the reads that
    // brought it.
    c->buf.max_size(kMaxBuffered);
    // An absolute time, so several addresses share it rather than each getting a full term. It
    // stays set after the return and bounds the caller's writes and reads on the stream.
    if (deadline)
        c->stream.expires_at(*deadline);
    // The socket is opened here: a connect given a closed one opens it itself
    // and tells a failure to (no descriptors left) as "Operation canceled".
    for (const auto& ep : eps) {
        auto& sock = c->stream.socket();
        if (sock.is_open())
            sock.close(ec);
        ec = {};
        sock.open(ep.protocol(), ec);
        if (ec)
            co_return Error{what + ": socket: " + ec.message()};
        co_await c->stream.async_connect(ep, asio::redirect_error(kAwait, ec));
        // After a timeout there is no time left for another address; any other failure moves on to
        // the next, and the last one's error is reported.
        if (!ec || ec == beast::error::timeout)
            break;
    }
    if (ec) {
        if (ec == beast::error::timeout)
            co_return Error{what + ": i/o timeout"};
        co_return Error{what + ": " + ec.message()};
    }
    // Requests go out at once instead of waiting to be joined with later bytes. A failure here is
    // ignored, as the connection works without it.
    c->stream.socket().set_option(tcp::no_delay(true), ec);
    c->stream.socket().non_blocking(true, ec);
    co_return c;
}

}  // namespace portferry
