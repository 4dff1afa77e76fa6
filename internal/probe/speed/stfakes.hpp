#pragma once
// A stand-in speed-test network for tests, speaking the network's public
// HTTP forms: the JSON server list (/api/js/servers), the static XML list
// (/speedtest-servers-static.php) and one server by id (/api/ios-config.php)
// on a list server; latency.txt, random{N}x{N}.jpg, download?size= and
// upload.php on measuring servers of their own addresses, with scripted
// latency, paced transfers and a failure switch per endpoint.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/httpd.hpp"
#include "base/strings.hpp"
#include "kit/kit.hpp"
#include "probe/speed/stclient.hpp"

namespace stfakes {

struct Node {
    std::string id, name, sponsor, country = "China", cc = "CN", lat = "31.2", lon = "121.4";
    std::chrono::milliseconds latency{0};
    double bytesPerSecPerConn = 4e6;  // pace of each connection; 0: unpaced
    std::atomic<int> downloadStatus{200}, uploadStatus{200}, latencyStatus{200};
    // Answers only the newer download?size form (the pictures are 404).
    std::atomic<bool> sizeFormOnly{false};
    // Answer 200 without moving any data.
    std::atomic<bool> emptyDownload{false}, emptyUpload{false};
    std::atomic<int> active{0}, maxActive{0};
    std::atomic<int> downloadRequests{0}, latencyRequests{0};
    // The download request of this number (from 1) breaks off after 256 KiB.
    std::atomic<int> breakRequest{0};
    // Only the classic upload.php answers this (the newer /upload is unaffected).
    std::atomic<int> classicUploadStatus{200};
    // Upload bodies above this many bytes are refused with 413 (0: any).
    std::atomic<long long> maxUploadBody{0};
    // A per-address connection cap: a measuring request that finds this many
    // transfers running is answered capStatus at once (0: no cap).
    std::atomic<int> cap{0}, capStatus{503}, capRefusals{0}, held{0};
    // Every measuring request's Cache-Control header, in order.
    std::vector<std::string> cacheControl;
    std::atomic<long long> uploaded{0}, downloaded{0};
    std::mutex mu;
    std::vector<std::string> paths;  // measuring requests, in order
    std::vector<std::string> peers;  // their client addresses
    std::unique_ptr<kit::FakeHttp> http;
    // Listed in place of this node's own address when set (a RawNode's).
    std::string listedURL;
    std::string url() const { return listedURL.empty() ? http->url("/speedtest/upload.php") : listedURL; }
    std::string host() const { return http->url("").substr(7); }
    std::vector<std::string> seen() {
        std::lock_guard lk(mu);
        return paths;
    }
};

inline void enter(Node& n) {
    int a = ++n.active;
    int m = n.maxActive.load();
    while (a > m && !n.maxActive.compare_exchange_weak(m, a)) {
    }
}

// Sleeps until `done` bytes are due at `rate` since t0.
inline void pace(std::chrono::steady_clock::time_point t0, long long done, double rate) {
    if (rate <= 0)
        return;
    auto due = t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(static_cast<double>(done) / rate));
    std::this_thread::sleep_until(due);
}

// N of "random{N}x{N}.jpg" (350 to 4000), or 0.
inline long long pictureSide(const std::string& file) {
    long long a = 0, b = 0;
    char tail[8] = {};
    if (std::sscanf(file.c_str(), "random%lldx%lld.%4s", &a, &b, tail) != 3 || a != b || std::string(tail) != "jpg")
        return 0;
    return a >= 350 && a <= 4000 ? a : 0;
}

inline void sendPaced(Node& n, httpd::ResponseWriter& w, long long want, bool breakOff) {
    enter(n);
    w.Header().set(httpd::Field::content_type, "image/jpeg");
    w.Header().set(httpd::Field::content_length, std::to_string(want));
    w.WriteHeader(200);
    static const std::string chunk(64 << 10, 'x');
    auto t0 = std::chrono::steady_clock::now();
    long long sent = 0;
    while (sent < want && !(breakOff && sent >= (256 << 10))) {
        auto k = std::min<long long>(want - sent, static_cast<long long>(chunk.size()));
        if (!w.Write(std::string_view(chunk).substr(0, static_cast<std::size_t>(k))) || !w.Flush())
            break;
        sent += k;
        n.downloaded += k;
        pace(t0, sent, n.bytesPerSecPerConn);
    }
    --n.active;
}

