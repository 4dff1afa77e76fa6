#include "proxy.hpp"

#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

#include "deadlines.hpp"
#include "gateway.hpp"
#include "head.hpp"
#include "healthcheck.hpp"
#include "logline.hpp"
#include "message.hpp"
#include "watch.hpp"

namespace portferry {

namespace http = beast::http;
using namespace std::chrono_literals;

namespace {

constexpr auto kReadHeaderTimeout = 5s;
constexpr auto kIdleTimeout = 120s;
constexpr auto kResponseHeaderTimeout = 30s;
constexpr std::size_t kChunk = 64 * 1024;
// How often one request is sent again after a reused connection failed it.
constexpr int kMaxRetries = 3;

using Acceptor = tcp::acceptor::rebind_executor<Executor>::other;
constexpr std::string_view kXForwardedFor = "X-Forwarded-For";

// The relay buffers of one thread's connections. A connection holds one only
// while it relays a message, so one that idles costs none; under load a
// buffer given back is taken again by the next, without an allocation.
class Spares {
public:
    static constexpr std::size_t kKeep = 16;
    std::unique_ptr<char[]> take() {
        if (free_.empty())
            return std::make_unique_for_overwrite<char[]>(kChunk);
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
    }
    void give(std::unique_ptr<char[]> b) {
        if (b && free_.size() < kKeep)
            free_.push_back(std::move(b));
    }

private:
    std::vector<std::unique_ptr<char[]>> free_;
};

struct Worker {
    // One thread runs each worker and alone touches its sockets and its
    // io_context's reactor: the acceptor, on the first worker, hands each new
    // descriptor over through the scheduler, which stays locked, and the
    // worker opens its socket itself.
    asio::io_context ioc{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
    std::shared_ptr<const Route> route;
    // Runs until killed, also while it has nothing to do.
    asio::executor_work_guard<asio::io_context::executor_type> busy = asio::make_work_guard(ioc);
    Pool pool{ioc};
    GatewayCache gateway{kRouteFile, &ioc};
    SlowCheck slow{ioc};
    Deadlines deadlines{ioc};
    Spares spares;
    // Counts the reads put behind the work ready before them. When others
    // ran in between, the thread is busy and what a read awaits has likely
    // come in: it is read at once, without a trip through the reactor.
    std::uint64_t turns = 0;
    bool othersRan(std::uint64_t before) { return ++turns - before > 1; }
};

// What a connection keeps between requests is small: its buffers are taken
// when it has bytes to read and given back when it waits again.
struct ClientConn {
    explicit ClientConn(Socket s) : stream(std::move(s)) {}
    Stream stream;
    beast::flat_buffer buf;  // empty and without storage while the connection idles
    std::string ip;
    std::unique_ptr<char[]> chunk;  // kChunk bytes from the thread's spares while a message is relayed
    std::string reqHead, resHead;   // of the request forwarded and its answer, kept for the next
    Message reqMsg, resMsg;         // the request read and its answer, likewise
    std::shared_ptr<ClientWatch> watch = std::make_shared<ClientWatch>();  // one per connection, reused
    Deadlines::Entry readLimit;                                            // of the wait for a request
    Deadlines::Entry answerLimit;                                          // of the wait for the server's answer
};

char* relayBuffer(Worker& w, ClientConn& cc) {
    if (!cc.chunk)
        cc.chunk = w.spares.take();
    return cc.chunk.get();
}

// Once a message has ended: what a large one grew goes back.
void afterMessage(ClientConn& cc) {
    cc.reqMsg.trim();
    cc.resMsg.trim();
    for (std::string* h : {&cc.reqHead, &cc.resHead})
        if (h->capacity() > Message::kKeepBytes)
            std::string().swap(*h);
    if (cc.buf.capacity() > kChunk)
        cc.buf.shrink_to_fit();
}

// Before the connection waits for its client: it holds no buffer meanwhile.
void rest(Worker& w, ClientConn& cc) {
    w.spares.give(std::move(cc.chunk));
    if (cc.buf.size() == 0)
        cc.buf.shrink_to_fit();
}

// What one write sends: what is still to go of the header, and a piece of the
// body, framed as a chunk when the body is chunked; the last piece of a
// chunked body carries the body's end. Built in place and not moved: the
// buffers point into it.
struct Piece {
    Piece(std::string_view& head, bool chunked, const char* data, std::size_t n, bool last) {
        std::size_t sizeLen = 0;
        char* b = size + sizeof size;
        if (chunked && n > 0) {
            *--b = '\n';
            *--b = '\r';
            for (std::size_t v = n; v; v >>= 4)
                *--b = "0123456789abcdef"[v & 0xf];
            sizeLen = static_cast<std::size_t>(size + sizeof size - b);
        }
        static constexpr std::string_view crlf = "\r\n", lastChunk = "0\r\n\r\n";
        bufs = {asio::buffer(head.data(), head.size()), asio::buffer(b, sizeLen), asio::buffer(data, n),
                asio::buffer(crlf.data(), sizeLen ? crlf.size() : 0),
                asio::buffer(lastChunk.data(), chunked && last ? lastChunk.size() : 0)};
        head = {};
    }
    Piece(const Piece&) = delete;
    char size[20];
    std::array<asio::const_buffer, 5> bufs;
    std::size_t sent = 0;  // by sendNow
};

// What the socket takes at once, nearly always all of a small answer, goes
// without a trip through the reactor or a coroutine of its own; only the rest
// waits for room, in sendRest. Sockets are non-blocking, so the try never
// waits. Nothing to send makes no system call. True when nothing is left.
bool sendNow(Socket& s, Piece& pc, boost::system::error_code& ec) {
    const std::size_t total = asio::buffer_size(pc.bufs);
    if (total == 0)
        return true;
    pc.sent = s.send(pc.bufs, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again)
        ec = {}, pc.sent = 0;
    return ec || pc.sent == total;
}

Awaitable<void> sendRest(Socket& s, const Piece& pc, boost::system::error_code& ec) {
    beast::buffers_suffix<std::array<asio::const_buffer, 5>> rest(pc.bufs);
    rest.consume(pc.sent);
    co_await asio::async_write(s, rest, asio::redirect_error(kAwait, ec));
}

// Reads what the socket holds now, without waiting; 0 with no error when it
// holds nothing yet.
std::size_t readNow(Socket& s, beast::flat_buffer& b, std::size_t most, boost::system::error_code& ec) {
    std::size_t n = s.read_some(b.prepare(most), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again)
        ec = {}, n = 0;
    b.commit(n);
    return n;
}

// Parses a header from the buffer and what the socket holds now, without
// waiting; false, with no error, when more must be waited for. A close is
// told as the stream's read would tell it.
template <class Parser>
bool headerNow(Socket& s, beast::flat_buffer& b, Parser& p, boost::system::error_code& ec) {
    for (;;) {
        if (parseBuffered(b, p, ec) || ec)
            return true;
        if (readNow(s, b, beast::read_size(b, 65536), ec) > 0)
            continue;
        if (ec == asio::error::eof) {
            ec = {};
            if (p.got_some())
                p.put_eof(ec);
            else
                ec = http::error::end_of_stream;
        }
        return bool(ec);
    }
}

std::string clientIP(const Socket& s) {
    boost::system::error_code ec;
    auto ep = s.remote_endpoint(ec);
    if (ec)
        return {};
    auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
    return a.to_string();
}

bool idempotent(http::verb v) {
    return v == http::verb::get || v == http::verb::head || v == http::verb::options || v == http::verb::trace;
}

// A message that breaks HTTP's syntax or framing, rather than one cut short.
bool malformed(const boost::system::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Writes a whole plain-text answer; true when the connection stays usable.
Awaitable<bool> writeText(ClientConn& cc, ReqParser& p, unsigned status, std::string body, bool close = false) {
    bool keep = !close && p.keep_alive() && p.is_done();
    http::response<http::string_body> r{static_cast<http::status>(status), p.get().version()};
    r.set(http::field::content_type, "text/plain; charset=utf-8");
    r.set("X-Content-Type-Options", "nosniff");
    r.body() = std::move(body);
    r.prepare_payload();
    r.keep_alive(keep);
    boost::system::error_code ec;
    if (p.get().method() == http::verb::head) {
        http::response_serializer<http::string_body> sr{r};
        co_await http::async_write_header(cc.stream, sr, asio::redirect_error(kAwait, ec));
    } else {
        co_await http::async_write(cc.stream, r, asio::redirect_error(kAwait, ec));
    }
    co_return !ec && keep;
}

Awaitable<bool> upstreamErrorHandler(ClientConn& cc, ReqParser& p, const std::string& err) {
    co_return co_await writeText(cc, p, 502, "upstream unavailable: " + err + "\n");
}

Awaitable<bool> proxyHealthHandler(ClientConn& cc, ReqParser& p, const Settings& s) {
    auto err = co_await runHealthcheck(s.env);
    if (!err)
        co_return co_await writeText(cc, p, 200, "ok");
    co_return co_await writeText(cc, p, 502, *err + "\n");
}

// Points the outgoing request at the server on the gateway, looked up for
// every request: the answer gives the Host header and, through a proxy, the
// absolute target; the path and query stay as they came.
std::shared_ptr<const Route> gatewayDirector(Worker& w, const Settings& s) {
    const std::string& gw = w.gateway.gateway();
    if (!w.route || w.route->gateway != gw) {
        auto r = std::make_shared<Route>();
        r->gateway = gw;
        auto be = backendOn(gw, s.targetPort);
        r->ok = be.ok();
        if (!be.ok()) {
            r->error = be.error();
        } else {
            r->hop = s.env.hopFor(be.value());
            r->hostPort = be.value().hostPort();
            r->origin = be.value().url();
            r->key = r->hop.key();
        }
        w.route = std::move(r);
    }
    return w.route;
}

void closeUp(const std::shared_ptr<UpConn>& up) {
    boost::system::error_code ec;
    up->stream.socket().shutdown(Socket::shutdown_both, ec);
    up->stream.socket().close(ec);
}

struct TunnelState {
    explicit TunnelState(const Executor& ex) : done(ex, Timer::time_point::max()) {}
    bool otherEnded = false;
    Timer done;
};

Awaitable<void> pump(Stream& from, Stream& to) {
    std::vector<char> b(kChunk);
    boost::system::error_code ec;
    for (;;) {
        std::size_t n = co_await from.socket().async_read_some(asio::buffer(b), asio::redirect_error(kAwait, ec));
        if (ec)
            break;
        co_await asio::async_write(to.socket(), asio::buffer(b.data(), n), asio::redirect_error(kAwait, ec));
        if (ec)
            break;
    }
    // Either direction ending ends both.
    from.socket().shutdown(Socket::shutdown_both, ec);
    to.socket().shutdown(Socket::shutdown_both, ec);
}

Awaitable<void> pumpAndSignal(Stream& from, Stream& to, std::shared_ptr<TunnelState> st) {
    co_await pump(from, to);
    st->otherEnded = true;
    st->done.cancel();
}

// After "101 Switching Protocols" both sides speak their own protocol: bytes
// are copied both ways until either side ends.
Awaitable<bool> tunnel(ClientConn& cc, std::shared_ptr<UpConn> up, const Message& res, unsigned version) {
    http::response<http::empty_body> back{http::status::switching_protocols, version};
    copyEndToEnd(res, back);
    back.set(http::field::upgrade, res[http::field::upgrade]);
    back.set(http::field::connection, "Upgrade");
    boost::system::error_code ec;
    co_await http::async_write(cc.stream, back, asio::redirect_error(kAwait, ec));
    if (!ec && cc.buf.size() > 0) {
        co_await asio::async_write(up->stream.socket(), cc.buf.data(), asio::redirect_error(kAwait, ec));
        cc.buf.consume(cc.buf.size());
    }
    if (!ec && up->buf.size() > 0) {
        co_await asio::async_write(cc.stream.socket(), up->buf.data(), asio::redirect_error(kAwait, ec));
        up->buf.consume(up->buf.size());
    }
    if (!ec) {
        auto ex = co_await asio::this_coro::executor;
        auto st = std::make_shared<TunnelState>(ex);
        asio::co_spawn(ex, pumpAndSignal(up->stream, cc.stream, st), asio::detached);
        co_await pump(cc.stream, up->stream);
        if (!st->otherEnded)
            co_await st->done.async_wait(asio::redirect_error(kAwait, ec));
    }
    closeUp(up);
    co_return false;
}

// One request's exchange with the server, handed from phase to phase: the
// connection it went on, the answer's parser, and the flags they all read.
struct Exchange {
    Worker& w;
    ClientConn& cc;
    ReqParser& p;
    const unsigned version;
    const bool isHead, hadBody, upgrade, chunkedUp;
    std::string_view head;  // what is still to go of the request's header
    std::shared_ptr<UpConn> up;
    std::optional<ResParser> rp;
    std::string error;  // of a failed phase, for the 502
};

// How a phase ended: the next may go on, the request goes again on another
// connection, or the exchange ends as a 502 with its error, as a 400, or with
// the client gone.
enum class Phase { next, again, failed, refused, dropped };

Awaitable<bool> endExchange(Exchange& ex, Phase ph) {
    if (ph == Phase::failed)
        co_return co_await upstreamErrorHandler(ex.cc, ex.p, ex.error);
    if (ph == Phase::refused)
        co_return co_await writeText(ex.cc, ex.p, 400, "400 Bad Request", true);
    co_return false;
}

// The request's body, as the client sends it, after "100 Continue" when it
// asked for one; the header goes with the first piece.
Awaitable<Phase> sendBody(Exchange& ex) {
    Worker& w = ex.w;
    ClientConn& cc = ex.cc;
    ReqParser& p = ex.p;
    auto& req = p.get();
    auto& up = ex.up;
    boost::system::error_code ec;
    if (ex.version >= 11 && beast::iequals(req[http::field::expect], "100-continue")) {
        static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(cc.stream, asio::buffer(cont.data(), cont.size()), asio::redirect_error(kAwait, ec));
        if (ec) {
            closeUp(up);
            co_return Phase::dropped;
        }
    }
    char* relay = relayBuffer(w, cc);
    cc.buf.reserve(kChunk);  // a body comes in large reads
    for (bool sent = false; !sent;) {
        std::size_t n = 0;
        if (!p.is_done()) {
            req.body().data = relay;
            req.body().size = kChunk;
            co_await http::async_read_some(cc.stream, cc.buf, p, asio::redirect_error(kAwait, ec));
            if (ec == http::error::need_buffer)
                ec = {};
            if (ec) {
                closeUp(up);
                // A body that breaks its own framing is refused; a client
                // gone mid-body is not answered.
                co_return malformed(ec) ? Phase::refused : Phase::dropped;
            }
            n = kChunk - req.body().size;
            if (n == 0 && !p.is_done())
                continue;
        }
        sent = p.is_done();
        Piece pc(ex.head, ex.chunkedUp, relay, n, sent);
        if (!sendNow(up->stream.socket(), pc, ec))
            co_await sendRest(up->stream.socket(), pc, ec);
        if (ec) {
            closeUp(up);
            ex.error = "write: " + ec.message();
            co_return Phase::failed;
        }
    }
    co_return Phase::next;
}

// Waits for the answer's header, passing over interim answers, while the
// client is watched. A connection used before that fails without an answer
// sends the request again when mayRetry.
Awaitable<Phase> awaitHead(Exchange& ex, bool mayRetry) {
    Worker& w = ex.w;
    ClientConn& cc = ex.cc;
    auto& up = ex.up;
    boost::system::error_code ec;
    startWatch(w.slow, *cc.watch, cc.stream.socket(), *up);
    w.deadlines.set(cc.answerLimit, up->stream.socket(), kResponseHeaderTimeout);
    // Under load the answer is often in once the others ready now have
    // had their turn: read it then, rather than try now, fail and wait.
    bool mayBeIn = up->buf.size() > 0;
    if (!mayBeIn) {
        const auto turn = w.turns;
        co_await asio::post(w.ioc, kAwait);
        mayBeIn = w.othersRan(turn);
    }
    for (;;) {
        ex.rp.emplace(cc.resMsg);
        if (ex.isHead)
            ex.rp->skip(true);
        if (!(mayBeIn && headerNow(up->stream.socket(), up->buf, *ex.rp, ec)))
            co_await http::async_read_header(up->stream.socket(), up->buf, *ex.rp, asio::redirect_error(kAwait, ec));
        if (ec)
            break;
        unsigned st = ex.rp->get().result_int();
        if (st < 100 || st >= 200 || st == 101)
            break;  // interim answers are not passed on
    }
    w.deadlines.clear(cc.answerLimit);
    if (ec && cc.answerLimit.expired())
        ec = beast::error::timeout;
    if (!ec && !cc.watch->gone)
        co_return Phase::next;
    stopWatch(w.slow, *cc.watch);
    closeUp(up);
    if (cc.watch->gone)
        co_return Phase::dropped;
    if (mayRetry && (ec == http::error::end_of_stream || ec == asio::error::connection_reset))
        co_return Phase::again;
    ex.error = ec == beast::error::timeout ? "timeout awaiting response headers" : "read: " + ec.message();
    co_return Phase::failed;
}

// Passes the answer back as it comes: each read goes out as soon as it
// arrives, so event streams stay live. The server connection goes back to
// the pool when the answer ended as framed; true when the client's can carry
// another request.
Awaitable<bool> relayAnswer(Exchange& ex, bool clientKeep) {
    Worker& w = ex.w;
    ClientConn& cc = ex.cc;
    auto& up = ex.up;
    auto& rp = ex.rp;
    auto& res = rp->get();
    auto& watch = cc.watch;
    const AnswerFraming f = answerHead(cc.resHead, res, ex.version, ex.isHead, rp->content_length(), clientKeep);
    const bool bodyless = f.bodyless, chunked = f.chunked, needEOF = f.needEOF;
    clientKeep = f.keep;

    std::string_view head = cc.resHead;
    // The header goes out at once unless body bytes are already here to go with it.
    boost::system::error_code ec;
    if (bodyless || up->buf.size() == 0) {
        Piece pc(head, false, nullptr, 0, false);
        if (!sendNow(cc.stream.socket(), pc, ec))
            co_await sendRest(cc.stream.socket(), pc, ec);
    }
    bool ok = !ec;
    char* relay = bodyless ? nullptr : relayBuffer(w, cc);
    for (bool sent = bodyless; ok && !sent;) {
        if (watch->gone) {
            ok = false;
            break;
        }
        std::size_t n = 0;
        if (!rp->is_done()) {
            res.body().data = relay;
            res.body().size = kChunk;
            if (!parseBuffered(up->buf, *rp, ec))
                co_await http::async_read_some(up->stream.socket(), up->buf, *rp, asio::redirect_error(kAwait, ec));
            if (ec == http::error::need_buffer)
                ec = {};
            if (ec) {
                ok = false;
                break;
            }
            n = kChunk - res.body().size;
            if (n == 0 && !rp->is_done())
                continue;
        }
        sent = rp->is_done();
        Piece pc(head, chunked, relay, n, sent);
        if (!sendNow(cc.stream.socket(), pc, ec))
            co_await sendRest(cc.stream.socket(), pc, ec);
        if (ec)
            ok = false;
    }
    stopWatch(w.slow, *cc.watch);
    if (ok && !watch->gone && rp->is_done() && rp->keep_alive())
        w.pool.put(up);
    else
        closeUp(up);
    // An answer cut short can only be told by closing the connection.
    co_return ok && !watch->gone && clientKeep && !needEOF;
}

// Relays one request to the server and its answer back; true when the client
// connection can carry another request.
Awaitable<bool> forward(Worker& w, const Settings& s, ClientConn& cc, ReqParser& p, std::string_view target) {
    auto& req = p.get();
    const bool clientKeep = p.keep_alive();
    const bool upgrade = hasToken(req, http::field::connection, "upgrade") && req.count(http::field::upgrade);

    auto route = gatewayDirector(w, s);
    if (!route->ok)
        co_return co_await upstreamErrorHandler(cc, p, route->error);

    // Chunked as it came, when its length is not known.
    const bool chunkedUp = !p.content_length() && p.chunked();
    requestHead(cc.reqHead, req, target, *route, cc.ip, p.content_length(), chunkedUp, upgrade);
    Exchange ex{w, cc, p, req.version(), req.method() == http::verb::head, !p.is_done(), upgrade, chunkedUp};
    auto& up = ex.up;
    // However forward ends, the watch and the answer's deadline end with it:
    // both point at the server connection.
    struct WatchGuard {
        Worker& w;
        ClientConn& cc;
        ~WatchGuard() {
            stopWatch(w.slow, *cc.watch);
            w.deadlines.clear(cc.answerLimit);
        }
    } guard{w, cc};
    // A request that a kept-alive connection fails before any answer came is
    // sent again on another, as long as the connection failing is one used
    // before: the server may have closed it just as it was taken. A server
    // that drops the request itself would see it once per idle connection,
    // so a few tries are all it gets.
    const bool retriable = !ex.hadBody && idempotent(req.method());
    for (int tries = 1;; ++tries) {
        const bool againAllowed = tries <= kMaxRetries;
        up = w.pool.take(route->key);
        if (!up)
            up = co_await w.pool.awaitReturn(route->key);
        if (!up) {
            auto d = co_await dialHop(route->hop);
            if (!d.ok())
                co_return co_await upstreamErrorHandler(cc, p, d.error());
            up = d.value();
            w.pool.adopt(*up);
        }
        ex.head = cc.reqHead;
        // Body bytes already here go out with the header in one write.
        boost::system::error_code ec;
        if (!ex.hadBody || cc.buf.size() == 0) {
            Piece pc(ex.head, false, nullptr, 0, false);
            if (!sendNow(up->stream.socket(), pc, ec))
                co_await sendRest(up->stream.socket(), pc, ec);
        }
        if (ec) {
            closeUp(up);
            if (up->reused && againAllowed)  // nothing was read from the client yet: the header goes again
                continue;
            co_return co_await upstreamErrorHandler(cc, p, "write: " + ec.message());
        }
        Phase ph = ex.hadBody ? co_await sendBody(ex) : Phase::next;
        if (ph == Phase::next)
            ph = co_await awaitHead(ex, up->reused && retriable && againAllowed);
        if (ph == Phase::next)
            break;
        if (ph != Phase::again)
            co_return co_await endExchange(ex, ph);
    }

    if (ex.rp->get().result_int() == 101) {
        stopWatch(w.slow, *cc.watch);
        if (!upgrade) {
            closeUp(up);
            co_return co_await upstreamErrorHandler(cc, p, "server switched protocols unasked");
        }
        co_return co_await tunnel(cc, up, ex.rp->get(), ex.version);
    }
    co_return co_await relayAnswer(ex, clientKeep);
}

// Closes after letting the client read what was written: a reset would
// destroy an answer still in flight.
Awaitable<void> closeClient(Worker& w, ClientConn& cc) {
    boost::system::error_code ec;
    cc.stream.socket().shutdown(Socket::shutdown_send, ec);
    if (!ec) {
        cc.stream.expires_after(1s);
        char* drain = relayBuffer(w, cc);
        std::size_t drained = 0;
        while (drained < 256 * 1024) {
            std::size_t n =
                co_await cc.stream.async_read_some(asio::buffer(drain, kChunk), asio::redirect_error(kAwait, ec));
            if (ec)
                break;
            drained += n;
        }
    }
    cc.stream.socket().close(ec);
}

Awaitable<void> serveClient(Worker& w, const Settings& s, Socket sock) {
    ClientConn cc(std::move(sock));
    boost::system::error_code ec;
    cc.stream.socket().set_option(tcp::no_delay(true), ec);
    cc.stream.socket().non_blocking(true, ec);
    cc.ip = clientIP(cc.stream.socket());
    for (bool first = true;; first = false) {
        // Between requests the idle limit applies; once one begins, the
        // header limit, which for the first runs from the connection's start.
        auto& sock = cc.stream.socket();
        if (cc.buf.size() == 0) {
            w.deadlines.set(cc.readLimit, sock, first ? kReadHeaderTimeout : kIdleTimeout);
            bool in = false;
            if (!first) {
                // As for the answer: the client's next request may be in by then.
                const auto turn = w.turns;
                co_await asio::post(w.ioc, kAwait);
                in = w.othersRan(turn) && readNow(sock, cc.buf, 4096, ec) > 0;
            }
            if (!in && !ec) {
                // Waits for readiness, holding no buffer, rather than in a read.
                rest(w, cc);
                co_await sock.async_wait(Socket::wait_read, asio::redirect_error(kAwait, ec));
                if (!ec)
                    readNow(sock, cc.buf, 4096, ec);
            }
            if (!first)
                w.deadlines.clear(cc.readLimit);
            if (ec)
                break;
        }
        ReqParser p(cc.reqMsg);
        ec = {};
        if (!parseBuffered(cc.buf, p, ec)) {
            if (!first || cc.buf.size() == 0)
                w.deadlines.set(cc.readLimit, sock, kReadHeaderTimeout);
            co_await http::async_read_header(sock, cc.buf, p, asio::redirect_error(kAwait, ec));
        }
        w.deadlines.clear(cc.readLimit);
        if (ec) {
            std::string_view msg;
            if (ec == http::error::header_limit)
                msg =
                    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
                    "Connection: close\r\n\r\n431 Request Header Fields Too Large";
            else if (malformed(ec))
                msg =
                    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
                    "close\r\n\r\n400 Bad Request";
            if (!msg.empty()) {
                cc.stream.expires_after(kReadHeaderTimeout);
                co_await asio::async_write(cc.stream, asio::buffer(msg.data(), msg.size()),
                                           asio::redirect_error(kAwait, ec));
            }
            break;
        }

        std::string_view target = originForm(p.get().target());
        std::string_view path = target.substr(0, target.find('?'));
        bool keep;
        if (!validTarget(target) || p.get().method() == http::verb::connect)
            keep = co_await writeText(cc, p, 400, "400 Bad Request", true);
        else if (unsigned st = refusal(p.get()); st == 501)
            keep = co_await writeText(cc, p, 501, "501 Not Implemented", true);
        else if (st != 0)
            keep = co_await writeText(cc, p, 400, "400 Bad Request", true);
        else if (path == "/healthz")
            keep = co_await proxyHealthHandler(cc, p, s);
        else
            keep = co_await forward(w, s, cc, p, target);
        afterMessage(cc);
        if (!keep)
            break;
    }
    co_await closeClient(w, cc);
    rest(w, cc);
}

bool temporaryAcceptError(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec == asio::error::connection_aborted || ec == asio::error::connection_reset || ec.value() == ENFILE ||
           ec == asio::error::interrupted || ec == asio::error::try_again;
}

void logCrash(std::exception_ptr e) {
    if (!e)
        return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        logFmt("connection failed: {}", x.what());
    }
}

// Runs on the worker's own thread: only that thread touches its reactor.
void adoptClient(Worker& w, const Settings& s, tcp protocol, int fd) {
    Socket sock(w.ioc.get_executor());
    boost::system::error_code ec;
    sock.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        return;
    }
    asio::co_spawn(w.ioc, serveClient(w, s, std::move(sock)), logCrash);
}

// Accepts on the first worker and hands each new descriptor to the next
// worker in turn, which opens its socket on its own thread: the workers'
// io_contexts run without the reactor's locks.
Awaitable<void> acceptLoop(Acceptor& acc, std::vector<std::unique_ptr<Worker>>& workers, const Settings& s) {
    std::size_t next = 0;
    auto backoff = 5ms;
    Timer pause(acc.get_executor());
    boost::system::error_code ec;
    acc.non_blocking(true, ec);
    const tcp protocol = acc.local_endpoint(ec).protocol();
    for (;;) {
        int fd = ::accept4(acc.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            backoff = 5ms;
            Worker& w = *workers[next++ % workers.size()];
            asio::post(w.ioc, [&w, &s, protocol, fd] { adoptClient(w, s, protocol, fd); });
            continue;
        }
        ec = boost::system::error_code(errno, boost::system::system_category());
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            // Tried until none was left, so the next connection wakes it.
            co_await acc.async_wait(Acceptor::wait_read, asio::redirect_error(kAwait, ec));
            continue;
        }
        if (!temporaryAcceptError(ec) && ec.value() != EPROTO) {
            logFmt("accept tcp :{}: {}", s.listenPort, ec.message());
            std::_Exit(1);
        }
        // Connections that ended while queued cost no pause.
        if (ec == asio::error::interrupted || ec == asio::error::connection_aborted ||
            ec == asio::error::connection_reset || ec.value() == EPROTO)
            continue;
        pause.expires_after(backoff);
        co_await pause.async_wait(asio::redirect_error(kAwait, ec));
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1000ms);
    }
}

