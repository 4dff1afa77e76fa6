#pragma once
// What the pieces of the HTTP server share: the I/O threads, the connection
// (Session) and the server's state. Not for users of httpd.hpp.
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/httpd.hpp"
#include "base/httpd_head.hpp"
#include "base/httpd_pool.hpp"

namespace httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct IoThread {
    asio::io_context ioc{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
    // Parent of the contexts of this thread's requests, so that making one
    // does not contend with the other threads on the server's context.
    base::ContextPtr ctx;
};

class Writer;
class Session;

// A worker's wait for an operation on a connection's thread. The end of the
// I/O threads wakes every such wait, so none re-checks on a timer.
struct SyncWait {
    std::mutex m;
    std::condition_variable cv;
    bool fin = false;          // under m
    bool stopped = false;      // under m
    SyncWait* prev = nullptr;  // under Server::Impl::waitsMu
    SyncWait* next = nullptr;
    void finish() {
        std::lock_guard lk(m);
        fin = true;
        cv.notify_one();
    }
    // True once finished; false when the I/O threads are gone first.
    bool wait() {
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return fin || stopped; });
        return fin;
    }
};

// Wakes a continued answer from any thread: many wakes before the
// connection's thread gets to it cost one post.
struct StreamWake : std::enable_shared_from_this<StreamWake> {
    StreamWake(asio::any_io_executor ex, std::weak_ptr<Session> s) : ex(std::move(ex)), session(std::move(s)) {}
    void wake();
    // The I/O threads are gone: nothing may be posted any more.
    void stop() {
        std::lock_guard lk(mu);
        live = false;
    }

    std::atomic<bool> pending{true};  // the first pump runs without a wake
    std::mutex mu;
    bool live = true;
    asio::any_io_executor ex;
    std::weak_ptr<Session> session;
};

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(Server::Impl* srv, tcp::socket sock, base::ContextPtr ioCtx)
        : srv_(srv), stream_(std::move(sock)), doneTimer_(stream_.get_executor()), ioCtx_(std::move(ioCtx)) {}

    asio::awaitable<void> run();
    void close() {
        asio::post(stream_.get_executor(), [self = shared_from_this()] {
            beast::error_code ec;
            self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
            self->stream_.socket().close(ec);
        });
    }
    void closeIfIdle() {
        asio::post(stream_.get_executor(), [self = shared_from_this()] {
            if (self->idle_) {
                beast::error_code ec;
                self->stream_.socket().close(ec);
            }
        });
    }

    // Runs start(done) on the connection's thread and waits for done(ec);
    // nothing when the I/O threads ended first.
    std::optional<beast::error_code> runSync(const std::function<void(std::function<void(beast::error_code)>)>& start);
    // On the connection's thread. sendNow writes what the socket takes at
    // once and tells whether that was all; send writes bufs whole, and a
    // write that makes no progress for the stall limit ends the connection.
    bool sendNow(std::vector<asio::const_buffer>& bufs, beast::error_code& ec);
    asio::awaitable<beast::error_code> send(std::vector<asio::const_buffer> bufs);
    void writeAll(std::vector<asio::const_buffer> bufs, std::function<void(beast::error_code)> done);
    void readBody(char* buf, std::size_t n, std::function<void(beast::error_code, std::size_t)> done);
    void startWatch();
    // For a handler run inline: the client's state as it stands, without a
    // watch; a reset ends the request before the handler runs.
    void checkPeer();
    // The handler, with nothing thrown leaving it; then the last bytes.
    void callHandler(Request& req, Writer& writer);
    void finishAnswer(Request& req, Writer& writer);
    // Drives a continued answer until it ends, the client leaves or the server closes.
    asio::awaitable<void> stream(Request& req, Writer& writer);
    base::Result<std::size_t> readSome(char* buf, std::size_t n);
    // Feeds the parser from the connection: until the header is complete
    // (header), or until one read has given body bytes or framing. The parser
    // runs here rather than inside an asio operation, so what it throws (a
    // field too large for the header container) is caught on this coroutine.
    asio::awaitable<beast::error_code> parse(bool header);
    // Reads the body before the handler runs, up to limit bytes: kept in
    // preBody_, or counted and dropped; have is what it took.
    asio::awaitable<beast::error_code> readAhead(std::size_t limit, bool keep, std::size_t& have);
    // One request after another, in phases: wait for it, read its header,
    // read what of the body comes first, run the handler, end the answer.
    // A phase that returns false ends the connection. Each phase's quick path
    // is a plain function and the waits are coroutines of their own, so that
    // a request that needs no wait costs no coroutine frame.
    asio::awaitable<void> serve(const std::shared_ptr<Session>& self, const std::string& remote);
    enum class Await { Close, Ready, Read };
    Await nextRequest(bool first);
    asio::awaitable<bool> awaitRequest();
    // A fresh parser fed what is buffered: the outcome once the head is
    // whole or broken, nothing while more is needed (readHead).
    std::optional<beast::error_code> startHead();
    asio::awaitable<beast::error_code> readHead();
    // The fixed answer to a head that could not be read, when it gets one.
    asio::awaitable<void> refuseHead(beast::error_code ec);
    // Reads and drops what the client still sends after a refusal, for a moment.
    asio::awaitable<void> dropRest();
    std::shared_ptr<Request> makeRequest(const std::string& remote, bool& badPath);
    BodyPlan bodyPlan(Request& req);
    asio::awaitable<bool> readBodyFirst(Request& req, BodyPlan plan);
    std::shared_ptr<Writer> startHandler(const std::shared_ptr<Session>& self, const std::shared_ptr<Request>& req,
                                         bool keepAlive, bool inlined);
    void runInline(Request& req, Writer& writer);
    asio::awaitable<void> runOnWorker(WorkerPool& pool, const std::shared_ptr<Session>& self,
                                      const std::shared_ptr<Request>& req, const std::shared_ptr<Writer>& writer);
    // The request's context ends and the watch is cancelled; awaitUnwatched
    // waits for the cancelled watch.
    void endHandler();
    asio::awaitable<void> awaitUnwatched();
    // The handler's last bytes as far as the socket takes them now, then
    // what follows; finishEnding does what that left to wait for and tells
    // whether the connection carries another request.
    enum class Ending { Close, Next, Write, Drain };
    Ending endAnswer();
    Ending afterBody();
    asio::awaitable<bool> finishEnding(Ending e);
    // Feeds the parser what is buffered; the outcome once parsing stops,
    // nothing when it needs more bytes.
    std::optional<beast::error_code> feed(bool header);
    // The client is gone for good: no answer can reach it.
    void peerLost() {
        peerGone_ = true;
        if (cancelRequest_)
            cancelRequest_();
    }
    // A body read failed with ec; an orderly end or a broken body leaves the
    // client able to read the answer, anything else means it is gone.
    void bodyFailed(beast::error_code ec) {
        bodyErr_ = ec;
        reuse_ = false;
        if (ec.category() != http::make_error_code(http::error::end_of_stream).category())
            peerLost();
    }

    Server::Impl* srv_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::buffer_body>> parser_;
    HeadLines headLines_;  // of the head being read
    asio::steady_timer doneTimer_;
    std::string preBody_;
    std::size_t preBodyPos_ = 0;
    bool preBodyComplete_ = false;
    // "100 Continue" asked for and not yet sent; the watch may send it while
    // a worker finishes the answer.
    std::atomic<bool> expectContinue_{false};
    bool askedContinue_ = false;  // the request asked for "100 Continue"
    bool watching_ = false;
    bool idle_ = true;
    bool http10_ = false;
    bool responseStarted_ = false;   // bytes of the current answer went out (connection's thread)
    bool peerShut_ = false;          // the client ended its sending side
    bool probed_ = false;            // an interim answer went out to tell a half-close from a close
    std::atomic<bool> reuse_{true};  // the connection may carry another request
    std::size_t readSize_ = 4096;    // the next socket read's size
    std::string remote_;
    beast::error_code bodyErr_;  // why the body could not be read to its end
    std::atomic<bool> handlerDone_{false};
    std::atomic<bool> peerGone_{false};
    base::CancelFunc cancelRequest_;
    // Set by the worker when the handler is done: bytes to send last.
    std::string finalBytes_;
    std::size_t finalSent_ = 0;  // of finalBytes_, before the socket was full
    bool keepAlive_ = true;
    base::ContextPtr ioCtx_;
    std::atomic<bool> inlineRunning_{false};  // a handler or pump runs on this thread now
    std::shared_ptr<StreamWake> wake_;        // of the current continued answer
};

