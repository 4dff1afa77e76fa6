/*
 * Checks the platform client from its text parsing and hand-made wire bytes up to whole calls over
 * gRPC against in-process fakes. The client keeps its root directory, clock and cached connection
 * in process-wide variables, so a test that dials makes a Root first, which repoints them and
 * drops the connection again at the end. After that come the certificates, then the fake peer,
 * then the call under test. The device-listing test stands apart, because the gateway connection
 * it causes to be made lasts as long as the process.
 */
#include "qmbsdk/qmbsdk.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "kit/kit.hpp"
#include "kit/logcapture.hpp"
#include "qmbsdk/fake_platform.hpp"

namespace {

using namespace std::chrono_literals;

// Points the package at a directory of its own and forgets any connection.
struct Root {
    // As a member it is destroyed after the destructor's body, so rootDir has already stopped
    // naming this directory when it goes.
    kit::TempDir dir;
    Root() {
        qmbsdk::rootDir = dir.path();
        qmbsdk::now = [] { return qmbsdk::Clock::now(); };
        // A remembered dial failure has to go as well as a live channel. The certificate-file test
        // makes six Roots in quick succession and expects each round's error to name its own path,
        // which an answer kept for the 30 s of dialBackoff would not do.
        qmbsdk::markStale();
    }
    // A test may have installed a clock that refers to one of its own locals, as the backoff test
    // does, so the real clock must be put back before anything else dials.
    ~Root() {
        qmbsdk::markStale();
        qmbsdk::rootDir = "/qmbapp";
        qmbsdk::now = [] { return qmbsdk::Clock::now(); };
    }
};

const std::string& certs() {
    static kit::TempDir d;
    // The initialiser of a function static runs once, so the comma expression makes the
    // certificates on the first call and later calls only return the path. Client and fakes must
    // take their files from this one directory for their handshakes to agree.
    static bool made = (fakeplat::MakeCerts(d.path()), true);
    (void)made;
    return d.path();
}

base::ContextPtr bg() {
    return base::Context::Background();
}

// Only a backslash before a colon is an escape, and it yields a plain colon inside the field.
// Every other backslash stays, a doubled one included. There is one field more than there are
// separating colons, so an empty line gives one empty field and a trailing colon an empty last
// one.
TEST(QmbTerse, Split) {
    struct Case {
        std::string line;
        std::vector<std::string> want;
    } cases[] = {
        {"", {""}},
        {"a:b", {"a", "b"}},
        {"a:", {"a", ""}},
        {"x\\:y:z", {"x:y", "z"}},
        {"a\\\\b:c", {"a\\\\b", "c"}},
        {"a\\b", {"a\\b"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qmbsdk::splitNmcliTerse(c.line), c.want) << c.line;
}

TEST(QmbTerse, ReapplicableRows) {
    // Two of the eight lines survive. The virtual and bridge names are dropped although their type
    // and state would pass, and the last line has too few fields. The state has to begin with
    // "connected": a search anywhere in the word would also let "disconnected" through.
    std::string out =
        "eth0:ethernet:connected:Wired 1\n"
        "  wlan0:wifi:connected (externally):Home\\:5G  \n"
        "veth12:ethernet:connected:v\n"
        "qmb-br0:ethernet:connected:b\n"
        "lo:loopback:unmanaged:\n"
        "\n"
        "eth1:ethernet:disconnected:\n"
        "short:row\n";
    auto rows = qmbsdk::parseReapplicable(out);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].Device, "eth0");
    EXPECT_EQ(rows[0].Connection, "Wired 1");
    EXPECT_EQ(rows[1].Device, "wlan0");
    EXPECT_EQ(rows[1].State, "connected (externally)");
    // Two steps show here: the blanks around the line are cut off, and the escaped colon is undone
    // after the split.
    EXPECT_EQ(rows[1].Connection, "Home:5G");
}

TEST(QmbWords, StatusConnectivityAndConnectionErrors) {
    EXPECT_EQ(qmbsdk::deviceStatusName(3), "connected");
    EXPECT_EQ(qmbsdk::deviceStatusName(7), "unknown");
    EXPECT_EQ(qmbsdk::connectivityName(3), "Full");
    // An unknown connectivity value is shown as its number, whereas an unknown device status
    // becomes a fixed word.
    EXPECT_EQ(qmbsdk::connectivityName(9), "9");
    // One matching text among several is enough. A passed deadline does not count, so a slow
    // answer alone does not cost the cached channel.
    EXPECT_TRUE(qmbsdk::isConnectionError({"x", "rpc error: code = Unavailable"}));
    EXPECT_TRUE(qmbsdk::isConnectionError({"unexpected EOF"}));
    EXPECT_FALSE(qmbsdk::isConnectionError({"code = DeadlineExceeded"}));
}

TEST(QmbNotify, HandEncoding) {
    qmbsdk::notifyRequest r{"Hi", "", ""};
    // Byte 0x0A is field 1 with wire type 2, (1 << 3) | 2, followed by the length 2 and the
    // letters. Empty fields are left out altogether, as in proto3.
    EXPECT_EQ(r.Marshal(), std::string("\x0A\x02\x48\x69", 4));
    r.Body = std::string(200, 'b');
    auto w = r.Marshal();
    // The title takes the first four bytes, so the body's tag starts at offset 4. Its length 200
    // is 1 * 128 + 72: the low seven bits go first with the continuation bit set, 72 + 128 = 0xC8,
    // and then 0x01.
    EXPECT_EQ(w.substr(4, 3), std::string("\x12\xC8\x01", 3));
    EXPECT_EQ(r.String(), "title:Hi body:" + std::string(200, 'b'));
    r.Reset();
    EXPECT_EQ(r.Marshal(), "");
    EXPECT_FALSE(r.Unmarshal("x").ok());
}

TEST(QmbDial, OffPlatformAndBackoff) {
    Root root;
    auto t = qmbsdk::Clock::now();
    // The lambda holds t by reference, so adding to t moves the client's clock without any
    // sleeping.
    qmbsdk::now = [&t] { return t; };
    EXPECT_FALSE(qmbsdk::Available());
    auto s = qmbsdk::FetchNetworkStatus(bg());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "qmb-sdk: socket or app certs not present");
    fakeplat::InstallCerts(certs(), root.dir.path(), "app-rsa1");
    fakeplat::Platform plat(certs(), root.dir.path());
    // Available looks at the files afresh, while the next fetch, 10 s after the failed dial, still
    // repeats the remembered error.
    EXPECT_TRUE(qmbsdk::Available());
    t += 10s;
    s = qmbsdk::FetchNetworkStatus(bg());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "qmb-sdk: socket or app certs not present");
    // No call reached the platform, so the error came from memory and not from a new attempt.
    EXPECT_EQ(plat.b.calls.load(), 0);
    // Now 31 s have passed since the failure, just over the 30 s of dialBackoff, and the client
    // dials again.
    t += 21s;
    s = qmbsdk::FetchNetworkStatus(bg());
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(s->Connectivity, "Full");
}

