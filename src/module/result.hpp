// Result<T>: a value, or the Python exception that stopped the computation.
#pragma once

#include <cassert>
#include <optional>
#include <utility>
#include <variant>

#include "module/ref.hpp"

namespace zentov::py {

/// A captured exception object, taken out of the interpreter's error
/// indicator (nothing is left pending while it is carried).
class Error {
 public:
  explicit Error(Ref exception) noexcept : exc_(std::move(exception)) {}
  [[nodiscard]] PyObject* exception() const noexcept { return exc_.get(); }
  [[nodiscard]] Ref take() && noexcept { return std::move(exc_); }

 private:
  Ref exc_;
};

/// Takes the pending exception out of the interpreter. A failure reported
/// without one becomes SystemError("attempted to fetch exception but none was set").
[[nodiscard]] Error fetch_error() noexcept;

/// Puts a captured exception back as the interpreter's pending exception.
void restore_error(Error&& error) noexcept;

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  [[nodiscard]] bool ok() const noexcept { return v_.index() == 0; }
  [[nodiscard]] T& value() & { return std::get<0>(v_); }
  [[nodiscard]] T&& value() && { return std::get<0>(std::move(v_)); }
  [[nodiscard]] Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

/// Result of a step that yields nothing but may fail.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : err_(std::move(error)) {}  // NOLINT: implicit by design
  [[nodiscard]] bool ok() const noexcept { return !err_.has_value(); }
  [[nodiscard]] Error&& error() && { return std::move(*err_); }

 private:
  std::optional<Error> err_;
};

/// A new reference from an API call, or the pending exception when it is null.
[[nodiscard]] inline Result<Ref> checked(PyObject* new_ref) {
  if (new_ref == nullptr) return fetch_error();
  return Ref::steal(new_ref);
}

}  // namespace zentov::py

// Early return of the error of a failed Result/Status: `ZP_TRY(x, expr);`
// declares `x` holding the value.
#define ZP_CONCAT_INNER(a, b) a##b
#define ZP_CONCAT(a, b) ZP_CONCAT_INNER(a, b)
#define ZP_TRY(var, expr)                                      \
  auto ZP_CONCAT(zp_result_, __LINE__) = (expr);               \
  if (!ZP_CONCAT(zp_result_, __LINE__).ok())                   \
    return std::move(ZP_CONCAT(zp_result_, __LINE__)).error(); \
  auto var = std::move(ZP_CONCAT(zp_result_, __LINE__)).value()  // NOLINT(bugprone-macro-parentheses): names the declared variable
#define ZP_CHECK(expr)                                                \
  do {                                                                \
    auto zp_status_ = (expr);                                         \
    if (!zp_status_.ok()) return std::move(zp_status_).error();       \
  } while (0)
