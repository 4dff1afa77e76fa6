// The background broadband task, the synchronous test and the broadband history.
#include <fmt/format.h>

#include <mutex>

#include "probe/speed/broadband_run.hpp"
#include "probe/speed/speedtests.hpp"

namespace probe {

namespace {

// Keeps one shared record of the background broadband run, with its stage, recent steps and
// result, and a history of successful results, both guarded by mu_. startTask publishes a fresh
// record and queues runTask, whose callbacks update that record while the test runs and which then
// settles the final stage. task and cancelTask hand out copies, so callers poll without holding
// the lock. runNow runs the same test for a waiting caller and leaves the task record alone; both
// ways end in pushBroadbandHistory on success.
std::string unixNanos() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    return std::to_string(ns.count());
}

}  // namespace

base::Json ToJSON(const BroadbandTaskStep& s) {
    base::Json j = base::Json::object();
    j["seq"] = s.Seq;
    j["time"] = s.Time;
    j["stage"] = s.Stage;
    j["status"] = s.Status;
    j["message"] = s.Message;
    return j;
}

// The id, message and steps keys are left out when empty, while the result is written even before
// a run has produced figures.
base::Json ToJSON(const BroadbandTaskStatus& t) {
    base::Json j = base::Json::object();
    if (!t.ID.empty())
        j["id"] = t.ID;
    j["stage"] = broadbandStageText(t.Stage);
    j["progress_percent"] = t.ProgressPercent;
    j["running"] = t.running();
    j["finished"] = t.finished();
    j["canceled"] = t.canceled();
    if (!t.Message.empty())
        j["message"] = t.Message;
    j["updated_at"] = t.UpdatedAt;
    j["result"] = ToJSON(t.Result);
    if (!t.Steps.empty()) {
        base::Json steps = base::Json::array();
        for (const auto& s : t.Steps)
            steps.push_back(ToJSON(s));
        j["steps"] = std::move(steps);
    }
    return j;
}

BroadbandTaskStatus speedTests::startTask() {
    std::unique_lock lk(mu_);
    auto& st = broadband_;
    // A start during a run returns the current record. The check and the new record's assignment
    // share one lock, so two callers cannot both pass on the same old record.
    if (st.task.running())
        return st.task;
    const auto duration = opt_.settings.broadbandDuration;
    // The task outlives the request that started it; the service's end cuts it.
    auto [ctx, cancel] = base::WithTimeout(opt_.lifetime, broadbandTaskDeadline(duration));
    BroadbandTaskStatus t;
    t.ID = "broadband-" + unixNanos();
    t.Stage = BroadbandStage::Starting;
    t.Message = "准备开始宽带测速";
    t.UpdatedAt = opt_.timestamp();
    t.Result.Timestamp = t.UpdatedAt;
    t.Result.Provider = "Speedtest China";
    t.Result.ServerRegion = "中国测速节点";
    // Replacing the whole record also drops the previous run's steps, so appendStep numbers from 1
    // again.
    st.task = t;
    st.cancel = cancel;
    // The lock is released before the hand-off because runTask and its callbacks take mu_
    // themselves.
    lk.unlock();
    opt_.tasks->Go([this, ctx = ctx, cancel = cancel, duration] {
        runTask(ctx, duration);
        // This must follow runTask, which reads ctx->Err() at its end: canceled any earlier, a
        // finished run would be recorded as canceled.
        cancel();
    });
    return t;
}

