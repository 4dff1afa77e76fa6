// The traceroute task over real child programs: a fake mtr script first on
// PATH for canned output, failures and hangs, and the real mtr across test
// namespaces joined by two routers.
#include "probe/net/trace.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "kit/kit.hpp"
#include "probe/core/command.hpp"
#include "probe/core/config.hpp"
#include "probe/net/egress.hpp"

using namespace std::chrono_literals;

namespace {

// Puts a directory first on PATH for one test and restores PATH afterwards.
struct FakeMtr {
    // Holds the fake mtr and the files it leaves behind: args with the arguments of the last
    // start, pid with its process number.
    kit::TempDir dir;
    std::string oldPath;
    // A script body gets a preamble that writes the args and pid files before anything else, so a
    // test can tell whether the program ran even if the body fails at once. An empty body writes
    // no program and only puts the empty directory on PATH.
    explicit FakeMtr(const std::string& body) {
        oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
        if (!body.empty()) {
            // printf repeats its format for each argument, which gives one argument per line. Both
            // files are opened with a plain >, so a second start overwrites what the first one
            // left.
            dir.write("mtr", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + dir.file("args") + "\necho $$ > " +
                                 dir.file("pid") + "\n" + body);
            ::chmod(dir.file("mtr").c_str(), 0755);
        }
        ::setenv("PATH", (dir.path() + ":" + oldPath).c_str(), 1);
    }
    ~FakeMtr() { ::setenv("PATH", oldPath.c_str(), 1); }
    std::string args() const { return dir.read("args"); }
    // Signal 0 delivers nothing and only asks whether the process exists. A zombie still exists,
    // so true means that the child was reaped as well as killed. The pid > 0 test matters because
    // atoi gives 0 for an empty file, and kill(0, 0) would address the test's own process group.
    bool childGone() const {
        auto pid = std::atoi(dir.read("pid").c_str());
        return pid > 0 && ::kill(pid, 0) != 0;
    }
};

// Builds the text of the args file for a given hop limit and host, so one string comparison pins
// the number, order and spelling of all eight arguments. The host comes eighth, which a script
// further down relies on when it reads $8.
std::string expectedArgs(int hops, const std::string& host) {
    return "--raw\n--udp\n--interval\n1\n--no-dns\n--max-ttl\n" + std::to_string(hops) + "\n" + host + "\n";
}

// Blocks until the trace is over. The background context neither expires nor gets cancelled, so
// only the program's own end or the limit inside RunTrace can finish it.
probe::TraceResult run(const std::string& host, std::int64_t hops, const probe::TraceProgress& p = nullptr) {
    httpc::Client locations(probe::egressClientOptions());
    return probe::RunTrace(base::Context::Background(), locations, host, hops, p);
}

}  // namespace

