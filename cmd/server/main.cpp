// The server's entry: configuration, the measurement service, the HTTP
// layers and a shutdown on SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "api/auth.hpp"
#include "api/handler.hpp"
#include "base/httpclient.hpp"
#include "base/httpd.hpp"
#include "base/statichandler.hpp"
#include "heaptrim.hpp"
#include "logger/logger.hpp"
#include "middleware.hpp"
#include "probe/core/config.hpp"
#include "probe/core/service.hpp"

// libcurl's optional protocol libraries bring GnuTLS along, whose set-up at
// load time makes about 2 MiB resident. Our transfers are http and https over
// OpenSSL only, so GnuTLS is told to skip it (the symbol is exported for it).
extern "C" int _gnutls_global_init_skip() {
    return 1;
}

namespace {

// SIGINT and SIGTERM are blocked before anything else of the process runs:
// the loader calls the program's pre-initialisers ahead of every library's
// initialiser and of main. A signal that comes meanwhile waits, pending, for
// the watcher below instead of ending the process by its default action.
void blockShutdownSignals(int, char**, char**) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, nullptr);
}
[[gnu::section(".preinit_array"), gnu::used]] void (*blockShutdownSignalsFirst)(int, char**,
                                                                                char**) = blockShutdownSignals;

// Cancels ctx on the first SIGINT or SIGTERM; later ones are caught and ignored.
class SignalWatcher {
public:
    explicit SignalWatcher(base::CancelFunc cancel) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        // Asleep in sigwait until a signal comes; the destructor wakes it with
        // one of its own.
        thread_ = std::thread([this, set, cancel = std::move(cancel)] {
            int sig = 0;
            while (sigwait(&set, &sig) == 0 && !stop_.load())
                cancel();
        });
    }
    ~SignalWatcher() {
        stop_ = true;
        pthread_kill(thread_.native_handle(), SIGTERM);
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

int serve() {
    server::limitHeapArenas();
    logger::Init();

    auto [rootCtx, rootCancel] = base::WithCancel(base::Context::Background());
    SignalWatcher signals(rootCancel);

    probe::Config cfg = probe::DefaultConfig();
    if (const char* path = std::getenv("CONFIG"); path && *path) {
        auto fc = probe::LoadConfig(path);
        if (!fc.ok()) {
            logger::Warn("failed to load config: {}", fc.error());
        } else if (auto st = fc->Apply(cfg); !st.ok()) {
            logger::Warn("failed to apply config: {}", st.error());
        }
    }
    if (auto st = cfg.Validate(); !st.ok()) {
        logger::Error("config validation failed: {}", st.error());
        return 1;
    }
    std::string addr = probe::ListenAddress(cfg);
    // A signal during start-up ends it here, or after the step under way.
    if (rootCtx->Done())
        return 0;

    auto service = probe::NewService(cfg);
    if (rootCtx->Done()) {
        service->Close();
        return 0;
    }
    if (const char* hook = std::getenv("ALERT_WEBHOOK_URL"); hook && *hook) {
        auto settings = service->GetMutableSettings();
        settings.AlertWebhookURL = hook;
        // The variable is applied at every start, so a data directory that
        // refuses the write (logged) still gets it in force.
        if (!service->UpdateMutableSettings(settings).ok())
            (void)service->applyMutableSettings(false, settings);
    }
    service->Start(rootCtx);

    httpd::Router router;
    auto api = api::NewHandler(service);
    api->Register(router);

    struct stat st {};
    if (::stat("web", &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::string why =
            ::stat("web", &st) != 0 ? std::string("stat web: ") + std::strerror(errno) : "stat web: not a directory";
        logger::Error("web directory not found: {}", why);
        std::_Exit(1);
    }
    router.Handle("/", server::noStore(httpd::FileServer("web")));

    server::heapTrimmer trimmer(std::chrono::seconds(1));
    auto creds = api::loadBasicAuth();
    httpd::Handler handler = server::trimAfter(trimmer, api::BasicAuth(server::accessLog(std::ref(router)), creds));

    httpd::ServerOptions opts;
    opts.address = "::";
    opts.port = static_cast<std::uint16_t>(std::stoi(addr.substr(1)));
    opts.readHeaderTimeout = std::chrono::seconds(5);
    opts.idleTimeout = std::chrono::seconds(120);
    opts.place = [&router](const httpd::Request& r) { return router.Place(r); };
    // A request that authentication turns away is answered before its body is read.
    opts.bodyRead = [&router, creds](const httpd::Request& r) {
        return creds && !api::authorized(r, *creds) ? httpd::BodyRead{} : router.Body(r);
    };
    httpd::Server srv(opts, handler);

    logger::Info("vantoro listening on {}", addr);
    if (auto ls = srv.Listen(); !ls.ok()) {
        logger::Error("server error: {}", ls.error());
        std::_Exit(1);
    }
    // Started once the listener exists, so that a signal that came earlier
    // still finds it to close and Serve returns at once.
    std::thread watcher([&srv, ctx = rootCtx] {
        ctx->Wait();
        srv.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    });
    srv.Serve();

    // The listener is closed: stop the service, then cut what is still open.
    service->Close();
    srv.Close();
    rootCancel();
    watcher.join();
    return 0;
}

}  // namespace

int main() {
    int code = serve();
    // The service and the server are gone; the process-wide HTTP clients
    // stop here, before the statics their workers use are destroyed.
    httpc::CloseAll();
    return code;
}
