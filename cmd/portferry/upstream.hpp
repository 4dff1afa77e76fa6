#pragma once
// The road to the server: proxy settings from the environment, dialling, and
// a pool of idle keep-alive connections.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gateway.hpp"

namespace portferry {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// Each io_context is run by one thread and everything of portferry's is
// bound to one, so its own executor type serves: the type-erased default
// would wrap, copy and dispatch through every handler of every request.
using Executor = asio::io_context::executor_type;
using Socket = tcp::socket::rebind_executor<Executor>::other;
using Stream = beast::basic_stream<tcp, Executor>;
using Timer = asio::steady_timer::rebind_executor<Executor>::other;
template <class T>
using Awaitable = asio::awaitable<T, Executor>;
inline constexpr asio::use_awaitable_t<Executor> kAwait{};

// HTTP_PROXY / NO_PROXY, read once at start.
class ProxyEnv {
public:
    static ProxyEnv fromEnvironment();

    struct Hop {
        std::string host;  // where to connect: the backend or the proxy
        std::uint16_t port = 0;
        bool viaProxy = false;
        std::string proxyAuth;  // "Basic ..." for Proxy-Authorization, or empty
        std::string error;      // the proxy setting cannot be used
        std::string key() const { return (viaProxy ? "proxy " : "") + host + ":" + std::to_string(port); }
    };
    Hop hopFor(const Backend& b) const;

private:
    bool useProxyFor(const Backend& b) const;

    std::string host_;  // empty: no proxy
    std::uint16_t port_ = 0;
    std::string auth_;
    std::string error_;
    bool noProxyAll_ = false;
    struct Rule {
        std::uint32_t net = 0, mask = 0;
        std::uint16_t port = 0;  // 0: any
    };
    std::vector<Rule> noProxy_;
};

class Pool;

struct UpConn {
    // The parser reads as much as the buffer holds: room for a header to
    // begin with, for large reads once a body is relayed.
    static constexpr std::size_t kHeadBytes = 4 * 1024;
    static constexpr std::size_t kBufBytes = 64 * 1024;
    explicit UpConn(const Executor& ex) : stream(ex) { buf.reserve(kHeadBytes); }
    ~UpConn();
    UpConn(const UpConn&) = delete;
    UpConn& operator=(const UpConn&) = delete;
    Stream stream;
    beast::flat_buffer buf;
    std::string key;
    bool reused = false;
    // Pool bookkeeping.
    bool pooled = false;
    std::uint64_t generation = 0;
    std::chrono::steady_clock::time_point idleSince;
    bool watched = false;         // the idle watch is armed
    class Pool* owner = nullptr;  // that counts it open
};

// Idle connections of one I/O thread; the limit on idle connections is shared
// by all threads.
class Pool {
public:
    static constexpr int kMaxIdle = 20;
    static constexpr int kMaxIdlePerHost = 20;
    static constexpr std::chrono::seconds kIdleTimeout{60};
    static constexpr std::chrono::seconds kSweepEvery{5};
    // An idle connection is watched for the server closing it once it has
    // idled this long: under load most are taken again sooner.
    static constexpr std::chrono::milliseconds kWatchAfter{5};
    // How long a request waits for a busy connection to come back before it
    // dials, while more are busy than may idle.
    static constexpr std::chrono::milliseconds kWaitForReturn{20};

    explicit Pool(asio::io_context& ioc) : sweep_(ioc), watchTick_(ioc) {}
    // An idle connection to the hop, or null. One the server has said
    // anything on since its last answer (a close, or bytes no request asked
    // for) is closed, never taken: those bytes would be read as the next
    // client's answer.
    std::shared_ptr<UpConn> take(const std::string& key);
    // When take found none: while more connections are busy than may idle,
    // waits a little for one of this thread's to come back rather than dial:
    // there, each connection dialed is one more closed when the answers are
    // in. Null when none came. Apart from take, so a request that finds one
    // idle makes no coroutine frame.
    Awaitable<std::shared_ptr<UpConn>> awaitReturn(const std::string& key);
    // Counts a freshly dialed connection as this thread's.
    void adopt(UpConn& c);
    void put(std::shared_ptr<UpConn> c);

private:
    friend struct UpConn;
    struct Waiter {
        const std::string* key;
        Timer* timer;
        std::shared_ptr<UpConn> got;
    };
    void drop(const std::shared_ptr<UpConn>& c);
    void watch(const std::shared_ptr<UpConn>& c);
    void armWatchTick();
    // Closes what idled too long, every few seconds while anything idles, and
    // sleeps while nothing does.
    void armSweep();
    void sweep();

    Timer sweep_;
    bool sweepArmed_ = false;
    Timer watchTick_;
    bool watchTickArmed_ = false;
    // Per hop, the most recently returned last; a hop's list stays when it
    // empties, so returning and taking under load allocates nothing.
    std::map<std::string, std::vector<std::shared_ptr<UpConn>>> idle_;
    std::deque<Waiter*> waiters_;
    int open_ = 0;      // this thread's connections, busy or idle
    int idleHere_ = 0;  // this thread's idle ones
    static std::atomic<int> total_;
    static std::atomic<int> openAll_;
};

// A fresh connection to the hop; the error text when that fails. With a
// deadline, the connection keeps it for every later operation.
Awaitable<Result<std::shared_ptr<UpConn>>> dialHop(
    const ProxyEnv::Hop& hop, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace portferry
