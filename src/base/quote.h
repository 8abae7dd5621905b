// Quoting of texts for messages (%q): double quotes around the text; backslash
// escapes for the quote, the backslash and control characters; printable
// Unicode kept as it is; bytes that are not valid UTF-8 as \xHH.
#pragma once

#include <string>
#include <string_view>

namespace zol {

std::string quote(std::string_view s);

// True for letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrintRune(char32_t r);

// Decodes one UTF-8 sequence at s[i]. Returns the code point and sets len to
// the bytes used; an invalid or truncated sequence gives U+FFFD with len 1.
// Inline: the printers call it for every character of their output.
inline char32_t decodeRune(std::string_view s, size_t i, size_t* len) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  size_t n = s.size() - i;
  *len = 1;
  if (n == 0) return 0xFFFD;
  unsigned char c = p[0];
  if (c < 0x80) return c;
  int need;
  char32_t r, min;
  if ((c & 0xE0) == 0xC0) { need = 1; r = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { need = 2; r = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { need = 3; r = c & 0x07; min = 0x10000; }
  else return 0xFFFD;
  if (n < size_t(need) + 1) return 0xFFFD;
  for (int k = 1; k <= need; k++) {
    if ((p[k] & 0xC0) != 0x80) return 0xFFFD;
    r = (r << 6) | (p[k] & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
  *len = size_t(need) + 1;
  return r;
}
void appendRune(std::string& out, char32_t r);
bool validUTF8(std::string_view s);
size_t runeCount(std::string_view s);

}  // namespace zol
