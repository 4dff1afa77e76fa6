#pragma once
// The outbound HTTP/1.1 client shared by every probe and delivery. One Client
// keeps a pool of idle connections and one thread that drives all of its
// transfers; Do and Start may be called from any number of threads at once. A
// request ends as soon as its context does, not at the next time-out.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace httpc {

using Millis = std::chrono::milliseconds;

enum class Family { Any, IPv4, IPv6 };

struct ClientOptions {
    // Whole exchange, from the call until the body is read; 0 means none.
    Millis timeout{0};
    // Name lookup and TCP connect of a new connection; 0 means none.
    Millis connectTimeout{30000};
    // TLS handshake of a new connection; 0 means none.
    Millis tlsHandshakeTimeout{10000};
    // From the request being written until the response headers arrive; 0 means none.
    Millis responseHeaderTimeout{0};
    // Idle keep-alive connections kept for reuse (total 0: no limit; per
    // host 0: 2). An idle connection older than idleConnTimeout is not reused.
    int maxIdleConns = 100;
    int maxIdleConnsPerHost = 2;
    std::chrono::seconds idleConnTimeout{90};
    // Redirects followed before giving up; 0 returns the redirect itself.
    int maxRedirects = 10;
    Family family = Family::Any;
    // When set, every connection goes to this Unix socket and the URL's host
    // is only the Host header.
    std::string unixSocket;
    // http_proxy, https_proxy, all_proxy and no_proxy from the environment.
    bool proxyFromEnvironment = true;
    // Sent when the request names none.
    std::string userAgent = "vantoro-http/1.1";
    // When set, the only trust roots: a PEM file replacing the system's.
    std::string caFile;
};

struct Header {
    std::string name;
    std::string value;
};

class Headers {
public:
    // First value of a header, any letter case; empty when absent.
    std::string Get(std::string_view name) const;
    bool Has(std::string_view name) const;
    std::vector<std::string> Values(std::string_view name) const;
    void Add(std::string name, std::string value) { items_.push_back({std::move(name), std::move(value)}); }
    // Replaces every header of that name with one.
    void Set(std::string name, std::string value);
    const std::vector<Header>& items() const { return items_; }
    bool empty() const { return items_.empty(); }
    void clear() { items_.clear(); }

private:
    std::vector<Header> items_;
};

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
    // Overrides the client's default agent when not empty.
    std::string userAgent;
    // Reads at most this many body bytes (0: all of it); Response::truncated
    // tells whether more followed.
    std::size_t maxBodyBytes = 0;
    // When set, the final answer's body goes here piece by piece as it
    // arrives instead of into Response::body, within maxBodyBytes; it runs on
    // the client's thread. Returning false ends the read there and the answer
    // stands; an exception it throws fails the exchange.
    std::function<bool(std::string_view)> onBody;
    // Reads the body to its end but keeps none of it.
    bool discardBody = false;
    // Ends the exchange once the headers are in; the body is not read.
    bool noBody = false;
    // Once the final response's status line has arrived, a failure after it
    // (a body that stalls, a time-out, a cancel) still answers with that
    // response; Response::bodyError then says what ended it.
    bool statusDecides = false;
};

struct Response {
    int status = 0;
    Headers headers;
    std::string body;
    bool truncated = false;
    // After redirects; it may hold a query, so keep it out of logs.
    std::string finalURL;
    int redirects = 0;
    // From the call until the final response's headers arrived.
    std::chrono::nanoseconds headerTime{0};
    // With Request::statusDecides: why the exchange ended before its end.
    std::string bodyError;
};

// The URL is absolute http or https with a host; error texts never repeat it.
base::Status CheckURL(std::string_view url);

struct Transfer;

class Client {
public:
    using Callback = std::function<void(base::Result<Response>)>;

    explicit Client(ClientOptions opts = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // One exchange. Any HTTP answer is a value, whatever its status; errors
    // are short texts such as "connection refused" or "context canceled".
    base::Result<Response> Do(const base::ContextPtr& ctx, const Request& req);
    // The same exchange without a waiting thread: returns at once, and done
    // runs once with the outcome on the client's own thread. done must not
    // block or call Do; it may Start further exchanges. An exception from
    // done is logged and goes no further.
    void Start(const base::ContextPtr& ctx, const Request& req, Callback done);

    const ClientOptions& options() const { return opts_; }

    // Ends every exchange still open ("http client closed") and stops the
    // worker; later exchanges fail at once. The destructor does it too.
    void Close();

    struct Impl;

private:
    void setup(Transfer& t, const Request& req);
    ClientOptions opts_;
    std::shared_ptr<Impl> impl_;
};

// Marks every descriptor above the standard three close-on-exec. libcurl
// opens a multi handle's wake-up socket pair without the flag, and this
// program never hands a descriptor to a child but through the spawn's own
// redirections, so the flag is right for all of them; call it after each
// curl_multi_init.
void CloseOnExecAll();

// Closes every client of the process that is still open, and every one made
// afterwards at once. main calls it before it returns, so that no client's
// worker (the function-local static ones live until exit) is still running
// while the process's statics are destroyed.
void CloseAll();

}  // namespace httpc
