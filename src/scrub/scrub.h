// Redaction of secrets from everything the program shows. Two kinds: literal
// values registered at run time (tokens, tickets, subscription URLs and their
// parts, controller secrets, landing credentials) and four fixed patterns for
// token-like text nobody registered. Process-wide; registration and redaction
// may happen on different threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zol::scrub {

// Adds literal secrets: each trimmed; shorter than 8 bytes or already known: skipped.
void Register(const std::vector<std::string>& values);
void Register(std::string_view value);
// Adds a secret the user typed for a sign-in (the password, a verification
// code), trimmed, whatever its length: from 8 bytes on as Register does; a
// shorter one is hidden only where it stands as a whole word, so that a
// 6-digit code is hidden in a server's message but the same digits inside a
// longer number (a traffic figure, a port) are left alone. Like every
// registration it lasts as long as this process.
void RegisterWord(std::string_view value);
// Adds a URL, its decoded query values, its last path element and its raw
// query values.
void RegisterURL(std::string_view url);
// The text with every known secret replaced by "[redacted]". A string the
// caller gives up is redacted in place, not copied.
std::string Text(std::string_view text);
std::string Text(std::string&& text);
inline std::string Text(const char* text) { return Text(std::string_view(text)); }

// For tests: forget every registered secret.
void resetForTest();

}  // namespace zol::scrub
