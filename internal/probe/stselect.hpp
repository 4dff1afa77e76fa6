#pragma once
// Choosing the speed-test server of a domestic broadband test: the server of
// the last good test, then a race of discovery strategies, then a built-in
// list of candidates.
#include <optional>
#include <string>

#include "base/context.hpp"
#include "probe/stclient.hpp"

namespace probe {

class Service;

// A chosen server and the label of the way it was found.
struct selectedSpeedtestServer {
    speedtest::Server server;
    std::string source;
};

// The server of "broadband_node_cache.json", looked up again by its id; none
// when there is no usable cache.
std::optional<selectedSpeedtestServer> tryLoadCachedSpeedtestServer(const base::ContextPtr& ctx,
                                                                    speedtest::Client& client,
                                                                    const std::string& dataDir);
// A server in mainland China, of this host's carrier where one is found.
std::optional<selectedSpeedtestServer> selectDomesticSpeedtestServer(const base::ContextPtr& ctx,
                                                                     speedtest::Client& client, Service& svc);

}  // namespace probe
