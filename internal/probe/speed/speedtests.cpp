/*
 * Keeps the two speed-test histories in step with their JSON files and assembles what a broadband
 * run needs. Loading replaces both lists in memory; saving writes them back, under the lock that
 * guards them.
 */
#include "probe/speed/speedtests.hpp"

#include <filesystem>
#include <mutex>

#include "probe/core/persist.hpp"
#include "probe/speed/stlists.hpp"

namespace probe {

namespace {

std::string dataFile(const std::string& dataDir, const char* name) {
    return (std::filesystem::path(dataDir) / name).string();
}

// Converts the entry only to learn whether it is valid; the converted result is dropped, as this
// history stays JSON in memory.
base::Status localTransferEntry(const base::Json& v) {
    if (auto st = resultObject(v); !st.ok())
        return st;
    auto r = LocalTransferResultFromJSON(v);
    if (!r.ok())
        return r.error();
    return {};
}

}  // namespace

// opt_ is declared first and so initialised first; the paths must read opt_.dataDir, since opt has
// been moved from by then.
speedTests::speedTests(speedTestOptions opt)
    : opt_(std::move(opt)),
      lists_(domesticListClientOptions()),
      broadbandFile_(dataFile(opt_.dataDir, "broadband_history.json")),
      localTransferFile_(dataFile(opt_.dataDir, "local_transfer_history.json")) {}

void speedTests::loadHistory() {
    // A directory that cannot be made shows up in the loads and saves.
    (void)mkdirAll(opt_.dataDir, 0755);
    // Starts from the lists in memory, so whatever loadJSON leaves untouched keeps its present
    // value.
    base::Json broadband = base::Json::array(), local;
    {
        std::shared_lock lk(mu_);
        for (const auto& r : broadbandHistory_)
            broadband.push_back(ToJSON(r));
        local = localTransferHistory_;
    }
    loadJSON(broadbandFile_, broadband);
    loadJSON(localTransferFile_, local, localTransferEntry);
    std::vector<BroadbandSpeedResult> results;
    for (const auto& e : broadband)
        results.push_back(broadbandResultFromJSON(e));
    // Files are read and converted without the lock; a result pushed since the copy above is
    // replaced here, so load before recording.
    std::unique_lock lk(mu_);
    broadbandHistory_ = std::move(results);
    localTransferHistory_ = std::move(local);
}

void speedTests::saveBroadbandHistory() {
    // Exclusive though the list is only read: shared holders could write the file at the same
    // time.
    std::unique_lock lk(mu_);
    (void)writeBroadbandHistory(broadbandHistory_);
}

void speedTests::saveLocalTransferHistory() {
    std::unique_lock lk(mu_);
    (void)writeLocalTransferHistory(localTransferHistory_);
}

base::Status speedTests::writeBroadbandHistory(const std::vector<BroadbandSpeedResult>& list) {
    base::Json out = base::Json::array();
    for (const auto& r : list)
        out.push_back(ToJSON(r));
    return saveJSON(broadbandFile_, out, opt_.writes.get());
}

base::Status speedTests::writeLocalTransferHistory(const base::Json& list) {
    return saveJSON(localTransferFile_, list, opt_.writes.get());
}

// The switch is read once, here, so a later change misses this run. lists and writes point into
// this component, which must outlive the run.
broadbandRunDeps speedTests::runDeps() {
    broadbandRunDeps d;
    d.dataDir = opt_.dataDir;
    d.streams = opt_.settings.broadbandStreams;
    d.domesticOnly = opt_.domesticOnly();
    d.lifetime = opt_.lifetime;
    d.writes = opt_.writes.get();
    d.egressLookups = opt_.egressLookups;
    d.lists = &lists_;
    d.timestamp = opt_.timestamp;
    return d;
}

}  // namespace probe
