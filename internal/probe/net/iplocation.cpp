/*
 * Turns an address into a short Chinese location text, settling what it can from the address bits
 * before it asks anyone. An address is parsed into 16 bytes, with IPv4 in mapped form, so one
 * prefix comparison serves both families. What is left goes to two outside services in turn, and
 * the international text is preferred to the mainland one. The mainland page may be GBK with
 * broken bytes, so it is decoded leniently before it is parsed as JSON. A failed request, a broken
 * body or a field of the wrong type ends in an empty text and not in an error.
 */
#include "probe/net/iplocation.hpp"

#include <arpa/inet.h>
#include <iconv.h>

#include <cerrno>
#include <cstring>

#include "base/httpclient.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "base/urlescape.hpp"
#include "probe/core/answer.hpp"
#include "probe/net/egress.hpp"

namespace probe {

using answer::blank;

namespace {

constexpr const char* kLocationAgent = "vantoro/1.0";
constexpr std::size_t kLocationCap = 4096;

using Bytes = std::array<unsigned char, 16>;

// Gives the first two octets of an IPv4 prefix in mapped form: ten zero bytes, ff ff, then a and
// b. Prefix lengths compared against it must therefore include these 96 leading bits.
Bytes v4Prefix(unsigned a, unsigned b = 0) {
    Bytes p{};
    p[10] = 0xff;
    p[11] = 0xff;
    p[12] = static_cast<unsigned char>(a);
    p[13] = static_cast<unsigned char>(b);
    return p;
}

// Drops every byte sequence that is not well-formed UTF-8.
std::string validUTF8(const std::string& s) {
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
        bool ok = len > 0 && i + len <= s.size();
        for (std::size_t k = 1; ok && k < len; ++k)
            ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        if (ok && len == 3) {
            // E0 followed by a byte below A0 would be an overlong form, and ED followed by A0 or
            // more a surrogate; neither is well-formed although the bit pattern fits.
            unsigned char n = static_cast<unsigned char>(s[i + 1]);
            ok = !(c == 0xE0 && n < 0xA0) && !(c == 0xED && n >= 0xA0);
        }
        if (ok && len == 4) {
            // F0 followed by a byte below 90 is overlong, and F4 followed by 90 or more lies
            // beyond U+10FFFF.
            unsigned char n = static_cast<unsigned char>(s[i + 1]);
            ok = !(c == 0xF0 && n < 0x90) && !(c == 0xF4 && n >= 0x90);
        }
        if (ok) {
            out.append(s, i, len);
            i += len;
        } else {
            // Moves on by one byte and not by the expected length, so a good character right after
            // a broken lead byte is kept.
            ++i;
        }
    }
    return out;
}

// GBK to UTF-8, one sequence at a time: a byte that begins no GBK character
// (a stray byte, or a lead byte cut off at the end) is skipped and counted,
// so one bad byte costs only itself. None when no converter is at hand.
std::optional<std::string> fromGBK(const std::string& in, std::size_t& skipped) {
    iconv_t cd = iconv_open("UTF-8", "GBK");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return std::nullopt;
    // Two GBK bytes become at most three in UTF-8, so twice the input is a roomy start; the loop
    // can still grow it.
    std::string out(in.size() * 2 + 16, '\0');
    char* src = const_cast<char*>(in.data());
    std::size_t srcLeft = in.size();
    char* dst = out.data();
    std::size_t dstLeft = out.size();
    bool ok = true;
    // iconv moves both pointers past what it has converted even when it reports an error, so each
    // round resumes exactly at the byte that stopped it.
    while (srcLeft > 0) {
        if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) != static_cast<std::size_t>(-1))
            continue;
        if (errno == E2BIG) {
            // The offset is taken before the resize, which may move the buffer and leave dst
            // pointing into freed memory.
            std::size_t used = static_cast<std::size_t>(dst - out.data());
            out.resize(out.size() * 2);
            dst = out.data() + used;
            dstLeft = out.size() - used;
        } else if (errno == EILSEQ || errno == EINVAL) {
            ++src;
            --srcLeft;
            ++skipped;
        } else {
            ok = false;
            break;
        }
    }
    iconv_close(cd);
    if (!ok)
        return std::nullopt;
    out.resize(static_cast<std::size_t>(dst - out.data()));
    return out;
}

// Both location services are asked through here, with the same agent and body limit; an empty
// referer sends no such header.
base::Result<httpc::Response> locationGet(const base::ContextPtr& ctx, httpc::Client& client, const std::string& url,
                                          const std::string& referer) {
    httpc::Request req;
    req.url = url;
    req.userAgent = kLocationAgent;
    if (!referer.empty())
        req.headers.Set("Referer", referer);
    req.maxBodyBytes = kLocationCap;
    return getBelow400(ctx, client, req);
}

}  // namespace

bool IPAddr::is4in6() const {
    if (is4)
        return true;
    for (int i = 0; i < 10; ++i)
        if (bytes[i] != 0)
            return false;
    return bytes[10] == 0xff && bytes[11] == 0xff;
}

bool IPAddr::in(const Bytes& prefix, int bits) const {
    for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
        unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
        if ((bytes[i] & mask) != (prefix[i] & mask))
            return false;
    }
    return true;
}

std::optional<IPAddr> parseIPAddr(const std::string& text) {
    IPAddr a;
    unsigned char v4[4];
    if (answer::parseAddress(AF_INET, text, v4)) {
        a.bytes = v4Prefix(0);
        std::memcpy(&a.bytes[12], v4, 4);
        a.is4 = true;
        return a;
    }
    if (answer::parseAddress(AF_INET6, text, a.bytes.data()))
        return a;
    return std::nullopt;
}

