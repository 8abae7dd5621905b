/*
 * Parses command-line flags into variables the caller owns. Registration stores a pointer, a kind
 * and the default as text; Parse looks up each name and has setValue convert the word and write it
 * through that pointer, so the variables must outlive the set. Values written before an error stay
 * written. Repeated Parse calls add to the same state, which lets a caller resume after a
 * positional word.
 */
#include "base/flags.h"

#include <algorithm>
#include <charconv>
#include <climits>

#include "base/quote.h"
#include "base/strings.h"

namespace zol::flags {

const Error ErrHelp = Error::Sentinel("flag: help requested");

namespace {

const Error errParse = Error::New("parse error");
const Error errRange = Error::New("value out of range");

Result<bool> parseBool(std::string_view s) {
  static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* y : yes)
    if (s == y) return true;
  for (const char* n : no)
    if (s == n) return false;
  return fail(errParse);
}

// Integer text with an optional sign and the base chosen by its prefix
// (0x, 0o, 0b, a leading 0 for octal); underscores only with a prefix.
Result<int64_t> parseInt(std::string_view s, int64_t lo, int64_t hi) {
  std::string_view t = s;
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return fail(errParse);
  int base = 10;
  bool prefixed = false;
  // A lone "0" stays decimal, while "010" is octal and gives 8.
  if (t.size() > 1 && t[0] == '0') {
    char c = char(std::tolower(static_cast<unsigned char>(t[1])));
    if (c == 'x') base = 16, t.remove_prefix(2), prefixed = true;
    else if (c == 'o') base = 8, t.remove_prefix(2), prefixed = true;
    else if (c == 'b') base = 2, t.remove_prefix(2), prefixed = true;
    else base = 8, t.remove_prefix(1), prefixed = true;
  }
  if (t.find('_') != std::string_view::npos) {
    // "1_000" fails for lack of a prefix, while "0x_ff" passes and gives 255.
    if (!prefixed || t.back() == '_' || t.find("__") != std::string_view::npos) return fail(errParse);
  }
  std::string digits;
  for (char c : t)
    if (c != '_') digits += c;
  if (digits.empty()) return fail(errParse);
  uint64_t mag = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag, base);
  // Checked before the range, so stray characters are a parse error even after too many digits.
  // "08" fails here, because 8 is no octal digit.
  if (r.ptr != digits.data() + digits.size()) return fail(errParse);
  if (r.ec == std::errc::result_out_of_range) return fail(errRange);
  if (neg) {
    // Adding 1 before negating avoids overflow when lo is INT64_MIN. For INT_MIN the limit works
    // out as 2147483647 + 1 = 2147483648.
    if (mag > uint64_t(-(lo + 1)) + 1) return fail(errRange);
    // The subtraction wraps in unsigned arithmetic, so even the magnitude of INT64_MIN converts
    // without signed overflow.
    return int64_t(0 - mag);
  }
  if (mag > uint64_t(hi)) return fail(errRange);
  return int64_t(mag);
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); i++) s += (i ? "," : "") + v[i];
  return s;
}

}  // namespace

FlagSet::FlagSet(std::string name, Output out) : name_(std::move(name)), out_(std::move(out)) {}

void FlagSet::Bool(bool* p, std::string name, bool def, std::string usage) {
  *p = def;
  flags_.push_back({std::move(name), std::move(usage), def ? "true" : "false", Kind::Bool, p});
}
void FlagSet::String(std::string* p, std::string name, std::string def, std::string usage) {
  *p = def;
  flags_.push_back({std::move(name), std::move(usage), std::move(def), Kind::String, p});
}
void FlagSet::Int(int64_t* p, std::string name, int64_t def, std::string usage) {
  *p = def;
  flags_.push_back({std::move(name), std::move(usage), std::to_string(def), Kind::Int64, p});
}
void FlagSet::Int(int* p, std::string name, int def, std::string usage) {
  *p = def;
  flags_.push_back({std::move(name), std::move(usage), std::to_string(def), Kind::Int, p});
}
// Unlike the other kinds this does not reset the target: parsed values are appended to what the
// vector already holds.
void FlagSet::Multi(std::vector<std::string>* p, std::string name, std::string usage) {
  flags_.push_back({std::move(name), std::move(usage), joined(*p), Kind::Multi, p});
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  // The first registration wins when a name was registered twice.
  for (auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

bool FlagSet::IsSet(std::string_view name) const {
  for (const auto& f : flags_)
    if (f.name == name) return f.set;
  return false;
}

std::string FlagSet::Defaults() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out;
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    // A back-quoted word in the help text names the argument.
    std::string usage = f->usage;
    std::string arg;
    auto q1 = usage.find('`');
    auto q2 = q1 == std::string::npos ? std::string::npos : usage.find('`', q1 + 1);
    // "write to `file` now" gives the argument "file" and the text "write to file now"; a single
    // back quote stays as it is.
    if (q2 != std::string::npos) {
      arg = usage.substr(q1 + 1, q2 - q1 - 1);
      usage = usage.substr(0, q1) + arg + usage.substr(q2 + 1);
    } else {
      switch (f->kind) {
        case Kind::Bool: arg = ""; break;
        case Kind::String: arg = "string"; break;
        case Kind::Int: case Kind::Int64: arg = "int"; break;
        case Kind::Multi: arg = "value"; break;
      }
    }
    if (!arg.empty()) line += " " + arg;
    // A one-letter flag without an argument, such as "  -x", is four characters and keeps its help
    // on the same line; longer ones continue below.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      if (c == '\n') line += "\n    \t";
      else line += c;
    }
    // False, 0 and empty defaults are left out of the help.
    bool zero = (f->kind == Kind::Bool && f->def == "false") ||
                ((f->kind == Kind::Int || f->kind == Kind::Int64) && f->def == "0") || f->def.empty();
    if (!zero) {
      if (f->kind == Kind::String) line += " (default " + quote(f->def) + ")";
      else line += " (default " + f->def + ")";
    }
    out += line + "\n";
  }
  return out;
}

