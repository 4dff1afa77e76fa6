// The public carrier lists against fake mirrors on loopback, and the connect
// shortlist against listeners on their own loopback addresses.
#include "probe/speed/stlists.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include "kit/kit.hpp"
#include "kit/logcapture.hpp"

namespace {

using namespace std::chrono_literals;
using probe::domesticSpeedtestCandidate;

// Keeps the order of the list, so a comparison with the result checks the order of the candidates
// as well as which ones were kept.
std::vector<std::string> ids(const std::vector<domesticSpeedtestCandidate>& list) {
    std::vector<std::string> out;
    for (const auto& c : list)
        out.push_back(c.id);
    return out;
}

TEST(DomesticCSV, ReaderQuotingAndErrors) {
    // One text packs a byte order mark, CRLF and LF ends, two blank lines, doubled quotes, a line
    // end inside quotes and a last line without an end. Four rows must come out: blank lines give
    // none, and the mark must not stick to "id".
    auto r = probe::readCSV("\xEF\xBB\xBFid,name\r\n\r\n1,\"a, \"\"b\"\"\"\n\n2,\"two\nlines\"\n3,x");
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->size(), 4u);
    EXPECT_EQ((*r)[0], (std::vector<std::string>{"id", "name"}));
    EXPECT_EQ((*r)[1], (std::vector<std::string>{"1", "a, \"b\""}));
    EXPECT_EQ((*r)[2], (std::vector<std::string>{"2", "two\nlines"}));
    EXPECT_EQ((*r)[3], (std::vector<std::string>{"3", "x"}));

    auto bare = probe::readCSV("id,name\n1,a\"b\n");
    ASSERT_FALSE(bare.ok());
    EXPECT_EQ(bare.error().text(), "parse error on line 2: bare \" in non-quoted field");
    auto open = probe::readCSV("id,name\n1,\"never closed\n");
    ASSERT_FALSE(open.ok());
    // Once a quoted field is closed, a comma or the end of the line has to follow; the y here
    // makes the row an error instead of being joined to the cell.
    auto after = probe::readCSV("1,\"x\"y\n");
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().text(), "parse error on line 1: extraneous or missing \" in quoted field");
}

