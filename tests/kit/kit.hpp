#pragma once
// What every test reuses: temporary directories, the built binaries started as
// a user starts them, a small HTTP client, fake HTTP servers on loopback and
// extra network namespaces with veth links.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/httpd.hpp"

namespace kit {

using namespace std::chrono_literals;

std::string ServerBin();
std::string PortferryBin();
std::string SourceDir();

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& rel) const { return path_ + "/" + rel; }
    void write(const std::string& rel, const std::string& content) const;  // makes parent dirs
    std::string read(const std::string& rel) const;                        // empty when missing
    bool exists(const std::string& rel) const;

private:
    std::string path_;
};

// A small tmpfs of its own, mounted in the test's private mount namespace:
// fill takes every free page, so each write of new data fails with "no space
// left on device" until drain gives them back. Unmounted when it goes.
class SmallFS {
public:
    explicit SmallFS(std::size_t bytes = 512 * 1024);
    ~SmallFS();
    SmallFS(const SmallFS&) = delete;
    SmallFS& operator=(const SmallFS&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& rel) const { return path_ + "/" + rel; }
    void fill() const;
    void drain() const;

private:
    TempDir dir_;  // holds the mount point
    std::string path_;
};

// A TCP port that was free a moment ago on 127.0.0.1.
int FreePort();
// The same on [::1]: a port free on 127.0.0.1 may be bound on [::1].
int FreePort6();

// A listening TCP socket on 127.0.0.1 that never accepts: connections
// complete in the kernel's queue (up to backlog) and then hear nothing.
// Throws when the socket cannot be set up.
class SilentListener {
public:
    explicit SilentListener(int backlog = 16);
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Runs a shell command; returns its exit status.
int Sh(const std::string& cmd);
// Runs a shell command and returns what it printed on standard output.
std::string ShOut(const std::string& cmd);

struct HttpResponse {
    int status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    std::string header(const std::string& name) const;
};

struct HttpRequest {
    std::string method = "GET";
    std::string target = "/";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds timeout = 15000ms;
};

// One request on a fresh connection to host:port (IPv4 or bracketed IPv6).
base::Result<HttpResponse> Http(const std::string& hostport, const HttpRequest& req);
base::Result<HttpResponse> Get(const std::string& hostport, const std::string& target);

// A plain TCP connection for tests that speak partial or odd HTTP.
class RawConn {
public:
    RawConn(const std::string& host, int port);
    ~RawConn();
    bool connected() const { return fd_ >= 0; }
    bool send(const std::string& data);
    // Reads until the peer closes or the time runs out.
    std::string readUntilClose(std::chrono::milliseconds max);
    // Reads until text appears or the time runs out.
    std::string readUntil(const std::string& text, std::chrono::milliseconds max);
    // True when the peer closed (or reset) within max.
    bool closedWithin(std::chrono::milliseconds max);
    void close();

private:
    int fd_ = -1;
    std::string pending_;
};

class Process {
public:
    struct Options {
        std::vector<std::string> args;           // args[0] is the program
        std::map<std::string, std::string> env;  // added to (or, with an empty value, removed from) the environment
        bool cleanEnv = false;                   // start from an empty environment plus PATH
        std::string cwd;
        std::string netns;  // run inside this `ip netns`
    };
    explicit Process(const Options& opts);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    int pid() const { return pid_; }
    bool running();
    void signal(int sig);
    // Exit code (or 128+signal) when the process ended within max; -1 otherwise.
    int wait(std::chrono::milliseconds max);
    // Standard output and standard error, interleaved as written.
    std::string output() const;
    bool waitForOutput(const std::string& text, std::chrono::milliseconds max) const;

private:
    int pid_ = -1;
    int status_ = -1;
    std::string logPath_;
    std::unique_ptr<TempDir> logDir_;
};

// The built server in a working directory of its own with web/ and data/.
class ServerProc {
public:
    struct Options {
        std::map<std::string, std::string> env;
        bool makeWeb = true;
        bool waitReady = true;  // wait until /healthz answers
        std::string netns;
    };
    explicit ServerProc(const Options& opts);
    ServerProc() : ServerProc(Options{}) {}
    TempDir& dir() { return dir_; }
    Process& proc() { return *proc_; }
    int port() const { return port_; }
    std::string hostport() const { return "127.0.0.1:" + std::to_string(port_); }
    base::Result<HttpResponse> get(const std::string& target) { return Get(hostport(), target); }
    base::Result<HttpResponse> request(HttpRequest r) { return Http(hostport(), r); }

private:
    TempDir dir_;
    int port_ = 0;
    std::unique_ptr<Process> proc_;
};

// One request to the server; a failed exchange is a test failure and an
// empty answer.
HttpResponse Call(ServerProc& s, const std::string& method, const std::string& target, const std::string& body = "");

// A fake outside service: an HTTP server on loopback in this process.
class FakeHttp {
public:
    explicit FakeHttp(httpd::Handler h, const std::string& address = "127.0.0.1");
    // Serves router as the server program does: its inline routes run on the
    // connection's thread. The router must outlive this.
    explicit FakeHttp(const httpd::Router& router, const std::string& address = "127.0.0.1");
    ~FakeHttp();
    int port() const { return port_; }
    std::string url(const std::string& path = "/") const;

private:
    void start(httpd::ServerOptions o, httpd::Handler h);
    std::unique_ptr<httpd::Server> srv_;
    std::thread thread_;
    int port_ = 0;
    std::string address_;
};

// A network namespace made for one test and removed after it; its name is the
// given one with this process id appended.
class Netns {
public:
    explicit Netns(const std::string& name);
    ~Netns();
    const std::string& name() const { return name_; }
    // Runs a shell command inside the namespace.
    int sh(const std::string& cmd) const;
    std::string shOut(const std::string& cmd) const;

private:
    std::string name_;
};

// A veth pair: end a in namespace nsA, end b in nsB ("" is this test's own namespace).
void Veth(const std::string& a, const std::string& nsA, const std::string& b, const std::string& nsB);

// eth0 here with the given MAC and no address, its peer enp9s0 in far as
// <net>.2/24 with a fixed neighbour entry for <net>.1: IPv6 off on both, the
// link carries only what a test sends to <net>.1 from far. False when a step
// failed.
bool SilentEth0(const Netns& far, const std::string& net, const std::string& mac);

// Sends count UDP datagrams of size bytes to an IPv4 address (port 9) from
// inside the namespace of that full name; only the sending thread enters it.
bool SendUDPFrom(const std::string& netns, const std::string& to, int count, std::size_t size);

// A small pattern match for log lines and answers: '#' is one digit, '*' any
// run of characters, every other character itself.
bool Like(std::string_view text, std::string_view pattern);
// Like, anywhere in text.
bool ContainsLike(std::string_view text, std::string_view pattern);

// Polls cond every 20 ms until it holds or max runs out.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds max);

// A numeric field of /proc/<pid>/status ("Threads"; "VmRSS", "VmHWM" in
// KiB), or -1.
long ProcStatus(int pid, const std::string& field);

// Runs fn on a thread of its own; true when fn returned without ever waiting
// to read the FIFO at fifo. When fn is found waiting in that open, the FIFO is
// opened for writing and closed, so fn reads an empty file and returns, and the
// answer is false.
bool ReturnsWithoutOpeningFIFO(const std::string& fifo, const std::function<void()>& fn);

}  // namespace kit
