#pragma once
// A name server for tests: dnsmasq on a loopback address, answering only the
// records it is given and "no such host" for every other name.
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kit/kit.hpp"

namespace kit {

class FakeDns {
public:
    struct Options {
        std::string address = "127.0.0.53";
        int port = 53;
        // name -> its addresses (A and AAAA, with the matching PTR records)
        std::map<std::string, std::vector<std::string>> hosts;
        // address -> extra reverse names (PTR only)
        std::vector<std::pair<std::string, std::string>> ptr;
    };
    explicit FakeDns(const Options& opts);
    ~FakeDns();
    FakeDns(const FakeDns&) = delete;
    FakeDns& operator=(const FakeDns&) = delete;

    // "address:port", the form VANTORO_DNS_SERVERS takes.
    std::string server() const;
    Process& proc() { return *proc_; }

private:
    Options opts_;
    TempDir dir_;
    std::unique_ptr<Process> proc_;
};

// The reverse-lookup name of an IPv4 or IPv6 address ("4.3.2.1.in-addr.arpa").
std::string ArpaName(const std::string& ip);

// Binds a file over a system file (/etc/resolv.conf, /etc/hosts) in this
// test's private mount namespace, and takes it away again.
class BindFile {
public:
    BindFile(const std::string& source, const std::string& target);
    ~BindFile();
    BindFile(const BindFile&) = delete;
    BindFile& operator=(const BindFile&) = delete;

private:
    std::string target_;
};

}  // namespace kit