TEST(QmbDial, BadKeyIsACredentialFailure) {
    Root root;
    fakeplat::InstallCerts(certs(), root.dir.path(), "app-rsa1");
    root.dir.write("run/certs/app.key", "not a key");
    // A plain empty file is enough, since the socket only has to exist: the credentials are built,
    // and fail, before anything connects to it.
    root.dir.write("run/sys/qmb-apis.socket", "");
    auto s = qmbsdk::FetchNetworkStatus(bg());
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(kit::Like(s.error().text(), "qmb-sdk build cred: *")) << s.error().text();
}

// The certificate files are the platform's: one that is no file is never
// opened (a FIFO would hold the dial, and with it every platform call, for
// good), and one far larger than a certificate is refused.
TEST(QmbDial, HostileCertificateFilesAreCredentialFailures) {
    for (const char* file : {"box.crt", "app.crt", "app.key"}) {
        for (bool fifo : {true, false}) {
            SCOPED_TRACE(std::string(file) + (fifo ? " as a FIFO" : " oversized"));
            Root root;
            fakeplat::InstallCerts(certs(), root.dir.path(), "app-rsa1");
            root.dir.write("run/sys/qmb-apis.socket", "");
            const std::string path = root.dir.file(std::string("run/certs/") + file);
            if (fifo) {
                // InstallCerts has put a regular file there, and mkfifo fails on a name that
                // exists.
                ASSERT_EQ(::unlink(path.c_str()), 0);
                ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
            } else {
                // The file still begins with valid PEM, so a reader that merely stopped at its
                // limit would accept it. Only the size gives it away.
                ASSERT_EQ(::truncate(path.c_str(), 1024 * 1024), 0);  // the real PEM, then holes
            }
            // This placeholder matches neither expected text, so a fetch that never ran cannot
            // pass for a refusal.
            base::Result<qmbsdk::NetStatus> s = base::Error("not run");
            auto fetch = [&] { s = qmbsdk::FetchNetworkStatus(bg()); };
            if (fifo)
                EXPECT_TRUE(kit::ReturnsWithoutOpeningFIFO(path, fetch));
            else
                fetch();
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.error().text(),
                      "qmb-sdk build cred: read " + path + (fifo ? ": not a regular file" : ": file too large"));
        }
    }
}

