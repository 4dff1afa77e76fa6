/*
 * Chooses the speed test server in China that a run measures against. The local carrier is read
 * from the egress lookup, then three searches race: Ookla by keyword, Ookla by location, and the
 * public carrier lists. The first to deliver a server wins, and the others are cancelled and
 * joined; if none delivers, the built-in list goes through the same check as the public ones.
 * Within a search the lowest positive ping latency decides, and a carrier without a match widens
 * the search to all its servers. A node cached by an earlier run is tried by a separate function
 * outside the race.
 */
#include "probe/speed/stselect.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/strings.hpp"
#include "base/sync.hpp"
#include "logger/logger.hpp"
#include "probe/core/answer.hpp"
#include "probe/core/types.hpp"
#include "probe/speed/broadband.hpp"

namespace probe {

namespace {

using namespace std::chrono_literals;

constexpr auto kCacheMaxAge = 7 * 24h;
// Covers the lookup of the cached node and its ping together.
constexpr auto kCacheCheck = 6s;
// Covers fetching the server list alone; the pings that follow run under their own limits.
constexpr auto kListFetch = 8s;
// For each server. The pings run one after another, so 24 silent servers can take up to 96 s
// unless the race ends first.
constexpr auto kOoklaPing = 4s;
// For each shortlisted candidate, its lookup and its ping together.
constexpr auto kCandidateCheck = 6s;
constexpr std::size_t kMaxOoklaPings = 24;
// The fixed point of the location search: roughly the middle of China.
constexpr double kChinaLat = 35, kChinaLon = 105;

// Compares bytes and is case-sensitive, so callers lower the ASCII letters of the text first; the
// Chinese names match as they are.
bool contains(const std::string& s, std::string_view part) {
    return s.find(part) != std::string::npos;
}

// A latency rounded to the millisecond, as durations are written in log lines.
std::string latencyText(std::chrono::nanoseconds d) {
    // Half a millisecond is added before the cut, so 12.5 ms becomes "13ms" and 0.4 ms becomes
    // "0s".
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d + 500us).count();
    if (ms <= 0)
        return "0s";
    if (ms < 1000)
        return std::to_string(ms) + "ms";
    // For example 61050 ms: one minute and 1050 ms, the remainder 50 is padded to "050" and
    // stripped to "05", which gives "1m1.05s". Without the padding it would read as half a second.
    auto m = ms / 60000, rest = ms % 60000;
    std::string sec = std::to_string(rest / 1000);
    if (rest % 1000) {
        auto f = fmt::format("{:03}", rest % 1000);
        // Stops before the text is empty, since a remainder other than 0 has at least one other
        // digit.
        while (f.back() == '0')
            f.pop_back();
        sec += "." + f;
    }
    return (m ? std::to_string(m) + "m" : std::string()) + sec + "s";
}

// The ping of the Ookla strategies over a list they fetched themselves.
std::optional<speedtest::Server> searchStrategy(const base::ContextPtr& ctx, const speedtest::Settings& settings,
                                                const char* what, const std::string& isp) {
    // A client of its own, since the settings differ between the strategies and the run's client
    // must keep its own.
    speedtest::Client client(settings);
    // Holds a placeholder error until the fetch below replaces it, so that the result outlives the
    // block with the time limit.
    base::Result<std::vector<speedtest::Server>> list = base::Error("");
    {
        auto [lctx, cancel] = base::WithTimeout(ctx, kListFetch);
        base::CancelGuard end(cancel);
        list = client.FetchServers(lctx);
    }
    if (!list.ok()) {
        // A cancelled fetch usually means that another strategy has won or the caller has gone,
        // which is not worth a warning.
        if (!isCanceledErr(list.error()))
            logger::Warn("broadband: ookla {} search failed: {}", what, list.error().text());
        return std::nullopt;
    }
    std::vector<speedtest::Server> china;
    for (const auto& s : *list)
        if (isChinaSpeedtestServer(&s))
            china.push_back(s);
    if (china.empty()) {
        logger::Info("broadband: ookla {} search returned 0 China servers", what);
        return std::nullopt;
    }
    logger::Info("broadband: ookla {} found {} China servers", what, china.size());
    return pickBestChinaServer(ctx, china, isp);
}

}  // namespace

