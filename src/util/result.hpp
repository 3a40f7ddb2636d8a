#pragma once
// Error values with a cause chain, and the Result type every fallible operation returns.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace velmora {

// Sentinel kinds that callers test for through the whole cause chain (like errors.Is).
enum class ErrorKind {
  kNone = 0,
  kTimeout,   // a deadline passed
  kCanceled,  // the caller's context was cancelled
  kEOF,       // the peer closed before anything was read
  kNotFound,
  kBusy,  // another holder kept a shared resource (the store) past the wait allowed
};

// An error: a plain message plus, optionally, the error it wraps.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kNone)
      : message_(std::move(message)), kind_(kind) {}

  // "text" + cause's text, keeping the cause (the "op error on step" style: no separator added).
  static Error Wrap(std::string_view text, const Error& cause) {
    Error e(std::string(text) + cause.message());
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }
  // "text: " + cause's text, keeping the cause (the "%s: %w" style).
  static Error WrapColon(std::string_view text, const Error& cause) {
    return Wrap(std::string(text) + ": ", cause);
  }
  // "op error on step" + cause's text: the drivers' step-failure form.
  static Error OnStep(std::string_view op, std::string_view step, const Error& cause) {
    return Wrap(std::string(op) + " error on " + std::string(step), cause);
  }
  // A new message that keeps `cause` as the underlying error (the general %w form).
  static Error WithCause(std::string message, const Error& cause) {
    Error e(std::move(message));
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  [[nodiscard]] const std::string& message() const { return message_; }
  [[nodiscard]] const Error* cause() const { return cause_.get(); }
  [[nodiscard]] ErrorKind kind() const { return kind_; }

  // True when this error or any error it wraps has `kind`.
  [[nodiscard]] bool Is(ErrorKind kind) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->kind_ == kind) return true;
    }
    return false;
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kNone;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = tl::expected<T, Error>;

// Result of an operation that produces no value.
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kNone) {
  return tl::unexpected<Error>(Error(std::move(message), kind));
}
inline tl::unexpected<Error> Fail(Error e) {
  return tl::unexpected<Error>(std::move(e));
}

inline Status Ok() {
  return {};
}

}  // namespace velmora
