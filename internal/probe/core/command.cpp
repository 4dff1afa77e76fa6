#include "probe/core/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/fd.hpp"

extern char** environ;

namespace probe {

namespace {

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

base::Error sysError(const std::string& what, int err) {
    return base::Error(what + ": " + std::strerror(err));
}

// A descriptor that turns readable when the child has exited, left unreaped
// so that a kill can never reach a reused pid. A pidfd where the kernel has
// them; otherwise an eventfd written by a thread asleep in waitid(WNOWAIT),
// joined by the destructor once the child is reaped.
class ExitWatch {
public:
    explicit ExitWatch(pid_t pid) {
        // Through syscall(): the libc wrapper is newer than some of the libcs we build on.
        fd_.fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd_.fd >= 0)
            return;
        fd_.fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd_.fd < 0)
            return;
        waiter_ = std::thread([pid, fd = fd_.fd] {
            siginfo_t info{};
            while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
            }
            std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
        });
    }
    ExitWatch(const ExitWatch&) = delete;
    ExitWatch& operator=(const ExitWatch&) = delete;
    // Only after the child is reaped, so the waiter has returned or will at once.
    ~ExitWatch() {
        if (waiter_.joinable())
            waiter_.join();
    }
    // -1 when neither could be made: the output's end then stands for the exit.
    int fd() const { return fd_.fd; }

private:
    base::Fd fd_;
    std::thread waiter_;
};

}  // namespace

std::optional<std::string> lookPath(const std::string& program) {
    if (program.empty())
        return std::nullopt;
    if (program.find('/') != std::string::npos)
        return isExecutableFile(program) ? std::optional<std::string>(program) : std::nullopt;
    const char* env = std::getenv("PATH");
    std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    for (;;) {
        auto end = path.find(':', start);
        std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (dir.empty())
            dir = ".";
        std::string full = dir + "/" + program;
        if (isExecutableFile(full))
            return full;
        if (end == std::string::npos)
            return std::nullopt;
        start = end + 1;
    }
}

bool CommandEnd::ok() const {
    return !killed && WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0;
}

std::string CommandEnd::failureText() const {
    if (WIFSIGNALED(waitStatus))
        return std::string("signal: ") + ::strsignal(WTERMSIG(waitStatus));
    return "exit status " + std::to_string(WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1);
}

base::Result<CommandEnd> runCommand(const base::ContextPtr& ctx, const std::string& program,
                                    const std::vector<std::string>& args,
                                    const std::function<void(std::string_view)>& onLine, const CommandOptions& opts) {
    auto full = lookPath(program);
    if (!full)
        return base::Error("exec: \"" + program + "\": executable file not found in $PATH");
    int outp[2], errp[2] = {-1, -1};
    if (::pipe2(outp, O_CLOEXEC) != 0)
        return sysError("pipe", errno);
    base::Fd outR(outp[0]), outW(outp[1]), errR, errW;
    if (opts.stderrCap > 0) {
        if (::pipe2(errp, O_CLOEXEC) != 0)
            return sysError("pipe", errno);
        errR.fd = errp[0];
        errW.fd = errp[1];
    }
    base::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.fd < 0)
        return sysError("eventfd", errno);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, outW.fd, STDOUT_FILENO);
    if (errW.fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, errW.fd, STDERR_FILENO);
    else
        posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Our own descriptors are all close-on-exec; this also covers a library's
    // that is not, so the program holds nothing of the server (its listener).
    posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The server blocks SIGINT and SIGTERM for its signal watcher; a child
    // starts with them open, so it ends on them as programs do.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // A group of its own, so that what it forks ends with it.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, full->c_str(), &fa, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    outW.reset();
    errW.reset();
    if (rc != 0)
        return sysError("fork/exec " + *full, rc);

    CommandEnd end;
    int wakeFd = wake.fd;
    auto hook = ctx->OnCancel([wakeFd] {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
    });
    bool killed = false;
    // The child is not reaped before the call ends, so its pid still names
    // its group: the kill cannot reach another process's.
    auto killGroup = [pid] { ::kill(-pid, SIGKILL); };
    auto killChild = [&] {
        if (!killed)
            killGroup();
        killed = true;
    };
    ExitWatch exitWatch(pid);
    bool exited = exitWatch.fd() < 0;
    std::string pending;
    std::size_t outBytes = 0;
    char buf[4096];
    // A program that closes its output may live on: its exit is awaited in the
    // same poll, so the context still kills it.
    while (outR.fd >= 0 || errR.fd >= 0 || !exited) {
        pollfd p[4];
        int n = 0;
        int outIdx = -1, errIdx = -1, exitIdx = -1;
        if (outR.fd >= 0) {
            outIdx = n;
            p[n++] = {outR.fd, POLLIN, 0};
        }
        if (errR.fd >= 0) {
            errIdx = n;
            p[n++] = {errR.fd, POLLIN, 0};
        }
        int wakeIdx = -1;
        if (!killed) {
            wakeIdx = n;
            p[n++] = {wake.fd, POLLIN, 0};
        }
        if (!exited) {
            exitIdx = n;
            p[n++] = {exitWatch.fd(), POLLIN, 0};
        }
        // Once killed, a descendant that still holds a pipe gets a short grace only.
        int r = ::poll(p, static_cast<nfds_t>(n), killed ? 1000 : -1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            killChild();
            break;
        }
        if (wakeIdx >= 0 && p[wakeIdx].revents) {
            end.killed = true;
            killChild();
        }
        if (exitIdx >= 0 && p[exitIdx].revents) {
            exited = true;
            // What it left behind ends with it, and with that the pipes it holds.
            killGroup();
        }
        if (outIdx >= 0 && p[outIdx].revents) {
            ssize_t got = ::read(outR.fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                outR.reset();
            } else {
                auto take = static_cast<std::size_t>(got);
                if (outBytes + take > opts.stdoutCap) {
                    take = opts.stdoutCap - outBytes;
                    killChild();
                }
                outBytes += take;
                pending.append(buf, take);
                std::size_t from = 0;
                for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', from)) {
                    onLine(std::string_view(pending).substr(from, nl - from));
                    from = nl + 1;
                }
                pending.erase(0, from);
                if (outBytes >= opts.stdoutCap)
                    outR.reset();
            }
        }
        if (errIdx >= 0 && p[errIdx].revents) {
            ssize_t got = ::read(errR.fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                errR.reset();
            } else if (end.stderrText.size() < opts.stderrCap) {
                end.stderrText.append(buf,
                                      std::min(static_cast<std::size_t>(got), opts.stderrCap - end.stderrText.size()));
            }
        }
    }
    if (!pending.empty())
        onLine(pending);
    hook.reset();
    killGroup();
    // Exited with its output closed, or killed and given its grace: reap it.
    while (::waitpid(pid, &end.waitStatus, 0) < 0 && errno == EINTR) {
    }
    return end;
}

}  // namespace probe
