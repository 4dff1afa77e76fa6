/*
 * Drives one browser session over HTTP. The Driver constructor starts chromedriver on a free
 * loopback port, waits until it answers and creates the session; the page methods then post JSON
 * under that session's path. They share one request helper, which turns failures into JSON without
 * a "value" member, so callers test for "value" instead of catching errors. A caller checks ok()
 * before using the page methods, because they build their paths from the session id. The
 * destructor ends the session before the process.
 */
#pragma once
// A small WebDriver client: headless Chromium driven through chromedriver on
// loopback, for the page's tests and its benchmark.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>

#include "base/json.hpp"
#include "kit/kit.hpp"

namespace webdriver {

using namespace std::chrono_literals;

// An empty result means the shell found no such command. The trailing newline is stripped so that
// the path can be used directly as a program argument.
inline std::string which(const std::string& prog) {
    std::string out = kit::ShOut("command -v " + prog + " 2>/dev/null");
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// Collects six bits per character and emits a byte whenever eight or more are held. For "TWFu", T
// is 19 and W is 22, so acc is 1238 with 12 bits; 1238 >> 4 is 77, which is 'M', and 4 bits stay
// for the next byte.
inline std::string decodeBase64(const std::string& in) {
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    };
    std::string out;
    int bits = 0, acc = 0;
    for (char c : in) {
        int v = val(c);
        // Padding and line breaks map to -1 and are skipped. In "TQ==" the 4 bits left after 'M'
        // are dropped at the end.
        if (v < 0)
            continue;
        acc = (acc << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // Bits already emitted stay in the upper part of acc, so the mask is what isolates the
            // current byte.
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    return out;
}

class Driver {
public:
    // Starts chromedriver and one Chromium session with a fresh profile.
    Driver(const std::string& chromium, const std::string& chromedriver, const std::string& profile)
        : port_(kit::FreePort()) {
        kit::Process::Options o;
        o.args = {chromedriver, "--port=" + std::to_string(port_), "--allowed-ips=127.0.0.1"};
        proc_ = std::make_unique<kit::Process>(o);
        // Any complete HTTP response counts as an answer here, whatever its status, because the
        // result only fails when the exchange itself fails.
        ready_ = kit::Eventually([&] { return kit::Get(hostport(), "/status").ok(); }, 15s);
        if (!ready_)
            return;
        // With --disable-dev-shm-usage Chromium keeps its shared memory files in a temporary
        // directory, as /dev/shm can be too small in containers.
        base::Json args = {"--headless",
                           "--disable-gpu",
                           "--disable-quic",
                           "--no-first-run",
                           "--disable-background-networking",
                           "--disable-component-update",
                           "--disable-sync",
                           "--disable-dev-shm-usage",
                           "--hide-scrollbars",
                           "--window-size=1280,900",
                           "--user-data-dir=" + profile};
        // Chromium's sandbox refuses to run as root; the project's users are not.
        if (::geteuid() == 0)
            args.push_back("--no-sandbox");
        // The browser logging preference asks for every level; consoleLog() reads what it
        // collects.
        base::Json caps = {{"capabilities",
                            {{"alwaysMatch",
                              {{"browserName", "chrome"},
                               {"goog:loggingPrefs", {{"browser", "ALL"}}},
                               {"goog:chromeOptions", {{"binary", chromium}, {"args", args}}}}}}}};
        auto r = call("POST", "/session", caps);
        // A refused session still comes back as JSON, often with an object in "value", so the id
        // itself is tested and the whole reply is kept for error().
        if (r.contains("value") && r["value"].is_object() && r["value"].contains("sessionId"))
            session_ = r["value"]["sessionId"].get<std::string>();
        else
            error_ = r.dump();
    }
    ~Driver() {
        // The session goes first, while chromedriver can still close the browser. A process that
        // outlasts the 5 s after SIGTERM is killed by Process's own destructor.
        if (!session_.empty())
            call("DELETE", "/session/" + session_, nullptr);
        proc_->signal(SIGTERM);
        proc_->wait(5000ms);
    }
    bool ok() const { return ready_ && !session_.empty(); }
    std::string error() const { return ready_ ? error_ : "chromedriver did not answer\n" + proc_->output(); }

    void open(const std::string& url) { call("POST", "/session/" + session_ + "/url", {{"url", url}}); }
    // The value a script returns in the page.
    base::Json eval(const std::string& script) {
        // A script that throws yields WebDriver's error object as the value; a failed request
        // yields null.
        auto r =
            call("POST", "/session/" + session_ + "/execute/sync", {{"script", script}, {"args", base::Json::array()}});
        return r.contains("value") ? r["value"] : base::Json();
    }
    // A script whose last argument is the callback to call with its value.
    base::Json evalAsync(const std::string& script, std::chrono::seconds limit = 120s) {
        // The script limit belongs to the session, so it stays in force for later scripts too. The
        // HTTP timeout is 10 s longer (130 s for the default 120 s), which lets chromedriver
        // report a script timeout before the client gives up.
        call("POST", "/session/" + session_ + "/timeouts",
             {{"script", std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()}});
        auto r = call("POST", "/session/" + session_ + "/execute/async",
                      {{"script", script}, {"args", base::Json::array()}}, limit + 10s);
        return r.contains("value") ? r["value"] : base::Json();
    }
    std::string text(const std::string& script) {
        // Strings come back without quotes; other values come back as JSON text, so 3 gives "3"
        // and a missing value gives "null".
        auto v = eval(script);
        return v.is_string() ? v.get<std::string>() : v.dump();
    }
    void resize(int width, int height) {
        call("POST", "/session/" + session_ + "/window/rect", {{"width", width}, {"height", height}});
    }
    // The whole page at the given width as a PNG, past the window's height.
    bool screenshot(const std::string& path, int width) {
        resize(width, 900);
        // Charts redraw for the new width on an animation frame; the second
        // frame comes after it.
        evalAsync(
            "const done = arguments[arguments.length - 1];"
            " requestAnimationFrame(() => requestAnimationFrame(() => done(1)));",
            10s);
        auto hgt = eval("window.scrollTo(0, 0); return document.documentElement.scrollHeight;");
        // The height is held between 600 and 8000 pixels: a page of 400 is captured at 600 and one
        // of 12000 at 8000. Without a number from the page it is 900.
        int height = hgt.is_number() ? std::min(8000, std::max(600, hgt.get<int>())) : 900;
        base::Json params = {{"format", "png"},
                             {"captureBeyondViewport", true},
                             {"clip", {{"x", 0}, {"y", 0}, {"width", width}, {"height", height}, {"scale", 1}}}};
        auto r = call("POST", "/session/" + session_ + "/goog/cdp/execute",
                      {{"cmd", "Page.captureScreenshot"}, {"params", params}});
        if (!r.contains("value") || !r["value"].is_object() || !r["value"].contains("data"))
            return false;
        std::ofstream(path, std::ios::binary) << decodeBase64(r["value"]["data"].get<std::string>());
        return true;
    }
    // The page as under a dark (or light) system palette.
    void prefersDark(bool dark) {
        base::Json feature = {{"name", "prefers-color-scheme"}, {"value", dark ? "dark" : "light"}};
        call("POST", "/session/" + session_ + "/goog/cdp/execute",
             {{"cmd", "Emulation.setEmulatedMedia"}, {"params", {{"features", base::Json::array({feature})}}}});
    }
    // The browser console's entries since the last call: {level, message}.
    base::Json consoleLog() {
        auto r = call("POST", "/session/" + session_ + "/se/log", {{"type", "browser"}});
        return r.contains("value") && r["value"].is_array() ? r["value"] : base::Json::array();
    }

private:
    std::string hostport() const { return "127.0.0.1:" + std::to_string(port_); }
    base::Json call(const std::string& method, const std::string& path, const base::Json& body,
                    std::chrono::milliseconds timeout = 60s) {
        kit::HttpRequest req;
        req.method = method;
        req.target = path;
        req.timeout = timeout;
        // A null body sends neither content nor a content type, which is how the session's DELETE
        // is made.
        if (!body.is_null()) {
            req.body = body.dump();
            req.headers.push_back({"Content-Type", "application/json"});
        }
        auto r = kit::Http(hostport(), req);
        if (!r.ok())
            return base::Json{{"transport_error", r.error().text()}};
        auto j = base::DecodeJSON(r->body);
        // A reply that is not JSON is wrapped under "body", so its text still shows up in error().
        return j.ok() ? *j : base::Json{{"body", r->body}};
    }

    int port_;
    std::unique_ptr<kit::Process> proc_;
    bool ready_ = false;
    std::string session_;
    std::string error_;
};

}  // namespace webdriver
