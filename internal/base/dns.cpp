/*
 * Turns host names into address text, and IP addresses into names, by running one c-ares query on
 * the calling thread. The two public lookups check ctx and their input, then give query() a lambda
 * that starts the fitting c-ares call. query() builds a channel, runs the lambda and lets drive()
 * poll the channel's sockets together with a cancel eventfd until the c-ares callback marks the
 * shared Outcome done, the time runs out or ctx ends. The callbacks fill the Outcome, and its
 * status or items become the result or a short "lookup <name>: ..." error.
 */
#include "base/dns.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

namespace base::dns {

namespace {

// ares_library_init is not meant to run on several threads at once: the first lookup runs it while
// concurrent ones wait in call_once.
void libraryInit() {
    static std::once_flag once;
    std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// What a finished query left behind.
struct Outcome {
    // The callback may run inside the starting call itself, for instance for a name from the hosts
    // file; drive then skips its loop.
    bool done = false;
    // Starts as success, so it means nothing until done is true.
    int status = ARES_SUCCESS;
    std::vector<std::string> items;
};

// Keeps the first copy of a repeated entry, so the resolver's order survives: a, b, a gives a, b.
// Empty text is dropped, which also filters out what addrText returns for an unknown address
// family.
void addUnique(std::vector<std::string>& v, std::string s) {
    if (!s.empty() && std::find(v.begin(), v.end(), s) == v.end())
        v.push_back(std::move(s));
}

std::string addrText(const sockaddr* sa) {
    // Zeroed, so a family that is neither IPv4 nor IPv6 yields an empty string. The size fits the
    // longest IPv6 text and its terminator.
    char buf[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
    else if (sa->sa_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
    return buf;
}

// The result list belongs to the callback, which frees it once the addresses are copied out as
// text. After a failure res may be null, and the status alone is kept.
void onAddrinfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
    auto* out = static_cast<Outcome*>(arg);
    out->done = true;
    out->status = status;
    if (res) {
        for (auto* n = res->nodes; n; n = n->ai_next)
            if (n->ai_addr)
                addUnique(out->items, addrText(n->ai_addr));
        ares_freeaddrinfo(res);
    }
}

// "router.lan." becomes "router.lan"; a null name becomes an empty string, which addUnique then
// drops.
std::string withoutTrailingDot(const char* name) {
    std::string s(name ? name : "");
    while (!s.empty() && s.back() == '.')
        s.pop_back();
    return s;
}

// Unlike the address list above, the hostent stays c-ares's own and is valid just during this
// call, so the names are copied and nothing is freed. The main name comes first, then the
// null-terminated list of aliases.
void onHostent(void* arg, int status, int /*timeouts*/, hostent* host) {
    auto* out = static_cast<Outcome*>(arg);
    out->done = true;
    out->status = status;
    if (status != ARES_SUCCESS || !host)
        return;
    addUnique(out->items, withoutTrailingDot(host->h_name));
    for (char** a = host->h_aliases; a && *a; ++a)
        addUnique(out->items, withoutTrailingDot(*a));
}

Error lookupError(std::string_view name, std::string_view what) {
    return Error("lookup " + std::string(name) + ": " + std::string(what));
}

// A name that does not exist and one without records of the wanted type read the same: an
// IPv4-only host asked for IPv6 gives "no such host".
Error statusError(std::string_view name, int status) {
    switch (status) {
        case ARES_ENOTFOUND:
        case ARES_ENODATA:
        case ARES_ENONAME:
        case ARES_EBADNAME:
            return lookupError(name, "no such host");
        case ARES_ETIMEOUT:
            return lookupError(name, "timeout");
        default: {
            std::string text = ares_strerror(status);
            // Lower-cased to read on after "lookup <name>: ". The cast to unsigned char is needed
            // because tolower is undefined for negative values.
            if (!text.empty())
                text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
            return lookupError(name, text);
        }
    }
}

struct ChannelDeleter {
    void operator()(ares_channel ch) const { ares_destroy(ch); }
};
using Channel = std::unique_ptr<std::remove_pointer_t<ares_channel>, ChannelDeleter>;

// c-ares opens its sockets without close-on-exec; with these it opens them
// with it (and, as it then sets nothing itself, non-blocking).
ares_socket_t openSocket(int domain, int type, int protocol, void*) {
    // The flags are set as the socket is created, which leaves no gap in which another thread's
    // fork and exec could inherit it.
    int fd = ::socket(domain, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
    if (fd >= 0 && type == SOCK_STREAM) {
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return fd < 0 ? ARES_SOCKET_BAD : fd;
}

int closeSocket(ares_socket_t fd, void*) {
    return ::close(fd);
}

int connectSocket(ares_socket_t fd, const sockaddr* addr, ares_socklen_t len, void*) {
    return ::connect(fd, addr, len);
}

ares_ssize_t recvFrom(ares_socket_t fd, void* buf, size_t len, int flags, sockaddr* from, ares_socklen_t* fromLen,
                      void*) {
    return ::recvfrom(fd, buf, len, flags, from, fromLen);
}

ares_ssize_t sendVector(ares_socket_t fd, const iovec* iov, int n, void*) {
    return ::writev(fd, iov, n);
}

// The initialiser is positional: socket, close, connect, receive, send. It has static storage
// because channels are given its address.
const ares_socket_functions kSocketFunctions = {openSocket, closeSocket, connectSocket, recvFrom, sendVector};

// A channel over the system's configuration, with the name servers of
// VANTORO_DNS_SERVERS when that is set.
Result<Channel> newChannel(std::string_view name) {
    libraryInit();
    ares_channel raw = nullptr;
    ares_options opts{};
    // The option mask is 0, so opts overrides nothing and c-ares takes its settings from the
    // system.
    if (int rc = ares_init_options(&raw, &opts, 0); rc != ARES_SUCCESS)
        return lookupError(name, std::string("resolver: ") + ares_strerror(rc));
    // Owned from here on, so the error return below destroys the channel as well.
    Channel ch(raw);
    ares_set_socket_functions(ch.get(), &kSocketFunctions, nullptr);
    if (const char* servers = std::getenv("VANTORO_DNS_SERVERS"); servers && *servers) {
        if (int rc = ares_set_servers_ports_csv(ch.get(), servers); rc != ARES_SUCCESS)
            return lookupError(name, "bad VANTORO_DNS_SERVERS \"" + std::string(servers) + "\": " + ares_strerror(rc));
    }
    return ch;
}

// Closes a descriptor on every way out.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
    // A copy would close the same number twice, and the second close could hit a descriptor opened
    // in between.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Rounds up, so 0.4 ms left gives 1 and poll does not spin on zero waits just before the end. A
// past end gives 0, and the upper clamp keeps a far deadline within int; the loop in drive then
// simply waits again.
int millisUntil(Clock::time_point end) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// Drives the channel's queries on this thread until they finish, the time
// runs out or ctx ends. The query was started on ch and reports into out.
Status drive(const ContextPtr& ctx, ares_channel ch, const Outcome& out, std::string_view name,
             std::chrono::milliseconds limit) {
    auto now = Clock::now();
    // A limit of zero or less ends at once: the lookup times out unless the query finished while
    // it was being started.
    auto end = limit.count() > 0 ? now + limit : now;
    // Picks the error text. On a tie the limit wins, since the context's deadline must be strictly
    // earlier.
    bool ctxSooner = false;
    if (auto d = ctx->Deadline(); d && *d < end) {
        end = *d;
        ctxSooner = true;
    }
    // Declared ahead of the hook, so it is destroyed after it: the hook's lambda holds the bare
    // descriptor number.
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.fd < 0)
        return lookupError(name, std::string("eventfd: ") + std::strerror(errno));
    // The hook only writes to the eventfd; the wait below sees it at once.
    CancelHook hook = ctx->OnCancel([fd = wake.fd] {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    });
    std::vector<pollfd> pfds;
    while (!out.done) {
        // Tested before the clock, so a cancelled context is reported as such even when the limit
        // has run out too.
        if (ctx->Done())
            return *ctx->Err();
        if (Clock::now() >= end)
            return ctxSooner ? DeadlineExceeded() : lookupError(name, "timeout");
        // Asked again in each round, because c-ares opens and closes sockets as it retries or
        // switches to TCP.
        ares_socket_t socks[ARES_GETSOCK_MAXNUM];
        int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
        pfds.clear();
        // Slot 0 is the eventfd; the c-ares sockets follow from index 1.
        pfds.push_back({wake.fd, POLLIN, 0});
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short events = 0;
            if (ARES_GETSOCK_READABLE(bits, i))
                events |= POLLIN;
            if (ARES_GETSOCK_WRITABLE(bits, i))
                events |= POLLOUT;
            if (events)
                pfds.push_back({socks[i], events, 0});
        }
        int waitMs = millisUntil(end);
        timeval maxTv{waitMs / 1000, (waitMs % 1000) * 1000};
        // ares_timeout returns the sooner of our wait and c-ares's next retry. Microseconds round
        // up: 1500 us becomes 2 ms, so poll does not wake before the retry is due.
        timeval tv{};
        if (timeval* next = ares_timeout(ch, &maxTv, &tv))
            waitMs = std::min<long long>(waitMs, next->tv_sec * 1000LL + (next->tv_usec + 999) / 1000);
        int pr = ::poll(pfds.data(), pfds.size(), waitMs);
        if (pr < 0) {
            if (errno == EINTR)
                continue;
            return lookupError(name, std::string("poll: ") + std::strerror(errno));
        }
        if (pfds[0].revents)
            continue;  // ctx ended; reported above
        bool any = false;
        for (std::size_t i = 1; i < pfds.size() && !out.done; ++i) {
            short r = pfds[i].revents;
            if (!r)
                continue;
            any = true;
            // An error counts as both readable and writable, so c-ares touches the socket and
            // finds the failure itself. Otherwise poll would keep returning at once with nothing
            // handled.
            bool err = r & (POLLERR | POLLHUP | POLLNVAL);
            ares_socket_t rfd = (r & POLLIN) || err ? pfds[i].fd : ARES_SOCKET_BAD;
            ares_socket_t wfd = (r & POLLOUT) || err ? pfds[i].fd : ARES_SOCKET_BAD;
            ares_process_fd(ch, rfd, wfd);
        }
        if (!any && !out.done)
            ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // retries and per-try time-outs
    }
    return {};
}

// One query on a channel of its own: start sends it, reporting into the
// outcome, and the channel is driven until it ends.
Result<std::vector<std::string>> query(const ContextPtr& ctx, const std::string& name, std::chrono::milliseconds limit,
                                       const std::function<void(ares_channel, Outcome*)>& start) {
    auto ch = newChannel(name);
    if (!ch.ok())
        return ch.error();
    // Declared before the channel: destroying the channel reports unfinished
    // queries into it.
    Outcome out;
    Channel channel = std::move(ch.value());
    start(channel.get(), &out);
    if (auto st = drive(ctx, channel.get(), out, name, limit); !st.ok())
        return st.error();
    if (out.status != ARES_SUCCESS)
        return statusError(name, out.status);
    // A query can succeed and still leave no usable text, for example when the names are empty.
    if (out.items.empty())
        return lookupError(name, "no such host");
    return out.items;
}

// The parsed bytes are thrown away; what counts is which parser accepted the text. buf has the
// IPv6 size, the larger of the two.
bool literalFamily(const std::string& s, int& family) {
    unsigned char buf[sizeof(in6_addr)];
    if (::inet_pton(AF_INET, s.c_str(), buf) == 1) {
        family = AF_INET;
        return true;
    }
    if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) {
        family = AF_INET6;
        return true;
    }
    return false;
}

}  // namespace

Result<std::vector<std::string>> LookupHost(const ContextPtr& ctx, std::string_view host, Family family,
                                            std::chrono::milliseconds limit) {
    if (ctx->Done())
        return *ctx->Err();
    std::string name(host);
    // c_str() would end at an embedded null, so "a\0b" would silently look up "a".
    if (name.empty() || name.find('\0') != std::string::npos)
        return lookupError(name, "no such host");
    // A literal is answered without a channel. One of the wrong family fails like a host that has
    // no address of that family.
    if (int lit = 0; literalFamily(name, lit)) {
        bool fits = family == Family::Any || (family == Family::IPv4 && lit == AF_INET) ||
                    (family == Family::IPv6 && lit == AF_INET6);
        if (!fits)
            return lookupError(name, "no such host");
        return std::vector<std::string>{name};
    }
    ares_addrinfo_hints hints{};
    hints.ai_family = family == Family::IPv4 ? AF_INET : family == Family::IPv6 ? AF_INET6 : AF_UNSPEC;
    return query(ctx, name, limit, [&](ares_channel ch, Outcome* out) {
        ares_getaddrinfo(ch, name.c_str(), nullptr, &hints, onAddrinfo, out);
    });
}

Result<std::vector<std::string>> LookupAddr(const ContextPtr& ctx, std::string_view ip,
                                            std::chrono::milliseconds limit) {
    if (ctx->Done())
        return *ctx->Err();
    std::string text(ip);
    // A zone names the link, not the address.
    std::string bare = text.substr(0, text.find('%'));
    // addr points into one of these locals and the lambda captures by reference. That holds
    // because query runs the lambda and drives the channel to its end before it returns.
    in6_addr a6{};
    in_addr a4{};
    const void* addr = nullptr;
    int addrLen = 0, family = 0;
    if (::inet_pton(AF_INET, bare.c_str(), &a4) == 1) {
        addr = &a4;
        addrLen = sizeof a4;
        family = AF_INET;
    } else if (::inet_pton(AF_INET6, bare.c_str(), &a6) == 1) {
        addr = &a6;
        addrLen = sizeof a6;
        family = AF_INET6;
    } else {
        return lookupError(text, "unrecognized address");
    }
    return query(ctx, text, limit,
                 [&](ares_channel ch, Outcome* out) { ares_gethostbyaddr(ch, addr, addrLen, family, onHostent, out); });
}

}  // namespace base::dns
