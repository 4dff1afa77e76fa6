#include "probe/lan/lanstatus.hpp"

#include <array>

namespace probe {

namespace {

using S = LANStatus;
using E = LANEvent;

constexpr LANTransition kTransitions[] = {
    // A confirming sighting brings any device online, at once after an outage
    // of its interface; an offline one waits out the online hold first.
    {S::Unknown, E::Sighted, S::Online},
    {S::OnlinePending, E::Sighted, S::Online},
    {S::Offline, E::Sighted, S::Online},
    {S::InterfaceDown, E::Sighted, S::Online},
    {S::InterfacePending, E::Sighted, S::Online},
    {S::Offline, E::SightedInHold, S::OnlinePending},
    {S::Online, E::MissLimit, S::Offline},
    {S::OnlinePending, E::MissLimit, S::Offline},
    {S::Unknown, E::LinkDown, S::InterfaceDown},
    {S::Online, E::LinkDown, S::InterfaceDown},
    {S::OnlinePending, E::LinkDown, S::InterfaceDown},
    {S::Offline, E::LinkDown, S::InterfaceDown},
    {S::InterfacePending, E::LinkDown, S::InterfaceDown},
    // Back on a link, a device waits for a sighting to tell where it is.
    {S::InterfaceDown, E::LinkUp, S::InterfacePending},
};

}  // namespace

const std::string& lanStatusText(LANStatus s) {
    static const std::array<std::string, 6> kTexts = {"",        "online",         "online_pending",
                                                      "offline", "interface_down", "interface_pending"};
    return kTexts[static_cast<std::size_t>(s)];
}

LANStatus lanStatusOf(std::string_view text) {
    for (auto s : {S::Online, S::OnlinePending, S::Offline, S::InterfaceDown, S::InterfacePending})
        if (text == lanStatusText(s))
            return s;
    return S::Unknown;
}

std::span<const LANTransition> lanTransitions() {
    return kTransitions;
}

LANStatus nextLANStatus(LANStatus from, LANEvent event) {
    for (const auto& t : kTransitions)
        if (t.from == from && t.event == event)
            return t.to;
    return from;
}

bool moveLANStatus(std::string& status, LANEvent event) {
    LANStatus from = lanStatusOf(status);
    LANStatus to = nextLANStatus(from, event);
    if (to == from)
        return false;
    status = lanStatusText(to);
    return true;
}

}  // namespace probe
