/*
 * Asks the Docker Engine for its networks and containers and joins the two lists into a map from
 * bridge interface to app. BuildBridgeMap drives it: each list comes through getJSON over a shared
 * client and is decoded entry by entry, and the first failure ends the build. Containers are first
 * summed up per compose project, then each network with a bridge name takes the summary of its
 * project. The lower half turns a status text or a creation time into a short local time, which
 * depends on the process's time zone.
 */
#include "dockerqmb/dockerqmb.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include "base/httpclient.hpp"
#include "base/strings.hpp"

namespace dockerqmb {
namespace {

// The connection goes to the Unix socket, so "docker" only fills the host place of the URL.
// all=true brings in stopped containers, which ContainerCount would otherwise miss.
constexpr std::string_view kContainersURL = "http://docker/containers/json?all=true";
constexpr std::string_view kNetworksURL = "http://docker/networks";

// One client for the process per socket path (one in practice), reusing
// idle connections to the socket.
httpc::Client& client() {
    // The lock covers both the lookup and the making of a client. The returned reference is used
    // after it is released, which holds because entries are never erased and each client sits
    // behind its own pointer.
    static std::mutex mu;
    static std::map<std::string, std::unique_ptr<httpc::Client>> clients;
    std::lock_guard lk(mu);
    std::string path = socketPath();
    auto& c = clients[path];
    if (!c) {
        httpc::ClientOptions o;
        o.unixSocket = path;
        o.connectTimeout = std::chrono::seconds(1);
        o.timeout = std::chrono::seconds(3);
        o.proxyFromEnvironment = false;
        o.maxRedirects = 0;
        c = std::make_unique<httpc::Client>(o);
    }
    return *c;
}

std::string reasonPhrase(int status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 409:
            return "Conflict";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "";
    }
}

// Reads a member that may be absent or null; any other type, or a number the
// target cannot hold (a fraction or a wrapped time), is a decode error.
template <typename T>
base::Status readMember(const base::Json& j, const char* key, T& out) {
    const base::Json* v = base::Member(j, key);
    // The message dereferences v, so this counts on a failed read being reported only for a member
    // that is there.
    if (base::JSONReadFailed(base::ReadJSON(v, out)))
        return base::Error(fmt::format("json: cannot decode {} into {}", base::JSONTypeName(*v), key));
    return {};
}

// A map's null members are passed over; another member that is no text is
// named in the error.
base::Status readStringMap(const base::Json& j, const char* key, std::map<std::string, std::string>& out) {
    const base::Json* bad = nullptr;
    if (base::JSONReadFailed(base::ReadJSON(base::Member(j, key), out, &bad)))
        return base::Error(fmt::format("json: cannot decode {} into {}", base::JSONTypeName(*bad), key));
    return {};
}

base::Status needList(const base::Json& j) {
    if (!j.is_array() && !j.is_null())
        return base::Error(fmt::format("json: cannot decode {} into a list", base::JSONTypeName(j)));
    return {};
}

// A missing label and an empty one both come out as "", so callers need one test for the two.
std::string label(const std::map<std::string, std::string>& m, const char* key) {
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

std::tm localTm(TimePoint t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return tm;
}

}  // namespace

// Read from the environment at each call, so client() follows a changed DOCKER_SOCKET to a client
// for the new path.
std::string socketPath() {
    const char* v = std::getenv("DOCKER_SOCKET");
    return v && *v ? std::string(v) : std::string("/var/run/docker.sock");
}

// Tells only that something is at the path; a daemon that no longer listens there still passes,
// and fails later in getJSON.
bool Available() {
    struct stat st {};
    return ::stat(socketPath().c_str(), &st) == 0;
}

base::Result<base::Json> getJSON(const base::ContextPtr& ctx, const std::string& url) {
    httpc::Request req;
    req.url = url;
    req.maxBodyBytes = kAnswerCap;
    auto resp = client().Do(ctx, req);
    if (!resp.ok())
        return resp.error();
    // Only 400 and up is an error here; a lower status goes on to have its body decoded.
    if (resp->status >= 400) {
        std::string line = std::to_string(resp->status);
        if (auto reason = reasonPhrase(resp->status); !reason.empty())
            line += " " + reason;
        return base::Error(fmt::format("docker API {}: {}", url, line));
    }
    return base::DecodeFirstJSON(resp->body);
}

base::Result<std::vector<containerSummary>> listContainers(const base::ContextPtr& ctx) {
    auto j = getJSON(ctx, std::string(kContainersURL));
    if (!j.ok())
        return j.error();
    if (auto st = needList(*j); !st.ok())
        return st.error();
    std::vector<containerSummary> out;
    if (j->is_null())
        return out;
    for (const auto& e : *j) {
        if (!e.is_object())
            return base::Error(fmt::format("json: cannot decode {} into a container", base::JSONTypeName(e)));
        containerSummary c;
        // The braced list runs all the reads, left to right, before the loop looks at the first
        // result. With several bad members the error names the first in this order.
        for (auto st : {readMember(e, "Id", c.Id), readMember(e, "Names", c.Names), readMember(e, "Image", c.Image),
                        readStringMap(e, "Labels", c.Labels), readMember(e, "State", c.State),
                        readMember(e, "Status", c.Status), readMember(e, "Created", c.Created)})
            if (!st.ok())
                return st.error();
        out.push_back(std::move(c));
    }
    return out;
}

base::Result<std::vector<networkSummary>> listNetworks(const base::ContextPtr& ctx) {
    auto j = getJSON(ctx, std::string(kNetworksURL));
    if (!j.ok())
        return j.error();
    if (auto st = needList(*j); !st.ok())
        return st.error();
    std::vector<networkSummary> out;
    if (j->is_null())
        return out;
    for (const auto& e : *j) {
        if (!e.is_object())
            return base::Error(fmt::format("json: cannot decode {} into a network", base::JSONTypeName(e)));
        networkSummary n;
        for (auto st : {readMember(e, "Id", n.Id), readMember(e, "Name", n.Name), readStringMap(e, "Labels", n.Labels),
                        readStringMap(e, "Options", n.Options)})
            if (!st.ok())
                return st.error();
        out.push_back(std::move(n));
    }
    return out;
}

base::Result<std::map<std::string, BridgeAppInfo>> BuildBridgeMap(const base::ContextPtr& ctx) {
    if (!Available())
        return base::Error("docker socket not mounted");
    auto networks = listNetworks(ctx);
    if (!networks.ok())
        return base::wrap("list networks", networks.error());
    auto containers = listContainers(ctx);
    if (!containers.ok())
        return base::wrap("list containers", containers.error());

    auto now = std::chrono::system_clock::now();
    std::map<std::string, BridgeAppInfo> projects;
    for (const auto& c : *containers) {
        std::string project = label(c.Labels, "com.docker.compose.project");
        std::string appID = label(c.Labels, "qmbapp.app-id");
        // Both labels are required, so projects never holds an empty key or an entry without an
        // app.
        if (project.empty() || appID.empty())
            continue;
        BridgeAppInfo& info = projects[project];
        // An empty AppID marks an entry just made by the lookup above. The first container listed
        // names the app for the whole project; later ones with another ID do not change it.
        if (info.AppID.empty()) {
            info.AppID = appID;
            info.Title = appID;
            info.Project = project;
        }
        info.ContainerCount++;
        if (c.State == "running") {
            info.RunningCount++;
            // The first running container that yields a text sets it. "Up About an hour" has no
            // count, so there the text comes from that container's creation time.
            if (info.StatusText.empty()) {
                info.StatusText = FormatDockerStatus(c.Status, now);
                if (info.StatusText.empty() && c.Created > 0)
                    info.StatusText = FormatContainerCreated(c.Created, now);
            }
        }
        // Keeps the earliest creation time, with 0 standing for none yet: 500, 300, 400 leaves
        // 300. Without the zero test no positive time would ever replace the start value.
        if (c.Created > 0 && (info.CreatedAt == 0 || info.CreatedAt > c.Created))
            info.CreatedAt = c.Created;
    }

    std::map<std::string, BridgeAppInfo> out;
    for (const auto& n : *networks) {
        std::string bridge = label(n.Options, "com.docker.network.bridge.name");
        if (bridge.empty())
            continue;
        std::string project = label(n.Labels, "com.docker.compose.project");
        BridgeAppInfo info;
        if (auto it = projects.find(project); it != projects.end())
            info = it->second;
        // Still empty when no app was found; the network's own project label is then kept, with
        // zero counts. A network without that label looks up "", which is never a key, and keeps
        // the defaults.
        if (info.Project.empty())
            info.Project = project;
        // Of two networks with the same bridge name, the later one stays in the map.
        out[bridge] = std::move(info);
    }
    return out;
}

// For "Up 3 hours (healthy)" the count is "3" and the unit "hours (healthy)", cut to "hours", so
// the start is now minus 3 * 3600 = 10800 seconds. The result is only as exact as the rounded
// text.
std::optional<TimePoint> parseDockerStatusStart(std::string_view status, TimePoint now) {
    status = base::TrimSpace(status);
    if (status.substr(0, 3) != "Up ")
        return std::nullopt;
    std::string_view rest = status.substr(3);
    auto sp = rest.find(' ');
    if (sp == std::string_view::npos)
        return std::nullopt;
    std::string_view count = rest.substr(0, sp);
    std::string unit(base::TrimSpace(rest.substr(sp + 1)));
    // Two blanks after "Up" make the count empty. Nine digits at most keep n below 1000000000 as
    // it builds up.
    if (count.empty() || count.size() > 9)
        return std::nullopt;
    std::int64_t n = 0;
    for (char ch : count) {
        if (ch < '0' || ch > '9')
            return std::nullopt;
        n = n * 10 + (ch - '0');
    }
    if (n <= 0)
        return std::nullopt;
    unit = base::ToLowerASCII(unit);
    if (auto cut = unit.find_first_of(" ("); cut != std::string::npos)
        unit.resize(cut);
    std::int64_t secs = 0;
    if (unit == "second" || unit == "seconds")
        secs = 1;
    else if (unit == "minute" || unit == "minutes")
        secs = 60;
    else if (unit == "hour" || unit == "hours")
        secs = 3600;
    else if (unit == "day" || unit == "days")
        secs = 24 * 3600;
    else if (unit == "week" || unit == "weeks")
        secs = 168 * 3600;
    else
        return std::nullopt;
    return now - std::chrono::seconds(n * secs);
}

std::optional<TimePoint> parseDockerStatusStart(std::string_view status) {
    return parseDockerStatusStart(status, std::chrono::system_clock::now());
}

// Today and yesterday are calendar days in local time, not spans of 24 hours: at 02:30, a start
// three hours back is yesterday's 23:30. Other days get month and day without the year.
std::string shortTimeText(TimePoint t, TimePoint now) {
    std::tm at = localTm(t);
    std::tm today = localTm(now);
    std::tm yesterday = today;
    // On the first of a month this gives day 0, which mktime turns into the last day of the month
    // before: 1 January 2026 becomes 31 December 2025. Only the normalised fields are used, not
    // the return value.
    yesterday.tm_mday -= 1;
    yesterday.tm_hour = 12;  // away from any daylight-saving edge
    yesterday.tm_isdst = -1;
    std::mktime(&yesterday);
    auto hm = fmt::format("{:02}:{:02}", at.tm_hour, at.tm_min);
    auto sameDay = [&](const std::tm& d) {
        return at.tm_year == d.tm_year && at.tm_mon == d.tm_mon && at.tm_mday == d.tm_mday;
    };
    if (sameDay(today))
        return "今天 " + hm;
    if (sameDay(yesterday))
        return "昨天 " + hm;
    return fmt::format("{}月{}日 {}", at.tm_mon + 1, at.tm_mday, hm);
}

std::string FormatDockerStatus(std::string_view status, TimePoint now) {
    auto start = parseDockerStatusStart(status, now);
    if (!start)
        return {};
    return shortTimeText(*start, now);
}

std::string FormatDockerStatus(std::string_view status) {
    return FormatDockerStatus(status, std::chrono::system_clock::now());
}

// Zero is what containerSummary starts with before Created is read, so it means unknown here, not
// 1970.
std::string FormatContainerCreated(std::int64_t unixSeconds, TimePoint now) {
    if (unixSeconds <= 0)
        return {};
    return shortTimeText(std::chrono::system_clock::from_time_t(static_cast<std::time_t>(unixSeconds)), now);
}

std::string FormatContainerCreated(std::int64_t unixSeconds) {
    return FormatContainerCreated(unixSeconds, std::chrono::system_clock::now());
}

}  // namespace dockerqmb
