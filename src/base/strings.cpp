/*
 * Trims, splits, joins and compares text without consulting the locale. White space is judged by
 * code point in trimSpace, through decodeRune and isSpaceRune, but by byte in nextField, on which
 * both splitFields forms run. trimSpace and splitFields hand out views into the caller's text,
 * which must outlive them; splitString and joinStrings build their own strings.
 */
#include "base/strings.h"

#include <cctype>

#include "base/quote.h"

namespace zol {
bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n;
    char32_t r = decodeRune(s, b, &n);
    if (!isSpaceRune(r) || (r == 0xFFFD && n == 1)) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    // step back to the start of the last rune
    size_t st = e - 1;
    while (st > b && (static_cast<unsigned char>(s[st]) & 0xC0) == 0x80 && e - st < 4) st--;
    size_t n;
    char32_t r = decodeRune(s, st, &n);
    // The rune must end exactly at e, so a space followed by a stray continuation byte stops the
    // trim. For "x" and U+3000 (E3 80 80), st goes back to 1, three bytes reach e = 4, and e
    // becomes 1.
    if (st + n != e || !isSpaceRune(r)) break;
    e = st;
  }
  return s.substr(b, e - b);
}

// Empty parts are kept: "a,,b" gives "a", "" and "b", and an empty s gives one empty string. sep
// must not be empty, as each step advances by its length.
std::vector<std::string> splitString(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t f = s.find(sep, pos);
    if (f == std::string_view::npos) {
      out.emplace_back(s.substr(pos));
      return out;
    }
    out.emplace_back(s.substr(pos, f - pos));
    pos = f + sep.size();
  }
}

std::string joinStrings(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool hasSuffix(std::string_view s, std::string_view p) {
  // The size test comes first because the unsigned subtraction would wrap for an s shorter than p.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string toLowerASCII(std::string_view s) {
  std::string o(s);
  for (char& c : o) c = lowerASCII(c);
  return o;
}
std::string toUpperASCII(std::string_view s) {
  std::string o(s);
  for (char& c : o) c = upperASCII(c);
  return o;
}
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  return true;
}

namespace {

// The word of a table line at or after i, with i moved past it; empty at the end.
std::string_view nextField(std::string_view line, size_t& i) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (i < line.size() && blank(line[i])) i++;
  size_t start = i;
  while (i < line.size() && !blank(line[i])) i++;
  return line.substr(start, i - start);
}

}  // namespace

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // A word has at least one character, so an empty field can only mean the end of the line.
  for (auto f = nextField(line, i); !f.empty(); f = nextField(line, i)) out.push_back(f);
  return out;
}

size_t splitFields(std::string_view line, std::string_view* out, size_t max) {
  size_t n = 0, i = 0;
  for (; n < max; n++) {
    // Stored before it is tested, so the slot after the last word is emptied when there is room:
    // "a b" with max 4 sets out[2] to empty, leaves out[3] alone and returns 2.
    out[n] = nextField(line, i);
    if (out[n].empty()) break;
  }
  return n;
}

}  // namespace zol
