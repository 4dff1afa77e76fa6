#pragma once
// The server's start-up configuration: built-in defaults, then environment
// variables (DefaultConfig), then an optional JSON file (LoadConfig + Apply),
// checked by Validate before anything starts.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace probe {

// One website to probe.
struct SiteTarget {
    std::string Name;
    std::string URL;

    bool operator==(const SiteTarget&) const = default;
};

// {"name": ..., "url": ...}
base::Json ToJSON(const SiteTarget& t);

using Duration = std::chrono::nanoseconds;

struct Config {
    std::string Port;
    std::vector<SiteTarget> DomesticSites;
    std::vector<SiteTarget> GlobalSites;
    std::vector<std::string> STUNServers;  // host:port
    Duration HTTPTimeout{};
    Duration NATTimeout{};
    Duration RefreshInterval{};
    std::string PublicIPv4Endpoint;
    std::string PublicIPv6Endpoint;
    std::string DataDir;
    Duration BroadbandDuration{};
    bool BroadbandDomesticOnly = false;
    int64_t BroadbandStreams = 0;
    Duration LocalTransferDuration{};
    int64_t LocalTransferPayloadMB = 0;

    // The first failed check, in a fixed order, or success.
    base::Status Validate() const;

    bool operator==(const Config&) const = default;
};

// Built-in defaults, each overridden by its environment variable when that
// holds a usable value.
Config DefaultConfig();

// The keys present in the configuration file; an absent key (or a JSON null)
// stays empty. Integer keys hold seconds or plain counts as written.
struct FileConfig {
    std::optional<std::string> Port;
    std::optional<int64_t> RefreshIntervalSec;
    std::optional<int64_t> HTTPTimeoutSec;
    std::optional<int64_t> NATTimeoutSec;
    std::optional<std::string> PublicIPv4Endpoint;
    std::optional<std::string> PublicIPv6Endpoint;
    std::optional<std::string> DataDir;
    std::optional<int64_t> BroadbandTestSec;
    std::optional<bool> BroadbandDomesticOnly;
    std::optional<int64_t> BroadbandStreams;
    std::optional<int64_t> LocalTransferTestSec;
    std::optional<int64_t> LocalTransferPayloadMB;

    // Copies the usable values into cfg. A bad non-empty port is returned
    // before anything is copied, so it discards the whole file.
    base::Status Apply(Config& cfg) const;

    bool operator==(const FileConfig&) const = default;
};

// Reads path whole and decodes it as one JSON object. A value of the wrong
// JSON type for its key is a decode error; unknown keys are ignored.
base::Result<FileConfig> LoadConfig(const std::string& path);

// Non-empty, one leading ":" allowed, then a decimal integer in 1..65535.
base::Status validatePort(std::string_view port);

// The listen address for Port: ":" in front unless it already has one.
std::string ListenAddress(const Config& cfg);

}  // namespace probe
