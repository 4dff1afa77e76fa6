#pragma once
// What each I/O thread keeps (its pool, gateway answer, watches, deadlines
// and spare buffers) and what each client connection keeps, with the reads
// and writes every phase of a request goes through.
#include <malloc.h>

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "deadlines.hpp"
#include "gateway.hpp"
#include "head.hpp"
#include "message.hpp"
#include "upstream.hpp"
#include "watch.hpp"

namespace portferry {

inline constexpr auto kReadHeaderTimeout = std::chrono::seconds(5);
inline constexpr auto kIdleTimeout = std::chrono::seconds(120);
inline constexpr auto kResponseHeaderTimeout = std::chrono::seconds(30);
inline constexpr std::size_t kChunk = 64 * 1024;
// How often one request is sent again after a reused connection failed it.
inline constexpr int kMaxRetries = 3;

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

// Gives the heap's free memory back to the system once a burst has passed:
// glibc keeps what a wave of clients freed otherwise. Its timer runs only
// while requests end; a second in which none ended trims, and so does every
// tenth one of steady traffic.
class HeapTrim {
public:
    static constexpr auto kQuiet = std::chrono::seconds(1);
    static constexpr int kBusyPeriods = 10;
    explicit HeapTrim(asio::io_context& ioc) : timer_(ioc) {}
    void touch() {
        ended_ = true;
        if (!armed_)
            arm();
    }

private:
    void arm() {
        armed_ = true;
        ended_ = false;
        timer_.expires_after(kQuiet);
        timer_.async_wait([this](boost::system::error_code ec) {
            armed_ = false;
            if (ec)
                return;
            if (ended_ && ++busy_ < kBusyPeriods) {
                arm();
                return;
            }
            busy_ = 0;
            ::malloc_trim(0);
        });
    }
    Timer timer_;
    bool armed_ = false, ended_ = false;
    int busy_ = 0;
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
    HeapTrim heap{ioc};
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
    beast::flat_buffer buf{kMaxBuffered};  // empty and without storage while the connection idles
    std::string ip;
    std::unique_ptr<char[]> chunk;  // kChunk bytes from the thread's spares while a message is relayed
    std::string reqHead, resHead;   // of the request forwarded and its answer, kept for the next
    Message reqMsg, resMsg;         // the request read and its answer, likewise
    std::shared_ptr<ClientWatch> watch = std::make_shared<ClientWatch>();  // one per connection, reused
    Deadlines::Entry readLimit;                                            // of the wait for a request
    Deadlines::Entry answerLimit;                                          // of the wait for the server's answer
};

inline char* relayBuffer(Worker& w, ClientConn& cc) {
    if (!cc.chunk)
        cc.chunk = w.spares.take();
    return cc.chunk.get();
}

// Once a message has ended: what a large one grew goes back.
inline void afterMessage(ClientConn& cc) {
    cc.reqMsg.trim();
    cc.resMsg.trim();
    for (std::string* h : {&cc.reqHead, &cc.resHead})
        if (h->capacity() > Message::kKeepBytes)
            std::string().swap(*h);
    if (cc.buf.capacity() > kChunk)
        cc.buf.shrink_to_fit();
}

// Before the connection waits for its client: it holds no buffer meanwhile.
inline void rest(Worker& w, ClientConn& cc) {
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
inline bool sendNow(Socket& s, Piece& pc, boost::system::error_code& ec) {
    const std::size_t total = asio::buffer_size(pc.bufs);
    if (total == 0)
        return true;
    pc.sent = s.send(pc.bufs, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again)
        ec = {}, pc.sent = 0;
    return ec || pc.sent == total;
}

inline Awaitable<void> sendRest(Socket& s, const Piece& pc, boost::system::error_code& ec) {
    beast::buffers_suffix<std::array<asio::const_buffer, 5>> rest(pc.bufs);
    rest.consume(pc.sent);
    co_await asio::async_write(s, rest, asio::redirect_error(kAwait, ec));
}

// Reads what the socket holds now, without waiting; 0 with no error when it
// holds nothing yet.
inline std::size_t readNow(Socket& s, beast::flat_buffer& b, std::size_t most, boost::system::error_code& ec) {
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
        if (ec == asio::error::eof)
            closed(p, ec);
        return bool(ec);
    }
}

// A message that breaks HTTP's syntax or framing, rather than one cut short.
inline bool malformed(const boost::system::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace portferry
