/*
 * Checks the stage lookups against expected values written out again here, so a slip in the
 * implementation's table shows up as a mismatch. One test goes from stage to text and back and
 * tries texts that name no stage; the other reads the three flags of every stage.
 */
#include "probe/speed/broadbandstage.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace probe {

// Failures name the stage.
void PrintTo(BroadbandStage s, std::ostream* os) {
    *os << (s == BroadbandStage::Idle ? "idle" : broadbandStageText(s));
}

}  // namespace probe

namespace {

using probe::BroadbandStage;
using S = BroadbandStage;

TEST(BroadbandStageText, EachStageHasOneText) {
    const std::pair<S, const char*> texts[] = {
        {S::Idle, ""},
        {S::Starting, "starting"},
        {S::NodeSelection, "node_selection"},
        {S::Latency, "latency"},
        {S::Download, "download"},
        {S::Upload, "upload"},
        {S::Finalizing, "finalizing"},
        {S::Complete, "complete"},
        {S::Canceled, "canceled"},
        {S::Error, "error"},
        {S::Timeout, "timeout"},
    };
    // Each pair is checked both ways, which also proves that no two stages share a text: the scan
    // would return the first of them and the later one would fail.
    for (auto [s, text] : texts) {
        EXPECT_EQ(probe::broadbandStageText(s), text);
        EXPECT_EQ(probe::broadbandStageOf(text), s) << text;
    }
    // Near misses: a capital, a leading space, a trailing space and a doubled letter each break
    // the exact comparison.
    for (const char* other : {"Starting", " upload", "download ", "cancelled", "done"})
        EXPECT_EQ(probe::broadbandStageOf(other), std::nullopt) << other;
}

// The record's flags: running from the start to the last run stage, then
// finished only when complete and canceled only when canceled.
TEST(BroadbandStageFlags, FollowTheStage) {
    struct Row {
        S stage;
        bool running, finished, canceled;
    };
    // Error and Timeout carry no flag at all, just like Idle, so three false answers do not tell
    // these stages apart.
    const Row rows[] = {
        {S::Idle, false, false, false},      {S::Starting, true, false, false}, {S::NodeSelection, true, false, false},
        {S::Latency, true, false, false},    {S::Download, true, false, false}, {S::Upload, true, false, false},
        {S::Finalizing, true, false, false}, {S::Complete, false, true, false}, {S::Canceled, false, false, true},
        {S::Error, false, false, false},     {S::Timeout, false, false, false},
    };
    for (const auto& r : rows) {
        const std::string what = "stage " + probe::broadbandStageText(r.stage);
        EXPECT_EQ(probe::broadbandStageRunning(r.stage), r.running) << what;
        EXPECT_EQ(probe::broadbandStageFinished(r.stage), r.finished) << what;
        EXPECT_EQ(probe::broadbandStageCanceled(r.stage), r.canceled) << what;
    }
}

}  // namespace
