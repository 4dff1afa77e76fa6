// The connection: header and body parsing, reads, writes, the response
// writer and the watch for a client that goes away.
#include <poll.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <ctime>

#include "base/httpd_head.hpp"
#include "base/httpd_internal.hpp"
#include "logger/logger.hpp"

namespace httpd {

using namespace std::chrono_literals;

namespace {

constexpr std::size_t kBufferLimit = 64 * 1024;    // response bytes kept before sending
constexpr std::size_t kPreReadLimit = 64 * 1024;   // request bodies read before the handler runs
constexpr std::size_t kDiscardLimit = 272 * 1024;  // unread body drained to keep a connection
constexpr std::size_t kBodyReadLimit = 64 * 1024;  // body bytes one socket read may take

const std::string& httpDate() {
    thread_local std::time_t last = 0;
    thread_local std::string text;
    std::time_t now = std::time(nullptr);
    if (now != last) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        char buf[64];
        std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        text = buf;
        last = now;
    }
    return text;
}

bool bodyAllowed(int status) {
    return !(status < 200 || status == 204 || status == 304);
}

}  // namespace

void StreamWake::wake() {
    if (pending.exchange(true))
        return;
    std::lock_guard lk(mu);
    if (!live)
        return;
    // The session is looked up on its own thread, so that it is never
    // dropped on the waking one.
    asio::post(ex, [self = shared_from_this()] {
        if (auto s = self->session.lock())
            s->doneTimer_.cancel();
    });
}

// Bytes an inline answer has ready for the connection to send: copies, and
// views of static bytes (WriteStatic) that go out without one.
class Pieces {
public:
    bool empty() const { return pieces_.empty(); }
    void append(std::string_view data, bool borrow) {
        if (data.empty())
            return;
        if (borrow) {
            pieces_.push_back({{}, data});
            return;
        }
        if (pieces_.empty() || !pieces_.back().view.empty())
            pieces_.emplace_back();
        pieces_.back().own.append(data);
    }
    // Stay valid while this is neither changed nor moved.
    std::vector<asio::const_buffer> buffers() const {
        std::vector<asio::const_buffer> out;
        out.reserve(pieces_.size());
        for (const auto& p : pieces_)
            out.push_back(p.view.empty() ? asio::buffer(p.own) : asio::buffer(p.view.data(), p.view.size()));
        return out;
    }
    std::string flatten() && {
        if (pieces_.size() == 1 && pieces_.front().view.empty())
            return std::move(pieces_.front().own);
        std::string out;
        for (const auto& p : pieces_)
            out.append(p.view.empty() ? std::string_view(p.own) : p.view);
        return out;
    }

private:
    struct Piece {
        std::string own;
        std::string_view view;
    };
    std::vector<Piece> pieces_;
};

// Response writer of one request, used on the worker thread, or on the
// connection's thread for a handler run inline: there nothing may wait, so
// what would be sent is kept until the handler (or the pump) returns.
class Writer : public ResponseWriter {
public:
    Writer(std::shared_ptr<Session> s, bool head, bool http10, bool keepAlive, bool inlined)
        : s_(std::move(s)), head_(head), http10_(http10), keepAlive_(keepAlive), inline_(inlined) {}

    Fields& Header() override { return fields_; }
    void WriteHeader(int status) override {
        if (status_ == 0)
            status_ = status;
    }
    bool Write(std::string_view data) override { return write(data, false); }
    bool WriteStatic(std::string_view data) override { return write(data, true); }
    bool Flush() override {
        if (broken_)
            return false;
        if (status_ == 0)
            status_ = 200;
        if (!sent_ && !startStream())
            return false;
        return sendBody({}, false);
    }

    std::function<void()> Continue(Pump pump) override;

    // Inline: the bytes to send now.
    Pieces takeOut() { return std::exchange(out_, {}); }
    // Inline: what was taken could not be sent.
    void markBroken() { broken_ = true; }
    Pump takePump() { return std::move(pump_); }
    bool hasPump() const { return static_cast<bool>(pump_); }
    bool inlined() const { return inline_; }

    // The handler threw: a clean 500 when nothing went out yet, otherwise the
    // response is cut off with the connection.
    void abort() {
        pump_ = nullptr;
        if (!sent_) {
            fields_ = Fields();
            buf_.clear();
            written_ = 0;
            status_ = 500;
            keepAlive_ = false;
            fields_.set(Field::content_type, "text/plain; charset=utf-8");
            Write("500 Internal Server Error\n");
            return;
        }
        aborted_ = true;
        keepAlive_ = false;
    }

