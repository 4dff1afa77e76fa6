#pragma once
// The stages of a broadband test: those a run passes through, those a
// background task ends in, and the failure stage of a timed-out task. One
// table gives each its text and what the task record says of it.
#include <optional>
#include <string>
#include <string_view>

namespace probe {

enum class BroadbandStage {
    Idle,  // no task yet: the empty text
    Starting,
    NodeSelection,
    Latency,
    Download,
    Upload,
    Finalizing,
    Complete,
    Canceled,
    Error,
    Timeout,  // only a failure stage
};

// "", "starting", "node_selection", "latency", "download", "upload",
// "finalizing", "complete", "canceled", "error", "timeout".
const std::string& broadbandStageText(BroadbandStage s);
// The stage a text names exactly; none for any other text.
std::optional<BroadbandStage> broadbandStageOf(std::string_view text);

// A task in this stage is running: from "starting" to "finalizing".
bool broadbandStageRunning(BroadbandStage s);
// Only "complete" is finished and only "canceled" canceled.
bool broadbandStageFinished(BroadbandStage s);
bool broadbandStageCanceled(BroadbandStage s);

}  // namespace probe
