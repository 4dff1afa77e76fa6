#pragma once
// The HTTP/1.1 server: one io_context per I/O thread, one coroutine per
// connection, and blocking handlers run on a worker pool so a slow handler
// never holds up another client. Each request carries a context that ends when
// its client goes away, when the handler returns or when the server stops.
#include <atomic>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace httpd {

using Fields = boost::beast::http::fields;
using Field = boost::beast::http::field;

class Session;

class Request {
public:
    std::string method;    // as sent: "GET", "POST", ...
    std::string target;    // request target as sent
    std::string path;      // the target's path, percent-decoded
    std::string rawPath;   // the target's path as sent
    std::string rawQuery;  // after "?", undecoded
    Fields headers;
    std::string remoteAddr;  // "ip:port"
    int versionMajor = 1, versionMinor = 1;
    // A HEAD request: the writer drops the body, so a route that takes any
    // method answers it as GET; a route that names its methods refuses it.
    bool head = false;
    base::ContextPtr ctx;
    // When the header was read: a body read ahead of the handler counts in
    // the request's time.
    std::chrono::steady_clock::time_point received = std::chrono::steady_clock::now();

    // First value of a query key, decoded; empty when absent.
    std::string Query(std::string_view key) const;
    bool HasQuery(std::string_view key) const;
    std::string_view Header(Field f) const;
    std::string_view Header(std::string_view name) const;
    // Content-Length, or -1 when unknown (chunked or none).
    std::int64_t ContentLength() const { return contentLength_; }

    // Reads the body up to limit bytes. The result holds at most limit bytes;
    // *more is set when the body went on past the limit.
    base::Result<std::string> ReadBody(std::size_t limit, bool* more = nullptr);
    // Reads up to n body bytes into buf; 0 at the end of the body.
    base::Result<std::size_t> ReadSome(char* buf, std::size_t n);
    // For a route whose body the connection counts (BodyRead::Count): the
    // bytes it took, at most the limit and one more, or why the body broke or
    // ended early. Unset for every other request.
    const std::optional<base::Result<std::int64_t>>& Counted() const { return counted_; }

private:
    friend class Session;
    std::shared_ptr<Session> session_;
    std::int64_t contentLength_ = -1;
    std::optional<base::Result<std::int64_t>> counted_;
};

class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;
    // Headers to send; changes after the first write or flush are ignored.
    virtual Fields& Header() = 0;
    // Status of the response; the first call wins.
    virtual void WriteHeader(int status) = 0;
    // Queues body bytes; false once the client is gone.
    virtual bool Write(std::string_view data) = 0;
    // Write for bytes that stay valid and unchanged while the server lives
    // (a static buffer): they may go out without being copied.
    virtual bool WriteStatic(std::string_view data) { return Write(data); }
    // Sends what is queued now; false once the client is gone.
    virtual bool Flush() = 0;

    // Writes what is ready and returns false once the answer is complete.
    using Pump = std::function<bool(ResponseWriter&)>;
    // Lets the answer go on after the handler returns without holding a
    // thread. Only a handler run on the connection's thread gets this: pump
    // then runs there once the handler has returned and again after each call
    // of the returned wake function (which any thread may call, and which
    // never blocks), and when the request's context ends, which a pump that
    // ends with it looks at itself. The pump is dropped on that thread when
    // the answer is complete, a write fails, the client is gone or the server
    // closes. Empty when this writer cannot do it: the handler then goes on
    // by itself.
    virtual std::function<void()> Continue(Pump pump) {
        (void)pump;
        return {};
    }
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// Where a route's handler runs. Inline is for a handler that never blocks (no
// I/O, no waits: it copies state under a lock and encodes it): it runs on the
// connection's I/O thread and saves the hop to a worker. OnWorker is for a
// quick blocking handler (a file, a save under a lock). Long is for one that
// waits on the outside world (a probe, a scan, a push): it runs on a pool of
// its own, so however many wait there, quick handlers still find a worker.
// InlineReads: GET and HEAD inline, every other method on the pool.
// LongWrites: GET and HEAD on the pool, every other method long.
enum class Runs { OnWorker, Inline, InlineReads, Long, LongWrites };

