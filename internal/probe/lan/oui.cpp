// MAC vendor hints.
#include "probe/lan/oui.hpp"

#include <malloc.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <unordered_map>

#include "base/boundedfile.hpp"
#include "base/strings.hpp"
#include "probe/lan/lan.hpp"
#include "probe/lan/lantext.hpp"

namespace probe {

namespace {

constexpr std::size_t kMaxLine = 64 * 1024;
// The registry's own list is some 5 MiB and grows slowly.
constexpr std::size_t kMaxOUIFile = 16 * 1024 * 1024;

// Ignores case. The casts matter because tolower is undefined for the negative values a plain char
// can hold.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The six hex digits as a number; the prefix is already normalised.
std::uint32_t prefixValue(std::string_view p) {
    // Each digit adds four bits, so "B827EB" becomes 0xB827EB. Only upper-case letters work: 'b'
    // would count as 43 and spill into the digit before it.
    std::uint32_t v = 0;
    for (char c : p)
        v = v << 4 | static_cast<std::uint32_t>(c <= '9' ? c - '0' : c - 'A' + 10);
    return v;
}

// A run of blanks is only remembered, and written as one space once another character follows.
// Blanks at either end therefore vanish: " A \t B " gives "A B".
std::string collapseBlanks(std::string_view s) {
    std::string out;
    bool blank = false;
    for (char c : s) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            blank = true;
            continue;
        }
        if (blank && !out.empty())
            out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

}  // namespace

// Only appends: a prefix set twice has two entries until compact drops the older one. Text without
// six hex digits, or an empty vendor, is ignored.
void OUIVendorTable::set(std::string_view prefix, std::string_view vendor) {
    std::string p = normalizeOUIPrefix(prefix);
    if (p.empty() || vendor.empty())
        return;
    Entry e{prefixValue(p), 0, static_cast<std::uint32_t>(vendor.size())};
    // The registry lists each prefix twice in a row with the same name.
    if (!entries_.empty()) {
        // Compares with the newest entry alone, which is cheap; equal names further apart are
        // stored again and shared only by compact.
        const Entry& last = entries_.back();
        if (std::string_view(text_).substr(last.offset, last.length) == vendor) {
            // The offset is copied before push_back, which may move the array and leave the
            // reference dangling.
            e.offset = last.offset;
            entries_.push_back(e);
            compacted_ = false;
            return;
        }
    }
    // Entries hold offsets rather than pointers, so they stay right when the text buffer grows and
    // moves.
    e.offset = static_cast<std::uint32_t>(text_.size());
    text_.append(vendor);
    entries_.push_back(e);
    compacted_ = false;
}

void OUIVendorTable::compact() {
    if (compacted_)
        return;
    // The sort must be stable: entries with equal prefixes keep the order they were set in, so the
    // last of a run is the newest and the loop below keeps just that one.
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const Entry& a, const Entry& b) { return a.prefix < b.prefix; });
    std::vector<Entry> kept;
    for (size_t i = 0; i < entries_.size(); ++i)
        if (i + 1 == entries_.size() || entries_[i + 1].prefix != entries_[i].prefix)
            kept.push_back(entries_[i]);
    std::string text;
    {
        // The keys are views into the old text, so the new text is built apart and the map is gone
        // before text_ is replaced.
        std::unordered_map<std::string_view, std::uint32_t> offsets;
        offsets.reserve(kept.size());
        for (auto& e : kept) {
            std::string_view name = std::string_view(text_).substr(e.offset, e.length);
            auto [it, added] = offsets.try_emplace(name, static_cast<std::uint32_t>(text.size()));
            if (added)
                text.append(name);
            e.offset = it->second;
        }
    }
    text.shrink_to_fit();
    kept.shrink_to_fit();
    text_ = std::move(text);
    entries_ = std::move(kept);
    compacted_ = true;
}

