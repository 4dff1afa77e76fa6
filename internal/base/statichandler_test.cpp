/*
 * Checks FileServer over HTTP against a directory tree built afresh for each test. The fixture
 * fills a temporary directory, fixes some modification times and starts a server rooted at www,
 * with a marker text in files beside it. Tests send requests through get and compare status,
 * headers and body, mostly from tables. The last test calls ContentTypeByExtension directly and
 * needs no server.
 */
#include "base/statichandler.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "kit/kit.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kSecret = "TOP-SECRET outside the web root";
// A whole second, because HTTP dates carry no fraction; kMtimeText must name the same moment.
constexpr std::time_t kMtime = 1614834367;  // Thu, 04 Mar 2021 05:06:07 GMT
constexpr const char* kMtimeText = "Thu, 04 Mar 2021 05:06:07 GMT";

// Returns void because ASSERT_EQ needs that. A failed assertion leaves only this helper, so the
// caller carries on.
void setMtime(const std::string& path, std::time_t t) {
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Repeatable data of n bytes. i * 7 alone would repeat every 256 bytes; i / 251 breaks that, so
// byte 0 is 0 but byte 256 is (1792 + 1) & 0xff = 1, and a misplaced block shows up.
std::string bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return s;
}

// A web root with files, directories and symlinks, next to a file that must
// never be served.
class FileServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir.write("secret.txt", kSecret);
        dir.write("outside/secret.txt", kSecret);
        dir.write("www/index.html", "<!doctype html><title>home</title>\n");
        dir.write("www/style.css", "body{color:red}\n");
        dir.write("www/UPPER.CSS", "b{}\n");
        dir.write("www/app.js", "console.log(1)\n");
        dir.write("www/data.json", "{\"a\":1}\n");
        dir.write("www/img.png", "\x89PNG\r\n\x1a\n....");
        dir.write("www/icon.svg", "<svg/>");
        dir.write("www/font.woff2", "wOF2");
        dir.write("www/notes", "plain words\nno extension\n");
        // The explicit length keeps the leading NUL, which a plain C string would take as its end.
        // Neither this name nor notes has an extension, so their differing types must come from
        // the content.
        dir.write("www/blob", std::string("\x00\x01\x02\x03binary", 10));
        dir.write("www/range.bin", bytes(1000));
        dir.write("www/large.bin", bytes(3 * 1024 * 1024 + 5));
        dir.write("www/docs/index.html", "<p>docs</p>\n");
        dir.write("www/sub/a.txt", "A\n");
        dir.write("www/sub/b c.txt", "B\n");
        dir.write("www/sub/<x>.txt", "X\n");
        dir.write("www/sub/a:b.txt", "colon\n");
        dir.write("www/a:b/index.html", "colon dir\n");
        dir.write("www/sub/inner/deep.txt", "deep\n");
        // A relative link target resolves from the link's own directory: ../style.css in www/sub
        // stays below the root, while ../secret.txt in www leaves it.
        fs::create_symlink("style.css", dir.file("www/link-in.css"));
        fs::create_symlink("notes", dir.file("www/link-plain"));
        fs::create_symlink("../style.css", dir.file("www/sub/link-up.css"));
        fs::create_symlink("docs", dir.file("www/alias"));
        fs::create_symlink(dir.file("secret.txt"), dir.file("www/link-out"));
        fs::create_symlink("../secret.txt", dir.file("www/link-out-rel"));
        fs::create_symlink("../../secret.txt", dir.file("www/sub/up"));
        fs::create_symlink(dir.file("outside"), dir.file("www/dirlink-out"));
        fs::create_symlink("/etc/passwd", dir.file("www/passwd"));
        // Opening a FIFO for reading normally blocks until a writer appears, so the handler has to
        // turn it away instead of waiting on it.
        ASSERT_EQ(::mkfifo(dir.file("www/pipe").c_str(), 0644), 0);
        // Done after all entries exist, since adding one to www/sub would change that directory's
        // own modification time.
        for (const char* f : {"www/style.css", "www/range.bin", "www/index.html", "www/sub"})
            setMtime(dir.file(f), kMtime);
        srv = std::make_unique<kit::FakeHttp>(httpd::FileServer(dir.file("www")));
        hostport = "127.0.0.1:" + std::to_string(srv->port());
    }

    // Sends one request and returns the response with redirects left unfollowed. A transport error
    // is recorded as a failure and yields an empty response, so the caller's checks can go on.
    kit::HttpResponse get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {},
                          const std::string& method = "GET") {
        kit::HttpRequest r;
        r.method = method;
        r.target = target;
        r.headers = std::move(headers);
        r.timeout = 10000ms;
        auto resp = kit::Http(hostport, r);
        EXPECT_TRUE(resp.ok()) << target << ": " << (resp.ok() ? "" : resp.error().text());
        return resp.ok() ? *resp : kit::HttpResponse{};
    }

    // Members are destroyed in reverse order, so srv goes before the directory it serves.
    kit::TempDir dir;
    std::unique_ptr<kit::FakeHttp> srv;
    std::string hostport;
};

