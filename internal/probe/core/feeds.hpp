#pragma once
// The service's four event feeds. Each is a subscriber list under its own
// lock, always the innermost: publishing never waits for a subscriber.
#include "base/feed.hpp"
#include "probe/core/events.hpp"
#include "probe/core/types.hpp"

namespace probe {

struct eventFeeds {
    base::Feed<Summary> summary{4};
    base::Feed<NotificationEvent> notifications{8};
    base::Feed<RealtimeNetStats> nic{2};
    base::Feed<LANDeviceSnapshot> lan{2};
};

}  // namespace probe