TEST(TraceLines, HopStatesFromRawLines) {
    struct Case {
        std::string name;
        std::vector<std::string> lines;
        int wantHighest;
        std::string wantIP;  // of hop 1
        // Whole milliseconds, from reply times given in microseconds: 10000, 20000 and 31000
        // average 20333, which reads as 20. A mean above zero but below 1 ms becomes 1, as 500
        // does, while a true 0 stays 0.
        std::int64_t wantMean;
        int wantResponses;
        std::string wantLocation;
    };
    // The position is taken before the kind and the value are judged, so "hh 1 ..." and "d 0 name"
    // still raise the highest position but leave the hop bare. The explicit length 14 keeps the
    // NUL byte and the x after it in the string; without it the text would stop at a valid
    // 10.0.0.1. Index 5 means hop 6, one past the limit of 5 used below.
    std::vector<Case> cases = {
        {"means", {"h 0 10.0.0.1", "p 0 10000", "p 0 20000", "p 0 31000"}, 1, "10.0.0.1", 20, 3, "局域网"},
        {"below one ms", {"p 0 500"}, 1, "", 1, 1, ""},
        {"zero stays zero", {"p 0 0"}, 1, "", 0, 1, ""},
        {"address changes keep the mean",
         {"h 0 10.0.0.1", "p 0 10000", "h 0 100.64.0.9", "p 0 20000"},
         1,
         "100.64.0.9",
         15,
         2,
         "运营商级NATIP地址"},
        {"unparsable address", {"h 0 not-an-ip", "h 2 300.1.1.1", std::string("h 0 10.0.0.1\0x", 14)}, 3, "", 0, 0, ""},
        {"two-letter kind", {"hh 1 10.0.0.1"}, 2, "", 0, 0, ""},
        {"other letter", {"d 0 name"}, 1, "", 0, 0, ""},
        {"short, negative and beyond the limit",
         {"h 0", "h -1 10.0.0.1", "h x 10.0.0.1", "h 5 10.0.0.1"},
         0,
         "",
         0,
         0,
         ""},
        {"canonical text", {"h 0 2001:DB8:0:0::1"}, 1, "2001:db8::1", 0, 0, ""},
        {"bad reply time", {"p 0 12ms"}, 1, "", 0, 0, ""},
    };
    httpc::Client locations(probe::egressClientOptions());
    for (const auto& c : cases) {
        std::map<int, probe::traceHopState> st;
        int highest = 0;
        // The lines of a case share one map and one highest position, so a later line builds on
        // the earlier ones, as the changed address with its kept mean needs.
        for (const auto& l : c.lines)
            probe::parseTraceLine(base::Context::Background(), locations, l, 5, st, highest);
        EXPECT_EQ(highest, c.wantHighest) << c.name;
        // The map is keyed by hop number from 1. Indexing creates an empty state when no line
        // reached hop 1, which is what the cases expecting empty values compare against.
        auto& h = st[1];
        EXPECT_EQ(h.IP, c.wantIP) << c.name;
        EXPECT_EQ(h.LatencyMS, c.wantMean) << c.name;
        EXPECT_EQ(h.Responses, c.wantResponses) << c.name;
        // rfind from position 0 is a prefix test. For the 2001: address only the canonical
        // spelling is pinned, and its location goes unchecked.
        if (c.wantIP.rfind("2001:", 0) != 0) {
            EXPECT_EQ(h.Location, c.wantLocation) << c.name;
        }
    }
}

// Unset hops are written as null and not as an empty array. The running, finished and error keys
// appear only when they hold something, and so do a hop's ip and location; latency_ms stays even
// at 0.
TEST(TraceJSON, EmptyAndFilled) {
    EXPECT_EQ(probe::ToJSON(probe::TraceResult{}).dump(), R"({"target":"","timestamp":"","tool":"","hops":null})");
    probe::TraceResult r;
    r.Target = "t";
    r.Tool = "mtr";
    r.Hops = std::vector<probe::TraceHop>{{1, "", "10.0.0.1", 3, "局域网"}, {2, "", "", 0, ""}};
    r.Finished = true;
    r.Error = "e";
    EXPECT_EQ(
        probe::ToJSON(r).dump(),
        R"({"target":"t","timestamp":"","tool":"mtr","hops":[{"hop":1,"ip":"10.0.0.1","latency_ms":3,"location":"局域网"},{"hop":2,"latency_ms":0}],"finished":true,"error":"e"})");
}

TEST(RunTrace, CannedOutputWithExactArguments) {
    FakeMtr fake(
        "echo 'h 0 192.168.1.1'\necho 'p 0 1500'\necho 'x 2 7'\necho '  h 1 100.64.3.4  '\n"
        "echo 'p 1 8000'\necho 'p 1 4000'\necho 'noise'\n");
    auto r = run("10.9.8.7", 7);
    EXPECT_EQ(fake.args(), expectedArgs(7, "10.9.8.7"));
    EXPECT_TRUE(r.Finished);
    EXPECT_FALSE(r.Running);
    EXPECT_EQ(r.Error, "");
    EXPECT_EQ(r.Tool, "mtr");
    EXPECT_EQ(r.Target, "10.9.8.7");
    EXPECT_EQ(
        probe::ToJSON(r)["hops"].dump(),
        R"([{"hop":1,"ip":"192.168.1.1","latency_ms":1,"location":"局域网"},{"hop":2,"ip":"100.64.3.4","latency_ms":6,"location":"运营商级NATIP地址"},{"hop":3,"latency_ms":0}])");
}

