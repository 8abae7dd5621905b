// The store's two primitives, SHA-256 and AES-256-GCM, called through the
// crypto library's default provider (see primitives.cpp for why not through
// its usual fetch), with the fetch as the way back when the provider does
// not offer them.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace zol::store::detail {

inline constexpr size_t kDigestSize = 32;
inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

// SHA-256 over the pieces in order.
bool sha256(std::initializer_list<std::string_view> pieces, unsigned char out[kDigestSize]);

// AES-256-GCM over n bytes from in to out (which may not overlap), no
// additional data. Sealing writes the tag; opening checks it (false when it
// does not match).
bool aes256gcm(bool seal, const unsigned char* key, const unsigned char* nonce, const unsigned char* in, size_t n,
               unsigned char* out, unsigned char* tag);

// The same two through the library's fetch, the way back; for tests.
bool sha256Fetched(std::initializer_list<std::string_view> pieces, unsigned char out[kDigestSize]);
bool aes256gcmFetched(bool seal, const unsigned char* key, const unsigned char* nonce, const unsigned char* in,
                      size_t n, unsigned char* out, unsigned char* tag);

}  // namespace zol::store::detail
