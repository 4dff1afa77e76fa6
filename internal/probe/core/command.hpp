#pragma once
// Child programs started from an argument list (never through a shell), looked
// up on the search path, their output read while they run through a byte cap,
// and killed and reaped when their context ends, so none outlives its caller.
// Each runs in a process group of its own that ends with the call, so nothing
// it forks outlives it either, and it inherits no descriptor but its three.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace probe {

// The full path of program on PATH (or program itself when it holds a "/");
// none when no executable file of that name is found.
std::optional<std::string> lookPath(const std::string& program);

struct CommandOptions {
    std::size_t stdoutCap = 1u << 20;   // bytes of standard output read at most
    std::size_t stderrCap = 64u << 10;  // bytes of standard error kept at most; 0 sends it to /dev/null
};

struct CommandEnd {
    int waitStatus = 0;      // as waitpid gives it
    bool killed = false;     // killed because the context ended
    std::string stderrText;  // up to the cap
    // Exit 0 and not killed.
    bool ok() const;
    // "exit status N" or "signal: killed" style text of a failure.
    std::string failureText() const;
};

// Starts program with args, hands every standard-output line (without its
// newline) to onLine as it arrives and returns once the program has ended and
// been reaped. The program is killed when ctx ends or when its output passes
// the cap. An error only when it could not be started.
base::Result<CommandEnd> runCommand(const base::ContextPtr& ctx, const std::string& program,
                                    const std::vector<std::string>& args,
                                    const std::function<void(std::string_view)>& onLine,
                                    const CommandOptions& opts = {});

}  // namespace probe
