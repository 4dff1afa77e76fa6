// Heap allocations per request of the small routes, counted by this binary's
// own operator new while one client sends the same request over and over:
// the service, the API routes and the layers of the server program in this
// process, in a network namespace of its own with only loopback. The client
// allocates nothing per request. With BENCH_ALLOC_SITES set, it also prints
// the call stack of each allocation of one /healthz request, to find them.
// Prints, asserts nothing.
#include <execinfo.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#include "api/auth.hpp"
#include "api/handler.hpp"
#include "base/httpd.hpp"
#include "base/statichandler.hpp"
#include "children.hpp"
#include "heaptrim.hpp"
#include "kit/netns.hpp"
#include "middleware.hpp"
#include "probe/core/service.hpp"

namespace {

// Server threads and the client thread allocate through the same operator new, so the count is
// atomic. Relaxed adds are enough because it is a plain total that publishes no other data.
std::atomic<unsigned long> gAllocs{0};
std::atomic<bool> gTrace{false};

void traceSite() {
    // If anything below allocates through operator new on the same thread, this flag turns the
    // nested call into a plain return instead of endless recursion. It is per thread, so two
    // threads can trace at once.
    thread_local bool inside = false;
    if (!gTrace.load(std::memory_order_relaxed) || inside)
        return;
    inside = true;
    void* frames[24];
    // Without inlining, frames 0 and 1 are traceSite and counted, the same in every trace, so
    // printing starts at frame 2 and shows at most 22 frames. The _fd variant writes straight to
    // stderr and needs no malloc for its strings.
    int n = ::backtrace(frames, 24);
    const char line[] = "-- allocation\n";
    (void)!::write(2, line, sizeof line - 1);
    ::backtrace_symbols_fd(frames + 2, n - 2, 2);
    inside = false;
}

void* counted(std::size_t n) {
    gAllocs.fetch_add(1, std::memory_order_relaxed);
    traceSite();
    // malloc(0) may return null, which would look like exhausted memory here, so a request for
    // zero bytes becomes one byte.
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}

void* countedAligned(std::size_t n, std::align_val_t al) {
    gAllocs.fetch_add(1, std::memory_order_relaxed);
    auto a = static_cast<std::size_t>(al);
    // aligned_alloc wants a size that is a multiple of the alignment, so n is rounded up: 100
    // bytes at alignment 64 give (100 + 63) / 64 * 64 = 128.
    if (void* p = std::aligned_alloc(a, (n + a - 1) / a * a))
        return p;
    throw std::bad_alloc();
}

}  // namespace

// Replacement operators must be global functions, so they sit between the two unnamed namespaces.
// They take effect for the whole program, the server's code included.
void* operator new(std::size_t n) {
    return counted(n);
}
void* operator new[](std::size_t n) {
    return counted(n);
}
// The nothrow forms report failure by returning null, so they cannot go through counted, which
// throws.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    gAllocs.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    gAllocs.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n ? n : 1);
}
void* operator new(std::size_t n, std::align_val_t al) {
    return countedAligned(n, al);
}
void* operator new[](std::size_t n, std::align_val_t al) {
    return countedAligned(n, al);
}
// All delete forms end in free, which releases memory from both malloc and aligned_alloc. A new
// form added above must keep to those two sources.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}

namespace {

constexpr int kWarm = 2000;
// Also the divisor of the result: a one-off allocation inside the counted window adds 1/20000 =
// 0.00005 and disappears at two decimals.
constexpr int kCounted = 20000;

// One answer with a Content-Length read whole into buf; its status, or -1.
int readAnswer(int fd, char* buf, std::size_t cap) {
    std::size_t have = 0;
    for (;;) {
        ssize_t n = ::recv(fd, buf + have, cap - have, 0);
        // Covers a closed connection, an error and a full buffer: once have equals cap, recv is
        // asked for 0 bytes and returns 0.
        if (n <= 0)
            return -1;
        have += static_cast<std::size_t>(n);
        std::string_view got(buf, have);
        auto end = got.find("\r\n\r\n");
        if (end == std::string_view::npos)
            continue;
        // Without a Content-Length the body counts as empty, and the answer is complete as soon as
        // its headers are.
        std::size_t length = 0;
        constexpr std::string_view kLen = "\r\nContent-Length: ";
        if (auto at = got.substr(0, end).find(kLen); at != std::string_view::npos)
            length = std::strtoul(buf + at + kLen.size(), nullptr, 10);
        // With the blank line at offset 120 and a length of 15, the answer is whole at 120 + 4 +
        // 15 = 139 bytes. The status starts at byte 9, after "HTTP/1.1 ", and atoi stops at the
        // space behind it.
        if (have >= end + 4 + length)
            return have < 12 ? -1 : std::atoi(buf + 9);
        if (end + 4 + length > cap)
            return -1;
    }
}

struct Case {
    const char* name;
    const char* target;
    bool close;  // a connection per request
};

// Allocations per request, or -1 when an answer failed.
double countCase(int port, const Case& c) {
    std::string req = std::string("GET ") + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\n";
    if (c.close)
        req += "Connection: close\r\n";
    req += "\r\n";
    // Static, because 1 MiB is too much for the stack and a heap buffer would go through the
    // counted operator new.
    static char buf[1 << 20];
    int fd = -1;
    // Dials only when no connection is open: a kept-alive case dials once, during the warm-up,
    // while a closing case resets fd to -1 and dials for each request.
    auto one = [&]() -> bool {
        if (fd < 0 && (fd = benchkit::dialTCP("127.0.0.1", port)) < 0)
            return false;
        if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
            return false;
        int status = readAnswer(fd, buf, sizeof buf);
        if (c.close) {
            ::close(fd);
            fd = -1;
        }
        return status == 200;
    };
    for (int i = 0; i < kWarm; ++i)
        if (!one())
            return -1;
    // The client sends a request only after the previous answer is whole, so at most one is in
    // flight while the counter is compared.
    auto before = gAllocs.load();
    for (int i = 0; i < kCounted; ++i)
        if (!one())
            return -1;
    auto after = gAllocs.load();
    if (fd >= 0)
        ::close(fd);
    return static_cast<double>(after - before) / kCounted;
}

}  // namespace