TEST(DomesticCSV, HeaderRulesAndRowFilters) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> ids;
        // These describe the first kept row; rows after it are checked by id alone.
        std::string firstCity, firstHost, firstPort, firstSupplier;
    };
    // Without a usable header the columns are taken by position: id 0, country 2, city 3, host 5,
    // port 6, supplier 7. A row therefore needs eight cells, which is why the seven-cell row
    // "1,x,China,A,x,h,8080" is dropped and the one after it is kept. In the last case the country
    // is trimmed before it is compared, and the control bytes after the E are removed from the
    // city.
    const std::vector<Case> cases = {
        {"header by names in any order",
         "Sponsor,Port,Host,City,Country,ID\nCT JS,8080,a.example,Suzhou,China,5396\nX,1,b,Tokyo,Japan,77\n",
         {"5396"},
         "Suzhou",
         "a.example",
         "8080",
         "CT JS"},
        {"name and url stand for city and host",
         "id,cc,name,url,port,sponsor\n11,CN,x,y,1,z\n12,china,Nanjing,nj.example,8080,CU\n",
         {"12"},
         "Nanjing",
         "nj.example",
         "8080",
         "CU"},
        {"too few names: defaults, first row kept",
         "7,x,China,Beijing,x,bj.example,8080,CM\n8,x,China,Shanghai,x,sh.example,8080,CM\n",
         {"7", "8"},
         "Beijing",
         "bj.example",
         "8080",
         "CM"},
        {"too few names: first cell id (any case) is a header",
         " ID ,a,Country,b\n9,x,China,Hefei,x,hf.example,80,CT\n",
         {"9"},
         "Hefei",
         "hf.example",
         "80",
         "CT"},
        {"a row needs one cell beyond the largest index",
         "1,x,China,A,x,h,8080\n2,x,China,B,x,h,8080,S\n",
         {"2"},
         "B",
         "h",
         "8080",
         "S"},
        {"other countries, empty ids, repeated headers and odd ids skipped",
         "id,country,city,host,port,sponsor\n,China,A,h,1,s\nid,China,B,h,1,s\n5,Japan,C,h,1,s\n"
         "12a,China,D,h,1,s\n6, china ,E\x01\x1b,  h6  ,1,s\n",
         {"6"},
         "E",
         "h6",
         "1",
         "s"},
    };
    for (const auto& c : cases) {
        auto rows = probe::readCSV(c.text);
        ASSERT_TRUE(rows.ok()) << c.name;
        auto got = probe::parseDomesticCSV(*rows, "电信");
        EXPECT_EQ(ids(got), c.ids) << c.name;
        // A list that came out empty was already compared with the expected ids above; going on
        // would read got[0] of an empty vector.
        if (got.empty())
            continue;
        EXPECT_EQ(got[0].isp, "电信") << c.name;
        EXPECT_EQ(got[0].city, c.firstCity) << c.name;
        EXPECT_EQ(got[0].host, c.firstHost) << c.name;
        EXPECT_EQ(got[0].port, c.firstPort) << c.name;
        EXPECT_EQ(got[0].supplier, c.firstSupplier) << c.name;
    }
    EXPECT_TRUE(probe::parseDomesticCSV({}, "电信").empty());
    // Three recognised cells are enough for a header. Host appears at 0 and 1 and the later one
    // wins, ID is found at 2, and country is not named, so it keeps its default of 2.
    auto [cols, ok] = probe::detectCSVColumns({"Host", "host", "ID", "x"});
    EXPECT_TRUE(ok) << "every recognised cell counts, a repeated word too";
    EXPECT_EQ(cols.host, 1);
    EXPECT_EQ(cols.id, 2);
    EXPECT_EQ(cols.country, 2) << "the default stays";
    // Two recognised names are one too few.
    EXPECT_FALSE(probe::detectCSVColumns({"host", "id", "x"}).second);
}

// Six fake mirrors, each answering as it is told.
struct Mirrors : ::testing::Test {
    // Held through a pointer because the server's handler keeps the address of its Mirror. The
    // http member is declared last and so is destroyed first, while the answer its handler calls
    // still exists.
    struct Mirror {
        std::function<void(httpd::Request&, httpd::ResponseWriter&)> answer;
        std::atomic<int> asked{0};
        std::unique_ptr<kit::FakeHttp> http;
    };
    std::vector<std::unique_ptr<Mirror>> mirrors;
    // Read when the fixture is built, before SetUp changes anything, so it holds the limits that
    // TearDown has to put back.
    probe::domesticListLimits saved = probe::domesticSpeedtestLimits();
    httpc::Client lists{probe::domesticListClientOptions()};

    void SetUp() override {
        ::unsetenv("http_proxy");
        ::unsetenv("https_proxy");
        ::unsetenv("all_proxy");
        // Short limits keep the tests that wait for a limit quick. They are set through a free
        // function and outlast the fixture, so without TearDown the tests after this one would run
        // with them too.
        auto l = saved;
        l.perFile = 1500ms;
        l.perRequest = 1000ms;
        // 65536 bytes; a body of 80 KiB in the first mirror test is meant to exceed it.
        l.maxBodyBytes = 64 << 10;
        probe::setDomesticSpeedtestLimits(l);
    }
    void TearDown() override { probe::setDomesticSpeedtestLimits(saved); }

