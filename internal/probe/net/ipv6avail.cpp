/*
 * Grades how far IPv6 works from this host. probeIPv6Availability first needs a public IPv6
 * address, taken from the caller's candidate or else from an interface, and returns early without
 * one. It then tries HTTPS on the probe hosts; one answer settles every flag, and only when none
 * comes do the plain TCP connect and the name lookup run as checks of their own. The probes share
 * nothing but the configured service lists and the context, which each loop looks at before its
 * next attempt.
 */
#include "probe/net/ipv6avail.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/dns.hpp"
#include "base/httpclient.hpp"
#include "probe/core/answer.hpp"
#include "probe/core/types.hpp"
#include "probe/net/domestic.hpp"

namespace probe {

using namespace std::chrono_literals;

namespace {

std::int64_t wholeMillis(base::Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// A probe host is a name asked as "https://" + name, or a whole URL whose
// host stands for the name.
struct probeHost {
    std::string url;
    std::string name;     // shown as the target
    std::string resolve;  // what the resolver is asked
};

probeHost hostEntry(const std::string& entry) {
    auto scheme = entry.find("://");
    if (scheme == std::string::npos)
        return {"https://" + entry, entry, entry};
    std::string rest = entry.substr(scheme + 3);
    std::string hostport = rest.substr(0, rest.find('/'));
    std::string host = hostport;
    if (!host.empty() && host[0] == '[') {
        // The opening bracket sits at 0, so the index of the closing one less 1 is the length
        // between them: in "[::1]:443" it is found at 4, and three characters, "::1", are taken.
        host = host.substr(1, host.find(']') - 1);
    } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
        host = host.substr(0, colon);
    }
    return {entry, hostport, host};
}

// One TCP connect over IPv6 within ctx; nothing is sent.
bool connect6(const base::ContextPtr& ctx, const std::string& endpoint) {
    // Only a bracketed literal with a port is taken. A name or an IPv4 endpoint counts as a failed
    // connect, and no lookup is made for it.
    if (endpoint.size() < 2 || endpoint[0] != '[')
        return false;
    auto close = endpoint.find("]:");
    if (close == std::string::npos)
        return false;
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, endpoint.substr(1, close - 1).c_str(), &sa.sin6_addr) != 1)
        return false;
    int port = std::atoi(endpoint.c_str() + close + 2);
    if (port <= 0 || port > 65535)
        return false;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    // Non-blocking, so that connect returns at once and the wait happens in poll, where the
    // deadline and a cancel can end it.
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // Gives poll a second descriptor to watch: the cancel hook writes to it, which wakes the wait
    // before its timeout.
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    bool ok = false;
    if (wake >= 0) {
        auto hook = ctx->OnCancel([wake] {
            std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
        });
        int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        if (rc == 0) {
            ok = true;
        } else if (errno == EINPROGRESS) {
            auto left = ctx->Remaining();
            // The cast to milliseconds rounds down, so one is added: with 0.6 ms left poll waits 1
            // ms instead of returning at once. A context without a deadline gives -1, which waits
            // until an event.
            int timeout = left ? static_cast<int>(std::max<std::int64_t>(0, wholeMillis(*left)) + 1) : -1;
            pollfd fds[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
            // A wake through the eventfd also makes poll return above zero, so the socket's own
            // events are tested. A connect that completes once the context is done counts as
            // failed.
            if (::poll(fds, 2, timeout) > 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) && !ctx->Done()) {
                int err = 0;
                socklen_t len = sizeof err;
                // Writable only means that the attempt has ended. SO_ERROR tells a completed
                // handshake from a refused one.
                ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
            }
        }
        // The hook goes before its descriptor does; otherwise a late cancel could write to a
        // number that has been closed or given to another file.
        hook.reset();
        ::close(wake);
    }
    ::close(fd);
    return ok;
}

}  // namespace

