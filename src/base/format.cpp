/*
 * Turns printf-style templates and typed arguments into text, and doubles into their shortest
 * round-trip form. vformat walks the template once: it copies plain text, parses flags, width and
 * precision into a Spec, takes arguments strictly left to right, lets a helper produce the bare
 * text for the verb and has pad apply the width. Missing or surplus arguments and unknown verbs
 * show up in the text as %! markers instead of ending the call. Nothing is kept between calls.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/error.h"
#include "base/quote.h"

namespace zol {

// Works on the digit string and the decimal exponent rather than on the number, so no rounding is
// added: 1234.5 is first written as 1.2345e+03, which gives digits 12345 and exponent 3, and the
// point is then put back after the fourth digit.
std::string formatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits, then %g's choice between plain and exponent
  // form with the exponent threshold of 21 used for default float output.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  auto epos = sci.find('e');
  int exp = std::stoi(sci.substr(epos + 1));
  std::string mant = sci.substr(0, epos);
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  // Plain form covers exponents -4 to 20: 0.0001 stays plain and 0.00001 becomes 1e-05, 1e20 is
  // written out in full and 1e21 becomes 1e+21.
  if (exp < -4 || exp >= 21) {
    std::string out = neg ? "-" : "";
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return out + eb;
  }
  std::string out;
  if (exp < 0) {
    // The zeros between the point and the first digit number one less than the exponent's size:
    // 0.05 is 5e-02, so one zero goes before the 5.
    out = "0." + std::string(size_t(-exp - 1), '0') + digits;
  } else if (size_t(exp) + 1 >= digits.size()) {
    out = digits + std::string(size_t(exp) + 1 - digits.size(), '0');
  } else {
    out = digits.substr(0, size_t(exp) + 1) + "." + digits.substr(size_t(exp) + 1);
  }
  return neg ? "-" + out : out;
}

namespace detail {
namespace {

// -1 stands for not given, which differs from an explicit 0: a precision of 0 is a real limit.
struct Spec {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  int width = -1, prec = -1;
};

// Never shortens: text at or over the width comes back as it is. Left alignment wins over zero
// fill, and zeros go in behind a sign or leading space, so -42 at width 6 gives -00042.
std::string pad(std::string s, const Spec& sp, bool numeric) {
  if (sp.width < 0) return s;
  size_t n = runeCount(s);
  if (n >= size_t(sp.width)) return s;
  size_t fill = size_t(sp.width) - n;
  if (sp.minus) return s + std::string(fill, ' ');
  if (sp.zero && numeric) {
    size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    return s.insert(at, std::string(fill, '0'));
  }
  return std::string(fill, ' ') + s;
}

std::string intText(const FmtArg& a, int base, bool upper, const Spec& sp) {
  bool neg = false;
  uint64_t mag;
  if (a.kind == FmtArg::Int) {
    neg = a.i < 0;
    // Subtracting in unsigned arithmetic also works for the smallest int64_t, whose positive value
    // does not fit the signed type. Since sign and magnitude are kept apart, -255 in base 16 gives
    // -ff.
    mag = neg ? uint64_t(0) - uint64_t(a.i) : uint64_t(a.i);
  } else if (a.kind == FmtArg::Uint) {
    mag = a.u;
  } else if (a.kind == FmtArg::Bool) {
    mag = a.b;
  } else {
    mag = uint64_t(a.d);
  }
  char buf[80];
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, r.ptr);
  if (upper)
    for (char& c : digits) c = char(std::toupper(static_cast<unsigned char>(c)));
  // Precision is a minimum digit count and the sign is added afterwards, so it does not count: -7
  // with precision 3 becomes -007.
  if (sp.prec >= 0 && digits.size() < size_t(sp.prec)) digits.insert(0, size_t(sp.prec) - digits.size(), '0');
  std::string sign = neg ? "-" : sp.plus ? "+" : sp.space ? " " : "";
  return sign + digits;
}

std::string valueText(const FmtArg& a) {
  switch (a.kind) {
    case FmtArg::Str: return std::string(a.s);
    case FmtArg::Int: return std::to_string(a.i);
    case FmtArg::Uint: return std::to_string(a.u);
    case FmtArg::Dbl: return formatFloat(a.d);
    case FmtArg::Bool: return a.b ? "true" : "false";
    case FmtArg::Err: return *a.e ? a.e->message() : "<nil>";
  }
  return {};
}

std::string floatText(double v, char verb, const Spec& sp) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? (sp.plus ? "+Inf" : "+Inf") : "-Inf";
  char f[16];
  int prec = sp.prec >= 0 ? sp.prec : 6;
  if (verb == 'g' && sp.prec < 0) return formatFloat(v);
  // Builds a C format such as %+.2f for the snprintf below. The width is left out because the
  // caller's pad applies it.
  std::snprintf(f, sizeof f, "%%%s.%d%c", sp.plus ? "+" : "", prec, verb);
  char buf[512];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

}  // namespace

std::string vformat(std::string_view fmt, std::initializer_list<FmtArg> args, Error* cause) {
  std::string out;
  out.reserve(fmt.size() + 32);
  const FmtArg* it = args.begin();
  const FmtArg* end = args.end();
  auto next = [&]() -> const FmtArg* { return it != end ? it++ : nullptr; };
  for (size_t i = 0; i < fmt.size();) {
    char c = fmt[i];
    if (c != '%') {
      size_t j = fmt.find('%', i);
      if (j == std::string_view::npos) j = fmt.size();
      out.append(fmt.substr(i, j - i));
      i = j;
      continue;
    }
    i++;
    Spec sp;
    // Flags may come in any order and repeat. A leading 0 is consumed here, so in %05d the 0 is
    // the flag and 5 the width.
    for (; i < fmt.size(); i++) {
      char f = fmt[i];
      if (f == '-') sp.minus = true;
      else if (f == '+') sp.plus = true;
      else if (f == '0') sp.zero = true;
      else if (f == ' ') sp.space = true;
      else if (f == '#') sp.sharp = true;
      else break;
    }
    if (i < fmt.size() && fmt[i] == '*') {
      i++;
      if (const FmtArg* w = next()) {
        sp.width = int(w->kind == FmtArg::Uint ? int64_t(w->u) : w->i);
        if (sp.width < 0) {
          sp.minus = true;
          sp.width = -sp.width;
        }
      }
    } else {
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') sp.width = (sp.width < 0 ? 0 : sp.width * 10) + (fmt[i++] - '0');
    }
    if (i < fmt.size() && fmt[i] == '.') {
      i++;
      // A point with no digits after it means precision 0, so %.s prints an empty text for a
      // string.
      sp.prec = 0;
      if (i < fmt.size() && fmt[i] == '*') {
        i++;
        if (const FmtArg* p = next()) sp.prec = int(p->kind == FmtArg::Uint ? int64_t(p->u) : p->i);
      } else {
        while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') sp.prec = sp.prec * 10 + (fmt[i++] - '0');
      }
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = fmt[i++];
    if (verb == '%') {
      out += '%';
      continue;
    }
    const FmtArg* a = next();
    if (!a) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    switch (verb) {
      case 'w':
        // Once cause holds an error, later %w verbs only print theirs.
        if (cause && a->kind == FmtArg::Err && !*cause) *cause = *a->e;
        out += pad(valueText(*a), sp, false);
        break;
      case 'v':
      case 's': {
        std::string s = valueText(*a);
        if (verb == 's' && sp.prec >= 0 && a->kind == FmtArg::Str) {
          // precision limits the characters taken
          size_t k = 0, n = 0;
          while (k < s.size() && n < size_t(sp.prec)) {
            size_t l;
            decodeRune(s, k, &l);
            k += l;
            n++;
          }
          s.resize(k);
        }
        // For %v and %s the argument's kind decides on zero fill, not the verb: %05v pads 42 to
        // 00042 but a text with spaces.
        bool numeric = a->kind == FmtArg::Int || a->kind == FmtArg::Uint || a->kind == FmtArg::Dbl;
        out += pad(std::move(s), sp, numeric);
        break;
      }
      case 'q':
        out += pad(quote(valueText(*a)), sp, false);
        break;
      case 'd':
        if (a->kind == FmtArg::Str || a->kind == FmtArg::Err) out += "%!d(" + valueText(*a) + ")";
        else out += pad(intText(*a, 10, false, sp), sp, true);
        break;
      case 'x':
      case 'X':
        if (a->kind == FmtArg::Str) {
          static const char* lo = "0123456789abcdef";
          static const char* up = "0123456789ABCDEF";
          const char* h = verb == 'x' ? lo : up;
          std::string s;
          for (unsigned char b : a->s) {
            s += h[b >> 4];
            s += h[b & 15];
          }
          out += pad(std::move(s), sp, false);
        } else {
          out += pad(intText(*a, 16, verb == 'X', sp), sp, true);
        }
        break;
      case 'o':
        out += pad(intText(*a, 8, false, sp), sp, true);
        break;
      case 'c': {
        std::string s;
        appendRune(s, char32_t(a->kind == FmtArg::Uint ? a->u : uint64_t(a->i)));
        out += pad(std::move(s), sp, false);
        break;
      }
      case 't':
        out += pad(a->kind == FmtArg::Bool ? (a->b ? "true" : "false") : valueText(*a), sp, false);
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'g': {
        double v = a->kind == FmtArg::Dbl ? a->d : a->kind == FmtArg::Int ? double(a->i) : double(a->u);
        out += pad(floatText(v, verb == 'F' ? 'f' : verb, sp), sp, true);
        break;
      }
      default:
        out += "%!";
        out += verb;
        out += "(" + valueText(*a) + ")";
    }
  }
  // Arguments no verb consumed are listed: template a with 7 and x left over gives a%!(EXTRA 7,
  // x).
  if (it != end) {
    out += "%!(EXTRA ";
    bool first = true;
    for (; it != end; ++it) {
      if (!first) out += ", ";
      first = false;
      out += valueText(*it);
    }
    out += ")";
  }
  return out;
}

}  // namespace detail
}  // namespace zol
