#include "scrub/scrub.h"

#include <re2/re2.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "base/strings.h"
#include "base/url.h"

namespace zol::scrub {
namespace {

std::shared_mutex mu;
std::vector<std::string>& registry() {
  static std::vector<std::string> r;
  return r;
}
// Short secrets, replaced only as whole words; longest first.
std::vector<std::string>& words() {
  static std::vector<std::string> w;
  return w;
}

// The patterns read the text as bytes: printed text need not be valid UTF-8,
// and a byte that is not must neither end a value early nor keep one from
// matching (a token after a stray byte would be printed in full otherwise).
const RE2::Options& bytewise() {
  static const RE2::Options o = [] {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    return opts;
  }();
  return o;
}

struct Patterns {
  RE2 token{R"((?i)(token=)[^&\s"'<>]+)", bytewise()};
  RE2 auth{R"((?i)(authorization:\s*)(?:bearer\s+)?\S+)", bytewise()};
  RE2 secret{R"((?i)(secret["']?\s*[:=]\s*)["']?[A-Za-z0-9._-]+)", bytewise()};
  RE2 jwt{R"(eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,})", bytewise()};
};

// Compiled on first use: commands that print nothing never pay for it.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

constexpr size_t kMinLiteral = 8;

// Longer entries are replaced first: a secret that holds a shorter one
// would otherwise be cut by it and printed in part.
void insertLongestFirst(std::vector<std::string>& r, std::string t) {
  for (const auto& e : r)
    if (e == t) return;
  auto at = std::find_if(r.begin(), r.end(), [&](const std::string& e) { return e.size() < t.size(); });
  r.insert(at, std::move(t));
}

void addLocked(std::string_view v) {
  std::string t(trimSpace(v));
  if (t.size() < kMinLiteral) return;
  insertLongestFirst(registry(), std::move(t));
}

bool wordByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool digit(char c) { return c >= '0' && c <= '9'; }

// Whether s[from, to) stands as a word of its own: a neighbour that is a
// letter, digit or underscore continues it, and so does a decimal point or
// thousands separator between digits ("1.234567", "9,123"). A value that
// begins or ends with another character needs no boundary on that side.
// Bytes beyond ASCII separate words: a code in running CJK text is hidden.
bool wholeWord(std::string_view s, size_t from, size_t to) {
  auto joins = [&](size_t sep, size_t beyond, char inside) {
    return (s[sep] == '.' || s[sep] == ',') && digit(inside) && digit(s[beyond]);
  };
  if (from > 0 && wordByte(s[from])) {
    if (wordByte(s[from - 1])) return false;
    if (from > 1 && joins(from - 1, from - 2, s[from])) return false;
  }
  if (to < s.size() && wordByte(s[to - 1])) {
    if (wordByte(s[to])) return false;
    if (to + 1 < s.size() && joins(to, to + 1, s[to - 1])) return false;
  }
  return true;
}

void replaceWords(std::string& s, std::string_view word, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(word, pos)) != std::string::npos) {
    if (!wholeWord(s, pos, pos + word.size())) {
      pos++;
      continue;
    }
    s.replace(pos, word.size(), to);
    pos += to.size();
  }
}

std::string pathBase(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  auto s = p.rfind('/');
  return std::string(s == std::string_view::npos ? p : p.substr(s + 1));
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Every pattern match contains one of these words (case-insensitive for the
// first three); text without them needs no regular expression at all.
bool mayMatchPattern(std::string_view s) {
  // One pass, without a lower-cased copy of what may be a long text.
  static constexpr std::string_view folded[] = {"token=", "authorization:", "secret"};
  for (size_t i = 0; i < s.size(); i++) {
    char c = lowerASCII(s[i]);
    if (c != 't' && c != 'a' && c != 's') continue;
    for (std::string_view w : folded) {
      if (w[0] != c || s.size() - i < w.size()) continue;
      size_t k = 1;
      while (k < w.size() && lowerASCII(s[i + k]) == w[k]) k++;
      if (k == w.size()) return true;
    }
  }
  return s.find("eyJ") != std::string_view::npos;
}

}  // namespace

void Register(const std::vector<std::string>& values) {
  std::unique_lock lock(mu);
  for (const auto& v : values) addLocked(v);
}

void Register(std::string_view value) {
  std::unique_lock lock(mu);
  addLocked(value);
}

void RegisterWord(std::string_view value) {
  std::string t(trimSpace(value));
  if (t.empty()) return;
  std::unique_lock lock(mu);
  if (t.size() >= kMinLiteral) {
    insertLongestFirst(registry(), std::move(t));
  } else {
    insertLongestFirst(words(), std::move(t));
  }
}

void RegisterURL(std::string_view url) {
  std::string_view t = trimSpace(url);
  if (t.empty()) return;
  std::vector<std::string> vals{std::string(t)};
  auto u = parseURL(t);
  if (u) {
    for (const auto& [k, vs] : parseQuery(u->rawQuery))
      for (const auto& v : vs) vals.push_back(v);
    std::string base = pathBase(u->path);
    if (base != "." && base != "/") vals.push_back(base);
    std::string_view q = u->rawQuery;
    while (true) {
      auto amp = q.find('&');
      std::string_view piece = q.substr(0, amp);
      if (auto eq = piece.find('='); eq != std::string_view::npos) vals.emplace_back(piece.substr(eq + 1));
      if (amp == std::string_view::npos) break;
      q = q.substr(amp + 1);
    }
  }
  Register(vals);
}

std::string Text(std::string_view text) {
  if (text.empty()) return {};
  return Text(std::string(text));
}

std::string Text(std::string&& text) {
  std::string s(std::move(text));
  {
    std::shared_lock lock(mu);
    for (const auto& lit : registry()) replaceAll(s, lit, "[redacted]");
    for (const auto& w : words()) replaceWords(s, w, "[redacted]");
  }
  if (!mayMatchPattern(s)) return s;
  const Patterns& p = patterns();
  RE2::GlobalReplace(&s, p.token, R"(\1[redacted])");
  RE2::GlobalReplace(&s, p.auth, R"(\1[redacted])");
  RE2::GlobalReplace(&s, p.secret, R"(\1[redacted])");
  RE2::GlobalReplace(&s, p.jwt, "[redacted]");
  return s;
}

void resetForTest() {
  std::unique_lock lock(mu);
  registry().clear();
  words().clear();
}

}  // namespace zol::scrub
