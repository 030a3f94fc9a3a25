#pragma once

// Failures are values: every fallible operation returns its result or one
// error text. Texts are built as "prefix: cause" with Wrap().

#include <cassert>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace quenlow {

// One failure: a human-readable text with no final period.
struct Error {
  std::string text;
};

inline Error Err(std::string text) { return Error{std::move(text)}; }

// A failure whose whole text is a reason code ("osquery_timeout"), which
// callers pass on as it is.
inline Error Reason(std::string_view code) { return Err(std::string(code)); }

// "prefix: cause".
inline Error Wrap(std::string_view prefix, const Error& cause) {
  std::string text;
  text.reserve(prefix.size() + 2 + cause.text.size());
  text.append(prefix).append(": ").append(cause.text);
  return Error{std::move(text)};
}
inline Error Wrap(std::string_view prefix, std::string_view cause) {
  return Wrap(prefix, Error{std::string(cause)});
}

template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(const T& value) : storage_(std::in_place_index<0>, value) {}        // NOLINT
  Result(T&& value) : storage_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  template <typename U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
           !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result>)
      Result(U&& value)
      : storage_(std::in_place_index<0>, std::forward<U>(value)) {}            // NOLINT
  Result(Error error) : storage_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool has_value() const { return storage_.index() == 0; }

  T& value() & {
    assert(has_value());
    return std::get<0>(storage_);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(storage_);
  }
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(storage_));
  }

  // The error text; only valid when !has_value().
  const std::string& error() const {
    assert(!has_value());
    return std::get<1>(storage_).text;
  }
  const Error& error_value() const {
    assert(!has_value());
    return std::get<1>(storage_);
  }
  Error&& take_error() && {
    assert(!has_value());
    return std::get<1>(std::move(storage_));
  }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> storage_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT

  bool has_value() const { return ok_; }
  const std::string& error() const {
    assert(!ok_);
    return error_.text;
  }
  const Error& error_value() const {
    assert(!ok_);
    return error_;
  }
  Error&& take_error() && {
    assert(!ok_);
    return std::move(error_);
  }

 private:
  Error error_;
  bool ok_ = true;
};

using Status = Result<void>;

inline Status Ok() { return Status(); }

}  // namespace quenlow

#define QUENLOW_CONCAT_INNER(a, b) a##b
#define QUENLOW_CONCAT(a, b) QUENLOW_CONCAT_INNER(a, b)

// Returns the error of `expr` (a Status or Result) from the enclosing function.
#define RETURN_IF_ERROR(expr)                         \
  do {                                                \
    auto quenlow_status_ = (expr);                    \
    if (!quenlow_status_.has_value()) {               \
      return std::move(quenlow_status_).take_error(); \
    }                                                 \
  } while (0)

// Like RETURN_IF_ERROR, but the error becomes "prefix: cause".
#define RETURN_IF_ERROR_WRAP(expr, prefix)                             \
  do {                                                                 \
    auto quenlow_status_ = (expr);                                     \
    if (!quenlow_status_.has_value()) {                                \
      return ::quenlow::Wrap((prefix), quenlow_status_.error_value()); \
    }                                                                  \
  } while (0)

#define QUENLOW_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)       \
  auto tmp = (expr);                                        \
  if (!tmp.has_value()) return std::move(tmp).take_error(); \
  lhs = std::move(tmp).value()

// Declares or assigns `lhs` from a Result, or returns its error.
#define ASSIGN_OR_RETURN(lhs, expr) \
  QUENLOW_ASSIGN_OR_RETURN_IMPL(QUENLOW_CONCAT(quenlow_result_, __LINE__), lhs, expr)

#define QUENLOW_ASSIGN_OR_RETURN_WRAP_IMPL(tmp, lhs, expr, prefix)           \
  auto tmp = (expr);                                                         \
  if (!tmp.has_value()) return ::quenlow::Wrap((prefix), tmp.error_value()); \
  lhs = std::move(tmp).value()

// Like ASSIGN_OR_RETURN, but the error becomes "prefix: cause".
#define ASSIGN_OR_RETURN_WRAP(lhs, expr, prefix) \
  QUENLOW_ASSIGN_OR_RETURN_WRAP_IMPL(QUENLOW_CONCAT(quenlow_result_, __LINE__), lhs, expr, prefix)
