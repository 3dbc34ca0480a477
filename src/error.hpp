#pragma once
// Errors are values: one line of message text and nothing else. Each layer puts its own
// words ahead of the message from below (see prefixed()).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

struct Error {
    std::string message;
};

// The outcome of an operation that gives no value: success, or an error. `ok()` reads the right
// way round (`if (!decode(body, out).ok())` means it did not decode).
class [[nodiscard]] Status {
public:
    Status() = default;  // success
    Status(Error error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    const Error& error() const { return *error_; }

private:
    std::optional<Error> error_;
};

inline Error prefixed(std::string_view prefix, const Error& inner) {
    std::string text;
    text.reserve(prefix.size() + inner.message.size());
    text.append(prefix).append(inner.message);
    return Error{std::move(text)};
}

// A value or an error. Hand-written because std::expected needs C++23.
template <class T>
class Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};