    // The order of the calls gives the index that base(i) and mirrors[i] use. The raw pointer in
    // the handler stays valid when the vector grows, since only the unique_ptr moves, and the
    // answer is in place before the server starts.
    Mirror& add(std::function<void(httpd::Request&, httpd::ResponseWriter&)> fn) {
        auto m = std::make_unique<Mirror>();
        auto* mp = m.get();
        m->answer = std::move(fn);
        m->http = std::make_unique<kit::FakeHttp>(
            [mp](httpd::Request& r, httpd::ResponseWriter& w) {
                ++mp->asked;
                mp->answer(r, w);
            },
            "127.0.0.1");
        mirrors.push_back(std::move(m));
        return *mirrors.back();
    }
    // Bases with a path prefix, as the proxies put one in front.
    void use() {
        // Has to run after the last add: a mirror added later is not among the bases handed over
        // and would not be asked.
        std::vector<std::string> bases;
        for (auto& m : mirrors)
            bases.push_back(m->http->url("/repo/main"));
        probe::setDomesticSpeedtestMirrors(bases);
    }
    // The same prefix as in use(), so the text matches the base= part of the log lines.
    std::string base(std::size_t i) const { return mirrors[i]->http->url("/repo/main"); }
};

// The second row leaves host and port empty and must still be kept as a candidate, since its id is
// enough to look the server up.
const std::string kTelecomCSV =
    "id,country,city,host,port,sponsor\n5396,China,Suzhou,sz.example,8080,CT JS\n3633,China,Shanghai,,,CT SH\n";

// Answers any path with the same code, whichever file is asked for.
auto status(int code) {
    return [code](httpd::Request&, httpd::ResponseWriter& w) { httpd::WriteText(w, code, "no\n"); };
}
// The text is captured by value because the handler runs on after body() has returned. The delay
// comes before the path is looked at, so a 404 is held back as well.
auto body(std::string text, std::chrono::milliseconds delay = 0ms) {
    return [text, delay](httpd::Request& r, httpd::ResponseWriter& w) {
        std::this_thread::sleep_for(delay);
        if (r.path.find("CN_Telecom.csv") == std::string::npos)
            return httpd::WriteText(w, 404, "404 page not found\n");
        httpd::WriteText(w, 200, text);
    };
}

TEST_F(Mirrors, FirstUsableAnswerWinsAndFailuresAreLogged) {
    kit::LogCapture log;
    // Mirrors 0 to 3 fail in four different ways and only mirror 4 has a usable list. Its 300 ms
    // delay gives the others time to answer first, so that their warnings are in the log when the
    // winner ends the wait.
    add(status(404));
    add(body("id,country,city\n\"broken,China,x\n"));                       // not CSV
    add(body(std::string(80 << 10, 'x')));                                  // over the read limit
    add(body("id,country,city,host,port,sponsor\n1,Japan,Tokyo,t,1,s\n"));  // nothing of the mainland
    add(body(kTelecomCSV, 300ms));
    use();
    // Limits far above the winner's delay, so that only a wait for them fails.
    auto l = probe::domesticSpeedtestLimits();
    // The fixture's 1000 ms per request and 1500 ms per file would be close to the 300 ms answer
    // on a busy machine. With 6 s and 8 s, a result within 5 s shows that neither limit was waited
    // for.
    l.perFile = 8000ms;
    l.perRequest = 6000ms;
    probe::setDomesticSpeedtestLimits(l);
    auto t0 = std::chrono::steady_clock::now();
    auto got = probe::fetchDomesticSpeedtestCSV(base::Context::Background(), lists, "CN_Telecom.csv", "电信");
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(ids(got), (std::vector<std::string>{"5396", "3633"}));
    EXPECT_LT(took, 5000ms) << "the winner ends the wait";
    auto text = log.text();
    EXPECT_TRUE(kit::ContainsLike(
        text, "[WARN] broadband: fetch csv bad status source=CN_Telecom.csv base=" + base(0) + " status=404"))
        << text;
    EXPECT_TRUE(kit::ContainsLike(text, "[WARN] broadband: parse csv failed source=CN_Telecom.csv base=" + base(1) +
                                            " err=parse error on line #: *"))
        << text;
    EXPECT_TRUE(kit::ContainsLike(text, "[WARN] broadband: parse csv failed source=CN_Telecom.csv base=" + base(2) +
                                            " err=list larger than the read limit"))
        << text;
    // Mirror 3 sent proper CSV whose one row is from Japan. That is no failure of the mirror, so
    // no line may name it.
    EXPECT_FALSE(kit::ContainsLike(text, "base=" + base(3))) << "an empty list passes silently: " << text;
    EXPECT_TRUE(
        kit::ContainsLike(text, "[INFO] broadband: fetched csv source=CN_Telecom.csv base=" + base(4) + " count=2"))
        << text;
}

