#include "base/truststore.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>

namespace zol::http {
namespace {

// Bundle files, most common first.
constexpr const char* kFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Alpine, OpenWrt (ca-bundle)
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // Fedora, RHEL
    "/etc/ssl/cert.pem",                                  // Alpine
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/rom/etc/ssl/certs/ca-certificates.crt",             // Asuswrt-Merlin (firmware copy; /etc is in RAM)
    "/opt/etc/ssl/certs/ca-certificates.crt",             // Entware (ca-bundle)
};

// Directories of certificates under their hash names (OpenSSL's CApath).
constexpr const char* kDirs[] = {
    "/etc/ssl/certs",       // OpenWrt (ca-certificates), Debian
    "/opt/etc/ssl/certs",   // Entware (ca-certificates)
    "/etc/pki/tls/certs",   // Fedora
};

bool nonEmptyFile(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// A directory holding at least one "xxxxxxxx.N" hash name.
bool hashedDir(const std::string& p) {
  DIR* d = ::opendir(p.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    size_t len = std::strlen(n);
    if (len < 10 || n[8] != '.') continue;
    bool hex = true;
    for (int i = 0; i < 8 && hex; i++) hex = std::strchr("0123456789abcdef", n[i]) != nullptr;
    bool digits = true;
    for (size_t i = 9; i < len && digits; i++) digits = n[i] >= '0' && n[i] <= '9';
    if (hex && digits && nonEmptyFile(p + "/" + n)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

const char* const kNoTrustStore =
    "no trusted CA certificates found on this system: set SSL_CERT_FILE to a CA bundle file "
    "or SSL_CERT_DIR to a directory of hashed certificates";

std::optional<TrustStore> FindTrustStore(const char* caFile, const char* caDir, std::string_view root) {
  bool hasFile = caFile && *caFile;
  bool hasDir = caDir && *caDir;
  if (hasFile || hasDir) return TrustStore{hasFile ? caFile : "", hasDir ? caDir : ""};
  std::string prefix(root);
  for (const char* f : kFiles)
    if (nonEmptyFile(prefix + f)) return TrustStore{prefix + f, ""};
  for (const char* d : kDirs)
    if (hashedDir(prefix + d)) return TrustStore{"", prefix + d};
  return std::nullopt;
}

}  // namespace zol::http
