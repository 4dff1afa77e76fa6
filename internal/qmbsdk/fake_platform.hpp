#pragma once
// A fake platform for the tests: certificates made with openssl, the API
// server on a Unix socket with mutual TLS, a plain gateway and a client device.
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common.grpc.pb.h"
#include "kit/kit.hpp"
#include "localdevice.grpc.pb.h"
#include "sys.grpc.pb.h"

namespace fakeplat {

// Makes ca, bad-ca, srv (localhost, by ca), badsrv (by bad-ca) and the app
// identities app-rsa1 (PKCS#1), app-rsa8 (PKCS#8 RSA), app-ed (Ed25519).
void MakeCerts(const std::string& dir);
// Lays out root/run/certs with the CA and the app identity named kind.
void InstallCerts(const std::string& certDir, const std::string& root, const std::string& kind);

struct Behaviour {
    std::mutex mu;
    grpc::Status statusErr = grpc::Status::OK;
    grpc::Status connErr = grpc::Status::OK;
    int wired = 3, wireless = 1, connectivity = 3;
    bool withAP = true;
    std::string nmcliOut;
    std::vector<std::vector<std::string>> nmcliCalls;
    std::vector<std::string> uids{"1000"};
    std::atomic<int> calls{0};
    // The rows of the installed-app list; an unset field is left out.
    struct App {
        std::string appid;
        std::optional<std::string> title, domain, icon;
    };
    std::vector<App> apps{{"app.one", ""}, {"app.two", "Two", "two.local"}, {"app.two", "Two again"}};
    grpc::Status appsErr = grpc::Status::OK;
};

class NetworkManager final : public cloud::mossfox::apis::sys::NetworkManager::Service {
public:
    explicit NetworkManager(Behaviour& b) : b(b) {}
    grpc::Status Status(grpc::ServerContext*, const cloud::mossfox::apis::sys::Empty*,
                        cloud::mossfox::apis::sys::NetworkDeviceStatusInfo* rep) override;
    grpc::Status GetConnectivity(grpc::ServerContext*, const cloud::mossfox::apis::sys::Empty*,
                                 cloud::mossfox::apis::sys::GetConnectivityReply* rep) override;
    grpc::Status NmcliCall(grpc::ServerContext*, const cloud::mossfox::apis::sys::NmcliCallRequest* req,
                           cloud::mossfox::apis::sys::NmcliCallReply* rep) override;
    Behaviour& b;
};

class PackageManager final : public cloud::mossfox::apis::sys::PackageManager::Service {
public:
    explicit PackageManager(Behaviour& b) : b(b) {}
    grpc::Status QueryApplication(grpc::ServerContext*, const cloud::mossfox::apis::sys::QueryApplicationRequest*,
                                  cloud::mossfox::apis::sys::QueryApplicationResponse* rep) override;
    Behaviour& b;
};

class Users final : public cloud::mossfox::apis::common::UserManager::Service,
                    public cloud::mossfox::apis::common::EndDeviceService::Service {};

// The platform API on root/run/sys/qmb-apis.socket.
class Platform {
public:
    Platform(const std::string& certDir, const std::string& root);
    ~Platform();
    Behaviour b;

private:
    NetworkManager nm{b};
    PackageManager pm{b};
    std::unique_ptr<grpc::Server> srv;
};

// A client device on 127.0.0.1 with the certificate srv or badsrv.
class ClientDevice final : public cloud::mossfox::apis::localdevice::PermissionManager::Service,
                           public cloud::mossfox::apis::localdevice::NotificationService::Service {
public:
    ClientDevice(const std::string& certDir, const std::string& certName);
    ~ClientDevice();
    grpc::Status RequestAuthToken(grpc::ServerContext*,
                                  const cloud::mossfox::apis::localdevice::RequestAuthTokenRequest* req,
                                  cloud::mossfox::apis::localdevice::RequestAuthTokenResponse* rep) override;
    grpc::Status Notify(grpc::ServerContext* ctx, const cloud::mossfox::apis::localdevice::NotifyRequest* req,
                        cloud::mossfox::apis::localdevice::NotifyResponse*) override;
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port) + "/api"; }

    std::mutex mu;
    std::vector<cloud::mossfox::apis::localdevice::RequestAuthTokenRequest> tokenReqs;
    std::vector<std::string> notifyBytes;
    std::vector<std::string> notifyTokens;
    int port = 0;

private:
    std::unique_ptr<grpc::Server> srv;
};

}  // namespace fakeplat
