/*
 * Asks the backend for /healthz once, directly or through the configured proxy, and reduces the
 * exchange to nothing when healthy or to a text naming the cause. The hop is dialed, the request
 * written, the header parsed and the body drained, in that order. One deadline, fixed before
 * dialing, stays on the connection's stream and so bounds the write and the reads too.
 */
#include "healthcheck.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include "gateway.hpp"
#include "message.hpp"

namespace portferry {

namespace http = beast::http;

Awaitable<std::optional<std::string>> runHealthcheck(const ProxyEnv& env) {
    // Read again: the check mode never went through the start-up checks.
    auto be = backendURL(envOrDefault("TARGET_PORT", kDefaultTargetPort));
    if (!be.ok())
        co_return be.error();
    const std::string url = be.value().url() + "/healthz";
    const std::string ctx = "Get \"" + url + "\": ";
    const std::string late = ctx + "no answer within " + std::to_string(kHealthcheckTimeout.count()) + "s";
    auto deadline = std::chrono::steady_clock::now() + kHealthcheckTimeout;

    auto hop = env.hopFor(be.value());
    auto dialed = co_await dialHop(hop, deadline);
    if (!dialed.ok())
        co_return ctx + dialed.error();
    auto c = dialed.value();

    // A proxy needs the whole URL to know where to go, the server itself only the path; Host names
    // the backend in both cases.
    http::request<http::empty_body> rq{http::verb::get, hop.viaProxy ? url : "/healthz", 11};
    rq.set(http::field::host, be.value().hostPort());
    if (!hop.proxyAuth.empty())
        rq.set(http::field::proxy_authorization, hop.proxyAuth);
    rq.set(http::field::connection, "close");
    boost::system::error_code ec;
    co_await http::async_write(c->stream, rq, asio::redirect_error(kAwait, ec));
    if (ec)
        co_return ec == beast::error::timeout ? late : ctx + "write: " + ec.message();

    std::optional<http::response_parser<http::buffer_body>> rp;
    // Again once a status line without its blank has been mended.
    do {
        ec = {};
        // A parser that has failed cannot go on, so each pass starts a fresh one on the bytes
        // still buffered.
        rp.emplace();
        rp->body_limit(boost::none);
        rp->header_limit(1 << 20);
        co_await http::async_read_header(c->stream, c->buf, *rp, asio::redirect_error(kAwait, ec));
    } while (ec == http::error::bad_status && mendStatusLine(c->buf));
    if (ec)
        co_return ec == beast::error::timeout ? late : ctx + "read: " + ec.message();
    // The body is read to its end and thrown away; only the status counts.
    char sink[16384];
    while (!rp->is_done()) {
        rp->get().body().data = sink;
        rp->get().body().size = sizeof sink;
        co_await readBody(c->stream, c->buf, *rp, ec);
        if (ec == http::error::need_buffer)
            ec = {};
        // A failure here ends the drain but not the check: the status already parsed still
        // decides.
        if (ec)
            break;
    }
    c->stream.socket().close(ec);

    unsigned code = rp->get().result_int();
    // Redirects count as healthy: 302 gives nothing, 404 gives "404 Not Found".
    if (code < 400)
        co_return std::nullopt;
    std::string reason(rp->get().reason());
    if (reason.empty())
        reason = std::string(http::obsolete_reason(static_cast<http::status>(code)));
    co_return std::to_string(code) + " " + reason;
}

}  // namespace portferry
