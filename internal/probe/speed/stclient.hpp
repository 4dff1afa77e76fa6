#pragma once
// A small client of the speed-test server network over its public HTTP
// protocol: server lists (JSON, with the static XML list behind it), one
// server by id, latency and jitter, and download and upload over several
// parallel connections. The README ("Speed-test network") describes the wire.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace probe::speedtest {

// Where the network's server list lives (scheme, host and optional port, no
// trailing slash). Environment override: SPEEDTEST_API_URL.
std::string apiBase();
// Replaces it for the rest of the process (tests).
void setAPIBase(const std::string& base);

// One server of the network as its list names it, and what the client
// measured of it.
struct Server {
    std::string id;
    std::string name;
    std::string sponsor;
    std::string country;
    std::string cc;
    std::string lat;  // degrees as text, as listed
    std::string lon;
    std::string host;  // "host:port" as listed
    std::string url;   // the upload address as listed (".../upload.php")
    double distanceKm = 0;

    std::chrono::nanoseconds latency{0};
    std::chrono::nanoseconds jitter{0};
    double dlSpeed = 0;  // bytes per second, the client's final rate
    double ulSpeed = 0;
};

// Rates reach the callback in bytes per second.
using RateFunc = std::function<void(double bytesPerSecond)>;

struct Settings {
    // Asks the list for servers matching this text.
    std::string keyword;
    // Orders the list by distance from this point instead of this host.
    std::optional<double> latitude;
    std::optional<double> longitude;
};

class Client {
public:
    explicit Client(Settings s = {});

    void SetCaptureTime(std::chrono::milliseconds d) { captureTime_ = d; }
    void SetRateCapturePeriod(std::chrono::milliseconds d) { period_ = d; }
    void SetConnections(int n);
    int connections() const { return connections_; }
    // An empty function removes the callback.
    void SetRateCallback(RateFunc f);

    // The list by keyword, by distance from the set location, or as the
    // network orders it for this host.
    base::Result<std::vector<Server>> FetchServers(const base::ContextPtr& ctx) const;
    base::Result<Server> FetchServerByID(const base::ContextPtr& ctx, const std::string& id) const;

    // Sets latency and jitter; both stay as they were on failure.
    base::Status PingTest(const base::ContextPtr& ctx, Server& s) const;
    // Each moves data for the capture time and sets the direction's final rate.
    base::Status DownloadTest(const base::ContextPtr& ctx, Server& s);
    base::Status UploadTest(const base::ContextPtr& ctx, Server& s);

private:
    base::Status transfer(const base::ContextPtr& ctx, const Server& s, bool upload, double& finalRate);
    void report(double rate);

    Settings settings_;
    std::chrono::milliseconds captureTime_{15000};
    std::chrono::milliseconds period_{250};
    int connections_ = 8;
    std::mutex cbMu_;
    RateFunc rateCb_;
};

// The <server .../> elements of an XML server list, attributes decoded; at
// most `max` of them, those without an id or an http(s) url left out.
std::vector<Server> parseServerXML(std::string_view xml, std::size_t max);

// Great-circle distance in km.
double distanceKm(double lat1, double lon1, double lat2, double lon2);

}  // namespace probe::speedtest
