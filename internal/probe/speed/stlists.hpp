#pragma once
// Public lists of mainland speed-test servers, one CSV file per carrier, read
// from several mirrors at once, and the shortlist of the candidates whose
// host answers a TCP connect fastest.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/httpclient.hpp"

namespace probe {

// One server candidate of the speed-test network.
struct domesticSpeedtestCandidate {
    std::string id;
    std::string isp;  // "联通", "电信" or "移动"
    std::string city;
    std::string host;
    std::string port;
    std::string supplier;
};

// One list file and the carrier of every server in it.
struct domesticSpeedtestSource {
    std::string file;
    std::string isp;
};
// Unicom, Telecom, Mobile: the order of fetching and of the shortlist.
const std::vector<domesticSpeedtestSource>& domesticSpeedtestSources();

// The mirror base addresses (BROADBAND_CSV_MIRRORS, comma-separated, replaces
// the whole list); a file's address is base + "/" + file.
std::vector<std::string> domesticSpeedtestMirrors();
// Replaces them for the rest of the process (tests).
void setDomesticSpeedtestMirrors(std::vector<std::string> bases);

// The limits of the list fetch and the connect test; tests shorten them.
struct domesticListLimits {
    std::chrono::milliseconds perFile{12000};
    std::chrono::milliseconds perRequest{8000};
    std::chrono::milliseconds connect{3000};
    std::size_t maxBodyBytes = 8 << 20;
    // A row longer or wider than this is skipped unread; a list keeps at
    // most maxRows candidates.
    std::size_t maxRowBytes = 8 << 10;
    std::size_t maxRowCells = 64;
    std::size_t maxRows = 2000;
};
domesticListLimits domesticSpeedtestLimits();
void setDomesticSpeedtestLimits(const domesticListLimits& l);

// Column indexes of a list file.
struct csvColumns {
    int id = 0;
    int country = 2;
    int city = 3;
    int host = 5;
    int port = 6;
    int supplier = 7;
};
csvColumns defaultCSVColumns();
// ok when at least three header cells were recognised.
std::pair<csvColumns, bool> detectCSVColumns(const std::vector<std::string>& header);

using csvRows = std::vector<std::vector<std::string>>;
// Comma-separated rows with double-quote quoting; rows may differ in length,
// empty lines are skipped. A quote out of place is an error naming the line.
base::Result<csvRows> readCSV(std::string_view text);
// The mainland rows as candidates of carrier isp.
std::vector<domesticSpeedtestCandidate> parseDomesticCSV(const csvRows& rows, const std::string& isp);

// Reads one list as it arrives and keeps its mainland rows as candidates:
// only the row under way is held, and of it only the cells of the columns
// in use, within the row and list bounds of the limits.
class domesticCSVReader {
public:
    domesticCSVReader(std::string isp, const domesticListLimits& limits);
    ~domesticCSVReader();
    domesticCSVReader(const domesticCSVReader&) = delete;
    domesticCSVReader& operator=(const domesticCSVReader&) = delete;
    // The next piece of the text; false once it is not CSV (the rest need
    // not be read).
    bool feed(std::string_view piece);
    // The end of the text: the last row, and the error of a text that is
    // not CSV ("parse error on line N: ...").
    base::Status finish();
    std::vector<domesticSpeedtestCandidate> take();

    struct Rows;

private:
    void endRow();
    std::unique_ptr<Rows> rows_;
    std::size_t maxRowBytes_;
    std::string row_;  // the raw text of the row under way
    bool inQuote_ = false, oversized_ = false, first_ = true;
    int line_ = 1, rowLine_ = 1;
    std::optional<base::Error> err_;
};

// The options of the client that reads the lists: 8 s per exchange, the
// proxy from the environment.
httpc::ClientOptions domesticListClientOptions();

// The three files in table order, merged; each id once (the first wins).
// The lists are read through lists, whose exchanges may outlive the call.
std::vector<domesticSpeedtestCandidate> fetchDomesticSpeedtestCandidates(const base::ContextPtr& ctx,
                                                                         httpc::Client& lists);
// One file from every mirror at once; the first usable answer wins.
std::vector<domesticSpeedtestCandidate> fetchDomesticSpeedtestCSV(const base::ContextPtr& ctx, httpc::Client& lists,
                                                                  const std::string& file, const std::string& isp);

// Stands for "no connect".
constexpr std::chrono::nanoseconds kUnreachable = std::chrono::hours(24);
// Per carrier (table order) the k candidates with the fastest connect; k
// below 1 means 2. Only the first 24 of each carrier are tested.
std::vector<domesticSpeedtestCandidate> nearestDomesticSpeedtestCandidates(
    const base::ContextPtr& ctx, const std::vector<domesticSpeedtestCandidate>& candidates, int k);
// Connect time per candidate id, at most 8 tests at once.
std::map<std::string, std::chrono::nanoseconds> concurrentPingCandidates(
    const base::ContextPtr& ctx, const std::vector<domesticSpeedtestCandidate>& candidates);
// Time of one TCP connect to the candidate's host (port 8080 when none),
// name lookup included; kUnreachable when it fails or the host or port is
// not a plain host name, address or port number.
std::chrono::nanoseconds pingDomesticCandidate(const base::ContextPtr& ctx, const domesticSpeedtestCandidate& c);

// The error is, or wraps, a context's cancellation or deadline.
bool isCanceledErr(const base::Error& e);

}  // namespace probe
