// Vendor hints: the line forms of the OUI lists, later files winning, the
// built-in table, locally administered addresses and a real IEEE list.
#include "probe/lan/oui.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "kit/kit.hpp"

using namespace kit;

namespace {

// The process-wide table reads our own small list, whatever test runs first.
const bool kFilesSet = [] {
    ::setenv("VANTORO_OUI_FILES", (SourceDir() + "/internal/probe/lan/testdata/oui-nmap.txt").c_str(), 1);
    return true;
}();

probe::OUIVendorTable parse(const std::string& text) {
    TempDir dir;
    dir.write("list.txt", text);
    probe::OUIVendorTable t;
    probe::parseOUIVendorFile(dir.file("list.txt"), t);
    t.compact();
    return t;
}

}  // namespace

TEST(OUIVendors, NormalizesPrefixes) {
    struct Case {
        const char* in;
        const char* want;
    };
    const Case cases[] = {
        {"00:1a:2b:3c", "001A2B"},       {" b8-27-eb ", "B827EB"}, {"b827.eb12", "B827EB"}, {"12345", ""}, {"", ""},
        {"GG:HH:II:00:11:22", "001122"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(probe::normalizeOUIPrefix(c.in), c.want) << c.in;
}

TEST(OUIVendors, ParsesLineForms) {
    auto t = parse(
        "# comment 28CFE9 Nobody\n"
        "\n"
        "28-CF-E9   (hex)\t\tApple, Inc.\n"
        "28CFE9     (base 16)\t\tApple, Inc.\n"
        "B827EB     (HEX)   Raspberry   Pi    Foundation  \n"
        "12345 Five Digits\n"
        "AABBCC\n"
        "DDEEFF (hex)\n"
        "001122    Some   Vendor\n");
    EXPECT_EQ(t.find("28CFE9"), "Apple, Inc.");
    EXPECT_EQ(t.find("B827EB"), "Raspberry Pi Foundation");
    EXPECT_EQ(t.find("001122"), "Some Vendor");
    EXPECT_EQ(t.find("012345"), "");
    EXPECT_EQ(t.find("AABBCC"), "");
    EXPECT_EQ(t.find("DDEEFF"), "");
    EXPECT_EQ(t.size(), 3u);
    EXPECT_EQ(parse("28CFE9 Apple\n").find("28CFE9"), "Apple");
}

// Names reach pushes and the API: control bytes go, as from host names,
// while a tab or a vertical tab still parts two words.
TEST(OUIVendors, NamesLoseControlBytes) {
    struct Case {
        const char* name;
        std::string line;
        const char* want;
    };
    const Case cases[] = {
        {"colour escape", "001122 \x1b[31mRed\x1b[0m Corp\n", "[31mRed[0m Corp"},
        {"markup stays text", "001122 <b>Evil</b><script>x()</script>\n", "<b>Evil</b><script>x()</script>"},
        {"bell and delete", "001122 Be\x07ll\x7f Co\n", "Bell Co"},
        {"tab and vertical tab", "001122 Tab\tand\vTab\n", "Tab and Tab"},
        {"controls beside blanks", "001122 A \x1b B\x01\n", "A B"},
        {"registry form",
         "00-11-22 (hex) \x1b]0;title\x07"
         "Co\n",
         "]0;titleCo"},
        {"only controls", "001122 \x1b\x07\n", ""},
        {"C1 in UTF-8",
         "001122 Red\xc2\x9b"
         "31m \xc2\x85"
         "Corp\n",
         "Red31m Corp"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse(c.line).find("001122"), c.want) << c.name;
}

TEST(OUIVendors, LaterFilesWinAndLongLinesEndAFile) {
    TempDir dir;
    dir.write("one.txt", "28CFE9 First\n001122 Only In One\n");
    dir.write("two.txt", "28-CF-E9 (hex) Second\n" + std::string(70 * 1024, 'x') + "\nAABBCC Never Read\n");
    auto t = probe::loadOUIVendors({dir.file("one.txt"), dir.file("missing.txt"), dir.file("two.txt")});
    EXPECT_EQ(t.find("28CFE9"), "Second");
    EXPECT_EQ(t.find("001122"), "Only In One");
    EXPECT_EQ(t.find("AABBCC"), "");
}

// A list that is no file is never opened, so it cannot hold the first lookup
// of every scan; one far larger than any real list is skipped whole.
TEST(OUIVendors, HostileFilesAddNothing) {
    TempDir dir;
    ASSERT_EQ(::mkfifo(dir.file("fifo.txt").c_str(), 0644), 0);
    dir.write("huge.txt", "AABBCC Too Big\n");
    ASSERT_EQ(::truncate(dir.file("huge.txt").c_str(), 16 * 1024 * 1024 + 1), 0);
    dir.write("good.txt", "28CFE9 Apple\n");
    probe::OUIVendorTable t;
    EXPECT_TRUE(ReturnsWithoutOpeningFIFO(dir.file("fifo.txt"), [&] {
        t = probe::loadOUIVendors({dir.file("fifo.txt"), dir.file("huge.txt"), dir.file("good.txt")});
    }));
    EXPECT_EQ(t.find("28CFE9"), "Apple");
    EXPECT_EQ(t.find("AABBCC"), "");
    EXPECT_EQ(t.size(), 1u);
}

TEST(OUIVendors, FallbackTable) {
    const auto& t = probe::fallbackOUIVendors();
    EXPECT_EQ(t.size(), 67u);
    EXPECT_EQ(t.find("B827EB"), "Raspberry Pi");
    EXPECT_EQ(t.find("F8FF0B"), "Apple");
    EXPECT_EQ(t.find("A85B36"), "Huawei");
}

TEST(OUIVendors, MacHints) {
    struct Case {
        const char* mac;
        const char* want;
    };
    const Case cases[] = {
        {"b8:27:eb:12:34:56", "Raspberry Pi Foundation"},  // the installed list wins
        {"F8-FF-0B-00-00-01", "Apple"},                    // only in the built-in table
        {"00:11:22:33:44:55", "Cisco Systems"},
        {"da:a1:19:00:00:01", "本地随机 MAC"},
        {"00:00:00:00:00:01", "未知厂商"},
        {"00:11:22:33:44:55:66:77", ""},
        {"nonsense", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(probe::macAddressHint(c.mac), c.want) << c.mac;
}

// Debian's registry list, when installed: a real file of tens of thousands
// of entries in a compact table.
TEST(OUIVendors, DebianRegistryList) {
    const std::string path = "/usr/share/ieee-data/oui.txt";
    if (!std::ifstream(path))
        GTEST_SKIP() << path << " is not installed";
    auto t = probe::loadOUIVendors({path});
    EXPECT_GT(t.size(), 20000u);
    EXPECT_EQ(t.find("28CFE9"), "Apple, Inc.");
    EXPECT_EQ(t.find("B827EB"), "Raspberry Pi Foundation");
    EXPECT_LT(t.memoryBytes(), 2u * 1024 * 1024) << "bytes held: " << t.memoryBytes();
}