// The parameter picks which app certificate and key InstallCerts puts in place, so the whole path
// from the handshake to the calls runs for each kind of key.
class QmbFakePlatform : public ::testing::TestWithParam<const char*> {};

TEST_P(QmbFakePlatform, StatusAppsAndNmcli) {
    Root root;
    fakeplat::InstallCerts(certs(), root.dir.path(), GetParam());
    fakeplat::Platform plat(certs(), root.dir.path());
    auto s = qmbsdk::FetchNetworkStatus(bg());
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_TRUE(s->HasInternet);
    EXPECT_EQ(s->WiredStatus, "connected");
    EXPECT_EQ(s->WirelessStatus, "disconnected");
    EXPECT_EQ(s->LinkSpeedBps, 1000000000);
    EXPECT_EQ(s->Wifi.SSID, "home");
    EXPECT_EQ(s->Wifi.Frequency, 5180);

    auto apps = qmbsdk::ListApps(bg());
    ASSERT_TRUE(apps.ok()) << apps.error().text();
    EXPECT_EQ(apps->at("app.one").Title, "app.one");
    EXPECT_EQ(apps->at("app.two").Title, "Two again");
    EXPECT_EQ(apps->at("app.two").Domain, "");

    plat.b.nmcliOut = "eth0:ethernet:connected:Wired\nlo:loopback:unmanaged:\n";
    auto nics = qmbsdk::ListReapplicableNICs(bg());
    ASSERT_TRUE(nics.ok());
    ASSERT_EQ(nics->size(), 1u);
    auto out = qmbsdk::ReapplyNIC(bg(), "  eth0 ");
    ASSERT_TRUE(out.ok());
    std::vector<std::string> want{"device", "reapply", "eth0"};
    // Listing the interfaces goes through nmcli too, so only the last recorded call is compared.
    // The blanks around the name are gone by then.
    EXPECT_EQ(plat.b.nmcliCalls.back(), want);
    EXPECT_EQ(qmbsdk::ReapplyNIC(bg(), "  ").error().text(), "qmb-sdk: empty interface name");
}

INSTANTIATE_TEST_SUITE_P(QmbKeys, QmbFakePlatform, ::testing::Values("app-rsa1", "app-rsa8", "app-ed"));

