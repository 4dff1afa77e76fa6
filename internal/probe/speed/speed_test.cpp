/*
 * Tests the metric cleaning, the JSON form of local transfer results, their recording and history,
 * and the speed settings. The pure functions are called directly with tables of inputs; the rest
 * goes through a service started on a temporary directory, so that a recorded result can be
 * checked in what the call returns, in the history getter and in the file on disk. Several
 * comparisons use the encoded text, which also fixes the order of the keys and which of them are
 * left out.
 */
#include "probe/speed/speed.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kit/kit.hpp"
#include "speedrig.hpp"

using namespace std::chrono_literals;

namespace {

// Each test passes its own temporary directory, so none sees a history file left by another.
probe::Config testConfig(const kit::TempDir& dir) {
    probe::Config c = probe::DefaultConfig();
    c.DataDir = dir.path();
    return c;
}

std::string encode(const base::Json& j) {
    return base::EncodeJSON(j).value();
}

// EXPECT rather than ASSERT, because a fatal assertion needs a function returning void. A result
// that fails to decode is reported here and stands as an empty record for the caller.
probe::LocalTransferResult decode(const std::string& text) {
    auto j = base::DecodeJSON(text);
    EXPECT_TRUE(j.ok()) << text;
    auto r = probe::LocalTransferResultFromJSON(*j);
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? *r : probe::LocalTransferResult{};
}

std::vector<std::string> timestamps(const std::vector<probe::LocalTransferResult>& list) {
    std::vector<std::string> out;
    for (auto& r : list)
        out.push_back(r.Timestamp);
    return out;
}

}  // namespace

TEST(SanitizeSpeedMetric, ClampsIntoZeroToMax) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        double v, max, want;
    };
    // The values around each edge matter: 10 stays and 10.0001 is capped, 1e300 is finite and so
    // capped while infinity becomes 0, and even -1e-300 counts as negative.
    const std::vector<Row> rows = {
        {0, 10, 0},       {5, 10, 5},   {10, 10, 10},  {10.0001, 10, 10},     {1e300, 10, 10}, {-1, 10, 0},
        {-1e-300, 10, 0}, {inf, 10, 0}, {-inf, 10, 0}, {std::nan(""), 10, 0}, {0.25, 1, 0.25}, {100001, 100000, 100000},
    };
    for (const auto& r : rows)
        EXPECT_EQ(probe::sanitizeSpeedMetric(r.v, r.max), r.want) << r.v << " max " << r.max;
}

TEST(LocalTransferResult, JSONKeysInFieldOrderWithZerosLeftOut) {
    probe::LocalTransferResult r;
    // Zero rates, payload, latency and jitter are still written, as is an empty timestamp; the
    // other six numbers and the error drop out.
    EXPECT_EQ(encode(probe::ToJSON(r)),
              "{\"timestamp\":\"\",\"download_mbps\":0,\"upload_mbps\":0,\"payload_mb\":0,\"round_trip_latency_ms\":0,"
              "\"jitter_ms\":0}");
    // The braces fill the members in declaration order, so moving a field in the struct would
    // shift these values. Each optional key now has a non-zero number or a text and must appear.
    r = {"2024-05-01 08:00:00", 941.5, 812.25, 32, 16, 16, 5400, 3, 1, 2, 9, 4, "cut short"};
    EXPECT_EQ(encode(probe::ToJSON(r)),
              "{\"timestamp\":\"2024-05-01 08:00:00\",\"download_mbps\":941.5,\"upload_mbps\":812.25,\"payload_mb\":32,"
              "\"download_mb\":16,\"upload_mb\":16,\"duration_ms\":5400,\"round_trip_latency_ms\":3,\"rtt_min_ms\":1,"
              "\"rtt_avg_ms\":2,\"rtt_max_ms\":9,\"jitter_ms\":4,\"error\":\"cut short\"}");
    // Back again unchanged.
    EXPECT_EQ(decode(encode(probe::ToJSON(r))), r);
}