inline httpd::Handler nodeHandler(Node& n) {
    auto* np = &n;
    return [np](httpd::Request& r, httpd::ResponseWriter& w) {
        {
            std::lock_guard lk(np->mu);
            np->paths.push_back(r.target);
            np->peers.push_back(r.remoteAddr);
            np->cacheControl.emplace_back(r.Header("cache-control"));
        }
        const std::string folder = "/speedtest/";
        const std::string file = r.path.starts_with(folder) ? r.path.substr(folder.size()) : "";
        long long side = pictureSide(file);
        bool download = (side > 0 && !np->sizeFormOnly) || r.path == "/download";
        bool upload = (file == "upload.php" || r.path == "/upload") && r.method == "POST";
        // A slot under the cap, held until the transfer ends.
        std::unique_ptr<std::atomic<int>, void (*)(std::atomic<int>*)> slot(nullptr, [](std::atomic<int>* h) { --*h; });
        if ((download || upload) && np->cap > 0) {
            if (++np->held > np->cap) {
                --np->held;
                ++np->capRefusals;
                return httpd::WriteText(w, np->capStatus, "too many connections\n");
            }
            slot.reset(&np->held);
        }
        if (file == "latency.txt") {
            ++np->latencyRequests;
            std::this_thread::sleep_for(np->latency);
            if (np->latencyStatus != 200)
                return httpd::WriteText(w, np->latencyStatus, "no\n");
            return httpd::WriteText(w, 200, "test=test");
        }
        if (download) {
            int nth = ++np->downloadRequests;
            if (int st = np->downloadStatus; st >= 300 && st < 400) {
                // A redirect back to itself, with a body.
                w.Header().set(httpd::Field::location, r.target);
                return httpd::WriteText(w, st, std::string(64 << 10, 'r'));
            }
            if (np->downloadStatus != 200)
                return httpd::WriteText(w, np->downloadStatus, "no\n");
            if (np->emptyDownload)
                return httpd::WriteText(w, 200, "");
            // The pictures are about two bytes a pixel.
            long long want = side > 0 ? side * side * 2 : std::atoll(r.Query("size").c_str());
            if (want <= 0)
                return httpd::WriteText(w, 400, "size?\n");
            return sendPaced(*np, w, want, nth == np->breakRequest);
        }
        if (upload) {
            if (np->uploadStatus != 200)
                return httpd::WriteText(w, np->uploadStatus, "no\n");
            if (file == "upload.php" && np->classicUploadStatus != 200)
                return httpd::WriteText(w, np->classicUploadStatus, "no\n");
            if (np->maxUploadBody > 0 && r.ContentLength() > np->maxUploadBody)
                return httpd::WriteText(w, 413, "request entity too large\n");
            if (np->emptyUpload)
                return httpd::WriteText(w, 200, "size=0");
            enter(*np);
            std::vector<char> buf(64 << 10);
            auto t0 = std::chrono::steady_clock::now();
            long long got = 0;
            for (;;) {
                auto k = r.ReadSome(buf.data(), buf.size());
                if (!k.ok() || *k == 0)
                    break;
                got += static_cast<long long>(*k);
                np->uploaded += static_cast<long long>(*k);
                pace(t0, got, np->bytesPerSecPerConn);
            }
            --np->active;
            return httpd::WriteText(w, 200, "size=" + std::to_string(got));
        }
        httpd::WriteText(w, 404, "404 page not found\n");
    };
}

inline void startNode(Node& n, const std::string& address) {
    n.http = std::make_unique<kit::FakeHttp>(nodeHandler(n), address);
}

inline void reply(httpd::ResponseWriter& w, const char* type, const std::string& body) {
    w.Header().set(httpd::Field::content_type, type);
    w.WriteHeader(200);
    w.Write(body);
}

inline std::string xmlEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The list server. Statuses and delays apply to every list (list*) or to one
// kind of question only (keyword, location, id, the static XML list).
struct Network {
    std::vector<std::unique_ptr<Node>> nodes;
    std::atomic<int> listStatus{200}, keywordStatus{200}, locationStatus{200}, idStatus{200}, xmlStatus{200};
    std::atomic<int> listDelayMs{0}, keywordDelayMs{0}, locationDelayMs{0};
    // The JSON list answers [] (as it does for some asking hosts), or 200
    // with no body at all.
    std::atomic<bool> jsonEmpty{false}, jsonNoBody{false};
    // Bodies that stand in for the JSON or the XML list when not empty.
    std::string rawJSON, rawXML;
    std::atomic<int> listCalls{0}, xmlCalls{0};
    std::string lastQuery;
    std::vector<std::string> targets;  // every list request, in order
    std::mutex mu;
    std::unique_ptr<kit::FakeHttp> api;
    std::string saved = probe::speedtest::apiBase();

