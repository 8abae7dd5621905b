// Small text helpers shared by every module.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zol {

bool isSpaceRune(char32_t r);
// ASCII and Unicode white space at both ends removed.
std::string_view trimSpace(std::string_view s);
std::vector<std::string> splitString(std::string_view s, std::string_view sep);
// The words of a table line (as in /proc files): runs of anything but space, tab and CR.
std::vector<std::string_view> splitFields(std::string_view line);
// The first words of such a line into out, without a list made for them:
// how many there were, at most max.
size_t splitFields(std::string_view line, std::string_view* out, size_t max);
std::string joinStrings(const std::vector<std::string>& v, std::string_view sep);
bool hasPrefix(std::string_view s, std::string_view p);
bool hasSuffix(std::string_view s, std::string_view p);
// ASCII letters only, whatever the locale.
inline char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c; }
inline char upperASCII(char c) { return c >= 'a' && c <= 'z' ? char(c - ('a' - 'A')) : c; }
std::string toLowerASCII(std::string_view s);
std::string toUpperASCII(std::string_view s);
bool equalFoldASCII(std::string_view a, std::string_view b);

}  // namespace zol
