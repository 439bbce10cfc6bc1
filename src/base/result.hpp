#pragma once
// Failures are values: an operation returns its value or its error. Most operations fail with a
// French error text (`Error`, the default); a layer whose callers tell failures apart carries a
// richer record instead (a file operation's error, a transport failure).
// TRY(expr) unwraps a Result or returns its error from the enclosing function.
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace orvel {

struct Error {
    std::string text;
};

inline Error fail(std::string text) { return Error{std::move(text)}; }

template <class T, class E = Error>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // The error record; for a plain error, its text.
    const auto& error() const {
        if constexpr (std::is_same_v<E, Error>)
            return std::get<1>(v_).text;
        else
            return std::get<1>(v_);
    }
    E take_error() && { return std::get<1>(std::move(v_)); }
    // The error as the text shown (`error_text_of`, found beside the error's type).
    std::string error_text() const { return error_text_of(std::get<1>(v_)); }

    T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

private:
    std::variant<T, E> v_;
};

struct Unit {};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(Unit) {}
    Result(E error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    void value() const {}

    const auto& error() const {
        if constexpr (std::is_same_v<E, Error>)
            return error_.text;
        else
            return error_;
    }
    E take_error() && { return std::move(error_); }
    std::string error_text() const { return error_text_of(error_); }

private:
    E error_{};
    bool failed_ = false;
};

inline const std::string& error_text_of(const Error& error) { return error.text; }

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
