#pragma once
// One health check of the server: GET /healthz on the gateway within 3 s.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "upstream.hpp"

namespace portferry {

inline constexpr const char* kDefaultListenPort = "23088";
inline constexpr const char* kDefaultTargetPort = "23087";
inline constexpr std::chrono::seconds kHealthcheckTimeout{3};

// Nothing when the server answered below 400; otherwise why it is unhealthy
// ("401 Unauthorized", "default gateway not found", ...).
Awaitable<std::optional<std::string>> runHealthcheck(const ProxyEnv& env);

}  // namespace portferry
