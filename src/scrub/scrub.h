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
// Adds a URL, its decoded query values, its last path element and its raw
// query values.
void RegisterURL(std::string_view url);
// The text with every known secret replaced by "[redacted]".
std::string Text(std::string_view text);

// For tests: forget every registered literal.
void resetForTest();

}  // namespace zol::scrub