int main() {
    std::string why;
    if (!kit::EnterPrivateNetwork(false, &why)) {
        std::fprintf(stderr, "bench_requests: %s\n", why.c_str());
        return 1;
    }
    std::string dir = (std::filesystem::temp_directory_path() / "vantoro-bench-XXXXXX").string();
    // mkdtemp replaces the X's inside dir itself, so every path built from it afterwards uses the
    // real name.
    if (!::mkdtemp(dir.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    std::filesystem::create_directories(dir + "/web");
    std::ofstream(dir + "/web/index.html") << "<!doctype html><title>bench</title>\n";
    std::ofstream(dir + "/web/app.js") << "export const x = 1;\n";

    auto cfg = probe::DefaultConfig();
    cfg.DataDir = dir + "/data";
    auto service = probe::NewService(cfg);
    auto handler = api::NewHandler(service);
    httpd::Router router;
    handler->Register(router);
    // The layers the server program puts around its routes, authentication off.
    router.Handle("/", server::noStore(httpd::FileServer(dir + "/web")));
    server::heapTrimmer trimmer(std::chrono::seconds(1));
    // A request passes trimAfter, BasicAuth and accessLog before it reaches the router. The router
    // is held by reference here and in the two lambdas below, so it must outlive srv; declaring it
    // earlier ensures that.
    httpd::Handler outer = server::trimAfter(trimmer, api::BasicAuth(server::accessLog(std::ref(router)), {}));
    httpd::ServerOptions opts;
    opts.address = "127.0.0.1";
    opts.ioThreads = 2;
    opts.place = [&](const httpd::Request& r) { return router.Place(r); };
    opts.bodyRead = [&](const httpd::Request& r) { return router.Body(r); };
    httpd::Server srv(opts, outer);
    // Listening before the thread starts lets the client connect, and a failure return, without
    // waiting for Serve.
    if (auto st = srv.Listen(); !st.ok()) {
        std::fprintf(stderr, "listen: %s\n", st.error().text().c_str());
        return 1;
    }
    std::thread serving([&] { srv.Serve(); });

    const Case cases[] = {
        {"/healthz, kept-alive connection", "/healthz", false},
        {"/healthz, a connection per request", "/healthz", true},
        {"/api/v1/summary, kept-alive", "/api/v1/summary", false},
        {"/api/v1/notifications/events (worker)", "/api/v1/notifications/events", false},
        {"static file /app.js (worker)", "/app.js", false},
    };
    std::printf("heap allocations per request (operator new, whole process), %d requests after %d\n", kCounted, kWarm);
    for (const auto& c : cases) {
        double n = countCase(srv.Port(), c);
        if (n < 0)
            std::printf("  %-44s failed\n", c.name);
        else
            std::printf("  %-44s %6.2f\n", c.name, n);
    }
    if (std::getenv("BENCH_ALLOC_SITES")) {
        // Warm, then one request traced.
        int fd = benchkit::dialTCP("127.0.0.1", srv.Port());
        const std::string req = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        static char buf[1 << 16];
        for (int i = 0; i < 100 && fd >= 0; ++i) {
            (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
            readAnswer(fd, buf, sizeof buf);
        }
        // Tracing is process-wide, so allocations of any thread show up until it is switched off
        // after the answer.
        gTrace = true;
        (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        readAnswer(fd, buf, sizeof buf);
        gTrace = false;
        ::close(fd);
    }
    // Serve has to return before the join can finish, and the service is closed last because the
    // routes use it until then.
    srv.Close();
    serving.join();
    service->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
