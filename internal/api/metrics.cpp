/*
 * Writes the status summary as a Prometheus text page and answers it over HTTP. metricsText builds
 * the page from top to bottom in one string: the ready value, the headers of the four target
 * families, the samples of the domestic and then the global targets, the NAT value and last the
 * failed writes. Each target goes through writeTargetMetrics, which passes its name through
 * escapeLabel. handleMetrics supplies the summary and the write counts and adds the content type.
 */
#include "api/metrics.hpp"

#include <fmt/format.h>

#include <cmath>

#include "api/handler.hpp"

namespace api {

namespace {

void appendUTF8Replacement(std::string& out) {
    out += "\xEF\xBF\xBD";
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is broken.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    // Continuation bytes (0x80 to 0xBF) cannot start a sequence, and 0xC0 and 0xC1 could only
    // start overlong ones, so they all give 0. Lead bytes from 0xF5 up would pass U+10FFFF and are
    // refused below.
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    // The length is checked here, before the loop reads s[i + k].
    if (len == 0 || c >= 0xF5 || i + len > s.size())
        return 0;
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. For E7 99 BE, cp goes from 0x7 to 0x1D9 to 0x767E.
    std::uint32_t cp = c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, such as E0 80 80, which decodes to 0, and the surrogates. Two bytes
    // need no such check, as a lead of 0xC2 or more gives at least 0x80.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

// The help text goes in unescaped, so it must hold no newline or backslash.
void appendFamily(std::string& out, std::string_view name, std::string_view help, std::string_view type = "gauge") {
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// Two decimals as a scraper reads them; non-finite values in their
// exposition spelling rather than the C library's "nan" and "inf".
std::string fixed2(double v) {
    if (std::isnan(v))
        return "NaN";
    if (std::isinf(v))
        return v > 0 ? "+Inf" : "-Inf";
    return fmt::format("{:.2f}", v);
}

// Each name serves both the family's header and its samples, which a scraper matches by name.
constexpr std::string_view kReady = "vantoro_ready";
constexpr std::string_view kLatency = "vantoro_target_latency_ms";
constexpr std::string_view kUp = "vantoro_target_up";
constexpr std::string_view kLoss = "vantoro_target_loss_pct";
constexpr std::string_view kTLS = "vantoro_tls_days_remaining";
constexpr std::string_view kNAT = "vantoro_nat_reachable";
constexpr std::string_view kWriteFailures = "vantoro_data_write_failures_total";

}  // namespace

std::string escapeLabel(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        // Unsigned, because with a signed char the bytes from 0x80 up would be negative and pass
        // for ASCII.
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '\\':
                    out += "\\\\";
                    break;
                case '"':
                    out += "\\\"";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                default:
                    out.push_back(static_cast<char>(c));
            }
            ++i;
            continue;
        }
        std::size_t len = utf8SequenceLength(s, i);
        // Only one byte is given up, so reading resumes at the very next one: E4 B8 at the end of
        // a name becomes two replacement characters.
        if (len == 0) {
            appendUTF8Replacement(out);
            ++i;
            continue;
        }
        out.append(s.substr(i, len));
        i += len;
    }
    return out;
}

// The scope is put in unescaped, so callers must pass plain text such as "domestic". In the
// formats, doubled braces stand for literal ones, which gives name{labels} value.
void writeTargetMetrics(std::string& out, std::string_view scope, const probe::TargetResult& t) {
    std::string labels = fmt::format("scope=\"{}\",target=\"{}\"", scope, escapeLabel(t.Name));
    auto it = std::back_inserter(out);
    fmt::format_to(it, "{}{{{}}} {}\n", kLatency, labels, t.LatencyMS);
    fmt::format_to(it, "{}{{{}}} {}\n", kUp, labels, t.Status == "ok" ? 1 : 0);
    fmt::format_to(it, "{}{{{}}} {}\n", kLoss, labels, fixed2(t.PacketLossPct));
    // Zero and negative days give no line, so the series is absent and does not read 0.
    if (t.TLSDaysLeft >= 1)
        fmt::format_to(it, "{}{{{}}} {}\n", kTLS, labels, t.TLSDaysLeft);
}

std::string metricsText(const probe::Summary& s, const writeFailureCounts& writeFailures) {
    std::string out;
    appendFamily(out, kReady, "Whether the service has completed first probe");
    fmt::format_to(std::back_inserter(out), "{} {}\n", kReady, s.Ready ? 1 : 0);

    // These four headers come ahead of all samples, because the samples are grouped by target and
    // so alternate between the families.
    appendFamily(out, kLatency, "Latency per target in ms");
    appendFamily(out, kUp, "Whether a target is up (1) or down (0)");
    appendFamily(out, kLoss, "Packet loss percentage per target");
    appendFamily(out, kTLS, "Days remaining on TLS certificate");
    // Lists that were never probed are absent and give no lines.
    const auto& web = s.WebsiteConnectivity;
    if (web.Domestic)
        for (const auto& t : *web.Domestic)
            writeTargetMetrics(out, "domestic", t);
    if (web.Global)
        for (const auto& t : *web.Global)
            writeTargetMetrics(out, "global", t);

    appendFamily(out, kNAT, "STUN reachability");
    fmt::format_to(std::back_inserter(out), "{} {}\n", kNAT, s.NetworkInfo.NAT.Reachable ? 1 : 0);

    // Without counts the family is left out, its header included.
    if (!writeFailures.empty()) {
        appendFamily(out, kWriteFailures, "Writes of a data file that failed since start", "counter");
        for (const auto& [file, n] : writeFailures)
            fmt::format_to(std::back_inserter(out), "{}{{file=\"{}\"}} {}\n", kWriteFailures, escapeLabel(file), n);
    }
    return out;
}

// Any method is answered: a scrape only reads the cached snapshot.
void Handler::handleMetrics(httpd::Request&, httpd::ResponseWriter& w) {
    std::string body = metricsText(service->GetSummary(), writes_.counts());
    w.Header().set(httpd::Field::content_type, "text/plain; version=0.0.4");
    w.WriteHeader(200);
    // A client that went away is no concern of ours.
    (void)w.Write(body);
}

}  // namespace api
