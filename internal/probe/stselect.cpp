#include "probe/stselect.hpp"

namespace probe {

// Discovery arrives with the server lists; until then a domestic test finds
// no server and says so.
std::optional<selectedSpeedtestServer> tryLoadCachedSpeedtestServer(const base::ContextPtr&, speedtest::Client&,
                                                                    const std::string&) {
    return std::nullopt;
}

std::optional<selectedSpeedtestServer> selectDomesticSpeedtestServer(const base::ContextPtr&, speedtest::Client&,
                                                                     Service&) {
    return std::nullopt;
}

}  // namespace probe
