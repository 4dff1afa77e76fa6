#pragma once
// The statuses of a LAN device and the moves the scan passes make between
// them. Records keep the status as text, so a stored text this build does not
// know loads and saves as it was until a move replaces it.
#include <span>
#include <string>
#include <string_view>

namespace probe {

enum class LANStatus { Unknown, Online, OnlinePending, Offline, InterfaceDown, InterfacePending };

// What a pass learned of a device.
enum class LANEvent {
    Sighted,        // a confirming sighting, past any online hold
    SightedInHold,  // a confirming sighting of an offline device within the online hold
    MissLimit,      // as many misses in a row as the checks allow
    LinkDown,       // its interface is down or gone
    LinkUp,         // its interface is up again (the interface monitor)
};

// "online", "online_pending", "offline", "interface_down",
// "interface_pending"; empty for Unknown.
const std::string& lanStatusText(LANStatus s);
// The status a text names exactly; Unknown for any other text.
LANStatus lanStatusOf(std::string_view text);

struct LANTransition {
    LANStatus from;
    LANEvent event;
    LANStatus to;
};

// Every move; a status and event not listed leave the status as it is.
std::span<const LANTransition> lanTransitions();
LANStatus nextLANStatus(LANStatus from, LANEvent event);
// Moves the status text by event; false when the table keeps it, so an
// unknown text stays as it was.
bool moveLANStatus(std::string& status, LANEvent event);

}  // namespace probe
