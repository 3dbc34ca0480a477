#pragma once
// Errors are values: one line of message text and nothing else. Each layer puts its own
// words ahead of the message from below (see prefixed()).

#include <cassert>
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
    // The error of a failed outcome; asking it of a success is a programming error.
    const Error& error() const {
        assert(error_.has_value());
        return *error_;
    }

private:
    std::optional<Error> error_;
};

inline Error prefixed(std::string_view prefix, const Error& inner) {
    std::string text;
    text.reserve(prefix.size() + inner.message.size());
    text.append(prefix).append(inner.message);
    return Error{std::move(text)};
}

// A value or an error. Hand-written because std::expected needs C++23. Asked with ok(), never
// by conversion to bool: a Result<bool> would read true for "no error" whatever its value.
template <class T>
class Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    // The error of a failure; asking it of a value is a programming error.
    const Error& error() const {
        assert(!ok());
        return std::get<1>(v_);
    }

private:
    std::variant<T, Error> v_;
};
