// One website probe over 50 fake sites on loopback, the slowest answering
// after 300 ms: the probe's own cost is its total time minus that 300 ms.
// Runs in a private network namespace holding only loopback. Prints numbers;
// asserts nothing.
#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/httpd.hpp"
#include "kit/netns.hpp"
#include "logger/logger.hpp"
#include "probe/core/service.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Fifty sites split by index parity: even ones go to the domestic list and odd ones to the global
// list, 25 each, so the slowest, site 49, is a global one.
constexpr int kSites = 50;
constexpr auto kSlowest = 300ms;
constexpr int kRuns = 7;

struct Site {
    std::unique_ptr<httpd::Server> srv;
    std::thread thread;
};

double millis(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Takes a copy, so sorting leaves the caller's run order alone. Seven values give index 3, the
// true middle; an even count would give the upper of the two, and an empty vector must not be
// passed.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    // Comes before any thread is started, because on Linux a new thread inherits the network
    // namespace of the one that creates it.
    if (std::string why; !kit::EnterPrivateNetwork(false, &why)) {
        std::fprintf(stderr, "bench_website: %s\n", why.c_str());
        return 1;
    }
    logger::Init();

    std::vector<Site> sites(kSites);
    std::vector<probe::SiteTarget> domestic, global;
    // Site 0 waits 300 * 1 / 50 = 6 ms, site 1 waits 12 ms, and site 49 the full 300 ms.
    for (int i = 0; i < kSites; ++i) {
        // Delays spread up to the slowest site's.
        auto delay = kSlowest * (i + 1) / kSites;
        httpd::ServerOptions o;
        o.address = "127.0.0.1";
        o.ioThreads = 1;
        sites[i].srv = std::make_unique<httpd::Server>(o, [delay](httpd::Request& r, httpd::ResponseWriter& w) {
            r.ctx->WaitFor(delay);
            w.WriteHeader(200);
        });
        // No port is set in the options, so the URL below can be built only once listening has
        // succeeded and Port() can tell it.
        if (auto st = sites[i].srv->Listen(); !st.ok()) {
            std::fprintf(stderr, "listen: %s\n", st.error().text().c_str());
            return 1;
        }
        sites[i].thread = std::thread([s = sites[i].srv.get()] { s->Serve(); });
        probe::SiteTarget t{"site" + std::to_string(i),
                            "http://127.0.0.1:" + std::to_string(sites[i].srv->Port()) + "/"};
        (i % 2 ? global : domestic).push_back(t);
    }

    char tmpl[] = "/tmp/bench-website-XXXXXX";
    if (!::mkdtemp(tmpl))
        return 1;
    probe::Config cfg = probe::DefaultConfig();
    cfg.DataDir = tmpl;
    cfg.DomesticSites = domestic;
    cfg.GlobalSites = global;
    // Twenty times the slowest delay, so the timeout does not shape the measured totals.
    cfg.HTTPTimeout = 6s;
    auto svc = probe::NewService(cfg);

    std::vector<double> runs;
    // Summed over all eight runs, the cold one included: one site failing every time counts as 8.
    int down = 0;
    for (int i = 0; i < kRuns + 1; ++i) {
        auto start = Clock::now();
        auto w = svc->components().website.probe(base::Context::Background());
        auto took = Clock::now() - start;
        for (const auto* list : {&*w.Domestic, &*w.Global})
            for (const auto& r : *list)
                down += r.Status != "ok";
        runs.push_back(millis(took));
    }
    double cold = runs.front();
    runs.erase(runs.begin());
    std::printf("website probe, %d sites, slowest %lld ms\n", kSites,
                static_cast<long long>(std::chrono::milliseconds(kSlowest).count()));
    std::printf("  first run (new connections): total %.1f ms, overhead %.1f ms\n", cold, cold - millis(kSlowest));
    std::printf("  median of %d runs (pooled connections): total %.1f ms, overhead %.1f ms\n", kRuns, median(runs),
                median(runs) - millis(kSlowest));
    if (down)
        std::printf("  note: %d site results were not ok\n", down);

    // The service goes first, while its sites still answer. Each server is then closed before its
    // thread is joined, and the data directory is removed only once the service is gone.
    svc->Close();
    svc.reset();
    for (auto& s : sites) {
        s.srv->Close();
        s.thread.join();
    }
    std::filesystem::remove_all(tmpl);
    return 0;
}
