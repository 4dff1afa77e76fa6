// The service's data files: the two speed-test histories as it loads and saves them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "kit/kit.hpp"
#include "kit/logcapture.hpp"
#include "logger/logger.hpp"
#include "probe/core/persist.hpp"
#include "probe/core/persist_testing.hpp"
#include "probe/core/service.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using namespace persisttest;
using kit::LogCapture;

namespace {

probe::Config configIn(const std::string& dataDir) {
    probe::Config c = probe::DefaultConfig();
    c.DataDir = dataDir;
    return c;
}

// Counts newline characters, not pieces of text: one log entry with its closing newline gives 1,
// and an empty log gives 0.
size_t countLines(const std::string& s) {
    return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

}  // namespace

TEST(PersistHistory, LoadsBothListsAsTheFilesHoldThem) {
    kit::TempDir dir;
    // Five entries: the cap of three applies only when the next result is added.
    base::Json broadband = base::Json::array();
    for (int i = 0; i < 5; ++i) {
        probe::BroadbandSpeedResult r;
        // The rates run from 100.5 to 104.5. Halves are exact in binary, so encoding them again
        // after the load gives the same text.
        r.DownloadMbps = 100.5 + i;
        r.ServerID = "s" + std::to_string(i);
        broadband.push_back(probe::ToJSON(r));
    }
    // Each entry has one rate only. The comparison after the save therefore also requires that the
    // missing rate is left out and not written as 0.
    base::Json local = base::Json::array({{{"download_mbps", 900}}, {{"upload_mbps", 800}}});
    dir.write("broadband_history.json", base::EncodeJSONIndent(broadband).value());
    // Written compact, unlike the other file, so the indented text read back below cannot be this
    // input left untouched.
    dir.write("local_transfer_history.json", base::EncodeJSON(local).value());

    // Declared before the service, so lines logged while it is built are caught as well, and
    // destroyed only after it.
    LogCapture log;
    probe::Service svc(configIn(dir.path()));
    svc.components().speed.loadHistory();
    // Saving writes the loaded lists back, indented.
    fs::remove(dir.file("broadband_history.json"));
    // With both files gone, the reads below can only see what the two saves wrote.
    fs::remove(dir.file("local_transfer_history.json"));
    svc.components().speed.saveBroadbandHistory();
    svc.components().speed.saveLocalTransferHistory();
    EXPECT_EQ(dir.read("broadband_history.json"), base::EncodeJSONIndent(broadband).value());
    EXPECT_EQ(dir.read("local_transfer_history.json"), base::EncodeJSONIndent(local).value());
    EXPECT_EQ(modeOf(dir.file("broadband_history.json")), 0644u);
    EXPECT_EQ(log.text(), "");
}

// Each content fails as a list of results, for its syntax or for its shape. A plain null is such a
// failure too, although it is valid JSON.
TEST(PersistHistory, UndecodableFileIsLoggedAndLeavesTheHistoryEmpty) {
    struct Case {
        std::string name;
        std::string content;
    };
    // The brackets balance, 100,000 of each, so the text is well-formed and only its depth is
    // extreme. A parser that recursed once per bracket could exhaust the stack here instead of
    // reporting an error.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    for (const auto& c : {Case{"not JSON", "not json at all"}, Case{"cut short", "[{\"download_mbps\": 1"},
                          Case{"empty file", ""}, Case{"an object", "{\"download_mbps\":1}"}, Case{"null", "null"},
                          Case{"lists instead of results", "[[1],[2]]"}, Case{"one entry not a result", "[{},3]"},
                          Case{"nested without end", deep}}) {
        SCOPED_TRACE(c.name);
        kit::TempDir dir;
        dir.write("broadband_history.json", c.content);
        auto path = dir.file("broadband_history.json");
        LogCapture log;
        probe::Service svc(configIn(dir.path()));
        svc.components().speed.loadHistory();
        auto text = log.text();
        EXPECT_NE(text.find("[WARN] loadJSON " + path + ": "), std::string::npos) << text;
        EXPECT_EQ(countLines(text), 1u) << text;  // the missing local file is silent
        fs::remove(path);
        svc.components().speed.saveBroadbandHistory();
        // An empty history is saved as an empty list and not as null, which a later load would log
        // as undecodable.
        EXPECT_EQ(dir.read("broadband_history.json"), "[]");
    }
}

TEST(PersistHistory, LocalHistoryKeepsOnlyLocalResults) {
    struct Case {
        std::string name;
        std::string content;
        bool kept;
    };
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // The accepted case also has a key in capitals and an unknown key with nested lists; neither
    // may cost the entry its place. The last two cases leave out the flag, which aggregate
    // initialization sets to false.
    for (const auto& c : {Case{"results", R"([{"download_mbps":900},{"UPLOAD_MBPS":800,"extra":[[1]]}])", true},
                          Case{"a text where a rate goes", R"([{"download_mbps":"fast"}])", false},
                          Case{"a list in the list", R"([{"download_mbps":1},[]])", false},
                          Case{"nested without end", deep}, Case{"nested inside a result", "[{\"x\":" + deep + "}]"}}) {
        SCOPED_TRACE(c.name);
        kit::TempDir dir;
        dir.write("local_transfer_history.json", c.content);
        auto path = dir.file("local_transfer_history.json");
        LogCapture log;
        probe::Service svc(configIn(dir.path()));
        svc.components().speed.loadHistory();
        auto text = log.text();
        if (c.kept) {
            EXPECT_EQ(text, "");
            EXPECT_EQ(svc.components().speed.localTransferHistory().size(), 2u);
        } else {
            EXPECT_NE(text.find("[WARN] loadJSON " + path + ": "), std::string::npos) << text;
            EXPECT_EQ(countLines(text), 1u) << text;
            // One bad entry drops the whole list: in the case with [] as its second element, the
            // valid first result is not kept either.
            EXPECT_TRUE(svc.components().speed.localTransferHistory().empty());
        }
    }
}