struct Server::Impl {
    ServerOptions opts;
    Handler handler;
    std::vector<std::unique_ptr<IoThread>> ios;
    std::unique_ptr<WorkerPool> pool;
    std::unique_ptr<WorkerPool> longPool;  // the handlers that wait on the outside world
    std::optional<tcp::acceptor> acceptor;
    std::atomic<unsigned> next{0};
    base::ContextPtr ctx;
    base::CancelFunc cancel;
    std::atomic<bool> shutting{false};
    std::atomic<bool> closing{false};
    std::atomic<bool> stopping{false};
    std::atomic<bool> ioStopped{false};  // set once the I/O threads have been joined
    std::mutex waitsMu;
    SyncWait* waits = nullptr;  // under waitsMu
    bool waitsStopped = false;  // under waitsMu

    // False when the I/O threads are already gone.
    bool enlist(SyncWait& w) {
        std::lock_guard lk(waitsMu);
        if (waitsStopped)
            return false;
        w.next = waits;
        if (waits)
            waits->prev = &w;
        waits = &w;
        return true;
    }
    void delist(SyncWait& w) {
        std::lock_guard lk(waitsMu);
        if (w.prev)
            w.prev->next = w.next;
        else if (waits == &w)
            waits = w.next;
        if (w.next)
            w.next->prev = w.prev;
        w.prev = w.next = nullptr;
    }

    std::mutex mu;
    std::condition_variable cv;
    std::set<std::shared_ptr<Session>> sessions;
    bool listenerClosed = false;
    bool closed = false;

    void add(const std::shared_ptr<Session>& s) {
        std::lock_guard lk(mu);
        sessions.insert(s);
    }
    void remove(const std::shared_ptr<Session>& s) {
        {
            std::lock_guard lk(mu);
            sessions.erase(s);
        }
        cv.notify_all();
    }
    asio::awaitable<void> acceptLoop();
    void closeListener() {
        if (!acceptor)
            return;
        asio::post(ios[0]->ioc, [this] {
            beast::error_code ec;
            if (acceptor)
                acceptor->close(ec);
        });
    }
    void stopIo() {
        if (stopping.exchange(true))
            return;
        for (auto& io : ios) {
            io->work.reset();
            io->ioc.stop();
        }
        for (auto& io : ios)
            if (io->thread.joinable())
                io->thread.join();
        {
            std::lock_guard lk(mu);
            for (auto& s : sessions)
                if (s->wake_)
                    s->wake_->stop();
        }
        // Only now may a waiting worker give up on its buffers.
        ioStopped = true;
        std::lock_guard lk(waitsMu);
        waitsStopped = true;
        for (SyncWait* w = waits; w; w = w->next) {
            std::lock_guard wl(w->m);
            w->stopped = true;
            w->cv.notify_one();
        }
    }
};

}  // namespace httpd