    // The last bytes to send once the handler has returned.
    std::string finish() {
        if (out_.empty())
            return finishTail();
        std::string out = std::move(out_).flatten();
        out_ = {};
        out += finishTail();
        return out;
    }
    bool keepAlive() const { return keepAlive_ && !broken_; }

private:
    bool write(std::string_view data, bool borrow) {
        if (broken_)
            return false;
        if (status_ == 0)
            status_ = 200;
        if (head_ || !bodyAllowed(status_)) {
            written_ += data.size();
            return true;
        }
        if (!sent_ && buf_.size() + data.size() <= kBufferLimit) {
            buf_.append(data);
            return true;
        }
        if (!sent_ && !startStream())
            return false;
        // Past a declared Content-Length nothing more goes out.
        bool over = false;
        if (declared_ >= 0) {
            std::size_t room = static_cast<std::size_t>(declared_) - accepted_;
            if (data.size() > room) {
                data = data.substr(0, room);
                over = true;
            }
        }
        accepted_ += data.size();
        bool ok;
        if (data.size() < kBufferLimit && buf_.size() + data.size() <= kBufferLimit) {
            buf_.append(data);
            ok = true;
        } else {
            ok = sendBody(data, borrow);
        }
        return ok && !over;
    }

    std::string finishTail() {
        if (broken_ || aborted_)
            return {};
        if (status_ == 0)
            status_ = 200;
        // A client that waits for "100 Continue" before sending its body never
        // got one: the unread body cannot be skipped, so the connection ends.
        if (s_->expectContinue_ && s_->parser_ && !s_->parser_->is_done())
            keepAlive_ = false;
        if (!sent_) {
            std::string out;
            bool body = bodyAllowed(status_);
            if (body && !head_) {
                std::int64_t declared = declaredLength();
                if (declared >= 0 && buf_.size() > static_cast<std::size_t>(declared))
                    buf_.resize(static_cast<std::size_t>(declared));
                else if (declared >= 0 && buf_.size() < static_cast<std::size_t>(declared))
                    keepAlive_ = false;  // the client learns of the short body by the close
            }
            std::size_t len = head_ ? written_ : buf_.size();
            // Written after the handler's own fields, where setting them would put them.
            Implied implied;
            if (body && fields_.find(Field::content_length) == fields_.end())
                implied.length = static_cast<std::int64_t>(len);
            implied.textType = body && len > 0 && !fields_.count(Field::content_type);
            bool withBody = !head_ && body;
            out = headerBlock(false, implied, withBody ? buf_.size() : 0);
            if (withBody)
                out += buf_;
            return out;
        }
        std::string out;
        if (!buf_.empty() && !head_)
            out = frame(buf_);
        buf_.clear();
        if (chunked_)
            out += "0\r\n\r\n";
        if (declared_ >= 0 && accepted_ < static_cast<std::size_t>(declared_))
            keepAlive_ = false;
        return out;
    }

