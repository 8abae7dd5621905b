// A throw-away CA and a server certificate for 127.0.0.1 and localhost.
#pragma once

#include <openssl/x509.h>

#include <string>

namespace zol::standin {

struct Certs {
  EVP_PKEY* caKey = nullptr;
  X509* ca = nullptr;
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;

  // Makes both and writes the CA certificate as PEM to caPath.
  explicit Certs(const std::string& caPath);
  ~Certs();
  Certs(const Certs&) = delete;
  Certs& operator=(const Certs&) = delete;
};

}  // namespace zol::standin
