#include "store/sys.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <system_error>
#include <vector>

#include "base/http.h"
#include "base/quote.h"
#include "store/primitives.h"
#include "store/records.h"

namespace zol::store::detail {

Error sysError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::system_category().message(err);
  // The C library capitalises its texts; our messages are lower case throughout.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
      !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = char(reason[0] - 'A' + 'a');
  }
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += reason;
  if (err == ENOENT) return Error::WithCause(std::move(msg), ErrNotExist);
  return Error::New(std::move(msg));
}

namespace {

bool isSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t first = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t r = decodeRune(s, i, &n);
    if (!isSpace(r)) {
      if (first == s.size()) first = i;
      end = i + n;
    }
    i += n;
  }
  if (first == s.size()) return {};
  return s.substr(first, end - first);
}

// The crypto library without its exit handler, which would spend about as
// long taking its tables apart at exit as building them took (the memory
// goes with the process anyway). Only the library's first initialisation
// decides this, so every use in the store comes here first; a later one
// (the HTTP client's) keeps it. In a process that makes no TLS connection
// the library also leaves out what only TLS needs: the system's TLS
// configuration file and the legacy name tables of every cipher and digest
// (certificate checks look digests up there; the random source's fetch
// would make them). The store's own SHA-256 and AES-256-GCM need neither
// (primitives.cpp).
void initCrypto() {
  static const bool once = [] {
    uint64_t opts = OPENSSL_INIT_NO_ATEXIT;
    if (http::TLSForgone())
      opts |= OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS | OPENSSL_INIT_NO_ADD_ALL_DIGESTS;
    return OPENSSL_init_crypto(opts, nullptr) == 1;
  }();
  (void)once;
}

Result<std::string> randomBytes(size_t n) {
  initCrypto();
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(n)) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return failf("random source: %s", buf);
  }
  return out;
}

std::string shortHash(std::string_view s) {
  unsigned char digest[kDigestSize] = {};
  (void)sha256({s}, digest);
  return hexLower(std::string_view(reinterpret_cast<const char*>(digest), 8));
}

std::string hexLower(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string cleanPath(std::string_view p) {
  bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return cleanPath(b);
  std::string s(a);
  s += '/';
  s += b;
  return cleanPath(s);
}

}  // namespace zol::store::detail
