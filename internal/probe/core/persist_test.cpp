/*
 * Exercises the atomic file writes against a real file system: modes under different umasks,
 * replaced targets, failures at several steps, concurrent writers and a writer process killed at
 * random moments. The checks share one pattern: write into a temporary directory, then look at the
 * target's content, its mode and the temporary files left beside it. The umask, the file-size
 * limit and the handling of SIGXFSZ belong to the whole process, so scope guards change them and
 * put them back.
 */
#include "probe/core/persist.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <optional>
#include <random>
#include <thread>

#include "kit/kit.hpp"
#include "logger/logger.hpp"
#include "probe/core/persist_testing.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using namespace persisttest;

namespace {}  // namespace

TEST(PersistAtomicWrite, GivesExactlyTheModeWhateverTheUmask) {
    struct Case {
        mode_t mode;
        mode_t umask;
    };
    // Mode 0644 under umask 077 is the telling case: a file created with the plain mode would end
    // up 0600. With umask 0 the temporary file's own 0600 must still be widened to 0644.
    for (auto c : {Case{0644, 077}, Case{0644, 0}, Case{0600, 022}, Case{0600, 0}, Case{0640, 027}}) {
        SCOPED_TRACE(fmt::format("mode {:o} umask {:o}", c.mode, c.umask));
        kit::TempDir dir;
        // Set after the directory exists, so the case's umask does not shape the directory itself,
        // and undone before the directory is removed.
        UmaskGuard um(c.umask);
        ASSERT_TRUE(probe::atomicWriteFile(dir.file("f.json"), "{}", c.mode).ok());
        EXPECT_EQ(modeOf(dir.file("f.json")), c.mode);
        EXPECT_EQ(dir.read("f.json"), "{}");
        EXPECT_TRUE(temporaryFiles(dir.path()).empty());
    }
}

TEST(PersistAtomicWrite, ReplacesTheTargetWithItsNewMode) {
    kit::TempDir dir;
    ASSERT_TRUE(probe::atomicWriteFile(dir.file("settings.json"), "old", 0644).ok());
    ASSERT_TRUE(probe::atomicWriteFile(dir.file("settings.json"), "new", 0600).ok());
    EXPECT_EQ(dir.read("settings.json"), "new");
    EXPECT_EQ(modeOf(dir.file("settings.json")), 0600u);
    // Exactly one entry: the second write replaced the first file and left nothing beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(PersistAtomicWrite, CreatesMissingDirectoriesWith0755) {
    kit::TempDir dir;
    // Without the chmod in mkdirAll this umask would turn 0755 into 0700.
    UmaskGuard um(077);
    auto target = dir.file("data/nested/timeseries.json");
    ASSERT_TRUE(probe::atomicWriteFile(target, "[]", 0644).ok());
    EXPECT_EQ(modeOf(dir.file("data")), 0755u);
    EXPECT_EQ(modeOf(dir.file("data/nested")), 0755u);
    EXPECT_EQ(dir.read("data/nested/timeseries.json"), "[]");
    // An existing directory keeps its mode.
    ASSERT_EQ(::chmod(dir.file("data").c_str(), 0700), 0);
    // mkdirAll returns as soon as stat finds a directory, before its chmod, so the 0700 set above
    // survives.
    ASSERT_TRUE(probe::atomicWriteFile(dir.file("data/x.json"), "1", 0644).ok());
    EXPECT_EQ(modeOf(dir.file("data")), 0700u);
}

// Lowers the file-size limit for the life of the guard, so that a write fails.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        // By default SIGXFSZ kills a process that writes past the limit; ignored, it lets write
        // fail with EFBIG instead.
        handler_ = ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit low = old_;
        // Only the soft limit goes down. An unprivileged process could not raise a lowered hard
        // limit again, and the destructor could not restore it.
        low.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &low);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, handler_);
    }

private:
    struct rlimit old_ {};
    sighandler_t handler_;
};

