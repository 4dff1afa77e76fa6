/*
 * Moves the changeable settings between the JSON file in the data directory, Config and the
 * MutableSettings record. The PROBE_SETTINGS table drives it: macros expand the same rows for each
 * job, and overloads picked by a member's type decode, encode and check the values. Loading
 * decodes the file, then fills the keys it lacks. Applying passes each incoming value through its
 * row's rule and stores what survives in Config or the record, as the row's home says;
 * mutableSettingsOf gathers the values back. Nothing here locks, so callers that share a Config or
 * record must serialise access.
 */
#include "probe/core/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <type_traits>

#include "base/context.hpp"
#include "logger/logger.hpp"
#include "probe/core/persist.hpp"

namespace probe {

using namespace settingrules;

namespace {

constexpr const char* kSettingsFile = "settings.json";

// "/data" and "/data/" both give "/data/settings.json"; an empty dir leaves the bare name, which
// is relative to the working directory.
std::string joinPath(const std::string& dir, const std::string& name) {
    if (dir.empty())
        return name;
    if (dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

// Decodes one UTF-8 rune at s[i]; a broken sequence counts as one byte.
char32_t runeAt(std::string_view s, size_t i, size_t& len) {
    auto c = static_cast<unsigned char>(s[i]);
    len = 1;
    if (c < 0x80)
        return c;
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (n == 0 || i + n > s.size())
        return 0xFFFD;
    // The mask drops the length bits of the lead byte, and each later byte adds six bits. For E3
    // 80 80, n is 3 and 0xE3 & 0x0F is 3; two shifts by six give 0x3000, the ideographic space.
    char32_t r = c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80)
            return 0xFFFD;
        r = (r << 6) | (cc & 0x3F);
    }
    len = n;
    return r;
}

bool isSpaceRune(char32_t r) {
    switch (r) {
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case ' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return r >= 0x2000 && r <= 0x200A;
    }
}

// Leading and trailing white space off, Unicode spaces included.
std::string_view trimSpace(std::string_view s) {
    size_t b = 0;
    while (b < s.size()) {
        size_t len = 0;
        if (!isSpaceRune(runeAt(s, b, len)))
            break;
        b += len;
    }
    size_t e = s.size();
    while (e > b) {
        size_t start = e - 1;
        // Steps back over continuation bytes to the lead byte of the last rune, at most four bytes
        // from e, the longest sequence runeAt reads.
        while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4)
            --start;
        size_t len = 0;
        char32_t r = runeAt(s, start, len);
        // The rune must end exactly at e. If runeAt found a broken sequence or a shorter rune, the
        // tail is not a space and trimming stops there.
        if (start + len != e || !isSpaceRune(r))
            break;
        e = start;
    }
    return s.substr(b, e - b);
}

base::Error typeError(const base::Json& v, std::string_view key, std::string_view want) {
    return base::Error("json: cannot unmarshal " + base::JSONTypeName(v) + " into " + logger::Quote(key) + " of type " +
                       std::string(want));
}

// Each reader leaves out as it is for null, as a decode into that field would.
base::Status readValue(const base::Json& v, std::string_view key, bool& out) {
    if (v.is_null())
        return {};
    if (!v.is_boolean())
        return typeError(v, key, "bool");
    out = v.get<bool>();
    return {};
}

base::Status readValue(const base::Json& v, std::string_view key, std::int64_t& out) {
    if (v.is_null())
        return {};
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        // Checked before the cast: 9223372036854775808 is one past the largest int64 and would
        // otherwise turn negative.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return typeError(v, key, "int64");
        out = static_cast<std::int64_t>(u);
        return {};
    }
    // A number held as floating point is refused, even one with no fraction such as 2.0.
    if (!v.is_number_integer())
        return typeError(v, key, "int64");
    out = v.get<std::int64_t>();
    return {};
}

base::Status readValue(const base::Json& v, std::string_view key, std::string& out) {
    if (v.is_null())
        return {};
    if (!v.is_string())
        return typeError(v, key, "string");
    out = v.get<std::string>();
    return {};
}

