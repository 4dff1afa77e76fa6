/*
 * Finds app titles by walking the package directory and reading one line from each app's package
 * file. LoadTitles takes the directory from packageDir, which looks at the environment on every
 * call, and hands each real subdirectory's file to parsePackageName. That scans for a top-level
 * name without a YAML parser and answers with an empty string for a file it cannot read, so such
 * an app is left out and does not fail the whole load.
 */
#include "appmeta/appmeta.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/boundedfile.hpp"
#include "base/strings.hpp"

namespace appmeta {
namespace {

// A package file is a few lines of YAML; anything larger is not one.
constexpr std::size_t kMaxPackageFile = 1024 * 1024;

// Strips any run of either quote from both ends, matched or not: "'Both'" in double quotes gives
// Both, and quotes alone give an empty view.
std::string_view trimQuotes(std::string_view s) {
    auto b = s.find_first_not_of("\"'");
    if (b == std::string_view::npos)
        return {};
    auto e = s.find_last_not_of("\"'");
    return s.substr(b, e - b + 1);
}

}  // namespace

std::string packageDir() {
    const char* v = std::getenv("APP_PACKAGE_DIR");
    return v && *v ? std::string(v) : std::string("/qmbapp/run/pkgm");
}

bool Available() {
    struct stat st {};
    return ::stat(packageDir().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

base::Result<std::map<std::string, std::string>> LoadTitles() {
    namespace fs = std::filesystem;
    std::string dir = packageDir();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec)
        return base::Error("open " + dir + ": " + ec.message());
    std::map<std::string, std::string> titles;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        std::error_code sec;
        // A symbolic link does not count, even to a directory.
        if (it->symlink_status(sec).type() != fs::file_type::directory || sec)
            continue;
        std::string name = it->path().filename().string();
        std::string title = parsePackageName((it->path() / "pkg" / "package.yml").string());
        if (!title.empty())
            titles[name] = title;
    }
    return titles;
}

std::string parsePackageName(const std::string& path) {
    auto content = base::ReadBoundedFile(path, kMaxPackageFile);
    if (!content)
        return {};
    std::string_view rest = *content;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        // Indented lines belong to nested keys, so a name inside them is not the app's.
        if (line.empty() || line[0] == '\t' || line[0] == ' ' || line[0] == '#')
            continue;
        // The first match decides, even when its value is empty. Space goes before quotes, or a
        // trailing "\r" would shield the closing quote.
        if (line.substr(0, 5) == "name:")
            return std::string(trimQuotes(base::TrimSpace(line.substr(5))));
    }
    return {};
}

}  // namespace appmeta
