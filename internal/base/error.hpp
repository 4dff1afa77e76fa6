#pragma once
// Errors are values: a short text that wraps its cause as "context: cause".
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace base {

class Error {
public:
    Error() = default;
    explicit Error(std::string text) : text_(std::move(text)) {}

    const std::string& text() const { return text_; }
    // The error this one wraps, or null.
    const Error* cause() const { return cause_.get(); }
    // The innermost cause: the reason without the contexts around it.
    const Error& root() const {
        const Error* e = this;
        while (e->cause())
            e = e->cause();
        return *e;
    }
    // True when this error or one of its causes has exactly this text.
    bool is(const Error& other) const {
        for (const Error* e = this; e; e = e->cause())
            if (e->text_ == other.text_)
                return true;
        return false;
    }
    bool operator==(const Error& o) const { return text_ == o.text_; }

    friend Error wrap(std::string_view context, const Error& cause);

private:
    std::string text_;
    std::shared_ptr<const Error> cause_;
};

// "context: cause", keeping cause reachable through cause().
inline Error wrap(std::string_view context, const Error& cause) {
    Error e(std::string(context) + ": " + cause.text());
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
}

// A value or an error.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return check(), std::get<0>(v_); }
    const T& value() const& { return check(), std::get<0>(v_); }
    T&& value() && { return check(), std::get<0>(std::move(v_)); }
    T value_or(T other) const { return ok() ? std::get<0>(v_) : std::move(other); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const {
        if (ok())
            throw std::logic_error("Result holds a value, not an error");
        return std::get<1>(v_);
    }

private:
    void check() const {
        if (!ok())
            throw std::logic_error("Result holds an error: " + std::get<1>(v_).text());
    }
    std::variant<T, Error> v_;
};

// No value, maybe an error. A default-constructed Status is success.
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Error err) : err_(std::move(err)) {}
    bool ok() const { return !err_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const {
        if (!err_)
            throw std::logic_error("Status holds no error");
        return *err_;
    }

private:
    std::optional<Error> err_;
};

}  // namespace base

// "{}" prints an error's text.
template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const base::Error& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.text(), ctx);
    }
};
