// The web directory as the server serves it: caching rules and the refusal of
// every road out of the directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include "kit/kit.hpp"

using namespace kit;

namespace {

// One server process and its web directory are built once and shared by the whole suite. The tests
// here only read from them, with GET and HEAD, so they can run in any order.
class Static : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        outside = new TempDir();
        outside->write("secret.txt", "TOP-SECRET\n");
        // The process starts before its files exist because they go into the server object's own
        // directory. The wait for readiness therefore comes at the end, once files and links are
        // in place.
        srv = new ServerProc({.waitReady = false});
        auto& d = srv->dir();
        d.write("web/index.html", "<!doctype html><title>home</title>\n");
        d.write("web/app.JS", "console.log(1)\n");
        d.write("web/logo.png", std::string("\x89PNG\r\n\x1a\n", 8));
        d.write("web/data/info.json", "{}\n");
        d.write("web/docs/readme.txt", "hello\n");
        // Shares its name with the file outside but not its text. A path whose dot-dots are merely
        // dropped at the root would land here and answer 200, which the escape test counts as a
        // failure; without this file it would pass as a plain 404.
        d.write("web/secret.txt", "inside\n");
        // Two links lead out of web/, one to a file and one to a directory; the third is relative
        // and stays within web/.
        ASSERT_EQ(::symlink(outside->file("secret.txt").c_str(), d.file("web/leak.txt").c_str()), 0);
        ASSERT_EQ(::symlink(outside->path().c_str(), d.file("web/outdir").c_str()), 0);
        ASSERT_EQ(::symlink("docs/readme.txt", d.file("web/inner.txt").c_str()), 0);
        ASSERT_TRUE(Eventually([] { return srv->get("/healthz").ok(); }, 10s));
    }
    static void TearDownTestSuite() {
        // Reverse order of creation: the links in the server's directory point into outside, so it
        // goes last.
        delete srv;
        delete outside;
    }
    // Static because googletest makes a new fixture object for each test; null until
    // SetUpTestSuite runs.
    static ServerProc* srv;
    static TempDir* outside;
};

ServerProc* Static::srv = nullptr;
TempDir* Static::outside = nullptr;

}  // namespace

// The upper-case extension of app.JS shows that the match ignores case.
TEST_F(Static, NoStoreHeadersByExtension) {
    struct Row {
        const char* target;
        int status;
        bool noStore;
        const char* type;
    } rows[] = {
        {"/", 200, true, "text/html; charset=utf-8"},
        {"/app.JS", 200, true, "text/javascript; charset=utf-8"},
        {"/data/info.json", 200, true, "application/json"},
        {"/logo.png", 200, false, "image/png"},
        {"/docs/readme.txt", 200, false, "text/plain; charset=utf-8"},
    };
    for (const auto& row : rows) {
        auto r = srv->get(row.target);
        ASSERT_TRUE(r.ok()) << row.target;
        EXPECT_EQ(r->status, row.status) << row.target;
        EXPECT_EQ(r->header("content-type"), row.type) << row.target;
        if (row.noStore) {
            EXPECT_EQ(r->header("cache-control"), "no-store, max-age=0") << row.target;
            EXPECT_EQ(r->header("pragma"), "no-cache") << row.target;
            EXPECT_EQ(r->header("expires"), "0") << row.target;
        } else {
            EXPECT_EQ(r->header("cache-control"), "") << row.target;
            // A cacheable file keeps its date, which a client needs for a later If-Modified-Since.
            EXPECT_NE(r->header("last-modified"), "") << row.target;
        }
    }
}

TEST_F(Static, StandardFileServerBehaviour) {
    auto idx = srv->get("/index.html");
    ASSERT_TRUE(idx.ok());
    EXPECT_EQ(idx->status, 301);
    // Redirect targets are relative: "./" seen from /index.html is /, and "docs/" seen from /docs
    // is /docs/.
    EXPECT_EQ(idx->header("location"), "./");

    auto dir = srv->get("/docs");
    ASSERT_TRUE(dir.ok());
    EXPECT_EQ(dir->status, 301);
    EXPECT_EQ(dir->header("location"), "docs/");

    auto list = srv->get("/docs/");
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(list->status, 200);
    EXPECT_NE(list->body.find("<a href=\"readme.txt\">readme.txt</a>"), std::string::npos) << list->body;

    auto missing = srv->get("/nope.js");
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "404 page not found\n");

    // Unregistered API paths and registered ones with a trailing slash are files.
    EXPECT_EQ(srv->get("/api/v1/summary/")->status, 404);
    EXPECT_EQ(srv->get("/api/v1/unknown")->status, 404);

    HttpRequest ranged;
    ranged.target = "/docs/readme.txt";
    // Range positions count from zero and include both ends: of the six bytes "hello\n", 1 to 3
    // are "ell".
    ranged.headers = {{"Range", "bytes=1-3"}};
    auto part = srv->request(ranged);
    ASSERT_TRUE(part.ok());
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->body, "ell");
    EXPECT_EQ(part->header("content-range"), "bytes 1-3/6");

    HttpRequest cond;
    cond.target = "/docs/readme.txt";
    // Sends the file's own date back, so nothing is newer and the answer has no need of a body.
    cond.headers = {{"If-Modified-Since", srv->get("/docs/readme.txt")->header("last-modified")}};
    EXPECT_EQ(srv->request(cond)->status, 304);

    HttpRequest head;
    head.method = "HEAD";
    head.target = "/docs/readme.txt";
    auto h = srv->request(head);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->status, 200);
    // HEAD reports the length that GET would send, while the body stays empty.
    EXPECT_EQ(h->header("content-length"), "6");
    EXPECT_EQ(h->body, "");
}

TEST_F(Static, NothingOutsideWebIsEverServed) {
    // Dots, slashes and the backslash come both plain and percent-encoded, since a check made
    // before decoding would miss "%2e%2e" or "..%2f". The rest try the outward links and absolute
    // paths.
    const char* attempts[] = {
        "/../secret.txt",
        "/docs/../../secret.txt",
        "/%2e%2e/secret.txt",
        "/docs/%2e%2e/%2e%2e/secret.txt",
        "/..%2fsecret.txt",
        "/docs%2f..%2f..%2fsecret.txt",
        "/%2fetc%2fpasswd",
        "/..%5csecret.txt",
        "/leak.txt",
        "/outdir/secret.txt",
        "/outdir/",
        "//etc/passwd",
        "/docs/..%2F..%2Fsecret.txt",
    };
    for (const char* t : attempts) {
        auto r = srv->get(t);
        ASSERT_TRUE(r.ok()) << t;
        EXPECT_EQ(r->body.find("TOP-SECRET"), std::string::npos) << t;
        EXPECT_EQ(r->body.find("root:"), std::string::npos) << t;
        // Catches what the text checks can't: a listing of /outdir/ would show file names but not
        // the secret's content.
        EXPECT_NE(r->status, 200) << t;
    }
    // A symlink that stays inside web/ still works.
    auto inner = srv->get("/inner.txt");
    ASSERT_TRUE(inner.ok());
    EXPECT_EQ(inner->status, 200);
    EXPECT_EQ(inner->body, "hello\n");
}
