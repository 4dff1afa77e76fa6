// The NAT probe behind a real kernel NAT: this test's namespace is the home
// network, a router namespace masquerades onto a small "internet" namespace
// where tiny STUN responders answer Binding requests.
#include "probe/net/nat.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "kit/fakedns.hpp"
#include "kit/kit.hpp"
#include "probe/core/service.hpp"

using namespace std::chrono_literals;

namespace {

// How a responder treats a Binding request. Silent still records the sender, while ForeignID and
// WrongCookie each spoil one header field of the answer that Mapped would send.
enum class Reply { Mapped, Silent, ForeignID, WrongCookie };

struct Responder {
    std::string addr;  // ip:port inside the internet namespace
    Reply reply = Reply::Mapped;
};

// STUN responders on sockets opened inside another namespace; one thread
// serves them all and reports the sources it saw.
class StunResponders {
public:
    // A socket stays in the network namespace where it was created. The constructor can therefore
    // enter netns, bind every socket there and go back, and the serving thread needs no namespace
    // switch of its own.
    StunResponders(const std::string& netns, const std::vector<Responder>& list) : list_(list) {
        // setns() moves only the calling thread, so the way back is taken from thread-self and not
        // from the process as a whole.
        int self = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int target = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (self < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0)
            throw std::runtime_error("cannot enter " + netns);
        for (const auto& r : list_) {
            auto colon = r.addr.rfind(':');
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(r.addr.substr(colon + 1))));
            ::inet_pton(AF_INET, r.addr.substr(0, colon).c_str(), &a.sin_addr);
            int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
                throw std::runtime_error("cannot bind " + r.addr + ": " + std::strerror(errno));
            // Pushed in the order of list_, because serve() uses one index for both the descriptor
            // and its reply.
            fds_.push_back(fd);
        }
        ::setns(self, CLONE_NEWNET);
        ::close(self);
        ::close(target);
        // Started last: the thread reads fds_ and list_ without a lock, so both must be complete
        // and stay unchanged from here on.
        thread_ = std::thread([this] { serve(); });
    }
    // The join comes before the closes, so the thread never polls or answers on a closed
    // descriptor.
    ~StunResponders() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_)
            ::close(fd);
    }
    std::set<std::string> sources() {
        std::lock_guard lk(mu_);
        return sources_;
    }

private:
    void serve() {
        std::vector<pollfd> pfds;
        for (int fd : fds_)
            pfds.push_back({fd, POLLIN, 0});
        while (!stop_) {
            // The 50 ms limit lets the loop see stop_ without traffic, which bounds how long the
            // destructor waits for the join.
            if (::poll(pfds.data(), pfds.size(), 50) <= 0)
                continue;
            for (std::size_t i = 0; i < pfds.size(); ++i)
                if (pfds[i].revents & POLLIN)
                    answer(fds_[i], list_[i].reply);
        }
    }

    void answer(int fd, Reply reply) {
        unsigned char in[1500];
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n = ::recvfrom(fd, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &flen);
        // A STUN header is 20 bytes and a Binding request has type 0x0001; shorter or other
        // datagrams are dropped and their source is not recorded.
        if (n < 20 || in[0] != 0x00 || in[1] != 0x01)
            return;
        char ip[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
        {
            std::lock_guard lk(mu_);
            // Recorded before the reply is chosen, so a test can see where requests came from even
            // when they go unanswered. The set folds repeated requests from one address and port
            // into one entry.
            sources_.insert(std::string(ip) + ":" + std::to_string(ntohs(from.sin_port)));
        }
        if (reply == Reply::Silent)
            return;
        // Header, a SOFTWARE attribute of 5 bytes with its padding, then
        // XOR-MAPPED-ADDRESS of the source as seen here.
        std::string out(20, '\0');
        out[0] = 0x01;
        out[1] = 0x01;
        out[3] = 8 + 12;
        // Echoes the magic cookie (bytes 4 to 7) and the 12-byte transaction ID (bytes 8 to 19) in
        // one copy; a client matches an answer to its request by these.
        std::memcpy(out.data() + 4, in + 4, 16);
        // The last cookie byte is 0x42 in STUN, so 0x43 breaks the cookie and leaves the
        // transaction ID intact.
        if (reply == Reply::WrongCookie)
            out[7] = 0x43;
        // Inverting the last byte of the transaction ID always makes it differ from the one sent,
        // whatever its value was.
        if (reply == Reply::ForeignID)
            out[19] = static_cast<char>(out[19] ^ 0xFF);
        out += std::string("\x80\x22\x00\x05tiny!\0\0\0", 12);
        std::uint16_t port = ntohs(from.sin_port) ^ 0x2112;
        std::uint32_t addr = ntohl(from.sin_addr.s_addr) ^ probe::kSTUNMagicCookie;
        // Attribute type 0x0020, value length 8, a zero byte, family 1 for IPv4, then port and
        // address with the high byte first.
        unsigned char x[12] = {0x00,
                               0x20,
                               0x00,
                               0x08,
                               0x00,
                               0x01,
                               static_cast<unsigned char>(port >> 8),
                               static_cast<unsigned char>(port),
                               static_cast<unsigned char>(addr >> 24),
                               static_cast<unsigned char>(addr >> 16),
                               static_cast<unsigned char>(addr >> 8),
                               static_cast<unsigned char>(addr)};
        out.append(reinterpret_cast<const char*>(x), sizeof x);
        ::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }

    std::vector<Responder> list_;
    std::vector<int> fds_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    // Guards sources_, which the serving thread fills while a test may be reading it.
    std::mutex mu_;
    std::set<std::string> sources_;
};

