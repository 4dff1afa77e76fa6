/*
 * Serves canned gRPC answers over mutual TLS, so that client code runs against real sockets and
 * handshakes. MakeCerts has to run first, because InstallCerts and both server constructors read
 * the files it leaves behind. InstallCerts also creates the directory in which Platform binds its
 * Unix socket, so it goes before Platform. The handlers run on gRPC's threads and share plain
 * fields with the test under a mutex: Platform's answers are read from its Behaviour at each call,
 * while ClientDevice records what it was sent.
 */
#include "qmbsdk/fake_platform.hpp"

#include <stdexcept>

namespace fakeplat {

namespace sys = cloud::mossfox::apis::sys;
namespace ld = cloud::mossfox::apis::localdevice;

void MakeCerts(const std::string& d) {
    std::string cmd = "set -e; cd " + d +
                      "; exec >/dev/null 2>&1"
                      "; printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > san.ext"
                      "; for ca in ca bad-ca; do openssl req -x509 -newkey rsa:2048 -nodes -keyout $ca.key -out "
                      "$ca.crt -days 2 -subj /CN=$ca; done"
                      "; sign() { openssl req -new -key $1.key -subj \"$3\" -out $1.csr; openssl x509 -req -in $1.csr "
                      "-CA $2.crt -CAkey $2.key -CAcreateserial -days 2 -extfile san.ext -out $1.crt; }"
                      "; openssl genrsa -out srv.key 2048; sign srv ca /CN=localhost"
                      "; openssl genrsa -out badsrv.key 2048; sign badsrv bad-ca /CN=localhost"
                      "; openssl genrsa -traditional -out app-rsa1.key 2048"
                      "; openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out app-rsa8.key"
                      "; openssl genpkey -algorithm ed25519 -out app-ed.key"
                      "; for k in app-rsa1 app-rsa8 app-ed; do sign $k ca /CN=app/serialNumber=SN-$k; done";
    if (kit::Sh(cmd) != 0)
        throw std::runtime_error("openssl failed");
}

// Copies to fixed names, so kind picks the identity while the paths under root stay the same:
// app-ed.crt and app-ed.key become app.crt and app.key.
void InstallCerts(const std::string& c, const std::string& root, const std::string& kind) {
    kit::Sh("mkdir -p " + root + "/run/certs " + root + "/run/sys && cp " + c + "/ca.crt " + root +
            "/run/certs/box.crt && cp " + c + "/" + kind + ".crt " + root + "/run/certs/app.crt && cp " + c + "/" +
            kind + ".key " + root + "/run/certs/app.key");
}

// The call is counted before the error check, so failed calls count too. A configured error
// returns before the reply is filled.
grpc::Status NetworkManager::Status(grpc::ServerContext*, const sys::Empty*, sys::NetworkDeviceStatusInfo* rep) {
    b.calls++;
    std::lock_guard l(b.mu);
    if (!b.statusErr.ok())
        return b.statusErr;
    rep->set_hasinternet(true);
    rep->set_wireddevice(b.wired);
    rep->set_wirelessdevice(b.wireless);
    rep->set_link_speed(1000000000);
    // Without an access point ap_info stays unset, which a client can tell from a message that is
    // present but empty.
    if (b.withAP) {
        auto* ap = rep->mutable_ap_info();
        ap->set_ssid("home");
        ap->set_bssid("aa:bb:cc:dd:ee:ff");
        ap->set_signal(-40);
        ap->set_frequency(5180);
        ap->set_security(true);
        ap->set_connected(true);
    }
    return grpc::Status::OK;
}

// Has an error of its own, apart from statusErr, so a test can fail either call while the other
// still answers.
grpc::Status NetworkManager::GetConnectivity(grpc::ServerContext*, const sys::Empty*, sys::GetConnectivityReply* rep) {
    b.calls++;
    std::lock_guard l(b.mu);
    if (!b.connErr.ok())
        return b.connErr;
    rep->set_connectivity(b.connectivity);
    return grpc::Status::OK;
}

// Records the arguments before answering. Only a first argument of "-t" yields the configured
// text; any other call, including one without arguments, gets the fixed reapply message. The size
// check has to precede args(0), which needs an element to exist.
grpc::Status NetworkManager::NmcliCall(grpc::ServerContext*, const sys::NmcliCallRequest* req,
                                       sys::NmcliCallReply* rep) {
    std::lock_guard l(b.mu);
    b.nmcliCalls.emplace_back(req->args().begin(), req->args().end());
    if (req->args_size() > 0 && req->args(0) == "-t")
        rep->set_out(b.nmcliOut);
    else
        rep->set_out("  Connection successfully reapplied to device.\n");
    return grpc::Status::OK;
}

// Sends the rows in list order and keeps duplicates: by default app.two goes out twice, with
// different titles.
grpc::Status PackageManager::QueryApplication(grpc::ServerContext*, const sys::QueryApplicationRequest*,
                                              sys::QueryApplicationResponse* rep) {
    std::lock_guard l(b.mu);
    if (!b.appsErr.ok())
        return b.appsErr;
    for (const auto& app : b.apps) {
        auto* a = rep->add_info_list();
        a->set_appid(app.appid);
        // Tests whether the optional holds a value, not whether the text is empty: the default
        // app.one has its title set to "".
        if (app.title)
            a->set_title(*app.title);
        if (app.domain)
            a->set_domain(*app.domain);
        if (app.icon)
            a->set_icon(*app.icon);
    }
    return grpc::Status::OK;
}

namespace {
// Clients must present a certificate that chains to ca.crt, or the handshake fails. The name picks
// the server's own pair; badsrv is signed by bad-ca, so a client that trusts only ca.crt refuses
// it.
std::shared_ptr<grpc::ServerCredentials> serverCreds(const std::string& c, const std::string& name) {
    grpc::SslServerCredentialsOptions o(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    auto read = [](const std::string& p) { return kit::ShOut("cat " + p); };
    o.pem_root_certs = read(c + "/ca.crt");
    o.pem_key_cert_pairs.push_back({read(c + "/" + name + ".key"), read(c + "/" + name + ".crt")});
    return grpc::SslServerCredentials(o);
}
}  // namespace

Platform::Platform(const std::string& c, const std::string& root) {
    grpc::ServerBuilder sb;
    sb.AddListeningPort("unix:" + root + "/run/sys/qmb-apis.socket", serverCreds(c, "srv"));
    sb.RegisterService(&nm);
    sb.RegisterService(&pm);
    // The builder keeps pointers to nm and pm. They are declared before srv and therefore outlive
    // the server.
    srv = sb.BuildAndStart();
    if (!srv)
        throw std::runtime_error("fake platform did not start");
}

Platform::~Platform() {
    // A deadline of now cancels calls still under way instead of waiting for them to finish.
    srv->Shutdown(std::chrono::system_clock::now());
}

ClientDevice::ClientDevice(const std::string& c, const std::string& certName) {
    grpc::ServerBuilder sb;
    // Port 0 lets the system choose; the number is written to port when the server starts, so
    // url() is usable after construction.
    sb.AddListeningPort("127.0.0.1:0", serverCreds(c, certName), &port);
    // Both bases derive from grpc::Service, so the cast is needed to say which one is registered.
    sb.RegisterService(static_cast<ld::PermissionManager::Service*>(this));
    sb.RegisterService(static_cast<ld::NotificationService::Service*>(this));
    srv = sb.BuildAndStart();
    if (!srv)
        throw std::runtime_error("fake device did not start");
}

ClientDevice::~ClientDevice() {
    srv->Shutdown(std::chrono::system_clock::now());
}

grpc::Status ClientDevice::RequestAuthToken(grpc::ServerContext*, const ld::RequestAuthTokenRequest* req,
                                            ld::RequestAuthTokenResponse* rep) {
    std::lock_guard l(mu);
    tokenReqs.push_back(*req);
    rep->set_token("tok-42");
    return grpc::Status::OK;
}

// Appends to both lists under one lock, so equal indexes belong to the same call. A call without
// the token metadata adds an empty string to keep them aligned.
grpc::Status ClientDevice::Notify(grpc::ServerContext* ctx, const ld::NotifyRequest* req, ld::NotifyResponse*) {
    std::lock_guard l(mu);
    notifyBytes.push_back(req->SerializeAsString());
    auto it = ctx->client_metadata().find("qmb_dapi_auth_token");
    // Metadata values are not null-terminated, so the string is built from pointer and size.
    notifyTokens.push_back(it == ctx->client_metadata().end() ? "" : std::string(it->second.data(), it->second.size()));
    return grpc::Status::OK;
}

}  // namespace fakeplat
