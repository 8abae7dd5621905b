// Where outgoing TLS finds its trusted root certificates. SSL_CERT_FILE and
// SSL_CERT_DIR, when either is set, are used as given. Otherwise the usual
// places of the systems the client runs on are tried in order: a bundle file
// (Debian, Alpine and OpenWrt's ca-bundle, Fedora, openSUSE, Asuswrt-Merlin's
// firmware copy, Entware) and then a directory of hashed certificates
// (OpenWrt's ca-certificates, Entware, Debian). Nothing is taken from the
// machine the program was built on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zol::http {

struct TrustStore {
  std::string file;  // CA bundle, "" for none
  std::string dir;   // hashed certificate directory, "" for none
};

// The trusted roots to use; std::nullopt when none exists. root is prefixed
// to every built-in path (tests point it at a scratch tree; "" in the program).
// caFile and caDir are the values of SSL_CERT_FILE and SSL_CERT_DIR (nullptr
// when unset).
std::optional<TrustStore> FindTrustStore(const char* caFile, const char* caDir, std::string_view root = "");

// The one-line message for a missing trust store.
extern const char* const kNoTrustStore;

}  // namespace zol::http