// / and /docs/ yield their index.html, %20 is decoded before the lookup, a query plays no part in
// it, and UPPER.CSS shows that extensions match in either case.
TEST_F(FileServerTest, ServesFilesWithTheirTypes) {
    struct Case {
        const char* target;
        const char* type;
        std::string body;
    };
    const Case cases[] = {
        {"/", "text/html; charset=utf-8", "<!doctype html><title>home</title>\n"},
        {"/style.css", "text/css; charset=utf-8", "body{color:red}\n"},
        {"/UPPER.CSS", "text/css; charset=utf-8", "b{}\n"},
        {"/app.js", "text/javascript; charset=utf-8", "console.log(1)\n"},
        {"/data.json", "application/json", "{\"a\":1}\n"},
        {"/img.png", "image/png", "\x89PNG\r\n\x1a\n...."},
        {"/icon.svg", "image/svg+xml", "<svg/>"},
        {"/font.woff2", "font/woff2", "wOF2"},
        {"/notes", "text/plain; charset=utf-8", "plain words\nno extension\n"},
        {"/blob", "application/octet-stream", std::string("\x00\x01\x02\x03binary", 10)},
        {"/docs/", "text/html; charset=utf-8", "<p>docs</p>\n"},
        {"/sub/a.txt", "text/plain; charset=utf-8", "A\n"},
        {"/sub/b%20c.txt", "text/plain; charset=utf-8", "B\n"},
        {"/sub/inner/deep.txt?cache=1", "text/plain; charset=utf-8", "deep\n"},
        // Symlinks that stay below the root are followed.
        {"/link-in.css", "text/css; charset=utf-8", "body{color:red}\n"},
        {"/link-plain", "text/plain; charset=utf-8", "plain words\nno extension\n"},
        {"/sub/link-up.css", "text/css; charset=utf-8", "body{color:red}\n"},
        {"/alias/", "text/html; charset=utf-8", "<p>docs</p>\n"},
    };
    for (const auto& c : cases) {
        auto r = get(c.target);
        EXPECT_EQ(r.status, 200) << c.target;
        EXPECT_EQ(r.header("content-type"), c.type) << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
        EXPECT_EQ(r.header("content-length"), std::to_string(c.body.size())) << c.target;
    }
    EXPECT_EQ(get("/style.css").header("last-modified"), kMtimeText);
    EXPECT_EQ(get("/style.css").header("accept-ranges"), "bytes");
}

TEST_F(FileServerTest, LargeFileArrivesIntact) {
    auto r = get("/large.bin");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-length"), std::to_string(3 * 1024 * 1024 + 5));
    EXPECT_EQ(r.body.size(), 3u * 1024 * 1024 + 5);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(r.body == bytes(3 * 1024 * 1024 + 5));
}

// HEAD must report the length of the body it leaves out: 16 is the size of style.css with its
// newline.
TEST_F(FileServerTest, HeadSendsNoBody) {
    auto r = get("/style.css", {}, "HEAD");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-length"), "16");
    EXPECT_EQ(r.header("content-type"), "text/css; charset=utf-8");
    EXPECT_EQ(r.body, "");
    auto big = get("/large.bin", {}, "HEAD");
    EXPECT_EQ(big.header("content-length"), std::to_string(3 * 1024 * 1024 + 5));
    EXPECT_EQ(big.body, "");
}

