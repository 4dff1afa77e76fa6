/*
 * Runs scripted HTTP servers and steers the process-wide service settings for tests of the egress
 * lookup. A Fake logs each request and then calls its Reply closure to build the Answer; a Gate
 * used inside such a closure holds the answer back. useRefusedEverywhere replaces all service
 * addresses, so a test that wants one service to answer has to set that address afterwards.
 * ScopedEnv matters to egressServices only before its first use in the process, because the
 * settings are kept from then on.
 */
#pragma once
// Stand-ins for the egress, location and IPv6 services in the tests: small
// HTTP servers on loopback (either family) that answer what the test says and
// remember what they were asked.
#include <iconv.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kit/kit.hpp"
#include "kit/tls.hpp"
#include "probe/net/domestic.hpp"
#include "probe/net/egress.hpp"
#include "probe/net/publicip.hpp"

namespace egressfakes {

using namespace std::chrono_literals;

struct Answer {
    int status = 200;
    std::string body;
    // When this is empty the handler sets no content type.
    std::string contentType;
};
using Reply = std::function<Answer(const httpd::Request&)>;

// The closure owns copies of its arguments, so it can outlive the test's local strings and answer
// any number of requests.
inline Reply status(int code, std::string body) {
    return [code, body](const httpd::Request&) { return Answer{code, body, ""}; };
}
inline Reply json(std::string body) {
    return [body](const httpd::Request&) { return Answer{200, body, "application/json"}; };
}
inline Reply text(std::string body) {
    return [body](const httpd::Request&) { return Answer{200, body, "text/plain"}; };
}

inline std::string toGBK(const std::string& utf8) {
    iconv_t cd = iconv_open("GBK", "UTF-8");
    // A GBK character takes at most two bytes, so twice the UTF-8 length is always enough room.
    std::string out(utf8.size() * 2 + 8, '\0');
    char* src = const_cast<char*>(utf8.data());
    std::size_t srcLeft = utf8.size();
    char* dst = out.data();
    std::size_t dstLeft = out.size();
    if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) == static_cast<std::size_t>(-1))
        throw std::runtime_error("not convertible to GBK: " + utf8);
    iconv_close(cd);
    // iconv lowers dstLeft by what it wrote. For "中国", 6 bytes in, the buffer has 20 bytes, 4 are
    // written and 16 left, so 4 remain.
    out.resize(out.size() - dstLeft);
    return out;
}
// The location page's answer, GBK-encoded.
inline Reply gbk(const std::string& utf8) {
    // Converted while the reply is built, so text that GBK cannot hold throws in the test itself
    // and not inside a server's handler.
    std::string body = toGBK(utf8);
    return [body](const httpd::Request&) { return Answer{200, body, "text/html; charset=GBK"}; };
}