    // The handler's Content-Length, or -1; a value that is no number is dropped.
    std::int64_t declaredLength() {
        auto it = fields_.find(Field::content_length);
        if (it == fields_.end())
            return -1;
        std::string_view v(it->value().data(), it->value().size());
        std::int64_t n = 0;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n < 0) {
            fields_.erase(Field::content_length);
            return -1;
        }
        return n;
    }

    // Header text goes out as given except for line breaks, which would let a
    // value smuggle in headers of its own.
    static void appendClean(std::string& out, std::string_view s) {
        std::size_t at = out.size();
        out.append(s);
        for (std::size_t i = at; i < out.size(); ++i)
            if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0')
                out[i] = ' ';
    }
    static bool validName(std::string_view n) {
        if (n.empty())
            return false;
        for (unsigned char c : n)
            if (c <= ' ' || c >= 0x7f || c == ':')
                return false;
        return true;
    }

    std::string frame(std::string_view data) {
        if (!chunked_)
            return std::string(data);
        return fmt::format("{:x}\r\n", data.size()) + std::string(data) + "\r\n";
    }

    // Fields the answer carries without the handler having set them.
    struct Implied {
        std::int64_t length = -1;  // Content-Length
        bool textType = false;     // the plain-text Content-Type
    };

    // room: body bytes the caller appends to the block.
    std::string headerBlock(bool streaming, Implied implied, std::size_t room) {
        if (streaming && bodyAllowed(status_) && !head_ && fields_.find(Field::content_length) == fields_.end()) {
            if (http10_)
                keepAlive_ = false;  // HTTP/1.0: the end of the body is the end of the connection
            else {
                chunked_ = true;
                fields_.set(Field::transfer_encoding, "chunked");
            }
        }
        if (s_->srv_->shutting.load() || !s_->reuse_.load())
            keepAlive_ = false;
        // The connection's own fate decides its one Connection header; a
        // handler may only ask for the close.
        auto asked = fields_.find(Field::connection);
        bool askedKeep = asked != fields_.end() && !beast::iequals(asked->value(), "close");
        if (asked != fields_.end() && !askedKeep)
            keepAlive_ = false;
        std::string h;
        h.reserve(256 + room);
        char num[24];
        auto status = std::to_chars(num, num + sizeof num, status_);
        h += "HTTP/1.1 ";
        h.append(num, status.ptr);
        h += ' ';
        h += StatusText(status_);
        h += "\r\n";
        for (auto& f : fields_) {
            std::string_view name(f.name_string().data(), f.name_string().size());
            if (!validName(name) || f.name() == Field::connection)
                continue;
            h.append(name);
            h += ": ";
            appendClean(h, std::string_view(f.value().data(), f.value().size()));
            h += "\r\n";
        }
        if (implied.length >= 0) {
            auto end = std::to_chars(num, num + sizeof num, implied.length);
            h += "Content-Length: ";
            h.append(num, end.ptr);
            h += "\r\n";
        }
        if (implied.textType)
            h += "Content-Type: text/plain; charset=utf-8\r\n";
        if (!fields_.count(Field::date)) {
            h += "Date: ";
            h += httpDate();
            h += "\r\n";
        }
        if (!keepAlive_)
            h += "Connection: close\r\n";
        else if (http10_ || askedKeep)
            h += "Connection: keep-alive\r\n";
        h += "\r\n";
        return h;
    }

    bool startStream() {
        if (!fields_.count(Field::content_type))
            fields_.set(Field::content_type, "text/plain; charset=utf-8");
        if (!head_ && bodyAllowed(status_)) {
            declared_ = declaredLength();
            if (declared_ >= 0 && buf_.size() > static_cast<std::size_t>(declared_))
                buf_.resize(static_cast<std::size_t>(declared_));
            accepted_ = buf_.size();
        }
        std::string h = headerBlock(true, Implied{}, 0);
        sent_ = true;
        if (!buf_.empty() && !head_)
            h += frame(buf_);
        buf_.clear();
        return sendRaw({asio::buffer(h)});
    }

    // borrow: data is static and goes out without a copy.
    bool sendBody(std::string_view data, bool borrow) {
        std::string pending;
        std::vector<asio::const_buffer> bufs;
        std::string prefix;
        if (!buf_.empty()) {
            pending = std::move(buf_);
            buf_.clear();
        }
        std::size_t total = pending.size() + data.size();
        if (total == 0)
            return true;
        if (chunked_) {
            prefix = fmt::format("{:x}\r\n", total);
            bufs.push_back(asio::buffer(prefix));
        }
        if (!pending.empty())
            bufs.push_back(asio::buffer(pending));
        if (!data.empty())
            bufs.push_back(asio::buffer(data.data(), data.size()));
        if (chunked_)
            bufs.push_back(asio::buffer("\r\n", 2));
        return sendRaw(std::move(bufs), borrow ? data.data() : nullptr);
    }

    // borrowed: the start of the one buffer that is static.
    bool sendRaw(std::vector<asio::const_buffer> bufs, const char* borrowed = nullptr) {
        if (inline_) {
            for (auto& b : bufs) {
                auto p = static_cast<const char*>(b.data());
                out_.append({p, b.size()}, p == borrowed);
            }
            return !broken_;
        }
        auto ec = s_->runSync([&](std::function<void(beast::error_code)> done) {
                        s_->writeAll(bufs, std::move(done));
                    }).value_or(asio::error::operation_aborted);
        if (ec)
            broken_ = true;
        return !ec;
    }

    std::shared_ptr<Session> s_;
    Fields fields_;
    int status_ = 0;
    bool head_, http10_, keepAlive_, inline_;
    Pieces out_;  // inline: bytes waiting for the connection to send them
    Pump pump_;
    bool sent_ = false, chunked_ = false, broken_ = false, aborted_ = false;
    std::size_t written_ = 0;
    std::int64_t declared_ = -1;  // Content-Length of a streamed response
    std::size_t accepted_ = 0;    // body bytes of a streamed response taken so far
    std::string buf_;
};

std::function<void()> Writer::Continue(Pump pump) {
    if (!inline_ || pump_ || !pump)
        return {};
    pump_ = std::move(pump);
    s_->wake_ = std::make_shared<StreamWake>(s_->stream_.get_executor(), s_);
    return [wake = s_->wake_] { wake->wake(); };
}

std::optional<beast::error_code> Session::runSync(
    const std::function<void(std::function<void(beast::error_code)>)>& start) {
    SyncWait w;
    if (!srv_->enlist(w))
        return std::nullopt;
    beast::error_code result;
    asio::post(stream_.get_executor(), [&] {
        start([&](beast::error_code ec) {
            result = ec;
            w.finish();
        });
    });
    // Not finished means the I/O threads are gone: nothing touches our buffers any more.
    bool fin = w.wait();
    srv_->delist(w);
    if (!fin)
        return std::nullopt;
    return result;
}

namespace {

// Drops n sent bytes from the front of bufs.
void dropSent(std::vector<asio::const_buffer>& bufs, std::size_t n) {
    std::size_t done = 0;
    while (done < bufs.size() && (n > 0 || bufs[done].size() == 0)) {
        std::size_t k = std::min(n, bufs[done].size());
        bufs[done] += k;
        n -= k;
        if (bufs[done].size() == 0)
            ++done;
    }
    bufs.erase(bufs.begin(), bufs.begin() + static_cast<std::ptrdiff_t>(done));
}

}  // namespace

bool Session::sendNow(std::vector<asio::const_buffer>& bufs, beast::error_code& ec) {
    // The whole rest each round, so a large answer goes out in as few system
    // calls as the socket allows.
    for (;;) {
        dropSent(bufs, 0);
        if (bufs.empty())
            return true;
        std::size_t n = stream_.socket().write_some(bufs, ec);
        if (ec) {
            if (ec == asio::error::would_block || ec == asio::error::try_again)
                ec = {};
            return false;
        }
        dropSent(bufs, n);
    }
}

