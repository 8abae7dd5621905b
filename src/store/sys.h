// Small private helpers of the store: system errors in the house form, white
// space, random bytes, hexadecimal text and lexical path handling.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zol::store::detail {

// "op path: reason"; an ENOENT error carries ErrNotExist in its chain.
Error sysError(std::string_view op, std::string_view path, int err);

// The whole file, symbolic links followed, when it is a regular file of at
// most cap bytes; "open PATH: ...", "read PATH: ...", "PATH is not a regular
// file" or "PATH is larger than CAP" on failure. A FIFO is refused without
// waiting for a writer.
Result<std::string> readFile(const std::string& path, size_t cap);

// Removes leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);

// Before the first use of the crypto library: see sys.cpp.
void initCrypto();

// n bytes from the cryptographic random source.
Result<std::string> randomBytes(size_t n);

std::string hexLower(std::string_view bytes);
// The first 8 bytes of the SHA-256 of s, in lower-case hex: a name for a
// file that stands for s.
std::string shortHash(std::string_view s);

// Lexical clean-up: repeated separators, "." and ".." resolved, no trailing
// separator (except for the root itself); an empty result is ".".
std::string cleanPath(std::string_view p);
std::string joinPath(std::string_view a, std::string_view b);

}  // namespace zol::store::detail