TEST(PersistHistory, MissingOrUnreadableFilesAreSilent) {
    kit::TempDir dir;
    UmaskGuard um(077);
    LogCapture log;
    {
        // A missing data directory is created.
        probe::Service svc(configIn(dir.file("data/dir")));
        svc.components().speed.loadHistory();
        // Under the umask 077 a plain mkdir with 0755 would end up as 0700, so these checks
        // require the mode to hold in spite of the umask, for the parent directory as well.
        EXPECT_EQ(modeOf(dir.file("data")), 0755u);
        EXPECT_EQ(modeOf(dir.file("data/dir")), 0755u);
    }
    {
        // A history that is a directory cannot be read.
        ASSERT_TRUE(fs::create_directory(dir.file("data/dir/local_transfer_history.json")));
        // This second service starts with the data directory already there. Unlike the FIFOs in
        // the next test, the directory in place of a history leaves no log line.
        probe::Service svc(configIn(dir.file("data/dir")));
        svc.components().speed.loadHistory();
    }
    EXPECT_EQ(log.text(), "");
}

TEST(PersistHistory, NonRegularFilesAreRefusedAtOnce) {
    kit::TempDir dir;
    ASSERT_EQ(::mkfifo(dir.file("local_transfer_history.json").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo(dir.file("broadband_history.json").c_str(), 0644), 0);
    LogCapture log;
    probe::Service svc(configIn(dir.path()));
    svc.components().speed.loadHistory();  // a FIFO without a writer would block an ordinary open for ever
    auto text = log.text();
    // Both files are looked up by path, so the order in which the service loads them does not
    // matter.
    for (const char* f : {"local_transfer_history.json", "broadband_history.json"})
        EXPECT_NE(text.find("[WARN] read " + dir.file(f) + ": not a regular file"), std::string::npos) << text;
    EXPECT_EQ(countLines(text), 2u) << text;
    // The reader is also called directly: its error is the logged text without the level prefix.
    auto read = probe::readDataFile(dir.file("broadband_history.json"));
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().text(), "read " + dir.file("broadband_history.json") + ": not a regular file");
}

TEST(PersistHistory, LoadJSONLeavesTheTargetWhenNothingIsLoaded) {
    kit::TempDir dir;
    dir.write("bad.json", "{");
    dir.write("good.json", R"([{"a":3},{"b":4}])");
    // Valid JSON, and the target can hold any JSON value, yet the load has to refuse it because
    // the elements are not objects.
    dir.write("shapeless.json", "[3,4]");
    LogCapture log;
    probe::Service svc(configIn(dir.path()));
    struct Case {
        std::string file;
        base::Json want;
    };
    for (const auto& c : {Case{"missing.json", base::Json::array({1})}, Case{"bad.json", base::Json::array({1})},
                          Case{"shapeless.json", base::Json::array({1})},
                          Case{"good.json", base::DecodeJSON(R"([{"a":3},{"b":4}])").value()}}) {
        SCOPED_TRACE(c.file);
        // The list with a 1 marks the state before the load; seeing it again means that the target
        // was not touched, not even emptied.
        base::Json target = base::Json::array({1});
        probe::loadJSON(dir.file(c.file), target);
        EXPECT_EQ(target, c.want);
    }
    // One line each for the malformed and the shapeless file; the missing file and the good one
    // add none.
    EXPECT_EQ(countLines(log.text()), 2u);
}

TEST(PersistHistory, FailedSaveIsLoggedAndKeepsNoTemporaryFile) {
    kit::TempDir dir;
    // Writing a file below this name turns the history's own path into a directory that is not
    // empty. A rename cannot put a regular file over it, so the save fails at its last step, when
    // the temporary file already exists.
    dir.write("local_transfer_history.json/keep", "x");
    auto path = dir.file("local_transfer_history.json");
    LogCapture log;
    probe::Service svc(configIn(dir.path()));
    svc.components().speed.saveLocalTransferHistory();
    (void)probe::saveJSON(dir.file("nan.json"), base::Json::array({std::nan("")}));
    auto text = log.text();
    EXPECT_NE(text.find("[WARN] saveJSON " + path + ": rename "), std::string::npos) << text;
    // JSON has no number for NaN, so this save fails for its content and not for its path.
    EXPECT_NE(text.find("[WARN] saveJSON " + dir.file("nan.json") + ": "), std::string::npos) << text;
    EXPECT_EQ(countLines(text), 2u);
    EXPECT_TRUE(temporaryFiles(dir.path()).empty());
}
