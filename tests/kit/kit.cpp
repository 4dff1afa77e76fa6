/*
 * Supplies tests with resources tied to object lifetime (directories, small file systems,
 * listeners, child processes, network namespaces) and with helpers to talk to them and wait on
 * them. Http and RawConn share one dialer and one deadline-bound read function. ServerProc
 * combines a free port, a temporary directory and a Process, then polls over HTTP until the server
 * is up. Process sends its child's output to a log file, which the waiting methods read again on
 * each poll. The mount and namespace helpers need the matching system privileges.
 */
#include "kit/kit.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace kit {

namespace fs = std::filesystem;

std::string ServerBin() {
    return VANTORO_SERVER_BIN;
}
std::string PortferryBin() {
    return VANTORO_PORTFERRY_BIN;
}
std::string SourceDir() {
    return VANTORO_SOURCE_DIR;
}

TempDir::TempDir() {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer that holds the
    // full path.
    std::string tmpl = (fs::temp_directory_path() / "vantoro-test-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    if (!p)
        throw std::runtime_error("mkdtemp failed");
    path_ = p;
}

TempDir::~TempDir() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// The mount point lies inside dir_, so dir_ must be constructed before path_. A size of 1048576
// bytes gives the options "size=1048576,mode=0755".
SmallFS::SmallFS(std::size_t bytes) : path_(dir_.file("fs")) {
    fs::create_directories(path_);
    std::string opts = fmt::format("size={},mode=0755", bytes);
    if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0)
        throw std::runtime_error(std::string("mount tmpfs: ") + std::strerror(errno));
}

// This body runs before the members are destroyed, so the tmpfs is detached by the time dir_
// removes its tree. MNT_DETACH works even while files on it are still open.
SmallFS::~SmallFS() {
    ::umount2(path_.c_str(), MNT_DETACH);
}

