#pragma once
// One HTTP message as portferry parses it: the start line and fields as text
// in buffers the connection keeps, and the body passed on as it comes.
#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "upstream.hpp"

namespace portferry {

namespace http = beast::http;

// A request's or answer's header may be this long; 1 MiB and room for the
// start line.
inline constexpr std::uint32_t kMaxHeaderBytes = (1u << 20) + 4096;
// And hold this many fields: browsers send a few dozen.
inline constexpr std::size_t kMaxFields = 300;
// A chunk's size line with its extensions, or the trailer after the last
// chunk, may be this long: real senders use a few bytes of either, and what
// has no end yet must be held whole.
inline constexpr std::size_t kMaxChunkLine = 16 * 1024;
// A body may be this long: what an offset can count. A longer one can never
// be sent, and its end would be told otherwise by whoever reads it next.
inline constexpr std::uint64_t kMaxContentLength = std::uint64_t{1} << 63;
// What a connection's read buffer may ever hold: a header at its limit and
// the reads that brought it.
inline constexpr std::size_t kMaxBuffered = kMaxHeaderBytes + 128 * 1024;

// One parsed message's start line and fields, kept as text in buffers its
// connection keeps for the next message: once they have grown, parsing a
// message allocates nothing, and a message has few enough fields that a scan
// finds one.
class Message {
public:
    // Where the body's next bytes go: the parser fills it and moves it on.
    struct Window {
        char* data = nullptr;
        std::size_t size = 0;
    };

    unsigned version() const { return version_; }
    http::verb method() const { return method_; }
    std::string_view method_string() const { return text(methodAt_); }
    std::string_view target() const { return text(targetAt_); }
    unsigned result_int() const { return status_; }
    std::string_view reason() const { return text(reasonAt_); }
    Window& body() { return body_; }

    std::size_t size() const { return fields_.size(); }
    http::field id(std::size_t i) const { return fields_[i].id; }
    std::string_view name(std::size_t i) const { return text(fields_[i].name); }
    std::string_view value(std::size_t i) const { return text(fields_[i].value); }
    // The first instance's value, or empty.
    std::string_view operator[](http::field f) const {
        for (const auto& e : fields_)
            if (e.id == f)
                return text(e.value);
        return {};
    }
    std::size_t count(http::field f) const {
        return static_cast<std::size_t>(
            std::count_if(fields_.begin(), fields_.end(), [f](const auto& e) { return e.id == f; }));
    }
    // What a rare large header grew is given back rather than kept for the
    // connection's life. (Assigning an empty string would keep the buffer.)
    void trim() {
        if (text_.capacity() > kKeepBytes)
            std::string().swap(text_);
        if (fields_.capacity() > 256)
            fields_ = std::vector<Field>();
    }
    static constexpr std::size_t kKeepBytes = 16 * 1024;

private:
    template <bool>
    friend class Parser;
    struct Span {
        std::size_t at = 0, len = 0;
    };
    struct Field {
        http::field id;
        Span name, value;
    };
    std::string_view text(Span s) const { return std::string_view(text_).substr(s.at, s.len); }
    Span keep(std::string_view v) {
        Span s{text_.size(), v.size()};
        text_.append(v);
        return s;
    }
    void reset() {
        trim();
        text_.clear();
        fields_.clear();
        version_ = 11;
        status_ = 0;
        method_ = http::verb::unknown;
        methodAt_ = targetAt_ = reasonAt_ = {};
        body_ = {};
    }

