#pragma once
// Errors are plain texts handed back to the caller, wrapped as "context: cause".
#include <string>
#include <utility>
#include <variant>

namespace portferry {

struct Error {
    std::string text;
};

template <class T>
class Result {
public:
    Result(T v) : v_(std::move(v)) {}
    Result(Error e) : v_(std::move(e)) {}
    bool ok() const { return v_.index() == 0; }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    const std::string& error() const { return std::get<1>(v_).text; }

private:
    std::variant<T, Error> v_;
};

}  // namespace portferry