// Declared ahead because the list reader below must see this overload, while its body needs
// kSiteFields, which comes later.
base::Status readValue(const base::Json& v, std::string_view key, SiteTarget& out);

template <typename T>
base::Status readValue(const base::Json& v, std::string_view key, std::vector<T>& out) {
    if (v.is_null()) {
        out.clear();
        return {};
    }
    if (!v.is_array())
        return typeError(v, key, "list");
    // Elements are decoded into a separate list, so an error in one leaves out unchanged. A null
    // element leaves its slot at the default, so [null] gives a list of one default item and not
    // an empty list.
    std::vector<T> items(v.size());
    for (size_t i = 0; i < v.size(); ++i)
        if (auto st = readValue(v[i], key, items[i]); !st.ok())
            return st;
    out = std::move(items);
    return {};
}

base::Status readValue(const base::Json& v, std::string_view key,
                       std::optional<std::map<std::string, std::int64_t>>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    if (!v.is_object())
        return typeError(v, key, "map");
    // Starts from the entries already held, so two keys that match this field merge their maps:
    // {"a":1} followed by {"b":2} gives both, and a repeated name takes the later count. A null
    // count is stored as 0.
    std::map<std::string, std::int64_t> m = out.value_or(std::map<std::string, std::int64_t>{});
    for (auto it = v.begin(); it != v.end(); ++it) {
        std::int64_t n = 0;
        if (auto st = readValue(it.value(), key, n); !st.ok())
            return st;
        m[it.key()] = n;
    }
    out = std::move(m);
    return {};
}

// One key of an object record and how its value lands in the record.
template <typename T>
struct FieldRule {
    std::string_view key;
    base::Status (*read)(T&, const base::Json&, std::string_view);
};

// Gives every member a plain function of the same signature, which a FieldRule can point to; the
// member's type then picks the readValue overload.
template <typename T, auto Member>
base::Status readInto(T& rec, const base::Json& v, std::string_view key) {
    return readValue(v, key, rec.*Member);
}

// Decodes obj into rec member by member in document order. A key matches a
// field in any letter case; of two keys that match one field the later wins.
// present[i] tells whether any key matched field i.
template <typename T, size_t N>
base::Status readObject(const base::Json& obj, const std::array<FieldRule<T>, N>& fields, std::string_view what, T& rec,
                        std::array<bool, N>* present = nullptr) {
    // A null in place of the object counts as success and changes nothing, which is why
    // loadMutableSettings tests is_object first.
    if (obj.is_null())
        return {};
    if (!obj.is_object())
        return base::Error("json: cannot unmarshal " + base::JSONTypeName(obj) + " into " + std::string(what));
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        const std::string folded = base::FoldKey(it.key());
        size_t idx = N;
        for (size_t i = 0; i < N; ++i) {
            // Only the document's key is folded, so the table's keys must already be in the form
            // FoldKey produces or they would never match.
            if (fields[i].key == folded) {
                idx = i;
                break;
            }
        }
        // Unknown keys are skipped without an error, whatever their value.
        if (idx == N)
            continue;
        // Marked before the value is read, so a key given as null counts as present too.
        if (present)
            (*present)[idx] = true;
        // Stops at the first bad value with the earlier members already changed in rec; callers
        // have to discard or decode into a copy, as the callers here do.
        if (auto st = fields[idx].read(rec, it.value(), fields[idx].key); !st.ok())
            return st;
    }
    return {};
}

using MS = MutableSettings;

const std::array<FieldRule<SiteTarget>, 2> kSiteFields{{
    {"name", readInto<SiteTarget, &SiteTarget::Name>},
    {"url", readInto<SiteTarget, &SiteTarget::URL>},
}};

