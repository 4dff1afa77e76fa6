// The speed tests through the service: its end reaches a running task.
#include <gtest/gtest.h>

#include "kit/kit.hpp"
#include "probe/core/service.hpp"
#include "probe/speed/stfakes.hpp"

using namespace std::chrono_literals;

namespace {

// Starts a 30 s speed task against a local fake network, waits until its node has an active
// connection, then closes and destroys the service; since that must take under 5 s, the task
// cannot simply have run to its end.
TEST(BroadbandTask, ClosingTheServiceEndsARunningTask) {
    stfakes::Network net;
    net.add("3633", "Telecom SH", "127.0.0.2").bytesPerSecPerConn = 1e6;
    net.start();
    kit::TempDir data;
    auto c = probe::DefaultConfig();
    c.DataDir = data.path();
    c.BroadbandDomesticOnly = false;
    c.BroadbandDuration = 30s;
    c.BroadbandStreams = 2;
    auto svc = probe::NewService(c);
    auto started = svc->components().speed.startTask();
    EXPECT_TRUE(started.running());
    ASSERT_TRUE(kit::Eventually([&] { return net.nodes[0]->active > 0; }, 10s));
    auto t0 = std::chrono::steady_clock::now();
    svc->Close();
    svc.reset();  // joins the service's tasks
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_TRUE(kit::Eventually([&] { return net.nodes[0]->active == 0; }, 2s));
    // Holds when the history file is absent or is exactly an empty list, so the interrupted run
    // must leave no record.
    EXPECT_FALSE(data.exists("broadband_history.json") && data.read("broadband_history.json") != "[]");
}

}  // namespace