// A network status is put together from two calls. If one fails, its fields keep their defaults
// and the result is still a success; if both fail, the error joins the two texts with a semicolon.
// The channel is dropped after a connection error, and also when both calls fail for any reason.
TEST(QmbStatus, PartialAnswersAndStale) {
    Root root;
    fakeplat::InstallCerts(certs(), root.dir.path(), "app-ed");
    fakeplat::Platform plat(certs(), root.dir.path());
    struct Case {
        grpc::Status statusErr, connErr;
        bool ok, stale;
    } cases[] = {
        {grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "slow"), grpc::Status::OK, true, false},
        {grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"), grpc::Status::OK, true, true},
        {grpc::Status(grpc::StatusCode::INTERNAL, "a"), grpc::Status(grpc::StatusCode::INTERNAL, "b"), false, true},
    };
    for (const auto& c : cases) {
        qmbsdk::markStale();
        {
            // The fake's handlers read these fields on server threads, so they are changed under
            // its mutex.
            std::lock_guard l(plat.b.mu);
            plat.b.statusErr = c.statusErr;
            plat.b.connErr = c.connErr;
        }
        // Holding this pointer through the round keeps the old channel alive, so a new one cannot
        // be given the same address and the comparison below stays sound.
        auto before = qmbsdk::dial();
        ASSERT_TRUE(before.ok());
        auto s = qmbsdk::FetchNetworkStatus(bg());
        EXPECT_EQ(s.ok(), c.ok);
        if (s.ok()) {
            EXPECT_EQ(s->Connectivity, "Full");
            EXPECT_EQ(s->WiredStatus, "");
            EXPECT_FALSE(s->HasInternet);
        } else {
            EXPECT_TRUE(kit::Like(s.error().text(), "qmb-sdk: *: *; *: *")) << s.error().text();
        }
        auto after = qmbsdk::dial();
        ASSERT_TRUE(after.ok());
        EXPECT_EQ(before->get() != after->get(), c.stale);
    }
}

// Follows a notification through both of its steps: the client proves itself with its certificates
// and a signature to get a token, then sends the message with that token.
TEST(QmbDevice, NotifyTokenAndBytes) {
    for (const char* kind : {"app-rsa1", "app-rsa8", "app-ed"}) {
        Root root;
        fakeplat::InstallCerts(certs(), root.dir.path(), kind);
        fakeplat::ClientDevice dev(certs(), "srv");
        auto st = qmbsdk::NotifyDevice(bg(), dev.url(), "Hi", "body", "app://x");
        ASSERT_TRUE(st.ok()) << kind << ": " << st.error().text();
        std::lock_guard l(dev.mu);
        ASSERT_EQ(dev.tokenReqs.size(), 1u);
        const auto& tr = dev.tokenReqs[0];
        EXPECT_EQ(tr.box_cert(), kit::ShOut("cat " + certs() + "/ca.crt"));
        EXPECT_EQ(tr.app_cert(), kit::ShOut("cat " + certs() + "/" + kind + ".crt"));
        // The signature is over the subject serial number, with no digest first.
        root.dir.write("sig", tr.signature());
        root.dir.write("msg", std::string("SN-") + kind);
        std::string d = root.dir.path();
        // Ed25519 signs the message itself, and pkeyutl needs -rawin for that. For RSA the flag
        // would make openssl hash the input first, and the check would fail.
        std::string raw = std::string(kind) == "app-ed" ? " -rawin" : "";
        // The openssl tool does the verifying, with the public key from the installed certificate,
        // so the client's signing code is not measured against itself.
        EXPECT_EQ(kit::Sh("cd " + d +
                          " && openssl x509 -in run/certs/app.crt -pubkey -noout > pub.pem && "
                          "openssl pkeyutl -verify -pubin -inkey pub.pem" +
                          raw + " -in msg -sigfile sig >/dev/null 2>&1"),
                  0)
            << kind;
        ASSERT_EQ(dev.notifyBytes.size(), 1u);
        EXPECT_EQ(dev.notifyBytes[0], qmbsdk::notifyRequest({"Hi", "body", "app://x"}).Marshal());
        EXPECT_EQ(dev.notifyTokens[0], "tok-42");
    }
}

