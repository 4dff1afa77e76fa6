/*
 * Answers HTTP requests with files and directory listings from below one root directory. A request
 * path is checked, redirected to its cleaned form if it differs, and opened relative to the root;
 * from then on the open descriptor decides whether a file, an index page or a listing is sent.
 * Failed opens and stats become 404, 403 or 500 through serveError. serveContent settles the date
 * conditions first, then the type, then the range, because the status and headers must be complete
 * before the body starts. The handler keeps only the root's name between requests.
 */
#include "base/statichandler.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/fd.hpp"
#include "base/strings.hpp"
#include "base/urlescape.hpp"

namespace httpd {
namespace {

// Opens rel below the directory dirfd; the kernel refuses every path (also
// through symlinks) that would leave it.
int openBeneath(int dirfd, const std::string& rel, int flags) {
    // Zeroed because openat2 rejects a non-zero mode when no file is being created.
    struct open_how how {};
    // Non-blocking, so a FIFO below the root cannot hold the handler in open().
    how.flags = static_cast<__u64>(flags | O_CLOEXEC | O_NONBLOCK);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // On failure this is -1 with errno set, which the callers hand to serveError, so nothing may
    // change errno in between.
    long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
    return static_cast<int>(fd);
}

std::string httpTime(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

// RFC 1123 dates, the form every current client sends.
bool parseHttpTime(std::string_view s, std::time_t* out) {
    std::tm tm{};
    std::string str(s);
    const char* end = strptime(str.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    // Text left over after the date fails the parse too, and *out is then untouched.
    if (!end || *end)
        return false;
    *out = timegm(&tm);
    return true;
}

// "/a/./b//c/" -> "/a/b/c/" (trailing slash kept); ".." segments reported.
std::string cleanPath(std::string_view p, bool* dotdot) {
    std::vector<std::string_view> segs;
    *dotdot = false;
    size_t i = 0;
    // The bound includes p.size() so that the piece after the last slash is looked at as well. For
    // "/a/" the pieces are "", "a" and "", and i ends at 4.
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos)
            j = p.size();
        auto seg = p.substr(i, j - i);
        if (seg == "..")
            *dotdot = true;
        if (!seg.empty() && seg != ".")
            segs.push_back(seg);
        i = j + 1;
    }
    std::string out = "/";
    for (size_t k = 0; k < segs.size(); ++k) {
        out.append(segs[k]);
        if (k + 1 < segs.size())
            out.push_back('/');
    }
    // The size test on out keeps a path with no segments, such as "//", at "/" instead of doubling
    // the slash. A path ending in "/." gets no trailing slash: "/a/." becomes "/a".
    if (p.size() > 1 && p.back() == '/' && out.size() > 1)
        out.push_back('/');
    return out;
}

std::string htmlEscape(std::string_view s) {
    std::string o;
    for (char c : s) {
        switch (c) {
            case '<':
                o += "&lt;";
                break;
            case '>':
                o += "&gt;";
                break;
            case '&':
                o += "&amp;";
                break;
            case '"':
                o += "&#34;";
                break;
            case '\'':
                o += "&#39;";
                break;
            default:
                o.push_back(c);
        }
    }
    return o;
}

// What stays as it is in a name or path of a link or a Location. ':' is
// escaped, so a first segment such as "x:y" cannot read as a URL scheme.
constexpr base::URLChars kLinkPathChars = base::kURLUnreserved + base::URLChars("!$&'()*+,;=@/");

// Takes an unescaped path, absolute or relative to the request's own URL, and escapes it here. The
// query is carried over as it was received, so "/a//b?x=1" leads to "/a/b?x=1".
void localRedirect(Request& r, ResponseWriter& w, const std::string& to) {
    std::string loc = base::PercentEscape(to, kLinkPathChars);
    if (!r.rawQuery.empty())
        loc += "?" + r.rawQuery;
    w.Header().set(Field::location, loc);
    w.WriteHeader(301);
}

void notFound(ResponseWriter& w) {
    WriteText(w, 404, "404 page not found\n");
}

void serveError(ResponseWriter& w, int err) {
    // EXDEV is the kernel's answer to a path that would leave the root, and ELOOP covers circular
    // and magic links. Both look like a missing file to the client.
    if (err == ENOENT || err == ENOTDIR || err == EXDEV || err == ELOOP || err == ENAMETOOLONG)
        notFound(w);
    else if (err == EACCES || err == EPERM)
        WriteText(w, 403, "403 Forbidden\n");
    else
        WriteText(w, 500, "500 Internal Server Error\n");
}

// Control bytes other than common whitespace and escape mark data as binary. Bytes from 0x80 up
// pass, so UTF-8 counts as text, and so does empty input.
bool looksText(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f' && c != 0x1b)
            return false;
    return true;
}

void dirList(Request& r, ResponseWriter& w, int dfd) {
    // closedir closes the descriptor it was given, so the stream gets a duplicate and dfd stays
    // open for its owner.
    int dup = ::fcntl(dfd, F_DUPFD_CLOEXEC, 0);
    DIR* d = dup >= 0 ? ::fdopendir(dup) : nullptr;
    if (!d) {
        // A failed fdopendir does not take over the descriptor, so it is closed here.
        if (dup >= 0)
            ::close(dup);
        WriteText(w, 500, "Error reading directory\n");
        return;
    }
    std::vector<std::string> names;
    while (auto* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..")
            continue;
        struct stat st {};
        // Flags of 0 follow symlinks, so a link to a directory also gets the slash. A link to
        // "sub/" then reaches the listing directly, without the redirect for a missing slash. An
        // entry whose stat fails is still listed, with its bare name.
        if (::fstatat(dfd, e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode))
            n += "/";
        names.push_back(std::move(n));
    }
    ::closedir(d);
    // readdir gives entries in no useful order; sorting makes the page stable.
    std::sort(names.begin(), names.end());
    std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (auto& n : names)
        body += "<a href=\"" + base::PercentEscape(n, kLinkPathChars) + "\">" + htmlEscape(n) + "</a>\n";
    body += "</pre>\n";
    (void)r;
    w.Header().set(Field::content_type, "text/html; charset=utf-8");
    w.Write(body);
}

void serveContent(Request& r, ResponseWriter& w, int fd, const struct stat& st, const std::string& name) {
    std::time_t mtime = st.st_mtim.tv_sec;
    auto ims = r.Header(Field::if_modified_since);
    std::time_t t;
    // If-Modified-Since counts only when If-None-Match is absent. t is read only after a
    // successful parse, so a malformed date is ignored. Whole seconds are compared because that is
    // all an HTTP date can hold.
    if (!ims.empty() && r.Header(Field::if_none_match).empty() && parseHttpTime(ims, &t) && mtime <= t) {
        w.Header().set(Field::last_modified, httpTime(mtime));
        w.WriteHeader(304);
        return;
    }
    auto ius = r.Header(Field::if_unmodified_since);
    // The opposite condition: a file changed after the given date is refused with 412.
    if (!ius.empty() && parseHttpTime(ius, &t) && mtime > t) {
        w.WriteHeader(412);
        return;
    }
    std::int64_t size = st.st_size;
    std::string ctype = ContentTypeByExtension(name);
    if (ctype.empty()) {
        char head[512];
        // With no known extension, the first 512 bytes decide. A failed read gives n below zero,
        // which must be tested before n is used as a length; an empty file counts as text.
        ssize_t n = ::pread(fd, head, sizeof head, 0);
        ctype = n >= 0 && looksText(std::string_view(head, static_cast<size_t>(n))) ? "text/plain; charset=utf-8"
                                                                                    : "application/octet-stream";
    }
    // A type already set on the response wins over the one found here.
    if (!w.Header().count(Field::content_type))
        w.Header().set(Field::content_type, ctype);
    w.Header().set(Field::last_modified, httpTime(mtime));
    w.Header().set(Field::accept_ranges, "bytes");

    std::int64_t start = 0, len = size;
    int status = 200;
    auto range = r.Header(Field::range);
    auto ifRange = r.Header(Field::if_range);
    // If-Range must match the Last-Modified text exactly. Any other value, a later date included,
    // means the client's partial copy may be stale, so the whole file is sent with 200.
    if (!range.empty() && (ifRange.empty() || ifRange == httpTime(mtime))) {
        // One range is served; a list of several is answered whole.
        std::string_view byteRange = range;
        // Other units also fall through to the whole file, with status 200.
        if (byteRange.rfind("bytes=", 0) == 0 && byteRange.find(',') == std::string_view::npos) {
            byteRange.remove_prefix(6);
            auto dash = byteRange.find('-');
            bool ok = dash != std::string_view::npos;
            std::string a(ok ? byteRange.substr(0, dash) : ""), b(ok ? byteRange.substr(dash + 1) : "");
            auto digits = [](const std::string& s) {
                // At most 18 digits, which always fit in 64 bits, so std::stoll below cannot throw
                // for overflow.
                return !s.empty() && s.size() < 19 && std::all_of(s.begin(), s.end(), ::isdigit);
            };
            std::int64_t rs = 0, re = 0;
            // With size 1000, "-200" gives rs 800 and re 999. "-5000" asks for more than there is,
            // so rs is held at 0 and the whole file goes out as 206.
            if (ok && a.empty() && digits(b)) {  // suffix: the last N bytes
                std::int64_t n = std::stoll(b);
                if (n == 0)
                    ok = false;
                rs = std::max<std::int64_t>(0, size - n);
                re = size - 1;
            } else if (ok && digits(a) && (b.empty() || digits(b))) {
                rs = std::stoll(a);
                // An end past the file is cut to the last byte: with size 1000, "900-5000" gives
                // 900 to 999, and "900-" gives the same.
                re = b.empty() ? size - 1 : std::min<std::int64_t>(std::stoll(b), size - 1);
                // Compares the end as sent, before it was cut to the size, so that "5-3" is
                // refused.
                if (!b.empty() && std::stoll(b) < rs)
                    ok = false;
            } else {
                ok = false;
            }
            // A start at or past the end cannot be met, so for an empty file every well-formed
            // single range ends here as well. The 416 reply carries the real size.
            if (!ok || rs >= size) {
                w.Header().set(Field::content_range, "bytes */" + std::to_string(size));
                WriteText(w, 416, "invalid range: failed to overlap\n");
                return;
            }
            start = rs;
            // Both ends are inclusive: 900 to 999 is 100 bytes.
            len = re - rs + 1;
            status = 206;
            w.Header().set(Field::content_range,
                           "bytes " + std::to_string(rs) + "-" + std::to_string(re) + "/" + std::to_string(size));
        }
    }
    w.Header().set(Field::content_length, std::to_string(len));
    w.WriteHeader(status);
    // HEAD gets the same status and headers as GET, the length included, but no body.
    if (r.method == "HEAD")
        return;
    // Caps the memory for one response at about 256 KiB, whatever the file size.
    std::vector<char> buf(std::min<std::int64_t>(len, 256 * 1024) + 1);
    std::int64_t off = start, left = len;
    // The length is already announced, so a cancelled request, a failed write or a file that
    // shrank can only end the body early. pread takes its own offset, so the descriptor's position
    // plays no part.
    while (left > 0) {
        if (r.ctx && r.ctx->Done())
            return;
        ssize_t n =
            ::pread(fd, buf.data(),
                    static_cast<size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(buf.size()))), off);
        if (n <= 0)
            return;
        if (!w.Write(std::string_view(buf.data(), static_cast<size_t>(n))))
            return;
        off += n;
        left -= n;
    }
}

}  // namespace

