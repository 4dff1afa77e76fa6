#pragma once
// Sends this process's log lines to a file of its own while in scope, so a
// test can read exactly what was logged.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "kit/kit.hpp"
#include "logger/logger.hpp"

namespace kit {

class LogCapture {
public:
    LogCapture() {
        fd_ = ::open(dir_.file("log.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        logger::InitFd(fd_);
    }
    ~LogCapture() {
        logger::InitFd(1);
        ::close(fd_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string text() const { return dir_.read("log.txt"); }

private:
    TempDir dir_;
    int fd_ = -1;
};

}  // namespace kit
