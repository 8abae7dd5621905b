// SHA-256 and AES-256-GCM straight from the default provider's functions.
//
// The library's usual way to a cipher or digest, a fetch by name, makes on
// its first use every cipher (or digest) the provider has, and their name
// tables: about 3.5 M instructions and 200 KiB of fresh memory, most of the
// start-up of a command that only decrypts the sign-in to print a status
// line. The provider hands out its algorithms as tables of functions, and
// the store needs two of them: they are looked up once by name in those
// tables and called as the fetch's objects would call them. They are the
// same implementations (with the same processor-specific code paths); only
// the library's bookkeeping around them is left out. When the provider
// cannot be loaded or lacks one of them, the fetch serves instead.
#include "store/primitives.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "store/sys.h"

namespace zol::store::detail {

namespace {

// The functions of the algorithm whose first name is name, or null.
const OSSL_DISPATCH* lookup(const OSSL_ALGORITHM* algs, std::string_view name) {
  for (; algs && algs->algorithm_names; algs++) {
    std::string_view names = algs->algorithm_names;
    if (names.substr(0, names.find(':')) == name) return algs->implementation;
  }
  return nullptr;
}

template <class F>
bool find(const OSSL_DISPATCH* d, int id, F*& fn) {
  for (; d && d->function_id != 0; d++) {
    if (d->function_id == id) {
      fn = reinterpret_cast<F*>(d->function);
      return true;
    }
  }
  return false;
}

struct Digest {
  OSSL_FUNC_digest_newctx_fn* newctx = nullptr;
  OSSL_FUNC_digest_init_fn* init = nullptr;
  OSSL_FUNC_digest_update_fn* update = nullptr;
  OSSL_FUNC_digest_final_fn* final = nullptr;
  OSSL_FUNC_digest_freectx_fn* freectx = nullptr;
};

struct Cipher {
  OSSL_FUNC_cipher_newctx_fn* newctx = nullptr;
  OSSL_FUNC_cipher_encrypt_init_fn* encryptInit = nullptr;
  OSSL_FUNC_cipher_decrypt_init_fn* decryptInit = nullptr;
  OSSL_FUNC_cipher_update_fn* update = nullptr;
  OSSL_FUNC_cipher_final_fn* final = nullptr;
  OSSL_FUNC_cipher_get_ctx_params_fn* getParams = nullptr;
  OSSL_FUNC_cipher_set_ctx_params_fn* setParams = nullptr;
  OSSL_FUNC_cipher_freectx_fn* freectx = nullptr;
};

struct Provided {
  void* provctx = nullptr;
  bool hasDigest = false;
  bool hasCipher = false;
  Digest sha;
  Cipher gcm;
};

const Provided& provided() {
  static const Provided p = [] {
    Provided out;
    initCrypto();
    // Loaded once for the life of the process, as a fetch would load it.
    OSSL_PROVIDER* prov = OSSL_PROVIDER_load(nullptr, "default");
    if (!prov) return out;
    out.provctx = OSSL_PROVIDER_get0_provider_ctx(prov);
    int noCache = 0;
    if (const OSSL_ALGORITHM* algs = OSSL_PROVIDER_query_operation(prov, OSSL_OP_DIGEST, &noCache)) {
      const OSSL_DISPATCH* d = lookup(algs, "SHA2-256");
      Digest& s = out.sha;
      out.hasDigest = find(d, OSSL_FUNC_DIGEST_NEWCTX, s.newctx) && find(d, OSSL_FUNC_DIGEST_INIT, s.init) &&
                      find(d, OSSL_FUNC_DIGEST_UPDATE, s.update) && find(d, OSSL_FUNC_DIGEST_FINAL, s.final) &&
                      find(d, OSSL_FUNC_DIGEST_FREECTX, s.freectx);
      OSSL_PROVIDER_unquery_operation(prov, OSSL_OP_DIGEST, algs);
    }
    if (const OSSL_ALGORITHM* algs = OSSL_PROVIDER_query_operation(prov, OSSL_OP_CIPHER, &noCache)) {
      const OSSL_DISPATCH* d = lookup(algs, "AES-256-GCM");
      Cipher& c = out.gcm;
      out.hasCipher = find(d, OSSL_FUNC_CIPHER_NEWCTX, c.newctx) &&
                      find(d, OSSL_FUNC_CIPHER_ENCRYPT_INIT, c.encryptInit) &&
                      find(d, OSSL_FUNC_CIPHER_DECRYPT_INIT, c.decryptInit) &&
                      find(d, OSSL_FUNC_CIPHER_UPDATE, c.update) && find(d, OSSL_FUNC_CIPHER_FINAL, c.final) &&
                      find(d, OSSL_FUNC_CIPHER_GET_CTX_PARAMS, c.getParams) &&
                      find(d, OSSL_FUNC_CIPHER_SET_CTX_PARAMS, c.setParams) &&
                      find(d, OSSL_FUNC_CIPHER_FREECTX, c.freectx);
      OSSL_PROVIDER_unquery_operation(prov, OSSL_OP_CIPHER, algs);
    }
    return out;
  }();
  return p;
}

// A provider's algorithm context, freed by its own function.
template <class Free>
struct Ctx {
  void* p;
  Free* free;
  ~Ctx() {
    if (p) free(p);
  }
};

}  // namespace

bool sha256(std::initializer_list<std::string_view> pieces, unsigned char out[kDigestSize]) {
  const Provided& pr = provided();
  if (!pr.hasDigest) return sha256Fetched(pieces, out);
  const Digest& d = pr.sha;
  Ctx<OSSL_FUNC_digest_freectx_fn> c{d.newctx(pr.provctx), d.freectx};
  if (!c.p || d.init(c.p, nullptr) != 1) return false;
  for (std::string_view s : pieces)
    if (d.update(c.p, reinterpret_cast<const unsigned char*>(s.data()), s.size()) != 1) return false;
  size_t len = 0;
  return d.final(c.p, out, &len, kDigestSize) == 1 && len == kDigestSize;
}

bool aes256gcm(bool seal, const unsigned char* key, const unsigned char* nonce, const unsigned char* in, size_t n,
               unsigned char* out, unsigned char* tag) {
  const Provided& pr = provided();
  if (!pr.hasCipher) return aes256gcmFetched(seal, key, nonce, in, n, out, tag);
  const Cipher& g = pr.gcm;
  Ctx<OSSL_FUNC_cipher_freectx_fn> c{g.newctx(pr.provctx), g.freectx};
  if (!c.p) return false;
  auto init = seal ? g.encryptInit : g.decryptInit;
  if (init(c.p, key, kKeySize, nonce, kNonceSize, nullptr) != 1) return false;
  size_t outl = 0;
  if (n > 0 && (g.update(c.p, out, &outl, n, in, n) != 1 || outl != n)) return false;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagSize),
                         OSSL_PARAM_construct_end()};
  // Opening: the expected tag goes in first, and the final step checks it.
  if (!seal && g.setParams(c.p, params) != 1) return false;
  if (g.final(c.p, out + n, &outl, 0) != 1 || outl != 0) return false;
  return !seal || g.getParams(c.p, params) == 1;
}

bool sha256Fetched(std::initializer_list<std::string_view> pieces, unsigned char out[kDigestSize]) {
  initCrypto();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return false;
  for (std::string_view s : pieces)
    if (EVP_DigestUpdate(md.get(), s.data(), s.size()) != 1) return false;
  unsigned int len = 0;
  return EVP_DigestFinal_ex(md.get(), out, &len) == 1 && len == kDigestSize;
}

bool aes256gcmFetched(bool seal, const unsigned char* key, const unsigned char* nonce, const unsigned char* in,
                      size_t n, unsigned char* out, unsigned char* tag) {
  initCrypto();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int enc = seal ? 1 : 0;
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) != 1 ||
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
  if (!seal && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize), tag) != 1) return false;
  int finl = 0;
  if (EVP_CipherFinal_ex(ctx.get(), out + n, &finl) != 1) return false;
  if (seal && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize), tag) != 1) return false;
  return true;
}

}  // namespace zol::store::detail
