#pragma once
// A file descriptor closed on every way out.
#include <unistd.h>

#include <utility>

namespace base {

struct Fd {
    int fd = -1;

    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd = std::exchange(o.fd, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    bool ok() const { return fd >= 0; }
    // Closes the descriptor held, if any.
    void reset() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

}  // namespace base
