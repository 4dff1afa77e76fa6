/*
 * Runs the server side of the proxy: it listens, spreads clients over one to eight single-threaded
 * workers and answers or forwards their requests. serve() opens the listener and starts the
 * threads; acceptLoop() runs on the first worker and posts each descriptor to the next one in
 * turn, where adoptClient() starts a serveClient() coroutine. That coroutine loops over one
 * connection's requests, reusing its buffers, until a handler says not to keep it, then closes it
 * gently. A client stays on its worker for life, so one thread alone drives its socket.
 */
#include "proxy.hpp"

#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

#include "exchange.hpp"
#include "gateway.hpp"
#include "healthcheck.hpp"
#include "logline.hpp"

namespace portferry {

namespace http = beast::http;
using namespace std::chrono_literals;

namespace {

using Acceptor = tcp::acceptor::rebind_executor<Executor>::other;

// An IPv4 client on the listener for both families shows up as an IPv4-mapped IPv6 address, so
// that form is unwrapped to the plain dotted one. Empty when the peer can no longer be told.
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

// Runs the same check as the command line mode, anew for each request, and answers 502 with its
// text when it fails. The result tells whether the connection may be kept.
Awaitable<bool> proxyHealthHandler(ClientConn& cc, ReqParser& p, const Settings& s) {
    auto err = co_await runHealthcheck(s.env);
    if (!err)
        co_return co_await writeText(cc, p, 200, "ok");
    co_return co_await writeText(cc, p, 502, *err + "\n");
}

// Closes after letting the client read what was written: a reset would
// destroy an answer still in flight.
Awaitable<void> closeClient(Worker& w, ClientConn& cc) {
    boost::system::error_code ec;
    cc.stream.socket().shutdown(Socket::shutdown_send, ec);
    if (!ec) {
        // Set once and not renewed per read: the drain lasts a second in all, and the byte bound
        // below ends it sooner for a client that keeps sending fast.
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
        // Bytes already buffered are the start of a request sent behind the last one, so there is
        // nothing to wait for and the idle limit is skipped.
        if (cc.buf.size() == 0) {
            w.deadlines.set(cc.readLimit, sock, first ? kReadHeaderTimeout : kIdleTimeout);
            bool in = false;
            if (!first) {
                // As for the answer: the client's next request may be in by then.
                const auto turn = w.turns;
                // Posting lets other ready work on this worker go first. If the next request is in
                // after that, the wait below and giving up the buffer before it are both saved.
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
            // Ends the idle limit only. The first request's limit keeps running, or a slow client
            // would get a second full term for its header.
            if (!first)
                w.deadlines.clear(cc.readLimit);
            if (ec)
                break;
        }
        ReqParser p(cc.reqMsg);
        ec = {};
        // Tries the buffered bytes first, since a small header is often whole by now; only an
        // unfinished one gets a limit and a read from the socket.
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
            // An error that is neither too large a header nor a malformed one, such as the client
            // closing or a limit running out, leaves the text empty and the connection closes
            // without an answer.
            if (!msg.empty()) {
                cc.stream.expires_after(kReadHeaderTimeout);
                co_await asio::async_write(cc.stream, asio::buffer(msg.data(), msg.size()),
                                           asio::redirect_error(kAwait, ec));
            }
            break;
        }

        std::string_view target = originForm(p.get().target());
        // The query is cut off for the comparison only: "/healthz?x=1" is answered here too, while
        // forward() gets the target with its query.
        std::string_view path = target.substr(0, target.find('?'));
        bool keep;
        // The order matters: the target and the header are checked before any route is chosen, so
        // a refused request reaches neither the health check nor the backend.
        if (!validTarget(p.get().method(), target) || p.get().method() == http::verb::connect)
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
        w.heap.touch();
        if (!keep)
            break;
    }
    co_await closeClient(w, cc);
    rest(w, cc);
    w.heap.touch();
}

bool temporaryAcceptError(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec == asio::error::connection_aborted || ec == asio::error::connection_reset || ec.value() == ENFILE ||
           ec == asio::error::interrupted || ec == asio::error::try_again;
}

// Completion handler of the coroutines: the pointer is null when one ended normally, and
// rethrowing is the way to get at the text.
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
    // The socket did not take the descriptor, so nothing else would close it.
    if (ec) {
        ::close(fd);
        return;
    }
    // The coroutine keeps references to the worker and the settings, so both must outlive it; the
    // socket it owns outright.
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
            // With three workers the clients go to 0, 1, 2, 0 and so on, whatever load each one
            // carries.
            Worker& w = *workers[next++ % workers.size()];
            asio::post(w.ioc, [&w, &s, protocol, fd] { adoptClient(w, s, protocol, fd); });
            continue;
        }
        // errno is read before anything else can overwrite it.
        ec = boost::system::error_code(errno, boost::system::system_category());
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            // Tried until none was left, so the next connection wakes it.
            co_await acc.async_wait(Acceptor::wait_read, asio::redirect_error(kAwait, ec));
            continue;
        }
        // What is neither passing nor one connection's own failure ends the whole process:
        // returning would stop this coroutine alone while the workers went on without new clients.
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
        // Pauses run 5, 10, 20 and so on to 640 ms, then stay at 1000; the next accepted client
        // resets them. Without a pause, running out of descriptors would spin this loop.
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
        // The second pass may find the IPv6 socket still open from a failed bind, and an open
        // socket cannot be opened again.
        if (acc.is_open())
            acc.close(ig);
        acc.open(ep.protocol(), ec);
        if (ec)
            continue;
        // One IPv6 socket then takes IPv4 clients as well, whatever the system's default for this
        // option.
        if (v6)
            acc.set_option(asio::ip::v6_only(false), ig);
        acc.set_option(Acceptor::reuse_address(true), ig);
        acc.bind(ep, ec);
        // A port that is taken or forbidden is reported as such; falling back would hide it behind
        // a listener on IPv4 alone.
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
    // May be 0 when unknown; serve() raises that to one thread.
    return std::thread::hardware_concurrency();
}

}  // namespace

// Listens before any thread starts, so a port that cannot be had returns 1 with nothing to stop.
// The workers live in this frame and the coroutines refer to them, so it must not be left before
// the threads are joined.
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
    // One thread per io_context and no more, as the workers' contexts run without locks.
    for (auto& w : workers) {
        threads.emplace_back([&ioc = w->ioc] { ioc.run(); });
    }
    for (auto& t : threads)
        t.join();
    return 1;
}

}  // namespace portferry