const std::string kServer1 = "203.0.113.2:3478";
const std::string kServer2 = "203.0.113.3:3478";
const std::string kServer3 = "203.0.113.4:3479";

// lan0 (here, 10.201.0.2) -- router (10.201.0.1 | 203.0.113.1, masquerade) -- inet (203.0.113.2-4)
class NATTopology : public ::testing::Test {
protected:
    // Every test calls this first, since the kind of masquerade differs between them. The
    // namespaces must exist before the veth pairs are put into them, and the responders can bind
    // only once wan1 has its addresses.
    void build(bool fullyRandom) {
        // Named namespaces are shared by the whole machine, so the process ID keeps test processes
        // running at the same time apart.
        std::string id = std::to_string(::getpid());
        router_ = std::make_unique<kit::Netns>("vnatr" + id);
        inet_ = std::make_unique<kit::Netns>("vnati" + id);
        kit::Veth("lan0", "", "lan1", router_->name());
        kit::Veth("wan0", router_->name(), "wan1", inet_->name());
        ASSERT_EQ(kit::Sh("ip addr add 10.201.0.2/24 dev lan0 && ip link set lan0 up && "
                          "ip route add 203.0.113.0/24 via 10.201.0.1"),
                  0);
        ASSERT_EQ(router_->sh("ip addr add 10.201.0.1/24 dev lan1 && ip link set lan1 up && "
                              "ip addr add 203.0.113.1/24 dev wan0 && ip link set wan0 up && "
                              "sysctl -qw net.ipv4.ip_forward=1"),
                  0);
        ASSERT_EQ(inet_->sh("ip addr add 203.0.113.2/24 dev wan1 && ip addr add 203.0.113.3/24 dev wan1 && "
                            "ip addr add 203.0.113.4/24 dev wan1 && ip link set wan1 up"),
                  0);
        tmp_.write("nat.nft", std::string("table ip nat {\n chain post {\n  type nat hook postrouting priority 100;\n"
                                          "  oifname \"wan0\" masquerade") +
                                  (fullyRandom ? " fully-random" : "") + "\n }\n}\n");
        ASSERT_EQ(kit::Sh("ip netns exec " + router_->name() + " nft -f " + tmp_.file("nat.nft")), 0);
    }

    // A service with its data in the fixture's temporary directory, no web sites to probe and a 1
    // s NAT time-out, which the timing checks below rely on.
    std::shared_ptr<probe::Service> service(const std::vector<std::string>& servers) {
        probe::Config c = probe::DefaultConfig();
        c.DataDir = tmp_.file("data");
        c.DomesticSites.clear();
        c.GlobalSites.clear();
        c.STUNServers = servers;
        c.NATTimeout = 1s;
        return probe::NewService(c);
    }

    kit::TempDir tmp_;
    std::unique_ptr<kit::Netns> router_;
    std::unique_ptr<kit::Netns> inet_;
};

TEST_F(NATTopology, PortPreservingMasqueradeIsACone) {
    build(false);
    // Built after the topology, whose addresses it binds, and destroyed at the end of the test
    // body, before the fixture removes the namespaces.
    StunResponders stun(inet_->name(), {{kServer1}, {kServer2}, {kServer3}});
    struct Case {
        std::vector<std::string> servers;
        std::string want;
    };
    // The NAT is the same in all three cases; only the configured servers change. Three of them
    // give "restricted_cone", two or one give "port_restricted_cone".
    for (const auto& c : std::vector<Case>{{{kServer1, kServer2, kServer3}, "restricted_cone"},
                                           {{kServer1, kServer3}, "port_restricted_cone"},
                                           {{kServer2}, "port_restricted_cone"}}) {
        SCOPED_TRACE(c.want + " with " + std::to_string(c.servers.size()));
        auto svc = service(c.servers);
        auto nat = svc->RefreshNAT(base::Context::Background());
        EXPECT_EQ(nat.Type, c.want);
        EXPECT_TRUE(nat.Reachable);
        EXPECT_EQ(nat.Note, probe::kNATNote);
        EXPECT_TRUE(kit::Like(nat.GeneratedAt, "####-##-## ##:##:##"));
    }
    // The servers saw the router's address, not the home one.
    for (const auto& src : stun.sources())
        EXPECT_TRUE(kit::Like(src, "203.0.113.1:*")) << src;
}

