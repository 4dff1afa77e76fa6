/*
 * Runs dnsmasq as a child process with its records given on the command line, and mounts files
 * over others for as long as an object lives. The FakeDns constructor returns only once the server
 * has reported its start, so tests can query it at once. Both classes throw when setup fails.
 */
#include "kit/fakedns.hpp"

#include <arpa/inet.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kit {

std::string ArpaName(const std::string& ip) {
    unsigned char b[16];
    std::string out;
    static const char* hex = "0123456789abcdef";
    // inet_pton stores the address in network order, so walking the bytes from the last to the
    // first gives the reversed order these names need.
    if (::inet_pton(AF_INET, ip.c_str(), b) == 1) {
        for (int i = 3; i >= 0; --i)
            out += std::to_string(b[i]) + ".";
        return out + "in-addr.arpa";
    }
    if (::inet_pton(AF_INET6, ip.c_str(), b) == 1) {
        for (int i = 15; i >= 0; --i) {
            // Each byte gives two hex digits, the low one first: the final byte 0x01 of ::1
            // becomes "1.0.".
            out += hex[b[i] & 15];
            out += '.';
            out += hex[b[i] >> 4];
            out += '.';
        }
        return out + "ip6.arpa";
    }
    throw std::runtime_error("not an address: " + ip);
}

FakeDns::FakeDns(const Options& opts) : opts_(opts) {
    Process::Options po;
    po.args = {"/usr/sbin/dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
               "--bind-interfaces", "--listen-address=" + opts.address, "--port=" + std::to_string(opts.port),
               "--pid-file=" + dir_.file("dnsmasq.pid"), "--user=root",
               // Every name without a record of its own is "no such host".
               "--address=/#/"};
    // One record per address: a record holds at most one of each family.
    for (const auto& [name, addrs] : opts.hosts)
        for (const auto& a : addrs)
            po.args.push_back("--host-record=" + name + "," + a);
    for (const auto& [ip, name] : opts.ptr)
        po.args.push_back("--ptr-record=" + ArpaName(ip) + "," + name);
    proc_ = std::make_unique<Process>(po);
    // The second check catches a dnsmasq that printed the text and then exited.
    if (!proc_->waitForOutput("started", 5000ms) || !proc_->running())
        throw std::runtime_error("dnsmasq did not start: " + proc_->output());
}

FakeDns::~FakeDns() = default;

std::string FakeDns::server() const {
    return opts_.address + ":" + std::to_string(opts_.port);
}

BindFile::BindFile(const std::string& source, const std::string& target) : target_(target) {
    // Both paths must already exist. If the mount fails the constructor throws, so the destructor
    // does not run and nothing is unmounted.
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
        throw std::runtime_error("bind " + source + " over " + target + ": " + std::strerror(errno));
}

BindFile::~BindFile() {
    ::umount2(target_.c_str(), MNT_DETACH);
}

}  // namespace kit