// mtr also reports the target at positions past it, and sends probes beyond
// it: the list ends at the first position that answered from the target.
TEST(RunTrace, EndsAtTheTargetsFirstPosition) {
    struct Case {
        std::string name, host, script, wantHops;
    };
    // In the first case position 3 answers from the target before position 2 does, yet the list
    // ends at 2: the lowest position decides, not the order of arrival. The IPv6 case compares
    // addresses and not text, as 0:0::1 and ::1 are the same. Without an answer from the target,
    // the list runs on to the highest position seen, with bare hops in the gaps.
    std::vector<Case> cases = {
        {"two hops away", "127.0.0.1",
         "echo 'h 0 10.0.0.1'\necho 'h 2 127.0.0.1'\necho 'x 3 1'\necho 'h 1 127.0.0.1'\necho 'p 1 2000'\n",
         R"([{"hop":1,"ip":"10.0.0.1","latency_ms":0,"location":"局域网"},{"hop":2,"ip":"127.0.0.1","latency_ms":2,"location":"局域网"}])"},
        {"next door, a probe past it unanswered", "127.0.0.1", "echo 'h 0 127.0.0.1'\necho 'x 1 1'\n",
         R"([{"hop":1,"ip":"127.0.0.1","latency_ms":0,"location":"局域网"}])"},
        {"IPv6 in another spelling", "::1", "echo 'h 0 0:0::1'\necho 'h 1 ::1'\n",
         R"([{"hop":1,"ip":"::1","latency_ms":0,"location":"局域网"}])"},
        {"the target never answers", "127.0.0.1", "echo 'h 0 10.0.0.1'\necho 'x 2 1'\n",
         R"([{"hop":1,"ip":"10.0.0.1","latency_ms":0,"location":"局域网"},{"hop":2,"latency_ms":0},{"hop":3,"latency_ms":0}])"},
    };
    for (const auto& c : cases) {
        // Lives for one pass of the loop, so PATH is restored before the next case puts its own
        // directory in front.
        FakeMtr fake(c.script);
        auto r = run(c.host, 5);
        EXPECT_EQ(r.Error, "") << c.name;
        EXPECT_EQ(probe::ToJSON(r)["hops"].dump(), c.wantHops) << c.name;
    }
}

TEST(RunTrace, HopLimitOutsideOneToThirtyIsTwenty) {
    FakeMtr fake("echo 'x 0 1'\n");
    // A value out of range is replaced and not clamped: 31 gives 20, not 30. One fake serves all
    // the runs, because each start rewrites the args file.
    for (auto [given, used] : std::vector<std::pair<std::int64_t, int>>{
             {0, 20}, {-3, 20}, {31, 20}, {1, 1}, {30, 30}, {12, 12}, {INT64_MAX, 20}}) {
        run("127.0.0.1", given);
        EXPECT_EQ(fake.args(), expectedArgs(used, "127.0.0.1")) << given;
    }
}

TEST(RunTrace, OnlyActivityLinesGiveBareHops) {
    // Index 2 makes the list three hops long, and hop 2 is filled in although no line named it.
    // Having seen a position is enough to avoid the error for nothing gathered.
    FakeMtr fake("echo 'x 0 1'\necho 'x 2 1'\n");
    auto r = run("127.0.0.1", 0);
    EXPECT_EQ(r.Error, "");
    EXPECT_EQ(probe::ToJSON(r)["hops"].dump(),
              R"([{"hop":1,"latency_ms":0},{"hop":2,"latency_ms":0},{"hop":3,"latency_ms":0}])");
}