void SmallFS::fill() const {
    int fd = ::open(file("filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error(std::string("open filler: ") + std::strerror(errno));
    // Big pieces first, then single bytes for the last partly used page.
    static const std::string chunk(64 * 1024, 'x');
    // Each size repeats until write returns no progress, which on a full tmpfs is ENOSPC, and then
    // the next smaller size takes over. The file keeps the space until drain() unlinks it.
    for (std::size_t piece : {chunk.size(), std::size_t{4096}, std::size_t{1}})
        while (::write(fd, chunk.data(), piece) > 0) {
        }
    ::close(fd);
}

void SmallFS::drain() const {
    ::unlink(file("filler").c_str());
}

void TempDir::write(const std::string& rel, const std::string& content) const {
    fs::path p = fs::path(path_) / rel;
    // Missing parent directories are created, so a test can write a nested path in one call. An
    // existing file is replaced.
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
}

std::string TempDir::read(const std::string& rel) const {
    // A file that is missing or cannot be opened reads as an empty string, the same as an empty
    // file.
    std::ifstream f(fs::path(path_) / rel, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool TempDir::exists(const std::string& rel) const {
    return fs::exists(fs::path(path_) / rel);
}

namespace {

// A port the kernel hands out for a bind to the given loopback address.
int freePortOn(int family) {
    int s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed storage leaves the port at 0, which makes bind choose an unused one; getsockname
    // then reports which.
    sockaddr_storage a{};
    socklen_t len;
    if (family == AF_INET6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
        a6->sin6_family = AF_INET6;
        a6->sin6_addr = in6addr_loopback;
        len = sizeof *a6;
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
        a4->sin_family = AF_INET;
        a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a4;
    }
    ::bind(s, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    int port = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    ::close(s);
    // The socket is closed by now, so the port is not reserved: the program that is to use it
    // should bind it soon.
    return port;
}

}  // namespace

int FreePort() {
    return freePortOn(AF_INET);
}

int FreePort6() {
    return freePortOn(AF_INET6);
}

// Nothing here accepts a connection. The kernel completes handshakes until the backlog is full, so
// a client can connect and then hear nothing, or wait in connect once the queue has no room.
SilentListener::SilentListener(int backlog) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, backlog) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        // The destructor does not run for a constructor that throws, so the descriptor has to be
        // closed here.
        if (fd_ >= 0)
            ::close(fd_);
        throw std::runtime_error("silent listener: " + std::string(std::strerror(errno)));
    }
    port_ = ntohs(a.sin_port);
}

SilentListener::~SilentListener() {
    ::close(fd_);
}

// Gives the command's exit code, so "exit 3" returns 3. A shell ended by a signal, or one that
// could not be started, gives -1.
int Sh(const std::string& cmd) {
    int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Captures standard output only and drops the exit status. A failed popen gives the same empty
// string as a command that prints nothing.
std::string ShOut(const std::string& cmd) {
    std::string out;
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f)
        return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    ::pclose(f);
    return out;
}

std::string HttpResponse::header(const std::string& name) const {
    // Http() stores header names in lower case, so the name is lowered before the lookup. An
    // absent header and an empty one both give an empty string.
    std::string k;
    for (char c : name)
        k.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    auto it = headers.find(k);
    return it == headers.end() ? std::string() : it->second;
}

namespace {

int dial(const std::string& host, int port) {
    std::string h = host;
    // getaddrinfo takes a bare IPv6 address, so "[::1]" becomes "::1".
    if (!h.empty() && h.front() == '[')
        h = h.substr(1, h.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(h.c_str(), std::to_string(port).c_str(), &hints, &res) != 0)
        return -1;
    int fd = -1;
    // Tries the resolved addresses in order and keeps the first that connects, so a name with both
    // IPv6 and IPv4 addresses works when only one of them is served.
    for (auto* ai = res; ai; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, 0);
        if (fd < 0)
            continue;
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0)
            break;
        ::close(fd);
        // Without this reset, a failure on the last address would return a descriptor that is
        // already closed.
        fd = -1;
    }
    ::freeaddrinfo(res);
    return fd;
}

void splitHostPort(const std::string& hp, std::string* host, int* port) {
    // Splits at the last colon, so "[::1]:8080" gives the host "[::1]" and port 8080. The input
    // must include a port.
    auto colon = hp.rfind(':');
    *host = hp.substr(0, colon);
    *port = std::atoi(hp.c_str() + colon + 1);
}

// Reads with a deadline; false on timeout or error before n bytes.
bool readSome(int fd, std::string& buf, std::chrono::steady_clock::time_point deadline, bool* eof) {
    // The deadline is a fixed point in time, so repeated calls share one time budget however many
    // pieces the data comes in.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r <= 0)
        return false;
    char tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    // An orderly close sets eof and returns true; a receive error sets eof and returns false.
    // Callers must therefore look at eof before reading again.
    if (n <= 0) {
        *eof = true;
        return n == 0;
    }
    buf.append(tmp, static_cast<size_t>(n));
    return true;
}

}  // namespace

