// The server: start and stop, the listener and the I/O threads.
#include "base/httpd.hpp"

#include <malloc.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "base/httpd_internal.hpp"
#include "logger/logger.hpp"

namespace httpd {

using namespace std::chrono_literals;

asio::awaitable<void> Server::Impl::acceptLoop() {
    for (;;) {
        auto& io = *ios[next.fetch_add(1) % ios.size()];
        beast::error_code ec;
        // Accepted by hand: asio's accept leaves the socket open across exec,
        // and a child program would keep the connection (and the port) alive.
        co_await acceptor->async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec && !acceptor->is_open())
            ec = asio::error::operation_aborted;
        int fd = -1;
        if (!ec) {
            fd = ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR))
                continue;
            if (fd < 0)
                ec.assign(errno, asio::error::get_system_category());
        }
        tcp::socket sock(io.ioc);
        if (!ec)
            sock.assign(acceptor->local_endpoint(ec).protocol(), fd, ec);
        if (ec && fd >= 0 && !sock.is_open())
            ::close(fd);
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor->is_open())
                break;
            // Out of descriptors and the like: wait a moment, then go on.
            asio::steady_timer t(acceptor->get_executor(), 10ms);
            co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        if (shutting.load()) {
            sock.close(ec);
            continue;
        }
        auto s = std::make_shared<Session>(this, std::move(sock), io.ctx);
        add(s);
        asio::co_spawn(io.ioc, s->run(), asio::detached);
    }
    {
        std::lock_guard lk(mu);
        listenerClosed = true;
    }
    cv.notify_all();
}

namespace {

// Request buffers reach a MiB. glibc would raise its mmap threshold to the
// largest freed block and then keep such blocks in its arenas for good; a
// fixed threshold hands every large buffer back to the kernel when freed.
void tuneAllocator() {
    static std::once_flag once;
    std::call_once(once, [] {
        mallopt(M_MMAP_THRESHOLD, 256 * 1024);
        mallopt(M_TRIM_THRESHOLD, 256 * 1024);
    });
}

// The CPUs this process may run on: a container or taskset may allow fewer
// than the machine has, and more I/O threads than that only take turns.
unsigned usableCPUs() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        if (int n = CPU_COUNT(&set); n > 0)
            return static_cast<unsigned>(n);
    return std::thread::hardware_concurrency();
}

// asio opens its sockets without close-on-exec; a child program must not
// inherit the listener.
void openCloseOnExec(tcp::acceptor& acc, const tcp::endpoint::protocol_type& proto, beast::error_code& ec) {
    int fd = ::socket(proto.family(), SOCK_STREAM | SOCK_CLOEXEC, proto.protocol());
    if (fd < 0) {
        ec.assign(errno, asio::error::get_system_category());
        return;
    }
    acc.assign(proto, fd, ec);
    if (ec)
        ::close(fd);
}

}  // namespace

Server::Server(ServerOptions opts, Handler handler) : impl_(std::make_unique<Impl>()) {
    tuneAllocator();
    impl_->opts = std::move(opts);
    impl_->handler = std::move(handler);
    unsigned n = impl_->opts.ioThreads;
    if (n == 0)
        n = std::clamp(usableCPUs(), 1u, 8u);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    impl_->ctx = ctx;
    impl_->cancel = cancel;
    for (unsigned i = 0; i < n; ++i) {
        auto io = std::make_unique<IoThread>();
        io->work.emplace(io->ioc.get_executor());
        io->ctx = base::WithCancel(ctx).first;
        impl_->ios.push_back(std::move(io));
    }
    // Idle workers all end in time; the pool grows again with the requests.
    impl_->pool = std::make_unique<WorkerPool>(WorkerPool::Limits{
        .workers = impl_->opts.workers, .maxWorkers = impl_->opts.maxWorkers, .stall = impl_->opts.workerStall});
    impl_->longPool = std::make_unique<WorkerPool>(WorkerPool::Limits{.workers = impl_->opts.longWorkers,
                                                                      .maxWorkers = impl_->opts.maxLongWorkers,
                                                                      .stall = impl_->opts.workerStall});
}

Server::~Server() {
    Close();
    impl_->stopIo();
    impl_->pool.reset();
    impl_->longPool.reset();
}

base::Status Server::Listen() {
    auto& ioc = impl_->ios[0]->ioc;
    beast::error_code ec;
    auto addr = asio::ip::make_address(impl_->opts.address, ec);
    if (ec)
        return base::Error("listen: invalid address " + impl_->opts.address);
    tcp::endpoint ep(addr, impl_->opts.port);
    tcp::acceptor acc(ioc);
    openCloseOnExec(acc, ep.protocol(), ec);
    if (!ec && addr.is_v6())
        acc.set_option(asio::ip::v6_only(false), ec);
    if (ec && addr.is_v6() && addr.is_unspecified()) {
        // No IPv6 here: all IPv4 interfaces then.
        ec = {};
        ep = tcp::endpoint(tcp::v4(), impl_->opts.port);
        acc = tcp::acceptor(ioc);
        openCloseOnExec(acc, ep.protocol(), ec);
    }
    if (!ec)
        acc.non_blocking(true, ec);
    if (ec)
        return base::Error("listen tcp: " + ec.message());
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    acc.bind(ep, ec);
    if (ec) {
        std::string where = impl_->opts.address == "::" || impl_->opts.address == "0.0.0.0" ? std::string()
                            : addr.is_v6() ? "[" + impl_->opts.address + "]"
                                           : impl_->opts.address;
        return base::Error(fmt::format("listen tcp {}:{}: bind: {}", where, impl_->opts.port, ec.message()));
    }
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return base::Error("listen tcp: " + ec.message());
    port_ = acc.local_endpoint().port();
    impl_->acceptor.emplace(std::move(acc));
    return {};
}

void Server::Serve() {
    for (auto& io : impl_->ios)
        if (!io->thread.joinable())
            io->thread = std::thread([p = io.get()] {
                // A handler that throws loses its own work only; the thread serves on.
                for (;;) {
                    try {
                        p->ioc.run();
                        return;
                    } catch (const std::exception& e) {
                        logger::Warn("http: I/O thread: {}", e.what());
                    } catch (...) {
                        logger::Warn("http: I/O thread: unknown exception");
                    }
                }
            });
    if (!impl_->acceptor)
        return;
    asio::co_spawn(impl_->ios[0]->ioc, impl_->acceptLoop(), asio::detached);
    std::unique_lock lk(impl_->mu);
    impl_->cv.wait(lk, [&] { return impl_->listenerClosed; });
}

bool Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
    impl_->shutting = true;
    impl_->closeListener();
    std::unique_lock lk(impl_->mu);
    for (;;) {
        for (auto& s : impl_->sessions)
            s->closeIfIdle();
        if (impl_->sessions.empty())
            return true;
        auto until = std::min(deadline, std::chrono::steady_clock::now() + 500ms);
        impl_->cv.wait_until(lk, until);
        if (impl_->sessions.empty())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
    }
}

void Server::Close() {
    {
        std::lock_guard lk(impl_->mu);
        if (impl_->closed)
            return;
        impl_->closed = true;
    }
    impl_->shutting = true;
    impl_->closing = true;
    impl_->closeListener();
    impl_->cancel();
    if (impl_->ioStopped.load())
        return;
    std::unique_lock lk(impl_->mu);
    for (auto& s : impl_->sessions)
        s->close();
    // Handlers see their contexts end and their writes fail; give them a moment.
    impl_->cv.wait_for(lk, 3s, [&] { return impl_->sessions.empty(); });
}

}  // namespace httpd
