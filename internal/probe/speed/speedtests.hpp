#pragma once
// The speed tests of the service: the background broadband task, the
// synchronous test, and the histories of broadband and local transfer
// results with their files, all under one lock of their own.
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/httpclient.hpp"
#include "base/json.hpp"
#include "base/sync.hpp"
#include "probe/core/config.hpp"
#include "probe/core/persist.hpp"
#include "probe/speed/broadband_run.hpp"
#include "probe/speed/speed.hpp"
#include "probe/speed/stselect.hpp"

namespace probe {

// The speed-test values of the start-up configuration; none of them changes
// while the service runs.
struct speedSettings {
    Duration broadbandDuration{};
    std::int64_t broadbandStreams = 0;
    Duration localTransferDuration{};
    std::int64_t localTransferPayloadMB = 0;
};

struct speedTestOptions {
    std::string dataDir;
    speedSettings settings;
    // The domestic-only switch, which the runtime settings change.
    std::function<bool()> domesticOnly;
    egressLookupFunc egressLookups;
    std::function<std::string()> timestamp;  // the server's local time
    // The background task runs on tasks under a child of lifetime, which
    // also bounds the nearest-server list of every run.
    base::TaskGroup* tasks = nullptr;
    base::ContextPtr lifetime;
    // Where the history files' failed writes are noted.
    std::shared_ptr<writeFailures> writes = std::make_shared<writeFailures>();
};

class speedTests {
public:
    explicit speedTests(speedTestOptions opt);
    speedTests(const speedTests&) = delete;
    speedTests& operator=(const speedTests&) = delete;

    // Loads both histories from their files; the data directory is made
    // first when it is missing.
    void loadHistory();
    void saveBroadbandHistory();
    void saveLocalTransferHistory();

    // Cleans r, stamps it when it has no time, puts it first in the history
    // and returns it as stored. A history only takes what its file took: a
    // refused write is the error and leaves the history as it was.
    base::Result<LocalTransferResult> recordLocalTransfer(LocalTransferResult r);
    base::Status pushLocalTransferHistory(const LocalTransferResult& r);
    std::vector<LocalTransferResult> localTransferHistory() const;
    SpeedConfig speedConfig() const;

    // One background task at a time: a start while one runs returns it.
    BroadbandTaskStatus startTask();
    BroadbandTaskStatus task() const;
    BroadbandTaskStatus cancelTask();
    void runTask(const base::ContextPtr& ctx, Duration duration);
    void appendStep(const std::string& stage, const std::string& status, const std::string& message);
    // The synchronous test under the caller's context.
    BroadbandSpeedResult runNow(const base::ContextPtr& ctx);
    void pushBroadbandHistory(const BroadbandSpeedResult& r);
    std::vector<BroadbandSpeedResult> broadbandHistory() const;

    // What a run is given, the domestic-only switch as it stands.
    broadbandRunDeps runDeps();

private:
    // The caller holds mu_ for writing, so the files are written in the
    // order of the pushes and the newest list wins.
    base::Status writeBroadbandHistory(const std::vector<BroadbandSpeedResult>& list);
    base::Status writeLocalTransferHistory(const base::Json& list);

    speedTestOptions opt_;
    // Reads the carrier lists of every domestic choice; closed and joined
    // with this component, after the runs that use it have ended.
    httpc::Client lists_;
    std::string broadbandFile_, localTransferFile_;
    mutable std::shared_mutex mu_;
    broadbandTaskState broadband_;  // under mu_
    // The histories, newest first, under mu_.
    std::vector<BroadbandSpeedResult> broadbandHistory_;
    base::Json localTransferHistory_ = base::Json::array();
};

}  // namespace probe
