#pragma once
// The server's way into the home-server platform's local API: gRPC over the
// platform's Unix socket with mutual TLS from the app's certificate files.
// Outside the platform the files are missing and every operation fails with
// a short error.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace grpc {
class Channel;
}

namespace qmbsdk {

struct WifiInfo {
    std::string SSID;
    std::string BSSID;
    std::int32_t Signal = 0;
    std::int32_t Frequency = 0;
    bool Security = false;
    bool Connected = false;
};

struct NetStatus {
    bool HasInternet = false;
    std::string WiredStatus;
    std::string WirelessStatus;
    std::int64_t LinkSpeedBps = 0;
    WifiInfo Wifi;
    std::string Connectivity;
};

struct AppInfo {
    std::string AppID;
    std::string Title;
    std::string Domain;
    std::string Icon;
};

struct NMDevice {
    std::string Device;
    std::string Type;
    std::string State;
    std::string Connection;
};

struct Device {
    std::string ID;
    std::string Name;
    std::string Model;
    std::string RemarkName;
    bool IsOnline = false;
    std::string DeviceAPIURL;
};

struct IPv6RenewNIC {
    std::string device;
    std::string type;
    std::string state;
    std::string connection;
};
base::Json toJSON(const IPv6RenewNIC& n);

struct IPv6RenewResult {
    bool ok = false;
    std::string device;
    std::string output;
    std::string error;
};
base::Json toJSON(const IPv6RenewResult& r);

// Where the platform mounts its files; tests point it at a directory of their own.
extern std::string rootDir;  // "/qmbapp"
std::string socketPath();
std::string caCertPath();
std::string appCertPath();
std::string appKeyPath();

// Both the API socket and the app certificate exist.
bool Available();
bool GatewayAvailable();

using Clock = std::chrono::steady_clock;
// How long a failed dial is answered from memory, and the clock that measures it.
extern Clock::duration dialBackoff;  // 30 s
extern std::function<Clock::time_point()> now;

base::Result<std::shared_ptr<grpc::Channel>> dial();
void markStale();
bool isConnectionError(const std::vector<std::string>& texts);

base::Result<NetStatus> FetchNetworkStatus(const base::ContextPtr& ctx);
base::Result<std::map<std::string, AppInfo>> ListApps(const base::ContextPtr& ctx);
base::Result<std::string> nmcliCall(const base::ContextPtr& ctx, const std::vector<std::string>& args,
                                    Clock::duration limit);
base::Result<std::vector<NMDevice>> ListReapplicableNICs(const base::ContextPtr& ctx);
// The rows of terse nmcli output that IPv6 renewal may act on.
std::vector<NMDevice> parseReapplicable(std::string_view out);
base::Result<std::string> ReapplyNIC(const base::ContextPtr& ctx, std::string_view name);
std::vector<std::string> splitNmcliTerse(std::string_view line);

std::string deviceStatusName(std::int64_t v);
std::string connectivityName(std::int64_t v);

base::Result<std::vector<Device>> ListDevices(const base::ContextPtr& ctx);
base::Status NotifyDevice(const base::ContextPtr& ctx, const std::string& url, const std::string& title,
                          const std::string& body, const std::string& deeplink);

void appendVarint(std::string& out, std::uint64_t v);
void appendProtoString(std::string& out, unsigned char tag, std::string_view s);

// The Notify request, encoded by hand.
struct notifyRequest {
    std::string Title;
    std::string Body;
    std::string DeeplinkURL;
    void Reset();
    std::string String() const;
    void ProtoMessage() const {}
    std::string Marshal() const;
    base::Status Unmarshal(std::string_view data);
};

struct notifyResponse {
    void Reset() {}
    std::string String() const { return {}; }
    void ProtoMessage() const {}
    std::string Marshal() const { return {}; }
    base::Status Unmarshal(std::string_view) { return {}; }
};

}  // namespace qmbsdk
