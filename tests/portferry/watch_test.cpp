// The client watch on its own: a client that leaves while its answer is
// awaited ends the server connection; one that sends its next request early
// does not.
#include "watch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <memory>

#include "loopback.hpp"

namespace portferry {
namespace {

using namespace std::chrono_literals;
using namespace loop;

// A request waiting for its answer: the client's connection, the server's,
// and the watch between them.
struct Waiting {
    asio::io_context ioc;
    SlowCheck slow{ioc};
    Loopback client{ioc};
    Loopback server{ioc};
    UpConn up{ioc.get_executor()};
    std::shared_ptr<ClientWatch> watch = std::make_shared<ClientWatch>();
    Waiting() { up.stream.socket() = std::move(server.near); }
    void start() { startWatch(slow, *watch, client.near, up); }
    // Whether the server's end saw its connection end.
    bool serverSawClose() {
        char c;
        boost::system::error_code ec;
        server.far.non_blocking(true);
        server.far.read_some(asio::buffer(&c, 1), ec);
        return ec && ec != asio::error::would_block;
    }
};

TEST(PortferryWatch, AClientGoneEndsTheServerConnection) {
    Waiting t;
    t.start();
    t.client.far.close();
    ASSERT_TRUE(RunUntil(t.ioc, [&] { return t.watch->gone; }));
    EXPECT_TRUE(t.serverSawClose());
    stopWatch(t.slow, *t.watch);
    EXPECT_TRUE(t.slow.watches.empty());
}

// Bytes from the client are its next request: they stay for the next parse.
TEST(PortferryWatch, APipelinedRequestIsNoLeaving) {
    Waiting t;
    t.start();
    asio::write(t.client.far, asio::buffer("GET", 3));
    RunFor(t.ioc, 10 * SlowCheck::kAfter);
    EXPECT_FALSE(t.watch->gone);
    stopWatch(t.slow, *t.watch);
    RunFor(t.ioc, 10ms);
    char got[3];
    t.client.near.non_blocking(false);
    asio::read(t.client.near, asio::buffer(got));
    EXPECT_EQ(std::string_view(got, 3), "GET");
    EXPECT_FALSE(t.serverSawClose());
}

// Once the answer is in, a client leaving is for the next request to find.
TEST(PortferryWatch, AStoppedWatchSeesNothing) {
    for (bool waitedFirst : {false, true}) {
        SCOPED_TRACE(waitedFirst);
        Waiting t;
        t.start();
        if (waitedFirst)
            RunFor(t.ioc, 10 * SlowCheck::kAfter);  // the watch has begun its wait
        stopWatch(t.slow, *t.watch);
        EXPECT_TRUE(t.slow.watches.empty());
        t.client.far.close();
        RunFor(t.ioc, 10 * SlowCheck::kAfter);
        EXPECT_FALSE(t.watch->gone);
        EXPECT_FALSE(t.serverSawClose());
    }
}

// One thread's watches come and go in any order.
TEST(PortferryWatch, ManyWatchesEndInAnyOrder) {
    Waiting t;
    Loopback otherClient(t.ioc);
    UpConn otherUp(t.ioc.get_executor());
    auto other = std::make_shared<ClientWatch>();
    t.start();
    startWatch(t.slow, *other, otherClient.near, otherUp);
    stopWatch(t.slow, *t.watch);
    ASSERT_EQ(t.slow.watches.size(), 1u);
    EXPECT_EQ(t.slow.watches[0], other.get());
    otherClient.far.close();
    ASSERT_TRUE(RunUntil(t.ioc, [&] { return other->gone; }));
    EXPECT_FALSE(t.watch->gone);
    stopWatch(t.slow, *other);
    EXPECT_TRUE(t.slow.watches.empty());
}

}  // namespace
}  // namespace portferry
