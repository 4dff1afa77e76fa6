#pragma once
// Two connected TCP sockets on loopback, both run by one io_context, for the
// proxy's parts that watch or cancel a socket.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>

#include "upstream.hpp"

namespace portferry::loop {

struct Loopback {
    explicit Loopback(asio::io_context& ioc) : near(ioc.get_executor()), far(ioc.get_executor()) {
        tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        far.connect(acc.local_endpoint());
        acc.accept(near);
        near.non_blocking(true);
    }
    Socket near;  // the proxy's end
    Socket far;   // the peer's
};

// Runs the io_context until done holds or the limit passes; whether it held.
inline bool RunUntil(asio::io_context& ioc, const std::function<bool()>& done,
                     std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
        ioc.restart();
        ioc.run_for(std::chrono::milliseconds(10));
    }
    return done();
}

// Runs whatever is due for a while, done or not.
inline void RunFor(asio::io_context& ioc, std::chrono::steady_clock::duration d) {
    const auto never = [] { return false; };
    RunUntil(ioc, never, d);
}

}  // namespace portferry::loop