// Only the last path segment is searched for a dot, so "a.d/readme" has no extension. The result
// is empty for an unknown one, which makes serveContent look at the bytes.
std::string ContentTypeByExtension(std::string_view name) {
    auto slash = name.rfind('/');
    auto base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    auto dot = base.rfind('.');
    if (dot == std::string_view::npos)
        return {};
    std::string ext = base::ToLowerASCII(base.substr(dot));
    static const std::pair<const char*, const char*> table[] = {
        {".avif", "image/avif"},
        {".css", "text/css; charset=utf-8"},
        {".csv", "text/csv; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".ico", "image/vnd.microsoft.icon"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
        {".webmanifest", "application/manifest+json"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".xml", "text/xml; charset=utf-8"},
    };
    for (auto& [e, t] : table)
        if (ext == e)
            return t;
    return {};
}

Handler FileServer(std::string root) {
    return [root = std::move(root)](Request& r, ResponseWriter& w) {
        // Encoded separators and NULs could name another file than the one shown.
        std::string rawLower = base::ToLowerASCII(r.rawPath);
        // The lowercased copy lets one search match both "%2F" and "%2f". A NUL must not get
        // through because openBeneath passes a C string, which would end there.
        if (rawLower.find("%2f") != std::string::npos || rawLower.find("%5c") != std::string::npos ||
            r.path.find('\\') != std::string::npos || r.path.find('\0') != std::string::npos) {
            WriteText(w, 400, "invalid URL path\n");
            return;
        }
        std::string upath = r.path;
        if (upath.empty() || upath[0] != '/')
            upath.insert(upath.begin(), '/');
        bool dotdot = false;
        std::string clean = cleanPath(upath, &dotdot);
        // Refused before the redirect below, since cleanPath reports ".." but leaves it in its
        // result.
        if (dotdot) {
            WriteText(w, 400, "invalid URL path\n");
            return;
        }
        // Gives each file one URL. Empty segments are gone from clean, so the Location cannot
        // begin with "//", which a browser would read as a host name.
        if (clean != upath) {
            localRedirect(r, w, clean);
            return;
        }
        // Opened for each request, so a root directory that was replaced is picked up by the next
        // one.
        base::Fd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (rootFd.fd < 0) {
            serveError(w, errno);
            return;
        }
        std::string rel = clean.substr(1);
        // The slash is dropped for the open, or a file asked for as "f.txt/" would fail with
        // ENOTDIR before it could be redirected. "/docs/" opens "docs", and "/" opens ".".
        if (!rel.empty() && rel.back() == '/')
            rel.pop_back();
        if (rel.empty())
            rel = ".";

        // ".../index.html" is shown at its directory.
        constexpr std::string_view kIndex = "/index.html";
        // The size test comes first because the subtraction is unsigned. For "/docs/index.html"
        // the Location "./" resolves to "/docs/"; this happens before any lookup, whether or not
        // the file exists.
        if (clean.size() >= kIndex.size() && clean.compare(clean.size() - kIndex.size(), kIndex.size(), kIndex) == 0) {
            localRedirect(r, w, "./");
            return;
        }
        base::Fd f(openBeneath(rootFd.fd, rel, O_RDONLY));
        if (f.fd < 0) {
            serveError(w, errno);
            return;
        }
        struct stat st {};
        // Asks the open descriptor rather than the path, so the type and size belong to the file
        // that will be read.
        if (::fstat(f.fd, &st) != 0) {
            serveError(w, errno);
            return;
        }
        std::string name = rel;
        if (S_ISDIR(st.st_mode)) {
            // Without the slash, a browser would resolve the page's relative links against the
            // parent. "/a/docs" is sent to "docs/", which resolves to "/a/docs/".
            if (clean.back() != '/') {
                auto slash = clean.rfind('/');
                localRedirect(r, w, clean.substr(slash + 1) + "/");
                return;
            }
            // Resolved beneath this directory, not the root, so an index that links outside the
            // directory is not opened. If there is no usable index, the listing follows.
            base::Fd idx(openBeneath(f.fd, "index.html", O_RDONLY));
            struct stat ist {};
            if (idx.fd >= 0 && ::fstat(idx.fd, &ist) == 0 && S_ISREG(ist.st_mode)) {
                serveContent(r, w, idx.fd, ist, "index.html");
                return;
            }
            auto ims = r.Header(Field::if_modified_since);
            std::time_t t;
            // A directory's mtime moves when entries are added, removed or renamed, which is what
            // changes the names listed.
            if (!ims.empty() && parseHttpTime(ims, &t) && st.st_mtim.tv_sec <= t) {
                w.WriteHeader(304);
                return;
            }
            w.Header().set(Field::last_modified, httpTime(st.st_mtim.tv_sec));
            dirList(r, w, f.fd);
            return;
        }
        // The non-blocking open lets a FIFO get this far; it is turned away here before any read.
        if (!S_ISREG(st.st_mode)) {
            notFound(w);
            return;
        }
        // A file has no trailing slash: "/a/f.txt/" is sent to "../f.txt", which resolves to
        // "/a/f.txt".
        if (clean.back() == '/') {
            auto trimmed = clean.substr(0, clean.size() - 1);
            localRedirect(r, w, "../" + trimmed.substr(trimmed.rfind('/') + 1));
            return;
        }
        serveContent(r, w, f.fd, st, name);
    };
}

}  // namespace httpd