// The rows' indices, for the keys a file holds.
enum SettingsField : size_t {
#define PROBE_SETTING_INDEX(member, ...) f##member,
    PROBE_SETTINGS(PROBE_SETTING_INDEX)
#undef PROBE_SETTING_INDEX
};
#define PROBE_SETTING_ONE(...) +1
// Each row expands to +1, so three rows would read 0 +1 +1 +1.
constexpr size_t kSettingsFieldCount = 0 PROBE_SETTINGS(PROBE_SETTING_ONE);
#undef PROBE_SETTING_ONE

const std::array<FieldRule<MS>, kSettingsFieldCount> kSettingsFields{{
#define PROBE_SETTING_FIELD(member, key, ...) {key, readInto<MS, &MS::member>},
    PROBE_SETTINGS(PROBE_SETTING_FIELD)
#undef PROBE_SETTING_FIELD
}};

base::Status readValue(const base::Json& v, std::string_view key, SiteTarget& out) {
    // Works on a copy because readObject may fail halfway; out changes only when the whole item
    // decoded.
    SiteTarget t = out;
    if (auto st = readObject(v, kSiteFields, std::string(key) + " item", t); !st.ok())
        return st;
    out = std::move(t);
    return {};
}

base::Json stringList(const std::vector<std::string>& v) {
    base::Json a = base::Json::array();
    for (const auto& s : v)
        a.push_back(s);
    return a;
}

base::Json siteList(const std::vector<SiteTarget>& v) {
    base::Json a = base::Json::array();
    for (const auto& t : v)
        a.push_back(ToJSON(t));
    return a;
}

// Each type's JSON, the one encoding of every setting.
base::Json encodeValue(bool v) {
    return v;
}
base::Json encodeValue(std::int64_t v) {
    return v;
}
base::Json encodeValue(const std::string& v) {
    return v;
}
base::Json encodeValue(const SiteTargets& v) {
    return siteList(v);
}
base::Json encodeValue(const Texts& v) {
    return stringList(v);
}
// An absent map is written as {} just like an empty one, so the JSON does not tell the two apart.
base::Json encodeValue(const SamplingIntervals& v) {
    base::Json m = base::Json::object();
    for (const auto& [bridge, secs] : v.value_or(SamplingIntervals::value_type{}))
        m[bridge] = secs;
    return m;
}

// Flags and counts are never empty, so a row's omitted column has no effect on them: false and 0
// are still written.
bool isEmpty(bool) {
    return false;
}
bool isEmpty(std::int64_t) {
    return false;
}
template <typename T>
bool isEmpty(const T& v) {
    return v.empty();
}
bool isEmpty(const SamplingIntervals& v) {
    return !v || v->empty();
}

// Whether a rule's kind is one for values of type T.
template <typename T>
constexpr bool ruleFits(const SettingRule& r) {
    switch (r.kind) {
        case SettingRule::Any:
            return true;
        case SettingRule::AtLeast:
        case SettingRule::Seconds:
            return std::is_same_v<T, std::int64_t>;
        case SettingRule::NonEmpty:
            return std::is_same_v<T, SiteTargets>;
        case SettingRule::Trimmed:
        case SettingRule::TimeOfDay:
            return std::is_same_v<T, std::string>;
        case SettingRule::Present:
            return std::is_same_v<T, SamplingIntervals>;
    }
    return false;
}

// The value a rule puts in force for in, or none to keep the one in force.
template <typename T>
std::optional<T> applied(const SettingRule& r, const T& in) {
    if constexpr (std::is_same_v<T, std::int64_t>) {
        // A count of seconds too large for a duration is refused like any
        // other unusable value instead of wrapping around.
        if (r.kind == SettingRule::AtLeast && in < r.min)
            return std::nullopt;
        if (r.kind == SettingRule::Seconds && (in < r.min || !base::ExactSeconds(in)))
            return std::nullopt;
    } else if constexpr (std::is_same_v<T, SiteTargets>) {
        if (r.kind == SettingRule::NonEmpty && in.empty())
            return std::nullopt;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (r.kind == SettingRule::Trimmed)
            return std::string(trimSpace(in));
        if (r.kind == SettingRule::TimeOfDay)
            return normalizeHHMM(in, r.time);
    } else if constexpr (std::is_same_v<T, SamplingIntervals>) {
        if (r.kind == SettingRule::Present && !in)
            return std::nullopt;
    }
    return in;
}