TEST_F(Mirrors, NothingUsableWaitsForTheLimitOrTheCaller) {
    // Neither mirror can win: one has no file, the other sends a header without rows.
    add(status(404));
    add(body("id,country\n"));
    use();
    {
        kit::LogCapture log;
        auto t0 = std::chrono::steady_clock::now();
        auto got = probe::fetchDomesticSpeedtestCSV(base::Context::Background(), lists, "CN_Telecom.csv", "电信");
        auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_TRUE(got.empty());
        // Both mirrors answer at once, yet the fetch stays until the 1500 ms of perFile are over;
        // the 100 ms less allow for coarse timers.
        EXPECT_GE(took, 1400ms);
        EXPECT_TRUE(kit::ContainsLike(
            log.text(),
            "[WARN] broadband: no valid candidates from source=CN_Telecom.csv (concurrent, 2 mirrors attempted)"))
            << log.text();
    }
    // A caller that goes away ends the wait; neither its cut requests nor the
    // empty outcome are logged.
    mirrors[0]->answer = body(kTelecomCSV, 3000ms);
    // The slow answer comes after 3 s, the request limit after 5 s and the file limit after 6 s,
    // so the caller's 300 ms is the first thing that can end the wait.
    auto l = probe::domesticSpeedtestLimits();
    l.perFile = 6000ms;
    l.perRequest = 5000ms;
    probe::setDomesticSpeedtestLimits(l);
    // A fresh capture, so the "no valid candidates" line that the first half provoked on purpose
    // cannot be found by the checks below.
    kit::LogCapture log;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(probe::fetchDomesticSpeedtestCSV(ctx, lists, "CN_Telecom.csv", "电信").empty());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms) << "the caller's end, not the answer or a limit";
    // The cut requests may finish after the fetch has returned. Without this pause the checks for
    // missing log lines could pass just because they looked too early.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(kit::ContainsLike(log.text(), "fetch csv failed")) << log.text();
    EXPECT_FALSE(kit::ContainsLike(log.text(), "no valid candidates")) << log.text();
}

TEST_F(Mirrors, ThreeFilesMergeWithTheFirstCarrierKept) {
    // One mirror serves all three files and tells them apart by the end of the path, since the
    // path starts with the prefix from use(). Id 20 stands in both the Unicom and the Telecom
    // file.
    add([](httpd::Request& r, httpd::ResponseWriter& w) {
        const std::string head = "id,country,city,host,port,sponsor\n";
        if (r.path.ends_with("/CN_Unicom.csv"))
            return httpd::WriteText(w, 200, head + "10,China,Beijing,,,CU\n20,China,Nanjing,,,CU\n");
        if (r.path.ends_with("/CN_Telecom.csv"))
            return httpd::WriteText(w, 200, head + "20,China,Nanjing,,,CT\n30,China,Suzhou,,,CT\n");
        if (r.path.ends_with("/CN_Mobile.csv"))
            return httpd::WriteText(w, 200, head + "40,China,Hangzhou,,,CM\n");
        httpd::WriteText(w, 404, "no\n");
    });
    use();
    auto got = probe::fetchDomesticSpeedtestCandidates(base::Context::Background(), lists);
    // The result follows the carriers, Unicom then Telecom then Mobile, and within each the order
    // of its file. Id 20 appears once and belongs to Unicom, as the isp and supplier below show.
    ASSERT_EQ(ids(got), (std::vector<std::string>{"10", "20", "30", "40"}));
    EXPECT_EQ(got[1].isp, "联通");
    EXPECT_EQ(got[1].supplier, "CU");
    EXPECT_EQ(got[3].isp, "移动");
}

