#pragma once
// Failures are values: an operation returns its value or a French error text.
// TRY(expr) unwraps a Result or returns its error from the enclosing function.
#include <string>
#include <utility>
#include <variant>

namespace orvel {

struct Error {
    std::string text;
};

inline Error fail(std::string text) { return Error{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const std::string& error() const { return std::get<1>(v_).text; }
    Error take_error() && { return std::get<1>(std::move(v_)); }

    T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

private:
    std::variant<T, Error> v_;
};

struct Unit {};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Unit) {}
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return error_.text; }
    Error take_error() && { return std::move(error_); }
    void value() const {}

private:
    Error error_;
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace orvel

// Unwraps a Result, or returns its error from the enclosing function (GNU statement expression).
#define TRY(expr)                                                   \
    ({                                                              \
        auto&& orvel_try_result_ = (expr);                          \
        if (!orvel_try_result_.ok())                                \
            return std::move(orvel_try_result_).take_error();       \
        std::move(orvel_try_result_).value();                       \
    })
