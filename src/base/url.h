// URL parsing and escaping as the service, subscription and controller URLs
// need it: scheme, user info, host, decoded path, raw query, fragment.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zol {

struct URL {
  std::string scheme;    // lower-cased
  std::string opaque;    // for "scheme:opaque" forms
  std::string user;      // raw user info, without "@"
  std::string host;      // host or host:port, brackets kept for IPv6
  std::string path;      // decoded
  std::string rawPath;   // as written, still escaped
  std::string rawQuery;  // without "?"
  std::string fragment;  // decoded

  std::string hostname() const;  // host without port and brackets
  std::string port() const;      // port text, or ""
  // The URL written back in normal form (lower-case scheme, path escaped as written when valid).
  std::string String() const;
};

Result<URL> parseURL(std::string_view raw);

// Decoded query values in key order, as a form reader sees them ("+" is a
// space); pairs with bad escapes are skipped.
std::map<std::string, std::vector<std::string>> parseQuery(std::string_view rawQuery);

Result<std::string> queryUnescape(std::string_view s);  // "+" -> space
Result<std::string> pathUnescape(std::string_view s);
std::string queryEscape(std::string_view s);  // form encoding: space -> "+"
std::string pathEscape(std::string_view s);   // one path segment: "/" -> %2F
// key=value pairs joined with "&", keys in byte order, form-encoded.
std::string encodeQuery(const std::map<std::string, std::string>& kv);

}  // namespace zol