// Sends one request on a connection of its own and reads the whole response. Any HTTP status is a
// successful result; an error means that the exchange failed, such as a refused connection or a
// body that ended early.
base::Result<HttpResponse> Http(const std::string& hostport, const HttpRequest& req) {
    std::string host;
    int port;
    splitHostPort(hostport, &host, &port);
    int fd = dial(host, port);
    if (fd < 0)
        return base::Error("dial " + hostport + ": " + std::strerror(errno));
    std::string msg = req.method + " " + req.target + " HTTP/1.1\r\nHost: " + hostport + "\r\nConnection: close\r\n";
    bool hasLen = false;
    for (auto& [k, v] : req.headers) {
        msg += k + ": " + v + "\r\n";
        if (strcasecmp(k.c_str(), "content-length") == 0)
            hasLen = true;
    }
    // A POST or PUT without a body still announces a length of 0, so the server does not have to
    // guess. A length given by the caller is left alone.
    if (!hasLen && (!req.body.empty() || req.method == "POST" || req.method == "PUT"))
        msg += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
    msg += "\r\n" + req.body;
    size_t off = 0;
    while (off < msg.size()) {
        // send may take only part of the data, hence the offset. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the test binary.
        ssize_t n = ::send(fd, msg.data() + off, msg.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            ::close(fd);
            return base::Error("send failed");
        }
        off += static_cast<size_t>(n);
    }
    // The timeout covers the reading of the response; its clock starts once the request has been
    // sent.
    auto deadline = std::chrono::steady_clock::now() + req.timeout;
    std::string buf;
    bool eof = false;
    size_t hdrEnd;
    while ((hdrEnd = buf.find("\r\n\r\n")) == std::string::npos) {
        if (eof || !readSome(fd, buf, deadline, &eof)) {
            ::close(fd);
            return base::Error("no response header");
        }
    }
    HttpResponse resp;
    std::istringstream hs(buf.substr(0, hdrEnd));
    std::string line;
    std::getline(hs, line);
    // The shortest usable line is "HTTP/1.1 200", 12 characters long, with the status code
    // starting at index 9.
    if (line.size() < 12) {
        ::close(fd);
        return base::Error("bad status line");
    }
    resp.status = std::atoi(line.c_str() + 9);
    while (std::getline(hs, line)) {
        // getline splits at the line feed, so the carriage return is still attached.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Only the first colon separates, so values that contain colons, such as URLs, stay whole.
        auto c = line.find(':');
        if (c == std::string::npos)
            continue;
        std::string k = line.substr(0, c);
        for (auto& ch : k)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::string v = line.substr(c + 1);
        while (!v.empty() && v.front() == ' ')
            v.erase(v.begin());
        // A repeated header overwrites the earlier one, so the last value is kept.
        resp.headers[k] = v;
    }
    // The last read may have gone past the header, so the bytes after the blank line already
    // belong to the body.
    std::string body = buf.substr(hdrEnd + 4);
    // These responses have no body even when they carry a Content-Length, so waiting for one would
    // end in an error.
    bool noBody = req.method == "HEAD" || resp.status == 204 || resp.status == 304 || resp.status < 200;
    if (noBody) {
    } else if (resp.header("transfer-encoding") == "chunked") {
        std::string out;
        size_t pos = 0;
        // pos marks the start of a size line and le its end. For "5\r\nhello\r\n0\r\n\r\n", le is
        // 1 and len 5, the data starts at 3 and pos moves to 10. The next size is 0, which ends
        // the body at 15 bytes.
        for (;;) {
            size_t le;
            while ((le = body.find("\r\n", pos)) == std::string::npos) {
                if (eof || !readSome(fd, body, deadline, &eof)) {
                    ::close(fd);
                    return base::Error("chunked body cut");
                }
            }
            // Sizes are hexadecimal. The conversion stops at the first character that is not a hex
            // digit, so an extension after ';' is ignored.
            size_t len = std::stoul(body.substr(pos, le - pos), nullptr, 16);
            // Waits for the data and the line break behind it, so pos lands on the next size line.
            while (body.size() < le + 2 + len + 2) {
                if (eof || !readSome(fd, body, deadline, &eof)) {
                    ::close(fd);
                    return base::Error("chunked body cut");
                }
            }
            out += body.substr(le + 2, len);
            pos = le + 2 + len + 2;
            if (len == 0)
                break;
        }
        body = out;
    } else if (!resp.header("content-length").empty()) {
        size_t len = std::stoul(resp.header("content-length"));
        while (body.size() < len) {
            if (eof || !readSome(fd, body, deadline, &eof)) {
                ::close(fd);
                return base::Error("body cut");
            }
        }
        body.resize(len);
    } else {
        // With neither framing header the body runs until the peer closes. The deadline also ends
        // the loop, and what has arrived by then is returned.
        while (!eof && readSome(fd, body, deadline, &eof)) {
        }
    }
    resp.body = body;
    ::close(fd);
    return resp;
}

base::Result<HttpResponse> Get(const std::string& hostport, const std::string& target) {
    HttpRequest r;
    r.target = target;
    return Http(hostport, r);
}

// A failed dial does not throw: fd_ is -1, and send() then returns false.
RawConn::RawConn(const std::string& host, int port) : fd_(dial(host, port)) {}
RawConn::~RawConn() {
    close();
}
void RawConn::close() {
    if (fd_ >= 0)
        ::close(fd_);
    // Marking the descriptor as closed makes a second close harmless, such as the destructor's
    // after an explicit one.
    fd_ = -1;
}
// Makes a single send call and reports true only if the kernel took all of the data.
bool RawConn::send(const std::string& data) {
    return fd_ >= 0 && ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}