// A setting's value from its home, and into it.
template <typename T>
void fromHome(SettingHome home, const Config& cfg, const T& held, T& out) {
    if constexpr (std::is_same_v<T, std::int64_t>) {
        if (home == SettingHome::RefreshInterval) {
            // Drops any fraction of a second, so 2500 ms reads back as 2.
            out = std::chrono::duration_cast<std::chrono::seconds>(cfg.RefreshInterval).count();
            return;
        }
    } else if constexpr (std::is_same_v<T, bool>) {
        if (home == SettingHome::BroadbandDomesticOnly) {
            out = cfg.BroadbandDomesticOnly;
            return;
        }
    } else if constexpr (std::is_same_v<T, SiteTargets>) {
        if (home == SettingHome::DomesticSites || home == SettingHome::GlobalSites) {
            out = home == SettingHome::DomesticSites ? cfg.DomesticSites : cfg.GlobalSites;
            return;
        }
    }
    if (home == SettingHome::Record)
        out = held;
}

// The counterpart of fromHome; a value whose home is NICSampler is dropped here, so storing it is
// up to the caller.
template <typename T>
void intoHome(SettingHome home, Config& cfg, T& held, T v) {
    if constexpr (std::is_same_v<T, std::int64_t>) {
        if (home == SettingHome::RefreshInterval) {
            // The dereference relies on applied having already refused counts that ExactSeconds
            // cannot represent, so the row with this home needs the Seconds rule.
            cfg.RefreshInterval = *base::ExactSeconds(v);
            return;
        }
    } else if constexpr (std::is_same_v<T, bool>) {
        if (home == SettingHome::BroadbandDomesticOnly) {
            cfg.BroadbandDomesticOnly = v;
            return;
        }
    } else if constexpr (std::is_same_v<T, SiteTargets>) {
        if (home == SettingHome::DomesticSites || home == SettingHome::GlobalSites) {
            (home == SettingHome::DomesticSites ? cfg.DomesticSites : cfg.GlobalSites) = std::move(v);
            return;
        }
    }
    if (home == SettingHome::Record)
        held = std::move(v);
}

// Whether a home is one for values of type T.
template <typename T>
constexpr bool homeFits(SettingHome h) {
    switch (h) {
        case SettingHome::Record:
        case SettingHome::NICSampler:
            return true;
        case SettingHome::RefreshInterval:
            return std::is_same_v<T, std::int64_t>;
        case SettingHome::BroadbandDomesticOnly:
            return std::is_same_v<T, bool>;
        case SettingHome::DomesticSites:
        case SettingHome::GlobalSites:
            return std::is_same_v<T, SiteTargets>;
    }
    return false;
}

// The fresh and lacking columns: a value, or none.
template <typename T, typename V>
void setColumn(T& field, const V& v) {
    field = v;
}
// Chosen over the general overload when a column is None; the field then keeps the value it has.
template <typename T>
void setColumn(T&, settingrules::None) {}

template <typename T, typename V>
std::optional<base::Json> columnJSON(const V& v) {
    // The value passes through a T so that encodeValue sees the setting's type. Given directly, an
    // int literal such as 10 would be ambiguous between the bool and int64 overloads, and a string
    // literal would pick the bool one.
    T field{};
    field = v;
    return encodeValue(field);
}
template <typename T>
std::optional<base::Json> columnJSON(settingrules::None) {
    return std::nullopt;
}

template <typename T, typename V>
constexpr bool givesValue(const V&) {
    return true;
}
template <typename T>
constexpr bool givesValue(settingrules::None) {
    return false;
}

