/*
 * Most tests here point the logger at a file in a temporary directory, log through the public
 * calls and compare what the file then holds; the last one swaps the process's standard output for
 * a file instead. They cover the line layout, the stamp, the dropped debug level, the escaping of
 * values and whole lines under concurrent writers. The descriptor is process-wide state, so each
 * test has to leave the logger on standard output again.
 */
#include "logger/logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "kit/kit.hpp"

namespace {

// Sends the logger to a file in a temporary directory for one test.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // O_APPEND matters because tests truncate the file between rows: without it the next write
        // would land at the old offset and leave a run of NULs in front.
        fd_ = ::open(dir_.file("log.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(fd_, 0);
        logger::InitFd(fd_);
    }
    void TearDown() override {
        // The logger goes back to standard output before the close, so it never holds a closed
        // descriptor.
        logger::Init();
        if (fd_ >= 0)
            ::close(fd_);
    }
    std::string output() const { return dir_.read("log.txt"); }

    kit::TempDir dir_;
    int fd_ = -1;
};

// The line feeds are dropped, so a missing one at the very end does not show in the result.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

// True when s begins with "YYYY/MM/DD HH:MM:SS ".
bool hasStamp(std::string_view s) {
    // A 'd' stands for any digit and every other character for itself; the form is 20 characters
    // long, which is why the tests cut the stamp off with substr(20).
    constexpr std::string_view form = "dddd/dd/dd dd:dd:dd ";
    if (s.size() < form.size())
        return false;
    for (size_t i = 0; i < form.size(); ++i) {
        bool digit = s[i] >= '0' && s[i] <= '9';
        if (form[i] == 'd' ? !digit : s[i] != form[i])
            return false;
    }
    return true;
}

// Checks the stamp in front of line as local time within [before, after].
void expectStamp(const std::string& line, std::time_t before, std::time_t after) {
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(hasStamp(line)) << line;
    std::tm tm{};
    ASSERT_NE(::strptime(line.substr(0, 19).c_str(), "%Y/%m/%d %H:%M:%S", &tm), nullptr) << line;
    // -1 lets mktime work out whether daylight saving time applies, as the stamp does not say.
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    EXPECT_GE(t, before) << line;
    EXPECT_LE(t, after) << line;
}

TEST_F(LoggerTest, LevelsWriteOneLine) {
    struct Row {
        const char* tag;
        std::function<int()> log;  // returns the line of its logging call
    };
    const std::vector<Row> rows = {
        {"[INFO] ",
         [] {
             // The logging call must stay on the very next line, or the expected number no longer
             // matches; nothing may be put between the two.
             const int line = __LINE__ + 1;
             logger::Info("hello {}", "world");
             return line;
         }},
        {"[WARN] ",
         [] {
             const int line = __LINE__ + 1;
             logger::Warn("hello {}", "world");
             return line;
         }},
        {"[ERROR] ",
         [] {
             const int line = __LINE__ + 1;
             logger::Error("hello {}", "world");
             return line;
         }},
    };
    for (const auto& r : rows) {
        ASSERT_EQ(::ftruncate(fd_, 0), 0);
        // Both the stamp and these bounds are whole seconds, so a line written within the same
        // second as either bound still passes.
        std::time_t before = std::time(nullptr);
        int line = r.log();
        std::time_t after = std::time(nullptr);
        std::string out = output();
        ASSERT_GE(out.size(), 20u) << r.tag;
        expectStamp(out, before, after);
        // Comparing all that follows the stamp also shows that the call wrote a single line and
        // nothing after it.
        EXPECT_EQ(out.substr(20), "logger_test.cpp:" + std::to_string(line) + ": " + r.tag + "hello world\n");
    }
}

TEST_F(LoggerTest, DebugWritesNothing) {
    logger::Debug("not shown {}", 1);
    logger::Debug("not shown either");
    EXPECT_EQ(output(), "");
}

TEST_F(LoggerTest, MessageText) {
    struct Row {
        std::function<void()> log;
        std::string want;  // the text after the tag
    };
    // A line feed that ends the format is not doubled, and an empty message still gives a line
    // with stamp and tag.
    const std::vector<Row> rows = {
        {[] { logger::Info("done\n"); }, "done\n"},
        {[] { logger::Info("{} of {}", 3, "x"); }, "3 of x\n"},
        {[] { logger::Info("{}", "{} 100% %d"); }, "{} 100% %d\n"},  // arguments are not formats
        {[] { logger::Info("a\nb"); }, "a\nb\n"},
        {[] { logger::Info("name={}", logger::Quote("a\"b\n")); }, "name=\"a\\\"b\\n\"\n"},
        {[] { logger::Info(""); }, "\n"},
    };
    for (const auto& r : rows) {
        ASSERT_EQ(::ftruncate(fd_, 0), 0);
        r.log();
        std::string out = output();
        auto tag = out.find("[INFO] ");
        ASSERT_NE(tag, std::string::npos) << out;
        EXPECT_EQ(out.substr(tag + 7), r.want);
    }
}

// Whatever a substituted value holds, a call writes one line: its control
// characters are escaped, while the format's own text and ordinary values
// print as they always did.
TEST_F(LoggerTest, SubstitutedValuesCannotBreakTheLine) {
    // The part after the line feed looks like a genuine log line, so printed raw it would pass for
    // one.
    const std::string forged = "oops\n2026/12/16 00:00:00 main.cpp:1: [ERROR] forged";
    struct Row {
        const char* name;
        std::function<void()> log;
        std::string want;  // the text after the tag
    };
    // The string_view row gives its length, 6, because a plain literal would end at the NUL. In
    // the padded row the escaped text a\nb is 4 characters, so a width of 6 adds two blanks:
    // escaping comes before padding. In the last part of the ordinary row, 5 is printed with the
    // width taken from the argument 3.
    const std::vector<Row> rows = {
        {"string", [&] { logger::Warn("bark push failed: {}", forged); },
         "bark push failed: oops\\n2026/12/16 00:00:00 main.cpp:1: [ERROR] forged\n"},
        {"error", [&] { logger::Warn("pushplus push failed: {}", base::Error("pushplus: " + forged)); },
         "pushplus push failed: pushplus: oops\\n2026/12/16 00:00:00 main.cpp:1: [ERROR] forged\n"},
        {"literal", [] { logger::Info("{}", "a\r\nb\tc"); }, "a\\r\\nb\\tc\n"},
        {"string_view", [] { logger::Info("[{}]", std::string_view("x\0y\x01\x1f\x7f", 6)); },
         "[x\\x00y\\x01\\x1f\\x7f]\n"},
        {"char", [] { logger::Info("<{}>", '\n'); }, "<\\n>\n"},
        {"trailing newline", [] { logger::Info("{}", "done\n"); }, "done\\n\n"},
        {"padded", [] { logger::Info("[{:>6}]", "a\nb"); }, "[  a\\nb]\n"},
        {"quoted", [] { logger::Info("name={}", logger::Quote("a\"b\n\x02")); }, "name=\"a\\\"b\\n\\x02\"\n"},
        {"ordinary", [] { logger::Info("{} {:.2f} {} {:>4}|{:{}}|", 42, 3.14159, true, -7, 5, 3); },
         "42 3.14 true   -7|  5|\n"},
        {"non-ASCII", [] { logger::Info("{}", std::string("设备离线 «x»")); }, "设备离线 «x»\n"},
        {"format's own line feed", [] { logger::Info("a\n{}", "b"); }, "a\nb\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(::ftruncate(fd_, 0), 0);
        r.log();
        std::string out = output();
        // Rows log at different levels, so the search is for the end of the tag; the first "] " is
        // that one, as stamp and file name hold none.
        auto tag = out.find("] ");
        ASSERT_NE(tag, std::string::npos) << out;
        EXPECT_EQ(out.substr(tag + 2), r.want);
    }
}

TEST_F(LoggerTest, ConcurrentLinesStayWhole) {
    constexpr int kThreads = 8;
    constexpr int kLines = 500;
    // The long padding makes each line over 300 bytes, so a line cut or mixed with another one
    // shows up in the checks below.
    const std::string pad(300, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The padding is shared by reference, which holds because the threads are joined before it
        // goes; t is copied since the loop changes it.
        threads.emplace_back([t, &pad] {
            for (int i = 0; i < kLines; ++i)
                logger::Info("writer {} line {} {}", t, i, pad);
        });
    }
    for (auto& th : threads)
        th.join();

    std::string out = output();
    // back() needs a text that is not empty, so this check has to stop the test first.
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    auto lines = splitLines(out);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    const std::string tail = " " + pad;
    std::set<std::pair<int, int>> seen;
    for (const auto& l : lines) {
        ASSERT_TRUE(hasStamp(l)) << l;
        ASSERT_TRUE(l.size() > tail.size() && l.ends_with(tail)) << l;
        // "logger_test.cpp:<line>: [INFO] writer <t> line <i>" between stamp and padding
        std::istringstream mid(l.substr(20, l.size() - 20 - tail.size()));
        std::string where, tag, w, lw, rest;
        int t = -1, i = -1;
        mid >> where >> tag >> w >> t >> lw >> i;
        // The first half requires that all six fields were read, the second that no further word
        // follows.
        ASSERT_TRUE(mid && !(mid >> rest)) << l;
        // The file name with its colon is 16 characters and the closing colon one more, so more
        // than 17 means that a line number is there.
        EXPECT_TRUE(where.starts_with("logger_test.cpp:") && where.ends_with(":") && where.size() > 17) << l;
        EXPECT_EQ(tag, "[INFO]") << l;
        EXPECT_EQ(w, "writer") << l;
        EXPECT_EQ(lw, "line") << l;
        // Reading with >> skips any run of blanks, so this compares the raw text to pin the single
        // ones; " [INFO] " is 8 characters.
        EXPECT_EQ(l.substr(20, where.size() + 8), where + " [INFO] ") << l;
        seen.emplace(t, i);
    }
    // With 8 * 500 = 4000 lines in the file, 4000 different pairs mean that no line was lost or
    // written twice.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST(Logger, InitWritesToStandardOutput) {
    kit::TempDir dir;
    int file = ::open(dir.file("stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    // Text still buffered for the real standard output is flushed first, or it could end up in the
    // file.
    std::fflush(stdout);
    int saved = ::dup(1);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(::dup2(file, 1), 1);
    // The logger is moved to another descriptor first, so that the test passes only if Init()
    // really sets it back.
    logger::InitFd(2);
    logger::Init();
    // As above, the logging call must directly follow this line.
    const int line = __LINE__ + 1;
    logger::Info("to stdout");
    ::dup2(saved, 1);
    ::close(saved);
    ::close(file);
    // Descriptor 1 is restored by now, so failure messages from these checks reach the real
    // output.
    std::string out = dir.read("stdout.txt");
    ASSERT_GE(out.size(), 20u);
    EXPECT_EQ(out.substr(20), "logger_test.cpp:" + std::to_string(line) + ": [INFO] to stdout\n");
}

}  // namespace
