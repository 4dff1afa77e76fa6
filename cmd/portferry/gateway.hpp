#pragma once
// Where the server lives: the IPv4 default gateway of this network namespace,
// read from the kernel's route table for every request.
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace portferry {

inline constexpr const char* kRouteFile = "/proc/net/route";

// The variable's value trimmed of surrounding white space, or def when that is empty.
std::string envOrDefault(const char* name, std::string_view def);

// Eight hex digits holding the address bytes in reverse order ("0100A8C0" is
// 192.168.0.1); empty when the text is not exactly four hex-encoded bytes.
std::string decodeIPv4Hex(std::string_view hex);

// The gateway of the first default route, dotted; empty when there is none.
std::string readDefaultIPv4Gateway(const std::string& routeFile = kRouteFile);
// As readDefaultIPv4Gateway, but none when the table could not be read.
std::optional<std::string> readGatewayOnce(const std::string& routeFile = kRouteFile);

// A TCP port number: decimal, 1 to 65535.
Result<std::uint16_t> parsePort(std::string_view text);

struct Backend {
    std::string host;  // dotted IPv4
    std::uint16_t port = 0;
    std::string hostPort() const { return host + ":" + std::to_string(port); }
    std::string url() const { return "http://" + hostPort(); }
};

// The server's address on the given gateway (dotted text, empty when there is
// none) for the given port text.
Result<Backend> backendOn(const std::string& gateway, std::string_view port);

// The server's address on the gateway for the given port text.
Result<Backend> backendURL(std::string_view port, const std::string& routeFile = kRouteFile);

// readDefaultIPv4Gateway's answer, read again only after the kernel has told
// of a change to routes, addresses or links: IPv4 drops routes without a
// word when an address or a link goes. The kernel queues its word before the
// command that made the change returns, so the next request sees the new
// route. Without the kernel's word the table is read every time. One per
// thread: it has no lock.
//
// Given the thread's io_context, the news socket is read only after the
// reactor has found it readable, instead of once per request. The reactor
// reports sockets in the order they became readable, so news queued before a
// request arrived is seen before that request is read.
class GatewayCache {
public:
    explicit GatewayCache(std::string routeFile = kRouteFile, boost::asio::io_context* ioc = nullptr);
    ~GatewayCache();
    GatewayCache(const GatewayCache&) = delete;
    GatewayCache& operator=(const GatewayCache&) = delete;

    // As readDefaultIPv4Gateway.
    const std::string& gateway();
    // As backendURL.
    Result<Backend> backendURL(std::string_view port);

private:
    bool changed();
    bool drain();
    void arm();

    std::string routeFile_;
    int fd_ = -1;                                                // the kernel's route news; -1: none to be had
    std::optional<boost::asio::posix::stream_descriptor> news_;  // owns fd_ when the reactor watches it
    bool newsPending_ = true;                                    // the reactor saw it readable, or has not looked yet
    bool known_ = false;
    std::string gateway_;
};

}  // namespace portferry
