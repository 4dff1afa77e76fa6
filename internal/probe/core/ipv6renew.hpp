#pragma once
// IPv6 renewal through the platform's network manager (ipv6renew.cpp).
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "qmbsdk/qmbsdk.hpp"

namespace probe {

// The interfaces the network manager may reapply.
base::Result<std::vector<qmbsdk::IPv6RenewNIC>> listIPv6RenewNICs(const base::ContextPtr& ctx);
// One reapply of a listed interface.
qmbsdk::IPv6RenewResult renewIPv6(const base::ContextPtr& ctx, const std::string& name);

}  // namespace probe
