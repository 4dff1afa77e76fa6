#pragma once
// Website reachability: one light request per configured site, all at once,
// each list condensed into one status word.
#include <functional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/httpclient.hpp"
#include "probe/core/config.hpp"
#include "probe/core/types.hpp"

namespace probe {

// The website probes' client: 4 s per exchange, proxy from the environment.
httpc::ClientOptions targetClientOptions();

// One result per target, in the given order; a limit of 0 or less means 5 s.
std::vector<TargetResult> probeTargets(const base::ContextPtr& ctx, httpc::Client& client,
                                       const std::vector<SiteTarget>& targets, Duration timeout);
TargetResult probeHTTPTarget(const base::ContextPtr& ctx, httpc::Client& client, const std::string& name,
                             const std::string& url, Duration timeout);
// Any HTTP answer counts: the web server is reachable.
ProbeStatus statusFromHTTP(int code);
// "unknown" for no results, "ok" when any result is, otherwise "down".
ProbeStatus summarizeStatus(const std::vector<TargetResult>& results);

// Both site lists of cfg at once, the whole probe within 4 s.
WebsiteConnectivity probeWebsiteConnectivity(const base::ContextPtr& ctx, httpc::Client& client, const Config& cfg);
// The same for a refresh on request: ctx is first bounded by twice the
// per-site time-out.
WebsiteConnectivity probeWebsiteConnectivityForRefresh(const base::ContextPtr& ctx, httpc::Client& client,
                                                       const Config& cfg);

// The website probe of one owner: the site lists of the settings as they
// stand, over a client of its own that goes (closed and joined) with it.
class websiteProbe {
public:
    explicit websiteProbe(std::function<Config()> config);
    websiteProbe(const websiteProbe&) = delete;
    websiteProbe& operator=(const websiteProbe&) = delete;

    WebsiteConnectivity probe(const base::ContextPtr& ctx);
    WebsiteConnectivity probeForRefresh(const base::ContextPtr& ctx);

private:
    const std::function<Config()> config_;
    httpc::Client client_;
};

}  // namespace probe