// The same list read whole or in pieces of any size gives the same rows.
TEST(DomesticCSV, ReaderTakesTheListInAnyPieces) {
    // The first text has a byte order mark, CRLF ends and a quoted cell over two lines; the second
    // has no header and no final line end; the third has a header known by its first cell, and
    // that word again as an id further down.
    const std::vector<std::string> texts = {
        "\xEF\xBB\xBFid,country,city,host,port,sponsor\r\n\r\n5,China,\"Su\"\"zhou\",a.example,8080,\"CT,\nJS\"\r\n"
        "6,China,Wuxi,b.example,80,CT\n",
        "7,x,China,Beijing,x,bj.example,8080,CM\n8,x,China,Shanghai,x,sh.example,8080,CM",
        " ID ,a,Country,b\n9,x,China,Hefei,x,hf.example,80,CT\nid,x,China,Hefei,x,hf.example,80,CT\n",
    };
    auto lim = probe::domesticSpeedtestLimits();
    for (const auto& text : texts) {
        auto rows = probe::readCSV(text);
        ASSERT_TRUE(rows.ok()) << text;
        // Reading the whole text at once gives the reference. It must not be empty, or the
        // comparisons below would hold for a reader that drops everything.
        auto want = ids(probe::parseDomesticCSV(*rows, "移动"));
        ASSERT_FALSE(want.empty()) << text;
        // Pieces of one byte cut at each possible place: inside the byte order mark, between CR
        // and LF, and between the two quotes of a doubled one. The last size feeds the text in one
        // call.
        for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, text.size()}) {
            // The reader carries its state from one feed to the next, so each piece size starts
            // with a new one.
            probe::domesticCSVReader r("移动", lim);
            for (std::size_t at = 0; at < text.size(); at += piece)
                ASSERT_TRUE(r.feed(std::string_view(text).substr(at, piece)));
            // The end of the text is known only here; the last row of the second text has no line
            // end and would be missing without this call.
            ASSERT_TRUE(r.finish().ok()) << text;
            auto got = r.take();
            EXPECT_EQ(ids(got), want) << "pieces of " << piece << ": " << text;
            // Only the first text has quoted cells. The size check keeps got[1] and got[0] from
            // being needed when the comparison above has already failed.
            if (text == texts[0] && got.size() == 2) {
                EXPECT_EQ(got[0].city, "Su\"zhou");
                EXPECT_EQ(got[0].supplier, "CT,JS") << "the line end in the cell is a control character";
            }
        }
    }
    // A quote out of place is the same error, on the same line.
    for (std::string bad : {"id,name\n1,a\"b\n", "id,name\n\n1,\"never closed\n", "1,\"x\"y\n"}) {
        // The error of the whole text is the reference, line number included; the blank line in
        // the second text has to be counted for it to match.
        auto whole = probe::readCSV(bad);
        ASSERT_FALSE(whole.ok());
        probe::domesticCSVReader r("移动", lim);
        // feed returns false once the reader wants no more input. The unclosed quote can show up
        // only at the end of the text, so the error is taken from finish in all three cases.
        for (char c : bad)
            if (!r.feed(std::string_view(&c, 1)))
                break;
        auto st = r.finish();
        ASSERT_FALSE(st.ok()) << bad;
        EXPECT_EQ(st.error().text(), whole.error().text());
    }
}

