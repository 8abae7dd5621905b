/*
 * Detects the platform from marker paths on disk and keeps one process-wide record of the
 * User-Agent and version. The record is built on first use with version "dev", and SetVersion then
 * overwrites it in place. The platform inside the User-Agent is therefore the one found at that
 * moment, while PlatformName and DevicePlatform look at the disk on every call. A test root has to
 * be set before SetVersion to show up in the User-Agent.
 */
#include "api/identity.h"
#include "api/internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/quote.h"
#include "base/strings.h"
#include "brand/brand.h"

namespace zol::api {
namespace {

std::string& platformRoot() {
  static std::string r;
  return r;
}

std::string at(const char* path) { return platformRoot() + path; }

bool exists(const std::string& p) {
  // lstat comes first so that a dangling symbolic link still counts as a marker.
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 || ::stat(p.c_str(), &st) == 0;
}

bool isOpenWrt() { return exists(at("/etc/openwrt_release")) || exists(at("/etc/openwrt_version")); }

// A /koolshare directory settles it; otherwise the kernel's version text must contain "Merlin" in
// exactly that case. If that text cannot be opened the answer is no.
bool isMerlin() {
  struct stat st;
  if (::stat(at("/koolshare").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  int fd = ::open(at("/proc/version").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char buf[4096];
  // Read to the end instead of by file size, since files under /proc usually report a size of
  // zero.
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
  ::close(fd);
  return text.find("Merlin") != std::string::npos;
}

struct Identity {
  std::string userAgent;
  std::string appVersion;
};

Identity& identity() {
  static Identity id = [] {
    Identity i;
    i.appVersion = "dev";
    i.userAgent = std::string(brand::UAToken) + PlatformName() + "/vdev";
    return i;
  }();
  return id;
}

}  // namespace

// " v1.2 .3" becomes "1.2.3", and a lone "v" becomes "dev". Only one "v" goes, so "vv1" becomes
// "v1".
std::string cleanVersion(std::string_view v) {
  std::string_view t = trimSpace(v);
  if (!t.empty() && t[0] == 'v') t.remove_prefix(1);
  std::string out;
  for (size_t i = 0; i < t.size();) {
    size_t n;
    char32_t r = decodeRune(t, i, &n);
    if (!(isSpaceRune(r) && !(r == 0xFFFD && n == 1))) out.append(t.substr(i, n));
    i += n;
  }
  return out.empty() ? "dev" : out;
}

void SetVersion(std::string_view v) {
  Identity& id = identity();
  id.appVersion = cleanVersion(v);
  id.userAgent = std::string(brand::UAToken) + PlatformName() + "/v" + id.appVersion;
}

std::string_view ArchLabel() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__arm__)
  return "armv7";
#elif defined(__i386__)
  return "x86";
#elif defined(__mips__) && defined(__MIPSEL__)
  // This test must precede the plain one, because __mips__ is defined for both byte orders.
  return "mipsle";
#elif defined(__mips__)
  return "mips";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__)
  return "ppc64";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

const std::string& UserAgent() { return identity().userAgent; }
const std::string& AppVersion() { return identity().appVersion; }

std::string PlatformName() {
  if (isOpenWrt()) return "OpenWrt";
  if (isMerlin()) return "Merlin";
  return "Linux";
}

std::string DevicePlatform() {
  // Same order of tests as in PlatformName, so a system with both kinds of marker gets matching
  // answers from the two.
  if (isOpenWrt()) return "openwrt";
  if (isMerlin()) return "merlin";
  return "cli";
}

namespace testhooks {
void setPlatformRoot(std::string root) { platformRoot() = std::move(root); }
}  // namespace testhooks

}  // namespace zol::api
