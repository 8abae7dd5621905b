/*
 * Builds a short-lived certificate chain in memory: a self-signed CA, then a server certificate
 * signed with the CA's key. Certs creates the CA first because the second makeCert call needs both
 * its key and its name, and then writes only the CA certificate to disk. Any step passed to check
 * throws on failure.
 */
#include "certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace zol::standin {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("certificate: ") + what);
}

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* makeCert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* cn, long serial) {
  X509* x = X509_new();
  check(x != nullptr, "new");
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Validity starts one hour in the past and ends seven days from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 7L * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("stand-in"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : x;
  if (!issuer) {
    addExt(x, iss, NID_basic_constraints, "critical,CA:TRUE");
    addExt(x, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The hash is taken from the public key, so X509_set_pubkey must have run before.
    addExt(x, iss, NID_subject_key_identifier, "hash");
  } else {
    addExt(x, iss, NID_basic_constraints, "critical,CA:FALSE");
    addExt(x, iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExt(x, iss, NID_ext_key_usage, "serverAuth");
    addExt(x, iss, NID_subject_key_identifier, "hash");
    // Copied from the issuer's subject key identifier, which is why the CA branch adds one.
    addExt(x, iss, NID_authority_key_identifier, "keyid:always");
    addExt(x, iss, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // The signature covers every field above, so signing comes last.
  check(X509_sign(x, signer, EVP_sha256()) > 0, "sign");
  return x;
}

}  // namespace

Certs::Certs(const std::string& caPath) {
  caKey = EVP_EC_gen("P-256");
  check(caKey != nullptr, "ca key");
  ca = makeCert(caKey, caKey, nullptr, "stand-in test CA", 1);
  key = EVP_EC_gen("P-256");
  check(key != nullptr, "server key");
  cert = makeCert(key, caKey, ca, "127.0.0.1", 2);
  FILE* f = std::fopen(caPath.c_str(), "w");
  check(f != nullptr, "write ca file");
  PEM_write_X509(f, ca);
  std::fclose(f);
}

Certs::~Certs() {
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);
}

}  // namespace zol::standin
