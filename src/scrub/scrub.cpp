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

void addLocked(std::string_view v) {
  std::string t(trimSpace(v));
  if (t.size() < 8) return;
  auto& r = registry();
  for (const auto& e : r)
    if (e == t) return;
  // Longer entries are replaced first: a secret that holds a shorter one
  // would otherwise be cut by it and printed in part.
  auto at = std::find_if(r.begin(), r.end(), [&](const std::string& e) { return e.size() < t.size(); });
  r.insert(at, std::move(t));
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
  std::string lower = toLowerASCII(s);
  return lower.find("token=") != std::string::npos || lower.find("authorization:") != std::string::npos ||
         lower.find("secret") != std::string::npos || s.find("eyJ") != std::string_view::npos;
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
  std::string s(text);
  {
    std::shared_lock lock(mu);
    for (const auto& lit : registry()) replaceAll(s, lit, "[redacted]");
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
}

}  // namespace zol::scrub