// A binary search, right only on a compacted table. The prefix must be six upper-case hex digits,
// of which only the length is checked. The returned view points into the table's text, so it must
// not be used after a later set or compact.
std::string_view OUIVendorTable::find(std::string_view prefix) const {
    if (prefix.size() != 6)
        return {};
    std::uint32_t v = prefixValue(prefix);
    auto it = std::lower_bound(entries_.begin(), entries_.end(), v,
                               [](const Entry& e, std::uint32_t p) { return e.prefix < p; });
    if (it == entries_.end() || it->prefix != v)
        return {};
    return std::string_view(text_).substr(it->offset, it->length);
}

// Before compact this counts replaced entries as well.
std::size_t OUIVendorTable::size() const {
    return entries_.size();
}

// An empty variable counts as unset, while one holding only colons yields no files at all.
std::vector<std::string> ouiVendorFiles() {
    if (const char* env = std::getenv("VANTORO_OUI_FILES"); env && *env)
        return lantext::splitPathList(env);
    return {"/usr/share/nmap/nmap-mac-prefixes", "/usr/share/misc/oui.txt", "/usr/share/ieee-data/oui.txt",
            "/var/lib/ieee-data/oui.txt", "/etc/oui.txt"};
}

// Takes the first six hex digits wherever they stand and skips everything else, so "b827.eb12"
// gives "B827EB". Fewer than six give an empty string.
std::string normalizeOUIPrefix(std::string_view text) {
    std::string out;
    for (char c : base::TrimSpace(text)) {
        char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if ((u >= '0' && u <= '9') || (u >= 'A' && u <= 'F')) {
            out += u;
            if (out.size() == 6)
                return out;
        }
    }
    return "";
}

// Handles two line forms: a prefix followed by "(hex)" or "(base 16)" and the name, or a prefix
// followed directly by the name. Lines without a usable prefix or name are skipped.
void parseOUIVendorFile(const std::string& path, OUIVendorTable& table) {
    // A line past the limit ends the file, keeping what was read.
    (void)base::ReadBoundedLines(path, kMaxOUIFile, kMaxLine, [&](std::string_view line) {
        std::string_view t = base::TrimSpace(line);
        if (t.empty() || t.front() == '#')
            return;
        auto fieldEnd = [&](size_t from) {
            while (from < t.size() && !std::isspace(static_cast<unsigned char>(t[from])))
                ++from;
            return from;
        };
        size_t firstEnd = fieldEnd(0);
        size_t secondStart = firstEnd;
        while (secondStart < t.size() && std::isspace(static_cast<unsigned char>(t[secondStart])))
            ++secondStart;
        if (secondStart >= t.size())
            return;
        std::string prefix = normalizeOUIPrefix(t.substr(0, firstEnd));
        if (prefix.empty())
            return;
        std::string_view second = t.substr(secondStart, fieldEnd(secondStart) - secondStart);
        std::string_view vendor;
        // Fields end at a blank, so "(base 16)" shows up here as "(base"; the name starts after
        // the closing parenthesis.
        if (iequals(second, "(hex)") || iequals(second, "(base")) {
            auto paren = t.find(')');
            if (paren != std::string_view::npos)
                vendor = base::TrimSpace(t.substr(paren + 1));
        } else {
            vendor = base::TrimSpace(t.substr(firstEnd));
        }
        // Names reach titles, pushes and the API: no control bytes, as with
        // host names. Blanks are collapsed first so a tab still parts words.
        std::string name = collapseBlanks(base::StripControls(collapseBlanks(vendor)));
        // The second collapse is needed because a removed control byte can leave two blanks side
        // by side. A name left empty is not set, so a vendor from an earlier file stays.
        if (!name.empty())
            table.set(prefix, name);
    });
}

// Files go into one table in list order and are compacted once at the end, which is what lets a
// later file win.
OUIVendorTable loadOUIVendors(const std::vector<std::string>& files) {
    OUIVendorTable table;
    for (const auto& path : files)
        parseOUIVendorFile(path, table);
    table.compact();
    return table;
}

OUIVendorTable loadOUIVendors() {
    OUIVendorTable table = loadOUIVendors(ouiVendorFiles());
    // Parsing leaves freed pieces behind; give them back.
    ::malloc_trim(0);
    return table;
}