// Built on the first call and kept for the whole run of the program, so the reference stays valid.
// The order within a carrier matters: entries without a host cannot be timed and are shortlisted
// as written. For 联通 with three places these are 24447, 5145 and 26678.
const std::vector<domesticSpeedtestCandidate>& domesticFallbackCandidates() {
    static const std::vector<domesticSpeedtestCandidate> list = {
        {"24447", "联通", "上海", "5g.shunicomtest.com", "8080", "China Unicom 5G"},
        {"5145", "联通", "北京", "", "", "Beijing Unicom"},
        {"26678", "联通", "广州", "", "", "Guangzhou Unicom 5G"},
        {"2461", "联通", "成都", "", "", "China Unicom Chengdu"},
        {"13704", "联通", "南京", "", "", "China Unicom Nanjing"},
        {"5396", "电信", "苏州", "4gsuzhou1.speedtest.jsinfo.net", "8080", "China Telecom JiangSu 5G"},
        {"36663", "电信", "镇江", "5gzhenjiang.speedtest.jsinfo.net", "8080", "China Telecom JiangSu 5G"},
        {"7509", "电信", "杭州", "speedtest1.zjhz.zjtelecom.com.cn", "8080", "China Telecom ZheJiang"},
        {"29071", "电信", "浙江", "", "", "China Telecom ZheJiang Branch"},
        {"26352", "电信", "昆山", "5gkunshan.speedtest.jsinfo.net", "8080", "China Telecom JiangSu 5G"},
        {"3633", "电信", "上海", "", "", "China Telecom Shanghai"},
        {"5316", "电信", "南京", "", "", "China Telecom JiangSu"},
        {"54312", "移动", "苏州", "speedtest.sz.js.chinamobile.com", "8080", "China Mobile JiangSu 5G"},
        {"25637", "移动", "上海", "", "", "China Mobile Shanghai 5G"},
        {"25858", "移动", "北京", "", "", "China Mobile Beijing"},
        {"6611", "移动", "广州", "", "", "China Mobile Guangdong"},
        {"4647", "移动", "杭州", "", "", "China Mobile ZheJiang"},
    };
    return list;
}

// Gives nothing whenever the cached node is missing, too old, not found, outside China or without
// a valid ping, so the caller can fall back to a full search. The source label saved with the node
// is passed on, with a general one if it is empty.
std::optional<selectedSpeedtestServer> tryLoadCachedSpeedtestServer(const base::ContextPtr& ctx,
                                                                    speedtest::Client& client,
                                                                    const std::string& dataDir) {
    auto [cache, ok] = loadBroadbandNodeCache(dataDir);
    if (!ok || base::TrimSpace(cache.ServerID).empty())
        return std::nullopt;
    // The age is checked only if the timestamp can be parsed; a node with an unreadable time goes
    // on to the lookup and ping, which still have to succeed.
    if (auto at = parseLocalTimestamp(cache.CachedAt); at && std::chrono::system_clock::now() - *at > kCacheMaxAge) {
        logger::Info("broadband: node cache expired (cached_at={})", cache.CachedAt);
        return std::nullopt;
    }
    auto [cctx, cancel] = base::WithTimeout(ctx, kCacheCheck);
    base::CancelGuard end(cancel);
    auto server = client.FetchServerByID(cctx, cache.ServerID);
    if (!server.ok() || !isChinaSpeedtestServer(&*server)) {
        logger::Info("broadband: cached node {} unavailable, falling back to discovery", cache.ServerID);
        return std::nullopt;
    }
    // A ping may report success and still leave no usable time, so a latency of zero or below
    // counts as a failure here and in the other selections.
    if (!client.PingTest(cctx, *server).ok() || server->latency <= 0ns) {
        logger::Info("broadband: cached node {} ping failed, falling back to discovery", cache.ServerID);
        return std::nullopt;
    }
    logger::Info("broadband: reusing cached node id={} sponsor={} latency={}", server->id, server->sponsor,
                 latencyText(server->latency));
    return selectedSpeedtestServer{std::move(*server), cache.Source.empty() ? "缓存节点" : cache.Source};
}

