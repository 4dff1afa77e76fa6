// The trace program as the server binary starts it: a fake mtr first on
// PATH shows what the child inherits and that nothing it forks outlives it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "kit/kit.hpp"

using namespace kit;

namespace {

// A fake mtr in a directory of its own, put first on the server's PATH; it
// writes into that directory.
struct FakeTrace {
    TempDir dir;
    explicit FakeTrace(const std::string& body, const std::string& shell = "/bin/sh") {
        dir.write("bin/mtr", "#!" + shell + "\nD='" + dir.path() + "'\n" + body);
        ::chmod(dir.file("bin/mtr").c_str(), 0755);
    }
    std::map<std::string, std::string> env() const {
        const char* path = std::getenv("PATH");
        return {{"PATH", dir.file("bin") + ":" + (path ? path : "/usr/bin:/bin")}};
    }
    std::string read(const std::string& name) { return dir.read(name); }
};

bool gone(int pid) {
    if (pid <= 0)
        return false;
    if (::kill(pid, 0) != 0 && errno == ESRCH)
        return true;
    // Ended and not yet reaped by whoever inherited it.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool traceFinished(ServerProc& s) {
    auto r = s.get("/api/v1/diagnostics/trace");
    return r.ok() && r->body.find("\"finished\":true") != std::string::npos;
}

void startTrace(ServerProc& s, const std::string& host) {
    auto r = s.request({.method = "POST", .target = "/api/v1/diagnostics/trace?host=" + host});
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->status, 200) << r->body;
}

}  // namespace

// The trace program lists its own descriptors (a shell would add its own).
TEST(TraceChild, HoldsNoneOfTheServersDescriptors) {
    FakeTrace fake(
        "import os\n"
        "fds = {}\n"
        "for n in os.listdir('/proc/self/fd'):\n"
        "    try:\n"
        "        fds[int(n)] = os.readlink('/proc/self/fd/' + n)\n"
        "    except OSError:\n"
        "        pass  # the listing's own, closed by now\n"
        "with open(D + '/fds', 'w') as f:\n"
        "    for n, t in sorted(fds.items()):\n"
        "        f.write('%d -> %s\\n' % (n, t))\n"
        "print('h 0 127.0.0.1')\nprint('p 0 1000')\n",
        "/usr/bin/python3");
    ServerProc s(ServerProc::Options{.env = fake.env()});
    // Open connections of other clients, as a trace would meet them.
    std::vector<std::unique_ptr<RawConn>> others;
    for (int i = 0; i < 4; ++i)
        others.push_back(std::make_unique<RawConn>("127.0.0.1", s.port()));
    ASSERT_TRUE(others.back()->send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_FALSE(others.back()->readUntil("\r\n\r\n", 5s).empty());
    startTrace(s, "127.0.0.1");
    ASSERT_TRUE(Eventually([&] { return traceFinished(s); }, 15s)) << s.proc().output();

    std::istringstream fds(fake.read("fds"));
    std::string line;
    std::map<int, std::string> targets;
    while (std::getline(fds, line)) {
        auto arrow = line.find(" -> ");
        if (arrow != std::string::npos)
            targets[std::atoi(line.substr(0, arrow).c_str())] = line.substr(arrow + 4);
    }
    ASSERT_GE(targets.size(), 3u) << fake.read("fds");
    for (const auto& [fd, target] : targets) {
        if (fd <= 2)
            continue;
        // Beyond its three, whatever it holds came from the server.
        ADD_FAILURE() << fd << " -> " << target;
    }
}

// Each fake leaves a sleeper of its own behind and notes its pid.
TEST(TraceChild, NothingItForksOutlivesTheTrace) {
    const std::string sleeper = "sleep 1000 </dev/null >/dev/null 2>&1 &\necho $! > \"$D/sleeper-$8\"\n";
    struct Case {
        std::string name;
        std::string rest;  // after the sleeper is started
        std::string end;   // "exit", "limit", "replaced", "shutdown"
    };
    const std::vector<Case> cases = {
        {"exits at once", "echo 'x 0 1'\n", "exit"},
        {"cut at the limit", "echo 'x 0 1'\nexec sleep 1000\n", "limit"},
        {"replaced by a new trace", "echo 'x 0 1'\nexec sleep 1000\n", "replaced"},
        {"server shut down", "echo 'x 0 1'\nexec sleep 1000\n", "shutdown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTrace fake(sleeper + c.rest);
        ServerProc s(ServerProc::Options{.env = fake.env()});
        startTrace(s, "127.0.0.1");
        int pid = 0;
        ASSERT_TRUE(Eventually(
            [&] {
                pid = std::atoi(fake.read("sleeper-127.0.0.1").c_str());
                return pid > 0;
            },
            10s));
        if (c.end == "exit" || c.end == "limit") {
            ASSERT_TRUE(Eventually([&] { return traceFinished(s); }, 20s)) << s.proc().output();
        } else if (c.end == "replaced") {
            startTrace(s, "localhost");
            ASSERT_TRUE(Eventually([&] { return std::atoi(fake.read("sleeper-localhost").c_str()) > 0; }, 10s));
        } else {
            s.proc().signal(SIGTERM);
            EXPECT_EQ(s.proc().wait(15s), 0) << s.proc().output();
        }
        EXPECT_TRUE(Eventually([&] { return gone(pid); }, 5s)) << "sleeper " << pid << " left behind";
        if (c.end == "replaced") {
            // The new trace's own ends with the server.
            int next = std::atoi(fake.read("sleeper-localhost").c_str());
            s.proc().signal(SIGTERM);
            EXPECT_EQ(s.proc().wait(15s), 0) << s.proc().output();
            EXPECT_TRUE(Eventually([&] { return gone(next); }, 5s)) << "sleeper " << next << " left behind";
            if (!gone(next))
                ::kill(next, SIGKILL);
        }
        if (!gone(pid))
            ::kill(pid, SIGKILL);
    }
}
