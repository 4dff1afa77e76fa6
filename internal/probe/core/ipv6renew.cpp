// IPv6 renewal through the platform's network manager: the interfaces that
// may be reapplied, and one reapply.
#include "probe/core/ipv6renew.hpp"

#include <algorithm>

#include "base/strings.hpp"
#include "logger/logger.hpp"

namespace probe {

namespace {
const char* const kNoPlatform = "qmb-sdk 不可用(非苔狐环境)";

}  // namespace

base::Result<std::vector<qmbsdk::IPv6RenewNIC>> listIPv6RenewNICs(const base::ContextPtr& ctx) {
    if (!qmbsdk::Available())
        return base::Error(kNoPlatform);
    auto rows = qmbsdk::ListReapplicableNICs(ctx);
    if (!rows)
        return rows.error();
    std::vector<qmbsdk::IPv6RenewNIC> out;
    for (const auto& d : *rows)
        out.push_back({d.Device, d.Type, d.State, d.Connection});
    return out;
}

qmbsdk::IPv6RenewResult renewIPv6(const base::ContextPtr& ctx, const std::string& name) {
    if (!qmbsdk::Available())
        return {false, "", "", kNoPlatform};
    // Only an interface the network manager lists as renewable is passed on,
    // so a request can neither pick another device nor slip in an option.
    std::string want(base::TrimSpace(name));
    auto rows = qmbsdk::ListReapplicableNICs(ctx);
    if (!rows) {
        logger::Warn("ipv6 renew failed iface={} err={}", logger::Quote(name), rows.error().text());
        return {false, name, "", rows.error().text()};
    }
    bool listed =
        !want.empty() && std::any_of(rows->begin(), rows->end(), [&](const auto& d) { return d.Device == want; });
    if (!listed) {
        std::string err = want.empty() ? "qmb-sdk: empty interface name" : "interface not renewable: " + want;
        logger::Warn("ipv6 renew failed iface={} err={}", logger::Quote(name), logger::Quote(err));
        return {false, name, "", err};
    }
    auto out = qmbsdk::ReapplyNIC(ctx, want);
    if (!out) {
        logger::Warn("ipv6 renew failed iface={} err={}", logger::Quote(name), out.error().text());
        return {false, name, "", out.error().text()};
    }
    std::string o(base::TrimSpace(*out));
    logger::Info("ipv6 renew ok iface={} out={}", logger::Quote(name), logger::Quote(o));
    return {true, name, o, ""};
}

}  // namespace probe
