// Errors as values: a result holds either a value or an error text.
#pragma once

#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tamsevo {

// What caused a failure, where callers act on its kind; every other failure is Other.
enum class Cause : uint8_t {
  Other,
  Timeout,        // an expired deadline or a cancellation
  Refused,        // the peer refused: a connection, or a datagram that met no listener
  Unreachable,    // no route to the peer's network or host
  Certificate,    // the peer's certificate was refused
  LocalResource,  // this machine ran out of something: descriptors, memory, buffers
};

// One failure: its message text, read from the outermost layer to the innermost, and what
// caused it.
class Error {
 public:
  explicit Error(std::string message, bool timeout = false)
      : message_(std::move(message)), cause_(timeout ? Cause::Timeout : Cause::Other) {}
  Error(std::string message, Cause cause) : message_(std::move(message)), cause_(cause) {}

  const std::string& message() const { return message_; }
  Cause cause() const { return cause_; }
  bool isTimeout() const { return cause_ == Cause::Timeout; }

 private:
  std::string message_;
  Cause cause_;
};

// Puts the outer words in front of the inner error: "outer: inner". Keeps the cause.
inline Error wrap(std::string_view outer, const Error& inner) {
  std::string text(outer);
  text += ": ";
  text += inner.message();
  return Error(std::move(text), inner.cause());
}

// Success, or one error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    assert(error_ && "error() on a successful status");
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

// A value of T, or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return checked(); }
  const T& value() const& { return const_cast<Result*>(this)->checked(); }
  T&& value() && { return std::move(checked()); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &const_cast<Result*>(this)->checked(); }
  T& operator*() & { return checked(); }
  const T& operator*() const& { return const_cast<Result*>(this)->checked(); }

  const Error& error() const {
    assert(!ok() && "error() on a successful result");
    return std::get<1>(v_);
  }

 private:
  T& checked() {
    assert(ok() && "value() on a failed result");
    return std::get<0>(v_);
  }
  std::variant<T, Error> v_;
};

}  // namespace tamsevo
