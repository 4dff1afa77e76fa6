#include "exchange.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <optional>

namespace portferry {

using namespace std::chrono_literals;

Awaitable<bool> writeText(ClientConn& cc, ReqParser& p, unsigned status, std::string body, bool close) {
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

namespace {

bool idempotent(http::verb v) {
    return v == http::verb::get || v == http::verb::head || v == http::verb::options || v == http::verb::trace;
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

// Waits for bytes holding no buffer, and takes one from the thread's spares
// only to pass on what came: an idle tunnel costs none.
Awaitable<void> pump(Worker& w, Stream& from, Stream& to) {
    boost::system::error_code ec;
    while (!ec) {
        co_await from.socket().async_wait(Socket::wait_read, asio::redirect_error(kAwait, ec));
        if (ec)
            break;
        auto b = w.spares.take();
        const std::size_t n = from.socket().read_some(asio::buffer(b.get(), kChunk), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again)
            ec = {};
        else if (!ec)
            co_await asio::async_write(to.socket(), asio::buffer(b.get(), n), asio::redirect_error(kAwait, ec));
        w.spares.give(std::move(b));
    }
    // Either direction ending ends both.
    from.socket().shutdown(Socket::shutdown_both, ec);
    to.socket().shutdown(Socket::shutdown_both, ec);
}

Awaitable<void> pumpAndSignal(Worker& w, Stream& from, Stream& to, std::shared_ptr<TunnelState> st) {
    co_await pump(w, from, to);
    st->otherEnded = true;
    st->done.cancel();
}

// After "101 Switching Protocols" both sides speak their own protocol: bytes
// are copied both ways until either side ends.
Awaitable<bool> tunnel(Worker& w, ClientConn& cc, std::shared_ptr<UpConn> up, const Message& res, unsigned version) {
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
        // What the switch grew goes before the tunnel idles.
        rest(w, cc);
        up->buf.shrink_to_fit();
        asio::co_spawn(ex, pumpAndSignal(w, up->stream, cc.stream, st), asio::detached);
        co_await pump(w, cc.stream, up->stream);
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
    std::string error;     // of a failed phase, for the 502
    bool bodyCut = false;  // the server stopped taking the body: neither connection carries another message
};

// How a phase ended: the next may go on, the server stopped taking the body
// (it may have answered already), the request goes again on another
// connection, or the exchange ends as a 502 with its error, as a 400, or with
// the client gone.
enum class Phase { next, cut, again, failed, refused, dropped };

// Why reading a body failed, for the 502.
std::string readError(const boost::system::error_code& ec) {
    return "read: " +
           (ec == http::error::buffer_overflow ? std::string("chunk line or trailer too long") : ec.message());
}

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
            co_await readBody(cc.stream.socket(), cc.buf, p, ec);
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
            ex.error = "write: " + ec.message();
            ex.bodyCut = true;
            co_return Phase::cut;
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
        if (ec == http::error::bad_status && mendStatusLine(up->buf)) {
            ec = {};
            mayBeIn = true;
            continue;
        }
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
    const AnswerFraming f =
        answerHead(cc.resHead, res, ex.version, ex.isHead, rp->content_length(), clientKeep && !ex.bodyCut);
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
    // A body that may not all be here yet comes in large reads.
    if (!bodyless && (!rp->content_length() || *rp->content_length() > up->buf.size()))
        up->buf.reserve(UpConn::kBufBytes);
    for (bool sent = bodyless; ok && !sent;) {
        if (watch->gone) {
            ok = false;
            break;
        }
        std::size_t n = 0;
        if (!rp->is_done()) {
            res.body().data = relay;
            res.body().size = kChunk;
            if (!parseBuffered(up->buf, *rp, ec) && !ec)
                co_await readBody(up->stream.socket(), up->buf, *rp, ec);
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
    if (ok && !watch->gone && rp->is_done() && rp->keep_alive() && !ex.bodyCut)
        w.pool.put(up);
    else
        closeUp(up);
    // A server whose body broke its framing before its header went on is
    // told as one unavailable.
    if (ec && !head.empty() && !watch->gone)
        co_return co_await writeText(cc, ex.p, 502, "upstream unavailable: " + readError(ec) + "\n", ex.bodyCut);
    // An answer cut short can only be told by closing the connection.
    co_return ok && !watch->gone && clientKeep && !needEOF;
}

}  // namespace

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
        if (ph == Phase::cut) {
            // A server that answers before it has the whole body (413, 401)
            // may close at once: its answer is read all the same, and only
            // without one does the client learn of the failed write.
            const std::string writeError = std::move(ex.error);
            ph = co_await awaitHead(ex, false);
            if (ph == Phase::failed)
                ex.error = writeError;
        } else if (ph == Phase::next) {
            ph = co_await awaitHead(ex, up->reused && retriable && againAllowed);
        }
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
        co_return co_await tunnel(w, cc, up, ex.rp->get(), ex.version);
    }
    co_return co_await relayAnswer(ex, clientKeep);
}

}  // namespace portferry