asio::awaitable<beast::error_code> Session::send(std::vector<asio::const_buffer> bufs) {
    responseStarted_ = true;
    beast::error_code ec;
    while (!sendNow(bufs, ec) && !ec) {
        // Each bit of progress restarts the limit.
        stream_.expires_after(srv_->opts.writeStall);
        std::size_t n = co_await stream_.async_write_some(bufs, asio::redirect_error(asio::use_awaitable, ec));
        stream_.expires_never();
        if (ec)
            break;
        dropSent(bufs, n);
    }
    if (ec)
        peerLost();
    co_return ec;
}

void Session::writeAll(std::vector<asio::const_buffer> bufs, std::function<void(beast::error_code)> done) {
    asio::co_spawn(
        stream_.get_executor(),
        [self = shared_from_this(), bufs = std::move(bufs), done = std::move(done)]() mutable -> asio::awaitable<void> {
            beast::error_code ec;
            try {
                ec = co_await self->send(std::move(bufs));
            } catch (const std::exception& e) {
                logger::Warn("http: write to {}: {}", self->remote_, e.what());
                ec = asio::error::no_memory;
                self->peerLost();
            }
            done(ec);
        },
        asio::detached);
}

std::optional<beast::error_code> Session::feed(bool header) {
    auto& p = *parser_;
    beast::error_code ec;
    while (buffer_.size() > 0) {
        if (header && !headLines_.ended) {
            auto data = buffer_.data();
            std::string_view head(static_cast<const char*>(data.data()), data.size());
            if (!headLines_.take(head, srv_->opts.maxHeaderFields + 1))
                return http::error::header_limit;
        }
        std::size_t used = 0;
        try {
            used = p.put(buffer_.data(), ec);
        } catch (const std::length_error&) {
            // A field of 64 KiB or more: more than the header container holds.
            return http::error::header_limit;
        }
        buffer_.consume(used);
        if (ec == http::error::need_more)
            break;
        if (ec || !header || p.is_header_done())
            return ec;
    }
    return std::nullopt;
}

asio::awaitable<beast::error_code> Session::parse(bool header) {
    auto& p = *parser_;
    beast::error_code ec;
    for (;;) {
        if (auto done = feed(header))
            co_return *done;
        // Reads start small and grow, up to 64 KiB, while they come back
        // full: the buffer grows only as far as the bytes that arrive.
        std::size_t room = buffer_.capacity() - buffer_.size();
        std::size_t want = std::clamp<std::size_t>(std::max(room, readSize_), 1024, kBodyReadLimit);
        std::size_t n =
            co_await stream_.async_read_some(buffer_.prepare(want), asio::redirect_error(asio::use_awaitable, ec));
        buffer_.commit(n);
        if (n == want)
            readSize_ = std::min(want * 2, kBodyReadLimit);
        if (ec == asio::error::eof) {
            if (!p.got_some())
                co_return http::error::end_of_stream;
            ec = {};
            p.put_eof(ec);
            co_return ec;
        }
        if (ec)
            co_return ec;
    }
}

void Session::readBody(char* buf, std::size_t n, std::function<void(beast::error_code, std::size_t)> done) {
    asio::co_spawn(
        stream_.get_executor(),
        [self = shared_from_this(), buf, n, done = std::move(done)]() mutable -> asio::awaitable<void> {
            beast::error_code ec;
            std::size_t got = 0;
            // Serve what was read ahead first.
            if (self->preBodyPos_ < self->preBody_.size()) {
                got = std::min(n, self->preBody_.size() - self->preBodyPos_);
                std::memcpy(buf, self->preBody_.data() + self->preBodyPos_, got);
                self->preBodyPos_ += got;
                done({}, got);
                co_return;
            }
            if (self->bodyErr_) {
                done(self->bodyErr_, 0);
                co_return;
            }
            auto& p = *self->parser_;
            if (p.is_done() || n == 0) {
                done({}, 0);
                co_return;
            }
            try {
                if (self->expectContinue_.exchange(false)) {
                    static const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
                    co_await asio::async_write(self->stream_.socket(), asio::buffer(cont, sizeof cont - 1),
                                               asio::redirect_error(asio::use_awaitable, ec));
                    if (ec) {
                        self->peerLost();
                        done(ec, 0);
                        co_return;
                    }
                }
                // A read may parse only framing (a chunk header, the last chunk):
                // go on until body bytes arrive or the body ends, as 0 means the end.
                // Then fill buf further with what is ready without waiting, so a
                // large body costs few hand-offs between the threads.
                while (got < n && !p.is_done()) {
                    if (got > 0) {
                        beast::error_code aec;
                        if (self->stream_.socket().available(aec) == 0 || aec)
                            break;
                    }
                    std::size_t room = n - got;
                    p.get().body().data = buf + got;
                    p.get().body().size = room;
                    p.get().body().more = true;
                    self->stream_.expires_after(self->srv_->opts.idleTimeout);
                    ec = co_await self->parse(false);
                    self->stream_.expires_never();
                    if (ec == http::error::need_buffer)
                        ec = {};
                    got += room - p.get().body().size;
                    if (ec)
                        break;
                }
            } catch (const std::exception& e) {
                logger::Warn("http: body from {}: {}", self->remote_, e.what());
                ec = http::error::bad_chunk;
            }
            if (ec) {
                self->bodyFailed(ec);
                done(ec, got);
                co_return;
            }
            if (p.is_done())
                self->startWatch();
            done({}, got);
        },
        asio::detached);
}