TEST(RunTrace, Failures) {
    struct Case {
        std::string name, script, host, want;
        // Whether the program may run at all; false marks hosts that must be turned down before a
        // child is started.
        bool started;
    };
    // The first three cases give the order in which an error text is chosen: trimmed stderr, then
    // the exit status, then the message for a zero exit that yielded no position. A hop gathered
    // earlier does not hide a failing exit. Hosts with a leading hyphen end as failed lookups,
    // since mtr would read them as options.
    std::vector<Case> cases = {
        {"stderr", "echo 'h 0 10.0.0.1'\necho '  mtr: unable to get raw sockets.  ' >&2\nexit 1\n", "127.0.0.1",
         "mtr: unable to get raw sockets.", true},
        {"no stderr", "exit 3\n", "127.0.0.1", "exit status 3", true},
        {"nothing gathered", "echo 'garbage'\n", "127.0.0.1", "未采集到跳点，请确认容器具备 mtr 运行条件", true},
        {"empty host", "exit 0\n", "", "host required", false},
        {"hyphen host", "exit 0\n", "--report-wide", "dns: lookup --report-wide: no such host", false},
        {"hyphen ip", "exit 0\n", "-127.0.0.1", "dns: lookup -127.0.0.1: no such host", false},
    };
    for (const auto& c : cases) {
        FakeMtr fake(c.script);
        auto r = run(c.host, 5);
        EXPECT_EQ(r.Error, c.want) << c.name;
        EXPECT_TRUE(r.Finished) << c.name;
        // The preamble writes the args file first, so a file with content proves the start and an
        // empty read proves there was none.
        EXPECT_EQ(!fake.args().empty(), c.started) << c.name;
        if (!c.started) {
            EXPECT_FALSE(r.Hops) << c.name;
        }
    }
    {
        // The constructor leaves the old PATH behind the empty directory, where an installed mtr
        // could still be found. PATH is therefore cut down to the directory alone, and the
        // destructor brings the full value back.
        FakeMtr fake("");
        ::setenv("PATH", fake.dir.path().c_str(), 1);
        auto r = run("127.0.0.1", 5);
        EXPECT_EQ(r.Error, "mtr not installed");
        EXPECT_TRUE(r.Finished);
    }
}

TEST(RunTrace, NeverEndingProgramIsKilledAtTheLimit) {
    // exec lets sleep take over the shell's process, so the recorded pid is that of the program
    // that has to be killed.
    FakeMtr fake("echo 'h 0 10.0.0.1'\necho 'p 0 2000'\nexec sleep 100\n");
    auto t0 = std::chrono::steady_clock::now();
    auto r = run("127.0.0.1", 5);
    auto took = std::chrono::steady_clock::now() - t0;
    // The trace must wait out its limit of about ten seconds even though the output has gone
    // quiet, and must end long before the sleep of 100 seconds would. Reaching the limit is a
    // normal end: the error stays empty and the hops gathered so far are kept.
    EXPECT_GE(took, 9s);
    EXPECT_LT(took, 20s);
    EXPECT_EQ(r.Error, "");
    EXPECT_TRUE(r.Finished);
    ASSERT_TRUE(r.Hops);
    EXPECT_EQ((*r.Hops)[0].IP, "10.0.0.1");
    EXPECT_EQ((*r.Hops)[0].LatencyMS, 2);
    EXPECT_TRUE(fake.childGone());
}

TEST(RunTrace, ReportsAtMostEveryQuarterSecond) {
    // Sixty lines with 20 ms between them last at least 1.2 s, which leaves room for three or more
    // reports a quarter of a second apart.
    FakeMtr fake("i=0\nwhile [ $i -lt 60 ]; do echo \"p 0 $((i*1000))\"; i=$((i+1)); sleep 0.02; done\n");
    std::vector<std::chrono::steady_clock::time_point> at;
    std::vector<probe::TraceResult> seen;
    // Both vectors are filled without a lock and read once run has returned, so the callback must
    // not be called after that.
    auto r = run("127.0.0.1", 5, [&](const probe::TraceResult& s) {
        at.push_back(std::chrono::steady_clock::now());
        seen.push_back(s);
    });
    ASSERT_GE(at.size(), 3u);
    // The loop leaves out the gap before the last report, which is sent when the trace ends and
    // does not wait for the interval. The 5 ms below a quarter second is slack for timing.
    for (std::size_t i = 1; i + 1 < at.size(); ++i)
        EXPECT_GE(at[i] - at[i - 1], 245ms) << i;
    for (const auto& s : seen)
        EXPECT_TRUE(s.Running);
    // Apart from the two state flags, the last report must equal the final result, so lines that
    // arrived between two reports are not lost to the throttle.
    EXPECT_EQ(probe::ToJSON(seen.back()).dump(), [&] {
        auto last = r;
        last.Running = true;
        last.Finished = false;
        return probe::ToJSON(last).dump();
    }());
}