// sub has no index.html, so it is listed. A name is percent-encoded in the link and HTML-escaped
// in the text, and a directory gets a trailing slash in both.
TEST_F(FileServerTest, ListsDirectoriesWithoutIndex) {
    auto r = get("/sub/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.header("last-modified"), kMtimeText);
    const char* want[] = {
        "<a href=\"%3Cx%3E.txt\">&lt;x&gt;.txt</a>\n",
        "<a href=\"a.txt\">a.txt</a>\n",
        "<a href=\"a%3Ab.txt\">a:b.txt</a>\n",
        "<a href=\"b%20c.txt\">b c.txt</a>\n",
        "<a href=\"inner/\">inner/</a>\n",
    };
    // Start of the previous entry found; each must come no earlier. Order is by byte value: a.txt
    // precedes a:b.txt because the dot is 0x2e and the colon 0x3a.
    std::size_t last = 0;
    for (const char* w : want) {
        auto at = r.body.find(w);
        EXPECT_NE(at, std::string::npos) << w << "\n" << r.body;
        if (at != std::string::npos) {
            EXPECT_GE(at, last) << "sorted: " << w;
            last = at;
        }
    }
}

TEST_F(FileServerTest, Redirects) {
    struct Case {
        const char* target;
        const char* location;
    };
    const Case cases[] = {
        {"/index.html", "./"},
        {"/docs/index.html", "./"},
        {"/docs/index.html?x=1", "./?x=1"},
        {"/docs", "docs/"},
        {"/sub/inner", "inner/"},
        {"/docs?x=1&y=2", "docs/?x=1&y=2"},
        {"/style.css/", "../style.css"},
        {"/a//b", "/a/b"},
        {"/./style.css", "/style.css"},
    };
    for (const auto& c : cases) {
        auto r = get(c.target);
        EXPECT_EQ(r.status, 301) << c.target;
        EXPECT_EQ(r.header("location"), c.location) << c.target;
    }
}

// %0d%0a decodes to a line break, and the closing double slash asks for a redirect that repeats
// the path in Location. Sent raw, the break would make X-Injected a header of its own.
TEST_F(FileServerTest, RedirectsCannotInjectHeaders) {
    auto r = get("/a%0d%0aX-Injected:%20yes//");
    EXPECT_EQ(r.header("x-injected"), "");
    EXPECT_EQ(r.header("location").find('\r'), std::string::npos);
    EXPECT_EQ(r.header("location").find('\n'), std::string::npos);
    // A first segment "a:b" must not read as a URL scheme.
    auto colon = get("/a:b");
    EXPECT_EQ(colon.status, 301);
    EXPECT_EQ(colon.header("location"), "a%3Ab/");
}

// Covers absent names, a path that continues below a regular file, and the FIFO.
TEST_F(FileServerTest, NotFound) {
    for (const char* t : {"/missing", "/sub/missing.txt", "/missing/", "/style.css/more", "/pipe"}) {
        auto r = get(t);
        EXPECT_EQ(r.status, 404) << t;
        EXPECT_EQ(r.body, "404 page not found\n") << t;
        EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << t;
    }
    // A missing root does not keep the handler from being built; requests get 404.
    kit::FakeHttp noRoot(httpd::FileServer(dir.file("does-not-exist")));
    auto r = kit::Get("127.0.0.1:" + std::to_string(noRoot.port()), "/");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 404);
}

// The targets use plain and encoded dot segments, encoded slashes and backslashes, a NUL before a
// .css suffix, and symlinks. /..%2fsecret.txt, for example, is one segment until decoding turns it
// into ../secret.txt.
TEST_F(FileServerTest, NothingOutsideTheRootIsServed) {
    const char* targets[] = {
        "/../secret.txt",
        "/sub/../../secret.txt",
        "/%2e%2e/secret.txt",
        "/%2E%2E/secret.txt",
        "/..%2fsecret.txt",
        "/%2e%2e%2fsecret.txt",
        "/sub/..%2f..%2fsecret.txt",
        "/sub%2f..%2f..%2fsecret.txt",
        "/..%5csecret.txt",
        "/sub/..%5c..%5csecret.txt",
        "/secret.txt%00.css",
        "/link-out",
        "/link-out-rel",
        "/sub/up",
        "/dirlink-out/secret.txt",
        "/dirlink-out/",
        "/passwd",
        "/%2fetc/passwd",
    };
    for (const char* t : targets) {
        auto r = get(t);
        // Either refusal will do, but a redirect will not. The body is searched too, for the
        // marker and for root:, which /etc/passwd normally contains.
        EXPECT_TRUE(r.status == 400 || r.status == 404) << t << " -> " << r.status;
        EXPECT_EQ(r.body.find("TOP-SECRET"), std::string::npos) << t;
        EXPECT_EQ(r.body.find("root:"), std::string::npos) << t;
    }
}