void speedTests::runTask(const base::ContextPtr& ctx, Duration duration) {
    auto progress = [this](BroadbandStage stage, int percent, const std::string& message,
                           const BroadbandSpeedResult& snapshot) {
        std::unique_lock lk(mu_);
        auto& t = broadband_.task;
        t.Stage = stage;
        t.ProgressPercent = percent;
        t.Message = message;
        t.Result = snapshot;
        t.UpdatedAt = opt_.timestamp();
    };
    auto [result, ok] =
        executeBroadbandSpeedTest(ctx, runDeps(), duration, progress, [this](auto&&... a) { appendStep(a...); });

    std::optional<BroadbandSpeedResult> done;
    {
        std::unique_lock lk(mu_);
        auto& t = broadband_.task;
        t.UpdatedAt = opt_.timestamp();
        // From here cancelTask finds nothing to call.
        broadband_.cancel = nullptr;
        auto why = ctx->Err();
        // The context's error is looked at before ok, so a run that succeeded just as it was
        // canceled still ends as canceled and stays out of the history.
        if (why && why->is(base::Canceled())) {
            t.Stage = BroadbandStage::Canceled;
            t.Message = "宽带测速已取消";
        } else if (why) {
            // A timeout shows as the Error stage, and only FailureStage names it as a timeout. An
            // error text the run already set is kept.
            t.Stage = BroadbandStage::Error;
            if (result.Error.empty())
                result.Error = "宽带测速超时";
            result.FailureStage = broadbandStageText(BroadbandStage::Timeout);
            result.FailureReason = result.Error;
            t.Message = result.Error;
        } else if (ok) {
            t.Stage = BroadbandStage::Complete;
            t.ProgressPercent = 100;
            t.Message = "宽带测速完成";
            done = result;
        } else {
            t.Stage = BroadbandStage::Error;
            if (result.Error.empty())
                result.Error = "测速未完成";
            if (result.FailureReason.empty())
                result.FailureReason = result.Error;
            t.Message = result.Error;
        }
        t.Result = std::move(result);
    }
    // Done outside the block above, since pushBroadbandHistory locks mu_ again. done is its own
    // copy, so moving result into the task does not empty it.
    if (done)
        pushBroadbandHistory(*done);
}

void speedTests::appendStep(const std::string& stage, const std::string& status, const std::string& message) {
    std::unique_lock lk(mu_);
    auto& steps = broadband_.task.Steps;
    BroadbandTaskStep s;
    // Counting on from the last step, not from the size, keeps numbers unique after trimming: the
    // 51st step gets 51 although only 50 are kept.
    s.Seq = steps.empty() ? 1 : steps.back().Seq + 1;
    s.Time = opt_.timestamp();
    s.Stage = stage;
    s.Status = status;
    s.Message = message;
    steps.push_back(std::move(s));
    if (steps.size() > kBroadbandTaskSteps)
        steps.erase(steps.begin(), steps.end() - static_cast<std::ptrdiff_t>(kBroadbandTaskSteps));
    broadband_.task.UpdatedAt = opt_.timestamp();
}

BroadbandTaskStatus speedTests::task() const {
    std::shared_lock lk(mu_);
    return broadband_.task;
}

BroadbandTaskStatus speedTests::cancelTask() {
    base::CancelFunc cancel;
    BroadbandTaskStatus copy;
    {
        std::unique_lock lk(mu_);
        cancel = broadband_.cancel;
        if (broadband_.task.running()) {
            broadband_.task.Message = "正在取消测速";
            broadband_.task.UpdatedAt = opt_.timestamp();
        }
        copy = broadband_.task;
    }
    // cancel is called on a copy after mu_ is released, so whatever it wakes can take the lock.
    // The returned record still shows the canceling message; runTask sets the final stage later.
    if (cancel)
        cancel();
    return copy;
}

// Without callbacks nothing is reported along the way. A failed result is returned too, but not
// stored.
BroadbandSpeedResult speedTests::runNow(const base::ContextPtr& ctx) {
    auto [result, ok] = executeBroadbandSpeedTest(ctx, runDeps(), opt_.settings.broadbandDuration, nullptr, nullptr);
    if (ok)
        pushBroadbandHistory(result);
    return result;
}

void speedTests::pushBroadbandHistory(const BroadbandSpeedResult& r) {
    // Held across the file write, so that concurrent pushes reach the file and memory in the same
    // order. The newest entry goes first and, once the limit is reached, the oldest falls off.
    std::unique_lock lk(mu_);
    std::vector<BroadbandSpeedResult> next;
    next.reserve(kSpeedHistoryLimit);
    next.push_back(r);
    for (const auto& e : broadbandHistory_) {
        if (next.size() >= kSpeedHistoryLimit)
            break;
        next.push_back(e);
    }
    // A refused write is logged; the history stays what its file holds.
    if (writeBroadbandHistory(next).ok())
        broadbandHistory_ = std::move(next);
}

std::vector<BroadbandSpeedResult> speedTests::broadbandHistory() const {
    std::shared_lock lk(mu_);
    return broadbandHistory_;
}

}  // namespace probe