TEST_F(NATTopology, EachServerGetsItsOwnAnswer) {
    build(false);
    StunResponders stun(inet_->name(),
                        {{kServer1, Reply::ForeignID}, {kServer2, Reply::Mapped}, {kServer3, Reply::WrongCookie}});
    // Observations come back in the order of the server list, whatever happened to each request,
    // so obs[i] belongs to the i-th server.
    auto obs = probe::parallelSTUNObservations(base::Context::Background(), {kServer1, kServer2, kServer3}, 1s);
    ASSERT_EQ(obs.size(), 3u);
    EXPECT_EQ(obs[0].Server, kServer1);
    EXPECT_EQ(obs[0].Error, "stun transaction mismatch");
    EXPECT_EQ(obs[0].ExternalAddr, "");
    EXPECT_TRUE(kit::Like(obs[1].ExternalAddr, "203.0.113.1:*")) << obs[1].Error;
    EXPECT_EQ(obs[1].Error, "");
    EXPECT_EQ(obs[2].Error, "invalid stun cookie");
    // The local address is filled in for failed observations too.
    for (const auto& o : obs)
        EXPECT_TRUE(kit::Like(o.LocalAddr, "10.201.0.2:*")) << o.LocalAddr;
    // One answer of three configured servers still tells a cone.
    EXPECT_EQ(probe::classifyNAT(obs, true), "restricted_cone");
}

TEST_F(NATTopology, FullyRandomMasqueradeIsSymmetric) {
    build(true);
    // All three servers answer properly, so the verdict rests on the differing external ports
    // alone.
    StunResponders stun(inet_->name(), {{kServer1}, {kServer2}, {kServer3}});
    auto svc = service({kServer1, kServer2, kServer3});
    auto nat = svc->RefreshNAT(base::Context::Background());
    EXPECT_EQ(nat.Type, "symmetric");
    EXPECT_TRUE(nat.Reachable);
}

TEST_F(NATTopology, NoAnswerIsUnknownAtTheTimeOut) {
    build(false);
    StunResponders stun(inet_->name(),
                        {{kServer1, Reply::Silent}, {kServer2, Reply::Silent}, {kServer3, Reply::Silent}});
    auto obs = probe::parallelSTUNObservations(base::Context::Background(), {kServer1, kServer2, kServer3}, 1s);
    for (const auto& o : obs)
        EXPECT_TRUE(kit::ContainsLike(o.Error, "i/o timeout")) << o.Error;
    // Checked before the refresh below, whose own requests could add another source. The
    // masquerade keeps ports, so one external source means one local port.
    EXPECT_EQ(stun.sources().size(), 1u);  // every request left from one port
    auto svc = service({kServer1, kServer2, kServer3});
    auto nat = svc->RefreshNAT(base::Context::Background());
    EXPECT_EQ(nat.Type, "unknown");
    EXPECT_FALSE(nat.Reachable);
}

TEST_F(NATTopology, ServerNamesAreLookedUpWithinTheDeadline) {
    build(false);
    StunResponders stun(inet_->name(), {{kServer1}, {kServer2}, {kServer3}});
    // nowhere.test is left out on purpose, so its lookup fails while the other two resolve.
    kit::FakeDns dns({.hosts = {{"stun-a.test", {"203.0.113.2"}}, {"stun-b.test", {"203.0.113.3"}}}});
    {
        // The inner block ends this override before the silent name server is put in place further
        // down.
        kit::UseDns use(dns.server());
        auto svc = service({"stun-a.test:3478", "stun-b.test:3478", "nowhere.test:3478"});
        auto obs = probe::parallelSTUNObservations(base::Context::Background(),
                                                   {"stun-a.test:3478", "stun-b.test:3478", "nowhere.test:3478"}, 1s);
        EXPECT_TRUE(kit::Like(obs[0].ExternalAddr, "203.0.113.1:*")) << obs[0].Error;
        EXPECT_TRUE(kit::Like(obs[1].ExternalAddr, "203.0.113.1:*")) << obs[1].Error;
        EXPECT_EQ(obs[2].Error, "dial udp4 nowhere.test:3478: lookup nowhere.test: no such host");
        EXPECT_EQ(svc->RefreshNAT(base::Context::Background()).Type, "restricted_cone");
    }
    // A name server that never answers costs one NAT time-out, not more: the
    // literal server is still asked and the refresh ends within its deadline.
    kit::SilentDns silent;
    kit::UseDns use(silent.server());
    auto svc = service({"stun-a.test:3478", kServer3});
    // Counts the threads of this process. The responder's thread is running and the service exists
    // before the first count, so neither accounts for a difference.
    auto threads = [] { return kit::ShOut("ls /proc/" + std::to_string(::getpid()) + "/task | wc -l"); };
    auto threadsBefore = threads();
    auto t0 = std::chrono::steady_clock::now();
    auto nat = svc->RefreshNAT(base::Context::Background());
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(threads(), threadsBefore);  // no lookup left running
    EXPECT_EQ(nat.Type, "port_restricted_cone");
    EXPECT_TRUE(nat.Reachable);
    // The lookup that gets no answer holds the refresh for about the full 1 s time-out; 100 ms are
    // allowed for slack.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 2500ms);  // the deadline is twice the 1 s time-out
    // An unanswered lookup is reported as "timeout", unlike the "no such host" of a name the
    // server denies.
    auto obs = probe::parallelSTUNObservations(base::Context::Background(), {"stun-a.test:3478"}, 300ms);
    EXPECT_EQ(obs[0].Error, "dial udp4 stun-a.test:3478: lookup stun-a.test: timeout");
}