// Turns free text into one of the three carrier words used for filtering, or an empty string.
// "China Unicom Beijing" gives 联通. The tests run in a fixed order, so a text naming two carriers
// gets the first match; "mobile" alone is not enough here, it takes "china mobile" or "cmcc".
std::string normalizeDomesticISPName(const std::string& text) {
    auto t = base::ToLowerASCII(base::TrimSpace(text));
    if (contains(t, "联通") || contains(t, "unicom"))
        return "联通";
    if (contains(t, "电信") || contains(t, "telecom"))
        return "电信";
    if (contains(t, "移动") || contains(t, "cmcc") || contains(t, "china mobile"))
        return "移动";
    return "";
}

std::string detectPreferredDomesticISP(const base::ContextPtr& ctx, const egressLookupFunc& egressLookups) {
    auto egress = egressLookups(ctx);
    // IPv4 is asked first, and IPv6 counts only if the IPv4 name fits none of the carriers. The
    // pointers refer to the local egress and are used while it exists.
    for (const auto* isp : {&egress.DomesticIP.IPv4.ISP, &egress.DomesticIP.IPv6.ISP})
        if (auto w = normalizeDomesticISPName(*isp); !w.empty())
            return w;
    return "";
}

// Expects a word from normalizeDomesticISPName; anything else, the empty string included, matches
// no server. Sponsor and name are joined with a space so that no match can form across the two.
bool matchServerISP(const speedtest::Server& s, const std::string& isp) {
    auto t = base::ToLowerASCII(s.sponsor + " " + s.name);
    if (isp == "电信")
        return contains(t, "telecom") || contains(t, "电信");
    if (isp == "移动")
        return contains(t, "mobile") || contains(t, "cmcc") || contains(t, "移动");
    if (isp == "联通")
        return contains(t, "unicom") || contains(t, "联通");
    return false;
}

std::optional<speedtest::Server> pickBestChinaServer(const base::ContextPtr& ctx,
                                                     const std::vector<speedtest::Server>& servers,
                                                     const std::string& isp) {
    // A copy, because the ping writes the latency into each server and the caller's list is const.
    std::vector<speedtest::Server> list = servers;
    if (!isp.empty()) {
        std::vector<speedtest::Server> matched;
        for (const auto& s : servers)
            if (matchServerISP(s, isp))
                matched.push_back(s);
        // If no server matches the carrier, the full list stays: a server of another carrier is
        // better than none.
        if (!matched.empty()) {
            list = std::move(matched);
            logger::Info("broadband: ISP-matched {} servers for isp={}", list.size(), isp);
        }
    }
    if (list.size() > kMaxOoklaPings) {
        logger::Info("broadband: limiting Ookla ping candidates from {} to {}", list.size(), kMaxOoklaPings);
        // Keeps the first 24 in the order the list came in; servers behind them are not pinged,
        // however near they are.
        list.resize(kMaxOoklaPings);
    }
    emitStep(ctx, BroadbandStage::NodeSelection, "info", fmt::format("测试 {} 个 Ookla 候选节点延迟", list.size()));
    std::optional<speedtest::Server> best;
    for (auto& s : list) {
        // Once the race or the run is over the result is no longer wanted, so even a best server
        // found so far is given up.
        if (ctx->Done())
            return std::nullopt;
        auto [pctx, cancel] = base::WithTimeout(ctx, kOoklaPing);
        base::CancelGuard end(cancel);
        if (!speedtest::Client().PingTest(pctx, s).ok() || s.latency <= 0ns)
            continue;
        logger::Info("broadband: ping ok id={} sponsor={} latency={}", s.id, s.sponsor, latencyText(s.latency));
        // Strictly less, so of two equal latencies the earlier server stays.
        if (!best || s.latency < best->latency)
            best = s;
    }
    if (!best)
        return std::nullopt;
    logger::Info("broadband: pickBest id={} sponsor={} name={} latency={}", best->id, best->sponsor, best->name,
                 latencyText(best->latency));
    return best;
}

// Differs from the location search in its settings alone; filtering by country and carrier and the
// pings are the same for both.
std::optional<speedtest::Server> selectDomesticViaOoklaKeyword(const base::ContextPtr& ctx, const std::string& isp) {
    speedtest::Settings s;
    s.keyword = "China";
    return searchStrategy(ctx, s, "keyword", isp);
}