void Session::startWatch() {
    if (watching_ || !cancelRequest_)
        return;
    // What has already arrived is looked at first: the end of the client's
    // sending side may have come with the request.
    int fd = stream_.socket().native_handle();
    pollfd pf{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&pf, 1, 0) < 0)
        pf.revents = 0;
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if ((pf.revents & (POLLERR | POLLHUP)) ||
        (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) == 0 && soErr != 0)) {
        peerLost();  // reset
        return;
    }
    if ((pf.revents & POLLRDHUP) && !peerShut_) {
        peerShut_ = true;
        // The client stopped sending. It may still read (a half-close) or be
        // gone; only a write tells. A client that asked for "100 Continue"
        // gets one now while no answer has begun: one that is gone answers
        // it with a reset. Nothing else may be sent unasked, so any other
        // client counts as gone, but what is still written is not dropped.
        if (responseStarted_ || http10_ || probed_ || !askedContinue_) {
            if (cancelRequest_)
                cancelRequest_();
            return;
        }
        probed_ = true;
        expectContinue_ = false;
        static const char probe[] = "HTTP/1.1 100 Continue\r\n\r\n";
        if (::send(fd, probe, sizeof probe - 1, MSG_DONTWAIT | MSG_NOSIGNAL) !=
            static_cast<ssize_t>(sizeof probe - 1)) {
            peerLost();
            return;
        }
    }
    // Later data (a pipelined request) or the end of the stream wakes the
    // watch; once the sending side has ended only an error can.
    watching_ = true;
    stream_.socket().async_wait(peerShut_ ? tcp::socket::wait_error : tcp::socket::wait_read,
                                [self = shared_from_this()](beast::error_code ec) {
                                    self->watching_ = false;
                                    if (ec == asio::error::operation_aborted)
                                        return;
                                    self->startWatch();
                                });
}

base::Result<std::size_t> Session::readSome(char* buf, std::size_t n) {
    // A handler run inline gets what was read ahead; waiting for more here
    // would stall the connection's own thread.
    if (inlineRunning_.load()) {
        std::size_t got = std::min(n, preBody_.size() - preBodyPos_);
        std::memcpy(buf, preBody_.data() + preBodyPos_, got);
        preBodyPos_ += got;
        if (got == 0 && n > 0 && parser_ && !parser_->is_done())
            return base::Error("read body: not read ahead");
        return got;
    }
    std::size_t got = 0;
    auto result = runSync([&](std::function<void(beast::error_code)> done) {
        readBody(buf, n, [&got, done = std::move(done)](beast::error_code ec, std::size_t k) {
            got = k;
            done(ec);
        });
    });
    if (!result)
        return base::Error("connection closed");
    if (*result)
        return base::Error("read body: " + result->message());
    return got;
}

base::Result<std::size_t> Request::ReadSome(char* buf, std::size_t n) {
    if (!session_)
        return std::size_t{0};
    return session_->readSome(buf, n);
}

base::Result<std::string> Request::ReadBody(std::size_t limit, bool* more) {
    std::string out;
    if (more)
        *more = false;
    std::size_t want = limit == SIZE_MAX ? limit : limit + 1;
    if (contentLength_ >= 0)
        want = std::min<std::size_t>(want, static_cast<std::size_t>(contentLength_) + 1);
    // Sized to what the request declares; a body of unknown length grows as it comes.
    out.resize(contentLength_ >= 0 ? std::min<std::size_t>(want, 1 << 20) : std::min<std::size_t>(want, 16 * 1024));
    std::size_t have = 0;
    for (;;) {
        if (have == out.size()) {
            if (out.size() >= want)
                break;
            out.resize(std::min(want, out.size() * 2));
        }
        auto r = ReadSome(out.data() + have, out.size() - have);
        if (!r.ok())
            return r.error();
        if (*r == 0)
            break;
        have += *r;
    }
    out.resize(have);
    if (have > limit) {
        out.resize(limit);
        if (more)
            *more = true;
    }
    return out;
}

namespace {

// Fixed answers the connection gives by itself before closing.
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";
constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\n\r\n431 Request Header Fields Too Large";
constexpr std::string_view kInternalError =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 26\r\n"
    "Connection: close\r\n\r\n500 Internal Server Error\n";

// A path as far as a log line shows it.
std::string_view clip(std::string_view s) {
    return s.substr(0, 200);
}

// A handler, its pump or its answer's end threw.
void warnThrown(const Request& req, std::string_view what) {
    logger::Warn("http: {} {} from {}: {}", req.method, logger::Quote(clip(req.path)), req.remoteAddr, what);
}

// Read buffers above this are given back after their request.
constexpr std::size_t kKeepBuffer = 16 * 1024;

}  // namespace