    ~Network() { probe::speedtest::setAPIBase(saved); }

    Node& add(const std::string& id, const std::string& sponsor, const std::string& address) {
        auto n = std::make_unique<Node>();
        n->id = id;
        n->name = "City" + id;
        n->sponsor = sponsor;
        startNode(*n, address);
        nodes.push_back(std::move(n));
        return *nodes.back();
    }

    // A node listening inside the named network namespace (`ip netns`), for
    // tests that put a rate-limited link between it and the client.
    Node& addIn(const std::string& netns, const std::string& id, const std::string& sponsor,
                const std::string& address) {
        auto n = std::make_unique<Node>();
        n->id = id;
        n->name = "City" + id;
        n->sponsor = sponsor;
        bool ok = false;
        // The listening socket belongs to the namespace of the thread that
        // makes it; only that thread enters the namespace.
        std::thread([&] {
            int fd = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return;
            ok = ::setns(fd, CLONE_NEWNET) == 0;
            ::close(fd);
            if (ok)
                startNode(*n, address);
        }).join();
        if (!ok || !n->http)
            throw std::runtime_error("cannot start a node in " + netns);
        nodes.push_back(std::move(n));
        return *nodes.back();
    }

    nlohmann::json entry(const Node& n, double distance = 0) const {
        return {{"url", n.url()},
                {"lat", n.lat},
                {"lon", n.lon},
                {"distance", static_cast<long long>(distance)},
                {"name", n.name},
                {"country", n.country},
                {"cc", n.cc},
                {"sponsor", n.sponsor},
                {"id", n.id},
                {"preferred", 0},
                {"https_functional", 1},
                {"host", n.host()}};
    }
    std::string xmlEntry(const Node& n) const {
        return "<server url=\"" + xmlEscape(n.url()) + "\" lat=\"" + xmlEscape(n.lat) + "\" lon=\"" + xmlEscape(n.lon) +
               "\" name=\"" + xmlEscape(n.name) + "\" country=\"" + xmlEscape(n.country) + "\" cc=\"" +
               xmlEscape(n.cc) + "\" sponsor=\"" + xmlEscape(n.sponsor) + "\" id=\"" + xmlEscape(n.id) + "\" host=\"" +
               xmlEscape(n.host()) + "\"/>\n";
    }
    std::string xmlList(const std::string& onlyID = "") const {
        std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<settings>\n<servers>\n";
        for (auto& n : nodes)
            if (onlyID.empty() || n->id == onlyID)
                out += xmlEntry(*n);
        return out + "</servers>\n</settings>\n";
    }

    void serve(httpd::Request& r, httpd::ResponseWriter& w) {
        bool json = r.path == "/api/js/servers", xml = r.path == "/speedtest-servers-static.php",
             byID = r.path == "/api/ios-config.php";
        if (!json && !xml && !byID)
            return httpd::WriteText(w, 404, "404 page not found\n");
        ++listCalls;
        if (xml)
            ++xmlCalls;
        {
            std::lock_guard lk(mu);
            lastQuery = r.rawQuery;
            targets.push_back(r.target);
        }
        auto search = r.Query("search");
        bool location = r.HasQuery("lat") && r.HasQuery("lon");
        int delay = listDelayMs.load();
        if (json && !search.empty())
            delay += keywordDelayMs.load();
        else if (json && location)
            delay += locationDelayMs.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        int status = listStatus.load();
        if (status == 200 && json)
            status = !search.empty() ? keywordStatus.load() : location ? locationStatus.load() : 200;
        if (status == 200 && byID)
            status = idStatus.load();
        if (status == 200 && xml)
            status = xmlStatus.load();
        if (status != 200)
            return httpd::WriteText(w, status, "no\n");
        if (byID)
            return reply(w, "text/xml; charset=UTF-8",
                         xmlList(r.Query("serverid").empty() ? "-" : r.Query("serverid")));
        if (xml)
            return reply(w, "text/xml; charset=UTF-8", rawXML.empty() ? xmlList() : rawXML);
        if (!rawJSON.empty())
            return reply(w, "application/json", rawJSON);
        if (jsonNoBody)
            return reply(w, "application/json", "");
        double la = std::atof(r.Query("lat").c_str()), lo = std::atof(r.Query("lon").c_str());
        std::vector<std::pair<double, const Node*>> hits;
        for (auto& n : nodes) {
            auto hay = base::ToLowerASCII(n->sponsor + "\n" + n->name + "\n" + n->country);
            if (!search.empty() && hay.find(base::ToLowerASCII(search)) == std::string::npos)
                continue;
            double d = location
                           ? probe::speedtest::distanceKm(la, lo, std::atof(n->lat.c_str()), std::atof(n->lon.c_str()))
                           : 0;
            hits.emplace_back(d, n.get());
        }
        if (location)
            std::stable_sort(hits.begin(), hits.end(), [](auto& a, auto& b) { return a.first < b.first; });
        std::size_t limit =
            r.Query("limit").empty() ? 10 : static_cast<std::size_t>(std::atoi(r.Query("limit").c_str()));
        auto out = nlohmann::json::array();
        for (auto& [d, n] : hits)
            if (!jsonEmpty && out.size() < limit)
                out.push_back(entry(*n, d));
        reply(w, "application/json", out.dump());
    }