// Lists no real mirror serves, over real HTTP: what they cost is bounded and
// the server rows among them are still read.
TEST_F(Mirrors, HostileListsAreBounded) {
    // Starts from the saved limits and not from the 64 KiB that SetUp put in place, since the
    // bodies here go up to about 8 MiB and must be read to their last row.
    auto l = saved;
    // Two million rows take minutes in a sanitized build on a crowded
    // machine; the winner ends the wait.
    l.perFile = 600000ms;
    l.perRequest = 590000ms;
    probe::setDomesticSpeedtestLimits(l);
    // The list client's own time limit too: what is bounded here is bytes.
    auto opts = probe::domesticListClientOptions();
    opts.timeout = 600s;
    // Hides the fixture's client of the same name, so the fetches below run with the 600 s
    // timeout.
    httpc::Client lists{opts};
    // Laid out for the default columns, with id at 0 and country at 2, because the lists that use
    // it have no header.
    const std::string row = "7,x,China,Beijing,x,bj.example,8080,CM\n";
    const std::string head = "id,country,city,host,port,sponsor\n";
    // 2500 good rows, 500 more than a list may keep.
    std::string manyRows = head;
    for (int i = 1; i <= 2500; ++i)
        manyRows += std::to_string(i) + ",China,Nanjing,nj.example,8080,CU\n";
    // The first row has its six named cells plus 100 more and is dropped for its width; the plain
    // row after it has to survive.
    std::string wide = head + "1,China,Nanjing,nj.example,8080,CU";
    for (int i = 0; i < 100; ++i)
        wide += ",x";
    wide += "\n2,China,Wuxi,wx.example,8080,CU\n";
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> ids;
    };
    // Each list ends in one good row behind something oversized, so its id in the result shows
    // that the reader went past the bulk and found the next line again. In the quoted case 100000
    // line ends lie inside one cell and must not be taken for the ends of rows.
    const std::vector<Case> cases = {
        {"8 MiB of commas", std::string(8388000, ',') + "\n" + row, {"7"}},
        {"4 MiB of one-letter lines",
         [&] {
             std::string s;
             for (int i = 0; i < 2097000; ++i)
                 s += "a\n";
             return s + row;
         }(),
         {"7"}},
        {"one giant row",
         head + "1,China,Nanjing,nj.example,8080," + std::string(1 << 20, 'S') + "\n2,China,Wuxi,wx.example,8080,CU\n",
         {"2"}},
        {"a giant quoted cell over lines",
         head + "1,China,\"" +
             [] {
                 std::string s;
                 for (int i = 0; i < 100000; ++i)
                     s += "x\n";
                 return s;
             }() +
             "\",h,1,s\n2,China,Wuxi,wx.example,8080,CU\n",
         {"2"}},
        {"many columns", wide, {"2"}},
    };
    for (const auto& tc : cases) {
        // Drops the mirror of the previous case first, so that each list is served by one mirror
        // and no earlier list can win in its place.
        mirrors.clear();
        add([&](httpd::Request&, httpd::ResponseWriter& w) { httpd::WriteText(w, 200, tc.body); });
        use();
        auto got = probe::fetchDomesticSpeedtestCSV(base::Context::Background(), lists, "CN_Telecom.csv", "电信");
        EXPECT_EQ(ids(got), tc.ids) << tc.name;
    }

    // A list keeps its first rows only, and no cell longer than a host or port can be.
    mirrors.clear();
    // Cells of 1000 characters are cut and the row stays, unlike the row with a cell of 1 MiB
    // above, which is dropped whole.
    std::string longHost = head + "1,China,Nanjing," + std::string(1000, 'h') + "," + std::string(1000, '8') + ",CU\n";
    add([&](httpd::Request& r, httpd::ResponseWriter& w) {
        httpd::WriteText(w, 200, r.path.ends_with("/many.csv") ? manyRows : longHost);
    });
    use();
    auto many = probe::fetchDomesticSpeedtestCSV(base::Context::Background(), lists, "many.csv", "联通");
    // Rows 1 to 2000 are kept in order; 2001 to 2500 are left out without failing the list.
    ASSERT_EQ(many.size(), 2000u);
    EXPECT_EQ(many.front().id, "1");
    EXPECT_EQ(many.back().id, "2000");
    auto cut = probe::fetchDomesticSpeedtestCSV(base::Context::Background(), lists, "long.csv", "联通");
    ASSERT_EQ(cut.size(), 1u);
    // One character more than the 253 of the longest DNS name, and below one more than the five
    // digits of 65535. A cut cell thus stays too long to be valid and cannot turn into some other
    // host or port, which the ping then confirms.
    EXPECT_EQ(cut[0].host.size(), 254u);
    EXPECT_EQ(cut[0].port.size(), 6u);
    EXPECT_EQ(probe::pingDomesticCandidate(base::Context::Background(), cut[0]), probe::kUnreachable);
}

