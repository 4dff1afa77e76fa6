// The message parser on its own: text in, start line, fields and body out.
#include "message.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <string>

namespace portferry {
namespace {

// One message read as a connection reads it: text goes into the buffer and
// the parser takes what it can.
template <bool isRequest>
struct Reading {
    // Must come before the parser, which is built on it.
    Message m;
    Parser<isRequest> p{m};
    beast::flat_buffer b;
    // Kept between calls, so a test clears it before it goes on after an error or a request for a
    // window.
    boost::system::error_code ec;
    // Returns true once the parser has got as far as it can, which includes failure, so ec has to
    // be checked as well. False means that more text is needed. Bytes the parser did not take stay
    // in the buffer, ahead of what the next call adds.
    bool feed(std::string_view text) {
        auto room = b.prepare(text.size());
        boost::asio::buffer_copy(room, boost::asio::buffer(text.data(), text.size()));
        b.commit(text.size());
        return parseBuffered(b, p, ec);
    }
};

TEST(PortferryMessage, RequestLineAndFieldsKeptInOrder) {
    Reading<true> r;
    ASSERT_TRUE(r.feed("GET /a?b=1 HTTP/1.0\r\nHost: x\r\nX-A: 1\r\nx-a: 2\r\n\r\n"));
    ASSERT_FALSE(r.ec) << r.ec.message();
    EXPECT_TRUE(r.p.is_done());
    const Message& m = r.m;
    EXPECT_EQ(m.method(), http::verb::get);
    EXPECT_EQ(m.method_string(), "GET");
    EXPECT_EQ(m.target(), "/a?b=1");
    // Versions are major times ten plus minor, so 10 is HTTP/1.0.
    EXPECT_EQ(m.version(), 10u);
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m.id(0), http::field::host);
    // Fields with the same name stay separate entries, each with its own spelling, at the index
    // where they arrived. Lookup by field id, as for Host, does not depend on that spelling.
    EXPECT_EQ(m.name(2), "x-a");
    EXPECT_EQ(m.value(2), "2");
    EXPECT_EQ(m[http::field::host], "x");
    EXPECT_EQ(m.count(http::field::host), 1u);
    EXPECT_EQ(m.count(http::field::content_length), 0u);
}

TEST(PortferryMessage, AnswerStatusAndReason) {
    Reading<false> r;
    ASSERT_TRUE(r.feed("HTTP/1.1 404 Gone Fishing\r\nContent-Length: 0\r\n\r\n"));
    ASSERT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(r.m.result_int(), 404u);
    // The reason is the server's own text, not the usual phrase for 404.
    EXPECT_EQ(r.m.reason(), "Gone Fishing");
    EXPECT_EQ(r.m.version(), 11u);
    EXPECT_EQ(r.m[http::field::content_length], "0");
}

TEST(PortferryMessage, HeaderInPiecesWaitsForMore) {
    Reading<true> r;
    // The cut falls inside the name "Host". An unfinished header leaves ec clear, which tells the
    // caller to read on and not to give up.
    EXPECT_FALSE(r.feed("GET / HTTP/1.1\r\nHo"));
    EXPECT_FALSE(r.ec);
    ASSERT_TRUE(r.feed("st: h\r\n\r\n"));
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(r.m[http::field::host], "h");
    EXPECT_FALSE(parseBuffered(r.b, r.p, r.ec));  // nothing buffered
}

// The body goes into the window the caller gives; what does not fit waits.
TEST(PortferryMessage, BodyFillsTheWindowInTurns) {
    // Both framings carry the same ten bytes, which do not divide evenly into a window of three,
    // so at least one turn leaves part of it unused.
    for (std::string_view framing : {"Content-Length: 10\r\n\r\n0123456789",
                                     "Transfer-Encoding: chunked\r\n\r\n4\r\n0123\r\n6\r\n456789\r\n0\r\n\r\n"}) {
        SCOPED_TRACE(framing);
        Reading<true> r;
        // True comes as soon as the header is complete, although the body is already in the
        // buffer; its bytes wait there until a window is given.
        ASSERT_TRUE(r.feed("POST / HTTP/1.1\r\nHost: h\r\n" + std::string(framing)));
        ASSERT_FALSE(r.ec);
        std::string got;
        char win[3];
        while (!r.p.is_done()) {
            // The window is set anew each turn because the parser changes it: afterwards
            // body().size is the room left. If one byte went in, size is 2 and 3 - 2 = 1 byte is
            // appended.
            r.m.body() = {win, sizeof win};
            r.ec = {};
            r.b.consume(r.p.put(r.b.data(), r.ec));
            // A full window is reported as an error code but is part of the normal course, so it
            // is cleared before real errors are checked.
            if (r.ec == http::error::need_buffer)
                r.ec = {};
            ASSERT_FALSE(r.ec) << r.ec.message();
            got.append(win, sizeof win - r.m.body().size);
        }
        EXPECT_EQ(got, "0123456789");
        // Chunk sizes, line ends and the last chunk must have been consumed too, or they would be
        // read as the start of the next message.
        EXPECT_EQ(r.b.size(), 0u);
    }
}

TEST(PortferryMessage, BodyWithoutWindowAsksForOne) {
    Reading<true> r;
    r.feed("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nab");
    r.ec = {};
    // No window was set, so the parser cannot place "ab" and asks for one instead of dropping the
    // bytes or ending the message.
    r.b.consume(r.p.put(r.b.data(), r.ec));
    EXPECT_EQ(r.ec, http::error::need_buffer);
    EXPECT_FALSE(r.p.is_done());
}

TEST(PortferryMessage, HeaderOverTheLimitFails) {
    Reading<true> r;
    // The value alone is as long as the limit, so the start line and the field's name push the
    // header past it.
    r.feed("GET / HTTP/1.1\r\nX: " + std::string(kMaxHeaderBytes, 'a') + "\r\n\r\n");
    EXPECT_EQ(r.ec, http::error::header_limit);
}

// Fields past the limit refuse the head; a trailer's fields are not kept.
TEST(PortferryMessage, FieldsAreCountedAndTrailersDropped) {
    std::string head = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n";
    // Transfer-Encoding is already the first field, so counting from 1 adds kMaxFields - 1 more
    // and reaches the limit exactly.
    for (std::size_t i = 1; i < kMaxFields; ++i)
        head += "a: " + std::to_string(i) + "\r\n";
    Reading<true> r;
    ASSERT_TRUE(r.feed(head + "\r\n0\r\nX-Trailer: t\r\n\r\n"));
    ASSERT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(r.m.size(), kMaxFields);
    r.ec = {};
    // The second call takes the last chunk and the trailer. No window is needed, as there is no
    // body data.
    ASSERT_TRUE(parseBuffered(r.b, r.p, r.ec));
    EXPECT_FALSE(r.ec) << r.ec.message();
    EXPECT_TRUE(r.p.is_done());
    // The head had already used up the limit, so a trailer field that was kept would show here as
    // one more.
    EXPECT_EQ(r.m.size(), kMaxFields);

    Reading<true> over;
    EXPECT_TRUE(over.feed(head + "a: one too many\r\n\r\n"));
    // Too many fields give the same error as too many bytes, so a caller handles both alike.
    EXPECT_EQ(over.ec, http::error::header_limit);
}

// The largest length taken is 2^63 - 1, the most a signed 64-bit count can hold. One more is
// refused, and so is 2^64 - 1, although both would fit an unsigned count.
TEST(PortferryMessage, LengthsPastWhatCanBeSentFail) {
    struct Case {
        std::string length;
        bool ok;
    } cases[] = {{"9223372036854775807", true}, {"9223372036854775808", false}, {"18446744073709551615", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        Reading<false> r;
        r.feed("HTTP/1.1 200 OK\r\nContent-Length: " + c.length + "\r\n\r\n");
        EXPECT_EQ(!r.ec, c.ok) << r.ec.message();
    }
}

// Only a status line that lacks the blank before its empty reason is mended.
TEST(PortferryMessage, StatusLineWithoutItsBlank) {
    // The blank goes in after a three-digit status directly followed by the line end. Without a
    // line end nothing is changed, since a blank or a reason may still arrive. A two-digit status
    // and a request line are left as they are.
    struct Case {
        std::string_view in, out;
        bool mended;
    } cases[] = {
        {"HTTP/1.1 200\r\n\r\n", "HTTP/1.1 200 \r\n\r\n", true},
        {"HTTP/1.0 503\r\nX: y\r\n\r\n", "HTTP/1.0 503 \r\nX: y\r\n\r\n", true},
        {"HTTP/1.1 200 \r\n\r\n", "HTTP/1.1 200 \r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n", false},
        {"HTTP/1.1 20\r\n\r\n", "HTTP/1.1 20\r\n\r\n", false},
        {"HTTP/1.1 200", "HTTP/1.1 200", false},
        {"GET /12345 HTTP/1.1\r\n", "GET /12345 HTTP/1.1\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        Reading<false> r;
        // The buffer is filled directly and not through feed, so that mendStatusLine sees text no
        // parser has touched.
        r.b.commit(boost::asio::buffer_copy(r.b.prepare(c.in.size()), boost::asio::buffer(c.in.data(), c.in.size())));
        EXPECT_EQ(mendStatusLine(r.b), c.mended);
        EXPECT_EQ(beast::buffers_to_string(r.b.data()), c.out);
    }
    Reading<false> r;
    ASSERT_TRUE(r.feed("HTTP/1.1 204\r\n\r\n"));
    // This is the error that calls for mending. The failed parse must have left the line in the
    // buffer, because that is where it is mended and read again.
    ASSERT_EQ(r.ec, http::error::bad_status);
    ASSERT_TRUE(mendStatusLine(r.b));
    // A parser that has failed cannot go on, so a new one is built on the same message.
    Parser<false> again(r.m);
    r.ec = {};
    ASSERT_TRUE(parseBuffered(r.b, again, r.ec));
    EXPECT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(r.m.result_int(), 204u);
    EXPECT_EQ(r.m.reason(), "");
}

TEST(PortferryMessage, MalformedStartLineFails) {
    Reading<true> r;
    // True with an error set: the line is already known to be wrong, so waiting for more text
    // would be pointless.
    EXPECT_TRUE(r.feed("GET / HTTP/9\r\n\r\n"));
    EXPECT_TRUE(r.ec);
}

// A message read into kept buffers starts empty for the next, also after a
// large one whose buffers were given back.
TEST(PortferryMessage, ReusedForTheNext) {
    Message m;
    beast::flat_buffer b;
    boost::system::error_code ec;
    const std::string big = std::string(64 * 1024, 'a');
    for (const std::string& text : {"GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + big + "\r\n\r\n",
                                    std::string("PUT /x HTTP/1.1\r\nHost: h\r\n\r\n")}) {
        // Building a parser on the message empties it. In the second turn it still held "/" and
        // the large header, and both must be gone before anything is read.
        Parser<true> p(m);
        EXPECT_EQ(m.size(), 0u);
        EXPECT_EQ(m.target(), "");
        // The buffer is shared as well, so the first message must have been consumed completely;
        // leftovers would stand in front of the second.
        b.commit(boost::asio::buffer_copy(b.prepare(text.size()), boost::asio::buffer(text.data(), text.size())));
        ASSERT_TRUE(parseBuffered(b, p, ec));
        ASSERT_FALSE(ec);
        EXPECT_EQ(m[http::field::host], "h");
    }
    EXPECT_EQ(m.method(), http::verb::put);
    EXPECT_EQ(m.target(), "/x");
}

}  // namespace
}  // namespace portferry
