// portferry as it runs: in a network namespace of its own whose default route
// leads over a veth to this test's namespace, where a fake server listens.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "kit/kit.hpp"

namespace {

using namespace std::chrono_literals;

// A namespace for portferry with one veth back to this test's namespace:
// 10.77.<id>.1 here (the gateway), 10.77.<id>.2 there.
class Link {
public:
    // kNone leaves the namespace with just its connected /24, so the test can still reach
    // portferry there while the gateway lookup finds nothing. kDeviceOnly adds a default route
    // that names a device but no gateway address, which is a different line in the route table and
    // has to fail the same way.
    enum class Route { kViaGateway, kNone, kDeviceOnly };

    explicit Link(Route r = Route::kViaGateway)
        : id_(++count_), ns_("pf" + std::to_string(::getpid()) + "n" + std::to_string(id_)) {
        hostIf_ = "pfh" + std::to_string(id_);
        nsIf_ = "pfn" + std::to_string(id_);
        kit::Veth(nsIf_, ns_.name(), hostIf_, "");
        // The set-up uses EXPECT rather than ASSERT because a fatal gtest assertion returns from
        // its function and does not compile in a constructor. A failed command is thus recorded as
        // a failure, and construction carries on.
        EXPECT_EQ(kit::Sh("ip addr add " + gw() + "/24 dev " + hostIf_ + " && ip link set " + hostIf_ + " up"), 0);
        EXPECT_EQ(ns_.sh("ip addr add " + addr() + "/24 dev " + nsIf_ + " && ip link set " + nsIf_ + " up"), 0);
        // The routes come after the addresses and after both ends are up: the kernel refuses a
        // gateway that it cannot yet reach over a connected network.
        if (r == Route::kViaGateway)
            routeViaGateway();
        if (r == Route::kDeviceOnly) {
            EXPECT_EQ(ns_.sh("ip route add default dev " + nsIf_), 0);
        }
    }
    // Uses "replace", which works with or without a default route in place. NoUsableDefaultRoute
    // relies on that when it calls this again on a link that was made without a gateway.
    void routeViaGateway() { EXPECT_EQ(ns_.sh("ip route replace default via " + gw()), 0); }
    const std::string& name() const { return ns_.name(); }
    const kit::Netns& ns() const { return ns_; }
    // The id is one octet of the address, so it has to stay at 255 or below; that bounds how many
    // links one test process can make.
    std::string gw() const { return "10.77." + std::to_string(id_) + ".1"; }
    std::string addr() const { return "10.77." + std::to_string(id_) + ".2"; }
    // Another address on this side of the link, to serve as a second gateway.
    std::string gw2() const { return "10.77." + std::to_string(id_) + ".3"; }
    int id() const { return id_; }
    const std::string& hostIf() const { return hostIf_; }

private:
    // A plain counter without a lock, so links have to be made from one thread at a time, as the
    // tests do.
    static inline int count_ = 0;
    int id_;
    // Declared after id_, since members are initialised in the order of declaration and the
    // namespace name is built from the id.
    kit::Netns ns_;
    std::string hostIf_, nsIf_;
};

// portferry started in the link's namespace, reached on its veth address.
class Ferry {
public:
    // The port can be fixed because a Ferry runs in its link's own namespace, where no other
    // program of the test machine competes for it. Two of them on one link have to follow each
    // other.
    static constexpr int kPort = 18080;