// One setting's count in force, when it is the one asked for.
template <typename T>
std::optional<std::int64_t> countInForce(std::int64_t MS::*, T MS::*, const SettingRule&, const MS&, const MS&) {
    return std::nullopt;
}
std::optional<std::int64_t> countInForce(std::int64_t MS::*want, std::int64_t MS::*row, const SettingRule& r,
                                         const MS& s, const MS& fresh) {
    if (want != row)
        return std::nullopt;
    // Runs the held count through its rule again and falls back on the fresh value if refused:
    // with a minimum of 1, a held 0 gives the fresh count.
    return applied(r, s.*row).value_or(fresh.*row);
}

// Checks each row while compiling. Without it a mismatched home would make intoHome store nothing,
// and a mismatched rule would let values through unchecked, both silently.
#define PROBE_SETTING_CHECK(member, key, type, home, fresh, lacking, rule, omitted)                           \
    static_assert(ruleFits<type>(rule), "the rule of " key " is not one for its type");                       \
    static_assert(homeFits<type>(SettingHome::home), "the home of " key " holds another type");               \
    static_assert(SettingHome::home == SettingHome::Record || SettingHome::home == SettingHome::NICSampler || \
                      !givesValue<type>(fresh),                                                               \
                  "a setting kept in Config starts as Config has it");
PROBE_SETTINGS(PROBE_SETTING_CHECK)
#undef PROBE_SETTING_CHECK

// The two-byte halves of a time of day as integers: an optional sign,
// then at least one digit.
std::optional<int> atoiSmall(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty())
        return std::nullopt;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return neg ? -v : v;
}

}  // namespace

base::Json ToJSON(const MutableSettings& s) {
    base::Json j = base::Json::object();
// A row marked omitted loses its key when the value is empty. A later load finds that key absent
// and gives it the row's lacking value.
#define PROBE_SETTING_ENCODE(member, key, type, home, fresh, lacking, rule, omitted) \
    if (!(omitted) || !isEmpty(s.member))                                            \
        j[key] = encodeValue(s.member);
    PROBE_SETTINGS(PROBE_SETTING_ENCODE)
#undef PROBE_SETTING_ENCODE
    return j;
}

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid.
const std::vector<SettingRow>& settingRows() {
    static const std::vector<SettingRow> rows = [] {
        // The lacking column may name the file's record; a fresh one here.
        const MutableSettings file{};
        (void)file;
        return std::vector<SettingRow>{
#define PROBE_SETTING_ROW(member, key, type, home, fresh, lacking, rule, omitted) \
    {key, SettingHome::home, rule, columnJSON<type>(fresh), columnJSON<type>(lacking), omitted},
            PROBE_SETTINGS(PROBE_SETTING_ROW)
#undef PROBE_SETTING_ROW
        };
    }();
    return rows;
}

// Sets only rows whose home is the record. The others keep the initial values of MutableSettings,
// as does a row whose fresh column is None.
MutableSettings freshSettings() {
    MutableSettings s;
#define PROBE_SETTING_FRESH(member, key, type, home, fresh, ...) \
    if (SettingHome::home == SettingHome::Record)                \
        setColumn(s.member, fresh);
    PROBE_SETTINGS(PROBE_SETTING_FRESH)
#undef PROBE_SETTING_FRESH
    return s;
}

std::int64_t settingInForce(const MutableSettings& s, std::int64_t MutableSettings::*member) {
    MutableSettings fresh = freshSettings();
// Each row compares its member with the one asked for and returns on a match; the last return
// serves a member that no row names.
#define PROBE_SETTING_IN_FORCE(m, key, type, home, f, lacking, rule, omitted) \
    if (auto v = countInForce(member, &MS::m, rule, s, fresh))                \
        return *v;
    PROBE_SETTINGS(PROBE_SETTING_IN_FORCE)
#undef PROBE_SETTING_IN_FORCE
    return s.*member;
}

