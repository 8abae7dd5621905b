// The encrypted container for secret files:
//
//   offset 0   8 bytes   "ZOLENC01"
//   offset 8   12 bytes  GCM nonce, fresh for every write
//   offset 20  n + 16    AES-256-GCM ciphertext of the n plaintext bytes, then the tag
//
// The key is SHA-256 over an 18-byte label and the machine identity, so a
// copied data directory does not open elsewhere. Without a usable identity
// a random "enckey" in the data directory stands in ("dk:" + its content).
// The key is derived anew for every operation.
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "store/internal.h"
#include "store/store.h"
#include "store/sys.h"

namespace zol::store {

namespace {

constexpr std::string_view Magic = "ZOLENC01";
constexpr size_t NonceSize = 12;
constexpr size_t TagSize = 16;
constexpr size_t HeaderSize = 8 + NonceSize;
// The derivation label: 17 characters and the terminating zero byte.
constexpr char Label[] = "zol-store-salt-k3";
static_assert(sizeof Label == 18);

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;


// AES-256-GCM over n bytes from in to out (which may not overlap), no
// additional data. Sealing writes the tag; opening checks it.
bool gcm(bool seal, const unsigned char* key, const unsigned char* nonce, const unsigned char* in, size_t n,
         unsigned char* out, unsigned char* tag) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int enc = seal ? 1 : 0;
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(NonceSize), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key, nonce, enc) != 1) {
    return false;
  }
  // The update takes an int length; GCM is a stream mode, so chunks line up.
  for (size_t off = 0; off < n;) {
    int chunk = int(std::min<size_t>(n - off, size_t(1) << 30));
    int outl = 0;
    if (EVP_CipherUpdate(ctx.get(), out + off, &outl, in + off, chunk) != 1 || outl != chunk) return false;
    off += size_t(chunk);
  }
  if (!seal && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(TagSize), tag) != 1) return false;
  int finl = 0;
  if (EVP_CipherFinal_ex(ctx.get(), out + n, &finl) != 1) return false;
  if (seal && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(TagSize), tag) != 1) return false;
  return true;
}

const unsigned char* bytes(const char* p) { return reinterpret_cast<const unsigned char*>(p); }
unsigned char* bytes(char* p) { return reinterpret_cast<unsigned char*>(p); }

}  // namespace

std::string machineID(const Store& st) {
  for (const auto& file : st.Sys.MachineIDFiles) {
    // An identity on a RAM file system may be made up anew at every boot.
    if (onVolatileFS(file)) continue;
    auto text = detail::readFile(file, RecordCap);
    if (!text) continue;
    auto id = detail::trimSpace(*text);
    if (id.size() >= 16) return std::string(id);
  }
  return "";
}

Result<std::array<unsigned char, 32>> key(const Store& st) {
  detail::initCrypto();
  std::string material = machineID(st);
  if (material.empty()) {
    auto stored = st.Read("enckey");
    if (stored) {
      material = "dk:" + *stored;
    } else if (is(stored.error(), ErrNotExist)) {
      if (!st.MakeKey) return failf("no container key yet (no machine identity, no enckey)");
      auto fresh = detail::randomBytes(32);
      if (!fresh) return fail(fresh.error());
      if (auto w = st.Write("enckey", *fresh); !w) return fail(w.error());
      material = "dk:" + *fresh;
    } else {
      return fail(stored.error());
    }
  }
  std::array<unsigned char, 32> k;
  unsigned int len = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(md.get(), Label, sizeof Label) != 1 ||
      EVP_DigestUpdate(md.get(), material.data(), material.size()) != 1 ||
      EVP_DigestFinal_ex(md.get(), k.data(), &len) != 1 || len != k.size()) {
    return failf("derive key: sha-256 failed");
  }
  return k;
}

Result<std::string> encrypt(const Store& st, std::string_view plaintext) {
  auto k = key(st);
  if (!k) return fail(k.error());
  auto nonce = detail::randomBytes(NonceSize);
  if (!nonce) return fail(nonce.error());
  std::string out;
  bool ok = false;
  const size_t total = HeaderSize + plaintext.size() + TagSize;
  // Sealed straight into the container buffer: no copy of the ciphertext.
  // (The size handed to the callback is not used: libstdc++ 12 passes the
  // grown capacity there instead of the size asked for.)
  out.resize_and_overwrite(total, [&](char* p, size_t) {
    std::memcpy(p, Magic.data(), Magic.size());
    std::memcpy(p + Magic.size(), nonce->data(), NonceSize);
    unsigned char* body = bytes(p + HeaderSize);
    ok = gcm(true, k->data(), bytes(p + Magic.size()), bytes(plaintext.data()), plaintext.size(), body,
             body + plaintext.size());
    return ok ? total : 0;
  });
  if (!ok) return failf("encrypt: aes-256-gcm failed");
  return out;
}

Result<std::string> decrypt(const Store& st, std::string_view data) {
  if (data.size() < Magic.size() || data.substr(0, Magic.size()) != Magic) {
    return failf("not zol-encrypted data");
  }
  auto k = key(st);
  if (!k) return fail(k.error());
  if (data.size() - Magic.size() < NonceSize) return failf("ciphertext too short");
  std::string_view body = data.substr(HeaderSize);
  auto authFailed = [] {
    return failf("decrypt failed (wrong machine / corrupted): %w", Error::New("message authentication failed"));
  };
  if (body.size() < TagSize) return authFailed();
  size_t n = body.size() - TagSize;
  unsigned char tag[TagSize];
  std::memcpy(tag, body.data() + n, TagSize);
  std::string out;
  bool ok = false;
  out.resize_and_overwrite(n, [&](char* p, size_t) {
    ok = gcm(false, k->data(), bytes(data.data() + Magic.size()), bytes(body.data()), n, bytes(p), tag);
    return ok ? n : 0;
  });
  if (!ok) return authFailed();
  return out;
}

Result<void> writeEncrypted(const Store& st, std::string_view name, std::string_view plaintext) {
  auto container = encrypt(st, plaintext);
  if (!container) return fail(container.error());
  return st.Write(name, *container);
}

Result<std::string> readEncrypted(const Store& st, std::string_view name) {
  auto data = st.Read(name);
  if (!data) return data;
  return decrypt(st, *data);
}

}  // namespace zol::store
