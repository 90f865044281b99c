// Error values returned beside results on every path that handles outside input.
//
// An Error is either empty (no error) or holds a message, an optional wrapped cause and, for the
// fixed sentinel errors, an identity. Wrapping keeps the inner error so that Is() can find a
// sentinel through any number of layers. Errors are cheap to copy (one shared pointer).
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace tarnwick::base {

class Error {
 public:
  Error() = default;

  // A plain error with the given text.
  static Error New(std::string msg) { return Error(std::make_shared<Impl>(Impl{std::move(msg), nullptr, {}})); }

  // A new error whose text is prefix followed by the inner error's text; Is() sees through it.
  static Error Wrap(std::string_view prefix, const Error& inner) {
    std::string msg;
    msg.reserve(prefix.size() + inner.Message().size());
    msg.append(prefix);
    msg.append(inner.Message());
    return Error(std::make_shared<Impl>(Impl{std::move(msg), inner.p_, {}}));
  }

  // An error carrying a system error code; its text is the code's message.
  static Error FromCode(std::error_code ec) { return Error(std::make_shared<Impl>(Impl{ec.message(), nullptr, ec})); }
  static Error FromCode(std::error_code ec, std::string msg) {
    return Error(std::make_shared<Impl>(Impl{std::move(msg), nullptr, ec}));
  }

  explicit operator bool() const { return p_ != nullptr; }
  bool Ok() const { return p_ == nullptr; }

  // The whole text, inner errors included. Empty for no error.
  const std::string& Message() const {
    static const std::string empty;
    return p_ ? p_->msg : empty;
  }

  // The wrapped cause, or an empty Error.
  Error Unwrap() const { return p_ ? Error(p_->cause) : Error(); }

  // The system error code of this error or of the nearest wrapped error that has one.
  std::error_code Code() const {
    for (auto p = p_; p; p = p->cause) {
      if (p->code) return p->code;
    }
    return {};
  }

  // True when target is this error or any error it wraps (identity comparison).
  bool Is(const Error& target) const {
    if (!target.p_) return !p_;
    for (auto p = p_; p; p = p->cause) {
      if (p == target.p_) return true;
    }
    return false;
  }

  // Identity: two Errors are equal when they are the same error value.
  friend bool operator==(const Error& a, const Error& b) { return a.p_ == b.p_; }

 private:
  struct Impl {
    std::string msg;
    std::shared_ptr<const Impl> cause;
    std::error_code code;
  };
  explicit Error(std::shared_ptr<const Impl> p) : p_(std::move(p)) {}
  std::shared_ptr<const Impl> p_;
};

// printf-like construction with fmt syntax: Errorf("missing {}", x).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// Wrapf(inner, "failed to x, ") gives "failed to x, <inner>" and keeps inner for Is().
template <typename... Args>
Error Wrapf(const Error& inner, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(fmt::format(f, std::forward<Args>(args)...), inner);
}

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// The text of a sentinel error, taken as a template argument (see Sentinel).
template <std::size_t N>
struct SentinelText {
  char text[N];
  // Not explicit: Sentinel<"text"> converts the literal.
  consteval SentinelText(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  std::string_view View() const { return {text, N - 1}; }
};

// A fixed error, compared by identity with Is(). It is made once, on first use (safely from any
// thread), and is one object in the whole program, whichever file asks for it. One line defines one:
//   inline const Error& ErrClosed() { return Sentinel<"client is closed">(); }
// The text is the identity: two sentinels written with the same text are the same error, so give
// each one function and let every user call that.
template <SentinelText T>
const Error& Sentinel() {
  static const Error e = Error::New(std::string(T.View()));
  return e;
}

// Context end reasons.
inline const Error& ErrCanceled() { return Sentinel<"context canceled">(); }
inline const Error& ErrDeadlineExceeded() { return Sentinel<"context deadline exceeded">(); }
// Nothing answered: every upstream of a group failed, or no racing branch produced a response.
inline const Error& ErrNoResponse() { return Sentinel<"no response">(); }

}  // namespace tarnwick::base

template <>
struct fmt::formatter<tarnwick::base::Error> : fmt::formatter<std::string_view> {
  auto format(const tarnwick::base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
