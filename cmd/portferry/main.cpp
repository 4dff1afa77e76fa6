// portferry: makes the server on this network's default gateway reachable
// from inside a container network, and checks its health.
#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "gateway.hpp"
#include "healthcheck.hpp"
#include "logline.hpp"
#include "proxy.hpp"

namespace {

int healthcheckMode(const portferry::ProxyEnv& env) {
    boost::asio::io_context ioc;
    std::optional<std::string> err = "health check did not run";
    boost::asio::co_spawn(ioc, portferry::runHealthcheck(env), [&](std::exception_ptr e, std::optional<std::string> r) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                err = x.what();
            }
        } else {
            err = std::move(r);
        }
    });
    ioc.run();
    if (!err)
        return 0;
    portferry::logFmt("healthcheck failed: {}", *err);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace portferry;
    auto env = ProxyEnv::fromEnvironment();
    // Only the first argument counts.
    if (argc > 1 && std::string_view(argv[1]) == "-healthcheck")
        return healthcheckMode(env);

    std::string listen = envOrDefault("LISTEN_PORT", kDefaultListenPort);
    auto lp = parsePort(listen);
    if (!lp.ok()) {
        logFmt("invalid LISTEN_PORT: {}", lp.error());
        return 1;
    }
    std::string target = envOrDefault("TARGET_PORT", kDefaultTargetPort);
    auto tp = parsePort(target);
    if (!tp.ok()) {
        logFmt("invalid TARGET_PORT: {}", tp.error());
        return 1;
    }
    // A large buffer (a header of up to a megabyte) is mapped on its own and
    // goes back to the system when freed: glibc would otherwise raise this
    // bound after the first such free and keep the next ones in its heap.
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    const Settings settings{listen, target, env};
    return serve(settings, lp.value());
}
