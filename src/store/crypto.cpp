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
#include <array>
#include <cstring>

#include "store/internal.h"
#include "store/primitives.h"
#include "store/store.h"
#include "store/sys.h"

namespace zol::store {

namespace {

constexpr std::string_view Magic = "ZOLENC01";
constexpr size_t NonceSize = detail::kNonceSize;
constexpr size_t TagSize = detail::kTagSize;
constexpr size_t HeaderSize = 8 + NonceSize;
// The derivation label: 17 characters and the terminating zero byte.
constexpr char Label[] = "zol-store-salt-k3";
static_assert(sizeof Label == 18);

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
  std::array<unsigned char, detail::kKeySize> k;
  if (!detail::sha256({std::string_view(Label, sizeof Label), material}, k.data()))
    return failf("derive key: sha-256 failed");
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
    ok = detail::aes256gcm(true, k->data(), bytes(p + Magic.size()), bytes(plaintext.data()), plaintext.size(), body,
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
    ok = detail::aes256gcm(false, k->data(), bytes(data.data() + Magic.size()), bytes(body.data()), n, bytes(p), tag);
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