// Where one request's handler runs.
enum class Placement { Worker, Inline, Long };

// What the connection does with a POST or PUT body before the route's handler
// runs, on its own thread, so that a body that trickles in holds no worker
// and only a buffer the size of what has arrived. Keep(n): up to n bytes are
// read and kept, for ReadBody and ReadSome (a route's limit and one more).
// Count(n): the body is read to its end, counted and dropped, up to n bytes
// (Request::Counted). By default the handler reads it.
struct BodyRead {
    enum class Mode { Handler, Keep, Count } mode = Mode::Handler;
    std::size_t limit = 0;
    static BodyRead Keep(std::size_t n) { return {Mode::Keep, n}; }
    static BodyRead Count(std::size_t n) { return {Mode::Count, n}; }
};

// Exact-path routing; "/" is the catch-all for every other path. A route
// sees the method as sent, HEAD included.
class Router {
public:
    void Handle(std::string path, Handler h, Runs runs = Runs::OnWorker, BodyRead body = {});
    void operator()(Request& r, ResponseWriter& w) const;
    bool Has(const std::string& path) const { return routes_.count(path) > 0; }
    // Where the route that serves r runs for r's method.
    Placement Place(const Request& r) const;
    // How the connection reads r's body for the route that serves it.
    BodyRead Body(const Request& r) const;

private:
    struct Route {
        Handler handler;
        Runs runs = Runs::OnWorker;
        BodyRead body;
    };
    std::map<std::string, Route, std::less<>> routes_;
    Route fallback_;
};

struct ServerOptions {
    std::string address = "0.0.0.0";  // "::" listens on both families
    std::uint16_t port = 0;
    std::chrono::milliseconds readHeaderTimeout{5000};
    std::chrono::milliseconds idleTimeout{120000};
    // An answer's write that makes no progress for this long ends the
    // connection, so a client that stops reading holds it no longer.
    std::chrono::milliseconds writeStall{60000};
    std::size_t maxHeaderBytes = 1 << 20;
    // More fields than any real client sends: refused with 431 before they
    // are parsed.
    std::size_t maxHeaderFields = 256;
    unsigned ioThreads = 0;  // 0: one per CPU the process may use, at most 8
    // Handlers that do not run inline run on up to `workers` threads from a
    // queue; one more starts only while the queue stands still for
    // `workerStall` (every thread waiting long), up to `maxWorkers`. Long
    // handlers do the same on a pool of their own, `longWorkers` growing to
    // `maxLongWorkers`; past that they wait for one of them.
    std::size_t workers = 16;
    std::size_t maxWorkers = 256;
    std::size_t longWorkers = 4;
    std::size_t maxLongWorkers = 64;
    std::chrono::milliseconds workerStall{100};
    // Where each request's handler runs (see Runs); unset: all on the worker
    // pool.
    std::function<Placement(const Request&)> place;
    // How a request's body is read before its handler runs (Router::Body);
    // unset: the handler reads it.
    std::function<BodyRead(const Request&)> bodyRead;
};

// Convenience: a plain-text reply such as "404 page not found\n".
void WriteText(ResponseWriter& w, int status, std::string_view body);
// Percent-decoding of a path; fails on a broken escape.
base::Result<std::string> PercentDecode(std::string_view s, bool plusAsSpace = false);
// Standard reason text of a status.
std::string_view StatusText(int status);

class Server {
public:
    Server(ServerOptions opts, Handler handler);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds the listener; the port is then known even when 0 was asked for.
    base::Status Listen();
    std::uint16_t Port() const { return port_; }
    // Serves until Shutdown or Close; returns as soon as the listener is closed.
    void Serve();
    // Stops accepting, closes idle connections and waits up to the deadline
    // for active requests; true when all finished in time.
    bool Shutdown(std::chrono::steady_clock::time_point deadline);
    // Ends every connection and request at once.
    void Close();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};

}  // namespace httpd
