#pragma once
// Errors are values: a fixed message text returned beside a result.
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace corvane {

struct Error {
  std::string message;
};

/// Either a value or an Error carrying its exact message text.
template <typename T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}
  Result(Error error) : state_(std::move(error)) {}

  bool ok() const noexcept { return std::holds_alternative<T>(state_); }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<T>(state_); }
  const T& value() const& { return std::get<T>(state_); }
  T&& value() && { return std::get<T>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<Error>(state_); }

 private:
  std::variant<T, Error> state_;
};

/// No error is an empty optional.
using Status = std::optional<Error>;

}  // namespace corvane
