/*
 * Plays the speed-test service over real loopback sockets, so that the client's own network code
 * runs in tests. Network's add starts a Node with its own HTTP server, and start then brings up
 * the list server and points the client at it. Tests steer the replies through fields and read
 * counters back while handlers run on other threads; fields that are not atomic have to be set
 * before the requests that read them.
 */
#pragma once
// A stand-in speed-test network for tests: a list server and measuring
// servers on their own loopback addresses, with scripted latency, paced
// download and upload and a failure switch per endpoint.
#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/httpd.hpp"
#include "kit/kit.hpp"
#include "probe/stclient.hpp"

namespace stfakes {

struct Node {
    std::string id, name, sponsor, country = "China", lat = "31.2", lon = "121.4";
    std::chrono::milliseconds latency{0};
    double bytesPerSecPerConn = 4e6;  // pace of each connection
    std::atomic<int> downloadStatus{200}, uploadStatus{200}, latencyStatus{200};
    // Answer 200 without moving any data.
    std::atomic<bool> emptyDownload{false}, emptyUpload{false};
    std::atomic<int> active{0}, maxActive{0};
    std::atomic<long long> uploaded{0};
    // Declared last and so destroyed first, while the fields that its handler uses still exist.
    std::unique_ptr<kit::FakeHttp> http;
    std::string url() const { return http->url("/speedtest"); }
};

inline void enter(Node& n) {
    int a = ++n.active;
    // Raises the maximum without a lock. If another thread changes it first, the failed exchange
    // loads the new value into m: with a = 3 and a maximum just raised to 4, the loop ends and 4
    // stays.
    int m = n.maxActive.load();
    while (a > m && !n.maxActive.compare_exchange_weak(m, a)) {
    }
}

// Sleeps until `done` bytes are due at `rate` since t0.
inline void pace(std::chrono::steady_clock::time_point t0, long long done, double rate) {
    // Reckoned from the start and not from the last chunk, so small delays are made up. At 2e6
    // bytes per second, 16384 bytes are due 8.192 ms after t0.
    auto due = t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(static_cast<double>(done) / rate));
    std::this_thread::sleep_until(due);
}

inline void startNode(Node& n, const std::string& address) {
    // The handler keeps this raw pointer, so the node must stay at its address while its server
    // runs.
    auto* np = &n;
    n.http = std::make_unique<kit::FakeHttp>(
        [np](httpd::Request& r, httpd::ResponseWriter& w) {
            if (r.path == "/speedtest/latency") {
                std::this_thread::sleep_for(np->latency);
                if (np->latencyStatus != 200)
                    return httpd::WriteText(w, np->latencyStatus, "no\n");
                return httpd::WriteText(w, 200, "pong\n");
            }
            if (r.path == "/speedtest/download") {
                if (np->downloadStatus != 200)
                    return httpd::WriteText(w, np->downloadStatus, "no\n");
                if (np->emptyDownload)
                    return httpd::WriteText(w, 200, "");
                enter(*np);
                long long want = std::stoll(r.Query("bytes").empty() ? "1000000" : r.Query("bytes"));
                w.WriteHeader(200);
                std::string chunk(16384, 'x');
                auto t0 = std::chrono::steady_clock::now();
                long long sent = 0;
                while (sent < want) {
                    auto k = std::min<long long>(want - sent, static_cast<long long>(chunk.size()));
                    // A failed write means that the client has gone; leaving the loop and not the
                    // function lets the active count go down again. The flush sends a chunk before
                    // the pause, which keeps the flow even.
                    if (!w.Write(std::string_view(chunk).substr(0, static_cast<std::size_t>(k))) || !w.Flush())
                        break;
                    sent += k;
                    pace(t0, sent, np->bytesPerSecPerConn);
                }
                --np->active;
                return;
            }
            if (r.path == "/speedtest/upload") {
                if (np->uploadStatus != 200)
                    return httpd::WriteText(w, np->uploadStatus, "no\n");
                if (np->emptyUpload)
                    return httpd::WriteText(w, 200, "size=0\n");
                enter(*np);
                char buf[16384];
                auto t0 = std::chrono::steady_clock::now();
                long long got = 0;
                for (;;) {
                    // Reading slowly is what holds an upload back: the socket buffers fill and the
                    // client has to wait. An error or the end of the body stops the loop.
                    auto n2 = r.ReadSome(buf, sizeof buf);
                    if (!n2.ok() || *n2 == 0)
                        break;
                    got += static_cast<long long>(*n2);
                    np->uploaded += static_cast<long long>(*n2);
                    pace(t0, got, np->bytesPerSecPerConn);
                }
                --np->active;
                return httpd::WriteText(w, 200, "size=" + std::to_string(got) + "\n");
            }
            httpd::WriteText(w, 404, "404 page not found\n");
        },
        address);
}

// The list server answers "/api/servers" from the nodes it is given.
struct Network {
    std::vector<std::unique_ptr<Node>> nodes;
    std::atomic<int> listStatus{200};
    std::atomic<int> listCalls{0};
    std::atomic<int> listDelayMs{0};
    std::string lastQuery;
    std::mutex mu;
    std::unique_ptr<kit::FakeHttp> api;

    // Call it before start, because the list handler walks nodes without a lock. The returned
    // reference stays good as the vector grows.
    Node& add(const std::string& id, const std::string& sponsor, const std::string& address) {
        auto n = std::make_unique<Node>();
        n->id = id;
        n->name = "City" + id;
        n->sponsor = sponsor;
        startNode(*n, address);
        nodes.push_back(std::move(n));
        return *nodes.back();
    }

    nlohmann::json entry(const Node& n) const {
        return {{"id", n.id},
                {"name", n.name},
                {"sponsor", n.sponsor},
                {"country", n.country},
                {"lat", n.lat},
                {"lon", n.lon},
                {"host", n.http->url("").substr(7)},
                {"url", n.url()}};
    }

    void start() {
        api = std::make_unique<kit::FakeHttp>(
            [this](httpd::Request& r, httpd::ResponseWriter& w) {
                if (r.path != "/api/servers")
                    return httpd::WriteText(w, 404, "404 page not found\n");
                ++listCalls;
                std::this_thread::sleep_for(std::chrono::milliseconds(listDelayMs.load()));
                {
                    std::lock_guard lk(mu);
                    lastQuery = r.rawQuery;
                }
                if (listStatus != 200)
                    return httpd::WriteText(w, listStatus, "no\n");
                // An empty filter lets every node through. The coordinates in a query are not
                // looked at, so a request by location gets the nodes in the order they were added.
                auto search = r.Query("search"), id = r.Query("id");
                auto out = nlohmann::json::array();
                for (auto& n : nodes) {
                    if (!id.empty() && n->id != id)
                        continue;
                    if (!search.empty() && n->sponsor.find(search) == std::string::npos &&
                        n->name.find(search) == std::string::npos)
                        continue;
                    out.push_back(entry(*n));
                }
                w.Header().set(httpd::Field::content_type, "application/json");
                w.WriteHeader(200);
                w.Write(out.dump());
            },
            "127.0.0.1");
        probe::speedtest::setAPIBase(api->url(""));
        // The client appends "/api/servers" itself, so a slash at the end would double and the
        // path check above would fail.
        if (probe::speedtest::apiBase().back() == '/')
            probe::speedtest::setAPIBase(api->url("").substr(0, api->url("").size() - 1));
    }
    std::string query() {
        std::lock_guard lk(mu);
        return lastQuery;
    }
};

}  // namespace stfakes