// A gate that handlers wait on until the test opens it (or 10 s pass).
class Gate {
public:
    // Returns silently when the 10 s run out, so a gate the test forgot to open delays a handler
    // but cannot hang it. An open gate lets callers through at once.
    void wait() {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, 10s, [&] { return open_; });
    }
    void open() {
        std::lock_guard lk(mu_);
        open_ = true;
        cv_.notify_all();
    }
    // Holds back later waits. A waiter that was notified but has not yet rechecked open_ goes back
    // to waiting if this runs first, so do not close right after opening.
    void close() {
        std::lock_guard lk(mu_);
        open_ = false;
    }
    bool isOpen() {
        std::lock_guard lk(mu_);
        return open_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

class Fake {
public:
    struct Seen {
        std::string target;
        std::string path;
        std::string query;
        std::string userAgent;
        std::string accept;
        std::string referer;
    };
    explicit Fake(Reply r, const std::string& address = "127.0.0.1")
        : reply_(std::move(r)),
          address_(address),
          srv_(
              [this](httpd::Request& req, httpd::ResponseWriter& w) {
                  {
                      // The request is recorded before the reply runs, and the lock is released in
                      // between. So hits and seen work while a handler is blocked on a Gate.
                      std::lock_guard lk(mu_);
                      seen_.push_back({req.target, req.rawPath, req.rawQuery, std::string(req.Header("User-Agent")),
                                       std::string(req.Header("Accept")), std::string(req.Header("Referer"))});
                  }
                  Answer a = reply_(req);
                  if (!a.contentType.empty())
                      w.Header().set(httpd::Field::content_type, a.contentType);
                  w.WriteHeader(a.status);
                  w.Write(a.body);
              },
              address) {}
    std::string base() const {
        std::string host = address_.find(':') != std::string::npos ? "[" + address_ + "]" : address_;
        return "http://" + host + ":" + std::to_string(srv_.port());
    }
    int port() const { return srv_.port(); }
    int hits() {
        std::lock_guard lk(mu_);
        return static_cast<int>(seen_.size());
    }
    std::vector<Seen> seen() {
        std::lock_guard lk(mu_);
        return seen_;
    }
    // Without any request this gives an empty record, so a test's comparison fails instead of
    // reading from an empty list.
    Seen first() {
        auto s = seen();
        return s.empty() ? Seen{} : s.front();
    }
    Seen last() {
        auto s = seen();
        return s.empty() ? Seen{} : s.back();
    }
    std::string firstPath() { return first().path; }
    std::string lastPath() { return last().path; }
    std::string lastTarget() { return last().target; }
    std::string firstHeader(const std::string& name) { return header(first(), name); }
    std::string lastHeader(const std::string& name) { return header(last(), name); }

private:
    // Names are matched in lower case only, and any name but these three gives an empty string,
    // just like a header that was not sent.
    static std::string header(const Seen& s, const std::string& name) {
        if (name == "user-agent")
            return s.userAgent;
        if (name == "accept")
            return s.accept;
        if (name == "referer")
            return s.referer;
        return "";
    }
    Reply reply_;
    std::string address_;
    std::mutex mu_;
    std::vector<Seen> seen_;
    // Declared last so that it starts after, and is destroyed before, the reply, mutex and log its
    // handler uses.
    kit::FakeHttp srv_;
};

// The clients an owner of the lookups holds, as egressTask does: the
// international one (also the location pages') and the mainland one.
struct Clients {
    Clients() = default;
    Clients(const Clients&) = delete;
    Clients& operator=(const Clients&) = delete;
    httpc::Client international{probe::egressClientOptions()};
    httpc::Client mainland{probe::domesticClientOptions()};
    // Built from the two clients above and therefore declared after them.
    const probe::domesticClients domestic{.mainland = mainland, .locations = international};
};

// A port on loopback where nothing listens.
inline std::string refusedBase(bool v6 = false) {
    return v6 ? "http://[::1]:" + std::to_string(kit::FreePort6())
              : "http://127.0.0.1:" + std::to_string(kit::FreePort());
}

// Every outside service of the egress lookup refuses at once.
inline void useRefusedEverywhere() {
    probe::EgressServices s;
    for (auto* p : {&s.geoServiceABase, &s.icanhazipBase, &s.pconlineBase, &s.ipAPIBase, &s.carrierEchoBase,
                    &s.ipipBase, &s.zxincV4Base, &s.zxincLocationBase})
        *p = refusedBase();
    s.zxincV6Base = refusedBase(true);
    // These entries contain "://", so they are taken as whole URLs, which lets them carry a port;
    // the outbound target below needs the bare "[address]:port" form.
    s.ipv6ProbeHosts = {refusedBase(true), refusedBase(true)};
    s.ipv6OutboundTargets = {"[::1]:" + std::to_string(kit::FreePort6())};
    // Neither this call nor the one below is undone, so the refusing addresses stay for later
    // tests in the same process.
    probe::setEgressServices(s);
    probe::OutsideServices o;
    o.ipInfoBase = refusedBase();
    o.geoServiceCBase = refusedBase();
    o.geoServiceBBase = refusedBase();
    probe::setOutsideServices(o);
}

// Sets environment variables for one scope and puts the old values back.
class ScopedEnv {
public:
    ScopedEnv(std::initializer_list<std::pair<const char*, std::string>> vars) {
        for (auto& [name, value] : vars) {
            const char* old = std::getenv(name);
            // The old value is copied before setenv, which may invalidate the pointer from getenv.
            // An unset variable is kept as nullopt, distinct from an empty one.
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(name, value.c_str(), 1);
        }
    }
    // Restores in listed order, so a name may appear only once: a second entry would have saved
    // the first one's new value and would put that back last.
    ~ScopedEnv() {
        for (auto& [name, old] : saved_) {
            if (old)
                ::setenv(name.c_str(), old->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// An HTTPS server on ::1 whose certificate no system root trusts.
struct TlsFake : kit::TlsServer {
    // A client that verifies certificates can open the TCP connection but fails in the handshake,
    // which separates reachable from usable over HTTPS.
    TlsFake() : kit::TlsServer(kit::TlsServer::Family::IPv6) {}
};

}  // namespace egressfakes