    std::string text_;
    std::vector<Field> fields_;
    unsigned version_ = 11, status_ = 0;
    http::verb method_ = http::verb::unknown;
    Span methodAt_, targetAt_, reasonAt_;
    Window body_;
};

// Parses one message into a Message the caller keeps; a new parser for
// each message, as beast's parsers are not reused. A header is bounded in
// size and fields, a body's length only by what can be sent: it is passed on
// as it comes. Trailers are not passed on, so not kept.
template <bool isRequest>
class Parser final : public http::basic_parser<isRequest> {
public:
    explicit Parser(Message& m) : m_(m) {
        m_.reset();
        this->header_limit(kMaxHeaderBytes);
        this->body_limit(boost::none);
    }
    Message& get() { return m_; }
    const Message& get() const { return m_; }

private:
    using string_view = beast::string_view;
    void on_request_impl(http::verb method, string_view methodText, string_view target, int version,
                         boost::system::error_code&) override {
        m_.method_ = method;
        m_.methodAt_ = m_.keep(methodText);
        m_.targetAt_ = m_.keep(target);
        m_.version_ = static_cast<unsigned>(version);
    }
    void on_response_impl(int code, string_view reason, int version, boost::system::error_code&) override {
        m_.status_ = static_cast<unsigned>(code);
        m_.reasonAt_ = m_.keep(reason);
        m_.version_ = static_cast<unsigned>(version);
    }
    void on_field_impl(http::field id, string_view name, string_view value, boost::system::error_code& ec) override {
        if (this->is_header_done())
            return;  // a trailer
        if (m_.fields_.size() >= kMaxFields) {
            ec = http::error::header_limit;
            return;
        }
        Message::Span n = m_.keep(name);
        m_.fields_.push_back({id, n, m_.keep(value)});
    }
    void on_header_impl(boost::system::error_code& ec) override {
        if (auto n = this->content_length(); n && *n >= kMaxContentLength)
            ec = http::error::bad_content_length;
    }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
    std::size_t on_body_impl(string_view b, boost::system::error_code& ec) override { return fill(b, ec); }
    void on_chunk_header_impl(std::uint64_t, string_view, boost::system::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, string_view b, boost::system::error_code& ec) override {
        return fill(b, ec);
    }
    void on_finish_impl(boost::system::error_code&) override {}

    // As beast's buffer body: what does not fit waits for the next window.
    std::size_t fill(string_view b, boost::system::error_code& ec) {
        auto& w = m_.body_;
        if (!w.data) {
            ec = http::error::need_buffer;
            return 0;
        }
        const std::size_t n = std::min(w.size, b.size());
        if (n > 0)
            std::memcpy(w.data, b.data(), n);
        w.data += n;
        w.size -= n;
        if (n < b.size())
            ec = http::error::need_buffer;
        return n;
    }

    Message& m_;
};

using ReqParser = Parser<true>;
using ResParser = Parser<false>;

// Parses what the buffer already holds, without a trip through the
// scheduler; false when the parser needs more from the socket, to be read by
// the caller's own read.
template <class Parser>
bool parseBuffered(beast::flat_buffer& b, Parser& p, boost::system::error_code& ec) {
    if (b.size() == 0)
        return false;
    b.consume(p.put(b.data(), ec));
    if (ec == http::error::need_more) {
        ec = {};
        return false;
    }
    return true;
}

// The peer closing, told as beast's reads tell it: the end of a message that
// runs until then, a message cut short, or the end of the stream.
template <class Parser>
void closed(Parser& p, boost::system::error_code& ec) {
    ec = {};
    if (p.got_some())
        p.put_eof(ec);
    else
        ec = http::error::end_of_stream;
}

// Reads until the parser has taken more of the body, as beast's
// async_read_some does, but fails with buffer_overflow once more than
// kMaxChunkLine bytes wait that the parser cannot take yet: they are a chunk
// line or a trailer, and one that never ends would be held whole.
template <class AsyncStream, class Parser>
Awaitable<void> readBody(AsyncStream& s, beast::flat_buffer& b, Parser& p, boost::system::error_code& ec) {
    for (;;) {
        ec = {};
        if (parseBuffered(b, p, ec) || ec)
            co_return;
        if (b.size() > kMaxChunkLine) {
            ec = http::error::buffer_overflow;
            co_return;
        }
        const std::size_t n =
            co_await s.async_read_some(b.prepare(beast::read_size(b, 65536)), asio::redirect_error(kAwait, ec));
        b.commit(n);
        if (ec == asio::error::eof) {
            closed(p, ec);
            co_return;
        }
        if (ec)
            co_return;
    }
}

// "HTTP/1.1 200" with no blank before its (empty) reason is a status line
// RFC 9112 lets a recipient take; beast does not, so the blank is put in.
// True when it was: the parse that failed may go again.
inline bool mendStatusLine(beast::flat_buffer& b) {
    constexpr std::size_t kAt = 12;  // after "HTTP/1.1 200"
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    auto line = [&b] { return static_cast<char*>(b.data().data()); };
    if (b.size() <= kAt)
        return false;
    const char* l = line();
    if (std::memcmp(l, "HTTP/", 5) != 0 || !isDigit(l[5]) || l[6] != '.' || !isDigit(l[7]) || l[8] != ' ' ||
        !isDigit(l[9]) || !isDigit(l[10]) || !isDigit(l[11]) || l[kAt] != '\r')
        return false;
    b.commit(b.prepare(1).size());
    char* m = line();
    std::memmove(m + kAt + 1, m + kAt, b.size() - kAt - 1);
    m[kAt] = ' ';
    return true;
}

}  // namespace portferry
