// Small tree, text and address helpers shared by the builder's steps, and the
// cached tolerant name matcher.
#include <arpa/inet.h>
#include <utf8proc.h>

#include <cstring>

#include "base/quote.h"
#include "patch/steps.h"

namespace zol::patch {

const Node& field(const Node& m, std::string_view key) {
  static const Node null;
  const Node* v = m.get(key);
  return v ? *v : null;
}

Node takeMap(Node& m, std::string_view key) {
  Node* v = m.get(key);
  if (v && v->isMap()) return std::exchange(*v, Node());
  return Node::map();
}

Node textList(std::vector<std::string> v) {
  Seq s;
  s.reserve(v.size());
  for (auto& x : v) s.emplace_back(std::move(x));
  return Node(std::move(s));
}

namespace {

bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
      return true;
  }
  if (r < 0x100) return false;
  auto c = utf8proc_category(utf8proc_int32_t(r));
  return c == UTF8PROC_CATEGORY_ZS || c == UTF8PROC_CATEGORY_ZL || c == UTF8PROC_CATEGORY_ZP;
}

// The start of the last UTF-8 sequence of s (s not empty).
size_t lastRuneStart(std::string_view s) {
  size_t i = s.size() - 1;
  for (int n = 0; n < 3 && i > 0 && (uint8_t(s[i]) & 0xC0) == 0x80; ++n) --i;
  return i;
}

template <class Map>
std::string mapCase(std::string_view s, char (*ascii)(char), Map uni) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out += ascii(char(c));
      ++i;
      continue;
    }
    size_t len = 1;
    char32_t r = decodeRune(s, i, &len);
    if (r == 0xFFFD && len == 1) {
      out += s[i];  // an invalid byte is kept as it is
    } else {
      appendRune(out, char32_t(uni(utf8proc_int32_t(r))));
    }
    i += len;
  }
  return out;
}

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }
char upperASCII(char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    size_t len = 1;
    char32_t r = uint8_t(s[0]) < 0x80 ? char32_t(s[0]) : decodeRune(s, 0, &len);
    if (!isSpaceRune(r)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    size_t i = lastRuneStart(s);
    size_t len = 1;
    char32_t r = uint8_t(s[i]) < 0x80 ? char32_t(s[i]) : decodeRune(s, i, &len);
    if (i + len != s.size() || !isSpaceRune(r)) break;
    s.remove_suffix(len);
  }
  return s;
}

std::string lowerText(std::string_view s) { return mapCase(s, lowerASCII, utf8proc_tolower); }
std::string upperText(std::string_view s) { return mapCase(s, upperASCII, utf8proc_toupper); }

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

IPKind ipKind(std::string_view s, unsigned char* v4) {
  if (s.empty() || s.size() > 64 || s.find('\0') != std::string_view::npos) return IPKind::None;
  char buf[65];
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = 0;
  unsigned char addr[16];
  if (inet_pton(AF_INET, buf, addr) == 1) {
    if (v4) std::memcpy(v4, addr, 4);
    return IPKind::V4;
  }
  if (inet_pton(AF_INET6, buf, addr) != 1) return IPKind::None;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(addr, mapped, 12) != 0) return IPKind::V6;
  if (v4) std::memcpy(v4, addr + 12, 4);
  return IPKind::V4;
}

bool splitHostPort(std::string_view s, std::string_view* host, std::string_view* port) {
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;  // no port
  size_t j = 0, k = 0;  // no '[' from j on, no ']' from k on
  std::string_view h;
  if (s[0] == '[') {
    size_t end = s.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return false;
    h = s.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    h = s.substr(0, colon);
    if (h.find(':') != std::string_view::npos) return false;  // too many colons
  }
  if (s.substr(j).find('[') != std::string_view::npos) return false;
  if (s.substr(k).find(']') != std::string_view::npos) return false;
  *host = h;
  *port = s.substr(colon + 1);
  return true;
}

// ---- NameSet ----

void NameSet::reserve(size_t n) {
  size_t want = 16;
  while (want < 2 * n) want *= 2;  // at most half full
  if (want <= slots_.size()) return;
  std::vector<std::string_view> old = std::move(slots_);
  slots_.assign(want, std::string_view());
  for (auto v : old) {
    if (v.data()) slots_[slotOf(v)] = v;
  }
}