std::string FlagSet::Usage() const {
  return (name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n") + Defaults();
}

// With no output function nothing is printed, and the caller has to show the returned error.
Error FlagSet::failf(std::string msg) {
  if (out_) {
    out_(msg + "\n");
    out_(Usage());
  }
  return Error::New(std::move(msg));
}

// A rejected value leaves both the target and the set mark as they were.
Result<void> FlagSet::setValue(Flag& f, std::string_view value) {
  switch (f.kind) {
    case Kind::Bool: {
      auto b = parseBool(value);
      if (!b) return fail(b.error());
      *static_cast<bool*>(f.target) = *b;
      break;
    }
    case Kind::String:
      *static_cast<std::string*>(f.target) = std::string(value);
      break;
    case Kind::Int64: {
      auto v = parseInt(value, INT64_MIN, INT64_MAX);
      if (!v) return fail(v.error());
      *static_cast<int64_t*>(f.target) = *v;
      break;
    }
    case Kind::Int: {
      // The int bounds make the cast below lossless: 2147483648 is a range error here but valid
      // for Int64.
      auto v = parseInt(value, INT_MIN, INT_MAX);
      if (!v) return fail(v.error());
      *static_cast<int*>(f.target) = int(*v);
      break;
    }
    case Kind::Multi: {
      std::string_view t = trimSpace(value);
      if (t.empty()) return fail(Error::New("empty value"));
      static_cast<std::vector<std::string>*>(f.target)->emplace_back(t);
      break;
    }
  }
  f.set = true;
  return {};
}

Result<void> FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  terminated_ = false;
  for (; i < args.size();) {
    const std::string& s = args[i];
    // A lone "-", an empty word or one without a dash ends the flags and stays in the remaining
    // arguments.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags
        i++;
        terminated_ = true;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail(failf("bad flag syntax: " + s));
    i++;
    bool hasValue = false;
    std::string value;
    // The first "=" splits, so "-a=b=c" gives a the value "b=c", and "-a=" gives it an explicit
    // empty value.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    Flag* f = find(name);
    if (!f) {
      // Reached after the lookup, so a registered flag called help or h takes precedence over the
      // built-in one.
      if (name == "help" || name == "h") {
        if (out_) out_(Usage());
        return fail(ErrHelp);
      }
      return fail(failf(sprintf("flag provided but not defined: -%s", name)));
    }
    // A boolean takes a value through "=" alone: in "-v false" v becomes true and "false" ends the
    // flags.
    if (f->kind == Kind::Bool) {
      if (hasValue) {
        if (auto r = setValue(*f, value); !r)
          return fail(failf(sprintf("invalid boolean value %q for -%s: %v", value, name, r.error())));
      } else {
        (void)setValue(*f, "true");
      }
      continue;
    }
    if (!hasValue && i < args.size()) {
      // The next word is taken whatever it looks like, so "-o --x" sets o to "--x".
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return fail(failf(sprintf("flag needs an argument: -%s", name)));
    if (auto r = setValue(*f, value); !r)
      return fail(failf(sprintf("invalid value %q for flag -%s: %v", value, name, r.error())));
  }
  args_.assign(args.begin() + long(i), args.end());
  return {};
}

}  // namespace zol::flags
