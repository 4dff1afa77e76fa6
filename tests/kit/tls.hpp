/*
 * Runs the openssl command line tool as a TLS peer for client tests. The constructor does the work
 * in a fixed order: key and certificate are written to a temporary directory, a port is picked,
 * the child is started on it, and a TCP connection is tried until one succeeds. An object that
 * exists has therefore already accepted a connection, and a failed step throws instead. Clients
 * take the address from base() or url() and trust the certificate through caFile().
 */
#pragma once
// An HTTPS server made of the openssl tool, with a fresh self-signed
// certificate for localhost, 127.0.0.1 and ::1 that no system root trusts;
// it answers GET with a status page.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "kit/kit.hpp"

namespace kit {

class TlsServer {
public:
    enum class Family { IPv4, IPv6 };

    explicit TlsServer(Family f = Family::IPv4) : v6_(f == Family::IPv6) {
        std::string cmd =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
            " -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1"
            " -keyout " +
            dir_.file("key.pem") + " -out " + dir_.file("cert.pem") + " >/dev/null 2>&1";
        if (Sh(cmd) != 0)
            throw std::runtime_error("openssl req failed");
        port_ = FreePort();
        Process::Options o;
        o.args = {"/usr/bin/openssl", "s_server", "-quiet", "-www"};
        if (v6_)
            o.args.push_back("-6");
        for (std::string a : {std::string("-accept"), std::to_string(port_), std::string("-cert"),
                              dir_.file("cert.pem"), std::string("-key"), dir_.file("key.pem")})
            o.args.push_back(a);
        proc_ = std::make_unique<Process>(o);
        // The child binds its port some time after it is started, so the port is polled for up to
        // 5 s.
        if (!Eventually([&] { return connects(); }, std::chrono::milliseconds(5000)))
            throw std::runtime_error("openssl s_server did not start: " + proc_->output());
    }
    std::string caFile() const { return dir_.file("cert.pem"); }
    int port() const { return port_; }
    // "https://127.0.0.1:port" or "https://[::1]:port", without a trailing slash.
    std::string base() const { return (v6_ ? "https://[::1]:" : "https://127.0.0.1:") + std::to_string(port_); }
    std::string url(const std::string& path = "/") const { return base() + path; }

private:
    bool connects() const {
        // When socket() fails, connect() on -1 fails as well, so the answer is false and the poll
        // tries again.
        int s = ::socket(v6_ ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool ok;
        if (v6_) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            a.sin6_port = htons(static_cast<uint16_t>(port_));
            ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(port_));
            ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        }
        ::close(s);
        return ok;
    }

    bool v6_;
    // Declared before proc_ and so destroyed after it: the directory object outlives the Process
    // that was given its files.
    TempDir dir_;
    int port_ = 0;
    std::unique_ptr<Process> proc_;
};

}  // namespace kit