// A program that closes its output and lives on is still killed and reaped
// when its context ends, by its deadline or by a cancel.
TEST(RunCommand, ProgramThatClosesItsOutputStillEndsWithItsContext) {
    for (bool byCancel : {false, true}) {
        SCOPED_TRACE(byCancel ? "cancel" : "deadline");
        kit::TempDir dir;
        // The pid is written only after both outputs are closed, so a filled pid file tells the
        // canceller that the caller can see the end of both pipes. The exec keeps that pid for
        // sleep.
        dir.write("quiet", "#!/bin/sh\necho one\necho two >&2\nexec >&- 2>&-\necho $$ > " + dir.file("pid") +
                               "\nexec sleep 20\n");
        ::chmod(dir.file("quiet").c_str(), 0755);
        auto [ctx, cancel] = byCancel ? base::WithCancel(base::Context::Background())
                                      : base::WithTimeout(base::Context::Background(), 1s);
        std::thread canceller;
        // The thread gets its own copy of the cancel function through an init capture, as C++17
        // does not allow a lambda to capture a structured binding directly.
        if (byCancel)
            canceller = std::thread([&, cancel = cancel] {
                kit::Eventually([&] { return !dir.read("pid").empty(); }, 5s);
                // Long enough for the caller to have seen both pipes close.
                std::this_thread::sleep_for(300ms);
                cancel();
            });
        std::vector<std::string> lines;
        auto end = probe::runCommand(ctx, dir.file("quiet"), {}, [&](std::string_view l) { lines.emplace_back(l); });
        // Joined before the first ASSERT, which returns from the test when it fails; destroying a
        // thread that is still joinable would terminate the whole process.
        if (canceller.joinable())
            canceller.join();
        cancel();
        ASSERT_TRUE(end.ok()) << end.error().text();
        // Standard output arrives as lines without their newline, while stderr is kept as raw text
        // with it.
        EXPECT_EQ(lines, std::vector<std::string>{"one"});
        EXPECT_EQ(end->stderrText, "two\n");
        EXPECT_TRUE(end->killed);
        EXPECT_TRUE(WIFSIGNALED(end->waitStatus));
        auto pid = std::atoi(dir.read("pid").c_str());
        ASSERT_GT(pid, 0);
        EXPECT_NE(::kill(pid, 0), 0);  // reaped, not a zombie
    }
}

// The server keeps SIGINT and SIGTERM blocked for its signal watcher; the
// programs it starts must not inherit that.
TEST(RunCommand, ProgramStartsWithNoSignalBlocked) {
    // A signal mask passes through both fork and exec, so a child started from a thread with
    // blocked signals keeps them blocked unless the mask is cleared in between. The test blocks
    // two signals in its own thread to set up that situation.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
    std::vector<std::string> lines;
    // /proc/self is the process that opens it, so grep reports the mask it was itself started
    // with.
    auto end = probe::runCommand(base::Context::Background(), "grep", {"SigBlk", "/proc/self/status"},
                                 [&](std::string_view l) { lines.emplace_back(l); });
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // The old mask is already back by now, because a failed ASSERT leaves the test at once and
    // would keep the signals blocked for the tests that follow.
    ASSERT_TRUE(end.ok()) << end.error().text();
    ASSERT_EQ(lines.size(), 1u);
    // The mask is a hexadecimal number with one bit per signal, signal n at bit n-1. Inherited
    // SIGINT (2) and SIGTERM (15) would show as 0000000000004002.
    EXPECT_EQ(lines[0], "SigBlk:\t0000000000000000") << lines[0];
}

