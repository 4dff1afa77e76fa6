#pragma once
// Choosing the speed-test server of a domestic broadband test: the server of
// the last good test, then a race of discovery strategies, then a built-in
// list of candidates.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/httpclient.hpp"
#include "probe/net/egress.hpp"
#include "probe/speed/stclient.hpp"
#include "probe/speed/stlists.hpp"

namespace probe {

// The service's egress lookups (cached, renewed single-flight), where the
// carrier of this host is read from.
using egressLookupFunc = std::function<EgressLookupResult(const base::ContextPtr&)>;

// A chosen server and the label of the way it was found.
struct selectedSpeedtestServer {
    speedtest::Server server;
    std::string source;
};

// The server of "broadband_node_cache.json", looked up again by its id; none
// when there is no usable cache.
std::optional<selectedSpeedtestServer> tryLoadCachedSpeedtestServer(const base::ContextPtr& ctx,
                                                                    speedtest::Client& client,
                                                                    const std::string& dataDir);
// A server in mainland China, of this host's carrier where one is found;
// the carrier lists are read through lists.
std::optional<selectedSpeedtestServer> selectDomesticSpeedtestServer(const base::ContextPtr& ctx,
                                                                     speedtest::Client& client, httpc::Client& lists,
                                                                     const egressLookupFunc& egressLookups);

// What one raced strategy hands back: a server or none, and its label.
struct strategyResult {
    std::optional<speedtest::Server> server;
    std::string source;
};

// The candidates tried when every remote source came back empty.
const std::vector<domesticSpeedtestCandidate>& domesticFallbackCandidates();

// The network's keyword search for "China", and its list around a fixed
// point in China; each then pings the Chinese servers it found.
std::optional<speedtest::Server> selectDomesticViaOoklaKeyword(const base::ContextPtr& ctx, const std::string& isp);
std::optional<speedtest::Server> selectDomesticViaOoklaLocation(const base::ContextPtr& ctx, const std::string& isp);
// The public carrier lists, read through lists, their candidates fetched by
// id through client.
std::optional<speedtest::Server> selectDomesticViaCSV(const base::ContextPtr& ctx, speedtest::Client& client,
                                                      httpc::Client& lists, const std::string& isp);
// The lowest latency of the shortlisted candidates (of carrier isp when any is).
std::optional<speedtest::Server> selectDomesticFromCandidates(const base::ContextPtr& ctx, speedtest::Client& client,
                                                              const std::vector<domesticSpeedtestCandidate>& candidates,
                                                              const std::string& isp);
// The lowest latency of the first 24 servers (of carrier isp when any is).
std::optional<speedtest::Server> pickBestChinaServer(const base::ContextPtr& ctx,
                                                     const std::vector<speedtest::Server>& servers,
                                                     const std::string& isp);
bool matchServerISP(const speedtest::Server& s, const std::string& isp);
// The carrier of this host's domestic egress ("联通", "电信", "移动"), or empty.
std::string detectPreferredDomesticISP(const base::ContextPtr& ctx, const egressLookupFunc& egressLookups);
std::string normalizeDomesticISPName(const std::string& text);

}  // namespace probe
