#pragma once
// The client watch: while a request waits for its answer, the client going
// away closes the server connection behind it.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "upstream.hpp"

namespace portferry {

// While the client waits for an answer, its going away is noticed, so a
// quiet event stream to the server does not stay open behind it. An answer
// that comes at once needs no watch: its write finds the client gone. So a
// tick, running only while answers are awaited, starts the watch of each
// request still waiting after a few milliseconds. The watch waits for the
// socket to turn readable; only then does a peek tell a close from a
// pipelined request, which stays in the kernel for the next parse.
// Kept by its connection, and by a wait for readiness while one is armed.
struct ClientWatch : std::enable_shared_from_this<ClientWatch> {
    int fd = -1;
    bool active = false;
    bool gone = false;
    bool waiting = false;  // the wait for readiness is armed
    std::uint64_t generation = 0;
    std::size_t slot = 0;  // in SlowCheck::watches
    Socket* sock = nullptr;
    std::chrono::steady_clock::time_point since;
    UpConn* up = nullptr;  // held by the request while the watch is active
};

// The client watches of one I/O thread.
struct SlowCheck {
    static constexpr auto kAfter = std::chrono::milliseconds(5);
    explicit SlowCheck(asio::io_context& ioc) : tick(ioc) {}
    Timer tick;
    bool armed = false;
    std::vector<ClientWatch*> watches;  // the active ones
};

// Watches the client on sock while up serves its request; the watch begins
// only if the answer takes longer than SlowCheck::kAfter.
void startWatch(SlowCheck& sc, ClientWatch& w, Socket& sock, UpConn& up);
// Ends the watch, if any; a connection's watch is started again with its next request.
void stopWatch(SlowCheck& sc, ClientWatch& w);

}  // namespace portferry