asio::awaitable<void> Session::run() {
    auto self = shared_from_this();
    beast::error_code ec;
    stream_.socket().set_option(tcp::no_delay(true), ec);
    // Writes try the socket first and wait only for what it does not take.
    stream_.socket().non_blocking(true, ec);
    {
        auto ep = stream_.socket().remote_endpoint(ec);
        if (!ec) {
            auto a = ep.address();
            remote_ = a.is_v6() && !a.to_v6().is_v4_mapped()
                          ? "[" + a.to_string() + "]"
                          : (a.is_v6() ? asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string()
                                       : a.to_string());
            remote_ += ":" + std::to_string(ep.port());
        }
    }
    // Nothing thrown on this connection may leave it: the connection ends,
    // with a 500 when its request has no answer yet.
    bool failed = false;
    try {
        co_await serve(self, remote_);
    } catch (const std::exception& e) {
        logger::Warn("http: connection from {}: {}", remote_, e.what());
        failed = true;
    } catch (...) {
        logger::Warn("http: connection from {}: unknown exception", remote_);
        failed = true;
    }
    if (cancelRequest_) {
        cancelRequest_();
        cancelRequest_ = nullptr;
    }
    if (failed && !idle_ && !responseStarted_ && !peerGone_.load()) {
        stream_.expires_after(5s);
        co_await asio::async_write(stream_, asio::buffer(kInternalError.data(), kInternalError.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
    }
    beast::error_code ig;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ig);
    stream_.socket().close(ig);
    srv_->remove(self);
}

void Session::checkPeer() {
    pollfd pf{stream_.socket().native_handle(), POLLIN, 0};
    if (::poll(&pf, 1, 0) > 0 && (pf.revents & (POLLERR | POLLHUP)))
        peerLost();
}

void Session::callHandler(Request& req, Writer& writer) {
    struct Running {
        std::atomic<bool>& on;
        ~Running() { on = false; }
    } running{inlineRunning_};
    inlineRunning_ = writer.inlined();
    try {
        srv_->handler(req, writer);
    } catch (const std::exception& e) {
        warnThrown(req, e.what());
        writer.abort();
    } catch (...) {
        warnThrown(req, "unknown exception");
        writer.abort();
    }
}

void Session::finishAnswer(Request& req, Writer& writer) {
    try {
        finalBytes_ = writer.finish();
        keepAlive_ = writer.keepAlive();
    } catch (const std::exception& e) {
        warnThrown(req, e.what());
        finalBytes_.clear();
        keepAlive_ = false;
    }
}

asio::awaitable<void> Session::stream(Request& req, Writer& writer) {
    auto pump = writer.takePump();
    auto wake = wake_;
    // A stream may stay open for hours: its read buffer goes back meanwhile.
    if (buffer_.size() == 0)
        buffer_.shrink_to_fit();
    // The header goes out now, with what the handler wrote.
    writer.Flush();
    base::CancelHook onCancel = req.ctx->OnCancel([wake] { wake->wake(); });
    if (parser_->is_done())
        startWatch();
    doneTimer_.expires_at(asio::steady_timer::time_point::max());
    beast::error_code ec;
    bool more = true;
    for (;;) {
        Pieces out = writer.takeOut();
        if (!out.empty()) {
            // A reader that stops reading holds this write, not a thread.
            ec = co_await send(out.buffers());
            if (ec) {
                writer.markBroken();
                break;
            }
        }
        // The request's context ending (a half-close, say) is the pump's to
        // weigh: it is woken for it.
        if (!more || peerGone_ || srv_->closing.load())
            break;
        if (wake->pending.exchange(false)) {
            try {
                inlineRunning_ = true;
                more = pump(writer);
                inlineRunning_ = false;
            } catch (const std::exception& e) {
                inlineRunning_ = false;
                warnThrown(req, e.what());
                writer.abort();
                break;
            }
            continue;
        }
        co_await doneTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // Dropped here, on the connection's thread.
    pump = nullptr;
}

asio::awaitable<beast::error_code> Session::readAhead(std::size_t limit, bool keep, std::size_t& have) {
    // Kept bytes grow with what arrives, so a body that trickles costs only
    // that; counted bytes pass through one buffer per thread, whose content
    // nobody reads.
    static thread_local char sink[kBodyReadLimit];
    std::size_t cap = limit;
    if (parser_->content_length())
        cap = std::min<std::uint64_t>(cap, *parser_->content_length());
    beast::error_code ec;
    auto& body = parser_->get().body();
    while (!parser_->is_done() && have < limit) {
        std::size_t room;
        if (keep) {
            if (have == preBody_.size())
                preBody_.resize(std::min(cap, std::max({have * 2, std::size_t{4096}, buffer_.size()})));
            room = preBody_.size() - have;
            body.data = preBody_.data() + have;
        } else {
            room = std::min(sizeof sink, limit - have);
            body.data = sink;
        }
        body.size = room;
        body.more = true;
        stream_.expires_after(srv_->opts.idleTimeout);
        ec = co_await parse(false);
        stream_.expires_never();
        if (ec == http::error::need_buffer)
            ec = {};
        have += room - body.size;
        if (ec)
            break;
    }
    if (keep)
        preBody_.resize(have);
    co_return ec;
}

Session::Await Session::nextRequest(bool first) {
    idle_ = true;
    responseStarted_ = false;
    if (srv_->shutting.load() || !reuse_)
        return Await::Close;
    // A large request's buffers go back once it is answered.
    if (buffer_.size() == 0 && buffer_.capacity() > kKeepBuffer) {
        buffer_.shrink_to_fit();
        readSize_ = 4096;
    }
    if (preBody_.capacity() > kKeepBuffer)
        std::string().swap(preBody_);
    if (!first && buffer_.size() == 0)
        return Await::Read;
    idle_ = false;
    return Await::Ready;
}

asio::awaitable<bool> Session::awaitRequest() {
    // Waiting for the next request: the idle limit; once it begins, the header limit.
    beast::error_code ec;
    stream_.expires_after(srv_->opts.idleTimeout);
    auto mb = buffer_.prepare(4096);
    std::size_t n = co_await stream_.async_read_some(mb, asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
        co_return false;
    buffer_.commit(n);
    idle_ = false;
    co_return true;
}

std::optional<beast::error_code> Session::startHead() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_->opts.maxHeaderBytes));
    parser_->body_limit(boost::none);
    headLines_ = {};
    return feed(true);
}

