// The pool of idle server connections on its own: what is put back is taken
// again, most recent first, unless the server has closed it or said anything
// since its answer.
#include <gtest/gtest.h>

#include <boost/asio/write.hpp>
#include <list>
#include <memory>

#include "loopback.hpp"
#include "upstream.hpp"

namespace portferry {
namespace {

using namespace loop;

// Server connections of one thread, each with the server's end kept here.
struct Conns {
    asio::io_context ioc;
    Pool pool{ioc};
    std::list<Loopback> links;
    std::shared_ptr<UpConn> dial(const std::string& key = "10.0.0.1:23087") {
        auto& l = links.emplace_back(ioc);
        auto c = std::make_shared<UpConn>(ioc.get_executor());
        c->stream.socket() = std::move(l.near);
        c->key = key;
        pool.adopt(*c);
        return c;
    }
    Socket& server(std::size_t i) { return std::next(links.begin(), static_cast<std::ptrdiff_t>(i))->far; }
};

TEST(PortferryPool, WhatIsPutBackIsTakenAgainMostRecentFirst) {
    Conns t;
    EXPECT_EQ(t.pool.take("10.0.0.1:23087"), nullptr);
    auto a = t.dial(), b = t.dial();
    EXPECT_FALSE(a->reused);
    t.pool.put(a);
    t.pool.put(b);
    EXPECT_EQ(t.pool.take("proxy 10.0.0.1:23087"), nullptr);  // another hop's
    auto got = t.pool.take("10.0.0.1:23087");
    EXPECT_EQ(got, b);
    EXPECT_TRUE(got->reused);
    EXPECT_EQ(t.pool.take("10.0.0.1:23087"), a);
    EXPECT_EQ(t.pool.take("10.0.0.1:23087"), nullptr);
}

// A connection the server has spoken on since its answer would hand those
// bytes, or its close, to the next client: it is closed, never taken.
TEST(PortferryPool, AConnectionTheServerSpokeOnIsNotTaken) {
    for (bool closes : {true, false}) {
        SCOPED_TRACE(closes ? "closed" : "bytes");
        Conns t;
        auto c = t.dial();
        t.pool.put(c);
        if (closes)
            t.server(0).close();
        else
            asio::write(t.server(0), asio::buffer("HTTP/1.1 200 OK\r\n\r\n", 19));
        RunFor(t.ioc, std::chrono::milliseconds(50));
        EXPECT_EQ(t.pool.take("10.0.0.1:23087"), nullptr);
        EXPECT_FALSE(c->stream.socket().is_open());
    }
}

// Bytes read past the answer leave the connection unusable.
TEST(PortferryPool, AConnectionWithBytesLeftIsNotKept) {
    Conns t;
    auto c = t.dial();
    auto room = c->buf.prepare(3);
    asio::buffer_copy(room, asio::buffer("abc", 3));
    c->buf.commit(3);
    t.pool.put(c);
    EXPECT_FALSE(c->stream.socket().is_open());
    EXPECT_EQ(t.pool.take("10.0.0.1:23087"), nullptr);
}

TEST(PortferryPool, AtMostTheIdleLimitIsKept) {
    Conns t;
    std::vector<std::shared_ptr<UpConn>> all;
    for (int i = 0; i < Pool::kMaxIdlePerHost + 1; ++i)
        all.push_back(t.dial());
    for (auto& c : all)
        t.pool.put(c);
    EXPECT_FALSE(all.back()->stream.socket().is_open());
    for (int i = 0; i < Pool::kMaxIdlePerHost; ++i)
        EXPECT_NE(t.pool.take("10.0.0.1:23087"), nullptr) << i;
    EXPECT_EQ(t.pool.take("10.0.0.1:23087"), nullptr);
}

}  // namespace
}  // namespace portferry