    void start() {
        api = std::make_unique<kit::FakeHttp>([this](httpd::Request& r, httpd::ResponseWriter& w) { serve(r, w); },
                                              "127.0.0.1");
        auto u = api->url("");
        probe::speedtest::setAPIBase(u.back() == '/' ? u.substr(0, u.size() - 1) : u);
    }
    std::string query() {
        std::lock_guard lk(mu);
        return lastQuery;
    }
    std::vector<std::string> asked() {
        std::lock_guard lk(mu);
        return targets;
    }
};

// A measuring server on plain sockets, for what an HTTP library would hide:
// connections past a cap reset as soon as they are accepted, a receive
// buffer of a set size that a slow reader drains, uploads read to their end
// (or partly) and then dropped with a reset instead of an answer, uploads
// closed unread, and no "100 Continue" ever. It answers upload POSTs (both
// forms) and the download forms; anything else gets 404.
struct RawNode {
    int cap = 0;                 // connections open at once beyond this are reset (0: any)
    int receiveBuffer = 0;       // SO_RCVBUF of every accepted socket (0: the kernel's)
    double readBytesPerSec = 0;  // pace of each upload's reading, 64 KiB a read (0: unpaced)
    bool dropUploads = false;    // read the body, then reset without answering
    bool closeUnread = false;    // close the connection 300 ms after an upload's head, its body unread
    int resetEvery = 0;          // every Nth upload is reset after reading part of its body (0: none)
    double resetAfter = 0.5;     // the part
    bool sendsContinue = true;   // answer "Expect: 100-continue"
    std::atomic<long long> read{0}, sent{0};
    std::atomic<int> open{0}, resets{0}, uploads{0}, expects{0};
    // For each upload, how long its first body byte came after its head.
    std::vector<std::chrono::steady_clock::duration> bodyWaits() {
        std::lock_guard lk(mu_);
        return bodyWaits_;
    }

    RawNode() = default;
    RawNode(const RawNode&) = delete;
    ~RawNode() { stop(); }

    void start(const std::string& address) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Set on the listener so the handshake already offers the small window.
        // Forced past the system's limit where this may (as root).
        if (receiveBuffer > 0 &&
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBuffer, sizeof receiveBuffer) != 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0)
            throw std::runtime_error("raw node: cannot listen on " + address);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        url_ = "http://" + address + ":" + std::to_string(ntohs(a.sin_port)) + "/speedtest/upload.php";
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    std::string url() const { return url_; }
    probe::speedtest::Server server() const {
        probe::speedtest::Server s;
        s.id = "1";
        s.url = url_;
        return s;
    }
    void stop() {
        if (fd_ < 0)
            return;
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        acceptor_.join();
        {
            std::lock_guard lk(mu_);
            for (int c : conns_)
                ::shutdown(c, SHUT_RDWR);
        }
        for (auto& t : workers_)
            t.join();
        ::close(fd_);
        fd_ = -1;
    }

