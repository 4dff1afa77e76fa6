#pragma once
// The road to the server: proxy settings from the environment, dialling, and
// a pool of idle keep-alive connections.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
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

struct UpConn {
    // The parser reads as much as the buffer holds: room for large reads.
    explicit UpConn(const asio::any_io_executor& ex) : stream(ex) { buf.reserve(64 * 1024); }
    beast::tcp_stream stream;
    beast::flat_buffer buf;
    std::string key;
    bool reused = false;
    // Pool bookkeeping.
    bool pooled = false;
    std::uint64_t generation = 0;
    std::chrono::steady_clock::time_point idleSince;
    char probe = 0;  // the idle watch's peek
};

// Idle connections of one I/O thread; the limit on idle connections is shared
// by all threads.
class Pool {
public:
    static constexpr int kMaxIdle = 20;
    static constexpr int kMaxIdlePerHost = 20;
    static constexpr std::chrono::seconds kIdleTimeout{60};
    static constexpr std::chrono::seconds kSweepEvery{5};

    explicit Pool(asio::io_context& ioc) : sweep_(ioc) {}
    // An idle connection to the hop, or null. When the request is retriable
    // (sent again on a fresh connection should this one prove closed), the
    // kernel is not asked first whether the server closed it a moment ago.
    std::shared_ptr<UpConn> take(const std::string& key, bool retriable);
    void put(std::shared_ptr<UpConn> c);

private:
    void drop(const std::shared_ptr<UpConn>& c);
    void watch(const std::shared_ptr<UpConn>& c);
    // Closes what idled too long, every few seconds while anything idles, and
    // sleeps while nothing does.
    void armSweep();
    void sweep();

    asio::steady_timer sweep_;
    bool sweepArmed_ = false;
    std::map<std::string, std::deque<std::shared_ptr<UpConn>>> idle_;
    static std::atomic<int> total_;
};

// A fresh connection to the hop; the error text when that fails. With a
// deadline, the connection keeps it for every later operation.
asio::awaitable<Result<std::shared_ptr<UpConn>>> dialHop(
    const ProxyEnv::Hop& hop, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace portferry
