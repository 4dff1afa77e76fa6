#pragma once
// Leaving the machine's network: tests and benchmarks run in a network
// namespace of their own that holds only loopback, so nothing they send can
// reach the LAN or the internet.
#include <string>

namespace kit {

// Enters a fresh network namespace (and, with mounts, a private mount
// namespace so `ip netns` mounts stay inside), brings lo up and clears the
// proxy environment. False with the reason in *why.
bool EnterPrivateNetwork(bool mounts, std::string* why);

}  // namespace kit
