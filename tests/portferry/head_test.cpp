// Head rewriting on its own: a parsed message in, the refusal or the header
// text that goes on out.
#include "head.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <memory>
#include <string>

namespace portferry {
namespace {

// A message parsed from its header's text; an answer to HEAD has no body.
template <bool isRequest>
struct Parsed {
    // The whole header must be in the text, as it is parsed in one go. skip has to be set before
    // parsing: it tells the parser that no body follows, whatever Content-Length says. The
    // expectations here report a bad text but do not stop the test that built the object.
    explicit Parsed(std::string_view text, bool toHead = false) {
        p.skip(toHead);
        b.commit(boost::asio::buffer_copy(b.prepare(text.size()), boost::asio::buffer(text.data(), text.size())));
        boost::system::error_code ec;
        EXPECT_TRUE(parseBuffered(b, p, ec));
        EXPECT_FALSE(ec) << ec.message();
    }
    // Must stay declared before the parser, which is constructed on it and fills it.
    Message m;
    Parser<isRequest> p{m};
    beast::flat_buffer b;
};

// The server's address appears three times and must agree: hostPort becomes the Host field, and
// origin goes in front of the target when a proxy is used.
Route Direct() {
    Route r;
    r.ok = true;
    r.hop.host = "10.0.0.1";
    r.hop.port = 23087;
    r.hostPort = "10.0.0.1:23087";
    r.origin = "http://10.0.0.1:23087";
    return r;
}

// Only the hop changes. hostPort and origin still name the server, because the proxy has to be
// told where the request goes.
Route ViaProxy() {
    Route r = Direct();
    r.hop = {"proxy.lan", 3128, true, "Basic dTpw", ""};
    return r;
}

// A want of 0 means the head may pass. Version 1.1 needs exactly one Host, while 1.0 may do
// without. A coding ahead of a final chunked gets 501, whether listed in one field or spread over
// two. 400 is for framing that is ambiguous or not allowed: chunked twice or not last, an unknown
// last coding, chunked next to a Content-Length, or chunked in a 1.0 request.
TEST(PortferryHead, Refusals) {
    struct Case {
        std::string head;
        unsigned want;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", 0},
        {"GET / HTTP/1.0\r\n\r\n", 0},
        {"GET / HTTP/1.1\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", 0},
        {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
        {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
        {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, identity\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: xchunked\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", 400},
        {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        // Beast itself refuses some of these; what it passes is judged here.
        Message m;
        Parser<true> p(m);
        beast::flat_buffer b;
        b.commit(boost::asio::buffer_copy(b.prepare(c.head.size()), boost::asio::buffer(c.head)));
        boost::system::error_code ec;
        parseBuffered(b, p, ec);
        // When the parser has already failed there is no message to judge, so the test asks only
        // that a refusal was expected and does not compare the code.
        if (ec) {
            EXPECT_NE(c.want, 0u) << ec.message();
            continue;
        }
        EXPECT_EQ(refusal(m), c.want);
    }
}

// Each input goes through originForm first, and validTarget judges what comes out. An absolute URL
// loses its scheme, in any case, and its host; with nothing after the host it becomes "/". A query
// straight after the host gives an empty target, which is refused. Other text passes through
// unchanged, and "*" is valid for OPTIONS but not for GET or HEAD.
TEST(PortferryHead, Targets) {
    struct Case {
        std::string_view in, origin;
        bool valid;
        http::verb method = http::verb::get;
    };
    const Case cases[] = {
        {"/a?b", "/a?b", true},
        {"*", "*", true, http::verb::options},
        {"*", "*", false},
        {"*", "*", false, http::verb::head},
        {"http://host:1/p?q", "/p?q", true},
        {"HTTPS://host", "/", true},
        {"http://host?q", "", false},
        {"host/p", "host/p", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(originForm(c.in), c.origin);
        EXPECT_EQ(validTarget(c.method, originForm(c.in)), c.valid);
    }
}

// The two Connection fields count as one list. Blanks and tabs around a token are ignored and case
// does not matter, so "\tUpgrade" matches "upgrade". A field that is absent has no tokens.
TEST(PortferryHead, TokensOfAnyInstance) {
    Parsed<true> r("GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\nConnection: x-a ,\tUpgrade\r\n\r\n");
    EXPECT_TRUE(hasToken(r.m, http::field::connection, "upgrade"));
    EXPECT_TRUE(hasToken(r.m, http::field::connection, "X-A"));
    EXPECT_FALSE(hasToken(r.m, http::field::connection, "close"));
    EXPECT_FALSE(hasToken(r.m, http::field::upgrade, "upgrade"));
}

// The forwarded request keeps its end-to-end fields in order and sets the
// rest anew.
TEST(PortferryHead, RequestToTheServer) {
    Parsed<true> r(
        "PUT /p?q HTTP/1.0\r\nHost: outside\r\nX-Forwarded-For: 1.1.1.1\r\nConnection: X-Drop, keep-alive\r\n"
        "X-Drop: 1\r\nKeep-Alive: 5\r\nExpect: 100-continue\r\nTE: trailers, gzip\r\nX-Keep:  v \r\n"
        "x-forwarded-for: 2.2.2.2\r\nContent-Length: 7\r\n\r\n");
    std::string h;
    // X-Keep stays in place with its blanks trimmed, and TE shrinks to trailers. Host, Keep-Alive,
    // Expect, Connection and the X-Drop it names are left out. Both X-Forwarded-For fields are
    // joined in their order, with the client's address last. The request line says 1.1 although
    // the client spoke 1.0.
    requestHead(h, r.m, "/p?q", Direct(), "10.0.0.9", r.p.content_length(), false, false);
    EXPECT_EQ(h,
              "PUT /p?q HTTP/1.1\r\nX-Keep: v\r\nTE: trailers\r\n"
              "X-Forwarded-For: 1.1.1.1, 2.2.2.2, 10.0.0.9\r\nContent-Length: 7\r\nHost: 10.0.0.1:23087\r\n\r\n");
}

// Every name the Connection header lists stays behind, in any case and from
// any instance, however many it lists and however often.
TEST(PortferryHead, FieldsTheConnectionHeaderNamesStayBehind) {
    // 5000 entries cycle through 50 names, x-n0 to x-n49, about 34 KB of text that still has to
    // fit within the parser's header limit. X-N49 is therefore listed and X-N50 is not.
    std::string many;
    for (int i = 0; i < 5000; ++i)
        many += "x-n" + std::to_string(i % 50) + ", ";
    // X-A stands before the Connection field that names it, so the names of every instance must be
    // gathered before any field is copied; copying as the list is read would let X-A through.
    Parsed<true> r("GET / HTTP/1.1\r\nHost: h\r\nConnection: " + many + "X-B\r\nX-A: 1\r\nx-n7: 2\r\n" +
                   "Connection: x-a\r\nx-b: 3\r\nX-N49: 4\r\nX-N50: 5\r\nX-C: 6\r\n\r\n");
    std::string h;
    requestHead(h, r.m, "/", Direct(), "10.0.0.9", r.p.content_length(), false, false);
    EXPECT_EQ(h, "GET / HTTP/1.1\r\nX-N50: 5\r\nX-C: 6\r\nX-Forwarded-For: 10.0.0.9\r\nHost: 10.0.0.1:23087\r\n\r\n");
}

// Through a proxy the target is written in full, origin first. "*" has no place in such a URL and
// leaves the origin alone, without even a slash. The client's own Proxy-Authorization is replaced
// by the hop's. With an empty client address X-Forwarded-For is still written, with an empty
// value.
TEST(PortferryHead, RequestThroughAProxy) {
    struct Case {
        std::string_view target, line;
    };
    for (const Case& c : {Case{"/a", "GET http://10.0.0.1:23087/a HTTP/1.1\r\n"},
                          Case{"*", "GET http://10.0.0.1:23087 HTTP/1.1\r\n"}}) {
        Parsed<true> r("GET / HTTP/1.1\r\nHost: h\r\nProxy-Authorization: mine\r\n\r\n");
        std::string h;
        requestHead(h, r.m, c.target, ViaProxy(), "", r.p.content_length(), false, false);
        EXPECT_EQ(h, std::string(c.line) +
                         "X-Forwarded-For: \r\nHost: 10.0.0.1:23087\r\nProxy-Authorization: Basic dTpw\r\n\r\n");
    }
}

TEST(PortferryHead, RequestChunkedAndUpgrading) {
    Parsed<true> r(
        "POST /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Transfer-Encoding: chunked\r\n\r\n");
    // The old text must be gone from the result: requestHead replaces what the string holds and
    // does not append, so a caller can keep one string for many requests.
    std::string h = "left from before";
    requestHead(h, r.m, "/ws", Direct(), "10.0.0.9", r.p.content_length(), true, true);
    EXPECT_EQ(h,
              "POST /ws HTTP/1.1\r\nX-Forwarded-For: 10.0.0.9\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Transfer-Encoding: chunked\r\nHost: 10.0.0.1:23087\r\n\r\n");
}

// The answer's framing follows its status, the request's method and the
// client's version and wish to keep the connection.
TEST(PortferryHead, AnswerToTheClient) {
    // version, isHead and clientKeep describe the client's request, not the server's answer.
    struct Case {
        std::string status, fields;  // of the server's answer
        unsigned version;
        bool isHead, clientKeep;
        std::string want;  // after the status line
        AnswerFraming f;
    };
    const std::string ok = "200 OK", mine = "X-A: 1\r\nConnection: X-A\r\nKeep-Alive: 1\r\nX-B: 2\r\n";
    const std::string cl3 = "Content-Length: 3\r\n", chunked = "Transfer-Encoding: chunked\r\n";
    const std::string keepAlive = "Connection: keep-alive\r\n";
    // An answer of unknown length is chunked for a 1.1 client, but for a 1.0 client its end can
    // only be shown by closing, so that connection is not kept even if the client wished it.
    // Keeping is the default in 1.1 and closing in 1.0, so a Connection line is written just where
    // the outcome differs from the default. Answers to HEAD, 204 and 304 have no body and get no
    // chunked line when the length is missing.
    const Case cases[] = {
        {ok, mine + cl3, 11, false, true, "X-B: 2\r\n" + cl3, {false, false, true, false}},
        {ok, mine, 11, false, true, "X-B: 2\r\n" + chunked, {false, true, true, false}},
        {ok, mine, 11, false, false, "X-B: 2\r\n" + chunked + "Connection: close\r\n", {false, true, false, true}},
        {ok, mine, 10, false, true, "X-B: 2\r\n", {false, false, false, true}},
        {ok, mine + cl3, 10, false, true, "X-B: 2\r\n" + cl3 + keepAlive, {false, false, true, false}},
        {ok, cl3, 11, true, true, cl3, {true, false, true, false}},
        {ok, "", 11, true, false, "Connection: close\r\n", {true, false, false, true}},
        {"204 ", "", 11, false, true, "", {true, false, true, false}},
        {"304 Same", "", 11, true, true, "", {true, false, true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status + "\n" + c.fields);
        // Only an answer to HEAD needs the flag; the parser knows from the status that 204 and 304
        // carry no body.
        Parsed<false> r("HTTP/1.1 " + c.status + "\r\n" + c.fields + "\r\n", c.isHead);
        std::string bh;
        const AnswerFraming f = answerHead(bh, r.m, c.version, c.isHead, r.p.content_length(), c.clientKeep);
        // An empty reason is filled in from the status, while one the server sent, such as "Same"
        // for 304, is kept.
        const std::string line = c.status == "204 " ? "204 No Content" : c.status;
        // The version is major times ten plus minor, so 11 % 10 gives 1.1 and 10 % 10 gives 1.0.
        // The line carries the client's version, though the server answered with 1.1 in each case.
        EXPECT_EQ(bh, "HTTP/1." + std::to_string(c.version % 10) + " " + line + "\r\n" + c.want + "\r\n");
        EXPECT_EQ(f.bodyless, c.f.bodyless);
        EXPECT_EQ(f.chunked, c.f.chunked);
        EXPECT_EQ(f.keep, c.f.keep);
        EXPECT_EQ(f.needEOF, c.f.needEOF);
    }
}

}  // namespace
}  // namespace portferry
