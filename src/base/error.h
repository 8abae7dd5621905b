// Error values: a message, an optional cause, an optional identity tag and an
// optional payload. Cheap to copy (one shared pointer to an immutable node).
// Fallible functions return Result<T>; no exception crosses a module.
//
//   Error e = errorf("write %s: %w", name, cause);   // "write NAME: CAUSE"
//   is(e, ErrNotLoggedIn)   -> searches the whole chain for that sentinel
//   as<SilentExit>(e)       -> the first payload of that type in the chain
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/format.h"

namespace zol {

class Error {
 public:
  Error() = default;  // "no error"

  // A new error with this message and nothing else.
  static Error New(std::string msg);
  // A sentinel: an error whose identity survives wrapping. Compare with is().
  static Error Sentinel(std::string msg);
  // An error carrying a typed payload, found again with as<T>().
  template <class T>
  static Error WithPayload(std::string msg, T payload, Error cause = {}) {
    return make(std::move(msg), std::move(cause), nullptr, std::any(std::move(payload)));
  }
  // "context: cause", keeping the cause inspectable.
  static Error Wrap(std::string_view context, const Error& cause);
  // An error with an explicit message whose chain continues at cause.
  static Error WithCause(std::string msg, const Error& cause);

  explicit operator bool() const { return n_ != nullptr; }
  const std::string& message() const;
  Error cause() const;

  // Searches the chain (this error first) for target's identity.
  bool is(const Error& target) const;
  template <class T>
  const T* as() const;

 private:
  struct Node;
  static Error make(std::string msg, Error cause, const void* tag, std::any payload);
  std::shared_ptr<const Node> n_;
};

struct Error::Node {
  std::string msg;
  Error cause;
  const void* tag = nullptr;  // identity of a sentinel; nullptr when none
  std::any payload;
};

template <class T>
const T* Error::as() const {
  for (const Node* p = n_.get(); p; p = p->cause.n_.get()) {
    if (const T* v = std::any_cast<T>(&p->payload)) return v;
  }
  return nullptr;
}

inline bool is(const Error& err, const Error& target) { return err.is(target); }
template <class T>
const T* as(const Error& err) { return err.as<T>(); }

template <class T = void>
using Result = std::expected<T, Error>;

// Formats like sprintf (see format.h); a %w argument becomes the cause.
template <class... A>
Error errorf(std::string_view fmt, const A&... args) {
  Error cause;
  std::string msg = detail::vformat(fmt, {FmtArg(args)...}, &cause);
  return cause ? Error::WithCause(std::move(msg), cause) : Error::New(std::move(msg));
}

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
template <class... A>
std::unexpected<Error> failf(std::string_view fmt, const A&... args) {
  return std::unexpected<Error>(errorf(fmt, args...));
}

// Asks for an exit code without an "error:" line.
struct SilentExit {
  int code;
};
Error silentExit(int code);

}  // namespace zol
