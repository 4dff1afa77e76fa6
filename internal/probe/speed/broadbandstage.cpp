/*
 * Turns a broadband stage into its text and three flags, and a text back into its stage, all from
 * one constant table. Lookups by stage index the table directly with the enum value, while lookups
 * by text scan it from the top. The table does not change once built, so the functions share no
 * mutable state.
 */
#include "probe/speed/broadbandstage.hpp"

#include <array>

namespace probe {

namespace {

using S = BroadbandStage;

struct stageRow {
    S stage;
    std::string text;
    bool running;
    bool finished;
    bool canceled;
};

// In the enum's order.
const std::array<stageRow, 11>& stageRows() {
    static const std::array<stageRow, 11> kRows = {{
        {S::Idle, "", false, false, false},
        {S::Starting, "starting", true, false, false},
        {S::NodeSelection, "node_selection", true, false, false},
        {S::Latency, "latency", true, false, false},
        {S::Download, "download", true, false, false},
        {S::Upload, "upload", true, false, false},
        {S::Finalizing, "finalizing", true, false, false},
        {S::Complete, "complete", false, true, false},
        {S::Canceled, "canceled", false, false, true},
        {S::Error, "error", false, false, false},
        {S::Timeout, "timeout", false, false, false},
    }};
    return kRows;
}

// The enum value is the index: Idle is 0 and Timeout is 10, so a row out of place would answer
// with another stage's text and flags.
const stageRow& rowOf(S s) {
    return stageRows()[static_cast<std::size_t>(s)];
}

}  // namespace

const std::string& broadbandStageText(BroadbandStage s) {
    return rowOf(s).text;
}

std::optional<BroadbandStage> broadbandStageOf(std::string_view text) {
    for (const auto& r : stageRows())
        if (r.text == text)
            return r.stage;
    return std::nullopt;
}

bool broadbandStageRunning(BroadbandStage s) {
    return rowOf(s).running;
}

bool broadbandStageFinished(BroadbandStage s) {
    return rowOf(s).finished;
}

bool broadbandStageCanceled(BroadbandStage s) {
    return rowOf(s).canceled;
}

}  // namespace probe
