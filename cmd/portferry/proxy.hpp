#pragma once
// The reverse proxy: every path but "/healthz" goes to the server on the
// default gateway, answers streamed back as they arrive.
#include <cstdint>
#include <string>

#include "upstream.hpp"

namespace portferry {

struct Settings {
    std::string listenPort;  // as configured, for the log line
    std::string targetPort;
    ProxyEnv env;
};

// Listens on all interfaces and serves until killed; returns the exit code
// when listening or accepting fails.
int serve(const Settings& s, std::uint16_t listenPort);

}  // namespace portferry