// Returns whatever is held when the peer closes or the time runs out, including bytes left over
// from an earlier readUntil().
std::string RawConn::readUntilClose(std::chrono::milliseconds max) {
    auto deadline = std::chrono::steady_clock::now() + max;
    bool eof = false;
    while (!eof && readSome(fd_, pending_, deadline, &eof)) {
    }
    return std::exchange(pending_, {});
}
std::string RawConn::readUntil(const std::string& text, std::chrono::milliseconds max) {
    auto deadline = std::chrono::steady_clock::now() + max;
    bool eof = false;
    while (pending_.find(text) == std::string::npos && !eof && readSome(fd_, pending_, deadline, &eof)) {
    }
    auto at = pending_.find(text);
    if (at == std::string::npos)
        return std::exchange(pending_, {});
    // The result ends with the text searched for, and the rest waits for the next read. With
    // "ab\r\ncd" held and "\r\n" wanted, it returns "ab\r\n" and keeps "cd". If the text does not
    // come in time, everything held is returned.
    std::string out = pending_.substr(0, at + text.size());
    pending_.erase(0, at + text.size());
    return out;
}
bool RawConn::closedWithin(std::chrono::milliseconds max) {
    auto deadline = std::chrono::steady_clock::now() + max;
    bool eof = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char tmp[4096];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        // A receive error such as a reset counts as closed too, not just an orderly end.
        if (n <= 0)
            return true;
        // Data that arrives while waiting for the close is kept for later reads.
        pending_.append(tmp, static_cast<size_t>(n));
        (void)eof;
    }
}

// Starts the child and returns without waiting for it. A program that cannot be run does not throw
// here; it shows up as exit status 127. There is no PATH search, so the first argument must be a
// path.
Process::Process(const Options& opts) {
    logDir_ = std::make_unique<TempDir>();
    logPath_ = logDir_->file("output.log");
    std::vector<std::string> args;
    // The namespace is entered by putting "ip netns exec" in front of the command.
    if (!opts.netns.empty())
        args = {"/usr/sbin/ip", "netns", "exec", opts.netns};
    args.insert(args.end(), opts.args.begin(), opts.args.end());
    // A map holds each variable once, so the caller's settings replace inherited ones. With
    // cleanEnv only PATH is inherited.
    std::map<std::string, std::string> env;
    if (opts.cleanEnv) {
        if (const char* p = std::getenv("PATH"))
            env["PATH"] = p;
    } else {
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            auto eq = kv.find('=');
            if (eq != std::string::npos)
                env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
    }
    for (auto& [k, v] : opts.env) {
        // An empty value removes the variable, so a child cannot be given one that is set but
        // empty.
        if (v.empty())
            env.erase(k);
        else
            env[k] = v;
    }
    std::vector<std::string> envStrs;
    for (auto& [k, v] : env)
        envStrs.push_back(k + "=" + v);
    // The pointers refer into args and envStrs, which must not change from here on. All of this is
    // built before fork because the child of a process with threads may call only
    // async-signal-safe functions until execve.
    std::vector<char*> argv, envp;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStrs)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // The descriptor itself closes on exec, but its copies made by dup2 do not, so the child keeps
    // the log as its standard output and error.
    int out = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
        int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, 0);
        if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0)
            _exit(127);
        ::execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    ::close(out);
}

Process::~Process() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        // SIGKILL alone would leave a zombie; waiting collects the child.
        wait(5000ms);
    }
}

bool Process::running() {
    // Once the status is stored, waitpid is not called again, since the kernel may give a
    // collected pid to another process.
    if (pid_ <= 0 || status_ >= 0)
        return false;
    int st;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        // A child ended by a signal reports 128 plus its number, so SIGKILL (9) gives 137, as in a
        // shell.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    return true;
}

void Process::signal(int sig) {
    // The check keeps the signal from going to a pid that has already been collected.
    if (running())
        ::kill(pid_, sig);
}

// Polls every 5 ms and returns the exit status, or -1 if the child is still running at the
// deadline.
int Process::wait(std::chrono::milliseconds max) {
    auto deadline = std::chrono::steady_clock::now() + max;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(5ms);
    }
    return status_;
}

