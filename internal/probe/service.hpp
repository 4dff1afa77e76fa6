#pragma once
// The one measurement service of the server: it owns the measurement state,
// its locks, the long-running loops and the cached status snapshot. Every
// handler and loop works through it; results leave it as copies.
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/sync.hpp"
#include "probe/config.hpp"
#include "probe/types.hpp"

namespace probe {

// The server's local time as "2024-05-01 08:00:00".
std::string localTimestamp();

class Service {
public:
    explicit Service(const Config& cfg);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Starts one background Refresh tied to ctx; returns at once.
    void Start(const base::ContextPtr& ctx);
    // Stops and awaits the loops; only the first call does anything.
    void Close();
    // One full refresh; returns the cached summary afterwards.
    Summary Refresh(const base::ContextPtr& ctx);
    Summary GetSummary() const;

    // The service's lifetime context: parent of background work.
    base::ContextPtr backgroundCtx() const { return closeCtx_; }
    base::ContextPtr traceCtx() const { return closeCtx_; }

    // A copy of the start-up configuration with its changeable values as they stand.
    Config config() const;

    // Internal operations, public for the tests that drive them directly.
    void refreshFast(const base::ContextPtr& ctx);
    base::Result<Summary> collectFastSummary(const base::ContextPtr& ctx);
    base::Result<Summary> collectFastSummaryConditional(const base::ContextPtr& ctx, bool fresh);

private:
    // A long-running loop with its stop and done signals.
    struct Loop {
        std::string name;
        base::Signal stop;
        base::Signal done;
    };
    // Starts fn on its own task; Close closes its stop signal and, when
    // awaited, waits for its done signal.
    void startLoop(const std::string& name, bool awaited, std::function<void(Loop&)> fn);
    Summary buildSummary(WebsiteConnectivity web, NetworkInfo net) const;

    Config cfg_;  // changeable fields under mu_
    mutable std::shared_mutex mu_;
    std::once_flag closeOnce_;
    Summary summary_;  // under mu_

    base::ContextPtr closeCtx_;
    base::CancelFunc closeCancel_;

    std::vector<std::unique_ptr<Loop>> loops_;         // in start order
    std::vector<Loop*> awaitedLoops_;                  // stopped and awaited by Close, in order
    base::TaskGroup tasks_;                            // owns every task the service starts
    std::mutex startMu_;
    std::vector<base::CancelHook> startHooks_;         // Start's refresh ends with its context
};

// Builds the service and starts its loops. Never fails.
std::shared_ptr<Service> NewService(const Config& cfg);

}  // namespace probe