ipv6Check probeIPv6HTTPS(const base::ContextPtr& ctx) {
    httpc::ClientOptions o;
    o.family = httpc::Family::IPv6;
    o.connectTimeout = 3s;
    o.tlsHandshakeTimeout = 3s;
    o.timeout = 4s;
    o.proxyFromEnvironment = false;
    // A redirect is already an answer from the host, so it is taken as the result and not
    // followed.
    o.maxRedirects = 0;
    httpc::Client client(o);
    for (const auto& entry : egressServices().ipv6ProbeHosts) {
        if (ctx->Done())
            return {};
        auto host = hostEntry(entry);
        // The limit is per host, not for the loop: three silent hosts can take up to 12 s, unless
        // ctx ends sooner.
        auto [hctx, cancel] = base::WithTimeout(ctx, 4s);
        base::CancelGuard release(cancel);
        httpc::Request req;
        req.url = host.url;
        // Every probe opens a connection of its own.
        req.headers.Set("Connection", "close");
        req.noBody = true;
        auto resp = client.Do(hctx, req);
        // Any positive status will do, a 404 or 500 included, since the question is whether the
        // host answers over IPv6 and not what it says.
        if (!resp.ok() || resp->status <= 0)
            continue;
        return {host.name, wholeMillis(resp->headerTime), true};
    }
    return {};
}

ipv6Check probeIPv6Outbound(const base::ContextPtr& ctx) {
    for (const auto& endpoint : egressServices().ipv6OutboundTargets) {
        if (ctx->Done())
            return {};
        auto [cctx, cancel] = base::WithTimeout(ctx, 3s);
        base::CancelGuard release(cancel);
        // Restarted for each endpoint, so the latency leaves out the time lost on earlier ones
        // that failed.
        auto start = base::Clock::now();
        if (connect6(cctx, endpoint))
            return {endpoint, wholeMillis(base::Clock::now() - start), true};
    }
    return {};
}

bool probeIPv6DNS(const base::ContextPtr& ctx) {
    for (const auto& entry : egressServices().ipv6ProbeHosts) {
        if (ctx->Done())
            return false;
        auto got = base::dns::LookupHost(ctx, hostEntry(entry).resolve, base::dns::Family::IPv6, 3000ms);
        if (got.ok() && !got->empty())
            return true;
    }
    return false;
}

// An empty result means that no monitored interface has a public address.
std::string pickPublicIPv6FromInterfaces() {
    return firstMonitoredIPv6([](const IPAddr& ip) { return isPublicIPv6(ip.bytes); });
}

// The order of the tests matters: each grade assumes the ones before it have passed, so HTTPS and
// DNS flags count for nothing without outbound reach.
std::string summarizeIPv6(const IPv6Availability& a) {
    if (!a.HasGlobalAddress)
        return "no_global";
    if (!a.OutboundReachable)
        return "address_only";
    if (a.HTTPSReachable && a.DNSResolvable)
        return "fully_usable";
    return "outbound_only";
}

IPv6Availability probeIPv6Availability(const base::ContextPtr& ctx, const std::string& candidate) {
    IPv6Availability a;
    a.CheckedAt = localTimestamp();
    auto addr = candidate.empty() ? std::nullopt : parseIPAddr(candidate);
    if (addr && !addr->is4in6() && isPublicIPv6(addr->bytes)) {
        a.HasGlobalAddress = true;
        a.GlobalAddress = candidate;
    } else if (auto found = pickPublicIPv6FromInterfaces(); !found.empty()) {
        a.HasGlobalAddress = true;
        a.GlobalAddress = found;
    }
    if (!a.HasGlobalAddress) {
        a.Summary = summarizeIPv6(a);
        return a;
    }
    if (auto https = probeIPv6HTTPS(ctx); https.ok) {
        a.HTTPSReachable = a.DNSResolvable = a.OutboundReachable = true;
        a.OutboundLatencyMS = https.latencyMS;
        a.OutboundTarget = https.target;
    } else {
        if (auto tcp = probeIPv6Outbound(ctx); tcp.ok) {
            a.OutboundReachable = true;
            a.OutboundTarget = tcp.target;
            a.OutboundLatencyMS = tcp.latencyMS;
        }
        // Asked even when no TCP target accepted, so an "address_only" result can still report
        // that names resolve.
        a.DNSResolvable = probeIPv6DNS(ctx);
    }
    a.Summary = summarizeIPv6(a);
    return a;
}

}  // namespace probe
