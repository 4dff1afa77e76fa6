/*
 * Turns public per-carrier CSV lists into a shortlist of servers in China that accept a TCP
 * connect quickly. For each carrier, the fetch asks every mirror at once and feeds each answer
 * piece by piece to its own reader, which splits off rows and keeps the usable ones as candidates;
 * the first non-empty list wins. The merged candidates are then timed in parallel, sorted per
 * carrier and cut to the first k. Mirrors and limits are process-wide settings behind one mutex,
 * and callers work on copies of them. A reader must be fed, then finished, and only then emptied
 * with take.
 */
#include "probe/speed/stlists.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <semaphore>
#include <set>

#include "base/dns.hpp"
#include "base/httpclient.hpp"
#include "base/strings.hpp"
#include "base/sync.hpp"
#include "logger/logger.hpp"
#include "probe/core/answer.hpp"

namespace probe {

namespace {

// The public repository that keeps the three files, and proxies in front of
// its raw-file address for hosts that cannot reach the code host directly.
constexpr const char* kListRepo = "https://raw.githubusercontent.com/spiritLHLS/speedtest.net-CN-ID/main";

// The order gives no priority, since the fetch starts a request to every entry before it waits for
// an answer.
std::vector<std::string> defaultMirrors() {
    std::string raw = kListRepo;
    return {raw,
            "https://ghfast.top/" + raw,
            "http://gh-proxy.com/" + raw,
            "http://ghproxy.net/" + raw,
            "http://gh.ddlc.top/" + raw,
            "http://gh.con.sh/" + raw};
}

// Guards the objects behind both mirrorsRef and limitsRef. These return references to statics, so
// a caller holds the lock for as long as it uses the reference; the public getters copy under it.
std::mutex configMu;

std::vector<std::string>& mirrorsRef() {
    // The environment is read once, on the first call, so a later change of the variable has no
    // effect.
    static std::vector<std::string> m = [] {
        const char* v = std::getenv("BROADBAND_CSV_MIRRORS");
        if (!v || base::TrimSpace(v).empty())
            return defaultMirrors();
        std::vector<std::string> out;
        std::string s = v;
        std::size_t at = 0;
        // Traced for "a/,,b": the parts are "a/", "" and "b", the empty one is dropped, and the
        // result is "a" and "b". After the last part at becomes size + 1, which ends the loop.
        while (at <= s.size()) {
            auto comma = s.find(',', at);
            if (comma == std::string::npos)
                comma = s.size();
            auto part = std::string(base::TrimSpace(std::string_view(s).substr(at, comma - at)));
            // The fetch joins base and file with its own slash, so one left here would be doubled.
            while (!part.empty() && part.back() == '/')
                part.pop_back();
            if (!part.empty())
                out.push_back(part);
            at = comma + 1;
        }
        return out;
    }();
    return m;
}

domesticListLimits& limitsRef() {
    static domesticListLimits l;
    return l;
}

bool equalFold(std::string_view a, std::string_view b) {
    return base::ToLowerASCII(std::string(a)) == base::ToLowerASCII(std::string(b));
}

// A server id of the network is a decimal number.
bool plainID(const std::string& id) {
    // The id stays text and is compared as text later on, so "07" and "7" are two different
    // servers.
    return !id.empty() && id.size() <= 16 &&
           std::all_of(id.begin(), id.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// Texts from a list travel into steps and log lines: no control characters,
// and not longer than a place name or sponsor needs.
std::string cleanText(const std::string& s) {
    std::string out = base::StripControls(s);
    constexpr std::size_t kMax = 160;
    if (out.size() > kMax) {
        std::size_t cut = kMax;
        // Tests the first byte to be dropped: while it is a UTF-8 continuation byte, the cut would
        // split a character. With a three-byte character at bytes 159 to 161, the cut moves from
        // 160 to 159 and the whole character goes.
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80)
            --cut;
        out.resize(cut);
    }
    return out;
}

bool plainHost(const std::string& h) {
    if (h.empty() || h.size() > 253)
        return false;
    // A colon is accepted only as part of an IPv6 literal, so "name:8080" or an address in
    // brackets is refused here.
    if (h.find(':') != std::string::npos) {
        in6_addr a{};
        return inet_pton(AF_INET6, h.c_str(), &a) == 1;
    }
    // Length of the label under way. A dot that finds it at 0 means an empty label, as in "a..b"
    // or a leading dot, and that test also keeps h[i - 1] from being read at i = 0. Dotted IPv4
    // addresses pass as ordinary labels.
    std::size_t label = 0;
    for (std::size_t i = 0; i < h.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(h[i]);
        if (c == '.') {
            if (label == 0 || h[i - 1] == '-')
                return false;
            label = 0;
            continue;
        }
        if (!std::isalnum(c) && c != '-')
            return false;
        if (c == '-' && label == 0)
            return false;
        if (++label > 63)
            return false;
    }
    // The last label has no dot after it to trigger the checks in the loop, so they are made here;
    // a trailing dot leaves label at 0 and is refused.
    return label > 0 && h.back() != '-';
}

bool plainPort(const std::string& p) {
    if (p.empty() || p.size() > 5 ||
        !std::all_of(p.begin(), p.end(), [](unsigned char c) { return c >= '0' && c <= '9'; }))
        return false;
    // At most five digits get this far, so atoi cannot overflow; 0 and 65536 to 99999 fall to the
    // range check.
    int v = std::atoi(p.c_str());
    return v >= 1 && v <= 65535;
}

// One connect to ip:port, woken by wake when the limit or the caller ends.
bool connectOnce(const std::string& ip, int port, int wake) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    // Both pointers view the same zeroed storage; whichever address family parses decides the
    // layout and the length handed to connect.
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof(sockaddr_in6);
    } else {
        return false;
    }
    // Non-blocking, so that connect returns at once and the wait can watch the wake descriptor as
    // well.
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        // The poll has no timeout of its own. What bounds it is the caller making wake readable
        // when the context ends.
        pollfd p[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
        int n = 0;
        do {
            n = ::poll(p, 2, -1);
        } while (n < 0 && errno == EINTR);
        // A wake-up takes precedence: a connect that completes at the same moment as the
        // cancellation still counts as failed.
        if (n > 0 && !(p[1].revents & POLLIN) && (p[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
            int err = 0;
            socklen_t el = sizeof err;
            // A refused connect also makes the socket ready, so only a pending error of 0 proves
            // the connection.
            ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == 0;
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace

// The isp texts are also the keys by which the shortlist groups candidates, so a candidate with
// another spelling would fall into no group.
const std::vector<domesticSpeedtestSource>& domesticSpeedtestSources() {
    static const std::vector<domesticSpeedtestSource> sources = {
        {"CN_Unicom.csv", "联通"},
        {"CN_Telecom.csv", "电信"},
        {"CN_Mobile.csv", "移动"},
    };
    return sources;
}

std::vector<std::string> domesticSpeedtestMirrors() {
    std::lock_guard lk(configMu);
    return mirrorsRef();
}

// The bases are stored as given, without the trimming that the environment value gets. A fetch
// already running keeps the copy it took at its start.
void setDomesticSpeedtestMirrors(std::vector<std::string> bases) {
    std::lock_guard lk(configMu);
    mirrorsRef() = std::move(bases);
}

domesticListLimits domesticSpeedtestLimits() {
    std::lock_guard lk(configMu);
    return limitsRef();
}

void setDomesticSpeedtestLimits(const domesticListLimits& l) {
    std::lock_guard lk(configMu);
    limitsRef() = l;
}

// Both ends of a context count, so the fetch logs neither a request stopped because another mirror
// won nor one that ran out of time.
bool isCanceledErr(const base::Error& e) {
    return e.is(base::Canceled()) || e.is(base::DeadlineExceeded());
}

csvColumns defaultCSVColumns() {
    return {};
}

std::pair<csvColumns, bool> detectCSVColumns(const std::vector<std::string>& header) {
    // Starting from the defaults means that a column with no recognised name keeps its usual
    // index. When a name occurs twice the later cell wins, yet both count towards the three.
    csvColumns c = defaultCSVColumns();
    int found = 0;
    for (std::size_t i = 0; i < header.size(); ++i) {
        auto w = base::ToLowerASCII(base::TrimSpace(header[i]));
        int idx = static_cast<int>(i);
        if (w == "id")
            c.id = idx;
        else if (w == "country" || w == "cc")
            c.country = idx;
        else if (w == "city" || w == "name")
            c.city = idx;
        else if (w == "host" || w == "url")
            c.host = idx;
        else if (w == "port")
            c.port = idx;
        else if (w == "sponsor" || w == "supplier")
            c.supplier = idx;
        else
            continue;
        ++found;
    }
    return {c, found >= 3};
}

namespace {

// The UTF-8 byte order mark. Left in place it would become part of the first cell, and a header
// starting with "id" would not be recognised.
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// The rows of text, whose first line is the given one: each cell goes to
// cell(index, text) and each row's end to end(cells). Empty lines hold no
// row. A quote out of place is an error naming the line.
template <typename Cell, typename End>
base::Status splitRows(std::string_view text, int line, Cell&& cell, End&& end) {
    // Cells are handed over as soon as they are complete, before the rest of the row is checked.
    // After an error the receiver may therefore hold cells of a row for which end was never
    // called.
    std::size_t i = 0, n = text.size();
    auto fail = [&](const char* what) {
        return base::Error("parse error on line " + std::to_string(line) + ": " + what);
    };
    while (i < n) {
        if (text[i] == '\n') {
            ++i, ++line;
            continue;
        }
        if (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') {
            i += 2, ++line;
            continue;
        }
        std::size_t cells = 0;
        for (;;) {
            std::string field;
            if (i < n && text[i] == '"') {
                ++i;
                for (;;) {
                    if (i >= n)
                        return fail("extraneous or missing \" in quoted field");
                    char c = text[i++];
                    // Inside quotes a doubled quote stands for one and a single quote closes the
                    // cell: "b ""c""" in the text yields b "c".
                    if (c == '"') {
                        if (i < n && text[i] == '"') {
                            field.push_back('"');
                            ++i;
                            continue;
                        }
                        break;
                    }
                    // A line break inside quotes belongs to the cell, but it still counts, so that
                    // later errors name the right line.
                    if (c == '\n')
                        ++line;
                    field.push_back(c);
                }
                // Steps over the carriage return of a CRLF line end after the closing quote.
                // Anything else there but a comma, a line feed or the end of the text is an error,
                // as in "a"b.
                if (i < n && text[i] == '\r' && i + 1 < n && text[i + 1] == '\n')
                    ++i;
                if (i < n && text[i] != ',' && text[i] != '\n')
                    return fail("extraneous or missing \" in quoted field");
            } else {
                while (i < n && text[i] != ',' && text[i] != '\n') {
                    if (text[i] == '"')
                        return fail("bare \" in non-quoted field");
                    field.push_back(text[i++]);
                }
                // Only a carriage return at the end of the row is dropped as part of the line end;
                // one in front of a comma stays in the cell.
                if (!field.empty() && field.back() == '\r' && (i >= n || text[i] == '\n'))
                    field.pop_back();
            }
            cell(cells++, std::move(field));
            // A comma promises another cell even at the end of the text, so "a," gives two cells,
            // the second empty.
            if (i < n && text[i] == ',') {
                ++i;
                continue;
            }
            if (i < n) {
                ++i;  // the line's end
                ++line;
            }
            break;
        }
        end(cells);
    }
    return {};
}

}  // namespace

base::Result<csvRows> readCSV(std::string_view text) {
    csvRows rows;
    if (text.starts_with(kBOM))
        text.remove_prefix(kBOM.size());
    std::vector<std::string> row;
    // The exchange hands over the finished row and leaves an empty one for the next cells.
    auto st = splitRows(
        text, 1, [&](std::size_t, std::string&& f) { row.push_back(std::move(f)); },
        [&](std::size_t) { rows.push_back(std::exchange(row, {})); });
    if (!st.ok())
        return st.error();
    return rows;
}

// The rows of one list, one at a time: the first decides the columns, and of
// the later ones only the cells of those columns are kept.
struct domesticCSVReader::Rows {
    std::string isp;
    domesticListLimits lim;
    bool first = true;
    csvColumns cols;
    std::size_t m = 0;               // the largest column index
    std::vector<std::string> cells;  // the row under way: the first whole, later ones up to m
    bool wide = false;
    std::vector<domesticSpeedtestCandidate> out;

    void cell(std::size_t i, std::string&& f) {
        // One cell too many condemns the whole row: end sees the flag, drops the row and resets
        // the flag for the next.
        if (i >= lim.maxRowCells) {
            wide = true;
            return;
        }
        // The columns are unknown until the first row has ended, and it may turn out to be data,
        // so all its cells are kept.
        if (first) {
            cells.push_back(std::move(f));
            return;
        }
        if (i > m)
            return;
        for (int c : {cols.id, cols.country, cols.city, cols.host, cols.port, cols.supplier})
            if (static_cast<std::size_t>(c) == i) {
                // The index is in range because end sized cells to m + 1 after the row before.
                cells[i] = std::move(f);
                break;
            }
    }

    // A row too long to be a server's: skipped unread.
    void skip() {
        // Going through end also uses up the first-row state: when the oversized row is the first
        // one, the default columns apply from then on.
        wide = true;
        end(0);
    }

    // A row of more cells than the bound is not a server row either.
    void end(std::size_t count) {
        bool wasFirst = std::exchange(first, false);
        bool use = !std::exchange(wide, false);
        if (wasFirst) {
            auto [c, ok] = detectCSVColumns(use ? cells : std::vector<std::string>{});
            cols = ok ? c : defaultCSVColumns();
            m = static_cast<std::size_t>(
                std::max({cols.id, cols.country, cols.city, cols.host, cols.port, cols.supplier}));
            // A first row with fewer than three known names is still a header if it starts with
            // "id". Any other first row is taken as data under the default columns.
            bool header = ok || (!cells.empty() && equalFold(base::TrimSpace(cells[0]), "id"));
            if (use && !header)
                take(count);
        } else if (use) {
            take(count);
        }
        // Clears the old values, so a cell missing from the next row cannot inherit one, and makes
        // the room that cell writes into. It has to follow the choice of columns, which sets m.
        cells.assign(m + 1, std::string());
    }

    void take(std::size_t count) {
        // A row must reach the largest column in use: with the defaults m is 7, so a row of seven
        // cells is dropped. Once the list is full, further rows are still parsed and can still
        // fail the text.
        if (count <= m || out.size() >= lim.maxRows)
            return;
        auto cell = [&](int c) { return std::string(base::TrimSpace(cells[static_cast<std::size_t>(c)])); };
        if (!equalFold(cell(cols.country), "china"))
            return;
        auto id = cell(cols.id);
        // Header rows repeated further down read "id" here and fail too.
        if (!plainID(id))
            return;
        out.push_back({id, isp, cleanText(cell(cols.city)), cut(cell(cols.host), 254), cut(cell(cols.port), 6),
                       cleanText(cell(cols.supplier))});
    }

    // Longer than any host name or port, and still too long once cut.
    static std::string cut(std::string s, std::size_t max) {
        // A host of 300 bytes is kept at 254, one over what plainHost allows, and a long port at 6
        // digits, one over plainPort. Cutting to the allowed length instead could turn a bad value
        // into a different valid one.
        if (s.size() > max)
            s.resize(max);
        return s;
    }
};

domesticCSVReader::domesticCSVReader(std::string isp, const domesticListLimits& limits)
    : rows_(std::make_unique<Rows>()), maxRowBytes_(limits.maxRowBytes) {
    rows_->isp = std::move(isp);
    rows_->lim = limits;
}

// Defined here because destroying the unique_ptr needs the complete Rows type, which the header
// only declares.
domesticCSVReader::~domesticCSVReader() = default;

bool domesticCSVReader::feed(std::string_view piece) {
    // An error is final: later pieces are ignored and finish reports it.
    if (err_)
        return false;
    // A row ends at a line end outside quotes; a doubled quote inside a
    // quoted cell flips the state twice.
    for (char c : piece) {
        if (!oversized_) {
            // The line end counts towards the bound: with 8192 bytes allowed, a row of 8192
            // including its line feed is kept and the next byte would make it oversized.
            if (row_.size() < maxRowBytes_) {
                row_.push_back(c);
            } else {
                oversized_ = true;
                // Swapping with an empty string gives the memory back, which clear need not do.
                // The quote tracking below goes on, since it alone finds where the skipped row
                // ends.
                std::string().swap(row_);
            }
        }
        if (c == '"') {
            // The state lives in the reader, so a quoted cell, or even a doubled quote, may be
            // split between two pieces.
            inQuote_ = !inQuote_;
        } else if (c == '\n') {
            ++line_;
            if (!inQuote_) {
                endRow();
                if (err_)
                    return false;
            }
        }
    }
    return true;
}

void domesticCSVReader::endRow() {
    // A view into row_, which therefore may be cleared only after the row has been split.
    std::string_view text = row_;
    if (first_ && !oversized_ && text.starts_with(kBOM))
        text.remove_prefix(kBOM.size());
    first_ = false;
    if (oversized_) {
        rows_->skip();
    } else {
        // A blank line reaches neither callback, so blank lines ahead of the header do not count
        // as the first row.
        auto st = splitRows(
            text, rowLine_, [&](std::size_t i, std::string&& f) { rows_->cell(i, std::move(f)); },
            [&](std::size_t n) { rows_->end(n); });
        if (!st.ok())
            err_ = st.error();
    }
    row_.clear();
    oversized_ = false;
    rowLine_ = line_;
}

base::Status domesticCSVReader::finish() {
    // The text of an oversized row is gone, so splitRows cannot notice that its quote was never
    // closed; the error has to be made here.
    if (!err_ && inQuote_ && oversized_)
        err_ =
            base::Error("parse error on line " + std::to_string(line_) + ": extraneous or missing \" in quoted field");
    // The last row may lack a line end, in which case feed has not processed it yet.
    if (!err_ && (!row_.empty() || oversized_))
        endRow();
    if (err_)
        return *err_;
    return {};
}

std::vector<domesticSpeedtestCandidate> domesticCSVReader::take() {
    // Moves the list out, so it is meant for one call after a successful finish; before that the
    // last row may be missing.
    return std::move(rows_->out);
}

std::vector<domesticSpeedtestCandidate> parseDomesticCSV(const csvRows& rows, const std::string& isp) {
    // Uses the same row logic as the streaming reader, so both select alike, except that the bound
    // on a row's bytes is not applied here.
    domesticCSVReader::Rows r;
    r.isp = isp;
    r.lim = domesticSpeedtestLimits();
    for (const auto& row : rows) {
        // cell takes over the string it is given, and rows is const, so each cell is copied first.
        for (std::size_t i = 0; i < row.size(); ++i)
            r.cell(i, std::string(row[i]));
        r.end(row.size());
    }
    return std::move(r.out);
}

httpc::ClientOptions domesticListClientOptions() {
    httpc::ClientOptions o;
    o.timeout = std::chrono::seconds(8);
    o.proxyFromEnvironment = true;
    return o;
}

std::vector<domesticSpeedtestCandidate> fetchDomesticSpeedtestCSV(const base::ContextPtr& ctx, httpc::Client& lists,
                                                                  const std::string& file, const std::string& isp) {
    // Copies taken once, so a change of the settings during the fetch does not affect it.
    const auto lim = domesticSpeedtestLimits();
    const auto mirrors = domesticSpeedtestMirrors();
    auto [fctx, fcancel] = base::WithTimeout(ctx, lim.perFile);
    base::CancelGuard endFile(fcancel);

    // The first delivering mirror's list; later ones are dropped.
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        bool have = false;
        std::vector<domesticSpeedtestCandidate> got;
    };
    // Callbacks can run after this function has returned, so they share ownership of this state
    // and capture file and base by value rather than by reference.
    auto sh = std::make_shared<Shared>();
    auto wake = fctx->OnCancel([sh] {
        // Taking the lock before notifying keeps the signal from falling between the waiter's
        // check of its condition and its going to sleep, where it would be lost.
        std::lock_guard lk(sh->mu);
        sh->cv.notify_all();
    });

    for (const auto& base : mirrors) {
        // Ends with the file's limit at the latest, which this call's return cuts.
        auto rctx = base::WithTimeout(fctx, lim.perRequest).first;
        httpc::Request req;
        req.url = base + "/" + file;
        req.maxBodyBytes = lim.maxBodyBytes;
        // The list is read as it arrives; both run on the client's thread,
        // possibly after this call returned.
        auto reader = std::make_shared<domesticCSVReader>(isp, lim);
        req.onBody = [reader](std::string_view piece) { return reader->feed(piece); };
        lists.Start(rctx, req, [sh, rctx, file, base, reader](base::Result<httpc::Response> r) {
            if (!r.ok()) {
                if (!isCanceledErr(r.error()))
                    logger::Warn("broadband: fetch csv failed source={} base={} err={}", file, base, r.error().text());
                return;
            }
            // The body of an error page has gone through the reader too; its outcome is ignored.
            if (r->status >= 400) {
                logger::Warn("broadband: fetch csv bad status source={} base={} status={}", file, base, r->status);
                return;
            }
            // A truncated list is refused as a whole, even if the rows read so far are fine.
            // Otherwise finish has to come before take, to bring in the last row.
            auto read = r->truncated ? base::Status(base::Error("list larger than the read limit")) : reader->finish();
            if (!read.ok()) {
                logger::Warn("broadband: parse csv failed source={} base={} err={}", file, base, read.error().text());
                return;
            }
            auto list = reader->take();
            // An answer without a single usable row must not win the race, since another mirror
            // may still deliver the real list.
            if (list.empty())
                return;
            logger::Info("broadband: fetched csv source={} base={} count={}", file, base, list.size());
            std::lock_guard lk(sh->mu);
            if (!sh->have) {
                sh->have = true;
                sh->got = std::move(list);
                sh->cv.notify_all();
            }
        });
    }

    // Declared last and so released first on return, before endFile cancels the requests, whose
    // callbacks may want this mutex.
    std::unique_lock lk(sh->mu);
    sh->cv.wait(lk, [&] { return sh->have || fctx->Done(); });
    // Checked before the context, so a list that arrived just as the time ran out is still
    // returned.
    if (sh->have)
        return std::move(sh->got);
    lk.unlock();
    // A caller that went away (a race already won) learns nothing from a line.
    if (!ctx->Done())
        logger::Warn("broadband: no valid candidates from source={} (concurrent, {} mirrors attempted)", file,
                     mirrors.size());
    return {};
}

std::vector<domesticSpeedtestCandidate> fetchDomesticSpeedtestCandidates(const base::ContextPtr& ctx,
                                                                         httpc::Client& lists) {
    std::vector<domesticSpeedtestCandidate> out;
    std::set<std::string> seen;
    // The files are fetched one after another, each with its own limit, so with the default of 12
    // s this can take about 36 s. If the context ends, what was collected so far is returned.
    for (const auto& src : domesticSpeedtestSources()) {
        if (ctx->Done())
            break;
        for (auto& c : fetchDomesticSpeedtestCSV(ctx, lists, src.file, src.isp))
            if (seen.insert(c.id).second)
                out.push_back(std::move(c));
    }
    return out;
}

std::chrono::nanoseconds pingDomesticCandidate(const base::ContextPtr& ctx, const domesticSpeedtestCandidate& c) {
    if (c.host.empty())
        return kUnreachable;
    const auto start = std::chrono::steady_clock::now();
    // One limit for the whole test: the lookup and the connects to all addresses share it.
    const auto limit = domesticSpeedtestLimits().connect;
    auto [cctx, cancel] = base::WithTimeout(ctx, limit);
    base::CancelGuard end(cancel);
    const std::string port = c.port.empty() ? "8080" : c.port;
    // A host from a list never reaches anything but the resolver and connect.
    if (!plainHost(c.host) || !plainPort(port))
        return kUnreachable;
    auto addrs = base::dns::LookupHost(cctx, c.host, base::dns::Family::Any, limit);
    if (!addrs.ok() || addrs->empty())
        return kUnreachable;
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0)
        return kUnreachable;
    bool ok = false;
    {
        // Nothing reads the eventfd, so once written it stays readable and ends any later poll as
        // well. The inner block destroys the hook before wake is closed; otherwise the cancel at
        // the function's end could write to a closed or reused descriptor.
        auto hook = cctx->OnCancel([wake] {
            std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
        });
        // Addresses are tried in turn and the clock keeps running: 40 ms for a refused first
        // address and 30 ms for the second count as 70 ms plus the lookup.
        for (const auto& ip : *addrs) {
            if (cctx->Done())
                break;
            if ((ok = connectOnce(ip, std::atoi(port.c_str()), wake)))
                break;
        }
    }
    ::close(wake);
    if (!ok)
        return kUnreachable;
    return std::chrono::steady_clock::now() - start;
}

std::map<std::string, std::chrono::nanoseconds> concurrentPingCandidates(
    const base::ContextPtr& ctx, const std::vector<domesticSpeedtestCandidate>& candidates) {
    std::map<std::string, std::chrono::nanoseconds> out;
    std::mutex mu;
    std::counting_semaphore<8> slots(8);
    {
        base::TaskGroup tests;
        for (const auto& c : candidates) {
            // Acquired before the task is started, so the loop itself pauses while eight tests are
            // running.
            slots.acquire();
            // The candidate is copied, while the map, mutex and semaphore are captured by
            // reference. That holds because Wait returns before any of them goes out of scope.
            tests.Go([&, c] {
                auto d = pingDomesticCandidate(ctx, c);
                {
                    std::lock_guard lk(mu);
                    out[c.id] = d;
                }
                slots.release();
            });
        }
        tests.Wait();
    }
    return out;
}

std::vector<domesticSpeedtestCandidate> nearestDomesticSpeedtestCandidates(
    const base::ContextPtr& ctx, const std::vector<domesticSpeedtestCandidate>& candidates, int k) {
    if (k < 1)
        k = 2;
    // Bounds the work: three carriers make at most 72 tests, nine rounds of eight, or about 27 s
    // if each one uses up the default 3 s.
    constexpr std::size_t kPerCarrier = 24;
    std::vector<std::vector<domesticSpeedtestCandidate>> groups;
    std::vector<domesticSpeedtestCandidate> toTest;
    for (const auto& src : domesticSpeedtestSources()) {
        std::vector<domesticSpeedtestCandidate> g;
        for (const auto& c : candidates)
            if (c.isp == src.isp && g.size() < kPerCarrier)
                g.push_back(c);
        toTest.insert(toTest.end(), g.begin(), g.end());
        groups.push_back(std::move(g));
    }
    auto times = concurrentPingCandidates(ctx, toTest);
    auto timeOf = [&](const domesticSpeedtestCandidate& c) {
        auto it = times.find(c.id);
        return it == times.end() ? kUnreachable : it->second;
    };
    std::vector<domesticSpeedtestCandidate> out;
    for (auto& g : groups) {
        // Stable, so equal times keep the order of the list; this matters for failed tests, which
        // all share the value kUnreachable.
        std::stable_sort(g.begin(), g.end(), [&](const auto& a, const auto& b) { return timeOf(a) < timeOf(b); });
        // Failed candidates sort last but are not removed. With k = 2 and times of 40 ms, failed
        // and 15 ms, the 15 and 40 ms ones are returned; with only one success, a failed one fills
        // the second place.
        for (std::size_t i = 0; i < g.size() && i < static_cast<std::size_t>(k); ++i)
            out.push_back(g[i]);
    }
    return out;
}

}  // namespace probe