TEST(LocalTransferResult, DecodingFollowsTheBodyRules) {
    struct Row {
        std::string text;
        bool ok;
    };
    // A number too large for int64 is fine in a rate field, since that is a double. In a
    // millisecond field the spelling decides as well as the value: 1e3 and 2.0 fail though both
    // are whole, -0 passes, and 9223372036854775807, the largest int64, passes while one more
    // fails.
    const std::vector<Row> rows = {
        {"{}", true},
        {"null", true},
        {"{\"download_mbps\":null,\"timestamp\":null}", true},
        {"{\"unknown\":{\"x\":[1,2]},\"download_mbps\":1}", true},
        {"{\"download_mbps\":12}", true},
        {"{\"download_mbps\":1.5e3}", true},
        {"{\"download_mbps\":123456789012345678901234567890}", true},
        {"{\"duration_ms\":-0}", true},
        {"{\"duration_ms\":9223372036854775807}", true},
        {"[]", false},
        {"\"x\"", false},
        {"7", false},
        {"true", false},
        {"{\"download_mbps\":\"1\"}", false},
        {"{\"download_mbps\":true}", false},
        {"{\"download_mbps\":{}}", false},
        {"{\"duration_ms\":1.5}", false},
        {"{\"duration_ms\":1e3}", false},
        {"{\"duration_ms\":2.0}", false},
        {"{\"duration_ms\":9223372036854775808}", false},
        {"{\"duration_ms\":-9223372036854775809}", false},
        {"{\"jitter_ms\":\"3\"}", false},
        {"{\"timestamp\":1}", false},
        {"{\"error\":[]}", false},
        // A wrong type fails even under a folded key.
        {"{\"JITTER_MS\":1.5}", false},
    };
    for (const auto& row : rows) {
        auto j = base::DecodeJSON(row.text);
        // The text itself must parse, so that a failure on the next line can only come from the
        // record decoder.
        ASSERT_TRUE(j.ok()) << row.text;
        EXPECT_EQ(probe::LocalTransferResultFromJSON(*j).ok(), row.ok) << row.text;
    }
}

TEST(LocalTransferResult, KeysMatchWithoutRegardToCase) {
    auto r = decode(
        "{\"TimeStamp\":\"t\",\"DOWNLOAD_MBPS\":1.5,\"Upload_Mbps\":2,\"payload_MB\":3,\"Download_mb\":4,"
        "\"UPLOAD_MB\":5,\"Duration_Ms\":6,\"ROUND_TRIP_LATENCY_MS\":7,\"Rtt_Min_Ms\":8,\"rtt_AVG_ms\":9,"
        "\"RTT_MAX_MS\":10,\"Jitter_MS\":11,\"ERROR\":\"e\"}");
    // The numbers from 1.5 to 11 differ from field to field, so a key bound to the wrong member
    // would show.
    probe::LocalTransferResult want{"t", 1.5, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, "e"};
    EXPECT_EQ(r, want);
    // The long s and the Kelvin sign fold onto ASCII letters, the dotless i too.
    EXPECT_EQ(decode("{\"jitter_m\xC5\xBF\":4}").JitterMS, 4);
    // The escape \xB1 ends at the t, which is no hex digit; the two bytes C4 B1 are the dotless i
    // in UTF-8.
    EXPECT_EQ(decode("{\"j\xC4\xB1tter_ms\":5}").JitterMS, 5);
    // Later keys win, in document order.
    EXPECT_EQ(decode("{\"DOWNLOAD_MBPS\":1,\"download_mbps\":2}").DownloadMbps, 2);
    // With the exact spelling first and the folded one last, the last still wins: an exact match
    // gets no preference.
    EXPECT_EQ(decode("{\"download_mbps\":1,\"Download_Mbps\":3}").DownloadMbps, 3);
}