// A listening socket that is never accepted from.
struct Listener {
    int fd = -1;
    int port = 0;
    // The kernel completes connects up to the backlog by itself, so a connect succeeds without any
    // accept. A colon in the address selects IPv6.
    explicit Listener(const std::string& ip, int backlog = 16) {
        bool v6 = ip.find(':') != std::string::npos;
        fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed, so the port is 0 and bind picks a free one; getsockname reads it back below.
        sockaddr_storage ss{};
        socklen_t len;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
            len = sizeof *a;
        }
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0) << ip;
        EXPECT_EQ(::listen(fd, backlog), 0);
        getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
        port =
            ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }
    ~Listener() {
        ::close(fd);
        // Stays -1 unless fill was called.
        if (filler >= 0)
            ::close(filler);
    }
    // With a backlog of 0, one connect that nobody accepts fills the queue:
    // later SYNs are dropped and retried after a second.
    void fill(const std::string& ip) {
        // IPv4 only. The socket is kept open until the destructor, so its connection goes on
        // holding the place in the queue.
        filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
        ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    }
    int filler = -1;
    std::string portText() const { return std::to_string(port); }
};

// A port on which nothing listens any more.
int closedPort(const std::string& ip) {
    // The number is copied out before the destructor closes the socket, so a connect made
    // afterwards is refused.
    Listener l(ip);
    return l.port;
}

TEST(ConnectShortlist, ReachableFirstPerCarrierInTableOrder) {
    Listener a("127.0.0.21"), b("127.0.0.22"), c("127.0.0.23"), six("::1");
    const std::string refused = std::to_string(closedPort("127.0.0.24"));
    // The fields are id, carrier, city, host, port and supplier. Reachable entries stand behind
    // unreachable ones of the same carrier, so the input order alone cannot give the expected
    // result.
    std::vector<domesticSpeedtestCandidate> in = {
        {"m1", "移动", "", "127.0.0.24", refused, ""},
        {"t1", "电信", "", "", "", ""},  // no host
        {"t2", "电信", "", "127.0.0.24", refused, ""},
        {"t3", "电信", "", "127.0.0.21", a.portText(), ""},
        {"x1", "广电", "", "127.0.0.22", b.portText(), ""},  // not a carrier of the table
        {"t4", "电信", "", "-bad;host", "", ""},
        {"t5", "电信", "", "::1", six.portText(), ""},  // written without brackets
        {"u1", "联通", "", "127.0.0.22", b.portText(), ""},
        {"u2", "联通", "", "127.0.0.23", "99999", ""},  // not a port
        {"m2", "移动", "", "127.0.0.23", c.portText(), ""},
    };
    auto ctx = base::Context::Background();
    auto times = probe::concurrentPingCandidates(ctx, in);
    // Reachable: well under the connect limit (3 s), however busy the machine.
    EXPECT_LT(times["t3"], 2500ms);
    EXPECT_LT(times["t5"], 2500ms);
    // No host, a refused connect, a malformed host and a port above 65535 all end in the same
    // value; none of them is missing from the map or stops the others.
    EXPECT_EQ(times["t1"], probe::kUnreachable);
    EXPECT_EQ(times["t2"], probe::kUnreachable);
    EXPECT_EQ(times["t4"], probe::kUnreachable);
    EXPECT_EQ(times["u2"], probe::kUnreachable);

    auto got = probe::nearestDomesticSpeedtestCandidates(ctx, in, 3);
    // Unicom, then Telecom (reachable first, then the rest in input order), then Mobile.
    auto g = ids(got);
    // With three per carrier, Unicom gives its 2, Telecom 3 of its 5 and Mobile its 2, which makes
    // 7; x1 is left out.
    ASSERT_EQ(g.size(), 7u) << ::testing::PrintToString(g);
    EXPECT_EQ(g[0], "u1");
    EXPECT_EQ(g[1], "u2");
    // Compared as a set because t3 and t5 are both reachable and their order depends on the times
    // measured.
    EXPECT_EQ(std::set<std::string>(g.begin() + 2, g.begin() + 4), (std::set<std::string>{"t3", "t5"}));
    // The third Telecom place goes to the first unreachable one in the input, ahead of t2 and t4.
    EXPECT_EQ(g[4], "t1");
    EXPECT_EQ(g[5], "m2");
    EXPECT_EQ(g[6], "m1");

    auto two = ids(probe::nearestDomesticSpeedtestCandidates(ctx, in, 0));
    EXPECT_EQ(two.size(), 6u) << "k below 1 means 2 per carrier";
}