TEST(QmbDevice, ConnectionWaitEndsWithTheCallersContext) {
    Root root;
    fakeplat::InstallCerts(certs(), root.dir.path(), "app-ed");
    // Takes connections and never says a word: a TLS handshake with it
    // waits for ever.
    kit::SilentListener peer;
    const std::string target = "127.0.0.1:" + std::to_string(peer.port());
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> cancelAfter, deadline;
        std::string cause;
        std::chrono::milliseconds atLeast, below;
    };
    // The upper limits of the first two rows lie below 5 s, which shows that the context ended the
    // wait and not the built-in limit.
    const Case cases[] = {
        {"cancelled without a deadline", 300ms, std::nullopt, "context canceled", 250ms, 3000ms},
        {"a deadline before 5 s", std::nullopt, 400ms, "context deadline exceeded", 350ms, 3000ms},
        {"neither: 5 s", std::nullopt, std::nullopt, "connection not established", 4900ms, 9000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [ctx, cancel] = c.deadline ? base::WithTimeout(bg(), *c.deadline) : base::WithCancel(bg());
        // A structured binding cannot be captured by reference in C++17, so cancel is copied in by
        // name.
        std::thread canceller([&, cancel = cancel] {
            if (c.cancelAfter) {
                std::this_thread::sleep_for(*c.cancelAfter);
                cancel();
            }
        });
        // The clock starts after the context and the thread do, so the measured wait can be a
        // little shorter than the set time. The lower limits leave 50 to 100 ms for that.
        auto start = std::chrono::steady_clock::now();
        auto st = qmbsdk::NotifyDevice(ctx, "https://" + target + "/api", "Hi", "b", "");
        auto took = std::chrono::steady_clock::now() - start;
        canceller.join();
        cancel();
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().text(), "dial device " + target + ": " + c.cause);
        EXPECT_GE(took, c.atLeast);
        EXPECT_LT(took, c.below);
    }
}