std::string Process::output() const {
    std::ifstream f(logPath_, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Searches the entire log each time, so text printed before the call also matches.
bool Process::waitForOutput(const std::string& text, std::chrono::milliseconds max) const {
    return Eventually([&] { return output().find(text) != std::string::npos; }, max);
}

ServerProc::ServerProc(const Options& opts) {
    port_ = FreePort();
    if (opts.makeWeb)
        dir_.write("web/index.html", "<!doctype html><title>test</title>\n");
    Process::Options po;
    po.args = {ServerBin()};
    po.cwd = dir_.path();
    po.netns = opts.netns;
    po.env = {{"PORT", std::to_string(port_)}, {"DATA_DIR", dir_.file("data")}, {"TZ", "UTC"}};
    // The caller's variables come after the defaults and can replace them; an empty value removes
    // one, by Process's rule.
    for (auto& [k, v] : opts.env)
        po.env[k] = v;
    proc_ = std::make_unique<Process>(po);
    if (opts.waitReady) {
        // Also stops when the server exits, so a failed start does not use up the full 10 s. The
        // constructor does not throw in that case, and the test can look at the process.
        Eventually([&] { return !proc_->running() || Get(hostport(), "/healthz").ok(); }, 10000ms);
    }
}

HttpResponse Call(ServerProc& s, const std::string& method, const std::string& target, const std::string& body) {
    HttpRequest r;
    r.method = method;
    r.target = target;
    r.body = body;
    auto resp = s.request(r);
    EXPECT_TRUE(resp.ok()) << method << " " << target << ": " << (resp.ok() ? "" : resp.error().text());
    // A failed request is recorded as a test failure, but the test goes on with a default
    // response.
    return resp.ok() ? resp.value() : HttpResponse{};
}

FakeHttp::FakeHttp(httpd::Handler h, const std::string& address) : address_(address) {
    start({}, std::move(h));
}

FakeHttp::FakeHttp(const httpd::Router& router, const std::string& address) : address_(address) {
    httpd::ServerOptions o;
    // The lambdas hold the router by reference, so it must outlive this object.
    o.place = [&router](const httpd::Request& r) { return router.Place(r); };
    o.bodyRead = [&router](const httpd::Request& r) { return router.Body(r); };
    start(std::move(o), [&router](httpd::Request& r, httpd::ResponseWriter& w) { router(r, w); });
}

void FakeHttp::start(httpd::ServerOptions o, httpd::Handler h) {
    o.address = address_;
    o.port = 0;
    o.ioThreads = 2;
    // A fake peer answers every request at once, however long each waits.
    o.workers = o.maxWorkers = 4096;
    srv_ = std::make_unique<httpd::Server>(o, std::move(h));
    auto st = srv_->Listen();
    if (!st.ok())
        throw std::runtime_error("fake server: " + st.error().text());
    // The port was requested as 0, so the real number is known only after Listen has succeeded.
    port_ = srv_->Port();
    thread_ = std::thread([this] { srv_->Serve(); });
}

FakeHttp::~FakeHttp() {
    // The serving thread uses srv_, so it is joined before srv_ is destroyed.
    srv_->Close();
    if (thread_.joinable())
        thread_.join();
    srv_.reset();
}

std::string FakeHttp::url(const std::string& path) const {
    // An IPv6 address needs brackets in a URL: "::1" becomes "[::1]".
    std::string host = address_.find(':') != std::string::npos ? "[" + address_ + "]" : address_;
    return "http://" + host + ":" + std::to_string(port_) + path;
}

// The process id keeps the names of test binaries running side by side apart.
Netns::Netns(const std::string& name) : name_(name + "-" + std::to_string(::getpid())) {
    // Clears a namespace of the same name that an earlier run may have left behind, which would
    // make the add fail.
    Sh("ip netns del " + name_ + " 2>/dev/null");
    if (Sh("ip netns add " + name_) != 0)
        throw std::runtime_error("ip netns add " + name_ + " failed");
    sh("ip link set lo up");
}

Netns::~Netns() {
    Sh("ip netns del " + name_ + " 2>/dev/null");
}

int Netns::sh(const std::string& cmd) const {
    // The command is placed between single quotes, so it must not contain any itself.
    return Sh("ip netns exec " + name_ + " sh -c '" + cmd + "'");
}
std::string Netns::shOut(const std::string& cmd) const {
    return ShOut("ip netns exec " + name_ + " sh -c '" + cmd + "'");
}

// An empty namespace leaves that end in the caller's. Veth("a", "", "b", "n1") runs "ip link add a
// type veth peer name b netns n1".
void Veth(const std::string& a, const std::string& nsA, const std::string& b, const std::string& nsB) {
    std::string cmd = "ip link add " + a + (nsA.empty() ? "" : " netns " + nsA) + " type veth peer name " + b +
                      (nsB.empty() ? "" : " netns " + nsB);
    if (Sh(cmd) != 0)
        throw std::runtime_error("veth failed: " + cmd);
}

bool SilentEth0(const Netns& far, const std::string& net, const std::string& mac) {
    Veth("eth0", "", "enp9s0", far.name());
    return Sh("sysctl -qw net.ipv6.conf.eth0.disable_ipv6=1 && ip link set eth0 address " + mac +
              " && ip link set eth0 up") == 0 &&
           far.sh("sysctl -qw net.ipv6.conf.enp9s0.disable_ipv6=1 && ip addr add " + net +
                  ".2/24 dev enp9s0 && ip link set enp9s0 up && ip neigh add " + net + ".1 lladdr " + mac +
                  " dev enp9s0 nud permanent") == 0;
}

// '*' matches any run of characters, even an empty one, '#' matches one digit, and anything else
// matches itself. "took 42ms" fits both "took ##ms" and "took *ms", but not "took #ms".
bool Like(std::string_view t, std::string_view p) {
    if (p.empty())
        return t.empty();
    if (p[0] == '*') {
        // The bound includes t.size(), so the star can also swallow the whole rest of the text.
        for (size_t i = 0; i <= t.size(); ++i)
            if (Like(t.substr(i), p.substr(1)))
                return true;
        return false;
    }
    if (t.empty())
        return false;
    bool ok = p[0] == '#' ? (t[0] >= '0' && t[0] <= '9') : t[0] == p[0];
    return ok && Like(t.substr(1), p.substr(1));
}

bool ContainsLike(std::string_view t, std::string_view p) {
    std::string pat = "*" + std::string(p) + "*";
    return Like(t, pat);
}

bool SendUDPFrom(const std::string& netns, const std::string& to, int count, std::size_t size) {
    bool ok = false;
    // setns moves only the calling thread, so a thread of its own leaves the test in its
    // namespace. The socket belongs to the namespace in which it is created, hence the order.
    std::thread t([&] {
        int nsfd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0)
            return;
        ::close(nsfd);
        int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(9);
        ::inet_pton(AF_INET, to.c_str(), &a.sin_addr);
        std::string payload(size, 'x');
        ok = s >= 0;
        for (int i = 0; ok && i < count; ++i)
            ok = ::sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
                 static_cast<ssize_t>(payload.size());
        if (s >= 0)
            ::close(s);
    });
    // ok is written by the thread and read only after the join, so it needs no lock.
    t.join();
    return ok;
}

// Reads one number from the process's status: for a line "VmRSS: 1234 kB" the field "VmRSS" gives
// 1234, as the conversion skips the blanks and stops at the unit. An unknown field or a process
// that is gone gives -1.
long ProcStatus(int pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field + ":"))
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds max) {
    auto deadline = std::chrono::steady_clock::now() + max;
    for (;;) {
        // The condition is tested before the clock, so it runs at least once even with a limit of
        // 0, and once more after the last sleep.
        if (cond())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
}

// Runs fn on a second thread and probes the FIFO until fn returns. A plain open for reading would
// block fn until a writer appears, so the probe finds it waiting there.
bool ReturnsWithoutOpeningFIFO(const std::string& fifo, const std::function<void()>& fn) {
    std::atomic<bool> done{false};
    std::thread t([&] {
        fn();
        done = true;
    });
    bool clean = true;
    while (!done) {
        // A writer's non-blocking open succeeds only while someone holds the
        // FIFO open for reading.
        int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (w >= 0) {
            // The successful open also releases a reader blocked in its own open, and closing the
            // descriptor gives that reader an end of file, which lets fn finish before the join.
            clean = false;
            ::close(w);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    t.join();
    return clean;
}

}  // namespace kit