const OUIVendorTable& fallbackOUIVendors() {
    static const OUIVendorTable table = [] {
        struct Row {
            const char* vendor;
            std::vector<const char*> prefixes;
        };
        const Row rows[] = {
            {"Apple",
             {"001B63", "001D4F", "002332", "00236C", "002500", "0026BB", "0050E4", "006171", "008865", "00A040",
              "1C36BB", "20A2E4", "28CFE9", "34AB37", "3C22FB", "3C7C3F", "44D884", "60F81D", "64B0A6", "6C4008",
              "748114", "784F43", "7C04D0", "80E650", "881FA1", "8C8590", "A4D1D2", "ACBC32", "BC5436", "C0A53E",
              "C8BCC8", "D0C5D3", "D8BB2C", "DC2B2A", "E0B9A5", "E4CE8F", "F8FF0B"}},
            {"Intel", {"701CE7", "843A4B", "E4A7A0", "F0D5BF"}},
            {"Espressif", {"18FE34", "24A160", "A020A6"}},
            {"Samsung", {"3C5A37", "5C497D", "7C2EDD"}},
            {"Google", {"001A11", "F4F5D8"}},
            {"Microsoft", {"002248", "0050F2"}},
            {"TP-Link", {"14CC20", "50C7BF"}},
            {"Cisco", {"001122"}},
            {"Cisco-Linksys", {"00259C"}},
            {"Ubiquiti", {"007D60"}},
            {"Realtek", {"00E04C"}},
            {"Shenzhen Hanzsung Technology", {"042B58"}},
            {"Private", {"10AE60"}},
            {"Giga-Byte", {"1C1B0D"}},
            {"LG", {"2C54CF"}},
            {"ASUSTek", {"7824AF"}},
            {"Letv", {"847303"}},
            {"Dell", {"98E743"}},
            {"Telink", {"A4C138"}},
            {"Huawei", {"A85B36"}},
            {"Raspberry Pi", {"B827EB"}},
        };
        OUIVendorTable t;
        // A vendor's prefixes are set one after another, so set stores its name once for the whole
        // row.
        for (const auto& r : rows)
            for (const char* p : r.prefixes)
                t.set(p, r.vendor);
        t.compact();
        return t;
    }();
    return table;
}

// Expects a normalised prefix. The file list is read on the first call alone, so a later change to
// the variable or the files has no effect in this process.
std::string lookupOUIVendorFromFiles(std::string_view prefix) {
    // Built by the first caller; concurrent first callers wait for it.
    static const OUIVendorTable table = loadOUIVendors();
    return std::string(table.find(prefix));
}

// Accepts any spelling of the prefix; the built-in table is asked only when the files give no
// name.
std::string lookupOUIVendor(std::string_view prefix) {
    std::string p = normalizeOUIPrefix(prefix);
    if (p.empty())
        return "";
    if (auto v = lookupOUIVendorFromFiles(p); !v.empty())
        return v;
    return std::string(fallbackOUIVendors().find(p));
}

// Returns an empty string for text that is not a six-group MAC. The parts are views into n, which
// must outlive them.
std::string macAddressHint(std::string_view mac) {
    std::string n = normalizeMAC(mac);
    std::vector<std::string_view> parts;
    std::string_view s(n);
    for (;;) {
        auto colon = s.find(':');
        parts.push_back(s.substr(0, colon));
        if (colon == std::string_view::npos)
            break;
        s.remove_prefix(colon + 1);
    }
    if (parts.size() != 6)
        return "";
    // The first group as a hexadecimal byte.
    std::string_view first = parts[0];
    if (first.empty() || first.size() > 2)
        return "";
    unsigned value = 0;
    for (char c : first) {
        // Only lower-case digits are accepted, so this relies on normalizeMAC for the case of the
        // letters.
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
        if (d < 0)
            return "";
        value = value << 4 | static_cast<unsigned>(d);
    }
    // This bit marks a locally administered address, whose first bytes name no vendor: 0xda has it
    // set, 0xb8 does not. Hence the test comes before the lookup.
    if (value & 2)
        return "本地随机 MAC";
    std::string prefix = std::string(parts[0]) + std::string(parts[1]) + std::string(parts[2]);
    if (auto v = lookupOUIVendor(prefix); !v.empty())
        return v;
    return "未知厂商";
}

}  // namespace probe
