// The bounded reader of outside files: what it refuses and how it cuts a
// stream of lines, chunk boundaries included.
#include "base/boundedfile.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "kit/kit.hpp"

namespace {

// Copies each line, since the view passed to the callback points into a buffer that the reader
// reuses. Lines handed over before a failure are returned too, with ok telling the two outcomes
// apart.
std::vector<std::string> lines(const std::string& path, std::size_t maxBytes, std::size_t maxLine, bool* ok) {
    std::vector<std::string> out;
    auto st = base::ReadBoundedLines(path, maxBytes, maxLine, [&](std::string_view l) { out.emplace_back(l); });
    *ok = st.ok();
    return out;
}

}  // namespace

TEST(BoundedFile, RefusesWhatIsNoSmallRegularFile) {
    kit::TempDir dir;
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0644), 0);
    ASSERT_EQ(::mkdir(dir.file("dir").c_str(), 0755), 0);
    // Binding a Unix socket leaves a socket node at the path, a further kind of file that is
    // neither regular nor a directory.
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", dir.file("sock").c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    dir.write("small", "abc");
    dir.write("sparse", "x");
    // Gives the file a size of 1 GiB without writing that much data; the size alone is enough for
    // the refusal.
    ASSERT_EQ(::truncate(dir.file("sparse").c_str(), 1 << 30), 0);

    struct Case {
        std::string path;
        std::string error;  // empty: read
        bool notRegular;
    };
    const Case cases[] = {
        {dir.file("small"), "", false},
        {dir.file("missing"), "open " + dir.file("missing") + ": no such file or directory", false},
        {dir.file("dir"), "read " + dir.file("dir") + ": is a directory", false},
        {dir.file("fifo"), "read " + dir.file("fifo") + ": not a regular file", true},
        {dir.file("sock"), "read " + dir.file("sock") + ": not a regular file", true},
        {"/dev/zero", "read /dev/zero: not a regular file", true},
        {dir.file("sparse"), "read " + dir.file("sparse") + ": file too large", false},
    };
    for (const auto& c : cases) {
        // Begins as a success with an empty string, so neither "abc" nor an error can be left over
        // from the start value.
        base::Result<std::string> got = std::string();
        // The FIFO is watched during every case, not just its own.
        EXPECT_TRUE(kit::ReturnsWithoutOpeningFIFO(dir.file("fifo"), [&] {
            got = base::ReadBoundedFile(c.path, 1 << 20);
        })) << c.path;
        if (c.error.empty()) {
            ASSERT_TRUE(got.ok()) << got.error().text();
            EXPECT_EQ(*got, "abc");
            continue;
        }
        ASSERT_FALSE(got.ok()) << c.path;
        EXPECT_EQ(got.error().text(), c.error);
        // A directory has its own cause, the system's "is a directory", and so does not match
        // NotRegularFile.
        EXPECT_EQ(got.error().is(base::NotRegularFile()), c.notRegular) << c.path;
        bool ok = true;
        // The line reader must refuse the same paths without handing over a line; ok starts true
        // so that false has to come from the call.
        EXPECT_TRUE(lines(c.path, 1 << 20, 100, &ok).empty()) << c.path;
        EXPECT_FALSE(ok) << c.path;
    }
    ::close(sock);
    // The cap is inclusive.
    EXPECT_EQ(base::ReadBoundedFile(dir.file("small"), 3).value_or("refused"), "abc");
    EXPECT_FALSE(base::ReadBoundedFile(dir.file("small"), 2).ok());
}

TEST(BoundedFile, LinesUpToTheLimitAcrossChunks) {
    kit::TempDir dir;
    // Reads come in pieces of 64 KiB, so a line of 100 KiB has to be joined from at least two of
    // them.
    const std::size_t limit = 100 * 1024;  // more than one read chunk
    struct Case {
        std::string name;
        std::string text;
        std::vector<std::string> want;
        bool ok;
    };
    const std::string full(limit, 'a'), over(limit + 1, 'b');
    // In the boundary case the first line and its newline take 65531 bytes, so a full chunk of
    // 65536 ends after five of the twenty d's and the other fifteen come with the next read. A
    // line past the limit keeps the "x" before it but drops the "y" after it.
    const Case cases[] = {
        {"plain", "one\ntwo\n\nthree", {"one", "two", "", "three"}, true},
        {"a line at the limit", "x\n" + full + "\ny\n", {"x", full, "y"}, true},
        {"a line past the limit ends the file", "x\n" + over + "\ny\n", {"x"}, false},
        {"a last line past the limit", "x\n" + over, {"x"}, false},
        {"a line across a chunk boundary",
         std::string(65530, 'c') + "\n" + std::string(20, 'd') + "\n",
         {std::string(65530, 'c'), std::string(20, 'd')},
         true},
        {"empty", "", {}, true},
    };
    for (const auto& c : cases) {
        dir.write("f", c.text);
        bool ok = false;
        EXPECT_EQ(lines(dir.file("f"), 1 << 20, limit, &ok), c.want) << c.name;
        EXPECT_EQ(ok, c.ok) << c.name;
    }
    // Four bytes against a cap of three: the size check comes before any reading, so not even the
    // short first line is delivered.
    dir.write("f", "a\nb\n");
    bool ok = true;
    EXPECT_TRUE(lines(dir.file("f"), 3, limit, &ok).empty()) << "refused before its first line";
    EXPECT_FALSE(ok);
}
