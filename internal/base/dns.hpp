#pragma once
// Name lookups with real deadlines over c-ares. Each call reads the system's
// resolver configuration (/etc/resolv.conf, /etc/hosts) afresh, runs on the
// calling thread and leaves nothing running once it returns.
// VANTORO_DNS_SERVERS ("ip[:port],...", IPv6 as "[addr]:port") replaces the
// name servers of resolv.conf.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace base::dns {

enum class Family { Any, IPv4, IPv6 };

// Addresses of host as text ("192.0.2.1", "2001:db8::1"), in the resolver's order; an IP
// literal comes back as itself. Ends at the earlier of `limit` and ctx's end; a cancelled
// ctx ends the lookup at once. Errors are base::Error values with a short text
// ("lookup <host>: no such host", "lookup <host>: timeout", "context canceled").
base::Result<std::vector<std::string>> LookupHost(const base::ContextPtr& ctx, std::string_view host, Family family,
                                                  std::chrono::milliseconds limit);
// The names of an IP address (PTR), each without its trailing dot; same limit rules.
base::Result<std::vector<std::string>> LookupAddr(const base::ContextPtr& ctx, std::string_view ip,
                                                  std::chrono::milliseconds limit);

}  // namespace base::dns