TEST(PersistAtomicWrite, FailuresKeepTheOldTargetAndLeaveNoTemporaryFile) {
    struct Case {
        std::string name;
        std::string target;    // relative to the test directory
        std::string existing;  // a file made first, relative
        std::string errorPrefix;
        bool limitSize = false;
    };
    // The cases stop at different steps. The first writes its temporary file in full and fails at
    // the rename; the second gets 4096 of 65536 bytes out before write fails; the third fails in
    // mkdirAll, before there is a temporary file.
    const std::vector<Case> cases = {
        {"rename onto a non-empty directory", "timeseries.json", "timeseries.json/keep", "rename "},
        {"write beyond the file-size limit", "settings.json", "settings.json", "write ", true},
        {"directory below a regular file", "plain/sub/lan_devices.json", "plain", "mkdir "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kit::TempDir dir;
        dir.write(c.existing, "old");
        base::Status st;
        {
            // The inner block ends the limit right after the write, so the checks and the test's
            // own output run without it.
            std::optional<FileSizeLimit> limit;
            if (c.limitSize)
                limit.emplace(4096);
            st = probe::atomicWriteFile(dir.file(c.target), std::string(64 * 1024, 'x'), 0644);
        }
        ASSERT_FALSE(st.ok());
        EXPECT_TRUE(st.error().text().starts_with(c.errorPrefix)) << st.error().text();
        EXPECT_EQ(dir.read(c.existing), "old");
        EXPECT_EQ(temporaryFiles(dir.path()), std::vector<std::string>{});
    }
}

TEST(PersistAtomicWrite, ConcurrentWritersNeverTearTheTarget) {
    kit::TempDir dir;
    auto target = dir.file("lan_devices.json");
    // A version is whole when pad is one character longer than the number in writer: -1 goes with
    // an empty pad, 25039 (w = 5, i = 39) with 25040 characters. The first version is written
    // before the reader starts, so a missing file counts as torn too.
    ASSERT_TRUE(probe::writeJSONFile(target, base::Json{{"writer", -1}, {"pad", ""}}, true).ok());
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop) {
            auto text = probe::readDataFile(target);
            auto j = text.ok() ? base::DecodeJSON(*text) : base::Result<base::Json>(base::Error("unreadable"));
            if (!j.ok() ||
                j->at("pad").get<std::string>().size() != static_cast<size_t>(j->at("writer").get<int>() + 1))
                ++torn;
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 6; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 40; ++i) {
                base::Json v{{"writer", w * 5000 + i}, {"pad", std::string(w * 5000 + i + 1, 'p')}};
                EXPECT_TRUE(probe::writeJSONFile(target, v, true).ok());
            }
        });
    for (auto& t : writers)
        t.join();
    // Stopped only after the writers are joined, so the reader runs alongside all of their
    // renames.
    stop = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_TRUE(temporaryFiles(dir.path()).empty());
}

TEST(PersistJSONFile, CompactAndIndentedFormsWithoutTrailingNewline) {
    base::Json v = base::Json::object();
    v["b"] = 1;
    v["a"] = base::Json::array({1.5, "x<y"});
    v["e"] = base::Json::object();
    v["l"] = base::Json::array();
    struct Case {
        bool indent;
        std::string want;
    };
    for (const auto& c : {
             Case{false, R"({"b":1,"a":[1.5,"x\u003cy"],"e":{},"l":[]})"},
             Case{true, "{\n  \"b\": 1,\n  \"a\": [\n    1.5,\n    \"x\\u003cy\"\n  ],\n  \"e\": {},\n  \"l\": []\n}"},
         }) {
        SCOPED_TRACE(c.indent ? "indented" : "compact");
        kit::TempDir dir;
        ASSERT_TRUE(probe::writeJSONFile(dir.file("f.json"), v, c.indent).ok());
        EXPECT_EQ(dir.read("f.json"), c.want);
        EXPECT_EQ(modeOf(dir.file("f.json")), 0644u);
    }
}

TEST(PersistJSONFile, ModeParameterIsHonoured) {
    kit::TempDir dir;
    UmaskGuard um(0);
    ASSERT_TRUE(probe::writeJSONFile(dir.file("settings.json"), base::Json::object(), true, 0600).ok());
    EXPECT_EQ(modeOf(dir.file("settings.json")), 0600u);
    ASSERT_TRUE(probe::writeJSONFile(dir.file("timeseries.json"), base::Json::array(), false).ok());
    EXPECT_EQ(modeOf(dir.file("timeseries.json")), 0644u);
}