// style.css carries kMtime. An equal or later If-Modified-Since gives 304, an earlier or
// unreadable one 200. If-None-Match overrides the date, and its tag does not match, so the file is
// sent. If-Unmodified-Since gives 412 when the file is newer.
TEST_F(FileServerTest, ConditionalRequests) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    };
    const Case cases[] = {
        {{{"If-Modified-Since", kMtimeText}}, 304},
        {{{"If-Modified-Since", "Fri, 05 Mar 2021 00:00:00 GMT"}}, 304},
        {{{"If-Modified-Since", "Wed, 03 Mar 2021 23:59:59 GMT"}}, 200},
        {{{"If-Modified-Since", "not a date"}}, 200},
        {{{"If-Modified-Since", kMtimeText}, {"If-None-Match", "\"x\""}}, 200},
        {{{"If-Unmodified-Since", "Wed, 03 Mar 2021 00:00:00 GMT"}}, 412},
        {{{"If-Unmodified-Since", kMtimeText}}, 200},
    };
    for (const auto& c : cases) {
        auto r = get("/style.css", c.headers);
        EXPECT_EQ(r.status, c.status) << c.headers[0].second;
        if (c.status == 304) {
            EXPECT_EQ(r.body, "");
            EXPECT_EQ(r.header("last-modified"), kMtimeText);
            EXPECT_EQ(r.header("content-length"), "");
        }
    }
    // / takes its time from index.html and /sub/ from the directory itself; SetUp fixes both.
    EXPECT_EQ(get("/", {{"If-Modified-Since", kMtimeText}}).status, 304);
    EXPECT_EQ(get("/sub/", {{"If-Modified-Since", kMtimeText}}).status, 304);
}

// Range ends are inclusive, so 0-9 is 10 bytes. -5 means the last five, from 1000 - 5 = 995; -5000
// is cut to the whole file and 995-2000 to 995-999. A start of 1000 is past the last byte, 999,
// and gives 416, as do reversed or malformed bounds. Two ranges at once get the whole file with
// 200.
TEST_F(FileServerTest, ByteRanges) {
    const std::string all = bytes(1000);
    struct Case {
        const char* range;
        int status;
        const char* contentRange;
        std::size_t from, len;
    };
    const Case cases[] = {
        {"bytes=0-9", 206, "bytes 0-9/1000", 0, 10},
        {"bytes=990-", 206, "bytes 990-999/1000", 990, 10},
        {"bytes=-5", 206, "bytes 995-999/1000", 995, 5},
        {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
        {"bytes=995-2000", 206, "bytes 995-999/1000", 995, 5},
        {"bytes=500-500", 206, "bytes 500-500/1000", 500, 1},
        {"bytes=1000-", 416, "bytes */1000", 0, 0},
        {"bytes=5-2", 416, "bytes */1000", 0, 0},
        {"bytes=x-y", 416, "bytes */1000", 0, 0},
        {"bytes=0-1,5-6", 200, "", 0, 1000},
    };
    for (const auto& c : cases) {
        auto r = get("/range.bin", {{"Range", c.range}});
        EXPECT_EQ(r.status, c.status) << c.range;
        EXPECT_EQ(r.header("content-range"), c.contentRange) << c.range;
        if (c.status != 416) {
            EXPECT_TRUE(r.body == all.substr(c.from, c.len)) << c.range;
            EXPECT_EQ(r.header("content-length"), std::to_string(c.len)) << c.range;
        }
    }
    // If-Range: the range only while the file is unchanged.
    EXPECT_EQ(get("/range.bin", {{"Range", "bytes=0-9"}, {"If-Range", kMtimeText}}).status, 206);
    // The date is not the file's, so the range is ignored; a client would otherwise join pieces of
    // two versions.
    auto changed = get("/range.bin", {{"Range", "bytes=0-9"}, {"If-Range", "Mon, 01 Jan 2001 00:00:00 GMT"}});
    EXPECT_EQ(changed.status, 200);
    EXPECT_EQ(changed.body.size(), 1000u);
}

// Only the last extension counts: archive.tar.gz is looked up by .gz, which is unknown here, and
// the dot in dir.d/README belongs to a directory. An unknown name gives an empty string, not a
// default type.
TEST(ContentTypeByExtension, KnownAndUnknown) {
    struct Case {
        const char* name;
        const char* type;
    };
    const Case cases[] = {
        {"a.html", "text/html; charset=utf-8"},
        {"dir/a.HTM", "text/html; charset=utf-8"},
        {"x.css", "text/css; charset=utf-8"},
        {"x.mjs", "text/javascript; charset=utf-8"},
        {"x.webmanifest", "application/manifest+json"},
        {"x.wasm", "application/wasm"},
        {"x.ico", "image/vnd.microsoft.icon"},
        {"x.jpeg", "image/jpeg"},
        {"archive.tar.gz", ""},
        {"dir.d/README", ""},
        {"noext", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(httpd::ContentTypeByExtension(c.name), c.type) << c.name;
}

}  // namespace