bool isPrivateIPv4(const IPAddr& ip) {
    if (!ip.is4in6())
        return false;
    return ip.in(v4Prefix(10), 96 + 8) || ip.in(v4Prefix(172, 16), 96 + 12) || ip.in(v4Prefix(192, 168), 96 + 16) ||
           ip.in(v4Prefix(127), 96 + 8) || ip.in(v4Prefix(169, 254), 96 + 16);
}

bool isCGNATIPv4(const IPAddr& ip) {
    return ip.is4in6() && ip.in(v4Prefix(100, 64), 96 + 10);
}

bool isPrivateIPv6(const IPAddr& ip) {
    if (ip.is4in6())
        return false;
    Bytes loopback{};
    loopback[15] = 1;
    // The first two are the single addresses "::" and "::1"; a length of 7 covers both fc and fd,
    // and fe80 with 10 bits runs up to febf.
    return ip.in(Bytes{}, 128) || ip.in(loopback, 128) || ip.in(answer::prefixBytes({0xfc}), 7) ||
           ip.in(answer::prefixBytes({0xfe, 0x80}), 10);
}

std::vector<std::string> filterNonEmpty(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (const auto& t : texts)
        if (!blank(t))
            out.push_back(std::string(base::TrimSpace(t)));
    return out;
}

std::string decodePCOnlineJSON(const std::string& body) {
    if (body.empty())
        return "";
    // A body that loses fewer bytes read as UTF-8 than read as GBK is UTF-8
    // already and is taken as it is.
    std::size_t skipped = 0;
    auto decoded = fromGBK(body, skipped);
    // The size difference is the number of bytes lost when reading as UTF-8; a tie goes to GBK.
    // For UTF-8 "北" before a quote (e5 8c 97 22), GBK pairs e5 8c and has to skip 97, as a quote
    // cannot complete it: 1 lost against 0, so the body stays as it is.
    bool asGBK = decoded && (skipped == 0 || skipped <= body.size() - validUTF8(body).size());
    std::string text = asGBK ? *decoded : body;
    // Only the text before the object is cut. Anything after it stays and makes the later JSON
    // decoding fail.
    if (auto brace = text.find('{'); brace != std::string::npos)
        text.erase(0, brace);
    return std::string(base::TrimSpace(validUTF8(text)));
}

std::string lookupPConlineLocation(const base::ContextPtr& ctx, httpc::Client& client, const std::string& ip) {
    std::string addr(base::TrimSpace(ip));
    if (addr.empty())
        return "";
    // The variable does not get in the way of base:: below, because a name before :: is looked up
    // among namespaces and types only.
    std::string base = egressServices().pconlineBase;
    auto resp = locationGet(ctx, client, base + "/ipJson.jsp?ip=" + base::QueryEscape(addr) + "&json=true", base + "/");
    if (!resp.ok())
        return "";
    std::string text(base::TrimSpace(decodePCOnlineJSON(resp->body)));
    if (text.empty())
        return "";
    auto j = base::DecodeJSON(text);
    if (!j.ok() || !j->is_object())
        return "";
    std::string rip, pro, city, full, err;
    // All five fields are read before the loop starts. The address and the error text are not used
    // further, but a wrong type in either still discards the answer.
    for (auto st :
         {answer::readText(*j, "ip", rip), answer::readText(*j, "pro", pro), answer::readText(*j, "city", city),
          answer::readText(*j, "addr", full), answer::readText(*j, "err", err)})
        if (!st.ok())
            return "";
    if (!blank(full))
        return std::string(base::TrimSpace(full));
    return std::string(base::TrimSpace(answer::joinBlank(filterNonEmpty({pro, city}))));
}

std::string lookupIPAPI(const base::ContextPtr& ctx, httpc::Client& client, const std::string& ip) {
    auto resp = locationGet(ctx, client,
                            egressServices().ipAPIBase + "/json/" + base::PathSegmentEscape(ip) + "?lang=zh-CN", "");
    if (!resp.ok())
        return "";
    auto j = base::DecodeFirstJSON(resp->body);
    if (!j.ok() || !j->is_object())
        return "";
    std::string status, message, country, region, city, isp;
    for (auto st : {answer::readText(*j, "status", status), answer::readText(*j, "message", message),
                    answer::readText(*j, "country", country), answer::readText(*j, "regionName", region),
                    answer::readText(*j, "city", city), answer::readText(*j, "isp", isp)})
        if (!st.ok())
            return "";
    // Compared exactly, so a failed answer that still names a country gives no text.
    if (status != "success")
        return "";
    return answer::joinBlank(filterNonEmpty({country, region, city, isp}));
}

std::string classifyIPLocation(const base::ContextPtr& ctx, httpc::Client& client, const std::string& ip) {
    auto addr = parseIPAddr(std::string(base::TrimSpace(ip)));
    if (!addr)
        return "";
    if (isPrivateIPv4(*addr) || isPrivateIPv6(*addr))
        return "局域网";
    if (isCGNATIPv4(*addr))
        return "运营商级NATIP地址";
    // Both services are asked one after the other, even when the first has already answered; the
    // page's text is used when the international one is blank.
    std::string international = lookupIPAPI(ctx, client, ip);
    std::string mainland = lookupPConlineLocation(ctx, client, ip);
    if (!blank(international))
        return international;
    if (!blank(mainland))
        return mainland;
    return "";
}

}  // namespace probe
