#pragma once
// A short Chinese location text for an IP address: local and carrier-grade
// NAT addresses by their class, every other address from a mainland location
// page (GBK-encoded JSON) and an international service answering in Chinese.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/httpclient.hpp"

namespace probe {

// A parsed address: IPv4 is kept in its IPv4-mapped form with is4 set.
struct IPAddr {
    std::array<unsigned char, 16> bytes{};
    bool is4 = false;
    // IPv4, or IPv6 in the IPv4-mapped form.
    bool is4in6() const;
    // Inside prefix/bits, the prefix given as 16 bytes.
    bool in(const std::array<unsigned char, 16>& prefix, int bits) const;
};
std::optional<IPAddr> parseIPAddr(const std::string& text);

bool isPrivateIPv4(const IPAddr& ip);
bool isCGNATIPv4(const IPAddr& ip);
bool isPrivateIPv6(const IPAddr& ip);

// The trimmed elements that are not blank, in order.
std::vector<std::string> filterNonEmpty(const std::vector<std::string>& texts);

// The body as UTF-8 from the first "{" on: read as GBK with the bytes that
// begin no GBK character skipped, or taken as it is when it is UTF-8 already
// (read so, it loses fewer bytes); whatever is still not UTF-8 is dropped.
std::string decodePCOnlineJSON(const std::string& body);
// Empty when nothing usable came back; never fails. Both lookups go over the
// given client (the international one, egressClientOptions).
std::string lookupPConlineLocation(const base::ContextPtr& ctx, httpc::Client& client, const std::string& ip);
std::string lookupIPAPI(const base::ContextPtr& ctx, httpc::Client& client, const std::string& ip);
// "局域网", "运营商级NATIP地址", the outside services' text, or empty.
std::string classifyIPLocation(const base::ContextPtr& ctx, httpc::Client& client, const std::string& ip);

}  // namespace probe