// Peers that misbehave: the platform socket answering every connection
// with bytes that are no TLS, and a device whose certificate the platform CA
// never signed. gRPC's complaints reach the log as our own lines, one line
// each, and nothing of gRPC's own form reaches standard error.
TEST(QmbDial, MisbehavingPeersLeaveOnlyLoggerLines) {
    Root root;
    fakeplat::InstallCerts(certs(), root.dir.path(), "app-rsa1");
    const std::string path = root.dir.file("run/sys/qmb-apis.socket");
    int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path and its closing zero must fit the fixed array, or the copy below would run past it.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(lfd, 16), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> accepted{0};
    std::thread junkServer([&] {
        while (!stop.load()) {
            // Waiting at most 50 ms at a time lets the thread notice stop. A plain accept would
            // block, and the join at the end with it.
            pollfd p{lfd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            ++accepted;
            // The escape byte is there on purpose: the loop at the end checks that it never
            // reaches the log.
            static const char junk[] = "HTTP/1.1 400 Bad Request\r\n\r\n\x1b[31mnot tls\n";
            (void)::send(c, junk, sizeof junk - 1, MSG_NOSIGNAL);
            ::close(c);
        }
    });
    fakeplat::ClientDevice stranger(certs(), "badsrv");

    kit::TempDir errDir;
    // Text already buffered must go out to the real stderr before descriptor 2 changes, or it
    // would land in the file and fail the check for emptiness.
    std::fflush(stderr);
    int savedErr = ::dup(2);
    int errFd = ::open(errDir.file("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(errFd, 2);
    std::string logged;
    {
        kit::LogCapture log;
        // Only EXPECT is used until stderr is back and the thread is joined. An ASSERT would
        // return early, leaving descriptor 2 redirected and destroying a joinable thread, which
        // ends the process.
        EXPECT_FALSE(qmbsdk::FetchNetworkStatus(bg()).ok());
        EXPECT_GT(accepted.load(), 0);
        EXPECT_FALSE(qmbsdk::NotifyDevice(bg(), stranger.url(), "Hi", "b", "").ok());
        qmbsdk::markStale();  // the channel and its reconnects go
        logged = log.text();
    }
    std::fflush(stderr);
    ::dup2(savedErr, 2);
    ::close(savedErr);
    ::close(errFd);
    stop = true;
    junkServer.join();
    ::close(lfd);

    EXPECT_EQ(errDir.read("stderr.txt"), "");
    // Without this an empty log would pass too, since the loop below would have no lines to look
    // at.
    EXPECT_NE(logged.find("[WARN] grpc: "), std::string::npos) << logged;
    std::size_t start = 0;
    while (start < logged.size()) {
        std::size_t end = logged.find('\n', start);
        std::string line = logged.substr(start, end - start);
        EXPECT_TRUE(kit::Like(line, "####/##/## ##:##:## *.cpp:#*: [*] *")) << line;
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
        start = end == std::string::npos ? logged.size() : end + 1;
    }
}

TEST(QmbDevice, UntrustedCertificateGetsNothing) {
    Root root;
    fakeplat::InstallCerts(certs(), root.dir.path(), "app-rsa8");
    fakeplat::ClientDevice dev(certs(), "badsrv");
    auto st = qmbsdk::NotifyDevice(bg(), dev.url(), "Hi", "b", "");
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(kit::Like(st.error().text(), "dial device 127.0.0.1:*: *")) << st.error().text();
    std::lock_guard l(dev.mu);
    // The handshake fails before any request, so the device sees neither the app's certificate nor
    // a signature.
    EXPECT_TRUE(dev.tokenReqs.empty());
    EXPECT_TRUE(dev.notifyBytes.empty());
    EXPECT_EQ(qmbsdk::NotifyDevice(bg(), "", "t", "b", "").error().text(), "empty device API URL");
}

}  // namespace

namespace {

namespace cm = cloud::mossfox::apis::common;

// Answers as both services from one object. Handlers run on gRPC's threads, so the mutex guards
// what the test changes between calls.
class Gateway final : public cm::UserManager::Service, public cm::EndDeviceService::Service {
public:
    std::mutex mu;
    std::vector<std::string> uids{"1000", "1001"};
    std::vector<std::string> asked;
    grpc::Status ListUIDs(grpc::ServerContext*, const cm::ListUIDsRequest*, cm::ListUIDsReply* rep) override {
        std::lock_guard l(mu);
        for (const auto& u : uids)
            rep->add_uids(u);
        return grpc::Status::OK;
    }
    grpc::Status ListEndDevices(grpc::ServerContext*, const cm::ListEndDeviceRequest* req,
                                cm::ListEndDeviceReply* rep) override {
        std::lock_guard l(mu);
        asked.push_back(req->uid());
        auto* d = rep->add_devices();
        d->set_unique_deivce_id("dev-1");
        d->set_name("Phone");
        d->set_model("P1");
        d->set_remark_name("mine");
        d->set_is_online(true);
        d->set_device_api_url("https://127.0.0.1:1/");
        return grpc::Status::OK;
    }
};

// The gateway is made once per process; this is the only test that lists devices.
TEST(QmbGatewayOnce, PlainHostPortFromEnvironment) {
    Root root;
    fakeplat::InstallCerts(certs(), root.dir.path(), "app-rsa1");
    root.dir.write("run/sys/qmb-apis.socket", "");
    Gateway g;
    int port = 0;
    grpc::ServerBuilder sb;
    sb.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    // Both bases derive from grpc::Service, so a bare pointer to the object would be ambiguous and
    // each one is named.
    sb.RegisterService(static_cast<cm::UserManager::Service*>(&g));
    sb.RegisterService(static_cast<cm::EndDeviceService::Service*>(&g));
    auto srv = sb.BuildAndStart();
    ASSERT_TRUE(srv);
    ::setenv("QMBAPP_API_GATEWAY_ADDRESS", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
    // The address is read when the gateway is first made, so the variable must be set before this
    // call. The later call still gets through with the variable unset.
    auto devs = qmbsdk::ListDevices(bg());
    ::unsetenv("QMBAPP_API_GATEWAY_ADDRESS");
    ASSERT_TRUE(devs.ok()) << devs.error().text();
    ASSERT_EQ(devs->size(), 1u);
    EXPECT_EQ((*devs)[0].ID, "dev-1");
    EXPECT_EQ((*devs)[0].RemarkName, "mine");
    EXPECT_TRUE((*devs)[0].IsOnline);
    // Two users are offered, yet only the first is asked for devices.
    EXPECT_EQ(g.asked, std::vector<std::string>{"1000"});
    {
        std::lock_guard l(g.mu);
        g.uids.clear();
    }
    EXPECT_EQ(qmbsdk::ListDevices(bg()).error().text(), "no users found");
    // A deadline of now cancels whatever is still open instead of waiting for the client's lasting
    // connection.
    srv->Shutdown(std::chrono::system_clock::now());
}

}  // namespace
