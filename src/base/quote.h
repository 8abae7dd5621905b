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
char32_t decodeRune(std::string_view s, size_t i, size_t* len);
void appendRune(std::string& out, char32_t r);
bool validUTF8(std::string_view s);
size_t runeCount(std::string_view s);

}  // namespace zol