TEST(ConnectShortlist, SlowerConnectSortsLaterAndOnlyTheFirst24Count) {
    // The retry a second later gets in once the queue has room again.
    Listener slow("127.0.0.31", 0), fast("127.0.0.32");
    // Must come before the shortlist is asked for, or the first connect would get in at once and
    // not be slow.
    slow.fill("127.0.0.31");
    // After 400 ms the filler is accepted, which frees the queue before the retry at about one
    // second. The connect then succeeds with roughly a second on the clock, slower than "f" but
    // still within its limit.
    std::thread drain([&] {
        std::this_thread::sleep_for(400ms);
        int c = ::accept(slow.fd, nullptr, nullptr);
        if (c >= 0)
            ::close(c);
    });
    // The slow one is listed first, so "f" ahead of "s" in the result can only come from the
    // measured times.
    std::vector<domesticSpeedtestCandidate> in = {
        {"s", "联通", "", "127.0.0.31", slow.portText(), ""},
        {"f", "联通", "", "127.0.0.32", fast.portText(), ""},
    };
    // Candidates past the 24th of a carrier are never looked at.
    for (int i = 0; i < 24; ++i)
        in.push_back({"n" + std::to_string(i), "联通", "", "", "", ""});
    // The 27th of its carrier. It would be reachable, so if it were looked at it would take the
    // third place, which has to go to n0.
    in.push_back({"late", "联通", "", "127.0.0.32", fast.portText(), ""});
    auto got = ids(probe::nearestDomesticSpeedtestCandidates(base::Context::Background(), in, 3));
    // The thread uses slow.fd and must be joined while the listener exists; destroying a
    // std::thread that is still joinable would end the process.
    drain.join();
    EXPECT_EQ(got, (std::vector<std::string>{"f", "s", "n0"}));
}

TEST(ConnectShortlist, CancelledCallerEndsTheConnectsAtOnce) {
    // Nobody drains the queue: each connect waits on its retries until its
    // limit, unless the caller's end cuts it.
    Listener full("127.0.0.41", 0);
    full.fill("127.0.0.41");
    std::vector<domesticSpeedtestCandidate> in;
    for (int i = 0; i < 10; ++i)
        in.push_back({std::to_string(i), "电信", "", "127.0.0.41", full.portText(), ""});
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
    auto t0 = std::chrono::steady_clock::now();
    auto times = probe::concurrentPingCandidates(ctx, in);
    auto took = std::chrono::steady_clock::now() - t0;
    // Shows that the connects really hung on the full queue; had they failed at once, the upper
    // bound would prove nothing.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 2500ms) << "the caller's end, not the 3 s connect limit";
    // Each candidate has its entry even when its connect was cut, so a reader of the map finds all
    // ten ids.
    ASSERT_EQ(times.size(), 10u);
    for (auto& [id, d] : times)
        EXPECT_EQ(d, probe::kUnreachable) << id;
}

}  // namespace
