#pragma once
// One broadband speed test from server choice to upload, and the task record
// the page polls while a test runs in the background.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/httpclient.hpp"
#include "base/json.hpp"
#include "probe/speed/broadband.hpp"
#include "probe/speed/stselect.hpp"

namespace probe {

// What a run takes from the service.
struct broadbandRunDeps {
    std::string dataDir;       // where the last good server is kept
    std::int64_t streams = 0;  // connections per direction; 8 when below 1
    bool domesticOnly = false;
    // The service's lifetime: the nearest-server list of a test that may use
    // any server is fetched under it.
    base::ContextPtr lifetime;
    egressLookupFunc egressLookups;          // the carrier guess of a domestic choice
    httpc::Client* lists = nullptr;          // the carrier lists' client of a domestic choice
    std::function<std::string()> timestamp;  // the server's local time
    writeFailures* writes = nullptr;         // where a failed node-cache write is noted
};

// Coarse progress of a run: stage, percent (0..100), message and the result so far.
using broadbandProgressFunc = std::function<void(BroadbandStage, int, const std::string&, const BroadbandSpeedResult&)>;

// Measures each direction for duration (15 s when not positive). The flag is
// true only when both directions gave a valid rate; the result comes back in
// every case, a failure carrying its stage and reason.
std::pair<BroadbandSpeedResult, bool> executeBroadbandSpeedTest(const base::ContextPtr& ctx,
                                                                const broadbandRunDeps& deps,
                                                                std::chrono::nanoseconds duration,
                                                                const broadbandProgressFunc& progress,
                                                                const stepFunc& step);

// The deadline of a background test measuring duration per direction.
std::chrono::nanoseconds broadbandTaskDeadline(std::chrono::nanoseconds duration);

struct BroadbandTaskStep {
    std::int64_t Seq = 0;
    std::string Time;
    std::string Stage;
    std::string Status;
    std::string Message;
};

struct BroadbandTaskStatus {
    std::string ID;
    BroadbandStage Stage = BroadbandStage::Idle;
    int ProgressPercent = 0;
    std::string Message;
    std::string UpdatedAt;
    BroadbandSpeedResult Result;
    std::vector<BroadbandTaskStep> Steps;  // the newest kBroadbandTaskSteps, oldest first

    // The record's three flags follow from its stage.
    bool running() const { return broadbandStageRunning(Stage); }
    bool finished() const { return broadbandStageFinished(Stage); }
    bool canceled() const { return broadbandStageCanceled(Stage); }
};

inline constexpr std::size_t kBroadbandTaskSteps = 50;

base::Json ToJSON(const BroadbandTaskStep& s);
base::Json ToJSON(const BroadbandTaskStatus& t);

// The background task's state; guarded by the lock of speedTests.
struct broadbandTaskState {
    BroadbandTaskStatus task;
    base::CancelFunc cancel;  // set while a task runs
};

}  // namespace probe
