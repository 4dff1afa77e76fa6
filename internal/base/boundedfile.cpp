#include "base/boundedfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "base/fd.hpp"

namespace base {

Error OSError(int err) {
    std::string why = std::generic_category().message(err);
    if (!why.empty())
        why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return Error(std::move(why));
}

Error PathError(std::string_view op, const std::string& path, int err) {
    return wrap(fmt::format("{} {}", op, path), OSError(err));
}

namespace {

// An open descriptor of a regular file of at most maxBytes, or why not.
class BoundedFd {
public:
    BoundedFd(const std::string& path, std::size_t maxBytes) : path_(path), left_(maxBytes) {
        // Looked at before the open: opening a FIFO, even without blocking,
        // would let a writer waiting on it go ahead, and opening a device may
        // do something.
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            err_ = PathError("open", path, errno);
            return;
        }
        if (!usable(path, st, maxBytes))
            return;
        fd_ = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (!fd_.ok()) {
            err_ = PathError("open", path, errno);
            return;
        }
        // The path may have been replaced in between.
        if (::fstat(fd_.fd, &st) != 0) {
            err_ = PathError("read", path, errno);
            fd_.reset();
            return;
        }
        if (!usable(path, st, maxBytes))
            fd_.reset();
    }
    BoundedFd(const BoundedFd&) = delete;
    BoundedFd& operator=(const BoundedFd&) = delete;

    bool ok() const { return fd_.ok(); }
    const Error& error() const { return err_; }

    // Up to n bytes into buf; 0 at the end; -1 with the error set. A file
    // that grows while it is read is held to the cap as well.
    ssize_t read(char* buf, std::size_t n) {
        for (;;) {
            ssize_t got = ::read(fd_.fd, buf, n);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                err_ = PathError("read", path_, errno);
                return -1;
            }
            if (static_cast<std::size_t>(got) > left_) {
                err_ = wrap("read " + path_, FileTooLarge());
                return -1;
            }
            left_ -= static_cast<std::size_t>(got);
            return got;
        }
    }

private:
    bool usable(const std::string& path, const struct stat& st, std::size_t maxBytes) {
        if (S_ISDIR(st.st_mode)) {
            err_ = PathError("read", path, EISDIR);
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            err_ = wrap("read " + path, NotRegularFile());
            return false;
        }
        if (static_cast<std::uintmax_t>(st.st_size) > maxBytes) {
            err_ = wrap("read " + path, FileTooLarge());
            return false;
        }
        return true;
    }

    std::string path_;
    std::size_t left_;
    Fd fd_;
    Error err_;
};

constexpr std::size_t kChunk = 64 * 1024;

}  // namespace

Error NotRegularFile() {
    return Error("not a regular file");
}

Error FileTooLarge() {
    return Error("file too large");
}

namespace {

// Hands the file to chunk piece by piece until its end or chunk's error.
Status eachChunk(const std::string& path, std::size_t maxBytes, const std::function<Status(std::string_view)>& chunk) {
    BoundedFd fd(path, maxBytes);
    if (!fd.ok())
        return fd.error();
    char buf[kChunk];
    for (;;) {
        ssize_t n = fd.read(buf, sizeof buf);
        if (n < 0)
            return fd.error();
        if (n == 0)
            return {};
        if (auto st = chunk(std::string_view(buf, static_cast<std::size_t>(n))); !st.ok())
            return st;
    }
}

}  // namespace

Result<std::string> ReadBoundedFile(const std::string& path, std::size_t maxBytes) {
    std::string out;
    auto st = eachChunk(path, maxBytes, [&](std::string_view piece) {
        out.append(piece);
        return Status();
    });
    if (!st.ok())
        return st.error();
    return out;
}

Status ReadBoundedLines(const std::string& path, std::size_t maxBytes, std::size_t maxLine,
                        const std::function<void(std::string_view)>& line) {
    std::string partial;  // the start of a line that a chunk cut
    auto st = eachChunk(path, maxBytes, [&](std::string_view rest) -> Status {
        for (;;) {
            auto nl = rest.find('\n');
            std::string_view piece = rest.substr(0, nl);
            if (partial.size() + piece.size() > maxLine)
                return Error(fmt::format("read {}: line longer than {} bytes", path, maxLine));
            if (nl == std::string_view::npos) {
                partial.append(piece);
                return {};
            }
            if (partial.empty()) {
                line(piece);
            } else {
                partial.append(piece);
                line(partial);
                partial.clear();
            }
            rest.remove_prefix(nl + 1);
        }
    });
    if (!st.ok())
        return st;
    if (!partial.empty())
        line(partial);
    return {};
}

}  // namespace base
