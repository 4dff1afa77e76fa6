/*
 * Checks the title lookup from single package files up to a whole package directory, using
 * temporary files. The parser is first fed small texts, then paths that are no ordinary file or
 * exceed the size cap. The last test points APP_PACKAGE_DIR at a directory it builds step by step,
 * and removes the variable before checking the default path.
 */
#include "appmeta/appmeta.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "kit/kit.hpp"

namespace {

struct NameCase {
    std::string content;
    std::string title;
};

TEST(ParsePackageName, Rules) {
    kit::TempDir dir;
    // Besides plain values, the cases pin that an empty first "name:" hides a later one, that
    // "names:" is no match, and that a carriage return or a missing final newline does no harm.
    std::vector<NameCase> cases = {
        {"name: Photos\nversion: 1\n", "Photos"},
        {"name: 'Photo Album'\n", "Photo Album"},
        {"name: \"相册\"\r\n", "相册"},
        {"name:   \"'Both'\"  \n", "Both"},
        {"  name: Indented\nname: 'Top'\n", "Top"},
        {"\tname: Tabbed\n# name: Comment\n\nname: Real\n", "Real"},
        {"name:\nname: Second\n", ""},
        {"name: ''\nname: Second\n", ""},
        {"id: x\ntitle: y\n", ""},
        {"names: wrong\nname: Right\n", "Right"},
        {"version: 2\nname: Later\n", "Later"},
        {"name: NoNewline", "NoNewline"},
        {"", ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::string rel = "c" + std::to_string(i) + ".yml";
        dir.write(rel, cases[i].content);
        EXPECT_EQ(appmeta::parsePackageName(dir.file(rel)), cases[i].title) << cases[i].content;
    }
    // A missing file looks the same to the caller as a file without a title.
    EXPECT_EQ(appmeta::parsePackageName(dir.file("missing.yml")), "");
}

// A package file that is no file, or far too large for one, gives no title
// and never holds the caller: a FIFO is not opened at all.
TEST(ParsePackageName, HostileFiles) {
    kit::TempDir dir;
    ASSERT_EQ(::mkfifo(dir.file("fifo.yml").c_str(), 0644), 0);
    // Starts as a value the parser would not give, so the empty result below shows that the call
    // returned and assigned it.
    std::string title = "unset";
    EXPECT_TRUE(kit::ReturnsWithoutOpeningFIFO(dir.file("fifo.yml"),
                                               [&] { title = appmeta::parsePackageName(dir.file("fifo.yml")); }));
    EXPECT_EQ(title, "");

    struct Sized {
        off_t size;
        std::string title;
    };
    // The cap is inclusive: exactly 1 MiB is read and its first line gives the title, one byte
    // more is refused.
    for (auto c : {Sized{1024 * 1024, "Big"}, Sized{1024 * 1024 + 1, ""}, Sized{256 * 1024 * 1024, ""}}) {
        // Sparse: the title line, then holes up to the size.
        dir.write("sized.yml", "name: Big\n");
        ASSERT_EQ(::truncate(dir.file("sized.yml").c_str(), c.size), 0);
        EXPECT_EQ(appmeta::parsePackageName(dir.file("sized.yml")), c.title) << c.size;
    }
    ASSERT_EQ(::mkdir(dir.file("dir.yml").c_str(), 0755), 0);
    EXPECT_EQ(appmeta::parsePackageName(dir.file("dir.yml")), "");
}

TEST(LoadTitles, AppDirectoriesOnly) {
    kit::TempDir dir;
    ::setenv("APP_PACKAGE_DIR", dir.file("pkgm").c_str(), 1);
    // Nothing has created "pkgm" yet, so the directory counts as unavailable and loading is an
    // error, not an empty map.
    EXPECT_FALSE(appmeta::Available());
    auto missing = appmeta::LoadTitles();
    EXPECT_FALSE(missing.ok());

    dir.write("pkgm/cloud.example.photos/pkg/package.yml", "name: 'Photos'\n");
    dir.write("pkgm/cloud.example.notes/pkg/package.yml", "  name: Indented\nname: \"Notes\"\n");
    dir.write("pkgm/cloud.example.empty/pkg/package.yml", "name:\n");
    dir.write("pkgm/cloud.example.nofile/README", "x");
    dir.write("pkgm/stray.yml", "name: Stray\n");
    dir.write("elsewhere/real/pkg/package.yml", "name: Linked\n");
    // The link leads to a directory with a valid title, so only the check on the link itself can
    // keep "Linked" out.
    ASSERT_EQ(::symlink(dir.file("elsewhere/real").c_str(), dir.file("pkgm/cloud.example.link").c_str()), 0);
    ASSERT_TRUE(appmeta::Available());

    auto titles = appmeta::LoadTitles();
    ASSERT_TRUE(titles.ok()) << titles.error().text();
    // Left out are the app with an empty name, the one without a package file, the stray file and
    // the link; the indented name does not replace "Notes".
    EXPECT_EQ(*titles, (std::map<std::string, std::string>{{"cloud.example.notes", "Notes"},
                                                           {"cloud.example.photos", "Photos"}}));
    ::unsetenv("APP_PACKAGE_DIR");
    EXPECT_EQ(appmeta::packageDir(), "/qmbapp/run/pkgm");
}

}  // namespace
