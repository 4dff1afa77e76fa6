/*
 * Table-driven checks of the request decisions, run on plain values with no socket or server. Each
 * test lists inputs beside the wanted results, then loops over the rows and compares with
 * EXPECT_EQ, so one wrong row does not hide the rest. The message after each check names the row
 * by its input, label or index. Only the head-counting test carries state from call to call,
 * feeding one HeadLines object the pieces of a head in order.
 */
#include "base/httpd_head.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using httpd::AfterAnswer;
using httpd::BodyRead;
using httpd::HeadFailure;

TEST(HttpdHead, HeadFailureAnswers) {
    struct Case {
        beast::error_code ec;
        HeadFailure want;
    };
    // The rows fall into three groups: the size limit, messages the parser rejects, and
    // connections that ended, timed out or were cancelled. A code moved between groups changes
    // whether the client is sent an answer at all.
    std::vector<Case> cases = {
        {http::error::header_limit, HeadFailure::TooLarge},
        {http::error::bad_method, HeadFailure::BadRequest},
        {http::error::bad_target, HeadFailure::BadRequest},
        {http::error::bad_field, HeadFailure::BadRequest},
        {http::error::bad_content_length, HeadFailure::BadRequest},
        {http::error::partial_message, HeadFailure::BadRequest},
        {beast::error::timeout, HeadFailure::None},
        {http::error::end_of_stream, HeadFailure::None},
        {asio::error::eof, HeadFailure::None},
        {asio::error::operation_aborted, HeadFailure::None},
        {asio::error::connection_reset, HeadFailure::None},
    };
    for (const auto& c : cases)
        EXPECT_EQ(httpd::headFailure(c.ec), c.want) << c.ec.message();
}

// Joins n copies of s; zero or a negative n gives an empty string.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

TEST(HttpdHead, CountsTheLinesOfAHead) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;  // as they arrive
        std::size_t max;
        bool ok, ended;
        std::size_t lines;
    };
    // In the refused rows lines is max + 1, because the line that breaks the limit is counted
    // first. The last row has 140001 line ends but stops at 258 with a limit of 257, which shows
    // that the rest is not scanned. In "no end yet" the unfinished "X: v" has no line feed and so
    // adds nothing to the 2.
    std::vector<Case> cases = {
        {"whole head", {"GET / HTTP/1.1\r\nHost: a\r\n\r\n"}, 2, true, true, 2},
        {"one line over", {"GET / HTTP/1.1\r\nHost: a\r\nX: v\r\n\r\n"}, 2, false, false, 3},
        {"bare line feeds", {"GET / HTTP/1.1\nHost: a\n\n"}, 2, true, true, 2},
        {"a head split inside its blank line", {"GET / HTTP/1.1\r\nHost: a\r\n\r", "\n"}, 2, true, true, 2},
        {"a head split inside a line end", {"GET / HTTP/1.1\r", "\nHost: a\r\n", "\r\n"}, 2, true, true, 2},
        {"what follows the head is not counted",
         {"GET / HTTP/1.1\r\nHost: a\r\n\r\n" + repeat("GET / HTTP/1.1\r\n\r\n", 50)},
         2,
         true,
         true,
         2},
        {"no end yet", {"GET / HTTP/1.1\r\nHost: a\r\n", "X: v"}, 5, true, false, 2},
        {"many small fields", {"GET / HTTP/1.1\r\n", repeat("X: v\r\n", 140000)}, 257, false, false, 258},
    };
    for (const auto& c : cases) {
        httpd::HeadLines h;
        std::string head;
        bool ok = true;
        // The whole head so far is passed each time, not just the new piece, as take resumes from
        // its own offset and looks back at older bytes. The loop stops at the first refusal, so
        // the counts checked below are those at that moment.
        for (const auto& p : c.pieces) {
            head += p;
            ok = h.take(head, c.max);
            if (!ok)
                break;
        }
        EXPECT_EQ(ok, c.ok) << c.name;
        EXPECT_EQ(h.ended, c.ended) << c.name;
        EXPECT_EQ(h.lines, c.lines) << c.name;
    }
}