TEST(PersistJSONFile, EncodingErrorTouchesNothing) {
    kit::TempDir dir;
    dir.write("f.json", "old");
    // NaN has no JSON form, so encoding fails. That happens before atomicWriteFile is called,
    // which is why not even the missing directory appears below.
    base::Json bad = base::Json::array({std::nan("")});
    EXPECT_FALSE(probe::writeJSONFile(dir.file("f.json"), bad, false).ok());
    EXPECT_EQ(dir.read("f.json"), "old");
    EXPECT_FALSE(probe::writeJSONFile(dir.file("missing/f.json"), bad, true).ok());
    EXPECT_FALSE(dir.exists("missing"));
    EXPECT_TRUE(temporaryFiles(dir.path()).empty());
}

// The crash-test writer, spawned without fork so that rounds stay cheap
// even under the sanitizers; its standard output is a pipe read here.
class Writer {
public:
    explicit Writer(const std::string& target) {
        int p[2];
        // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 puts on its
        // standard output does not carry the flag. If the pipe cannot be made, pid_ and fd_ stay
        // -1 and waitReady gives false.
        if (::pipe2(p, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t fa;
        ::posix_spawn_file_actions_init(&fa);
        ::posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        std::string bin = VANTORO_ATOMIC_WRITER_BIN;
        std::string arg = target;
        char* argv[] = {bin.data(), arg.data(), nullptr};
        if (::posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, environ) != 0)
            pid_ = -1;
        ::posix_spawn_file_actions_destroy(&fa);
        ::close(p[1]);
        // The parent's write end is closed by now, so a writer that dies early shows up as end of
        // file instead of a wait for the full limit.
        fd_ = p[0];
    }
    ~Writer() {
        if (pid_ > 0)
            kill();
        if (fd_ >= 0)
            ::close(fd_);
    }
    // True once the writer has written its first version.
    bool waitReady(std::chrono::milliseconds max) {
        // Collected over several reads, since a pipe may deliver the word in pieces.
        std::string got;
        auto deadline = std::chrono::steady_clock::now() + max;
        while (got.find("ready\n") == std::string::npos) {
            // Worked out anew in each round, so max bounds the whole wait and not a single poll.
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd pfd{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char buf[64];
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0)
                return false;
            got.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    // SIGKILL, then the signal that ended the writer (0 when it exited).
    int kill() {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
        // The process is reaped and its number may be reused, so the destructor must not signal it
        // again.
        pid_ = -1;
        return WIFSIGNALED(st) ? WTERMSIG(st) : 0;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

// A writer killed at any moment leaves the target whole: the old version or
// the new one, never a mixture. Only a killed writer may leave its one
// temporary file behind.
TEST(PersistCrash, KilledWriterLeavesAWholeFile) {
    kit::TempDir dir;
    auto target = dir.file("settings.json");
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> pause(0, 8000);
    int advanced = 0;
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Writer writer(target);
        ASSERT_TRUE(writer.waitReady(20s));
        std::this_thread::sleep_for(std::chrono::microseconds(pause(rng)));
        // Any other result means that the writer ended by itself and the round tested no kill.
        ASSERT_EQ(writer.kill(), SIGKILL);

        auto text = probe::readDataFile(target);
        ASSERT_TRUE(text.ok());
        auto j = base::DecodeJSON(*text);
        ASSERT_TRUE(j.ok()) << "torn file of " << text->size() << " bytes";
        ASSERT_TRUE(j->is_object());
        // The file records the length of its own padding, so even a file that parses is checked
        // for content mixed from two versions.
        EXPECT_EQ(j->at("pad").get<std::string>().size(), j->at("size").get<size_t>());
        EXPECT_EQ(modeOf(target), 0600u);
        if (j->at("version").get<int>() > 1)
            ++advanced;

        auto left = temporaryFiles(dir.path());
        // One writer has at most one temporary file open. It is removed below, so the next round
        // in this directory counts from none.
        EXPECT_LE(left.size(), 1u);
        for (const auto& f : left) {
            EXPECT_TRUE(fs::path(f).filename().string().starts_with(".settings.json.tmp-")) << f;
            fs::remove(f);
        }
    }
    // The kills landed while the writer was rewriting, not only after its first write.
    EXPECT_GT(advanced, 0);
}
