#include "probe/core/persist.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <string_view>
#include <system_error>

#include "base/boundedfile.hpp"
#include "logger/logger.hpp"

namespace probe {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kTempSuffixDigits = 16;
constexpr std::string_view kTempMark = ".tmp-";

// Random enough that two writers never pick the same name in practice; the
// exclusive create catches the rest.
std::string randomSuffix() {
    std::uint64_t r = 0;
    if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
        static std::atomic<std::uint64_t> counter{0};
        auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        r = now ^ (static_cast<std::uint64_t>(::getpid()) << 32) ^ (++counter * 0x9e3779b97f4a7c15ULL);
    }
    return fmt::format("{:0{}x}", r, kTempSuffixDigits);
}

std::string dirOf(const std::string& path) {
    auto parent = fs::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

bool isDir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// 0, or the errno of the write that failed.
int writeAll(int fd, std::string_view data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

// Makes a rename in dir durable. A file system that cannot sync a
// directory (EINVAL) has nothing more to give.
base::Status syncDir(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return base::PathError("sync", dir, errno);
    int err = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    if (err != 0 && err != EINVAL)
        return base::PathError("sync", dir, err);
    return {};
}

}  // namespace

base::Status mkdirAll(const std::string& dir, mode_t mode) {
    std::string d = dir;
    while (d.size() > 1 && d.back() == '/')
        d.pop_back();
    struct stat st {};
    if (::stat(d.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return {};
        return base::PathError("mkdir", d, ENOTDIR);
    }
    auto parent = fs::path(d).parent_path().string();
    if (!parent.empty() && parent != d) {
        auto ps = mkdirAll(parent, mode);
        if (!ps.ok())
            return ps;
    }
    if (::mkdir(d.c_str(), mode) != 0) {
        int err = errno;
        if (err == EEXIST && isDir(d))
            return {};  // made by someone else in the meantime
        return base::PathError("mkdir", d, err);
    }
    // The umask is not to narrow what the data directory promises.
    if (::chmod(d.c_str(), mode) != 0)
        return base::PathError("chmod", d, errno);
    return {};
}

base::Result<std::string> readDataFile(const std::string& path) {
    // A FIFO, a socket or a device is refused with a line; a directory fails
    // like any unreadable file. The files are the server's own: no cap.
    auto text = base::ReadBoundedFile(path, SIZE_MAX);
    if (!text && text.error().is(base::NotRegularFile()))
        logger::Warn("{}", text.error());
    return text;
}

base::Status atomicWriteFile(const std::string& path, std::string_view data, mode_t mode) {
    const std::string dir = dirOf(path);
    auto made = mkdirAll(dir, 0755);
    if (!made.ok())
        return made;

    const std::string prefix =
        (fs::path(dir) / ("." + fs::path(path).filename().string() + std::string(kTempMark))).string();
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        tmp = prefix + randomSuffix();
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            break;
    }
    // The errors name the target, not the temporary file, so one fault
    // gives one text however often it recurs.
    if (fd < 0)
        return base::PathError("create temporary file for", path, errno);

    auto fail = [&](std::string_view op, int err, bool open) -> base::Status {
        if (open)
            ::close(fd);
        ::unlink(tmp.c_str());
        return base::PathError(op, path, err);
    };
    if (auto st = writeAll(fd, data); st != 0)
        return fail("write", st, true);
    if (::fchmod(fd, mode) != 0)
        return fail("chmod", errno, true);
    // On the disk before the rename, so a power cut leaves the old file or
    // the new one, never an empty one.
    if (::fsync(fd) != 0)
        return fail("sync", errno, true);
    if (::close(fd) != 0)
        return fail("close", errno, false);
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        return fail("rename", errno, false);
    return syncDir(dir);
}

namespace {

// Whether name is one atomicWriteFile gives the temporary file of one of
// the data directory's own files: ".<file>.tmp-" and the random suffix.
bool isOwnTempName(std::string_view name) {
    if (name.size() <= kTempSuffixDigits || name.front() != '.')
        return false;
    auto suffix = name.substr(name.size() - kTempSuffixDigits);
    auto stem = name.substr(1, name.size() - 1 - kTempSuffixDigits);
    if (!std::all_of(suffix.begin(), suffix.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        return false;
    if (!stem.ends_with(kTempMark))
        return false;
    stem.remove_suffix(kTempMark.size());
    return std::find(std::begin(dataFiles), std::end(dataFiles), stem) != std::end(dataFiles);
}

}  // namespace

void removeLeftoverTempFiles(const std::string& dataDir) {
    DIR* d = ::opendir(dataDir.empty() ? "." : dataDir.c_str());
    if (!d)
        return;
    while (const dirent* e = ::readdir(d)) {
        if (!isOwnTempName(e->d_name))
            continue;
        // Only the regular files a write left; a link or directory of that
        // name is not ours.
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            (void)::unlinkat(::dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
}

bool writeFailures::note(std::string_view file, const base::Status& st) {
    std::lock_guard lk(mu_);
    auto it = files_.find(file);
    if (it == files_.end())
        it = files_.emplace(std::string(file), fileState{}).first;
    if (st.ok()) {
        it->second.last.clear();
        return false;
    }
    ++it->second.failed;
    if (it->second.last == st.error().text())
        return false;
    it->second.last = st.error().text();
    return true;
}

std::vector<std::pair<std::string, std::uint64_t>> writeFailures::counts() const {
    std::lock_guard lk(mu_);
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (auto name : dataFiles) {
        auto it = files_.find(name);
        out.emplace_back(std::string(name), it == files_.end() ? 0 : it->second.failed);
    }
    return out;
}

base::Status writeJSONFile(const std::string& path, const base::Json& v, bool indent, mode_t mode) {
    auto enc = indent ? base::EncodeJSONIndent(v) : base::EncodeJSON(v);
    if (!enc.ok())
        return enc.error();
    return atomicWriteFile(path, *enc, mode);
}

base::Status resultObject(const base::Json& v) {
    if (!v.is_object())
        return base::Error(fmt::format("json: cannot unmarshal {} into result object", base::JSONTypeName(v)));
    return {};
}

void loadJSON(const std::string& path, base::Json& target, base::Status (*entry)(const base::Json&)) {
    if (!entry)
        entry = resultObject;
    auto text = readDataFile(path);
    if (!text.ok())
        return;  // missing or unreadable: keep what is there
    auto decoded = base::DecodeJSON(*text);
    if (!decoded.ok()) {
        logger::Warn("loadJSON {}: {}", path, decoded.error());
        return;
    }
    // Every history is a list; anything else would poison the next save.
    if (!decoded->is_array()) {
        logger::Warn("loadJSON {}: {}", path, fmt::format("want a JSON list, found {}", decoded->type_name()));
        return;
    }
    // One entry of another shape and the whole file counts as undecodable.
    for (const auto& e : *decoded) {
        if (auto st = entry(e); !st.ok()) {
            logger::Warn("loadJSON {}: {}", path, st.error());
            return;
        }
    }
    target = std::move(*decoded);
}

base::Status saveJSON(const std::string& path, const base::Json& value, writeFailures* writes) {
    auto st = writeJSONFile(path, value, true);
    bool tell = writes ? writes->note(fs::path(path).filename().string(), st) : !st.ok();
    if (tell)
        logger::Warn("saveJSON {}: {}", path, st.error());
    return st;
}

}  // namespace probe