namespace {

// The trace task and its owner: the tasks its traces run on, the lifetime
// that ends them and the client of the hops' locations.
struct TraceTask : ::testing::Test {
    httpc::Client locations{probe::egressClientOptions()};
    base::TaskGroup tasks;
    std::pair<base::ContextPtr, base::CancelFunc> lifetime = base::WithCancel(base::Context::Background());
    // Built from the three members above, so it has to stay declared after them: members are
    // constructed in this order and destroyed in reverse.
    probe::traceTaskState trace{tasks, lifetime.first, locations};
    // The owner's end: its lifetime, then every trace it started.
    void close() {
        // The cancel comes before the wait; the other way round, Wait would sit until a running
        // trace had reached its own end.
        lifetime.second();
        tasks.Wait();
    }
    // Also runs after a test that has called close itself, so closing twice has to work.
    void TearDown() override { close(); }
    bool finished() { return trace.get().Finished; }
};

}  // namespace

TEST_F(TraceTask, EmptyBeforeAnyTrace) {
    EXPECT_EQ(probe::ToJSON(trace.get()).dump(), R"({"target":"","timestamp":"","tool":"","hops":null})");
}

// The script reads the host from $8 and writes its pid to a file named after it, since the second
// run overwrites the shared pid file. The second target reports a hop at once and finishes after
// 0.6 s with a reply of 3 ms.
TEST_F(TraceTask, NewTraceSupersedesTheRunningOne) {
    // The first target keeps reporting until killed; the second ends soon.
    FakeMtr fake(
        "echo $$ > "
        "\"$(dirname \"$0\")/pid-$8\"\n"
        "if [ \"$8\" = 127.0.0.1 ]; then while :; do echo 'h 0 10.1.1.1'; sleep 0.05; done; fi\n"
        "echo 'h 0 10.2.2.2'\nsleep 0.6\necho 'p 0 3000'\n");
    auto first = trace.start("127.0.0.1", 3);
    EXPECT_TRUE(first.Running);
    ASSERT_TRUE(kit::Eventually([&] { return trace.get().Hops.has_value(); }, 5s));
    auto second = trace.start("127.0.0.2", 3);
    EXPECT_EQ(second.Target, "127.0.0.2");
    EXPECT_TRUE(second.Running);
    // The state returned for the new trace starts bare, with none of the hops the old one had
    // gathered.
    EXPECT_FALSE(second.Hops);
    // Watches for up to a second, longer than the second program runs, so that a late line from
    // the first one would show up as its target or as 10.1.1.1.
    for (int i = 0; i < 20 && !finished(); ++i) {
        auto s = trace.get();
        EXPECT_EQ(s.Target, "127.0.0.2");
        if (s.Hops) {
            EXPECT_EQ((*s.Hops)[0].IP, "10.2.2.2");
        }
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(kit::Eventually([&] { return finished(); }, 5s));
    auto end = trace.get();
    EXPECT_EQ(end.Target, "127.0.0.2");
    EXPECT_EQ(end.Error, "");
    EXPECT_EQ((*end.Hops)[0].LatencyMS, 3);
    auto oldPid = std::atoi(fake.dir.read("pid-127.0.0.1").c_str());
    ASSERT_GT(oldPid, 0);
    EXPECT_TRUE(kit::Eventually([&] { return ::kill(oldPid, 0) != 0; }, 2s));
    // The superseded run's end did not clear the current run's cancel function.
    auto third = trace.start("127.0.0.1", 3);
    ASSERT_TRUE(kit::Eventually([&] { return trace.get().Hops.has_value(); }, 5s));
    std::this_thread::sleep_for(100ms);
    // The third trace loops without end, so finishing within five seconds with the other target
    // means that this start took over from it.
    trace.start("127.0.0.2", 3);
    ASSERT_TRUE(kit::Eventually([&] { return finished(); }, 5s));
    EXPECT_EQ(trace.get().Target, "127.0.0.2");
}

TEST_F(TraceTask, CloseEndsTheRunningTrace) {
    FakeMtr fake("echo 'h 0 10.0.0.1'\nexec sleep 100\n");
    trace.start("127.0.0.1", 3);
    ASSERT_TRUE(kit::Eventually([&] { return trace.get().Hops.has_value(); }, 5s));
    auto t0 = std::chrono::steady_clock::now();
    // Returns only after the trace has ended, so the time measured below includes killing the
    // program; three seconds is well under the limit a trace would otherwise run to.
    close();
    ASSERT_TRUE(kit::Eventually([&] { return finished(); }, 3s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    auto s = trace.get();
    // Being cancelled is not reported as an error, and the hops found before it stay in the
    // result.
    EXPECT_EQ(s.Error, "");
    EXPECT_FALSE(s.Running);
    EXPECT_EQ((*s.Hops)[0].IP, "10.0.0.1");
    EXPECT_TRUE(kit::Eventually([&] { return fake.childGone(); }, 2s));
}

// The real mtr from this namespace through two routers: hop 1 and 3 private,
// hop 2 in the carrier-grade NAT range. Each list ends at the target, however
// many positions mtr's probes reached past it.
TEST(RealMtr, ThroughTwoRoutersEndsAtTheTarget) {
    kit::Netns r1("vtrr1"), r2("vtrr2"), far("vtrfar");
    // Three links form the chain: this namespace to r1, r1 to r2, r2 to far. trsrc0 stays on the
    // test's side, where Sh gives it an address.
    kit::Veth("trsrc0", "", "trsrc1", r1.name());
    kit::Veth("trmid0", r1.name(), "trmid1", r2.name());
    kit::Veth("trdst0", r2.name(), "trdst1", far.name());
    ASSERT_EQ(kit::Sh("ip addr add 10.77.1.1/24 dev trsrc0 && ip link set trsrc0 up && "
                      "ip route add default via 10.77.1.2"),
              0);
    ASSERT_EQ(r1.sh("ip link set lo up && ip addr add 10.77.1.2/24 dev trsrc1 && ip link set trsrc1 up && "
                    "ip addr add 100.64.7.1/24 dev trmid0 && ip link set trmid0 up && "
                    "ip route add default via 100.64.7.2 && sysctl -qw net.ipv4.ip_forward=1"),
              0);
    ASSERT_EQ(r2.sh("ip link set lo up && ip addr add 100.64.7.2/24 dev trmid1 && ip link set trmid1 up && "
                    "ip addr add 10.77.3.1/24 dev trdst0 && ip link set trdst0 up && "
                    "ip route add default via 100.64.7.1 && sysctl -qw net.ipv4.ip_forward=1"),
              0);
    ASSERT_EQ(far.sh("ip link set lo up && ip addr add 10.77.3.2/24 dev trdst1 && ip link set trdst1 up && "
                     "ip route add default via 10.77.3.1"),
              0);
    // Each address is the one on the side facing the source, from which that hop answers. Entry t
    // serves as the target of trace t and as the last hop expected in it.
    const std::vector<std::pair<std::string, std::string>> path = {
        {"10.77.1.2", "局域网"}, {"100.64.7.2", "运营商级NATIP地址"}, {"10.77.3.2", "局域网"}};
    // One trace to each hop of the path, all at once: each takes mtr's ten seconds.
    std::vector<probe::TraceResult> got(path.size());
    {
        // The result vector has its full size before the threads start, so each writes its own
        // element and needs no lock. The index is captured by value because the loop goes on
        // changing it.
        std::vector<std::thread> traces;
        for (std::size_t t = 0; t < path.size(); ++t)
            traces.emplace_back([&, t] { got[t] = run(path[t].first, 6); });
        for (auto& t : traces)
            t.join();
    }
    for (std::size_t t = 0; t < path.size(); ++t) {
        const auto& r = got[t];
        SCOPED_TRACE(path[t].first + ": " + probe::ToJSON(r).dump());
        EXPECT_EQ(r.Error, "");
        EXPECT_TRUE(r.Finished);
        ASSERT_TRUE(r.Hops);
        // The trace to entry t must have t + 1 hops, so even the farthest target gives 3 although
        // the limit is 6.
        ASSERT_EQ(r.Hops->size(), t + 1);
        for (std::size_t i = 0; i <= t; ++i) {
            EXPECT_EQ((*r.Hops)[i].Hop, static_cast<int>(i + 1));
            EXPECT_EQ((*r.Hops)[i].IP, path[i].first);
            EXPECT_EQ((*r.Hops)[i].Location, path[i].second);
            EXPECT_GE((*r.Hops)[i].LatencyMS, 0);
            EXPECT_LT((*r.Hops)[i].LatencyMS, 1000);
        }
    }
}
