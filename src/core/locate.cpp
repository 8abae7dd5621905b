// Finding the core executable and the geodata it reads from its working
// directory. Nothing here uses the network: the core fetches missing
// geodata itself, so missing geodata is never an error.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/exec.h"
#include "base/strings.h"
#include "brand/brand.h"
#include "core/internal.h"

namespace zol::core {

namespace {

// An empty dir yields "/name", a path at the root, not a relative one; "/etc/" and "/etc" give the
// same result.
std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// "mihomo" gives ".", "/mihomo" gives "/" and "/opt/bin/mihomo" gives "/opt/bin", so the result
// can always be passed back to join.
std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The error number comes in as a value because a later call, such as close, may overwrite errno.
std::string opError(const char* op, const std::string& path, int e) {
  return zol::sprintf("%s %s: %s", op, path, zol::errnoText(e));
}

}  // namespace

// Links are followed, so a link to a file passes and a dangling one fails. Whatever exists and is
// not a directory counts; permissions are not looked at.
bool isFile(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Compares device and inode after following links, so two spellings of one file match. If either
// path cannot be read by stat, the answer is false.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Writes the whole content to a temporary file beside dst, then renames it over dst. A failure on
// the way removes the temporary file and leaves dst as it was.
Result<void> copyFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return failf("%s", opError("open", src, errno));
  // It must share dst's directory, since rename cannot cross filesystems. For "/d/a.db" the
  // template is "/d/.a.db.XXXXXX.tmp"; mkostemps fills in the X's in place, and its 4 is the
  // length of ".tmp".
  std::string tmpl = join(dirOf(dst), "." + baseOf(dst) + ".XXXXXX.tmp");
  // Created exclusively with mode 0600; the destination only appears by the rename.
  int out = ::mkostemps(tmpl.data(), 4, O_CLOEXEC);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return failf("%s", opError("create temporary file in", dirOf(dst), e));
  }
  std::string err;
  char buf[64 * 1024];
  while (err.empty()) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    // An interrupted read leaves err empty, so the loop simply reads again.
    if (n < 0) {
      if (errno != EINTR) err = opError("read", src, errno);
      continue;
    }
    // A write may take only part of the buffer: with n = 65536 and 4096 written, the next one
    // starts at 4096 with 61440 left. An interrupted write moves nothing and is retried.
    for (ssize_t off = 0; off < n && err.empty();) {
      ssize_t w = ::write(out, buf + off, size_t(n - off));
      if (w < 0 && errno != EINTR) err = opError("write", tmpl, errno);
      if (w > 0) off += w;
    }
  }
  // Some filesystems report a failed write only at close, so this must be checked before the
  // rename. An earlier error is kept, being the first cause.
  if (::close(out) != 0 && err.empty()) err = opError("close", tmpl, errno);
  ::close(in);
  if (!err.empty()) {
    ::unlink(tmpl.c_str());
    return failf("%s", err);
  }
  if (::rename(tmpl.c_str(), dst.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return failf("rename %s %s: %s", tmpl, dst, errnoText(e));
  }
  return {};
}

std::optional<std::string> selfDir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink adds no terminating zero, so n alone gives the length.
  if (n <= 0 || buf[0] != '/') return std::nullopt;
  return dirOf(std::string(buf, size_t(n)));
}

// The order is the priority, as locateWith takes the first entry that is a file: the data
// directory, then beside our own executable, then the fixed places.
std::vector<std::string> coreCandidates(const std::string& dataDir, const std::optional<std::string>& self) {
  std::string shortName(brand::ShortName);
  std::vector<std::string> c{join(dataDir, "mihomo")};
  if (self) {
    c.push_back(join(*self, "mihomo"));
    c.push_back(join(join(*self, "core"), "mihomo"));
  }
  // The system places, then Entware's (routers whose firmware is read-only
  // take their packages there; its mihomo package installs /opt/bin/mihomo).
  for (const std::string& p : {"/usr/lib/" + shortName + "/mihomo", "/opt/" + shortName + "/mihomo",
                               std::string("/usr/bin/mihomo"), std::string("/usr/local/bin/mihomo"),
                               std::string("/usr/sbin/mihomo"), std::string("/opt/bin/mihomo"),
                               std::string("/opt/sbin/mihomo")})
    c.push_back(p);
  return c;
}

// Order matters here too: ensureGeoDataFrom stops at the first directory whose copy succeeds.
std::vector<std::string> geoSources(const std::optional<std::string>& self) {
  std::string shortName(brand::ShortName);
  std::vector<std::string> s;
  if (self) {
    s.push_back(*self);
    s.push_back(join(*self, "core"));
  }
  for (const std::string& p : {"/usr/share/" + shortName, std::string("/usr/share/mihomo"),
                               std::string("/usr/share/metacubexd"), std::string("/etc/mihomo"),
                               "/usr/lib/" + shortName})
    s.push_back(p);
  return s;
}

Result<std::string> locateWith(const std::string& coreFlag, const std::string& dataDir,
                               const std::optional<std::string>& self) {
  // An explicit path is final: if it is no file the search fails instead of falling back to
  // another core.
  if (!coreFlag.empty()) {
    if (isFile(coreFlag)) return coreFlag;
    return failf("mihomo core not found at %s", coreFlag);
  }
  std::string envName = brand::Env("CORE");
  std::vector<std::string> candidates;
  // Unlike the flag, the variable only adds a first candidate; a path that is no file falls
  // through to the rest. A blank value counts as unset.
  if (const char* env = std::getenv(envName.c_str())) {
    std::string v(trimSpace(env));
    if (!v.empty()) candidates.push_back(v);
  }
  for (auto& c : coreCandidates(dataDir, self)) candidates.push_back(std::move(c));
  for (const auto& c : candidates) {
    if (isFile(c)) return c;
  }
  if (auto p = lookPath("mihomo")) return *p;
  return failf("mihomo core not found (use --core PATH or %s)", envName);
}

Result<std::string> Locate(const std::string& coreFlag, const std::string& dataDir) {
  return locateWith(coreFlag, dataDir, selfDir());
}

bool ensureGeoDataFrom(const std::string& dataDir, const std::vector<std::string>& sources) {
  for (const char* name : GeoFiles) {
    std::string dst = join(dataDir, name);
    // A file already in place is kept, even if a source holds a different one.
    if (isFile(dst)) continue;
    for (const auto& dir : sources) {
      std::string src = join(dir, name);
      if (!isFile(src) || sameFile(src, dst)) continue;
      // A failed copy is not reported; the next directory is tried.
      if (copyFile(src, dst)) break;
    }
  }
  // Only this file decides the result, whether it was just copied or there before.
  return isFile(join(dataDir, "geoip.metadb"));
}

bool EnsureGeoData(const std::string& dataDir) { return ensureGeoDataFrom(dataDir, geoSources(selfDir())); }

}  // namespace zol::core