// ":port" on both families where the kernel has IPv6, else on IPv4 alone.
boost::system::error_code listenAll(Acceptor& acc, std::uint16_t port) {
    boost::system::error_code ec;
    for (bool v6 : {true, false}) {
        ec = {};
        tcp::endpoint ep(
            v6 ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::address(asio::ip::address_v4::any()), port);
        boost::system::error_code ig;
        if (acc.is_open())
            acc.close(ig);
        acc.open(ep.protocol(), ec);
        if (ec)
            continue;
        if (v6)
            acc.set_option(asio::ip::v6_only(false), ig);
        acc.set_option(Acceptor::reuse_address(true), ig);
        acc.bind(ep, ec);
        if (ec == asio::error::address_in_use || ec == asio::error::access_denied)
            return ec;
        if (ec)
            continue;
        acc.listen(asio::socket_base::max_listen_connections, ec);
        return ec;
    }
    return ec;
}

// The CPUs this process may run on (a container or taskset may allow fewer
// than the machine has): one I/O thread each.
unsigned usableCPUs() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        if (int n = CPU_COUNT(&set); n > 0)
            return static_cast<unsigned>(n);
    return std::thread::hardware_concurrency();
}

}  // namespace

int serve(const Settings& s, std::uint16_t listenPort) {
    unsigned n = std::clamp(usableCPUs(), 1u, 8u);
    std::vector<std::unique_ptr<Worker>> workers;
    for (unsigned i = 0; i < n; ++i)
        workers.push_back(std::make_unique<Worker>());

    Acceptor acc(workers[0]->ioc);
    if (auto ec = listenAll(acc, listenPort)) {
        logFmt("listen tcp :{}: {}", s.listenPort, ec.message());
        return 1;
    }
    logFmt("host proxy listening on :{} -> target port {}", s.listenPort, s.targetPort);

    asio::co_spawn(workers[0]->ioc, acceptLoop(acc, workers, s), logCrash);
    std::vector<std::thread> threads;
    for (auto& w : workers) {
        threads.emplace_back([&ioc = w->ioc] { ioc.run(); });
    }
    for (auto& t : threads)
        t.join();
    return 1;
}

}  // namespace portferry
