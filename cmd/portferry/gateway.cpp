#include "gateway.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

namespace portferry {

namespace {

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n\v\f";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos)
        return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string envOrDefault(const char* name, std::string_view def) {
    const char* v = std::getenv(name);
    std::string_view t = v ? trim(v) : std::string_view{};
    return std::string(t.empty() ? def : t);
}

std::string decodeIPv4Hex(std::string_view hex) {
    if (hex.size() != 8)
        return {};
    int b[4];
    for (int i = 0; i < 4; ++i) {
        int hi = hexDigit(hex[2 * i]), lo = hexDigit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return {};
        b[i] = hi * 16 + lo;
    }
    return fmt::format("{}.{}.{}.{}", b[3], b[2], b[1], b[0]);
}

std::string readDefaultIPv4Gateway(const std::string& routeFile) {
    return readGatewayOnce(routeFile).value_or(std::string());
}

std::optional<std::string> readGatewayOnce(const std::string& routeFile) {
    // Read for every request: one buffer per thread, kept, and the lines
    // looked at in place.
    thread_local std::string text;
    text.clear();
    int fd = ::open(routeFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    constexpr std::string_view ws = " \t\r\v\f";
    std::string_view rest(text);
    auto nl = rest.find('\n');
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);  // the header
    while (!rest.empty()) {
        nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        std::string_view fields[3];
        std::size_t count = 0;
        while (count < 3) {
            auto b = line.find_first_not_of(ws);
            if (b == std::string_view::npos)
                break;
            line.remove_prefix(b);
            auto e = line.find_first_of(ws);
            fields[count++] = line.substr(0, e);
            line = e == std::string_view::npos ? std::string_view() : line.substr(e);
        }
        if (count < 3 || fields[1] != "00000000")
            continue;
        std::string gw = decodeIPv4Hex(fields[2]);
        // A default route straight out of an interface names no gateway; a
        // connect to 0.0.0.0 would reach this host's own listeners, not the
        // server on the gateway.
        if (gw == "0.0.0.0")
            return std::string();
        return gw;
    }
    return std::string();
}

Result<std::uint16_t> parsePort(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    bool negative = !digits.empty() && digits.front() == '-';
    if (negative)
        digits.remove_prefix(1);
    bool allDigits = !digits.empty();
    for (char c : digits)
        allDigits = allDigits && c >= '0' && c <= '9';
    if (!allDigits)
        return Error{fmt::format("\"{}\" is not a decimal number", text)};
    unsigned long long v = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (negative || ec != std::errc() || v < 1 || v > 65535)
        return Error{fmt::format("{} is outside the port range 1-65535", text)};
    return static_cast<std::uint16_t>(v);
}

Result<Backend> backendOn(const std::string& gw, std::string_view port) {
    if (gw.empty())
        return Error{"default gateway not found"};
    auto p = parsePort(port);
    if (!p.ok())
        return Error{fmt::format("parse \"http://{}:{}\": invalid port: {}", gw, port, p.error())};
    return Backend{gw, p.value()};
}

Result<Backend> backendURL(std::string_view port, const std::string& routeFile) {
    return backendOn(readDefaultIPv4Gateway(routeFile), port);
}

GatewayCache::GatewayCache(std::string routeFile, boost::asio::io_context* ioc) : routeFile_(std::move(routeFile)) {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd_ < 0)
        return;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV4_IFADDR | RTMGRP_LINK;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    // Removing a next-hop object removes the routes through it as well; older
    // kernels lack the group, and then such a removal is seen only with the
    // next other change.
    int group = RTNLGRP_NEXTHOP;
    (void)::setsockopt(fd_, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group);
    if (ioc) {
        boost::system::error_code ec;
        news_.emplace(*ioc);
        news_->assign(fd_, ec);
        if (ec)
            news_.reset();
    }
}

GatewayCache::~GatewayCache() {
    if (news_)
        return;  // the descriptor closes it
    if (fd_ >= 0)
        ::close(fd_);
}

// Waits for the next news; armed before the queue is drained, so news that
// comes during the drain is told again.
void GatewayCache::arm() {
    news_->async_wait(boost::asio::posix::stream_descriptor::wait_read, [this](boost::system::error_code ec) {
        if (ec != boost::asio::error::operation_aborted)
            newsPending_ = true;
    });
}

bool GatewayCache::changed() {
    if (fd_ < 0)
        return true;
    if (!news_)
        return drain();
    if (!newsPending_)
        return false;
    newsPending_ = false;
    arm();
    drain();
    return true;
}

// Drains the news; true when there was any, or when some may have been lost.
bool GatewayCache::drain() {
    bool any = false;
    char buf[8192];
    for (;;) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n >= 0) {
            any = true;
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return any;
        // ENOBUFS: the queue overran and news was dropped; read on past it.
        // Anything else: nothing can be told from here.
        if (errno != ENOBUFS)
            return true;
        any = true;
    }
}

const std::string& GatewayCache::gateway() {
    // Drained before the table is read: news of a change made during the read
    // stays queued for the next request.
    if (changed() || !known_) {
        // A failed read (descriptors run out, say) tells nothing of the
        // route: it is not kept, and the next request reads again.
        auto gw = readGatewayOnce(routeFile_);
        gateway_ = gw.value_or(std::string());
        known_ = gw && fd_ >= 0;
    }
    return gateway_;
}

Result<Backend> GatewayCache::backendURL(std::string_view port) {
    return backendOn(gateway(), port);
}

}  // namespace portferry
