/*
 * Keeps the probe's status history: a summary is flattened into a point, the point is appended to
 * an in-memory list, and the whole list is rewritten to one JSON file. The store holds each
 * point's encoded text next to the point, so the file text is joined from ready pieces. The list
 * and its texts change under one lock, while the slower file write runs under a second one, with a
 * sequence number deciding which list is the newer. At start the file is read back through the
 * same JSON form, all or nothing.
 */
#include "probe/core/timeseries.hpp"

#include <chrono>
#include <filesystem>

#include "logger/logger.hpp"
#include "probe/core/persist.hpp"

namespace probe {
namespace {

base::Error badMember(const char* key, const base::Json& v) {
    return base::Error(fmt::format("timeseries point: {}: unexpected {}", key, v.type_name()));
}

// Absent or null leaves out as it is; a value that does not fit fails the point.
template <typename T>
base::Status readMember(const base::Json& j, const char* key, T& out) {
    // An absent member does not count as a failed read, so v is not null where the error below
    // dereferences it.
    const base::Json* v = base::Member(j, key);
    if (base::JSONReadFailed(base::ReadJSON(v, out)))
        return badMember(key, *v);
    return {};
}

// A value of a map, never null here: taken or not.
template <typename T>
bool readValue(const base::Json& v, T& out) {
    return base::ReadJSON(&v, out) == base::JSONRead::Taken;
}

template <typename T, typename Read>
base::Status readMap(const base::Json& j, const char* key, std::map<std::string, T>& out, Read read) {
    // Fails on the first entry that does not fit, with the entries before it already in out; the
    // caller then drops the whole point.
    auto it = j.find(key);
    if (it == j.end() || it->is_null())
        return {};
    if (!it->is_object())
        return badMember(key, *it);
    for (auto m = it->begin(); m != it->end(); ++m) {
        // A null entry keeps its key with the zero value: {"A":null} gives A = 0.
        T v{};
        if (!m->is_null() && !read(*m, v))
            return badMember(key, *m);
        out[m.key()] = v;
    }
    return {};
}

}  // namespace

base::Json ToJSON(const TimeseriesPoint& p) {
    base::Json j = base::Json::object();
    j["timestamp"] = p.Timestamp;
    j["unix_ms"] = p.UnixMS;
    j["domestic_status"] = p.DomesticStatus;
    j["global_status"] = p.GlobalStatus;
    // Both maps are written even when empty, as {}, unlike the egress and NAT members, which are
    // left out.
    base::Json latency = base::Json::object();
    for (const auto& [name, ms] : p.TargetLatency)
        latency[name] = ms;
    j["target_latency_ms"] = std::move(latency);
    base::Json loss = base::Json::object();
    for (const auto& [name, pct] : p.TargetLoss)
        loss[name] = pct;
    j["target_loss_pct"] = std::move(loss);
    if (!p.EgressIPv4.empty())
        j["egress_ipv4"] = p.EgressIPv4;
    if (!p.EgressIPv6.empty())
        j["egress_ipv6"] = p.EgressIPv6;
    if (!p.NATType.empty())
        j["nat_type"] = p.NATType;
    return j;
}

base::Result<TimeseriesPoint> TimeseriesPointFromJSON(const base::Json& j) {
    if (!j.is_object())
        return base::Error(fmt::format("timeseries point: unexpected {}", j.type_name()));
    TimeseriesPoint p;
    // The list deduces one pair type, so these members must all be plain strings, the statuses
    // included; a member of another type needs its own call, as unix_ms has below.
    for (auto [key, out] : {std::pair{"timestamp", &p.Timestamp}, std::pair{"domestic_status", &p.DomesticStatus},
                            std::pair{"global_status", &p.GlobalStatus}, std::pair{"egress_ipv4", &p.EgressIPv4},
                            std::pair{"egress_ipv6", &p.EgressIPv6}, std::pair{"nat_type", &p.NATType}}) {
        auto st = readMember(j, key, *out);
        if (!st.ok())
            return st.error();
    }
    auto st = readMember(j, "unix_ms", p.UnixMS);
    if (!st.ok())
        return st.error();
    st = readMap(j, "target_latency_ms", p.TargetLatency, readValue<std::int64_t>);
    if (!st.ok())
        return st.error();
    st = readMap(j, "target_loss_pct", p.TargetLoss, readValue<double>);
    if (!st.ok())
        return st.error();
    return p;
}

TimeseriesPoint timeseriesPointFromSummary(const Summary& s, std::int64_t unixMS) {
    TimeseriesPoint p;
    p.Timestamp = s.GeneratedAt;
    p.UnixMS = unixMS;
    p.DomesticStatus = s.WebsiteConnectivity.DomesticStatus;
    p.GlobalStatus = s.WebsiteConnectivity.GlobalStatus;
    // Domestic goes first, so that the assignments below let the global list win: GitHub at 10 ms,
    // then at 30 ms, ends as 30. A list that was never filled is skipped.
    for (const auto* list : {&s.WebsiteConnectivity.Domestic, &s.WebsiteConnectivity.Global}) {
        if (!*list)
            continue;
        for (const auto& t : **list) {
            p.TargetLatency[t.Name] = t.LatencyMS;
            p.TargetLoss[t.Name] = t.PacketLossPct;
        }
    }
    p.EgressIPv4 = s.NetworkInfo.EgressIPv4;
    p.EgressIPv6 = s.NetworkInfo.EgressIPv6;
    p.NATType = s.NetworkInfo.NAT.Type;
    return p;
}

namespace {

// Gives an empty text when the point does not encode. An encoded object has at least its two
// braces, so the mark cannot be mistaken for a point.
std::string encodePoint(const TimeseriesPoint& p) {
    return base::EncodeJSON(ToJSON(p)).value_or("");
}

}  // namespace

void timeseriesStore::append(TimeseriesPoint p) {
    // Encoded before the lock, to hold it for less time, and before p is moved from.
    std::string text = encodePoint(p);
    std::string file;
    bool encodable = true;
    std::uint64_t seq;
    {
        std::unique_lock lk(mu);
        points.push_back(std::move(p));
        // One text fewer than points means the two ran parallel until this push. Five points
        // placed directly give 0 + 1 against 6, so all six are encoded anew.
        if (encoded_.size() + 1 == points.size()) {
            encoded_.push_back(std::move(text));
        } else {
            encoded_.clear();
            for (const auto& point : points)
                encoded_.push_back(encodePoint(point));
        }
        if (points.size() > kTimeseriesMaxPoints) {
            // Usually 1; after a longer file was loaded it can be more: 2100 points and the new
            // one drop the oldest 101. Both containers lose the same number to stay parallel.
            auto drop = points.size() - kTimeseriesMaxPoints;
            points.erase(points.begin(), points.begin() + static_cast<std::ptrdiff_t>(drop));
            encoded_.erase(encoded_.begin(), encoded_.begin() + static_cast<std::ptrdiff_t>(drop));
        }
        // The copy of the list, already in its compact file form.
        std::size_t size = 2;
        for (const auto& e : encoded_)
            size += e.size() + 1;
        // Two brackets plus a comma for each text, one more than is needed: two texts of 10 bytes
        // reserve 24 and use 23.
        file.reserve(size);
        file.push_back('[');
        for (const auto& e : encoded_) {
            if (e.empty())
                encodable = false;
            if (file.size() > 1)
                file.push_back(',');
            file += e;
        }
        file.push_back(']');
        // Numbered under the lock that built the text, so a higher number always means a later
        // list.
        seq = ++appendSeq_;
    }
    if (!encodable)
        return;  // as a failed write: silent, the points stay in memory
    // Two appends may reach this point in either order; the file is to end
    // with the newer list.
    std::lock_guard wl(writeMu_);
    // If list 2 was written before list 1 got here, list 1 is dropped; its point was already in
    // the list when list 2 was built.
    if (seq < writtenSeq_)
        return;
    auto st = atomicWriteFile(path, file, 0644);
    // Successes are passed on too, not only failures.
    if (writes_->note("timeseries.json", st))
        logger::Warn("status history not saved: {}", st.error());
    if (st.ok())  // else the next write catches up
        writtenSeq_ = seq;
}

std::vector<TimeseriesPoint> timeseriesStore::snapshot(std::int64_t limit) const {
    std::shared_lock lk(mu);
    // The sign is tested first, so the cast sees only positive values, and the subtraction below
    // cannot go before the first point.
    if (limit <= 0 || static_cast<std::uint64_t>(limit) >= points.size())
        return points;
    return {points.end() - limit, points.end()};
}

std::unique_ptr<timeseriesStore> newTimeseriesStore(const std::string& dataDir, std::shared_ptr<writeFailures> writes) {
    auto store = std::make_unique<timeseriesStore>((std::filesystem::path(dataDir) / "timeseries.json").string(),
                                                   std::move(writes));
    auto text = readDataFile(store->path);
    if (!text.ok())
        return store;
    auto decoded = base::DecodeJSON(*text);
    if (!decoded.ok() || !decoded->is_array())
        return store;
    // Filled apart from the store, so that a bad point late in the file leaves the history empty
    // rather than half loaded.
    std::vector<TimeseriesPoint> loaded;
    loaded.reserve(decoded->size());
    for (const auto& j : *decoded) {
        auto p = TimeseriesPointFromJSON(j);
        if (!p.ok())
            return store;  // one bad point makes the whole file undecodable
        loaded.push_back(std::move(*p));
    }
    // Kept whole even beyond 2000; the next append cuts it.
    for (const auto& p : loaded)
        store->encoded_.push_back(encodePoint(p));
    store->points = std::move(loaded);
    return store;
}

}  // namespace probe
