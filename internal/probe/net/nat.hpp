#pragma once
// NAT type by STUN: one Binding request to each configured server, all from
// one UDP socket and at the same time, and a classification of how the
// mapped addresses the servers saw agree.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "probe/core/config.hpp"
#include "probe/core/types.hpp"

namespace probe {

inline constexpr const char* kNATNote =
    "NAT 类型基于 STUN 多点观测推断，目前只输出全锥形、受限锥形、端口受限锥形、对称型。";

inline constexpr std::uint32_t kSTUNMagicCookie = 0x2112A442;

using STUNTransactionID = std::array<std::uint8_t, 12>;

// The outcome of one STUN exchange; never part of an answer.
struct NATObservation {
    std::string Server;        // host:port as configured
    std::string LocalAddr;     // empty when the server could not be dialled
    std::string ExternalAddr;  // the mapped address, IPv6 in brackets; empty unless it succeeded
    std::string Error;         // empty on success
};

// A fresh id from the kernel's secure random source.
base::Result<STUNTransactionID> newSTUNTransactionID();
// The 20-byte Binding request without attributes.
std::string stunBindingRequest(const STUNTransactionID& id);

// One observation per server, in the list's order. All requests leave from
// one socket so that every server sees the same source port.
std::vector<NATObservation> parallelSTUNObservations(const base::ContextPtr& ctx,
                                                     const std::vector<std::string>& servers, Duration timeout);

// The mapped address of a response, read strictly within the datagram.
base::Result<std::string> parseSTUNResponse(std::string_view datagram, const STUNTransactionID& id);
base::Result<std::string> decodeMappedAddress(std::string_view value);
base::Result<std::string> decodeXORMappedAddress(std::string_view value, const STUNTransactionID& id);

// "unknown", "symmetric", "port_restricted_cone" or "restricted_cone".
std::string classifyNAT(const std::vector<NATObservation>& observations, bool reachable);

// The NAT type from the STUN servers of cfg, each within its NAT time-out.
NATInfo probeNAT(const base::ContextPtr& ctx, const Config& cfg);
// The same for a refresh on request: ctx is first bounded by twice the NAT
// time-out.
NATInfo probeNATForRefresh(const base::ContextPtr& ctx, const Config& cfg);

}  // namespace probe