TEST(RecordLocalTransferResult, CleansWhatItStores) {
    kit::TempDir dir;
    // One service serves all the rows, so its history fills up to the limit while the loop runs;
    // the checks look only at the newest entry.
    auto svc = speedrig::Started(testConfig(dir));
    struct Row {
        std::string name;
        std::string posted;
        std::string stored;
    };
    // Every row posts a timestamp, since an empty one would be replaced by the current time and
    // the expected text could not be fixed. Sums follow the cleaning: 5 and 3 give 8, and two
    // parts of 1048576 give 2097152, above the 1024 allowed for a posted payload.
    const std::vector<Row> rows = {
        {"payload from the parts", "{\"timestamp\":\"t\",\"payload_mb\":0,\"download_mb\":5,\"upload_mb\":3}",
         "{\"timestamp\":\"t\",\"download_mbps\":0,\"upload_mbps\":0,\"payload_mb\":8,\"download_mb\":5,\"upload_mb\":"
         "3,"
         "\"round_trip_latency_ms\":0,\"jitter_ms\":0}"},
        {"payload kept", "{\"timestamp\":\"t\",\"payload_mb\":2,\"download_mb\":5,\"upload_mb\":3}",
         "{\"timestamp\":\"t\",\"download_mbps\":0,\"upload_mbps\":0,\"payload_mb\":2,\"download_mb\":5,\"upload_mb\":"
         "3,"
         "\"round_trip_latency_ms\":0,\"jitter_ms\":0}"},
        {"rates capped", "{\"timestamp\":\"t\",\"download_mbps\":100000.1,\"upload_mbps\":1e12,\"payload_mb\":1}",
         "{\"timestamp\":\"t\",\"download_mbps\":100000,\"upload_mbps\":100000,\"payload_mb\":1,"
         "\"round_trip_latency_ms\":0,\"jitter_ms\":0}"},
        {"sizes capped", "{\"timestamp\":\"t\",\"payload_mb\":1025,\"download_mb\":2e6,\"upload_mb\":1048577}",
         "{\"timestamp\":\"t\",\"download_mbps\":0,\"upload_mbps\":0,\"payload_mb\":1024,\"download_mb\":1048576,"
         "\"upload_mb\":1048576,\"round_trip_latency_ms\":0,\"jitter_ms\":0}"},
        {"summed payload not capped", "{\"timestamp\":\"t\",\"download_mb\":1048576,\"upload_mb\":1048576}",
         "{\"timestamp\":\"t\",\"download_mbps\":0,\"upload_mbps\":0,\"payload_mb\":2097152,\"download_mb\":1048576,"
         "\"upload_mb\":1048576,\"round_trip_latency_ms\":0,\"jitter_ms\":0}"},
        {"negative sizes", "{\"timestamp\":\"t\",\"payload_mb\":-4,\"download_mb\":-1,\"upload_mb\":2}",
         "{\"timestamp\":\"t\",\"download_mbps\":0,\"upload_mbps\":0,\"payload_mb\":2,\"upload_mb\":2,"
         "\"round_trip_latency_ms\":0,\"jitter_ms\":0}"},
        {"millis past ten minutes dropped",
         "{\"timestamp\":\"t\",\"payload_mb\":1,\"duration_ms\":600001,\"rtt_min_ms\":700000,\"rtt_max_ms\":600001,"
         "\"jitter_ms\":600001}",
         "{\"timestamp\":\"t\",\"download_mbps\":0,\"upload_mbps\":0,\"payload_mb\":1,\"round_trip_latency_ms\":0,"
         "\"jitter_ms\":0}"},
        {"millis at ten minutes kept",
         "{\"timestamp\":\"t\",\"payload_mb\":1,\"duration_ms\":600000,\"round_trip_latency_ms\":600000,"
         "\"rtt_min_ms\":600000,\"rtt_avg_ms\":600000,\"rtt_max_ms\":600000,\"jitter_ms\":600000}",
         "{\"timestamp\":\"t\",\"download_mbps\":0,\"upload_mbps\":0,\"payload_mb\":1,\"duration_ms\":600000,"
         "\"round_trip_latency_ms\":600000,\"rtt_min_ms\":600000,\"rtt_avg_ms\":600000,\"rtt_max_ms\":600000,"
         "\"jitter_ms\":600000}"},
        {"negative millis", "{\"timestamp\":\"t\",\"payload_mb\":1,\"duration_ms\":-5,\"jitter_ms\":-1}",
         "{\"timestamp\":\"t\",\"download_mbps\":0,\"upload_mbps\":0,\"payload_mb\":1,\"round_trip_latency_ms\":0,"
         "\"jitter_ms\":0}"},
        {"average from the latency", "{\"timestamp\":\"t\",\"payload_mb\":1,\"round_trip_latency_ms\":12}",
         "{\"timestamp\":\"t\",\"download_mbps\":0,\"upload_mbps\":0,\"payload_mb\":1,\"round_trip_latency_ms\":12,"
         "\"rtt_avg_ms\":12,\"jitter_ms\":0}"},
        {"average kept", "{\"timestamp\":\"t\",\"payload_mb\":1,\"round_trip_latency_ms\":12,\"rtt_avg_ms\":7}",
         "{\"timestamp\":\"t\",\"download_mbps\":0,\"upload_mbps\":0,\"payload_mb\":1,\"round_trip_latency_ms\":12,"
         "\"rtt_avg_ms\":7,\"jitter_ms\":0}"},
        {"average dropped then taken from the latency",
         "{\"timestamp\":\"t\",\"payload_mb\":1,\"round_trip_latency_ms\":12,\"rtt_avg_ms\":600001}",
         "{\"timestamp\":\"t\",\"download_mbps\":0,\"upload_mbps\":0,\"payload_mb\":1,\"round_trip_latency_ms\":12,"
         "\"rtt_avg_ms\":12,\"jitter_ms\":0}"},
        {"latency dropped leaves no average", "{\"timestamp\":\"t\",\"payload_mb\":1,\"round_trip_latency_ms\":600001}",
         "{\"timestamp\":\"t\",\"download_mbps\":0,\"upload_mbps\":0,\"payload_mb\":1,\"round_trip_latency_ms\":0,"
         "\"jitter_ms\":0}"},
        {"texts as posted", "{\"timestamp\":\"not a time\",\"payload_mb\":1,\"error\":\"aborted\"}",
         "{\"timestamp\":\"not a time\",\"download_mbps\":0,\"upload_mbps\":0,\"payload_mb\":1,"
         "\"round_trip_latency_ms\":0,\"jitter_ms\":0,\"error\":\"aborted\"}"},
    };
    for (const auto& row : rows) {
        auto stored = svc->RecordLocalTransferResult(decode(row.posted)).value();
        EXPECT_EQ(encode(probe::ToJSON(stored)), row.stored) << row.name;
        // The history holds what was returned.
        auto history = svc->GetLocalTransferHistory();
        // Fatal, because front() on an empty vector is undefined.
        ASSERT_FALSE(history.empty()) << row.name;
        EXPECT_EQ(history.front(), stored) << row.name;
    }
    // NaN and infinities never reach the route, but the cleaning takes them too.
    probe::LocalTransferResult odd;
    odd.Timestamp = "t";
    odd.DownloadMbps = std::nan("");
    odd.UploadMbps = std::numeric_limits<double>::infinity();
    odd.PayloadMB = -std::numeric_limits<double>::infinity();
    // Positive infinity is cleaned to 0 instead of the cap of 100000, and with both parts at 0 the
    // payload has nothing to be summed from, so it stays 0.
    auto stored = svc->RecordLocalTransferResult(odd).value();
    EXPECT_EQ(stored.DownloadMbps, 0);
    EXPECT_EQ(stored.UploadMbps, 0);
    EXPECT_EQ(stored.PayloadMB, 0);
}