asio::awaitable<beast::error_code> Session::readHead() {
    stream_.expires_after(srv_->opts.readHeaderTimeout);
    beast::error_code ec = co_await parse(true);
    stream_.expires_never();
    co_return ec;
}

asio::awaitable<void> Session::refuseHead(beast::error_code ec) {
    auto failure = headFailure(ec);
    if (failure == HeadFailure::None)
        co_return;
    auto answer = failure == HeadFailure::TooLarge ? kHeaderTooLarge : kBadRequest;
    stream_.expires_after(5s);
    co_await asio::async_write(stream_, asio::buffer(answer.data(), answer.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (!ec)
        co_await dropRest();
}

asio::awaitable<void> Session::dropRest() {
    // A head refused early may still be on its way; closing with its bytes
    // unread would reset the connection before the client reads the answer.
    static thread_local char sink[kBodyReadLimit];
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(2s);
    for (std::size_t dropped = 0; dropped <= srv_->opts.maxHeaderBytes;) {
        dropped += co_await stream_.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            break;
    }
    stream_.expires_never();
}

std::shared_ptr<Request> Session::makeRequest(const std::string& remote, bool& badPath) {
    auto& hdr = parser_->get();
    auto req = std::make_shared<Request>();
    req->method = std::string(hdr.method_string());
    req->head = req->method == "HEAD";
    req->target = std::string(hdr.target());
    auto target = splitTarget(req->target);
    badPath = target.bad;
    req->rawPath = std::move(target.rawPath);
    req->rawQuery = std::move(target.rawQuery);
    req->path = std::move(target.path);
    req->remoteAddr = remote;
    req->versionMajor = hdr.version() / 10;
    req->versionMinor = hdr.version() % 10;
    http10_ = hdr.version() < 11;
    req->contentLength_ = bodyLength(parser_->content_length(), parser_->is_done());
    expectContinue_ = expectsContinue(hdr[Field::expect]);
    askedContinue_ = expectContinue_.load();
    // Moved, not copied: the parser goes on with the body from its own state.
    req->headers = std::move(hdr.base());
    preBody_.clear();
    preBodyPos_ = 0;
    bodyErr_ = {};
    return req;
}

BodyPlan Session::bodyPlan(Request& req) {
    // Small bodies, and those of routes that ask for it, are read before
    // the handler runs: the connection can then be watched for the client
    // leaving while the handler works, and a body that trickles in holds
    // no worker. A body that ends early or breaks is the handler's to answer.
    auto plan =
        planBody(srv_->opts.bodyRead ? srv_->opts.bodyRead(req) : BodyRead{}, req.contentLength_, kPreReadLimit);
    if (parser_->is_done())
        plan.ahead = 0;
    if (plan.count && plan.ahead == 0)
        req.counted_ = std::int64_t{0};
    return plan;
}

asio::awaitable<bool> Session::readBodyFirst(Request& req, BodyPlan plan) {
    beast::error_code ec;
    std::size_t have = 0;
    if (expectContinue_.exchange(false)) {
        static const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(stream_.socket(), asio::buffer(cont, sizeof cont - 1),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            co_return false;
    }
    ec = co_await readAhead(plan.ahead, plan.keep, have);
    if (ec) {
        bodyFailed(ec);
        if (peerGone_)
            co_return false;
    }
    if (plan.count) {
        if (ec)
            req.counted_ = base::Error("read body: " + ec.message());
        else
            req.counted_ = static_cast<std::int64_t>(have);
    }
    co_return true;
}

std::shared_ptr<Writer> Session::startHandler(const std::shared_ptr<Session>& self, const std::shared_ptr<Request>& req,
                                              bool keepAlive, bool inlined) {
    auto [rctx, rcancel] = base::WithCancel(ioCtx_);
    req->ctx = rctx;
    req->session_ = self;
    cancelRequest_ = std::move(rcancel);  // a copy would allocate once more
    peerGone_ = false;
    return std::make_shared<Writer>(self, req->head, http10_, keepAlive, inlined);
}

void Session::runInline(Request& req, Writer& writer) {
    if (parser_->is_done())
        checkPeer();
    callHandler(req, writer);
}

asio::awaitable<void> Session::runOnWorker(WorkerPool& pool, const std::shared_ptr<Session>& self,
                                           const std::shared_ptr<Request>& req, const std::shared_ptr<Writer>& writer) {
    if (parser_->is_done())
        startWatch();
    doneTimer_.expires_at(asio::steady_timer::time_point::max());
    handlerDone_ = false;
    // The job owns what it touches; nothing thrown leaves the worker.
    pool.Submit([this, self, req, writer] {
        callHandler(*req, *writer);
        finishAnswer(*req, *writer);
        asio::post(stream_.get_executor(), [this, self] {
            handlerDone_ = true;
            doneTimer_.cancel();
        });
    });
    beast::error_code ec;
    while (!handlerDone_.load()) {
        co_await doneTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

void Session::endHandler() {
    if (cancelRequest_)
        cancelRequest_();
    cancelRequest_ = nullptr;
    if (watching_) {
        beast::error_code ig;
        stream_.socket().cancel(ig);
    }
}

asio::awaitable<void> Session::awaitUnwatched() {
    // Let the aborted wait complete before the socket is read again.
    while (watching_) {
        beast::error_code ig;
        asio::steady_timer t(stream_.get_executor(), 0ms);
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ig));
    }
}

Session::Ending Session::endAnswer() {
    if (peerGone_ || srv_->closing.load())
        return Ending::Close;
    if (!finalBytes_.empty()) {
        responseStarted_ = true;
        // A small answer goes out at once, without a wait.
        beast::error_code ec;
        finalSent_ = 0;
        asio::const_buffer b = asio::buffer(finalBytes_);
        while (b.size() > 0) {
            std::size_t n = stream_.socket().write_some(b, ec);
            if (ec)
                break;
            b += n;
        }
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            finalSent_ = finalBytes_.size() - b.size();
            return Ending::Write;
        }
        finalBytes_.clear();
        if (ec) {
            peerLost();
            return Ending::Close;
        }
    }
    return afterBody();
}

Session::Ending Session::afterBody() {
    auto next = afterAnswer({keepAlive_, reuse_, srv_->shutting.load(), !parser_->is_done()});
    if (next == AfterAnswer::Close)
        return Ending::Close;
    // What the handler left of the body is skipped, within reason.
    if (preBodyPos_ < preBody_.size())
        preBodyPos_ = preBody_.size();
    return next == AfterAnswer::Drain ? Ending::Drain : Ending::Next;
}

asio::awaitable<bool> Session::finishEnding(Ending e) {
    if (e == Ending::Write) {
        std::string out = std::move(finalBytes_);
        finalBytes_.clear();
        std::vector<asio::const_buffer> rest{asio::buffer(out) + finalSent_};
        auto ec = co_await send(std::move(rest));
        if (ec)
            co_return false;
        e = afterBody();
    }
    if (e == Ending::Drain) {
        std::size_t drained = 0;
        auto ec = co_await readAhead(kDiscardLimit, false, drained);
        co_return !ec && parser_->is_done();
    }
    co_return e == Ending::Next;
}

asio::awaitable<void> Session::serve(const std::shared_ptr<Session>& self, const std::string& remote) {
    // Each phase waits only when it must: a request that arrives whole and
    // is answered at once takes no coroutine of its own.
    for (bool first = true;; first = false) {
        auto await = nextRequest(first);
        if (await == Await::Close || (await == Await::Read && !co_await awaitRequest()))
            break;
        auto head = startHead();
        if (!head)
            head = co_await readHead();
        if (*head) {
            co_await refuseHead(*head);
            break;
        }
        bool badPath = false;
        auto req = makeRequest(remote, badPath);
        bool keepAlive = parser_->keep_alive();
        auto hosts = req->headers.count(Field::host);
        unsigned version = static_cast<unsigned>(req->versionMajor * 10 + req->versionMinor);
        if (badPath || !hostAcceptable(version, hosts, hosts == 1 ? req->Header(Field::host) : "")) {
            beast::error_code ec;
            co_await asio::async_write(stream_, asio::buffer(kBadRequest.data(), kBadRequest.size()),
                                       asio::redirect_error(asio::use_awaitable, ec));
            break;
        }
        auto plan = bodyPlan(*req);
        if (plan.ahead > 0 && !co_await readBodyFirst(*req, plan))
            break;
        auto place = srv_->opts.place ? srv_->opts.place(*req) : Placement::Worker;
        auto writer = startHandler(self, req, keepAlive, place == Placement::Inline);
        if (place == Placement::Inline) {
            runInline(*req, *writer);
            if (writer->hasPump())
                co_await stream(*req, *writer);
            finishAnswer(*req, *writer);
        } else {
            co_await runOnWorker(place == Placement::Long ? *srv_->longPool : *srv_->pool, self, req, writer);
        }
        endHandler();
        if (watching_)
            co_await awaitUnwatched();
        req->session_.reset();
        auto ending = endAnswer();
        if (ending != Ending::Next && !co_await finishEnding(ending))
            break;
    }
}

}  // namespace httpd
