#pragma once
// The speed tests' component wired as the service wires it, for this
// folder's tests: tasks and a lifetime of its own, an egress cache of its own
// and the local clock. Named after the service's operations the checks read.
#include <memory>
#include <utility>

#include "base/context.hpp"
#include "base/sync.hpp"
#include "probe/core/config.hpp"
#include "probe/core/types.hpp"
#include "probe/net/egress.hpp"
#include "probe/speed/speedtests.hpp"

namespace speedrig {

struct Wired {
    base::TaskGroup tasks;
    std::pair<base::ContextPtr, base::CancelFunc> life = base::WithCancel(base::Context::Background());
    probe::egressTask egress;
    probe::speedTests speed;

    explicit Wired(const probe::Config& c) : speed(options(c)) {}
    ~Wired() {
        life.second();
        tasks.Wait();
    }
    Wired(const Wired&) = delete;
    Wired& operator=(const Wired&) = delete;

    probe::speedTestOptions options(const probe::Config& c) {
        probe::speedTestOptions o;
        o.dataDir = c.DataDir;
        o.settings = {c.BroadbandDuration, c.BroadbandStreams, c.LocalTransferDuration, c.LocalTransferPayloadMB};
        o.domesticOnly = [only = c.BroadbandDomesticOnly] { return only; };
        o.egressLookups = [this](const base::ContextPtr& ctx) { return egress.get(ctx); };
        o.timestamp = probe::localTimestamp;
        o.tasks = &tasks;
        o.lifetime = life.first;
        return o;
    }

    base::Result<probe::LocalTransferResult> RecordLocalTransferResult(probe::LocalTransferResult r) {
        return speed.recordLocalTransfer(std::move(r));
    }
    std::vector<probe::LocalTransferResult> GetLocalTransferHistory() const { return speed.localTransferHistory(); }
    probe::SpeedConfig GetSpeedConfig() const { return speed.speedConfig(); }
    void loadHistory() { speed.loadHistory(); }
};

// Built and with its histories loaded, as the service starts it.
inline std::unique_ptr<Wired> Started(const probe::Config& c) {
    auto w = std::make_unique<Wired>(c);
    w->loadHistory();
    return w;
}

}  // namespace speedrig
