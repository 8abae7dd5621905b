// RAM file systems: where the runtime configuration may live, and which
// machine identity files cannot be trusted to survive a reboot.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>

#include "brand/brand.h"
#include "store/internal.h"
#include "store/store.h"
#include "store/sys.h"

namespace zol::store {

namespace {

constexpr uint32_t TmpfsMagic = 0x01021994;
constexpr uint32_t RamfsMagic = 0x858458F6;

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates and removes a probe file in dir. The name is our own and the
// create is exclusive and does not follow links, so nothing that someone
// planted in a shared directory is ever opened or truncated.
bool probeWritable(const std::string& dir) {
  std::string name = "." + std::string(brand::ShortName) + "-probe-" + std::to_string(::geteuid()) + "-" +
                     std::to_string(::getpid());
  for (int attempt = 0; attempt < 4; attempt++) {
    std::string file = name;
    if (attempt > 0) {
      auto r = detail::randomBytes(4);
      if (!r) return false;
      file += "-" + detail::hexLower(*r);
    }
    std::string path = detail::joinPath(dir, file);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(path.c_str());
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

}  // namespace

bool onVolatileFS(const std::string& path) {
  std::string p = path;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    p = real;
    std::free(real);
  }
  struct statfs sf;
  if (::statfs(p.c_str(), &sf) != 0) return false;
  auto type = uint32_t(sf.f_type);
  return type == TmpfsMagic || type == RamfsMagic;
}

std::string ramBase(const Store& st) {
  for (const auto& base : st.Sys.RAMBases) {
    if (isDir(base) && probeWritable(base)) return base;
  }
  if (isDir(st.Sys.TmpBase)) return st.Sys.TmpBase;
  return "";
}

}  // namespace zol::store