std::optional<speedtest::Server> selectDomesticViaOoklaLocation(const base::ContextPtr& ctx, const std::string& isp) {
    speedtest::Settings s;
    s.latitude = kChinaLat;
    s.longitude = kChinaLon;
    return searchStrategy(ctx, s, "location", isp);
}

std::optional<speedtest::Server> selectDomesticViaCSV(const base::ContextPtr& ctx, speedtest::Client& client,
                                                      httpc::Client& lists, const std::string& isp) {
    auto candidates = fetchDomesticSpeedtestCandidates(ctx, lists);
    if (candidates.empty()) {
        // An empty result after the race has ended comes from the cancellation and says nothing
        // about the lists.
        if (!ctx->Done())
            logger::Warn("broadband: remote CN speedtest CSV unavailable");
        return std::nullopt;
    }
    logger::Info("broadband: CSV fetched {} domestic candidates", candidates.size());
    return selectDomesticFromCandidates(ctx, client, candidates, isp);
}

// Serves the public lists and the built-in one alike. The connect times decide only who is on the
// shortlist; the choice itself rests on a lookup by id and a ping for each entry, since a
// candidate from a list may no longer exist or may not be in China.
std::optional<speedtest::Server> selectDomesticFromCandidates(const base::ContextPtr& ctx, speedtest::Client& client,
                                                              const std::vector<domesticSpeedtestCandidate>& candidates,
                                                              const std::string& isp) {
    std::vector<domesticSpeedtestCandidate> list = candidates;
    if (!isp.empty()) {
        std::vector<domesticSpeedtestCandidate> same;
        for (const auto& c : candidates)
            if (c.isp == isp)
                same.push_back(c);
        if (!same.empty()) {
            list = std::move(same);
            logger::Info("broadband: ISP-filtered candidates isp={} count={}", isp, list.size());
        } else {
            logger::Warn("broadband: no ISP-matched candidates for isp={}, using all {}", isp, list.size());
        }
    }
    // Three for each carrier: at most 3 entries after the filter above, or up to 9 when all
    // carriers are left in.
    auto shortlist = nearestDomesticSpeedtestCandidates(ctx, list, 3);
    emitStep(ctx, BroadbandStage::NodeSelection, "info", fmt::format("逐一测试 {} 个候选节点延迟", shortlist.size()));
    std::optional<speedtest::Server> best;
    for (const auto& c : shortlist) {
        if (ctx->Done())
            return std::nullopt;
        auto [cctx, cancel] = base::WithTimeout(ctx, kCandidateCheck);
        // Declared inside the loop, so the time limit of one candidate is released before the next
        // one starts.
        base::CancelGuard end(cancel);
        auto server = client.FetchServerByID(cctx, c.id);
        if (!server.ok()) {
            if (!isCanceledErr(server.error()))
                logger::Warn("broadband: fetch server by id failed id={} isp={} city={} err={}", c.id, c.isp, c.city,
                             server.error().text());
            continue;
        }
        if (!isChinaSpeedtestServer(&*server))
            continue;
        auto st = client.PingTest(cctx, *server);
        if (!st.ok()) {
            if (!isCanceledErr(st.error()))
                logger::Warn("broadband: ping candidate failed id={} isp={} city={} sponsor={} err={}", c.id, c.isp,
                             c.city, server->sponsor, st.error().text());
            continue;
        }
        if (server->latency <= 0ns) {
            logger::Warn("broadband: candidate latency invalid id={} isp={} city={} sponsor={}", c.id, c.isp, c.city,
                         server->sponsor);
            continue;
        }
        logger::Info("broadband: candidate ok id={} isp={} city={} sponsor={} latency={}", c.id, c.isp, c.city,
                     server->sponsor, latencyText(server->latency));
        // The step shows whole milliseconds cut off, the log line above rounds: 12.7 ms appears
        // here as 12 and there as 13.
        emitStep(ctx, BroadbandStage::NodeSelection, "ok",
                 fmt::format("候选 {}{} 延迟 {} ms", c.city, c.isp,
                             std::chrono::duration_cast<std::chrono::milliseconds>(server->latency).count()));
        // The server is moved from here, so its fields must not be read after this line within the
        // round.
        if (!best || server->latency < best->latency)
            best = std::move(*server);
    }
    if (!best)
        return std::nullopt;
    logger::Info("broadband: selected server id={} sponsor={} name={} latency={}", best->id, best->sponsor, best->name,
                 latencyText(best->latency));
    return best;
}