private:
    static void reset(int c) {
        linger l{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(c);
    }
    void acceptLoop() {
        while (!stopping_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (stopping_ || (errno != EINTR && errno != ECONNABORTED))
                    return;
                continue;
            }
            if (cap > 0 && open >= cap) {
                ++resets;
                reset(c);
                continue;
            }
            ++open;
            std::lock_guard lk(mu_);
            conns_.push_back(c);
            workers_.emplace_back([this, c] { serve(c); });
        }
    }
    bool sendAll(int c, std::string_view d) {
        while (!d.empty()) {
            auto k = ::send(c, d.data(), d.size(), MSG_NOSIGNAL);
            if (k <= 0)
                return false;
            d.remove_prefix(static_cast<std::size_t>(k));
        }
        return true;
    }
    void serve(int c) {
        std::string in;
        std::vector<char> buf(64 << 10);
        bool keep = true;
        while (keep && !stopping_) {
            std::size_t eoh;
            while ((eoh = in.find("\r\n\r\n")) == std::string::npos) {
                auto k = ::recv(c, buf.data(), buf.size(), 0);
                if (k <= 0 || in.size() > (64 << 10)) {
                    keep = false;
                    break;
                }
                in.append(buf.data(), static_cast<std::size_t>(k));
            }
            if (!keep)
                break;
            std::string head = base::ToLowerASCII(in.substr(0, eoh));
            in.erase(0, eoh + 4);
            bool post = head.rfind("post ", 0) == 0;
            long long length = 0;
            if (auto p = head.find("\r\ncontent-length:"); p != std::string::npos)
                length = std::atoll(head.c_str() + p + 17);
            auto target = head.substr(head.find(' ') + 1);
            target = target.substr(0, target.find_first_of(" ?"));
            if (post && (target == "/speedtest/upload.php" || target == "/upload")) {
                int nth = ++uploads;
                if (closeUnread) {
                    // Time for the kernel to take what its buffer holds.
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    break;
                }
                bool expect = head.find("\r\nexpect: 100-continue") != std::string::npos;
                if (expect)
                    ++expects;
                if (expect && sendsContinue && !sendAll(c, "HTTP/1.1 100 Continue\r\n\r\n"))
                    break;
                const auto headAt = std::chrono::steady_clock::now();
                bool waitNoted = false;
                auto noteWait = [&] {
                    if (waitNoted || length == 0)
                        return;
                    waitNoted = true;
                    std::lock_guard lk(mu_);
                    bodyWaits_.push_back(std::chrono::steady_clock::now() - headAt);
                };
                long long got =
                    static_cast<long long>(std::min<std::size_t>(in.size(), static_cast<std::size_t>(length)));
                if (got > 0)
                    noteWait();
                in.erase(0, static_cast<std::size_t>(got));
                read += got;
                const bool partial = resetEvery > 0 && nth % resetEvery == 0;
                const long long upTo =
                    partial ? static_cast<long long>(static_cast<double>(length) * resetAfter) : length;
                auto t0 = std::chrono::steady_clock::now();
                while (got < upTo && !stopping_) {
                    auto want = std::min<long long>(upTo - got, static_cast<long long>(buf.size()));
                    auto k = ::recv(c, buf.data(), static_cast<std::size_t>(want), 0);
                    if (k <= 0) {
                        keep = false;
                        break;
                    }
                    noteWait();
                    got += k;
                    read += k;
                    pace(t0, got, readBytesPerSec);
                }
                if (!keep)
                    break;
                if (dropUploads || partial) {
                    std::lock_guard lk(mu_);
                    std::erase(conns_, c);
                    --open;
                    reset(c);
                    return;
                }
                auto body = "size=" + std::to_string(got);
                keep = sendAll(c, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body);
                continue;
            }
            bool download = target == "/download" || pictureSide(target.substr(target.rfind('/') + 1)) > 0;
            if (!download) {
                keep = sendAll(c, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
                continue;
            }
            const long long want = 8 << 20;
            keep = sendAll(c, "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(want) +
                                  "\r\n\r\n");
            static const std::string chunk(64 << 10, 'x');
            for (long long done = 0; keep && done < want && !stopping_; done += static_cast<long long>(chunk.size())) {
                keep = sendAll(c, chunk);
                if (keep)
                    sent += static_cast<long long>(chunk.size());
            }
        }
        std::lock_guard lk(mu_);
        std::erase(conns_, c);
        --open;
        ::close(c);
    }

    int fd_ = -1;
    std::string url_;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<int> conns_;
    std::vector<std::thread> workers_;
    std::vector<std::chrono::steady_clock::duration> bodyWaits_;
};

}  // namespace stfakes