TEST(HttpdHead, ChecksTheHost) {
    struct Case {
        unsigned version;
        std::size_t count;
        const char* host;
        bool want;
    };
    // The count is judged apart from the text: two hosts fail under both versions though "a" is
    // valid, and a missing one passes for version 10 but not 11. The refused texts cover a space,
    // a tab, a slash and the DEL byte 0x7f.
    std::vector<Case> cases = {
        {11, 1, "example.com", true},
        {11, 1, "127.0.0.1:8080", true},
        {11, 1, "[::1]:8080", true},
        {11, 1, "[fe80::1%25eth0]", true},
        {11, 1, "", true},  // no authority in the target
        {11, 0, "", false},
        {11, 2, "a", false},
        {11, 1, "a b", false},
        {11, 1, "a\tb", false},
        {11, 1, "a/b", false},
        {11, 1, "a\x7f", false},
        {10, 0, "", true},
        {10, 2, "a", false},
        {10, 1, "a b", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(httpd::hostAcceptable(c.version, c.count, c.host), c.want)
            << c.version << " " << c.count << " " << c.host;
}

TEST(HttpdHead, SplitsTargets) {
    struct Case {
        const char* target;
        const char* rawPath;
        const char* rawQuery;
        const char* path;
        bool bad;
    };
    // The first "?" splits, so "/a?b?c" has the query "b?c". The query stays encoded, as "q=%20"
    // shows, while the path is decoded. The last three rows are bad for different reasons: an
    // empty path, no leading slash, and an escape that does not decode. Of these, "a/b" still
    // fills path, so callers must look at bad and not at an empty path.
    std::vector<Case> cases = {
        {"/", "/", "", "/", false},
        {"/a/b?x=1&y=2", "/a/b", "x=1&y=2", "/a/b", false},
        {"/a?", "/a", "", "/a", false},
        {"/a%20b?q=%20", "/a%20b", "q=%20", "/a b", false},
        {"/a?b?c", "/a", "b?c", "/a", false},
        {"*", "*", "", "*", false},
        {"http://host:8080/x?y", "/x", "y", "/x", false},
        {"https://host", "/", "", "/", false},
        {"http://host?q", "/", "q", "/", false},
        {"?q", "", "q", "", true},
        {"a/b", "a/b", "", "a/b", true},
        {"/bad%zz", "/bad%zz", "", "", true},
    };
    for (const auto& c : cases) {
        auto t = httpd::splitTarget(c.target);
        EXPECT_EQ(t.rawPath, c.rawPath) << c.target;
        EXPECT_EQ(t.rawQuery, c.rawQuery) << c.target;
        EXPECT_EQ(t.path, c.path) << c.target;
        EXPECT_EQ(t.bad, c.bad) << c.target;
    }
}

// A Content-Length decides the length when present; without one, done chooses between 0 and -1.
// The expectation must match as a whole, ignoring case, so "100-continue, x" does not count.
TEST(HttpdHead, FramesBodyLengthAndContinue) {
    EXPECT_EQ(httpd::bodyLength(std::uint64_t{12}, false), 12);
    EXPECT_EQ(httpd::bodyLength(std::uint64_t{0}, true), 0);
    EXPECT_EQ(httpd::bodyLength(boost::none, true), 0);
    EXPECT_EQ(httpd::bodyLength(boost::none, false), -1);
    for (auto [v, want] : std::vector<std::pair<const char*, bool>>{
             {"100-continue", true}, {"100-Continue", true}, {"", false}, {"100-continue, x", false}, {"200", false}})
        EXPECT_EQ(httpd::expectsContinue(v), want) << v;
}

TEST(HttpdHead, PlansBodyRead) {
    constexpr std::size_t limit = 64 * 1024;
    struct Case {
        BodyRead route;
        std::int64_t length;
        bool keep, count;
        std::size_t ahead;
    };
    // With no route wish, a body of exactly limit bytes is read ahead whole and one byte more is
    // left to the handler. Keep takes the larger of its own limit and a small known length, so 10
    // bytes still give 1000 and 5000 give 5000. Count stays at 1000 even for 5000 bytes, since
    // counted bytes are not raised to the body's length.
    std::vector<Case> cases = {
        {{}, -1, true, false, 0},
        {{}, 0, true, false, 0},
        {{}, 100, true, false, 100},
        {{}, limit, true, false, limit},
        {{}, limit + 1, true, false, 0},
        {BodyRead::Keep(1000), -1, true, false, 1000},
        {BodyRead::Keep(1000), 10, true, false, 1000},
        {BodyRead::Keep(1000), 5000, true, false, 5000},
        {BodyRead::Keep(1 << 20), limit + 1, true, false, 1 << 20},
        {BodyRead::Count(1000), 10, false, true, 1000},
        {BodyRead::Count(1000), 5000, false, true, 1000},
        {BodyRead::Count(1000), -1, false, true, 1000},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        auto p = httpd::planBody(c.route, c.length, limit);
        EXPECT_EQ(p.keep, c.keep) << i;
        EXPECT_EQ(p.count, c.count) << i;
        EXPECT_EQ(p.ahead, c.ahead) << i;
    }
}

TEST(HttpdHead, DecidesWhatFollowsTheAnswer) {
    struct Case {
        httpd::AnswerEnd end;
        AfterAnswer want;
    };
    // Fields in order: keepAlive, reuse, shutting, bodyLeft. From the first row, changing any one
    // of the first three gives Close, while bodyLeft alone gives Drain. The rows that set bodyLeft
    // together with a reason to close pin down that closing wins.
    std::vector<Case> cases = {
        {{true, true, false, false}, AfterAnswer::Next},    // the next request
        {{true, true, false, true}, AfterAnswer::Drain},    // the body's rest first
        {{false, true, false, false}, AfterAnswer::Close},  // the answer closed it
        {{false, true, false, true}, AfterAnswer::Close},   // nothing drained then
        {{true, false, false, false}, AfterAnswer::Close},  // a body read failed
        {{true, true, true, false}, AfterAnswer::Close},    // shutting down
        {{true, true, true, true}, AfterAnswer::Close},
    };
    // The enum and struct have no readable printed form here, so the index identifies a failing
    // row.
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(httpd::afterAnswer(cases[i].end), cases[i].want) << i;
}

}  // namespace
