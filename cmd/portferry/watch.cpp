#include "watch.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace portferry {

namespace {

void clientGone(ClientWatch& w) {
    w.gone = true;
    // Shut down rather than only cancel: the relay may be between two reads.
    boost::system::error_code ig;
    w.up->stream.socket().shutdown(Socket::shutdown_both, ig);
    w.up->stream.cancel();
}

enum class Peek { gone, data, nothing };

// Looks at the client's socket without waiting or taking anything.
Peek peekClient(int fd) {
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0)
        return Peek::data;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return Peek::nothing;
    return Peek::gone;
}

void awaitClient(const std::shared_ptr<ClientWatch>& w, Socket& sock);

// Starts the watch of every request waiting longer than kAfter; runs while
// any watch has not started.
void armSlowCheck(SlowCheck& sc) {
    if (sc.armed || sc.watches.empty())
        return;
    sc.armed = true;
    sc.tick.expires_after(SlowCheck::kAfter);
    sc.tick.async_wait([&sc](boost::system::error_code ec) {
        sc.armed = false;
        if (ec)
            return;
        auto now = std::chrono::steady_clock::now();
        bool later = false;
        for (ClientWatch* w : sc.watches) {
            if (w->waiting || !w->active)
                continue;
            if (now - w->since < SlowCheck::kAfter) {
                later = true;
                continue;
            }
            w->waiting = true;
            awaitClient(w->shared_from_this(), *w->sock);
        }
        if (later)
            armSlowCheck(sc);
    });
}

void awaitClient(const std::shared_ptr<ClientWatch>& w, Socket& sock) {
    // The reactor looks at the socket's state as the wait begins, so a close
    // that came earlier is seen as well.
    sock.async_wait(Socket::wait_read, [w, &sock, gen = w->generation](boost::system::error_code ec) {
        if (ec == asio::error::operation_aborted || !w->active || w->generation != gen)
            return;
        auto seen = ec ? Peek::gone : peekClient(w->fd);
        if (seen == Peek::gone)
            clientGone(*w);
        else if (seen == Peek::nothing)
            awaitClient(w, sock);
        // else a pipelined request
    });
}

}  // namespace

void startWatch(SlowCheck& sc, ClientWatch& w, Socket& sock, UpConn& up) {
    w.fd = sock.native_handle();
    w.sock = &sock;
    w.active = true;
    w.gone = false;
    w.waiting = false;
    w.generation++;
    w.since = std::chrono::steady_clock::now();
    w.up = &up;
    w.slot = sc.watches.size();
    sc.watches.push_back(&w);
    armSlowCheck(sc);
}

void stopWatch(SlowCheck& sc, ClientWatch& w) {
    if (!w.active)
        return;
    w.active = false;
    w.up = nullptr;
    auto& v = sc.watches;
    if (w.slot < v.size() && v[w.slot] == &w) {
        v[w.slot] = v.back();
        v[w.slot]->slot = w.slot;
        v.pop_back();
    }
    if (w.waiting) {
        boost::system::error_code ec;
        w.sock->cancel(ec);
    }
}

}  // namespace portferry