TEST(RecordLocalTransferResult, EmptyTimestampBecomesNow) {
    kit::TempDir dir;
    auto svc = speedrig::Started(testConfig(dir));
    auto stored = svc->RecordLocalTransferResult({}).value();
    EXPECT_TRUE(kit::Like(stored.Timestamp, "####-##-## ##:##:##")) << stored.Timestamp;
    // Ten characters of date, one space and eight of time.
    EXPECT_EQ(stored.Timestamp.size(), 19u);
}

TEST(LocalTransferHistory, NewestThreeFirstInMemoryAndOnDisk) {
    kit::TempDir dir;
    auto svc = speedrig::Started(testConfig(dir));
    EXPECT_TRUE(svc->GetLocalTransferHistory().empty());
    // Nothing is written until the first result is recorded.
    EXPECT_FALSE(dir.exists("local_transfer_history.json"));
    // Five pushes against a limit of three: the sizes go 1, 2, 3, 3, 3, as r1 drops out at the
    // fourth push and r2 at the fifth.
    for (int i = 1; i <= 5; ++i) {
        probe::LocalTransferResult r;
        r.Timestamp = "r" + std::to_string(i);
        r.PayloadMB = i;
        svc->RecordLocalTransferResult(r).value();
        auto h = svc->GetLocalTransferHistory();
        EXPECT_EQ(h.size(), std::min<std::size_t>(i, 3));
    }
    EXPECT_EQ(timestamps(svc->GetLocalTransferHistory()), (std::vector<std::string>{"r5", "r4", "r3"}));
    // Two-space indented, newest first.
    std::string file = dir.read("local_transfer_history.json");
    // Searching backwards from position 0 can match only there, so this asks whether the file
    // begins with the text.
    EXPECT_EQ(file.rfind("[\n  {\n    \"timestamp\": \"r5\",", 0), 0u) << file;
    auto j = base::DecodeJSON(file);
    ASSERT_TRUE(j.ok());
    ASSERT_EQ(j->size(), 3u);
    // Index 2 is the oldest entry kept, from i = 3, which is why its payload is 3 too.
    EXPECT_EQ((*j)[2]["timestamp"], "r3");
    EXPECT_EQ((*j)[2]["payload_mb"], 3);
}

