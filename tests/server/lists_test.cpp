// The server binary reading hostile carrier lists under an address-space
// limit: it stays up, small, and still finds the server rows among them.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "base/json.hpp"
#include "kit/kit.hpp"

using namespace std::chrono_literals;

namespace {

TEST(CarrierLists, HostileListsUnderAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
#endif
    // Each file: 8 MiB of commas or 4 MiB of one-letter lines, then one
    // server row of its own.
    auto serverRow = [](const std::string& id) { return "\n" + id + ",x,China,City,x,127.0.0.9,1,Sponsor\n"; };
    const std::string commas = std::string(8388000, ',');
    std::string letters;
    for (int i = 0; i < 2097000; ++i)
        letters += "a\n";
    kit::FakeHttp mirror([&](httpd::Request& r, httpd::ResponseWriter& w) {
        if (r.path.ends_with("/CN_Unicom.csv"))
            return httpd::WriteText(w, 200, commas + serverRow("101"));
        if (r.path.ends_with("/CN_Telecom.csv"))
            return httpd::WriteText(w, 200, letters + serverRow("102"));
        if (r.path.ends_with("/CN_Mobile.csv"))
            return httpd::WriteText(w, 200, commas + serverRow("103"));
        httpd::WriteText(w, 404, "404: Not Found");
    });
    // Six mirrors, as many as the server asks at once.
    std::string mirrors;
    for (int i = 0; i < 6; ++i)
        mirrors += (i ? "," : "") + mirror.url("/proxy" + std::to_string(i) + "/lists");
    kit::ServerProc srv(
        kit::ServerProc::Options{.env = {{"BROADBAND_CSV_MIRRORS", mirrors},
                                         {"SPEEDTEST_API_URL", "http://127.0.0.1:" + std::to_string(kit::FreePort())},
                                         {"BROADBAND_TEST_SEC", "1"}}});
    ASSERT_TRUE(srv.proc().running()) << srv.proc().output();
    const int pid = srv.proc().pid();
    rlimit as{1L << 30, 1L << 30};
    ASSERT_EQ(::prlimit(pid, RLIMIT_AS, &as, nullptr), 0);

    auto start = srv.request({.method = "POST", .target = "/api/v1/speed/broadband/start"});
    ASSERT_TRUE(start.ok());
    ASSERT_EQ(start->status, 200) << start->body;
    EXPECT_TRUE(srv.proc().waitForOutput("broadband: CSV fetched 3 domestic candidates", 40000ms))
        << srv.proc().output();
    EXPECT_TRUE(kit::Eventually(
        [&] {
            auto t = srv.get("/api/v1/speed/broadband/task");
            return !srv.proc().running() || (t.ok() && base::Json::parse(t->body)["running"] == false);
        },
        60000ms));
    ASSERT_TRUE(srv.proc().running()) << srv.proc().output();
    long peak = kit::ProcStatus(pid, "VmHWM");
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 64 << 10) << "peak resident KiB";
}

}  // namespace
