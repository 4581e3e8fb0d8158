#pragma once
// Error values for operations that can fail. An error is a short lower-case
// context, a colon and the cause's text ("error while listening on UDP port: ...").
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace ostrel {

struct Error {
    std::string text;
};

inline Error makeError(std::string text) { return Error{std::move(text)}; }

// Wraps a cause: wrapError("error resolving address", cause) -> "error resolving address: <cause>".
inline Error wrapError(std::string_view context, const Error& cause) {
    return Error{std::string(context) + ": " + cause.text};
}

template <class T>
class Result {
public:
    Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
    Result(Error err) : v_(std::move(err)) {}  // NOLINT
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const Error& error() const { return std::get<1>(v_); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }

private:
    std::variant<T, Error> v_;
};

// Result of an operation with no value: empty on success.
class Status {
public:
    Status() = default;
    Status(Error err) : err_(std::move(err)) {}  // NOLINT
    bool ok() const { return !err_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return *err_; }

private:
    std::optional<Error> err_;
};

}  // namespace ostrel
