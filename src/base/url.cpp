/*
 * Takes a URL apart into its fields, puts it together again, and converts query strings to and
 * from maps. Text is split on its delimiters first and unescaped afterwards, so an escaped
 * delimiter stays data. unescape and escape do the percent coding for paths and queries alike,
 * with a flag that picks the rules for the space and the plus sign. A URL keeps its path both
 * decoded and as written, and String chooses between the two.
 */
#include "base/url.h"

#include <cctype>

namespace zol {
namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
// Only meaningful for characters that isHex accepts; unescape tests both digits before it calls
// this.
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (std::tolower(static_cast<unsigned char>(c)) - 'a') + 10;
}

Result<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s, so a "%4" at the end fails. The message shows at most three
      // characters from the percent sign on.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        std::string bad(s.substr(i, 3));
        return failf("invalid URL escape %q", bad);
      }
      out += char(hexVal(s[i + 1]) * 16 + hexVal(s[i + 2]));
      // With the loop's own step this passes the whole escape, and its result is not read again:
      // "%252F" becomes "%2F", not "/".
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

bool unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

std::string escape(std::string_view s, bool query) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps the table index below 16 for bytes from 0x80 up: byte C3 gives %C3.
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += char(c);
    } else if (c == ' ' && query) {
      // A literal plus in a query goes to the last branch and becomes %2B, since a bare one would
      // be read back as a space.
      out += '+';
    } else if (!query && (c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@')) {
      // One path segment: "/", ";", "," and "?" are escaped, the other sub-delimiters kept.
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

Result<std::string> queryUnescape(std::string_view s) { return unescape(s, true); }
Result<std::string> pathUnescape(std::string_view s) { return unescape(s, false); }
std::string queryEscape(std::string_view s) { return escape(s, true); }
std::string pathEscape(std::string_view s) { return escape(s, false); }

std::string encodeQuery(const std::map<std::string, std::string>& kv) {
  std::string out;
  for (const auto& [k, v] : kv) {
    // Each pair adds at least "=", so out is empty only before the first one.
    if (!out.empty()) out += '&';
    out += queryEscape(k) + "=" + queryEscape(v);
  }
  return out;
}

std::map<std::string, std::vector<std::string>> parseQuery(std::string_view q) {
  std::map<std::string, std::vector<std::string>> m;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // A bare ";" drops the whole pair, while %3B passes because decoding comes later.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // The first "=" splits, so "x=1=2" has the value "1=2"; a key without "=" gets an empty value.
    // Repeated keys collect their values in the order written.
    auto eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto key = queryUnescape(k);
    auto val = queryUnescape(v);
    if (!key || !val) continue;
    m[*key].push_back(*val);
  }
  return m;
}

std::string URL::hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    auto e = h.find(']');
    // For "[::1]:80" e is 4, and the three characters after the bracket give "::1". Without a
    // closing bracket, all that follows the opening one is taken.
    return std::string(h.substr(1, e == std::string_view::npos ? h.size() - 1 : e - 1));
  }
  auto c = h.rfind(':');
  return std::string(c == std::string_view::npos ? h : h.substr(0, c));
}

std::string URL::port() const {
  std::string_view h = host;
  auto close = h.rfind(']');
  auto c = h.rfind(':');
  // In "[::1]" the last colon lies before the bracket and belongs to the address, so there is no
  // port.
  if (c == std::string_view::npos || (close != std::string_view::npos && c < close)) return "";
  return std::string(h.substr(c + 1));
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || !user.empty()) {
      out += "//";
      if (!user.empty()) out += user + "@";
      out += host;
    }
    // rawPath is used only while it still decodes to path, so a caller who changes path alone gets
    // the new one. Keeping it matters for "/a%2Fb": path is then "/a/b", and escaping that again
    // would turn the %2F into a plain slash.
    auto dec = pathUnescape(rawPath);
    if (dec && *dec == path) {
      out += rawPath;
    } else {
      std::string esc;
      size_t start = 0;
      while (true) {
        size_t slash = path.find('/', start);
        // Escaped segment by segment because pathEscape would turn the separating slashes into
        // %2F: "/a b/c" becomes "/a%20b/c".
        esc += pathEscape(std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        esc += '/';
        start = slash + 1;
      }
      out += esc;
    }
  }
  if (!rawQuery.empty()) out += "?" + rawQuery;
  if (!fragment.empty()) out += "#" + pathEscape(fragment);
  return out;
}

Result<URL> parseURL(std::string_view raw) {
  URL u;
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return failf("parse %q: net/url: invalid control character in URL", raw);
  }
  std::string_view rest = raw;
  // The fragment is cut off first, as it may itself hold "?" or ":"; "x#a?b" has no query.
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    auto f = pathUnescape(rest.substr(h + 1));
    if (!f) return failf("parse %q: %v", raw, f.error());
    u.fragment = *f;
    rest = rest.substr(0, h);
  }
  // scheme
  for (size_t i = 0; i < rest.size(); i++) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      // A scheme cannot start with a digit or one of these signs, so "1a:b" is left whole and then
      // fails the colon test for the first path segment.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return failf("parse %q: missing protocol scheme", raw);
      u.scheme = std::string(rest.substr(0, i));
      for (char& ch : u.scheme) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      // A form such as "mailto:a@b" ends here with user, host and path empty; its query and
      // fragment are already stored.
      u.opaque = std::string(rest);
      return u;
    }
    auto slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos)
      return failf("parse %q: first path segment in URL cannot contain colon", raw);
  }
  if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest = rest.substr(2);
    auto slash = rest.find('/');
    std::string_view auth = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last "@" ends the user info, so "a@b@host" has the user "a@b". It is stored without
    // decoding.
    if (auto at = auth.rfind('@'); at != std::string_view::npos) {
      u.user = std::string(auth.substr(0, at));
      auth = auth.substr(at + 1);
    }
    // host[:port]; the port must be digits
    std::string_view hostPart = auth;
    std::string_view portPart;
    if (!auth.empty() && auth[0] == '[') {
      auto e = auth.find(']');
      if (e == std::string_view::npos) return failf("parse %q: missing ']' in host", raw);
      portPart = auth.substr(e + 1);
      if (!portPart.empty() && portPart[0] != ':')
        return failf("parse %q: invalid port %q after host", raw, portPart);
    } else if (auto c = auth.rfind(':'); c != std::string_view::npos) {
      portPart = auth.substr(c);
      hostPart = auth.substr(0, c);
    }
    // Starts at 1 to pass the colon, so "host:" with no digits is accepted.
    for (size_t i = 1; i < portPart.size(); i++) {
      if (!std::isdigit(static_cast<unsigned char>(portPart[i])))
        return failf("parse %q: invalid port %q after host", raw, portPart);
    }
    (void)hostPart;
    u.host = std::string(auth);
  }
  auto p = pathUnescape(rest);
  if (!p) return failf("parse %q: %v", raw, p.error());
  u.path = *p;
  u.rawPath = std::string(rest);
  return u;
}

}  // namespace zol