size_t NameSet::slotOf(std::string_view s) const {
  size_t mask = slots_.size() - 1;
  for (size_t i = std::hash<std::string_view>{}(s) & mask;; i = (i + 1) & mask) {
    if (!slots_[i].data() || slots_[i] == s) return i;
  }
}

bool NameSet::insert(std::string_view s) {
  if (!s.data()) s = std::string_view("", 0);
  if (2 * (size_ + 1) > slots_.size()) reserve(size_ + 1);
  size_t i = slotOf(s);
  if (slots_[i].data()) return false;
  slots_[i] = s;
  ++size_;
  return true;
}

const std::string_view* NameSet::find(std::string_view s) const {
  if (slots_.empty()) return nullptr;
  if (!s.data()) s = std::string_view("", 0);
  size_t i = slotOf(s);
  return slots_[i].data() ? &slots_[i] : nullptr;
}

// ---- NameMatcher ----

namespace {

// The ASCII letters and digits of a key. LooseKey keeps every ASCII letter
// and digit of a name, lower-cased, so a name holding one that its key lacks
// cannot have that key.
class ASCIIAlnum {
 public:
  explicit ASCIIAlnum(std::string_view key) {
    for (unsigned char c : key) {
      if (c < 0x80) has_[c] = true;
    }
  }
  bool mayBeLooseKeyOf(std::string_view name) const {
    for (unsigned char c : name) {
      if (c >= 0x80) continue;
      if (c >= 'A' && c <= 'Z') c = c + 32;
      if (((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) && !has_[c]) return false;
    }
    return true;
  }

 private:
  bool has_[128] = {};
};

// False when StripTag surely returns the name unchanged: an operator tag is a
// run of words at the end, each a space and a word that starts with a Latin
// letter, so the text after the last space must start with one.
bool mayHaveTag(std::string_view name) {
  size_t sp = name.rfind(' ');
  if (sp == std::string_view::npos || sp + 1 == name.size()) return false;
  unsigned char c = name[sp + 1];
  return c >= 0x80 || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

const std::string& cached(std::unordered_map<size_t, std::string>& cache, size_t i,
                          std::string (*make)(std::string_view), std::string_view name) {
  auto it = cache.find(i);
  if (it == cache.end()) it = cache.emplace(i, make(name)).first;
  return it->second;
}

}  // namespace

NameMatcher::NameMatcher(std::vector<std::string_view> names) : names_(std::move(names)) {}

NameMatcher::NameMatcher(const std::vector<std::string>& names)
    : NameMatcher(std::vector<std::string_view>(names.begin(), names.end())) {}

const std::string& NameMatcher::stripped(size_t i) {
  return cached(stripped_, i, StripTag, names_[i]);
}
const std::string& NameMatcher::loose(size_t i) { return cached(loose_, i, LooseKey, names_[i]); }
const std::string& NameMatcher::looseStripped(size_t i) {
  auto it = looseStripped_.find(i);
  if (it == looseStripped_.end()) it = looseStripped_.emplace(i, LooseKey(stripped(i))).first;
  return it->second;
}

std::string NameMatcher::resolve(std::string_view wanted) {
  auto it = answers_.find(std::string(wanted));
  if (it == answers_.end()) it = answers_.emplace(std::string(wanted), lookup(wanted)).first;
  return it->second;
}

std::string NameMatcher::lookup(std::string_view wanted) {
  for (auto n : names_) {
    if (n == wanted) return std::string(n);
  }
  for (int k = 0; k < 3; ++k) {
    std::string w = k == 0 ? StripTag(wanted) : k == 1 ? LooseKey(wanted) : LooseKey(StripTag(wanted));
    if (w.empty()) continue;
    ASCIIAlnum alnum(w);
    size_t count = 0, last = 0;
    for (size_t i = 0; i < names_.size(); ++i) {
      std::string_view n = names_[i];
      bool same = false;
      if (k == 0) {
        // StripTag gives the name itself or the part before a space.
        same = (n.size() == w.size() || (n.size() > w.size() && n[w.size()] == ' ')) &&
               n.starts_with(w) && stripped(i) == w;
      } else if (k == 2 && mayHaveTag(n)) {
        same = looseStripped(i) == w;
      } else {  // LooseKey of the name (also when it has no tag to strip)
        same = alnum.mayBeLooseKeyOf(n) && loose(i) == w;
      }
      if (same) {
        ++count;
        last = i;
      }
    }
    if (count == 1) return std::string(names_[last]);
    if (count > 1) return "";
  }
  return "";
}

}  // namespace zol::patch