    // cpus, a taskset list, limits the CPUs it may use and so its I/O
    // threads; wrap runs before it (prlimit, say).
    Ferry(const Link& l, std::map<std::string, std::string> env, std::vector<std::string> args = {},
          const std::string& cpus = "", std::vector<std::string> wrap = {})
        : host_(l.addr()) {
        // The command is put together from the outside in: wrap, then taskset, then portferry,
        // then its arguments. With wrap {"/usr/bin/prlimit", "--nofile=40", "--"} and cpus "0" it
        // reads "/usr/bin/prlimit --nofile=40 -- /usr/bin/taskset -c 0 portferry", and the limits
        // carry over from program to program.
        kit::Process::Options o;
        o.args = std::move(wrap);
        if (!cpus.empty())
            o.args.insert(o.args.end(), {"/usr/bin/taskset", "-c", cpus});
        o.args.push_back(kit::PortferryBin());
        o.args.insert(o.args.end(), args.begin(), args.end());
        o.env = std::move(env);
        // Set after env has been moved in, so a LISTEN_PORT given by the caller is overwritten;
        // the port that is probed below and the one portferry listens on cannot differ.
        o.env["LISTEN_PORT"] = std::to_string(kPort);
        o.netns = l.name();
        proc_ = std::make_unique<kit::Process>(o);
        // Polls until the port takes a connection. A process that has ended also stops the
        // polling, so bad settings do not cost the full ten seconds. The probe sends no request,
        // so it leaves no entry in a test's Recorder.
        ready_ = kit::Eventually(
            [&] {
                kit::RawConn c(host_, kPort);
                return c.connected() || !proc_->running();
            },
            10s);
        // The polling also succeeds when the process has died, so this second look tells the two
        // outcomes apart. The constructor itself does not fail the test: the tests assert ready()
        // and print the program's output.
        ready_ = ready_ && proc_->running();
    }
    bool ready() const { return ready_; }
    kit::Process& proc() { return *proc_; }
    std::string hostport() const { return host_ + ":" + std::to_string(kPort); }
    const std::string& host() const { return host_; }
    base::Result<kit::HttpResponse> get(const std::string& target) { return kit::Get(hostport(), target); }
    base::Result<kit::HttpResponse> request(const kit::HttpRequest& r) { return kit::Http(hostport(), r); }

private:
    std::string host_;
    std::unique_ptr<kit::Process> proc_;
    bool ready_ = false;
};

// One portferry run that ends by itself (bad settings, health-check mode).
struct Run {
    int code;
    std::string output;
};
// Runs the program to its end and takes the output only after wait() has returned, so that the
// last log line is in it. Fifteen seconds leave room for the health check's own limit of 3 s.
Run runOnce(std::map<std::string, std::string> env, std::vector<std::string> args = {}, const std::string& netns = "") {
    kit::Process::Options o;
    o.args = {kit::PortferryBin()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = std::move(env);
    o.netns = netns;
    kit::Process p(o);
    int code = p.wait(15s);
    return {code, p.output()};
}

// What the fake server saw of one request.
struct Seen {
    std::string method, target, host, xff, body, remote, auth, proxyAuth;
    // Filled by Recorder::add with the watched fields that came with a value. A count of 0
    // therefore means that the field was absent or empty.
    std::map<std::string, std::string> headers;  // a few named ones
};

// The handlers add entries on the server's threads while the test reads them on its own, so the
// list is reached under the mutex alone. Readers get copies, which stay valid while more requests
// arrive.
class Recorder {
public:
    // The body is handed in rather than read here, because the handler decides whether to read it
    // and up to what size. The entry is completed before the lock is taken, so the lock covers
    // just the append.
    void add(httpd::Request& r, std::string body) {
        Seen s;
        s.method = r.method;
        s.target = r.target;
        s.host = std::string(r.Header(httpd::Field::host));
        s.xff = std::string(r.Header("X-Forwarded-For"));
        s.auth = std::string(r.Header(httpd::Field::authorization));
        s.proxyAuth = std::string(r.Header(httpd::Field::proxy_authorization));
        // X-Keep has to pass through; the others are fields that a hop may have to remove. A test
        // that wants to look at another field has to add its name here first.
        for (const char* h : {"X-Keep", "X-Drop", "Keep-Alive", "Te", "Expect"}) {
            auto v = r.Header(h);
            if (!v.empty())
                s.headers[h] = std::string(v);
        }
        s.body = std::move(body);
        s.remote = r.remoteAddr;
        std::lock_guard lk(mu_);
        seen_.push_back(std::move(s));
    }
    std::vector<Seen> all() {
        std::lock_guard lk(mu_);
        return seen_;
    }
    // Gives an empty Seen when nothing has been recorded, so that a comparison in the test fails
    // instead of reading past the list. "Last" means the entry added last, which is a test's own
    // request just while no other is under way.
    Seen last() {
        std::lock_guard lk(mu_);
        return seen_.empty() ? Seen{} : seen_.back();
    }

private:
    std::mutex mu_;
    std::vector<Seen> seen_;
};

// One log line: "2024/05/01 13:04:05 message" and a newline.
bool isLogLine(const std::string& s) {
    // A 'd' stands for one digit and any other character for itself. The ranges are not checked:
    // "9999/99/99 99:99:99 x" passes too.
    const std::string shape = "dddd/dd/dd dd:dd:dd ";
    // The shape is 20 characters long, so the shortest line that passes has 21: the time, its
    // blank and the newline. The first newline has to be the last character, so a text of two
    // lines fails. Tests that hand in a program's whole output thereby also check that it printed
    // nothing else.
    if (s.size() <= shape.size() || s.back() != '\n' || s.find('\n') != s.size() - 1)
        return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        bool digit = s[i] >= '0' && s[i] <= '9';
        if (shape[i] == 'd' ? !digit : s[i] != shape[i])
            return false;
    }
    return true;
}

// ---------------------------------------------------------------- forwarding

TEST(PortferryForward, PathQueryHostAndHeaders) {
    Link l;
    Recorder rec;
    kit::FakeHttp up(
        [&](httpd::Request& r, httpd::ResponseWriter& w) {
            // The limit of 8 MiB lies well above the 1 MiB body that is sent below. A body that
            // cannot be read is recorded as empty, which then fails the comparison with what was
            // sent.
            auto body = r.ReadBody(8 << 20);
            rec.add(r, body.ok() ? body.value() : "");
            w.Header().set("X-Upstream", "yes");
            if (r.path == "/missing")
                return httpd::WriteText(w, 404, "nothing here\n");
            if (r.path == "/echo") {
                w.Header().set(httpd::Field::content_type, "application/octet-stream");
                w.WriteHeader(200);
                // Echoes the entry that was added a few lines up. This works because the test
                // sends one request at a time, so no other entry can have come in between.
                w.Write(rec.last().body);
                return;
            }
            w.Header().set(httpd::Field::content_type, "application/json; charset=utf-8");
            w.WriteHeader(200);
            w.Write("{\"ok\":true}\n");
        },
        l.gw());
    // Blanks around the port are trimmed.
    Ferry f(l, {{"TARGET_PORT", "  " + std::to_string(up.port()) + " "}});
    ASSERT_TRUE(f.ready()) << f.proc().output();
    // The client addresses portferry by its own address and port, yet the server has to see the
    // gateway's: the Host field is rewritten on the way.
    const std::string wantHost = l.gw() + ":" + std::to_string(up.port());

    // The pattern repeats every 26 bytes, and no power of two is a multiple of 26, so a lost or
    // repeated buffer shows. If 4096 bytes went missing, the letters after the gap would be
    // shifted by 14, as 4096 = 157 * 26 + 14.
    std::string big(1 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + i % 26);
    // The targets are compared byte for byte with what the server saw. "%2F" must not turn into
    // "/", "%20" must stay escaped, and the empty "empty=", the bare "flag" and the bare "?x" have
    // to survive as they are.
    struct Case {
        std::string method, target, body;
        int status;
        std::string wantBody;
    } cases[] = {
        {"GET", "/api/v1/summary?x=1&y=a%20b", "", 200, "{\"ok\":true}\n"},
        {"GET", "/a%2Fb/c%20d?q=%E4%B8%AD&empty=&flag", "", 200, "{\"ok\":true}\n"},
        {"GET", "/", "", 200, "{\"ok\":true}\n"},
        {"GET", "/missing?x", "", 404, "nothing here\n"},
        {"POST", "/echo?size=big", big, 200, big},
        {"PUT", "/echo", "small body", 200, "small body"},
        {"DELETE", "/api/v1/notifications?id=3", "", 200, "{\"ok\":true}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        kit::HttpRequest rq;
        rq.method = c.method;
        rq.target = c.target;
        rq.body = c.body;
        // Connection names X-Drop, which makes that field one that belongs to this hop, just as
        // Keep-Alive and Proxy-Authorization do by definition. X-Forwarded-For already has a
        // value, so the proxy has to append to it rather than replace it.
        rq.headers = {{"X-Forwarded-For", "192.0.2.7"},
                      {"Connection", "X-Drop"},
                      {"X-Drop", "secret"},
                      {"X-Keep", "kept"},
                      {"Keep-Alive", "timeout=5"},
                      {"Proxy-Authorization", "Basic Zm9vOmJhcg=="},
                      {"Authorization", "Basic dXNlcjpwdw=="}};
        auto r = f.request(rq);
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_EQ(r.value().status, c.status);
        // The size is compared first and the content through EXPECT_TRUE, so that a mismatch in
        // the 1 MiB case reports two numbers instead of printing both bodies.
        EXPECT_EQ(r.value().body.size(), c.wantBody.size());
        EXPECT_TRUE(r.value().body == c.wantBody);
        EXPECT_EQ(r.value().header("X-Upstream"), "yes");
        auto s = rec.last();
        EXPECT_EQ(s.method, c.method);
        EXPECT_EQ(s.target, c.target);
        EXPECT_EQ(s.host, wantHost);
        EXPECT_EQ(s.xff, "192.0.2.7, " + l.gw());
        EXPECT_TRUE(s.body == c.body);
        // The client's own credentials pass; what belongs to one hop does not.
        EXPECT_EQ(s.auth, "Basic dXNlcjpwdw==");
        EXPECT_EQ(s.proxyAuth, "");
        EXPECT_EQ(s.headers["X-Keep"], "kept");
        EXPECT_EQ(s.headers.count("X-Drop"), 0u);
        EXPECT_EQ(s.headers.count("Keep-Alive"), 0u);
    }

    // The loop does not look at the Content-Type, so this request does: the value has to come back
    // with its charset parameter.
    auto json = f.get("/api/v1/summary");
    ASSERT_TRUE(json.ok());
    EXPECT_EQ(json.value().header("Content-Type"), "application/json; charset=utf-8");

    // HEAD: the headers come back, the body does not.
    kit::HttpRequest head;
    // The server's record is checked as well, because a proxy that turned HEAD into GET and
    // dropped the body would look the same to the client.
    head.method = "HEAD";
    head.target = "/api/v1/summary";
    auto h = f.request(head);
    ASSERT_TRUE(h.ok()) << h.error().text();
    EXPECT_EQ(h.value().status, 200);
    EXPECT_EQ(h.value().body, "");
    EXPECT_EQ(rec.last().method, "HEAD");
}

// Sends the head and the body apart on a raw connection, as a client does that waits for leave to
// go on.
TEST(PortferryForward, ChunkedUploadAndExpectContinue) {
    Link l;
    Recorder rec;
    kit::FakeHttp up(
        [&](httpd::Request& r, httpd::ResponseWriter& w) {
            auto body = r.ReadBody(1 << 20);
            rec.add(r, body.ok() ? body.value() : "");
            httpd::WriteText(w, 200, "got " + std::to_string(rec.last().body.size()) + "\n");
        },
        l.gw());
    Ferry f(l, {{"TARGET_PORT", std::to_string(up.port())}});
    ASSERT_TRUE(f.ready()) << f.proc().output();

    kit::RawConn c(f.host(), Ferry::kPort);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(
        c.send("POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n"));
    // The body is held back until the interim answer is there. The server is later shown to have
    // seen no Expect field, so the 100 must come from portferry itself.
    EXPECT_NE(c.readUntil("\r\n\r\n", 10s).find("100 Continue"), std::string::npos);
    // Two chunks of 5 and 6 bytes and the closing chunk give "hello world", 11 bytes, which is the
    // number the server reports back.
    ASSERT_TRUE(c.send("5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"));
    auto resp = c.readUntil("got 11\n", 10s);
    EXPECT_NE(resp.find("HTTP/1.1 200"), std::string::npos) << resp;
    EXPECT_NE(resp.find("got 11\n"), std::string::npos) << resp;
    EXPECT_EQ(rec.last().body, "hello world");
    EXPECT_EQ(rec.last().headers.count("Expect"), 0u);
}

TEST(PortferryForward, KeepsConnectionsAlive) {
    Link l;
    Recorder rec;
    // Numbers the answers across all connections, so that a test can tell which request an answer
    // belongs to. It is atomic since handlers may run on different threads.
    std::atomic<int> n{0};
    kit::FakeHttp up(
        [&](httpd::Request& r, httpd::ResponseWriter& w) {
            rec.add(r, "");
            httpd::WriteText(w, 200, "answer-" + std::to_string(++n) + "\n");
        },
        l.gw());
    Ferry f(l, {{"TARGET_PORT", std::to_string(up.port())}});
    ASSERT_TRUE(f.ready()) << f.proc().output();

    kit::RawConn c(f.host(), Ferry::kPort);
    ASSERT_TRUE(c.connected());
    // Each round reads its answer to the end before the next request goes out, so this exercises
    // reuse of the connection and not pipelining.
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(c.send("GET /n/" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        auto resp = c.readUntil("answer-" + std::to_string(i) + "\n", 10s);
        EXPECT_NE(resp.find("answer-" + std::to_string(i)), std::string::npos) << resp;
    }
    auto all = rec.all();
    ASSERT_EQ(all.size(), 3u);
    // One client connection, one connection to the server, used again and again.
    EXPECT_EQ(all[0].remote, all[1].remote);
    EXPECT_EQ(all[1].remote, all[2].remote);

    // An HTTP/1.0 client gets its answer and the connection ends.
    kit::RawConn old(f.host(), Ferry::kPort);
    // HTTP/1.0 needs no Host field, and this request is accepted without one. The counter has
    // given out 1 to 3 above, so the answer has to be number 4.
    ASSERT_TRUE(old.send("GET /old HTTP/1.0\r\n\r\n"));
    auto resp = old.readUntilClose(10s);
    EXPECT_NE(resp.find("HTTP/1.0 200"), std::string::npos) << resp;
    EXPECT_NE(resp.find("answer-4"), std::string::npos) << resp;
}

// Checks that a request arriving while its predecessor is still being answered is kept and
// answered afterwards. The server's handler for /slow waits for the release flag, which lets the
// test decide when the first answer begins.
TEST(PortferryForward, PipelinedRequestWhileTheFirstIsAnswered) {
    Link l;
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    kit::FakeHttp up(
        [&](httpd::Request& r, httpd::ResponseWriter& w) {
            if (r.path == "/slow") {
                std::unique_lock lk(mu);
                // The wait is bounded, so a test that fails before it sets release does not leave
                // the handler waiting for good.
                cv.wait_for(lk, 10s, [&] { return release; });
            }
            httpd::WriteText(w, 200, "answer " + r.method + " " + r.path + " end\n");
        },
        l.gw());
    Ferry f(l, {{"TARGET_PORT", std::to_string(up.port())}});
    ASSERT_TRUE(f.ready()) << f.proc().output();

    for (bool inParts : {false, true}) {
        SCOPED_TRACE(inParts ? "second request in two parts" : "second request whole");
        kit::RawConn c(f.host(), Ferry::kPort);
        // An answered request comes first, so the pair below arrives on a connection that is
        // already in use. Its answer is read to the end so that the text collected later holds
        // just the other two.
        ASSERT_TRUE(c.send("GET /before HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_NE(c.readUntil("answer GET /before end\n", 10s).find("answer GET /before"), std::string::npos);
        {
            std::lock_guard lk(mu);
            // The first pass leaves the flag set. It has to be cleared before /slow is sent, or
            // that request would be answered at once and the second one would find nothing in
            // progress.
            release = false;
        }
        ASSERT_TRUE(c.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
        std::this_thread::sleep_for(200ms);  // the first request reaches the server
        // The second comes while the first is still being answered.
        if (inParts) {
            // Cut in the middle of the target, so the part that comes first is no complete request
            // line. What has been read has to be joined with the rest, "/sec" and "ond", and not
            // be dropped or parsed early.
            ASSERT_TRUE(c.send("GET /sec"));
            std::this_thread::sleep_for(100ms);
            ASSERT_TRUE(c.send("ond HTTP/1.1\r\nHost: x\r\n\r\n"));
        } else {
            ASSERT_TRUE(c.send("GET /second HTTP/1.1\r\nHost: x\r\n\r\n"));
        }
        std::this_thread::sleep_for(200ms);  // and reaches portferry
        {
            std::lock_guard lk(mu);
            release = true;
        }
        cv.notify_all();
        // Reading up to the end of the second answer collects both of them, so their order can be
        // compared by position.
        auto got = c.readUntil("answer GET /second end\n", 10s);
        auto first = got.find("answer GET /slow end\n"), second = got.find("answer GET /second end\n");
        EXPECT_NE(first, std::string::npos) << got;
        EXPECT_NE(second, std::string::npos) << got;
        // A missing second answer has position npos, which is larger than any other, and would
        // pass this comparison. That is why both are checked for presence before.
        EXPECT_LT(first, second) << got;
    }
}

TEST(PortferryForward, BadRequestsAreRefused) {
    Link l;
    kit::FakeHttp up([](httpd::Request&, httpd::ResponseWriter& w) { httpd::WriteText(w, 200, "up\n"); }, l.gw());
    Ferry f(l, {{"TARGET_PORT", std::to_string(up.port())}});
    ASSERT_TRUE(f.ready()) << f.proc().output();
    // The two lengths are 2^64 - 1 and 2^63. The first still fits an unsigned 64-bit number, the
    // second is one more than the largest signed one, so a check made in either type alone is put
    // to the test. The huge header carries 2 MiB in one field.
    struct Case {
        const char* name;
        std::string raw;
        const char* want;
    } cases[] = {
        {"garbage", "NOT HTTP AT ALL\r\n\r\n", "400 Bad Request"},
        {"tunnel request", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", "400 Bad Request"},
        {"huge header", "GET / HTTP/1.1\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n",
         "431 Request Header Fields Too Large"},
        {"asterisk but for OPTIONS", "GET * HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request"},
        {"length past what can be sent", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 18446744073709551615\r\n\r\n",
         "400 Bad Request"},
        {"length just past", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775808\r\n\r\n",
         "400 Bad Request"},
    };
    for (const auto& c : cases) {
        kit::RawConn conn(f.host(), Ferry::kPort);
        ASSERT_TRUE(conn.connected());
        // The result is not checked: portferry may answer and close before the 2 MiB header has
        // all been taken, and then the send fails although the refusal is on its way.
        conn.send(c.raw);
        EXPECT_NE(conn.readUntilClose(10s).find(c.want), std::string::npos) << c.name;
    }
    // The proxy goes on.
    auto r = f.get("/");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().body, "up\n");
}

// A body whose end cannot be told for sure is never guessed at: a request
// hidden in it would reach the server as a request of its own. Each is
// answered and the connection closed.
TEST(PortferryForward, FramingThatCannotBeToldIsRefused) {
    Link l;
    Recorder rec;
    kit::FakeHttp up(
        [&](httpd::Request& r, httpd::ResponseWriter& w) {
            rec.add(r, "");
            httpd::WriteText(w, 200, "up\n");
        },
        l.gw());
    Ferry f(l, {{"TARGET_PORT", std::to_string(up.port())}});
    ASSERT_TRUE(f.ready()) << f.proc().output();
    // A complete request by itself, 31 bytes long. If portferry misjudged where the body before it
    // ends, it would take this for the next request, and the server would record the target
    // "/smug".
    const std::string hidden = "GET /smug HTTP/1.1\r\nHost: x\r\n\r\n";
    // Builds the head of a POST; fields have to bring their own line ends, and the blank line that
    // closes the head is added here. Whatever a case appends after it is body.
    auto post = [&](const std::string& version, const std::string& fields) {
        return "POST /in HTTP/" + version + "\r\nHost: x\r\n" + fields + "\r\n";
    };
    // With "0\r\n\r\n" before the hidden request, a reader that trusts the chunks ends the body
    // right there; with a Content-Length of 31, one that trusts the length swallows the hidden
    // request whole. The two readings disagree, so the message is refused. An unfamiliar coding
    // with chunked last has a known end, and gets a 501 instead. The last two cases hide nothing
    // but ask for "/smug" themselves.
    struct Case {
        const char* name;
        std::string raw;
        const char* want;
    } cases[] = {
        {"xchunked", post("1.1", "Transfer-Encoding: xchunked\r\n") + hidden, "HTTP/1.1 400 "},
        {"gzip", post("1.1", "Transfer-Encoding: gzip\r\n") + hidden, "HTTP/1.1 400 "},
        {"chunked, identity", post("1.1", "Transfer-Encoding: chunked, identity\r\n") + hidden, "HTTP/1.1 400 "},
        {"chunked, chunked", post("1.1", "Transfer-Encoding: chunked, chunked\r\n") + hidden, "HTTP/1.1 400 "},
        {"chunked twice", post("1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n") + hidden,
         "HTTP/1.1 400 "},
        {"empty", post("1.1", "Transfer-Encoding: \r\n") + hidden, "HTTP/1.1 400 "},
        {"gzip before length",
         post("1.1", "Transfer-Encoding: gzip\r\nContent-Length: " + std::to_string(hidden.size()) + "\r\n") + hidden,
         "HTTP/1.1 400 "},
        {"chunked before length",
         post("1.1", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n") + "0\r\n\r\n" + hidden, "HTTP/1.1 400 "},
        {"unknown coding before chunked", post("1.1", "Transfer-Encoding: gzip, chunked\r\n") + "0\r\n\r\n" + hidden,
         "HTTP/1.1 501 "},
        {"HTTP/1.0 chunked", post("1.0", "Transfer-Encoding: chunked\r\n") + "0\r\n\r\n" + hidden, "HTTP/1.0 400 "},
        {"bad chunk", post("1.1", "Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\nzz\r\n" + hidden, "HTTP/1.1 400 "},
        {"no Host", "GET /smug HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
        {"two Hosts", "GET /smug HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "HTTP/1.1 400 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kit::RawConn conn(f.host(), Ferry::kPort);
        ASSERT_TRUE(conn.connected());
        conn.send(c.raw);
        auto got = conn.readUntilClose(10s);
        // rfind with position 0 matches just at the very start, so this is a prefix test. The
        // status line has to be the first thing that comes back.
        EXPECT_EQ(got.rfind(c.want, 0), 0u) << got;
        EXPECT_EQ(got.find("up\n"), std::string::npos) << got;
    }
    // One answer per connection at most, and the proxy goes on.
    auto r = f.get("/after");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().body, "up\n");
    // The answers alone would not show a hidden request that was forwarded and whose answer was
    // thrown away; the server's own record does.
    for (const auto& seen : rec.all())
        EXPECT_NE(seen.target, "/smug");
}

// A TCP server that hands each connection it accepts to serve and closes it
// after: one at a time, or each on a thread of its own.
class RawServer {
public:
    // One at a time means that serve runs on the accepting thread, and further connections wait in
    // the listen queue until it returns. Where portferry holds several connections open at once
    // the concurrent mode is needed, or the second one would get no answer.
    enum class Mode { kOneAtATime, kConcurrent };
    RawServer(const std::string& addr, std::function<void(int)> serve, Mode mode = Mode::kOneAtATime)
        : serve_(std::move(serve)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        // The port stays zero, so the kernel picks a free one at bind, and getsockname below tells
        // which. Tests ask port() for it and hand it to portferry as TARGET_PORT.
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 128);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started at the end of the constructor, when the socket is listening. The vectors it
        // fills are declared after it but exist already, since all members are built before the
        // constructor's body runs.
        thread_ = std::thread([this, mode] {
            for (;;) {
                // Returns a negative value once the destructor has shut the listening socket down,
                // and that is how this thread ends.
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0)
                    return;
                if (mode == Mode::kOneAtATime) {
                    serve_(c);
                    ::close(c);
                    continue;
                }
                // The descriptor stays open after serve_ has returned and is closed in the
                // destructor. A serve function in this mode that wants its peer to see the end
                // must therefore call shutdown; a close there would be followed by a second one,
                // perhaps on a number that is in use again.
                conns_.push_back(c);  // touched by this thread alone until it is joined
                threads_.emplace_back([this, c] { serve_(c); });
            }
        });
    }
    // The order matters. Shutting the listener down ends the accept loop, and after the join no
    // connection can be added. Shutting the connections down wakes the threads that wait in recv,
    // so they can be joined, and the descriptors are closed last, when nothing uses their numbers.
    // In the one-at-a-time mode the first join also waits for a serve_ still running.
    ~RawServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        for (int c : conns_)
            ::shutdown(c, SHUT_RDWR);
        for (auto& t : threads_)
            t.join();
        for (int c : conns_)
            ::close(c);
        ::close(fd_);
    }
    int port() const { return port_; }

private:
    std::function<void(int)> serve_;
    int fd_ = -1, port_ = 0;
    std::thread thread_;
    std::vector<int> conns_;
    std::vector<std::thread> threads_;
};

// What came on c up to the end of a request head (and perhaps past it).
std::string readHead(int c) {
    // Returns what has come so far, perhaps nothing, if the peer closes first. The text may run
    // past the blank line, and those extra bytes are not kept for a later call, so repeated use on
    // one connection suits clients that wait for their answer.
    std::string in;
    char buf[4096];
    // Searches the whole text again after each read, as the four bytes of the blank line may be
    // split between two reads.
    while (in.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        in.append(buf, static_cast<std::size_t>(n));
    }
    return in;
}

// A server that switches protocols and then echoes what it gets.
class EchoUpgradeServer {
public:
    // Connections are served one after another, and a tunnel occupies the server until it closes,
    // so this suits tests with a single tunnel.
    explicit EchoUpgradeServer(const std::string& addr) : srv_(addr, [this](int c) { serve(c); }) {}
    int port() const { return srv_.port(); }
    std::string request() {
        std::lock_guard lk(mu_);
        return request_;
    }

private:
    void serve(int c) {
        std::string in = readHead(c);
        {
            std::lock_guard lk(mu_);
            // Cut just behind the blank line, so request() gives the head alone. It is stored
            // before the 101 goes out: a client that has seen the answer can rely on it being
            // there.
            request_ = in.substr(0, in.find("\r\n\r\n") + 4);
        }
        std::string hello = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n";
        ::send(c, hello.data(), hello.size(), MSG_NOSIGNAL);
        char buf[4096];
        for (;;) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            // The prefix is put before each piece received, not before each message. "ping" in one
            // piece gives "echo:ping"; had it arrived as "pi" and "ng", the client would get
            // "echo:piecho:ng".
            std::string out = "echo:" + std::string(buf, static_cast<std::size_t>(n));
            ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
        }
    }
    std::mutex mu_;
    std::string request_;
    RawServer srv_;  // last: its thread stops before the rest goes
};

// A server that answers one request per connection, keep-alive by its
// headers, and closes the connection a moment later.
class ClosingServer {
public:
    explicit ClosingServer(const std::string& addr)
        : srv_(addr, [this](int c) {
              ++connections_;
              readHead(c);
              // There is no Connection: close, so by HTTP/1.1 rules the connection counts as
              // reusable, and portferry may keep it for the next request although the server is
              // about to end it.
              std::string out = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfine\n";
              ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
              // The pause lets the answer be read and the connection be put away as idle first.
              // The close follows when this function returns, as RawServer does it in this mode.
              std::this_thread::sleep_for(50ms);
          }) {}
    int port() const { return srv_.port(); }
    int connections() const { return connections_; }

private:
    std::atomic<int> connections_{0};
    // Declared last so that it is destroyed first: its destructor joins the thread that still
    // counts up connections_.
    RawServer srv_;
};

TEST(PortferryForward, ServerClosingIdleConnections) {
    Link l;
    ClosingServer up(l.gw());
    Ferry f(l, {{"TARGET_PORT", std::to_string(up.port())}});
    ASSERT_TRUE(f.ready()) << f.proc().output();
    // Each request finds its pooled connection closed by the server and gets
    // its answer all the same, whatever its method.
    for (const char* method : {"GET", "POST", "GET", "DELETE", "HEAD"}) {
        SCOPED_TRACE(method);
        kit::HttpRequest rq;
        rq.method = method;
        rq.target = "/x";
        auto r = f.request(rq);
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_EQ(r.value().status, 200) << r.value().body;
        if (std::string(method) != "HEAD") {
            EXPECT_EQ(r.value().body, "fine\n");
        }
        // Three times the 50 ms the server waits, so the next request is sent when the kept
        // connection has already been closed from the other side.
        std::this_thread::sleep_for(150ms);
    }
    // Five requests, five connections: no connection served two requests, and no request was sent
    // a second time on an extra one.
    EXPECT_EQ(up.connections(), 5);
}

// Keep-alive requests without bodies, one after another on each connection:
// answer(target) gives what goes back, and false ends the connection.
class RequestServer {
public:
    using Answer = std::function<bool(int c, const std::string& head)>;
    // Takes complete heads off a connection and calls answer for each, on a thread per connection.
    // Because the concurrent mode leaves the descriptor open, returning false just stops the
    // reading; an answer that wants the peer to see the end calls shutdown itself before it
    // returns.
    RequestServer(const std::string& addr, Answer answer)
        : answer_(std::move(answer)),
          srv_(
              addr,
              [this](int c) {
                  // Each send goes at once, not held for the last one's ack.
                  int one = 1;
                  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                  // Lives as long as the connection, so bytes that follow one head are kept for
                  // the next. This is the difference from readHead, which starts afresh with each
                  // call.
                  std::string in;
                  char buf[4096];
                  for (;;) {
                      auto end = in.find("\r\n\r\n");
                      if (end != std::string::npos) {
                          // The head handed over includes its blank line. A body would be taken
                          // for the beginning of the next head, hence the restriction to requests
                          // without one.
                          std::string head = in.substr(0, end + 4);
                          in.erase(0, end + 4);
                          if (!answer_(c, head))
                              return;
                          continue;
                      }
                      ssize_t n = ::recv(c, buf, sizeof buf, 0);
                      if (n <= 0)
                          return;
                      in.append(buf, static_cast<std::size_t>(n));
                  }
              },
              RawServer::Mode::kConcurrent) {}
    int port() const { return srv_.port(); }

private:
    // Declared before the server, so the threads that call it are joined before it is destroyed.
    Answer answer_;
    RawServer srv_;
};

// The sockets here are blocking, so send takes the whole text or fails. MSG_NOSIGNAL turns a
// connection closed by the peer into a false result; without it the signal SIGPIPE would end the
// test program.
bool sendAll(int c, const std::string& s) {
    return ::send(c, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// A server that sends more than its answer (a body after a HEAD, a 204 or a
// 304, or past its own length) leaves its connection unfit: the next client
// gets its own answer, never those bytes.
TEST(PortferryForward, StrayBytesAfterAnAnswerReachNoOtherClient) {
    Link l;
    std::atomic<int> strays{0};
    // A well-formed answer in itself. If it were left in a pooled connection, the next request on
    // that connection would be answered with "stray\n", which the test would recognise at once.
    const std::string stray = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nstray\n";
    RequestServer up(l.gw(), [&](int c, const std::string& head) {
        // The first part is complete by the rules for its request: a HEAD answer may state a
        // length of 6 without a body, 204 and 304 have no body, and "/slip" delivers the 3 bytes
        // it promised. What is sent after it is surplus.
        std::string first;
        if (head.rfind("GET /mine ", 0) == 0)
            return sendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nmine\n");
        if (head.rfind("HEAD ", 0) == 0)
            first = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n";
        else if (head.rfind("GET /204 ", 0) == 0)
            first = "HTTP/1.1 204 No Content\r\n\r\n";
        else if (head.rfind("GET /304 ", 0) == 0)
            first = "HTTP/1.1 304 Not Modified\r\n\r\n";
        else
            first = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc";
        // Apart, so the answer may be read before the rest comes.
        bool ok = sendAll(c, first) && sendAll(c, stray);
        // Counted after both sends have returned, so a client that has seen the number rise knows
        // that the surplus bytes have been handed to the kernel.
        ++strays;
        return ok;
    });
    // Confined to one CPU and so to one I/O thread, which makes both clients of a pair meet on the
    // same thread.
    Ferry f(l, {{"TARGET_PORT", std::to_string(up.port())}}, {}, "0");
    ASSERT_TRUE(f.ready()) << f.proc().output();
    struct Case {
        const char* method;
        const char* target;
    } cases[] = {{"HEAD", "/head"}, {"GET", "/204"}, {"GET", "/304"}, {"GET", "/slip"}};
    // Runs on across the cases, from 1 up to 20 for four cases of five rounds, just as the
    // server's counter does. Comparing the two tells when the surplus of the current round is out.
    int sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // Whether the surplus comes before or after the connection is put away depends on timing,
        // so a single round could pass by luck.
        for (int i = 0; i < 5; ++i) {
            kit::HttpRequest rq;
            rq.method = c.method;
            rq.target = c.target;
            auto first = f.request(rq);
            ASSERT_TRUE(first.ok()) << first.error().text();
            // The next client comes as soon as the stray bytes are on their
            // way, before an idle connection's watch would begin.
            ++sent;
            // Spins with yield rather than sleeping, because a sleep could outlast the short
            // moment that is being tested. The deadline keeps a lost request from holding the loop
            // forever.
            for (auto until = std::chrono::steady_clock::now() + 5s;
                 strays < sent && std::chrono::steady_clock::now() < until;)
                std::this_thread::yield();
            auto next = f.get("/mine");
            ASSERT_TRUE(next.ok()) << next.error().text();
            EXPECT_EQ(next.value().status, 200);
            EXPECT_EQ(next.value().body, "mine\n");
        }
    }
}

// A GET that the server drops unanswered on every kept-alive connection goes
// again only a few times, not once per idle connection.
TEST(PortferryForward, ARequestTheServerDropsGoesAgainOnlyAFewTimes) {
    Link l;
    std::atomic<int> drops{0};
    RequestServer up(l.gw(), [&](int c, const std::string& head) {
        // The head has been read and no byte goes back, so portferry sees its kept connection end
        // without an answer. That looks the same as an idle connection the server had closed
        // earlier, which is the case where sending again is right.
        if (head.rfind("GET /drop ", 0) == 0) {
            ++drops;
            ::shutdown(c, SHUT_RDWR);
            return false;
        }
        std::this_thread::sleep_for(300ms);  // so that the warm-up needs a connection each
        return sendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nwarm\n");
    });
    Ferry f(l, {{"TARGET_PORT", std::to_string(up.port())}}, {}, "0");
    ASSERT_TRUE(f.ready()) << f.proc().output();
    // Ten kept-alive connections to the server, idle.
    std::vector<std::thread> warm;
    std::atomic<int> warmed{0};
    // All ten ask at once, and the server holds each answer back for 300 ms, so no connection
    // becomes free for another request meanwhile. Afterwards ten idle ones are left.
    for (int i = 0; i < 10; ++i)
        warm.emplace_back([&] {
            auto r = f.get("/warm");
            if (r.ok() && r.value().body == "warm\n")
                ++warmed;
        });
    for (auto& t : warm)
        t.join();
    // With fewer kept connections, the upper limit checked below would say little: a proxy that
    // tried them all might still stay under it.
    ASSERT_EQ(warmed, 10);
    auto r = f.get("/drop");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r.value().status, 502);
    // Sent, and sent again on another kept-alive connection; but not on all ten.
    EXPECT_GE(drops, 2);
    // The bounds leave room for how many times it is repeated, but trying all ten idle connections
    // would give at least 10.
    EXPECT_LE(drops, 4) << "sent " << drops << " times";
}

// Many clients at once keep one I/O thread busy, so answers are mostly read
// as soon as that thread gets to them. Each client still gets its own answer,
// whether the server's header comes whole or in two parts, the server closes
// its kept-alive connection after answering, or it closes halfway through a
// header.
TEST(PortferryForward, ManyClientsAtOnceOnOneThread) {
    Link l;
    RawServer up(
        l.gw(),
        [](int c) {
            for (;;) {
                std::string in = readHead(c);
                // For "GET /split/3-7 HTTP/1.1" these are the blanks around the target. When the
                // client has closed and the text is empty, both are npos and the loop ends.
                auto sp = in.find(' '), sp2 = in.find(' ', sp + 1);
                if (sp == std::string::npos || sp2 == std::string::npos)
                    return;
                std::string target = in.substr(sp + 1, sp2 - sp - 1);  // "/kind/id"
                // The second slash is at index 6 in "/split/3-7", so the kind is the 5 characters
                // after the first one, "split", and the id is "3-7". The body then reads "split
                // 3-7 end\n", which is how a client recognises its own answer.
                std::string kind = target.substr(1, target.find('/', 1) - 1);
                std::string body = kind + " " + target.substr(target.find('/', 1) + 1) + " end\n";
                std::string out =
                    "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
                // The status line with its line end takes 17 bytes, so the first 20 stop after
                // "Con" of Content-Length. The header is incomplete when it is first read and has
                // to be continued with what comes 1 ms later.
                if (kind == "split") {
                    ::send(c, out.data(), 20, MSG_NOSIGNAL);
                    std::this_thread::sleep_for(1ms);
                    out.erase(0, 20);
                } else if (kind == "cut") {
                    // 25 bytes end after "Content-", so the connection is shut down before the
                    // header is complete. An answer has begun at that point, and the client is
                    // expected to get a 502.
                    out.resize(25);
                }
                ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
                // Shut down here since the descriptor itself stays open until the server is
                // destroyed; without this portferry would wait for an end that does not come.
                if (kind == "closes" || kind == "cut") {
                    ::shutdown(c, SHUT_RDWR);
                    return;
                }
            }
        },
        RawServer::Mode::kConcurrent);
    Ferry f(l, {{"TARGET_PORT", std::to_string(up.port())}}, {}, "0");
    ASSERT_TRUE(f.ready()) << f.proc().output();

    // 960 requests in all. Each client goes through the four kinds ten times.
    constexpr int kClients = 24, kEach = 40;
    const char* kinds[] = {"whole", "split", "closes", "cut"};
    std::atomic<int> wrong{0};
    std::mutex mu;
    std::string firstWrong;
    std::vector<std::thread> clients;
    for (int ci = 0; ci < kClients; ++ci) {
        clients.emplace_back([&, ci] {
            kit::RawConn c(f.host(), Ferry::kPort);
            for (int i = 0; i < kEach; ++i) {
                // Neighbouring clients start at different kinds, so all four are under way at the
                // same time. The id, such as "3-7" for client 3 and its request 7, is unique in
                // the whole run.
                std::string kind = kinds[(ci + i) % 4], id = std::to_string(ci) + "-" + std::to_string(i);
                c.send("GET /" + kind + "/" + id + " HTTP/1.1\r\nHost: x\r\n\r\n");
                std::string got, want;
                if (kind == "cut") {
                    // Read in two steps because the text after the prefix is the reason for the
                    // failure, which the test does not fix. Reading on to its newline leaves the
                    // connection at the start of the next answer.
                    got = c.readUntil("upstream unavailable: ", 10s);
                    got += c.readUntil("\n", 10s);
                    want = "HTTP/1.1 502 ";
                } else {
                    got = c.readUntil(" end\n", 10s);
                    want = "HTTP/1.1 200 ";
                }
                // The front has to be the expected status, which shows that nothing was left over
                // from the answer before, and the end has to carry this request's own kind and id.
                bool ok = got.rfind(want, 0) == 0 && (kind == "cut" || got.ends_with(kind + " " + id + " end\n"));
                // The counter picks one thread, the first to fail, to store its text. The main
                // thread reads the text after all clients have been joined.
                if (!ok && wrong++ == 0) {
                    std::lock_guard lk(mu);
                    firstWrong = "GET /" + kind + "/" + id + " got: " + got;
                }
            }
        });
    }
    for (auto& t : clients)
        t.join();
    EXPECT_EQ(wrong.load(), 0) << firstWrong;
    auto r = f.get("/whole/after");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r.value().body, "whole after end\n");
}

// A client that stops halfway through its request's header is let go once
// the read-header limit has passed, idle or busy kept-alive neighbours aside.
// Resident KiB of a process.
long long residentKiB(int pid) {
    // The kernel writes a line such as "VmRSS:     5120 kB". The number is read from behind the 6
    // characters of the label, atoll skipping the blanks before it and stopping at the unit. The
    // result is 0 if the process is gone or has no such line.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atoll(line.c_str() + 6);
    return 0;
}

// A client that waits for its next request holds next to no memory, also
// after a header of a megabyte: what a message grew goes when it ends.
TEST(PortferryForward, IdleClientsHoldLittleMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
#elif defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer's shadow and history memory grow with the heap";
#endif
    Link l;
    kit::FakeHttp up([](httpd::Request&, httpd::ResponseWriter& w) { httpd::WriteText(w, 200, "up\n"); }, l.gw());
    Ferry f(l, {{"TARGET_PORT", std::to_string(up.port())}}, {}, "0");
    ASSERT_TRUE(f.ready()) << f.proc().output();
    struct Case {
        const char* name;
        int clients;
        std::size_t headerBytes;
        // 12 MiB for 500 clients is about 25 KiB each. 16 MiB for 20 clients is about 819 KiB
        // each, less than the megabyte that each of them sent, so headers that were kept would go
        // over the limit.
        long long mostKiB;  // of growth, for them all
    } cases[] = {
        // About 70 KiB each before, a few now.
        {"500 after a small request", 500, 0, 12 * 1024},
        // About 3 MiB each before.
        {"20 after a 1 MB header", 20, 1000 * 1000, 16 * 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Measured anew for each case, so memory that the earlier case left behind is not counted
        // as growth of this one.
        const long long before = residentKiB(f.proc().pid());
        // Holds the connections open until the measurement is done. Were they closed at the end of
        // each round, the test would measure departed clients instead of waiting ones.
        std::vector<std::unique_ptr<kit::RawConn>> idle;
        const std::string big = c.headerBytes ? "X-Big: " + std::string(c.headerBytes, 'a') + "\r\n" : "";
        for (int i = 0; i < c.clients; ++i) {
            auto conn = std::make_unique<kit::RawConn>(f.host(), Ferry::kPort);
            ASSERT_TRUE(conn->connected());
            ASSERT_TRUE(conn->send("GET /x HTTP/1.1\r\nHost: x\r\n" + big + "\r\n"));
            // Whatever the server made of it, the answer has come.
            ASSERT_NE(conn->readUntil("\r\n\r\n", 10s).find("HTTP/1.1 "), std::string::npos);
            idle.push_back(std::move(conn));
        }
        // Taken while all clients are still connected and have had their answers, so what is
        // measured is the idle state.
        const long long grown = residentKiB(f.proc().pid()) - before;
        EXPECT_LT(grown, c.mostKiB) << grown << " KiB for " << c.clients;
    }
}

// Sends piece again and again after start, as a client whose line never
// ends, until the proxy stops taking it or most bytes have gone.
void sendEndlessly(kit::RawConn& c, const std::string& start, const std::string& piece, std::size_t most) {
    // Stops when a send fails, which happens once the other side has closed the connection. Only
    // the pieces count towards most, not start. A caller that uses most as a Content-Length needs
    // a piece size that divides it, as 64 KiB does 8 MiB (128 pieces).
    if (!c.send(start))
        return;
    for (std::size_t sent = 0; sent < most && c.send(piece); sent += piece.size()) {
    }
}

// A chunk line or trailer that never ends is refused once it passes a small
// limit, on either side, and what it sent is not kept meanwhile.
TEST(PortferryForward, EndlessChunkLinesAreRefused) {
    Link l;
    const std::string endless(64 * 1024, 'a');
    RequestServer up(l.gw(), [&](int c, const std::string& head) {
        // Requests other than "/endless" get a plain short answer, so the same server can show at
        // the end of the test that the proxy still works.
        if (head.rfind("GET /endless ", 0) != 0)
            return sendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nup\n");
        // The answer's first chunk line never ends.
        if (!sendAll(c, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;" + endless))
            return false;
        // Up to 512 pieces of 64 KiB, 32 MiB, unless the proxy hangs up before. Returning false
        // leaves the connection open, so portferry has to give up by its own limit and not because
        // the line came to an end.
        for (int i = 0; i < 512 && sendAll(c, endless); ++i) {
        }
        return false;
    });
    Ferry f(l, {{"TARGET_PORT", std::to_string(up.port())}});
    ASSERT_TRUE(f.ready()) << f.proc().output();
    const std::string post = "POST /in HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Each case stops at another place of the chunked format: behind the ";" of a chunk's size, in
    // a trailer field after the last chunk, and within the size itself, where leading zeros can go
    // on without the number ever growing.
    struct Case {
        const char* name;
        std::string start;
        char fill;
    } cases[] = {
        {"chunk extension", post + "2;", 'a'},
        {"trailer", post + "2\r\nab\r\n0\r\nX-T: ", 'a'},
        {"chunk size", post, '0'},
    };
    // Four times the growth that is allowed below, so a proxy that stored the line would be found
    // out by its memory.
    constexpr std::size_t kMost = 64u << 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const long long before = residentKiB(f.proc().pid());
        kit::RawConn conn(f.host(), Ferry::kPort);
        ASSERT_TRUE(conn.connected());
        sendEndlessly(conn, c.start, std::string(64 * 1024, c.fill), kMost);
        // Read right after the sending stops and before the answer is read, when a stored line
        // would still be held. The attribute is there since the check on the number is compiled
        // out under the sanitizers.
        [[maybe_unused]] const long long grown = residentKiB(f.proc().pid()) - before;
        auto got = conn.readUntilClose(10s);
        EXPECT_EQ(got.rfind("HTTP/1.1 400 ", 0), 0u) << got.substr(0, 200);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        EXPECT_LT(grown, 16 * 1024) << grown << " KiB held";
#endif
    }
    // From the server, the client gets a 502 or an answer cut short, and the
    // proxy holds next to nothing of it.
    {
        const long long before = residentKiB(f.proc().pid());
        kit::RawConn conn(f.host(), Ferry::kPort);
        ASSERT_TRUE(conn.send("GET /endless HTTP/1.1\r\nHost: x\r\n\r\n"));
        auto got = conn.readUntilClose(20s);
        [[maybe_unused]] const long long grown = residentKiB(f.proc().pid()) - before;
        // Two outcomes are right, depending on how much was read before the limit was met. If
        // nothing has gone to the client yet, it gets the 502 with the reason.
        const bool refused =
            got.rfind("HTTP/1.1 502 ", 0) == 0 &&
            got.find("upstream unavailable: read: chunk line or trailer too long\n") != std::string::npos;
        // If the 200 had been passed on already, the status can no longer be changed. The answer
        // then has to end without the closing chunk, since that is how the client can tell that it
        // is incomplete.
        const bool cut = got.rfind("HTTP/1.1 200 ", 0) == 0 && got.find("0\r\n\r\n") == std::string::npos;
        EXPECT_TRUE(refused || cut) << got.substr(0, 300);
        // The server's first send alone puts more than 64 KiB into that line, so an answer shorter
        // than this shows that the line did not go through.
        EXPECT_LT(got.size(), 64u * 1024) << "the line was passed on";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        EXPECT_LT(grown, 16 * 1024) << grown << " KiB held";
#endif
    }
    auto r = f.get("/after");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r.value().body, "up\n");
}

// A head of more fields than any client sends is refused at once, and one
// within the limit is forwarded whole.
TEST(PortferryForward, HeadsOfManyFieldsAreRefusedAtOnce) {
    Link l;
    std::atomic<std::size_t> fieldsSeen{0};
    RequestServer up(l.gw(), [&](int c, const std::string& head) {
        std::size_t n = 0;
        // The line end before the name is part of the pattern, so it matches at the start of a
        // field and not within a value. Searching on from at + 1 steps past the match just
        // counted.
        for (auto at = head.find("\r\nx-f: "); at != std::string::npos; at = head.find("\r\nx-f: ", at + 1))
            ++n;
        fieldsSeen = n;
        return sendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nup\n");
    });
    Ferry f(l, {{"TARGET_PORT", std::to_string(up.port())}}, {}, "0");
    ASSERT_TRUE(f.ready()) << f.proc().output();
    auto head = [](std::size_t fields, const std::string& field) {
        std::string h = "GET /many HTTP/1.1\r\nHost: x\r\n";
        for (std::size_t i = 0; i < fields; ++i)
            h += field;
        return h + "\r\n";
    };
    // Host counts as a field too: 299 and Host make 300 and pass, one more is refused. The largest
    // case takes 4 bytes per field, 1,048,000 bytes, which is still under 1 MiB, so it is the
    // number of fields that is remarkable there rather than the size.
    struct Case {
        const char* name;
        std::string raw;
        const char* want;
    } cases[] = {
        {"299 and Host", head(299, "x-f: 1\r\n"), "HTTP/1.1 200 "},
        {"300 and Host", head(300, "x-f: 1\r\n"), "HTTP/1.1 431 "},
        {"100,000", head(100000, "a:\r\n"), "HTTP/1.1 431 "},
        {"262,000", head(262000, "a:\r\n"), "HTTP/1.1 431 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kit::RawConn conn(f.host(), Ferry::kPort);
        ASSERT_TRUE(conn.connected());
        conn.send(c.raw);  // may be refused before it has all gone
        // Each used to take seconds of CPU, the last a minute and a half.
        auto got = conn.readUntil("\r\n\r\n", 10s);
        EXPECT_EQ(got.rfind(c.want, 0), 0u) << got.substr(0, 200);
    }
    // The server stores the count of each head it gets. It still being 299 shows both that the
    // accepted head arrived with all its fields and that none of the refused ones came after it.
    EXPECT_EQ(fieldsSeen.load(), 299u);
}

// A server that answers an upload before it has the body (too large, not
// allowed) and closes gets that answer to the client, not a 502.
TEST(PortferryForward, EarlyAnswersDuringAnUploadArePassedOn) {
    Link l;
    // One connection at a time, closed by RawServer as soon as this returns. Closing with unread
    // data makes the kernel send a reset, so portferry can find its upload failing while the
    // answer is waiting to be read.
    RawServer up(l.gw(), [&](int c) {
        const std::string head = readHead(c);
        const std::string status = head.find("/secret ") != std::string::npos ? "401 Unauthorized" : "413 Too Large";
        sendAll(c, "HTTP/1.1 " + status + "\r\nConnection: close\r\nContent-Length: 6\r\n\r\nearly\n");
    });  // and closed with the body unread
    Ferry f(l, {{"TARGET_PORT", std::to_string(up.port())}});
    ASSERT_TRUE(f.ready()) << f.proc().output();
    // 8 MiB are much more than the server reads before it answers, so the upload is normally still
    // going on when the answer and the close arrive.
    constexpr std::size_t kBody = 8u << 20;
    struct Case {
        const char* target;
        const char* want;
    } cases[] = {{"/upload", "HTTP/1.1 413 Too Large\r\n"}, {"/secret", "HTTP/1.1 401 Unauthorized\r\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        for (int i = 0; i < 3; ++i) {
            kit::RawConn conn(f.host(), Ferry::kPort);
            ASSERT_TRUE(conn.connected());
            // Ends early if portferry closes the connection, which is no failure here; what counts
            // is the answer that is read afterwards.
            sendEndlessly(conn,
                          std::string("POST ") + c.target +
                              " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n",
                          std::string(64 * 1024, 'u'), kBody);
            auto got = conn.readUntilClose(10s);
            EXPECT_EQ(got.rfind(c.want, 0), 0u) << got.substr(0, 200);
            // The rest of the body may be still to come or lost, so the connection cannot serve
            // another request, and the answer has to say so.
            EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got.substr(0, 200);
            EXPECT_NE(got.find("\r\n\r\nearly\n"), std::string::npos) << got.substr(0, 200);
        }
    }
}

// A status line without a reason is an answer like any other, through the
// proxy and to the health check; a length no body can have is not.
TEST(PortferryForward, StatusLinesWithoutAReason) {
    Link l;
    RequestServer up(l.gw(), [&](int c, const std::string& head) {
        // A length of 2^64 - 1 with two bytes after it. No body can be that long, so this has to
        // end as a bad answer and not as a wait for the remainder.
        if (head.rfind("GET /huge ", 0) == 0)
            return sendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\nab");
        if (head.rfind("GET /healthz ", 0) == 0)
            return sendAll(c, "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n");
        if (head.rfind("GET /sorry ", 0) == 0)
            return sendAll(c, "HTTP/1.1 503\r\nContent-Length: 6\r\n\r\nsorry\n");
        return sendAll(c, "HTTP/1.1 200\r\nContent-Length: 3\r\n\r\nok\n");
    });
    const std::string port = std::to_string(up.port());
    Ferry f(l, {{"TARGET_PORT", port}});
    ASSERT_TRUE(f.ready()) << f.proc().output();
    // The server's lines end right after the number. The client gets the usual reason for that
    // number filled in, "Service Unavailable" for 503.
    struct Case {
        const char* target;
        std::string want;
    } cases[] = {
        {"/plain", "HTTP/1.1 200 OK\r\n"},
        {"/sorry", "HTTP/1.1 503 Service Unavailable\r\n"},
        {"/huge", "HTTP/1.1 502 Bad Gateway\r\n"},
        {"/healthz", "HTTP/1.1 200 OK\r\n"},
    };
    // One connection carries all the requests, so the 502 for "/huge" must leave it usable for
    // "/healthz" after it.
    kit::RawConn c(f.host(), Ferry::kPort);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.target);
        ASSERT_TRUE(c.send(std::string("GET ") + k.target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        auto got = c.readUntil("\r\n\r\n", 10s);
        EXPECT_EQ(got.rfind(k.want, 0), 0u) << got;
        // The head has been taken off by the read above, so this one gives the body alone and can
        // be compared as a whole.
        if (k.want.find(" 502 ") != std::string::npos) {
            auto body = c.readUntil("\n", 10s);
            EXPECT_EQ(body, "upstream unavailable: read: bad Content-Length\n");
        } else {
            // The bodies have to be read as well, or they would stand before the next status line
            // and break its prefix test. The health answer is "ok" without a newline, so it needs
            // a marker of its own.
            c.readUntil(k.target == std::string("/healthz") ? "ok" : "\n", 10s);
        }
    }
    // Started as a separate process in the same namespace. It asks the server on TARGET_PORT
    // itself, so this covers the reading of a bare status line in check mode as well.
    auto run = runOnce({{"TARGET_PORT", port}}, {"-healthcheck"}, l.name());
    EXPECT_EQ(run.code, 0) << run.output;
}

// What a burst of requests at once took goes back to the system once the
// burst has passed: about 42 MiB was kept of three bursts of 2,000 before,
// about 13 MiB now.
TEST(PortferryForward, MemoryOfABurstIsGivenBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators keep freed memory and shadow it";
#endif
    Link l;
    kit::FakeHttp up([](httpd::Request&, httpd::ResponseWriter& w) { httpd::WriteText(w, 200, "up\n"); }, l.gw());
    Ferry f(l, {{"TARGET_PORT", std::to_string(up.port())}}, {}, "0");
    ASSERT_TRUE(f.ready()) << f.proc().output();
    // One request before the measurement, so that what the first use allocates is part of the
    // baseline and does not count as kept from the bursts.
    ASSERT_TRUE(f.get("/warm").ok());
    const long long before = residentKiB(f.proc().pid());
    long long peak = before;
    for (int wave = 0; wave < 3; ++wave) {
        std::vector<std::unique_ptr<kit::RawConn>> burst;
        // All 2000 requests are sent before the first answer is read, so that many of them are
        // open at once. The connections are closed together when burst goes out of scope at the
        // end of the wave.
        for (int i = 0; i < 2000; ++i) {
            burst.push_back(std::make_unique<kit::RawConn>(f.host(), Ferry::kPort));
            burst.back()->send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
        }
        for (auto& c : burst)
            c->readUntil("up\n", 10s);
        // Used in the failure message, to compare what was kept with what the bursts needed. It is
        // no condition of the test.
        peak = std::max(peak, residentKiB(f.proc().pid()));
    }
    long long after = 0;
    // A quiet second after the last request ended, the heap is trimmed.
    kit::Eventually(
        [&] {
            // Stored outside the lambda, so the last value measured is there for the check and its
            // message, also when the polling runs out of time.
            after = residentKiB(f.proc().pid());
            return after - before < 24 * 1024;
        },
        10s);
    EXPECT_LT(after - before, 24 * 1024) << "from " << before << " KiB to a peak of " << peak << " KiB, then " << after;
}

TEST(PortferryForward, HalfAHeaderIsDroppedAfterTheReadHeaderLimit) {
    Link l;
    kit::FakeHttp up([&](httpd::Request&, httpd::ResponseWriter& w) { httpd::WriteText(w, 200, "fine\n"); }, l.gw());
    Ferry f(l, {{"TARGET_PORT", std::to_string(up.port())}});
    ASSERT_TRUE(f.ready()) << f.proc().output();
    struct Case {
        std::string name, before;
    };
    // The limit has to hold for a new connection and for one that has already had an answer, where
    // it is the next header that stays unfinished.
    for (const Case& c :
         std::vector<Case>{{"first request", ""}, {"after one answered", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"}}) {
        SCOPED_TRACE(c.name);
        kit::RawConn slow(f.host(), Ferry::kPort), busy(f.host(), Ferry::kPort);
        if (!c.before.empty()) {
            ASSERT_TRUE(slow.send(c.before));
            ASSERT_NE(slow.readUntil("fine\n", 10s).find("fine"), std::string::npos);
        }
        // Ends after the Host line, without the blank line that would complete the header. The
        // clock starts right after this.
        ASSERT_TRUE(slow.send("GET /half HTTP/1.1\r\nHost: x\r\n"));
        auto start = std::chrono::steady_clock::now();
        // The neighbour's requests come and go meanwhile, each with deadlines of its own.
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(busy.send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
            ASSERT_NE(busy.readUntil("fine\n", 10s).find("fine"), std::string::npos);
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_TRUE(slow.closedWithin(10s));
        auto took = std::chrono::steady_clock::now() - start;
        // Brackets a limit of 5 s: 100 ms are allowed below for the clock starting after the send,
        // and 3 s above for a loaded machine.
        EXPECT_GE(took, 4900ms);
        EXPECT_LE(took, 8s);
        // Expects that nothing happens within 100 ms: the neighbour, which is waiting between two
        // requests, must not be closed along with the slow one.
        EXPECT_FALSE(busy.closedWithin(100ms));
    }
}

// A server that has the request but says nothing for longer than the
// response-header limit gets its client a 502 naming the wait.
TEST(PortferryForward, SilentServerMeetsTheResponseHeaderLimit) {
    Link l;
    kit::FakeHttp up(
        [&](httpd::Request& r, httpd::ResponseWriter& w) {
            // Holds the request without writing anything for up to 60 s, twice the limit under
            // test, so the server's own end cannot be taken for the time-out.
            if (r.path == "/silent")
                r.ctx->WaitFor(60s);
            else
                httpd::WriteText(w, 200, "fine\n");
        },
        l.gw());
    Ferry f(l, {{"TARGET_PORT", std::to_string(up.port())}});
    ASSERT_TRUE(f.ready()) << f.proc().output();
    kit::RawConn c(f.host(), Ferry::kPort);
    ASSERT_TRUE(c.send("GET /silent HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto start = std::chrono::steady_clock::now();
    auto resp = c.readUntil("\r\n\r\n", 45s);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_NE(resp.find("HTTP/1.1 502"), std::string::npos) << resp;
    EXPECT_NE(c.readUntil("headers\n", 5s).find("upstream unavailable: timeout awaiting response headers"),
              std::string::npos);
    // The limit is 30 s, with 100 ms allowed below it and 3 s above. The read further up waits up
    // to 45 s so that a late answer fails here with its time, and not as a missing one.
    EXPECT_GE(took, 29900ms);
    EXPECT_LE(took, 33s);
    // The client connection is still good for the next request.
    ASSERT_TRUE(c.send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(c.readUntil("fine\n", 10s).find("fine"), std::string::npos);
}

// After the 101 the connection no longer carries HTTP, so portferry has to pass bytes both ways as
// they come. The test checks the switch, one exchange through the tunnel, and the request as the
// server got it.
TEST(PortferryForward, ProtocolUpgradeIsTunnelled) {
    Link l;
    EchoUpgradeServer up(l.gw());
    Ferry f(l, {{"TARGET_PORT", std::to_string(up.port())}});
    ASSERT_TRUE(f.ready()) << f.proc().output();
    kit::RawConn c(f.host(), Ferry::kPort);
    ASSERT_TRUE(c.send("GET /socket HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n"));
    auto head = c.readUntil("\r\n\r\n", 10s);
    EXPECT_NE(head.find("HTTP/1.1 101"), std::string::npos) << head;
    EXPECT_NE(head.find("Upgrade: echo"), std::string::npos) << head;
    ASSERT_TRUE(c.send("ping"));
    // Compared as a whole: nothing may stand between the 101's blank line and the first bytes of
    // the tunnel.
    EXPECT_EQ(c.readUntil("echo:ping", 10s), "echo:ping");
    // Connection and Upgrade belong to one hop and would be removed from an ordinary request. For
    // a switch of protocols they have to reach the server, or it would not know what is asked of
    // it.
    auto req = up.request();
    EXPECT_NE(req.find("Upgrade: echo\r\n"), std::string::npos) << req;
    EXPECT_NE(req.find("Connection: Upgrade\r\n"), std::string::npos) << req;
    EXPECT_NE(req.find("GET /socket HTTP/1.1\r\n"), std::string::npos) << req;
}

// Tunnels that idle hold no relay buffers, and each still carries what comes.
TEST(PortferryForward, IdleTunnelsHoldLittleMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators keep freed memory and shadow it";
#endif
    Link l;
    RawServer up(
        l.gw(),
        [](int c) {
            readHead(c);
            sendAll(c, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n");
            char buf[4096];
            // Runs until portferry closes the tunnel or RawServer's destructor shuts it down. Each
            // tunnel has a thread of its own, which 200 open ones at once require.
            for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;)
                sendAll(c, "echo:" + std::string(buf, static_cast<std::size_t>(n)));
        },
        RawServer::Mode::kConcurrent);
    Ferry f(l, {{"TARGET_PORT", std::to_string(up.port())}}, {}, "0");
    ASSERT_TRUE(f.ready()) << f.proc().output();
    constexpr int kTunnels = 200;
    const long long before = residentKiB(f.proc().pid());
    std::vector<std::unique_ptr<kit::RawConn>> tunnels;
    for (int i = 0; i < kTunnels; ++i) {
        auto c = std::make_unique<kit::RawConn>(f.host(), Ferry::kPort);
        ASSERT_TRUE(c->send("GET /t HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n"));
        ASSERT_NE(c->readUntil("\r\n\r\n", 10s).find(" 101 "), std::string::npos);
        // Every tunnel carries data once before it falls idle, so its relay has been at work; a
        // tunnel that had carried nothing might hold no buffer anyway.
        ASSERT_TRUE(c->send("hi"));
        ASSERT_EQ(c->readUntil("echo:hi", 10s), "echo:hi");
        tunnels.push_back(std::move(c));
    }
    // Measured with all tunnels open. The limit of 8 MiB is about 41 KiB for each, and a tunnel
    // has two connections, one to the client and one to the server.
    const long long grown = residentKiB(f.proc().pid()) - before;
    // 128 KiB each before.
    EXPECT_LT(grown, 8 * 1024) << grown << " KiB for " << kTunnels;
    ASSERT_TRUE(tunnels.back()->send("again"));
    EXPECT_EQ(tunnels.back()->readUntil("echo:again", 10s), "echo:again");
}

// ------------------------------------------------------------------ streaming

TEST(PortferryStream, EventsArriveOneByOne) {
    // The server sends event 2 only after the client has reported event 1, and so on. A proxy that
    // collected output before passing it on would leave both sides waiting, and the test would
    // fail by time-out instead of passing late.
    Link l;
    std::mutex mu;
    std::condition_variable cv;
    int acked = 0;
    std::atomic<bool> cutShort{false};
    kit::FakeHttp up(
        [&](httpd::Request& r, httpd::ResponseWriter& w) {
            w.Header().set(httpd::Field::content_type, "text/event-stream");
            w.Header().set(httpd::Field::cache_control, "no-cache");
            w.WriteHeader(200);
            for (int i = 1; i <= 3; ++i) {
                w.Write("event: summary\ndata: {\"n\":" + std::to_string(i) + "}\n\n");
                w.Flush();
                // The next event is sent only once the client has this one.
                std::unique_lock lk(mu);
                // The wait ends when the client has the event, when the request is cancelled, or
                // after 10 s. The second condition sorts out the case where it ended by the
                // cancellation and the event was not acknowledged.
                if (!cv.wait_for(lk, 10s, [&] { return acked >= i || r.ctx->Done(); }) || acked < i) {
                    cutShort = true;
                    return;
                }
            }
        },
        l.gw());
    Ferry f(l, {{"TARGET_PORT", std::to_string(up.port())}});
    ASSERT_TRUE(f.ready()) << f.proc().output();

    kit::RawConn c(f.host(), Ferry::kPort);
    ASSERT_TRUE(c.send("GET /api/v1/events HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n"));
    auto head = c.readUntil("\r\n\r\n", 10s);
    EXPECT_NE(head.find("200"), std::string::npos) << head;
    EXPECT_NE(head.find("text/event-stream"), std::string::npos) << head;
    for (int i = 1; i <= 3; ++i) {
        std::string frame = "data: {\"n\":" + std::to_string(i) + "}\n\n";
        auto got = c.readUntil(frame, 10s);
        ASSERT_NE(got.find(frame), std::string::npos) << "event " << i << " did not arrive on its own: " << got;
        {
            std::lock_guard lk(mu);
            // Set under the same mutex that the handler's wait uses, so the change cannot slip in
            // between its check and its sleep.
            acked = i;
        }
        cv.notify_all();
    }
    // The answer has no length, so it comes in chunks, and the closing chunk shows that the
    // handler's return was passed on as a proper end.
    EXPECT_NE(c.readUntil("0\r\n\r\n", 10s).find("0\r\n\r\n"), std::string::npos);  // the stream's end
    EXPECT_FALSE(cutShort.load());
}

TEST(PortferryStream, ClientLeavingClosesTheServerSide) {
    Link l;
    // started counts the streams that began, noticed those whose context ended within the 20 s
    // wait, which means that the server was told its client had gone.
    std::atomic<int> started{0}, noticed{0};
    kit::FakeHttp up(
        [&](httpd::Request& r, httpd::ResponseWriter& w) {
            if (r.path != "/api/v1/events")
                return httpd::WriteText(w, 200, "plain end\n");
            w.Header().set(httpd::Field::content_type, "text/event-stream");
            w.WriteHeader(200);
            w.Write("data: hello\n\n");
            w.Flush();
            ++started;
            // A quiet stream: nothing more is written until the client is gone.
            if (r.ctx->WaitFor(20s))
                ++noticed;
        },
        l.gw());
    Ferry f(l, {{"TARGET_PORT", std::to_string(up.port())}});
    ASSERT_TRUE(f.ready()) << f.proc().output();
    // On a fresh connection, and on one that carried requests before the stream.
    for (int earlier : {0, 2}) {
        SCOPED_TRACE(std::to_string(earlier) + " requests before the stream");
        {
            // Leaving the block destroys the connection and so closes the socket; that is the
            // client going away. No further request or byte announces it.
            kit::RawConn c(f.host(), Ferry::kPort);
            for (int i = 0; i < earlier; ++i) {
                ASSERT_TRUE(c.send("GET /plain HTTP/1.1\r\nHost: x\r\n\r\n"));
                ASSERT_NE(c.readUntil("plain end\n", 10s).find("plain end"), std::string::npos);
            }
            ASSERT_TRUE(c.send("GET /api/v1/events HTTP/1.1\r\nHost: x\r\n\r\n"));
            ASSERT_NE(c.readUntil("data: hello\n\n", 10s).find("data: hello"), std::string::npos);
        }
        // The counters run on over both passes, so 1 is expected after the first and 2 after the
        // second. Checking started too shows that the stream was not asked for twice.
        int want = earlier == 0 ? 1 : 2;
        EXPECT_TRUE(kit::Eventually([&] { return noticed.load() == want; }, 10s));
        EXPECT_EQ(started.load(), want);
    }
}

// A client that leaves before the server has begun its answer cancels the
// request to the server, whether it leaves at once or after a while.
TEST(PortferryStream, ClientLeavingBeforeTheAnswerCancelsIt) {
    Link l;
    std::atomic<int> arrived{0}, noticed{0};
    kit::FakeHttp up(
        [&](httpd::Request& r, httpd::ResponseWriter& w) {
            if (r.path != "/api/v1/slow")
                return httpd::WriteText(w, 200, "plain end\n");
            ++arrived;
            if (r.ctx->WaitFor(20s))
                ++noticed;
        },
        l.gw());
    Ferry f(l, {{"TARGET_PORT", std::to_string(up.port())}});
    ASSERT_TRUE(f.ready()) << f.proc().output();
    // Grows with each pass like the server's counters, which are not reset.
    int want = 0;
    for (auto after : {0ms, 300ms}) {
        SCOPED_TRACE("client leaves after " + std::to_string(after.count()) + " ms");
        ++want;
        {
            kit::RawConn c(f.host(), Ferry::kPort);
            // An ordinary request goes first, so the slow one travels on a connection that has
            // already been used.
            ASSERT_TRUE(c.send("GET /plain HTTP/1.1\r\nHost: x\r\n\r\n"));
            ASSERT_NE(c.readUntil("plain end\n", 10s).find("plain end"), std::string::npos);
            ASSERT_TRUE(c.send("GET /api/v1/slow HTTP/1.1\r\nHost: x\r\n\r\n"));
            // With 0 ms the client closes right after sending, without knowing whether the request
            // has arrived. Otherwise it waits until the server has the request, so that the 300 ms
            // pass while both sides are quiet.
            if (after > 0ms) {
                ASSERT_TRUE(kit::Eventually([&] { return arrived.load() == want; }, 10s));
                std::this_thread::sleep_for(after);
            }
        }
        EXPECT_TRUE(kit::Eventually([&] { return noticed.load() == want; }, 10s));
    }
}

// ------------------------------------------------------------ gateway lookup

TEST(PortferryGateway, NoUsableDefaultRoute) {
    for (auto route : {Link::Route::kNone, Link::Route::kDeviceOnly}) {
        SCOPED_TRACE(route == Link::Route::kNone ? "no default route" : "default route without gateway");
        Link l(route);
        // The server listens on an address the namespace can reach directly over its /24. The 502s
        // below therefore come from the missing gateway and not from a network that cannot be
        // reached.
        kit::FakeHttp up([](httpd::Request&, httpd::ResponseWriter& w) { httpd::WriteText(w, 200, "up\n"); }, l.gw());
        if (route == Link::Route::kDeviceOnly) {
            // The kernel lists it as a default route with gateway 0.0.0.0.
            EXPECT_NE(l.ns().shOut("cat /proc/net/route").find("\t00000000\t00000000\t"), std::string::npos);
        }
        Ferry f(l, {{"TARGET_PORT", std::to_string(up.port())}});
        ASSERT_TRUE(f.ready()) << f.proc().output();

        for (const char* target : {"/api/v1/summary", "/x?y=1", "/"}) {
            auto r = f.get(target);
            ASSERT_TRUE(r.ok()) << r.error().text();
            EXPECT_EQ(r.value().status, 502) << target;
            EXPECT_EQ(r.value().body, "upstream unavailable: default gateway not found\n") << target;
            EXPECT_EQ(r.value().header("Content-Type"), "text/plain; charset=utf-8");
        }
        // The health path reports the same cause without the "upstream unavailable: " that
        // forwarded requests get, because it describes the check and not a failed forward.
        auto h = f.get("/healthz");
        ASSERT_TRUE(h.ok());
        EXPECT_EQ(h.value().status, 502);
        EXPECT_EQ(h.value().body, "default gateway not found\n");

        // The check mode looks the gateway up for itself in a new process. It has to come to the
        // same result and report it through the exit code and the log.
        auto check = runOnce({{"TARGET_PORT", std::to_string(up.port())}}, {"-healthcheck"}, l.name());
        EXPECT_EQ(check.code, 1);
        EXPECT_NE(check.output.find("healthcheck failed: default gateway not found\n"), std::string::npos)
            << check.output;

        // The route is read for every request: once there is a gateway, requests reach it.
        l.routeViaGateway();
        // The same running portferry is asked again after the route was added, so no restart may
        // be needed.
        auto ok = f.get("/api/v1/summary");
        ASSERT_TRUE(ok.ok());
        EXPECT_EQ(ok.value().status, 200);
        EXPECT_EQ(ok.value().body, "up\n");
    }
}

// A server on every address here that tells which gateway address was asked.
kit::FakeHttp whereServer() {
    return kit::FakeHttp(
        [](httpd::Request& r, httpd::ResponseWriter& w) {
            httpd::WriteText(w, 200, "via " + std::string(r.Header(httpd::Field::host)) + " end\n");
        },
        "0.0.0.0");
}

// One GET on c, read until want (or what came within the time limit).
std::string askOn(kit::RawConn& c, const std::string& want) {
    // A missing answer is returned as whatever text did come, for the caller's message. When want
    // does not appear, the call takes the full 10 s.
    if (!c.send("GET /where HTTP/1.1\r\nHost: x\r\n\r\n"))
        return "(send failed)";
    return c.readUntil(want, 10s);
}

// Reads the kernel's table, where the second column is the destination in hexadecimal, and all
// zeros stand for the default. A default route without a gateway counts too, as the gateway column
// is not looked at.
bool hasDefaultRoute(const Link& l) {
    std::istringstream table(l.ns().shOut("cat /proc/net/route"));
    std::string line, iface, dest;
    std::getline(table, line);  // the header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        if (fields >> iface >> dest && dest == "00000000")
            return true;
    }
    return false;
}

const std::string kNoGateway = "upstream unavailable: default gateway not found\n";

TEST(PortferryGateway, RouteChangesTakeEffectWithTheNextRequest) {
    Link l;
    // Both gateway addresses lie on the same interface of this side, and the server listens on all
    // of them. Changing the route thus changes the address that is asked, but not whether it
    // answers.
    ASSERT_EQ(kit::Sh("ip addr add " + l.gw2() + "/24 dev " + l.hostIf()), 0);
    auto up = whereServer();
    const std::string port = std::to_string(up.port());
    Ferry f(l, {{"TARGET_PORT", port}});
    ASSERT_TRUE(f.ready()) << f.proc().output();
    auto via = [&](const std::string& gw) { return "via " + gw + ":" + port + " end\n"; };

    // The steps build on each other and have to stay in this order: "add" would fail if the delete
    // before it had not removed the route, and "replace" alone would not show that a missing route
    // is noticed.
    struct Step {
        const char* what;
        std::string cmd;
        std::string want;
    } steps[] = {
        {"first gateway", "", via(l.gw())},
        {"route replaced", "ip route replace default via " + l.gw2(), via(l.gw2())},
        {"route replaced back", "ip route replace default via " + l.gw(), via(l.gw())},
        {"route deleted", "ip route del default", kNoGateway},
        {"route added", "ip route add default via " + l.gw2(), via(l.gw2())},
    };
    // Opened before the first change and used to the end, so it shows that a gateway found for
    // earlier requests is not held on to by the connection.
    kit::RawConn kept(f.host(), Ferry::kPort);
    ASSERT_TRUE(kept.connected());
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        if (!s.cmd.empty()) {
            ASSERT_EQ(l.ns().sh(s.cmd), 0);
        }
        // The very next request sees it, on a kept-alive connection and on new ones.
        auto got = askOn(kept, s.want);
        EXPECT_NE(got.find(s.want), std::string::npos) << got;
        // This portferry is not confined to one CPU, so new connections may be taken by different
        // I/O threads. Several are tried so that one thread with an old route is more likely to be
        // met.
        for (int i = 0; i < 4; ++i) {
            kit::RawConn fresh(f.host(), Ferry::kPort);
            auto again = askOn(fresh, s.want);
            EXPECT_NE(again.find(s.want), std::string::npos) << again;
        }
    }
}

// IPv4 drops the routes through an address or a link that goes without a
// word about them.
TEST(PortferryGateway, AddressOrLinkGoneTakesTheRoute) {
    Link l;
    // The route to the server runs over a second link; the client keeps the first.
    const std::string net = "10.79." + std::to_string(l.id()) + ".";
    const std::string nsIf = "pfs" + std::to_string(l.id()), hostIf = "pft" + std::to_string(l.id());
    kit::Veth(nsIf, l.name(), hostIf, "");
    ASSERT_EQ(kit::Sh("ip addr add " + net + "1/24 dev " + hostIf + " && ip link set " + hostIf + " up"), 0);
    // Serves as the set-up and also as the way back after the address was removed, when the
    // address and the route both have to be made again. Setting a link up that is already up does
    // no harm.
    const std::string bringUp = "ip addr add " + net + "2/24 dev " + nsIf + " && ip link set " + nsIf +
                                " up && ip route replace default via " + net + "1";
    ASSERT_EQ(l.ns().sh(bringUp), 0);
    auto up = whereServer();
    const std::string port = std::to_string(up.port());
    Ferry f(l, {{"TARGET_PORT", port}});
    ASSERT_TRUE(f.ready()) << f.proc().output();
    const std::string via = "via " + net + "1:" + port + " end\n";

    // The link that goes down keeps its IPv4 address, so its way back needs just the link and the
    // route. Adding the address again would be an error there.
    struct Case {
        const char* what;
        std::string takeAway, restore;
    } cases[] = {
        {"address removed", "ip addr del " + net + "2/24 dev " + nsIf, bringUp},
        {"link down", "ip link set " + nsIf + " down",
         "ip link set " + nsIf + " up && ip route replace default via " + net + "1"},
    };
    kit::RawConn kept(f.host(), Ferry::kPort);
    ASSERT_TRUE(kept.connected());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Asks before taking anything away. In the second case this also shows that the first
        // one's restore was noticed.
        auto before = askOn(kept, via);
        EXPECT_NE(before.find(via), std::string::npos) << before;
        ASSERT_EQ(l.ns().sh(c.takeAway), 0);
        // Makes sure of the premise: the kernel really has dropped the default route by itself, so
        // an answer that still goes through would come from a remembered gateway.
        EXPECT_FALSE(hasDefaultRoute(l));
        auto gone = askOn(kept, kNoGateway);
        EXPECT_NE(gone.find(kNoGateway), std::string::npos) << gone;
        kit::RawConn fresh(f.host(), Ferry::kPort);
        auto goneFresh = askOn(fresh, kNoGateway);
        EXPECT_NE(goneFresh.find(kNoGateway), std::string::npos) << goneFresh;
        ASSERT_EQ(l.ns().sh(c.restore), 0);
    }
    // Confirms the restore of the last case, which no further pass of the loop would do.
    auto back = askOn(kept, via);
    EXPECT_NE(back.find(via), std::string::npos) << back;
}

TEST(PortferryGateway, ServerNotListening) {
    Link l;
    Ferry f(l, {{"TARGET_PORT", "9"}});  // nothing listens there
    ASSERT_TRUE(f.ready()) << f.proc().output();
    auto r = f.get("/api/v1/summary");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().status, 502);
    // Only the beginning is fixed: the address that was dialled is the test's concern, and the
    // system's wording of the error follows it.
    EXPECT_EQ(r.value().body.rfind("upstream unavailable: dial tcp " + l.gw() + ":9: ", 0), 0u) << r.value().body;
    EXPECT_EQ(r.value().body.back(), '\n');
    auto h = f.get("/healthz");
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h.value().status, 502);
    EXPECT_EQ(h.value().body.rfind("Get \"http://" + l.gw() + ":9/healthz\": dial tcp ", 0), 0u) << h.value().body;
}

// With its descriptors run out the route table cannot be read; once they are
// back, the next request reads it again and reaches the server.
TEST(PortferryGateway, RunningOutOfDescriptorsIsNotRemembered) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "without descriptors the sanitizer cannot check memory and reports it as a fault";
#endif
    Link l;
    kit::FakeHttp up([](httpd::Request&, httpd::ResponseWriter& w) { httpd::WriteText(w, 200, "up\n"); }, l.gw());
    // The limit is set by prlimit before portferry starts and is inherited. Forty descriptors have
    // to cover its own files, its clients and its connections to the server, so 60 clients are
    // sure to use them up.
    Ferry f(l, {{"TARGET_PORT", std::to_string(up.port())}}, {}, "0", {"/usr/bin/prlimit", "--nofile=40", "--"});
    ASSERT_TRUE(f.ready()) << f.proc().output();
    bool sawNoGateway = false;
    // Using the descriptors up depends on timing, so up to three rounds are tried. The crowd of a
    // round is closed at its end, which gives the descriptors back before the next.
    for (int round = 0; round < 3 && !sawNoGateway; ++round) {
        // More clients than it may hold descriptors: the first are taken in,
        // the rest wait in the listen queue.
        std::vector<std::unique_ptr<kit::RawConn>> crowd;
        for (int i = 0; i < 60; ++i)
            crowd.push_back(std::make_unique<kit::RawConn>(f.host(), Ferry::kPort));
        std::this_thread::sleep_for(300ms);
        // The oldest connection is taken in before the limit is met, so it can still send a
        // request and get an answer. A younger one might be connected by the kernel but wait in
        // the queue unaccepted.
        ASSERT_TRUE(crowd.front()->connected()) << f.proc().output();
        crowd.front()->send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
        // "found\n" ends the message about the missing gateway. Another answer does not contain it
        // and is returned after 5 s as it is.
        auto got = crowd.front()->readUntil("found\n", 5s);
        sawNoGateway = got.find("default gateway not found") != std::string::npos;
    }
    // Without this the rest would prove nothing: if the lookup had not failed, its failure could
    // not have been remembered.
    ASSERT_TRUE(sawNoGateway) << "the descriptors never ran out";
    // The crowd has gone: the next request goes through.
    EXPECT_TRUE(kit::Eventually(
        [&] {
            // Tried repeatedly, because portferry needs a moment to see that the crowd has left
            // and to close its own ends.
            auto r = f.get("/x");
            return r.ok() && r.value().status == 200 && r.value().body == "up\n";
        },
        10s));
}

// A dial that finds no descriptor left says so, rather than that it was
// cancelled.
TEST(PortferryGateway, DialWithoutDescriptorsSaysWhy) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "without descriptors the sanitizer cannot check memory and reports it as a fault";
#endif
    Link l;
    // No IPv6 addresses, whose coming up later would send the route table
    // to be read again.
    ASSERT_EQ(l.ns().sh("sysctl -qw net.ipv6.conf.all.disable_ipv6=1"), 0);
    // One answer per connection: each request dials.
    RequestServer up(l.gw(), [](int c, const std::string&) {
        // Connection: close keeps portferry from pooling the connection. A pooled one could serve
        // the later request without a new socket, and the dial that is meant to fail would not
        // take place.
        sendAll(c, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\nup\n");
        ::shutdown(c, SHUT_RDWR);
        return false;
    });
    Ferry f(l, {{"TARGET_PORT", std::to_string(up.port())}}, {}, "0", {"/usr/bin/prlimit", "--nofile=40", "--"});
    ASSERT_TRUE(f.ready()) << f.proc().output();
    // The reason is the system's text for EMFILE, named together with the call that failed.
    const std::string want = "upstream unavailable: dial tcp " + l.gw() + ":" + std::to_string(up.port()) +
                             ": socket: Too many open files\n";
    std::string got;
    // News of the link coming up may still send the table to be read again,
    // which fails without descriptors: a few rounds then.
    for (int round = 0; round < 3 && got.find("dial tcp") == std::string::npos; ++round) {
        // The gateway is known before the descriptors run out: the second
        // request reads the table again for the news that came before the first.
        for (int i = 0; i < 2; ++i) {
            kit::RawConn first(f.host(), Ferry::kPort);
            ASSERT_TRUE(first.send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n"));
            ASSERT_NE(first.readUntil("up\n", 10s).find("up\n"), std::string::npos);
        }
        std::vector<std::unique_ptr<kit::RawConn>> crowd;
        for (int i = 0; i < 60; ++i)
            crowd.push_back(std::make_unique<kit::RawConn>(f.host(), Ferry::kPort));
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(crowd.front()->send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n"));
        // Head and body are read one after the other, up to the newline that ends the message, so
        // that the whole answer can be searched and printed.
        got = crowd.front()->readUntil("\r\n\r\n", 5s);
        got += crowd.front()->readUntil("\n", 5s);
    }
    EXPECT_NE(got.find(want), std::string::npos) << got;
    // Abandoning a dial can surface as a cancelled operation, which would hide the true cause from
    // whoever reads the message.
    EXPECT_EQ(got.find("Operation canceled"), std::string::npos) << got;
}

// -------------------------------------------------------------- health check

TEST(PortferryHealth, ServerStatusDecides) {
    Link l;
    Recorder rec;
    // Tells the handler what to answer to the next checks. 0 is no status but stands for a server
    // that keeps silent.
    std::atomic<int> status{200};
    kit::FakeHttp up(
        [&](httpd::Request& r, httpd::ResponseWriter& w) {
            rec.add(r, "");
            if (r.path != "/healthz")
                return httpd::WriteText(w, 200, "other\n");
            // Read once, so a request is handled with one value from start to end even if the test
            // changes it meanwhile.
            int s = status.load();
            if (s == 0) {  // never answers in time
                // Twice the 3 s that the check allows, so it is the check that gives up first.
                r.ctx->WaitFor(6s);
                return;
            }
            if (s == 401)
                w.Header().set(httpd::Field::www_authenticate, "Basic realm=\"x\"");
            w.Header().set(httpd::Field::content_type, "application/json; charset=utf-8");
            w.WriteHeader(s);
            if (s != 204)
                w.Write("{\"status\":\"whatever\"}\n");
        },
        l.gw());
    const std::string port = std::to_string(up.port());
    Ferry f(l, {{"TARGET_PORT", port}});
    ASSERT_TRUE(f.ready()) << f.proc().output();

    // The line runs between 302 and 401 here: success and redirect count as healthy, client and
    // server errors do not. Each status is tried over "/healthz" on the running proxy and in a run
    // of the check mode, and both have to agree.
    struct Case {
        int upstream;
        int wantStatus;
        std::string wantBody;
        int wantExit;
        std::string wantLog;
    } cases[] = {
        {200, 200, "ok", 0, ""},
        {204, 200, "ok", 0, ""},
        {302, 200, "ok", 0, ""},
        {401, 502, "401 Unauthorized\n", 1, "healthcheck failed: 401 Unauthorized\n"},
        {404, 502, "404 Not Found\n", 1, "healthcheck failed: 404 Not Found\n"},
        {503, 502, "503 Service Unavailable\n", 1, "healthcheck failed: 503 Service Unavailable\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("server answers " + std::to_string(c.upstream));
        status = c.upstream;
        kit::HttpRequest rq;
        rq.target = "/healthz";
        // Sent so that its absence at the server means something: the proxy makes a request of its
        // own for the check and must not copy this field into it.
        rq.headers = {{"Authorization", "Basic dXNlcjpwdw=="}};
        auto r = f.request(rq);
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_EQ(r.value().status, c.wantStatus);
        EXPECT_EQ(r.value().body, c.wantBody);
        // The check asks the server itself and carries no credentials.
        EXPECT_EQ(rec.last().target, "/healthz");
        EXPECT_EQ(rec.last().auth, "");
        EXPECT_EQ(rec.last().host, l.gw() + ":" + port);

        auto run = runOnce({{"TARGET_PORT", port}}, {"-healthcheck"}, l.name());
        EXPECT_EQ(run.code, c.wantExit) << run.output;
        if (c.wantLog.empty()) {
            // A healthy result prints nothing; the exit code says it all.
            EXPECT_EQ(run.output, "");
        } else {
            EXPECT_NE(run.output.find(c.wantLog), std::string::npos) << run.output;
            EXPECT_TRUE(isLogLine(run.output)) << run.output;
        }
    }

    status = 200;
    // Only the first argument counts.
    EXPECT_EQ(runOnce({{"TARGET_PORT", port}}, {"-healthcheck", "--verbose", "x"}, l.name()).code, 0);
    {
        kit::Process::Options o;
        // With two dashes it is not the check mode, so the program starts as a proxy and keeps
        // running. It gets a port of its own, since the Ferry in the same namespace already holds
        // 18080.
        o.args = {kit::PortferryBin(), "--healthcheck"};
        o.env = {{"TARGET_PORT", port}, {"LISTEN_PORT", "18181"}};
        o.netns = l.name();
        kit::Process p(o);
        EXPECT_TRUE(p.waitForOutput("host proxy listening on :18181 -> target port " + port, 10s)) << p.output();
        EXPECT_TRUE(p.running());
    }
    // In check mode the port is checked too, and never wraps to another one.
    auto wrap = runOnce({{"TARGET_PORT", "70000"}}, {"-healthcheck"}, l.name());
    // Cut down to 16 bits, 70000 would become 4464, and the check would ask a port that nobody
    // named. It has to be refused with the number as given.
    EXPECT_EQ(wrap.code, 1);
    EXPECT_NE(wrap.output.find("healthcheck failed: parse \"http://" + l.gw() +
                               ":70000\": invalid port: 70000 is outside the port range 1-65535\n"),
              std::string::npos)
        << wrap.output;

    // A server that does not answer within the time limit is unhealthy.
    status = 0;
    // The handler stays silent for 6 s, but the answer has to come after the check's own limit and
    // name that limit.
    auto slow = f.get("/healthz");
    ASSERT_TRUE(slow.ok());
    EXPECT_EQ(slow.value().status, 502);
    EXPECT_EQ(slow.value().body, "Get \"http://" + l.gw() + ":" + port + "/healthz\": no answer within 3s\n");
}

// --------------------------------------------------- start-up and settings

TEST(PortferryStart, BadPortsEndTheProgram) {
    // Two kinds of mistakes are told apart. "-5" and "70000" are numbers outside the range and are
    // shown bare; "abc" and "80 80" are no numbers and are shown in quotes, so that a blank inside
    // is visible. When both settings are bad, LISTEN_PORT is reported and TARGET_PORT is not
    // mentioned.
    struct Case {
        std::map<std::string, std::string> env;
        std::string want;
        std::string notWant;
    } cases[] = {
        {{{"LISTEN_PORT", "abc"}}, "invalid LISTEN_PORT: \"abc\" is not a decimal number\n", ""},
        {{{"LISTEN_PORT", "70000"}}, "invalid LISTEN_PORT: 70000 is outside the port range 1-65535\n", ""},
        {{{"LISTEN_PORT", "0"}}, "invalid LISTEN_PORT: 0 is outside the port range 1-65535\n", ""},
        {{{"LISTEN_PORT", "-5"}}, "invalid LISTEN_PORT: -5 is outside the port range 1-65535\n", ""},
        {{{"LISTEN_PORT", "80 80"}}, "invalid LISTEN_PORT: \"80 80\" is not a decimal number\n", ""},
        {{{"TARGET_PORT", "x9"}}, "invalid TARGET_PORT: \"x9\" is not a decimal number\n", ""},
        {{{"TARGET_PORT", "65536"}}, "invalid TARGET_PORT: 65536 is outside the port range 1-65535\n", ""},
        {{{"LISTEN_PORT", "one"}, {"TARGET_PORT", "two"}}, "invalid LISTEN_PORT: \"one\"", "TARGET_PORT"},
    };
    for (const auto& c : cases) {
        auto run = runOnce(c.env);
        SCOPED_TRACE(c.want);
        EXPECT_EQ(run.code, 1);
        EXPECT_NE(run.output.find(c.want), std::string::npos) << run.output;
        if (!c.notWant.empty()) {
            EXPECT_EQ(run.output.find(c.notWant), std::string::npos) << run.output;
        }
        EXPECT_TRUE(isLogLine(run.output)) << run.output;
        // The settings are checked before the port is opened, so the start-up line must not have
        // been printed.
        EXPECT_EQ(run.output.find("listening"), std::string::npos);
    }
}

TEST(PortferryStart, DefaultsAndBlanks) {
    // Blanks alone count as not set, which gives 23088 to listen on and 23087 as the target.
    // Blanks around a number are dropped, so "\t9000 " is 9000.
    struct Case {
        std::map<std::string, std::string> env;
        int listen;
        std::string line;
    } cases[] = {
        {{{"LISTEN_PORT", ""}, {"TARGET_PORT", ""}}, 23088, "host proxy listening on :23088 -> target port 23087\n"},
        {{{"LISTEN_PORT", "   "}, {"TARGET_PORT", "\t9000 "}},
         23088,
         "host proxy listening on :23088 -> target port 9000\n"},
        {{{"LISTEN_PORT", " 18099 "}, {"TARGET_PORT", ""}},
         18099,
         "host proxy listening on :18099 -> target port 23087\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // No namespace is given, so this runs where the test does, and the check below can reach
        // it over 127.0.0.1.
        kit::Process::Options o;
        o.args = {kit::PortferryBin()};
        o.env = c.env;
        kit::Process p(o);
        ASSERT_TRUE(p.waitForOutput("listening", 10s)) << p.output();
        EXPECT_TRUE(isLogLine(p.output())) << p.output();
        EXPECT_NE(p.output().find(c.line), std::string::npos) << p.output();
        EXPECT_TRUE(kit::RawConn("127.0.0.1", c.listen).connected());
        EXPECT_TRUE(p.running());
        p.signal(SIGTERM);
        // The result follows the shell's way of reporting a signal: 128 + 15 = 143 for SIGTERM.
        EXPECT_EQ(p.wait(5s), 128 + SIGTERM);  // no signal handling: it ends at once
    }
}

TEST(PortferryStart, ListenerFailureEndsTheProgram) {
    // Holds a port on all addresses for the length of the test, so portferry's own bind to the
    // same number has to fail.
    kit::FakeHttp busy([](httpd::Request&, httpd::ResponseWriter& w) { httpd::WriteText(w, 200, ""); }, "0.0.0.0");
    const std::string port = std::to_string(busy.port());
    auto run = runOnce({{"LISTEN_PORT", port}});
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.output.find("listen tcp :" + port + ": "), std::string::npos) << run.output;
}

// ------------------------------------------------------------ outbound proxy

TEST(PortferryProxyEnv, HttpProxyFromTheEnvironment) {
    Link l;
    // Two records, one for each server. Together with the different bodies they show by which way
    // a request went.
    Recorder viaProxy, direct;
    kit::FakeHttp proxy(
        [&](httpd::Request& r, httpd::ResponseWriter& w) {
            viaProxy.add(r, "");
            httpd::WriteText(w, 200, "from proxy\n");
        },
        l.gw());
    kit::FakeHttp up(
        [&](httpd::Request& r, httpd::ResponseWriter& w) {
            direct.add(r, "");
            httpd::WriteText(w, 200, "from server\n");
        },
        l.gw());
    const std::string port = std::to_string(up.port());
    // The "@" in the user name is written as %40, because a bare one would end the credentials.
    // portferry has to decode it before it builds the Proxy-Authorization value.
    const std::string proxyURL = "http://us%40r:pw@" + l.gw() + ":" + std::to_string(proxy.port());
    // Both spellings of the proxy variable are tried. The exceptions name the gateway itself, a
    // network that contains it, and "*" for all hosts. REQUEST_METHOD marks a CGI program, where
    // HTTP_PROXY may stem from a client's Proxy field, so the variable is left out of account
    // there.
    struct Case {
        std::map<std::string, std::string> env;
        bool viaProxy;
    } cases[] = {
        {{{"HTTP_PROXY", proxyURL}, {"no_proxy", ""}}, true},
        {{{"http_proxy", proxyURL}, {"no_proxy", ""}}, true},
        {{{"HTTP_PROXY", proxyURL}, {"no_proxy", ""}, {"NO_PROXY", l.gw()}}, false},
        {{{"HTTP_PROXY", proxyURL}, {"no_proxy", "10.77.0.0/16"}}, false},
        {{{"HTTP_PROXY", proxyURL}, {"no_proxy", "*"}}, false},
        {{{"HTTP_PROXY", proxyURL}, {"no_proxy", ""}, {"REQUEST_METHOD", "GET"}}, false},
    };
    // Taken by reference and not const, as the target port is added to the case's own environment.
    for (auto& c : cases) {
        c.env["TARGET_PORT"] = port;
        // A new process for each case, since the variables are given to it at its start. The one
        // before has gone by then, as both would listen on the same port of this link.
        Ferry f(l, c.env);
        ASSERT_TRUE(f.ready()) << f.proc().output();
        auto r = f.get("/api/v1/summary?a=1");
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_EQ(r.value().body, c.viaProxy ? "from proxy\n" : "from server\n");
        auto h = f.get("/healthz");
        ASSERT_TRUE(h.ok());
        EXPECT_EQ(h.value().status, 200);
        if (c.viaProxy) {
            auto all = viaProxy.all();
            ASSERT_GE(all.size(), 2u);
            // The proxy saw the forwarded request and then the health check, so they are the last
            // two entries. Entries of earlier cases stand before them.
            const auto& fwd = all[all.size() - 2];
            // A request to a proxy names the whole URL, while one to the server itself has just
            // the path, as the direct case below expects.
            EXPECT_EQ(fwd.target, "http://" + l.gw() + ":" + port + "/api/v1/summary?a=1");
            EXPECT_EQ(fwd.proxyAuth, "Basic dXNAcjpwdw==");  // us@r:pw
            // Host still names the server that is wanted and not the proxy the request is sent to.
            EXPECT_EQ(fwd.host, l.gw() + ":" + port);
            EXPECT_EQ(all.back().target, "http://" + l.gw() + ":" + port + "/healthz");
        } else {
            EXPECT_EQ(direct.last().target, "/healthz");
        }
    }
}

}  // namespace