TEST(LocalTransferHistory, ALongerFileIsAnsweredWholeUntilTheNextPush) {
    kit::TempDir dir;
    std::string file = "[";
    for (int i = 1; i <= 5; ++i)
        file += fmt::format(
            "{}{{\"timestamp\":\"f{}\",\"download_mbps\":{},\"upload_mbps\":0,\"payload_mb\":1,"
            "\"round_trip_latency_ms\":0,\"jitter_ms\":0}}",
            i > 1 ? "," : "", i, i);
    file += "]";
    dir.write("local_transfer_history.json", file);
    auto svc = speedrig::Started(testConfig(dir));
    svc->loadHistory();
    auto h = svc->GetLocalTransferHistory();
    // Reading applies no limit; only a push trims, so all five come back.
    EXPECT_EQ(timestamps(h), (std::vector<std::string>{"f1", "f2", "f3", "f4", "f5"}));
    ASSERT_EQ(h.size(), 5u);
    // The rate was written equal to the entry's number, so this shows that an entry past the limit
    // keeps its values.
    EXPECT_EQ(h[4].DownloadMbps, 5);
    probe::LocalTransferResult r;
    r.Timestamp = "new";
    svc->RecordLocalTransferResult(r).value();
    // The push puts the new result first and copies old entries until three are held, so f3, f4
    // and f5 are gone from memory, and from the file as checked below.
    EXPECT_EQ(timestamps(svc->GetLocalTransferHistory()), (std::vector<std::string>{"new", "f1", "f2"}));
    auto j = base::DecodeJSON(dir.read("local_transfer_history.json"));
    ASSERT_TRUE(j.ok());
    EXPECT_EQ(j->size(), 3u);
}

TEST(LocalTransferHistory, AResultTheFileRefusedIsNotKept) {
    kit::TempDir dir;
    // The entry has a timestamp and nothing else; absent keys leave their fields at zero, so it is
    // still a valid result.
    dir.write("data/local_transfer_history.json", R"([{"timestamp": "stored"}])");
    auto cfg = testConfig(dir);
    // The data directory is a subfolder, so it can be replaced below while the temporary directory
    // around it stays.
    cfg.DataDir = dir.file("data");
    auto svc = speedrig::Started(cfg);
    // The data directory turns into a file: every save fails from now on.
    ASSERT_EQ(kit::Sh("rm -rf '" + cfg.DataDir + "' && touch '" + cfg.DataDir + "'"), 0);
    probe::LocalTransferResult r;
    r.Timestamp = "refused";
    // The cleaning cannot fail; the error comes from the save, and its root is the system's text
    // for a path that runs through a plain file.
    auto stored = svc->RecordLocalTransferResult(r);
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error().root().text(), "not a directory");
    // The new list is moved into memory only after a successful write, so the refused result must
    // not appear and the stored one must survive.
    EXPECT_EQ(timestamps(svc->GetLocalTransferHistory()), (std::vector<std::string>{"stored"}));
}

TEST(GetSpeedConfig, WholeSecondsOfTheConfiguredDurations) {
    kit::TempDir dir;
    struct Row {
        probe::Duration broadband, local;
        std::int64_t payload;
        std::string want;
    };
    // Fractions of a second are cut, not rounded: 1999ms gives 1 and 500ms gives 0. The payload
    // passes through unchanged.
    const std::vector<Row> rows = {
        {15s, 10s, 32,
         "{\"broadband_duration_sec\":15,\"local_transfer_duration_sec\":10,\"local_transfer_payload_mb\":32}"},
        {1999ms, 500ms, 100,
         "{\"broadband_duration_sec\":1,\"local_transfer_duration_sec\":0,\"local_transfer_payload_mb\":100}"},
        {0s, 60s, 1,
         "{\"broadband_duration_sec\":0,\"local_transfer_duration_sec\":60,\"local_transfer_payload_mb\":1}"},
    };
    for (const auto& row : rows) {
        auto cfg = testConfig(dir);
        cfg.BroadbandDuration = row.broadband;
        cfg.LocalTransferDuration = row.local;
        cfg.LocalTransferPayloadMB = row.payload;
        auto svc = speedrig::Started(cfg);
        EXPECT_EQ(encode(probe::ToJSON(svc->GetSpeedConfig())), row.want);
    }
}
