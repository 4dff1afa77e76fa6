/*
 * Checks a table of durations against the text server::formatDuration gives for them: 400us rounds
 * down to 0s, 600us up to 1ms, and 61500ms splits into 1m1.5s.
 */
#include "middleware.hpp"

#include <gtest/gtest.h>

using namespace std::chrono;

TEST(FormatDuration, ShortestUnitRoundedToMilliseconds) {
    struct Row {
        nanoseconds d;
        const char* want;
    } rows[] = {
        {0ns, "0s"},
        {400us, "0s"},
        {600us, "1ms"},
        {50ms, "50ms"},
        {999ms, "999ms"},
        {1s, "1s"},
        {2500ms, "2.5s"},
        {1234567us, "1.235s"},
        {61500ms, "1m1.5s"},
        {3600s, "1h0m0s"},
        {3723s + 40ms, "1h2m3.04s"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(server::formatDuration(r.d), r.want) << r.d.count();
}