std::optional<selectedSpeedtestServer> selectDomesticSpeedtestServer(const base::ContextPtr& ctx,
                                                                     speedtest::Client& client, httpc::Client& lists,
                                                                     const egressLookupFunc& egressLookups) {
    // Runs to its end before the race starts, because all three strategies take the carrier as
    // their filter. An empty result means that they search without one.
    const std::string isp = detectPreferredDomesticISP(ctx, egressLookups);
    logger::Info("broadband: preferred domestic isp={}", logger::Quote(isp));
    if (!isp.empty())
        emitStep(ctx, BroadbandStage::NodeSelection, "info", "本机出口运营商: " + isp);
    emitStep(ctx, BroadbandStage::NodeSelection, "info", "并发探测国内节点源(Ookla 关键词/坐标 + GitHub 列表)");

    // Shared by the strategy threads and this one, with items guarded by mu. It is declared
    // outside the block below so that it outlives the threads that push into it.
    struct Queue {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<strategyResult> items;
    } q;
    std::optional<selectedSpeedtestServer> won;
    {
        // The strategies borrow the run's client, so the losers are cut and
        // joined before this returns; each ends at its next wait, all of
        // which wake on the race's end.
        base::TaskGroup strategies;
        auto [rctx, rcancel] = base::WithCancel(ctx);
        // Declared after the task group and so destroyed before it: on an early exit the
        // strategies are cancelled before the group goes away.
        base::CancelGuard endRace(rcancel);
        auto run = [&, rctx = rctx](std::string label, auto fn) {
            // The label and the function are copied into the task, since run returns before the
            // task is done; the queue is held by reference.
            strategies.Go([&q, rctx, label = std::move(label), fn] {
                // Each strategy pushes exactly one result, even an empty one. The loop below
                // counts on three and would wait forever if one ended without pushing.
                strategyResult r{fn(rctx), label};
                std::lock_guard lk(q.mu);
                q.items.push_back(std::move(r));
                q.cv.notify_all();
            });
        };
        run("Ookla 关键词", [isp](const base::ContextPtr& c) { return selectDomesticViaOoklaKeyword(c, isp); });
        run("Ookla 坐标", [isp](const base::ContextPtr& c) { return selectDomesticViaOoklaLocation(c, isp); });
        run("国内节点列表",
            [isp, &client, &lists](const base::ContextPtr& c) { return selectDomesticViaCSV(c, client, lists, isp); });
        // Takes the results in the order they arrive, so the first server found wins even if a
        // slower strategy would have found a faster one.
        for (int got = 0; got < 3 && !won; ++got) {
            std::unique_lock lk(q.mu);
            // The condition also covers a result pushed before the wait began. The caller's
            // context is not needed here: when it ends, the strategies end too and push their
            // empty results.
            q.cv.wait(lk, [&] { return !q.items.empty(); });
            auto r = std::move(q.items.front());
            q.items.pop_front();
            // Released before the step is reported, so that the other strategies are not held up
            // while they push.
            lk.unlock();
            if (!r.server)
                continue;
            emitStep(ctx, BroadbandStage::NodeSelection, "ok", "命中节点源: " + r.source);
            won = selectedSpeedtestServer{std::move(*r.server), r.source};
        }
        // Has to come before the Wait, which would otherwise last until the losers had run through
        // all their own limits.
        rcancel();
        strategies.Wait();
    }
    if (won)
        return won;

    logger::Warn("broadband: all remote sources failed, using embedded fallback list");
    emitStep(ctx, BroadbandStage::NodeSelection, "info", "远程源不可用,改用内置兜底节点列表");
    // Runs after the strategies are joined, so the client is used by this thread alone, and under
    // the caller's context since the race's own one is cancelled by now.
    if (auto s = selectDomesticFromCandidates(ctx, client, domesticFallbackCandidates(), isp))
        return selectedSpeedtestServer{std::move(*s), "内置兜底"};
    return std::nullopt;
}

}  // namespace probe