// Keys the input lacks keep the initial values of MutableSettings, not those of freshSettings, and
// no rule is applied yet. A null document gives that initial record.
base::Result<MutableSettings> MutableSettingsFromJSON(const base::Json& v) {
    MutableSettings s;
    if (auto st = readObject(v, kSettingsFields, "settings object", s); !st.ok())
        return st.error();
    return s;
}

// The trimmed text must have five characters with a colon in the middle, so "7:05" gives the
// default while " 07:05 " gives "07:05". A sign passes the number check: "+9:05" becomes "09:05".
// The default is returned as given, without being checked.
std::string normalizeHHMM(std::string_view text, std::string_view defaultTime) {
    std::string_view t = trimSpace(text);
    if (t.size() != 5 || t[2] != ':')
        return std::string(defaultTime);
    auto h = atoiSmall(t.substr(0, 2));
    auto m = atoiSmall(t.substr(3, 2));
    if (!h || !m || *h < 0 || *h > 23 || *m < 0 || *m > 59)
        return std::string(defaultTime);
    return fmt::format("{:02}:{:02}", *h, *m);
}

// The flag tells whether a file was used. An unreadable file, bad JSON, a document that is no
// object or a single value of the wrong type all give the initial record and false; nothing is
// kept from a partly good file.
std::pair<MutableSettings, bool> loadMutableSettings(const std::string& dataDir) {
    auto text = readDataFile(joinPath(dataDir, kSettingsFile));
    if (!text.ok())
        return {MutableSettings{}, false};
    auto doc = base::DecodeJSON(*text);
    if (!doc.ok() || !doc->is_object())
        return {MutableSettings{}, false};
    MutableSettings s;
    // A key counts as present when decoding matched it, in whatever case.
    std::array<bool, kSettingsFieldCount> present{};
    if (auto st = readObject(*doc, kSettingsFields, "settings object", s, &present); !st.ok())
        return {MutableSettings{}, false};

    // Keys the file lacks take the values older files imply; a lacking
    // column may read the record as decoded and filled so far.
    const MutableSettings& file = s;
// Rows are filled in table order, so a lacking column that reads another member sees its filled
// value only if that row comes earlier. A key present as null is not filled.
#define PROBE_SETTING_FILL(member, key, type, home, fresh, lacking, ...) \
    if (!present[f##member])                                             \
        setColumn(s.member, lacking);
    PROBE_SETTINGS(PROBE_SETTING_FILL)
#undef PROBE_SETTING_FILL
    return {std::move(s), true};
}

base::Status saveMutableSettings(const std::string& dataDir, const MutableSettings& s) {
    // 0600: the file carries the Bark device key and the PushPlus token.
    return writeJSONFile(joinPath(dataDir, kSettingsFile), ToJSON(s), true, 0600);
}

// Config wins over held for the settings it is home to, so stale copies of them in held do no
// harm. Rows with the NICSampler home come out at their initial values.
MutableSettings mutableSettingsOf(const Config& cfg, const MutableSettings& held) {
    MutableSettings m;
#define PROBE_SETTING_OF(member, key, type, home, ...) fromHome(SettingHome::home, cfg, held.member, m.member);
    PROBE_SETTINGS(PROBE_SETTING_OF)
#undef PROBE_SETTING_OF
    return m;
}

// Each row stands alone: a refused value keeps the old one while the others still take effect, and
// no error is reported.
void applyMutableSettingsTo(Config& cfg, MutableSettings& st, const MutableSettings& in) {
#define PROBE_SETTING_APPLY(member, key, type, home, fresh, lacking, rule, omitted) \
    if (auto v = applied(rule, in.member))                                          \
        intoHome(SettingHome::home, cfg, st.member, std::move(*v));
    PROBE_SETTINGS(PROBE_SETTING_APPLY)
#undef PROBE_SETTING_APPLY

    // With notifications on, some channel must carry them: client devices
    // stand in when Bark is off (PushPlus does not count).
    if (st.NotificationsEnabled && !st.BarkEnabled && !st.ClientNotificationEnabled)
        st.ClientNotificationEnabled = true;
}

}  // namespace probe
