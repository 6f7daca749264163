// A value or an error, passed back instead of thrown. The whole core reports
// failures this way; only the Python boundary turns them into exceptions.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/invariant.h"

namespace plom {

template <typename E>
struct Unexpected {
  E error;
};

template <typename E>
Unexpected<std::decay_t<E>> fail(E&& error) {
  return {std::forward<E>(error)};
}

template <typename T, typename E>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  template <typename F>
  Expected(Unexpected<F> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { check_ok(); return std::get<0>(state_); }
  const T& value() const& { check_ok(); return std::get<0>(state_); }
  T&& value() && { check_ok(); return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const& { check_failed(); return std::get<1>(state_); }
  E&& error() && { check_failed(); return std::get<1>(std::move(state_)); }

 private:
  void check_ok() const { PLOM_INVARIANT(ok(), "value taken from a failed result"); }
  void check_failed() const { PLOM_INVARIANT(!ok(), "error taken from a successful result"); }

  std::variant<T, E> state_;
};

// Success without a value.
template <typename E>
class [[nodiscard]] Expected<void, E> {
 public:
  Expected() = default;
  template <typename F>
  Expected(Unexpected<F> failure) : error_(std::move(failure.error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  const E& error() const& { check_failed(); return *error_; }
  E&& error() && { check_failed(); return std::move(*error_); }

 private:
  void check_failed() const { PLOM_INVARIANT(!ok(), "error taken from a successful result"); }

  std::optional<E> error_;
};

}  // namespace plom

// Returns the error of a failed Expected (a Result, a Status, an OsResult,
// named or just made) to the caller, whatever Expected the caller returns;
// on success, goes on. Every error is forwarded so:
//   PLOM_FORWARD_IF_ERROR(out.write(bytes));
//   auto file = File::open_read(path);
//   PLOM_FORWARD_IF_ERROR(file);
#define PLOM_FORWARD_IF_ERROR(expected)                                                        \
  do {                                                                                        \
    auto&& plom_forwarded_ = (expected);                                                      \
    if (!plom_forwarded_) return ::plom::fail(std::move(plom_forwarded_).error());            \
  } while (0)
