#pragma once
// The cached status snapshot as Prometheus text (exposition format 0.0.4).
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "probe/core/types.hpp"

namespace api {

// Escapes a label value: backslash, double quote and newline. Broken UTF-8
// becomes U+FFFD, since one bad byte would make a scraper drop the whole page.
std::string escapeLabel(std::string_view s);

// Appends the latency, up, loss and (when known) TLS lines of one target.
void writeTargetMetrics(std::string& out, std::string_view scope, const probe::TargetResult& t);

// The data files with their failed writes since start.
using writeFailureCounts = std::vector<std::pair<std::string, std::uint64_t>>;

// The whole page for one summary and, when given, the failed writes of each
// data file; every line ends with a newline.
std::string metricsText(const probe::Summary& s, const writeFailureCounts& writeFailures = {});

}  // namespace api
