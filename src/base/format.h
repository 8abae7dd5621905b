// printf-style formatting with the verbs the messages use:
//   %s %d %v   text, integer, default form (an error prints its message)
//   %q         a double-quoted text with backslash escapes (quote.h)
//   %w         an error's message; errorf() keeps it as the cause
//   %x %X %c %t %f %e %g and flags - + 0 space, width and precision (also *)
// Width counts characters (code points), not bytes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace zol {

class Error;

struct FmtArg {
  enum Kind { Str, Int, Uint, Dbl, Bool, Err };
  Kind kind;
  std::string_view s;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;
  const Error* e = nullptr;

  FmtArg(const char* v) : kind(Str), s(v ? v : "") {}
  FmtArg(std::string_view v) : kind(Str), s(v) {}
  FmtArg(const std::string& v) : kind(Str), s(v) {}
  FmtArg(bool v) : kind(Bool), b(v) {}
  FmtArg(char v) : kind(Int), i(v) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T> &&
                                          !std::is_same_v<T, bool> && !std::is_same_v<T, char>,
                                      int> = 0>
  FmtArg(T v) : kind(Int), i(v) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> &&
                                          !std::is_same_v<T, bool>,
                                      int> = 0>
  FmtArg(T v) : kind(Uint), u(v) {}
  FmtArg(double v) : kind(Dbl), d(v) {}
  FmtArg(float v) : kind(Dbl), d(v) {}
  FmtArg(const Error& v) : kind(Err), e(&v) {}
};

namespace detail {
// cause, when not null, receives the argument of the first %w.
std::string vformat(std::string_view fmt, std::initializer_list<FmtArg> args, Error* cause);
}

template <class... A>
std::string sprintf(std::string_view fmt, const A&... args) {
  return detail::vformat(fmt, {FmtArg(args)...}, nullptr);
}

// Shortest text that reads back as the same double, in the default form of %v.
std::string formatFloat(double v);

}  // namespace zol
