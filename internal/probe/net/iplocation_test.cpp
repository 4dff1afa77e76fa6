// Location words for addresses: the address classes, the GBK location page
// and the international service answering in Chinese, all against fakes.
#include "probe/net/iplocation.hpp"

#include <gtest/gtest.h>

#include "egress_fakes.hpp"
#include "kit/kit.hpp"

namespace {

using egressfakes::Answer;
using egressfakes::Fake;
using egressfakes::gbk;
using egressfakes::toGBK;

// The page service and the international service, both fakes.
struct LocationServices {
    Fake page, intl;
    // Makes everything refuse first and then replaces the two addresses under test, so a lookup
    // that strays to another service fails instead of leaving the machine.
    LocationServices(egressfakes::Reply p, egressfakes::Reply i) : page(std::move(p)), intl(std::move(i)) {
        egressfakes::useRefusedEverywhere();
        auto s = probe::egressServices();
        s.pconlineBase = page.base();
        s.ipAPIBase = intl.base();
        probe::setEgressServices(s);
    }
};

TEST(LocationWords, AddressClassesCostNoRequest) {
    egressfakes::Clients own;
    // Both fakes would give a recognizable text, so an address that wrongly went outside would
    // show up in the result as well as in the hit count.
    LocationServices svc(gbk(R"({"addr":"外部"})"), egressfakes::json(R"({"status":"success","country":"外国"})"));
    auto ctx = base::Context::Background();
    const std::pair<const char*, const char*> local[] = {
        {"192.168.1.1", "局域网"},
        {"10.1.2.3", "局域网"},
        {"172.31.0.1", "局域网"},
        {"127.0.0.1", "局域网"},
        {"169.254.1.1", "局域网"},
        {"::1", "局域网"},
        {"fe80::1", "局域网"},
        {"fd00::1", "局域网"},
        {"::ffff:192.168.1.1", "局域网"},
        {" 10.0.0.1 ", "局域网"},
        {"::", "局域网"},
        {"100.64.0.1", "运营商级NATIP地址"},
        {"100.127.255.254", "运营商级NATIP地址"},
        {"::ffff:100.64.0.9", "运营商级NATIP地址"},
        {"example.com", ""},
        {"", ""},
        {"1.2.3", ""},
    };
    for (const auto& [ip, want] : local)
        EXPECT_EQ(probe::classifyIPLocation(ctx, own.international, ip), want) << ip;
    EXPECT_EQ(svc.page.hits() + svc.intl.hits(), 0);

    // Just outside the classes: both services are asked, the international one wins.
    for (const char* ip : {"100.128.0.1", "172.32.0.1", "2400:3200::1"})
        EXPECT_EQ(probe::classifyIPLocation(ctx, own.international, ip), "外国") << ip;
    // Three addresses give three hits on each fake: the page is asked too, although its answer is
    // not used.
    EXPECT_EQ(svc.page.hits(), 3);
    EXPECT_EQ(svc.intl.hits(), 3);
}

// A mapped address belongs to the IPv4 tests alone, and a real IPv6 address to the IPv6 test
// alone.
TEST(LocationWords, TheClassTestsKeepTheirFamilies) {
    auto mapped = probe::parseIPAddr("::ffff:10.0.0.1");
    ASSERT_TRUE(mapped);
    EXPECT_TRUE(probe::isPrivateIPv4(*mapped));
    EXPECT_FALSE(probe::isPrivateIPv6(*mapped));
    auto v6 = probe::parseIPAddr("fc00::1");
    ASSERT_TRUE(v6);
    EXPECT_FALSE(probe::isPrivateIPv4(*v6));
    EXPECT_FALSE(probe::isCGNATIPv4(*v6));
    EXPECT_TRUE(probe::isPrivateIPv6(*v6));
    // These two sit on either side of the fe80::/10 border. Under the mask c0 the second byte bf
    // gives 80 and matches, while c0 stays c0 and does not.
    EXPECT_FALSE(probe::isPrivateIPv6(*probe::parseIPAddr("fec0::1")));
    EXPECT_TRUE(probe::isPrivateIPv6(*probe::parseIPAddr("febf::1")));
}

TEST(LocationWords, WhichAnswerWins) {
    egressfakes::Clients own;
    auto ctx = base::Context::Background();
    struct Case {
        const char* name;
        egressfakes::Reply page;
        egressfakes::Reply intl;
        std::string want;
    };
    // Blank parts drop out before the words are joined, so a missing city leaves no double blank.
    // The page's addr is preferred to its province and city. Text before the object is tolerated,
    // text after it is not. In the callback row the cut happens at the brace of the if block,
    // which leaves "{IPCallBack(" at the front and so no valid JSON.
    const Case cases[] = {
        {"international failed, page names it", gbk(R"({"addr":" 北京市 联通 "})"),
         egressfakes::json(R"({"status":"fail","message":"reserved range","country":"X"})"), "北京市 联通"},
        {"both answer: international", gbk(R"({"addr":"北京市"})"),
         egressfakes::json(R"({"status":"success","country":"中国","regionName":"北京","city":"北京","isp":"联通"})"),
         "中国 北京 北京 联通"},
        {"no city: three words", egressfakes::status(500, ""),
         egressfakes::json(R"({"status":"success","country":"日本","regionName":"东京都","city":" ","isp":"NTT"})"),
         "日本 东京都 NTT"},
        {"page without addr: province and city", gbk(R"({"ip":"1.2.3.4","pro":"广东省","city":"深圳市","addr":" "})"),
         egressfakes::status(429, ""), "广东省 深圳市"},
        {"page with the province only", gbk(R"({"pro":"广东省","city":""})"), egressfakes::status(500, ""), "广东省"},
        {"page with junk before the object", gbk("\r\n\r\n<!-- 查询 -->{\"addr\":\"上海市 电信\"}\r\n"),
         egressfakes::status(500, ""), "上海市 电信"},
        {"page wrapped in a callback", gbk("if(window.IPCallBack) {IPCallBack({\"addr\":\"上海市\"});}"),
         egressfakes::status(500, ""), ""},
        {"page with text after the object", gbk(R"({"addr":"上海市"};)"), egressfakes::status(500, ""), ""},
        {"status is exactly success", egressfakes::status(500, ""),
         egressfakes::json(R"({"status":"Success","country":"中国"})"), ""},
        {"wrong type in the answer", gbk(R"({"addr":5})"), egressfakes::json(R"({"status":"success","isp":1})"), ""},
        {"both down", egressfakes::status(502, "bad gateway"), egressfakes::status(502, ""), ""},
    };
    for (const auto& c : cases) {
        // New fakes for each row, so no reply carries over. The address asked about is from a
        // documentation range that none of the local classes covers; both services are therefore
        // consulted.
        LocationServices svc(c.page, c.intl);
        EXPECT_EQ(probe::classifyIPLocation(ctx, own.international, "203.0.113.5"), c.want) << c.name;
    }
}

TEST(LocationWords, RequestsCarryTheirAddressAgentAndOrigin) {
    egressfakes::Clients own;
    LocationServices svc(gbk(R"({"addr":"x"})"), egressfakes::json(R"({"status":"success","country":"y"})"));
    auto ctx = base::Context::Background();
    // The blanks around the address are trimmed before it is escaped, and each colon becomes %3A
    // in the query.
    EXPECT_EQ(probe::lookupPConlineLocation(ctx, own.international, " 2001:db8::1 "), "x");
    auto p = svc.page.last();
    EXPECT_EQ(p.path, "/ipJson.jsp");
    EXPECT_EQ(p.query, "ip=2001%3Adb8%3A%3A1&json=true");
    EXPECT_EQ(p.userAgent, "vantoro/1.0");
    EXPECT_EQ(p.referer, svc.page.base() + "/");
    // A blank address returns before any request is made, so the hit count below is still 1.
    EXPECT_EQ(probe::lookupPConlineLocation(ctx, own.international, "  "), "");
    EXPECT_EQ(svc.page.hits(), 1);

    EXPECT_EQ(probe::lookupIPAPI(ctx, own.international, "203.0.113.5"), "y");
    auto i = svc.intl.last();
    EXPECT_EQ(i.path, "/json/203.0.113.5");
    EXPECT_EQ(i.query, "lang=zh-CN");
    EXPECT_EQ(i.userAgent, "vantoro/1.0");
}

TEST(LocationWords, DecodingThePage) {
    // GBK with junk around the object: cut before the first brace.
    EXPECT_EQ(probe::decodePCOnlineJSON(toGBK("var x = 1;\n{\"addr\":\"浙江省杭州市 电信\"}\n")),
              "{\"addr\":\"浙江省杭州市 电信\"}");
    EXPECT_EQ(probe::decodePCOnlineJSON(""), "");
    // Without a brace there is nothing to cut, and the text comes back whole; rejecting it is left
    // to the JSON decoding in the lookup.
    EXPECT_EQ(probe::decodePCOnlineJSON("no json here"), "no json here");
    // Not GBK (a lone lead byte at the end): taken as it is, broken bytes dropped.
    EXPECT_EQ(probe::decodePCOnlineJSON(std::string("{\"a\":\"b\"}\x81", 10)), "{\"a\":\"b\"}");
    // UTF-8 already: not GBK either, so it stays; the stray byte goes.
    EXPECT_EQ(probe::decodePCOnlineJSON(std::string("{\"city\":\"\xe5\x8c\x97\"}\xff", 14)), "{\"city\":\"北\"}");
}

// A page with a stray byte keeps every character it holds: only the byte that
// begins no GBK character goes, in the decoding and through the page fake.
TEST(LocationWords, StrayBytesInTheGBKPageCostOnlyThemselves) {
    egressfakes::Clients own;
    // The two halves are converted separately so that a raw byte can be put between complete
    // characters without splitting one.
    const std::string head = toGBK("{\"addr\":\"广东省"), tail = toGBK("深圳市 电信\"}");
    const std::string want = "{\"addr\":\"广东省深圳市 电信\"}";
    struct Case {
        const char* name;
        std::string body;
    };
    // Each body holds one byte that GBK cannot use: ff begins no character, 81 is a lead byte that
    // a blank cannot complete, and b5 at the end lacks its second byte. One lost byte is far fewer
    // than the Chinese text would lose if read as UTF-8, so the GBK reading is chosen in every
    // row.
    const Case cases[] = {
        {"at the start", "\xff" + head + tail},
        {"in the middle", head + "\xff" + tail},
        {"a lead byte before a blank", head + toGBK("深圳市") + "\x81" + toGBK(" 电信\"}")},
        {"at the end", head + tail + "\xff"},
        {"a double byte cut off at the end", head + tail + "\xb5"},
    };
    auto ctx = base::Context::Background();
    for (const auto& c : cases) {
        EXPECT_EQ(probe::decodePCOnlineJSON(c.body), want) << c.name;
        // The handler holds its own copy of the body, so it does not depend on the table row while
        // the fake's server is answering.
        LocationServices svc(
            [body = c.body](const httpd::Request&) {
                return Answer{200, body, "text/html; charset=GBK"};
            },
            egressfakes::status(500, ""));
        // Goes through the request and the JSON decoding as well: a byte left over after the
        // closing brace would make the decoding fail and the text come back empty.
        EXPECT_EQ(probe::lookupPConlineLocation(ctx, own.international, "203.0.113.5"), "广东省深圳市 电信") << c.name;
    }
}

// Elements come back trimmed, tabs and line ends included, and in their old order; a list of
// blanks gives an empty list, which the lookups then join to an empty text.
TEST(LocationWords, FilterNonEmpty) {
    EXPECT_EQ(probe::filterNonEmpty({" 中国 ", "", "  ", "广东", "\t深圳\n"}),
              (std::vector<std::string>{"中国", "广东", "深圳"}));
    EXPECT_TRUE(probe::filterNonEmpty({" ", ""}).empty());
}

}  // namespace