TEST_F(NATTopology, ResultIsPublishedAndSurvivesAFullRefresh) {
    build(false);
    StunResponders stun(inet_->name(), {{kServer1}, {kServer2}, {kServer3}});
    auto svc = service({kServer1, kServer2, kServer3});
    EXPECT_EQ(svc->GetSummary().NetworkInfo.NAT.Type, "");
    // Subscribed before the refresh, so the summary it publishes is waiting in the queue when
    // Pop() asks for it.
    auto sub = svc->components().feeds.summary.Subscribe();
    auto nat = svc->RefreshNAT(base::Context::Background());
    ASSERT_EQ(nat.Type, "restricted_cone");
    auto published = sub.queue->Pop(base::Context::Background(), 5s);
    ASSERT_TRUE(published.has_value());
    EXPECT_EQ(published->NetworkInfo.NAT.Type, "restricted_cone");
    EXPECT_EQ(published->NetworkInfo.NAT.GeneratedAt, nat.GeneratedAt);
    EXPECT_FALSE(published->Ready);  // a NAT refresh replaces only its own part

    auto after = svc->Refresh(base::Context::Background());
    EXPECT_TRUE(after.Ready);
    // Comparing the encoded forms covers the time stamp and the note as well as the type, so the
    // whole earlier result must have been carried over.
    EXPECT_EQ(base::EncodeJSON(probe::ToJSON(after.NetworkInfo.NAT)).value(),
              base::EncodeJSON(probe::ToJSON(nat)).value());
    sub.unsubscribe();
}

TEST_F(NATTopology, ServerRouteRunsTheProbe) {
    build(false);
    StunResponders stun(inet_->name(), {{kServer1}, {kServer2}, {kServer3}});
    // The server is a separate process configured through its environment; no other namespace is
    // named for it, so its requests cross the same router.
    kit::ServerProc srv(
        {.env = {{"STUN_SERVERS", kServer1 + "," + kServer2 + "," + kServer3}, {"NAT_TIMEOUT_SEC", "1"}}});
    auto before = srv.get("/api/v1/network");
    ASSERT_TRUE(before.ok());
    EXPECT_TRUE(kit::ContainsLike(before->body, R"("nat":{"generated_at":"","type":"","reachable":false,"note":""})"))
        << before->body;

    // The route runs a probe and takes POST; a GET is refused with 405 and a JSON error.
    auto wrong = srv.get("/api/v1/network/nat/run");
    ASSERT_TRUE(wrong.ok());
    EXPECT_EQ(wrong->status, 405);
    EXPECT_EQ(wrong->body, "{\"error\":\"method not allowed\"}\n");

    kit::HttpRequest post;
    post.method = "POST";
    post.target = "/api/v1/network/nat/run";
    auto run = srv.request(post);
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run->status, 200);
    EXPECT_EQ(run->header("content-type"), "application/json; charset=utf-8");
    EXPECT_TRUE(kit::Like(run->body, std::string(R"({"generated_at":"####-##-## ##:##:##","type":"restricted_cone",)") +
                                         R"("reachable":true,"note":")" + probe::kNATNote + "\"}\n"))
        << run->body;

    // The run's result is also kept by the server: the plain network route, empty before, now
    // reports it.
    auto net = srv.get("/api/v1/network");
    ASSERT_TRUE(net.ok());
    EXPECT_TRUE(kit::ContainsLike(net->body, R"("type":"restricted_cone","reachable":true)")) << net->body;
}

}  // namespace
