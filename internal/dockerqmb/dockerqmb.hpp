#pragma once
// Which app owns each container bridge: the Docker Engine API over its Unix
// socket, asked for its container and network lists. Read-only; nothing is
// kept between calls.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace dockerqmb {

// The Engine API socket: DOCKER_SOCKET when set and not empty, else
// "/var/run/docker.sock".
std::string socketPath();

// The decoded body is read from at most this many bytes of the answer.
inline constexpr std::size_t kAnswerCap = 4 * 1024 * 1024;

struct containerSummary {
    std::string Id;
    std::vector<std::string> Names;
    std::string Image;
    std::map<std::string, std::string> Labels;
    std::string State;
    std::string Status;
    std::int64_t Created = 0;
};

struct networkSummary {
    std::string Id;
    std::string Name;
    std::map<std::string, std::string> Labels;
    std::map<std::string, std::string> Options;
};

struct BridgeAppInfo {
    std::string AppID;
    std::string Project;
    std::string Title;
    int ContainerCount = 0;
    int RunningCount = 0;
    std::string StatusText;
    std::int64_t CreatedAt = 0;

    bool operator==(const BridgeAppInfo&) const = default;
};

// The socket file exists.
bool Available();

// Bridge interface name -> the app behind it.
base::Result<std::map<std::string, BridgeAppInfo>> BuildBridgeMap(const base::ContextPtr& ctx);
base::Result<std::vector<containerSummary>> listContainers(const base::ContextPtr& ctx);
base::Result<std::vector<networkSummary>> listNetworks(const base::ContextPtr& ctx);
// One GET through the socket, the answer decoded from at most kAnswerCap bytes.
base::Result<base::Json> getJSON(const base::ContextPtr& ctx, const std::string& url);

using TimePoint = std::chrono::system_clock::time_point;

// "Up 3 hours (healthy)" -> when that container started; none for wordings
// without a count or with units above weeks.
std::optional<TimePoint> parseDockerStatusStart(std::string_view status, TimePoint now);
std::optional<TimePoint> parseDockerStatusStart(std::string_view status);
// Short local start-time texts: "今天 09:05", "昨天 23:10", "3月7日 09:05";
// empty when nothing is known.
std::string FormatDockerStatus(std::string_view status, TimePoint now);
std::string FormatDockerStatus(std::string_view status);
std::string FormatContainerCreated(std::int64_t unixSeconds, TimePoint now);
std::string FormatContainerCreated(std::int64_t unixSeconds);
std::string shortTimeText(TimePoint t, TimePoint now);

}  // namespace dockerqmb
