#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/error.h"

namespace moxu {

// Wraps an error for returning from a function that yields Result<T>.
struct Unexpected {
    Error error;
};
inline Unexpected fail(Error e) { return Unexpected{std::move(e)}; }
inline Unexpected fail(std::string message) { return Unexpected{Error(std::move(message))}; }

template <typename T>
class [[nodiscard]] Result {
public:
    Result(const T& v) : data_(std::in_place_index<0>, v) {}
    Result(T&& v) : data_(std::in_place_index<0>, std::move(v)) {}
    template <typename U,
              typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                          !std::is_same_v<std::decay_t<U>, Result> &&
                                          !std::is_same_v<std::decay_t<U>, Unexpected> &&
                                          !std::is_same_v<std::decay_t<U>, Error>>>
    Result(U&& v) : data_(std::in_place_index<0>, T(std::forward<U>(v))) {}
    Result(Unexpected u) : data_(std::in_place_index<1>, std::move(u.error)) {}
    Result(Error e) : data_(std::in_place_index<1>, std::move(e)) {}

    bool has_value() const { return data_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { assert(has_value()); return std::get<0>(data_); }
    const T& value() const& { assert(has_value()); return std::get<0>(data_); }
    T&& value() && { assert(has_value()); return std::get<0>(std::move(data_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    template <typename U>
    T value_or(U&& fallback) const& { return has_value() ? value() : T(std::forward<U>(fallback)); }

    const Error& error() const& { assert(!has_value()); return std::get<1>(data_); }
    Error&& error() && { assert(!has_value()); return std::get<1>(std::move(data_)); }

    // Wraps an error as the cause of a new message; a value passes through.
    Result context(std::string message) && {
        if (has_value()) return std::move(*this);
        return Result(std::get<1>(std::move(data_)).context(std::move(message)));
    }

private:
    std::variant<T, Error> data_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Unexpected u) : error_(std::move(u.error)), failed_(true) {}
    Result(Error e) : error_(std::move(e)), failed_(true) {}

    bool has_value() const { return !failed_; }
    explicit operator bool() const { return has_value(); }
    void value() const { assert(has_value()); }
    const Error& error() const& { assert(failed_); return error_; }
    Error&& error() && { assert(failed_); return std::move(error_); }

    Result context(std::string message) && {
        if (!failed_) return {};
        return Result(std::move(error_).context(std::move(message)));
    }

private:
    Error error_;
    bool failed_ = false;
};

using Status = Result<void>;
inline Status ok() { return {}; }

}  // namespace moxu

// Returns the error of `expr` from the enclosing function (which returns some Result).
#define MOXU_TRY(expr)                                                    \
    do {                                                                  \
        auto&& moxu_try_result_ = (expr);                                 \
        if (!moxu_try_result_) return ::moxu::Unexpected{std::move(moxu_try_result_).error()}; \
    } while (0)

#define MOXU_CONCAT_INNER_(a, b) a##b
#define MOXU_CONCAT_(a, b) MOXU_CONCAT_INNER_(a, b)
// Declares `lhs` from the value of `expr`, or returns its error.
#define MOXU_TRY_ASSIGN(lhs, expr) MOXU_TRY_ASSIGN_IMPL_(MOXU_CONCAT_(moxu_try_, __LINE__), lhs, expr)
#define MOXU_TRY_ASSIGN_IMPL_(tmp, lhs, expr)                              \
    auto tmp = (expr);                                                    \
    if (!tmp) return ::moxu::Unexpected{std::move(tmp).error()};          \
    lhs = std::move(tmp).value()

// Coroutine forms of the two macros above.
#define MOXU_CO_TRY(expr)                                                 \
    do {                                                                  \
        auto&& moxu_try_result_ = (expr);                                 \
        if (!moxu_try_result_) co_return ::moxu::Unexpected{std::move(moxu_try_result_).error()}; \
    } while (0)
#define MOXU_CO_TRY_ASSIGN(lhs, expr) MOXU_CO_TRY_ASSIGN_IMPL_(MOXU_CONCAT_(moxu_try_, __LINE__), lhs, expr)
#define MOXU_CO_TRY_ASSIGN_IMPL_(tmp, lhs, expr)                           \
    auto tmp = (expr);                                                    \
    if (!tmp) co_return ::moxu::Unexpected{std::move(tmp).error()};       \
    lhs = std::move(tmp).value()
