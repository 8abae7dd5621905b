// Data directory, atomic file primitives and the runtime directory.
#include "store/internal.h"
#include "store/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/http.h"
#include "brand/brand.h"
#include "store/sys.h"

namespace zol::store {

using detail::cleanPath;
using detail::joinPath;
using detail::sysError;

namespace {

// Closes the descriptor when it leaves scope unless released.
struct FD {
  int fd = -1;
  explicit FD(int f) : fd(f) {}
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  ~FD() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now and reports the close's own error.
  int close() {
    int r = ::close(fd);
    fd = -1;
    return r == 0 ? 0 : errno;
  }
};

int writeAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    off += size_t(n);
  }
  return 0;
}

int pwriteAll(int fd, std::string_view data, off_t at) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + off, data.size() - off, at + off_t(off));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    off += size_t(n);
  }
  return 0;
}

// Overwrites the size bytes of an open regular file with random bytes, a
// piece at a time. A file larger than cap is none that we wrote (a secret is
// a record within its cap): it is left as it is rather than written for
// minutes and, were it sparse, made to fill the disk. True when it was
// overwritten.
bool overwriteOpened(int fd, off_t size, size_t cap, bool sync) {
  if (size <= 0 || uint64_t(size) > cap) return false;
  constexpr size_t kPiece = 64 << 10;
  for (off_t at = 0; at < size;) {
    auto noise = detail::randomBytes(size_t(std::min<off_t>(size - at, off_t(kPiece))));
    if (!noise || pwriteAll(fd, *noise, at) != 0) return false;
    at += off_t(noise->size());
  }
  if (sync) ::fsync(fd);
  return true;
}

Result<void> mkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(sysError("mkdir", path, ENOTDIR));
  }
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    auto r = mkdirAll(path.substr(0, slash), mode);
    if (!r) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Someone else may have made it in the meantime.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(sysError("mkdir", path, e));
  }
  return {};
}

// Deletes a file, or an empty directory; a missing path is success.
Result<void> removePath(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int e = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  if (errno != ENOTDIR) e = errno;
  if (e == ENOENT) return {};
  return fail(sysError("remove", path, e));
}

// Overwrites a non-empty regular file of at most cap bytes (not through a
// symbolic link) with as many random bytes as it holds.
void overwriteRandom(const std::string& path, size_t cap, bool sync) {
  // O_NONBLOCK: a FIFO planted under the name must not hold the command up.
  // O_NOFOLLOW: a symbolic link may name any file of the machine; it is
  // deleted, never written through.
  FD f(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (f.fd < 0) return;
  struct stat st;
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  overwriteOpened(f.fd, st.st_size, cap, sync);
}

std::string getenvString(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

std::string homeDir() {
  std::string home = getenvString("HOME");
  if (!home.empty()) return home;
  struct passwd pw, *res = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir) {
    return res->pw_dir;
  }
  return "";
}

}  // namespace

namespace {

// The whole of an open file when it is a regular file of at most cap bytes
// (and, with ownOnly, ours); path only names it in errors. The size is
// checked before anything is allocated, and the read stops one byte past
// the cap, so a file that grows while it is read is refused as well.
Result<std::string> readOpened(int fd, const std::string& path, size_t cap, bool ownOnly) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(sysError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return fail(sysError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return failf("%s is not a regular file", path);
  if (ownOnly && st.st_uid != ::geteuid()) return failf("%s belongs to another user", path);
  auto tooLarge = [&] { return failf("%s is larger than %s", path, http::sizeText(cap)); };
  if (st.st_size < 0 || uint64_t(st.st_size) > cap) return tooLarge();
  const size_t limit = cap + 1;
  // One spare byte so that a file of the announced size ends in one read.
  size_t want = std::min(st.st_size > 0 ? size_t(st.st_size) + 1 : 4096, limit);
  std::string out;
  int err = 0;
  bool eof = false;
  while (!eof && err == 0 && out.size() < limit) {
    size_t used = out.size();
    size_t grow = used == 0 ? want : std::min(used * 2, limit);
    // The callback may see more room than asked for (libstdc++ 12 passes the
    // grown capacity); it fills no more than grow.
    out.resize_and_overwrite(grow, [&](char* p, size_t) {
      size_t got = used;
      while (got < grow) {
        ssize_t r = ::read(fd, p + got, grow - got);
        if (r < 0) {
          if (errno == EINTR) continue;
          err = errno;
          break;
        }
        if (r == 0) {
          eof = true;
          break;
        }
        got += size_t(r);
      }
      return got;
    });
  }
  if (err != 0) return fail(sysError("read", path, err));
  if (out.size() > cap) return tooLarge();
  return out;
}

// The same directory, however each path spells it.
bool sameDir(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && S_ISDIR(sa.st_mode) &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Opens name in dir for reading without waiting for a writer. A symbolic
// link is followed, a few hops at most, only while it names another file of
// dir itself; one that leads anywhere else is refused.
Result<int> openInDir(const std::string& dir, std::string_view name) {
  const std::string path = joinPath(dir, name);
  std::string cur = path;
  for (int hop = 0;; hop++) {
    int fd = ::open(cur.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    int e = errno;
    if (e != ELOOP || hop == 8) return fail(sysError("open", path, e));
    char buf[4096];
    ssize_t n = ::readlink(cur.c_str(), buf, sizeof buf);
    // Not a link after all: a loop in the directory's own path.
    if (n <= 0 || size_t(n) == sizeof buf) return fail(sysError("open", path, e));
    std::string target(buf, size_t(n));
    std::string full = target[0] == '/' ? cleanPath(target) : joinPath(dir, target);
    size_t slash = full.rfind('/');
    std::string parent = slash == 0 ? "/" : full.substr(0, slash);
    if (slash == std::string::npos || slash + 1 == full.size() || !sameDir(parent, dir))
      return failf("%s is a symbolic link out of the data directory", path);
    cur = joinPath(dir, full.substr(slash + 1));
  }
}

}  // namespace

Result<std::string> detail::readFile(const std::string& path, size_t cap) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  FD f(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (f.fd < 0) return fail(sysError("open", path, errno));
  return readOpened(f.fd, path, cap, false);
}

Result<std::string> ReadRecord(const std::string& dir, std::string_view name, size_t cap, bool ownOnly) {
  auto fd = openInDir(dir, name);
  if (!fd) return fail(fd.error());
  FD f(*fd);
  return readOpened(f.fd, joinPath(dir, name), cap, ownOnly);
}

std::string DefaultDir() {
  std::string env = getenvString(brand::Env("DATA_DIR"));
  if (auto t = detail::trimSpace(env); !t.empty()) return std::string(t);
  std::string shortName(brand::ShortName);
  if (::geteuid() == 0) return "/etc/" + shortName;
  std::string xdg = getenvString("XDG_CONFIG_HOME");
  if (auto t = detail::trimSpace(xdg); !t.empty()) return joinPath(t, shortName);
  std::string home = homeDir();
  if (!home.empty()) return joinPath(joinPath(home, ".config"), shortName);
  return joinPath(".", "." + shortName);
}

namespace {

// The absolute path of the data directory named by dir (DefaultDir when blank).
std::string dataDirPath(std::string_view dir) {
  std::string d = detail::trimSpace(dir).empty() ? DefaultDir() : std::string(dir);
  if (!d.empty() && d[0] == '/') return detail::cleanPath(d);
  // Without a current directory the path stays as given.
  if (char* cwd = ::getcwd(nullptr, 0)) {
    d = joinPath(cwd, d);
    std::free(cwd);
  }
  return d;
}

}  // namespace

Result<Store> Open(std::string_view dir, SystemPaths sys) {
  std::string d = dataDirPath(dir);
  if (auto r = mkdirAll(d, 0700); !r) return failf("create data dir: %w", r.error());
  ::chmod(d.c_str(), 0700);  // tighten a directory that existed with a wider mode
  Store s{d, std::move(sys), {}};
  migrateAndSweep(s);
  return s;
}

Store OpenReadOnly(std::string_view dir, SystemPaths sys) { return Store{dataDirPath(dir), std::move(sys), {}}; }

std::string Store::Path(std::string_view name) const { return joinPath(Dir, name); }

bool Store::Exists(std::string_view name) const {
  struct stat st;
  return ::stat(Path(name).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Result<std::string> Store::Read(std::string_view name) const { return ReadRecord(Dir, name, recordCap(name)); }

Result<void> Store::Write(std::string_view name, std::string_view data) const {
  auto failWith = [&](const Error& cause) { return failf("write %s: %w", name, cause); };
  std::string tmp;
  int fd = -1;
  // Names are random; a clash with a file left by someone else just means another draw.
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
    auto r = detail::randomBytes(4);
    if (!r) return failWith(r.error());
    uint32_t v;
    std::memcpy(&v, r->data(), 4);
    tmp = Path("." + std::string(name) + "." + std::to_string(v) + ".tmp");
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return failWith(sysError("open", tmp, errno));
  }
  if (fd < 0) return failWith(sysError("open", tmp, EEXIST));

  FD f(fd);
  auto abandon = [&](const char* op, int e) {
    if (f.fd >= 0) f.close();
    ::unlink(tmp.c_str());
    return failWith(sysError(op, tmp, e));
  };
  if (::fchmod(f.fd, 0600) != 0) return abandon("chmod", errno);
  if (int e = writeAll(f.fd, data)) return abandon("write", e);
  if (::fsync(f.fd) != 0) return abandon("sync", errno);
  // The temporary stays open until it has its final name: a temporary that
  // no live process holds is a leftover, which the next Open sweeps away.
  std::string path = Path(name);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    f.close();
    ::unlink(tmp.c_str());
    return failWith(sysError("rename", tmp + " " + path, e));
  }
  // The data reached the disk before the rename; a late close error changes nothing.
  f.close();
  return {};
}

Result<void> Store::Remove(std::string_view name) const { return removePath(Path(name)); }

namespace {

// ".NAME.DIGITS.tmp": the name Write gives its temporaries.
bool temporaryName(std::string_view n) {
  if (n.size() < 8 || n[0] != '.' || !n.ends_with(".tmp")) return false;
  std::string_view mid = n.substr(1, n.size() - 5);  // NAME.DIGITS
  size_t dot = mid.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == mid.size()) return false;
  for (char c : mid.substr(dot + 1))
    if (c < '0' || c > '9') return false;
  return true;
}

// Whether some process has the file open: every readable /proc/PID/fd entry
// is compared by device and inode. Without /proc nobody can be ruled out.
bool heldOpen(dev_t dev, ino_t ino) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return true;
  bool held = false;
  while (dirent* p = ::readdir(proc)) {
    if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
    std::string fdDir = std::string("/proc/") + p->d_name + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (!fds) continue;
    while (dirent* e = ::readdir(fds)) {
      if (e->d_name[0] == '.') continue;
      struct stat st;
      if (::fstatat(::dirfd(fds), e->d_name, &st, 0) == 0 && st.st_dev == dev && st.st_ino == ino) {
        held = true;
        break;
      }
    }
    ::closedir(fds);
    if (held) break;
  }
  ::closedir(proc);
  return held;
}

}  // namespace

void sweepTemporaries(const Store& store) {
  DIR* d = ::opendir(store.Dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (temporaryName(e->d_name)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  const time_t now = ::time(nullptr);
  for (const auto& n : names) {
    std::string path = store.Path(n);
    // Only regular files are ours: Write creates nothing else.
    FD f(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (f.fd < 0) continue;
    struct stat st;
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    bool stale = now - st.st_mtime >= Store::TemporaryMaxAge || now < st.st_mtime - Store::TemporaryMaxAge;
    if (!stale) {
      // Our own descriptor must not count as a holder.
      f.close();
      if (heldOpen(st.st_dev, st.st_ino)) continue;
      f.fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (f.fd < 0) continue;
      struct stat again;
      if (::fstat(f.fd, &again) != 0 || again.st_ino != st.st_ino || again.st_dev != st.st_dev) continue;
    }
    // A temporary may be a whole copy of a secret file: overwritten first.
    overwriteOpened(f.fd, st.st_size, LargeRecordCap, true);
    ::unlink(path.c_str());
  }
}

void shredRemove(const Store& st, std::string_view name) {
  std::string path = st.Path(name);
  overwriteRandom(path, recordCap(name), true);
  (void)removePath(path);
}

namespace {

// The directory at path, made (0700) when missing, when it is a real
// directory of uid's with mode 0700 (tightened when wider). The base may be
// writable by everyone: whatever stands under our name is used only when it
// is a real directory of ours. Opening it without following links and
// working on the descriptor leaves no gap to swap it.
bool ownDirectory(const std::string& path, uid_t uid) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  FD f(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (f.fd < 0) return false;
  struct stat st;
  if (::fstat(f.fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) return false;
  if ((st.st_mode & 07777) != 0700) {
    if (::fchmod(f.fd, 0700) != 0 || ::fstat(f.fd, &st) != 0 || (st.st_mode & 07777) != 0700) return false;
  }
  return true;
}

// The user's directory under the RAM base (BASE/zol-EUID), or "" when there
// is no base or the directory is not ours.
std::string userRuntimeDir(const Store& st) {
  std::string base = ramBase(st);
  if (base.empty()) return "";
  uid_t uid = ::geteuid();
  std::string dir = joinPath(base, std::string(brand::ShortName) + "-" + std::to_string(uid));
  return ownDirectory(dir, uid) ? dir : "";
}

constexpr const char* kRuntimeFile = "runtime.yaml";

void shredRuntime(const std::string& path) {
  overwriteRandom(path, RuntimeCap, false);
  (void)removePath(path);
}

}  // namespace

std::string runtimeKey(const Store& st) {
  // Two spellings of one directory (a symbolic link, a bind of the same
  // path) share one key, so they find each other's file.
  std::string dir = st.Dir;
  if (char* real = ::realpath(st.Dir.c_str(), nullptr)) {
    dir = real;
    std::free(real);
  }
  return detail::shortHash(dir);
}

std::string legacyRuntimePath(const Store& st) {
  std::string user = userRuntimeDir(st);
  return user.empty() ? "" : joinPath(user, kRuntimeFile);
}

std::string Store::RuntimeDir() const {
  std::string user = userRuntimeDir(*this);
  if (user.empty()) return Dir;
  std::string dir = joinPath(user, runtimeKey(*this));
  return ownDirectory(dir, ::geteuid()) ? dir : Dir;
}

std::string Store::RuntimePath() const { return joinPath(RuntimeDir(), kRuntimeFile); }

Result<std::string> Store::WriteRuntime(std::string_view data) const {
  std::string path = RuntimePath();
  std::string tmp = path + ".tmp";
  FD f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (f.fd < 0) return failf("write runtime: %w", sysError("open", tmp, errno));
  // A half-written copy holds the controller secret: it goes on any failure.
  auto abandon = [&](const char* op, const std::string& p, int e) {
    if (f.fd >= 0) f.close();
    ::unlink(tmp.c_str());
    return failf("write runtime: %w", sysError(op, p, e));
  };
  ::fchmod(f.fd, 0600);
  if (int e = writeAll(f.fd, data)) return abandon("write", tmp, e);
  if (int e = f.close()) return abandon("close", tmp, e);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon("rename", tmp + " " + path, errno);
  return path;
}

bool runtimeIsOurs(const Store& st, const std::string& path) {
  std::string secret = st.ExistingSecret();
  if (secret.empty()) return false;
  auto text = detail::readFile(path, RuntimeCap);
  return text && text->find(secret) != std::string::npos;
}

void Store::RemoveSharedRuntime() const {
  std::string legacy = legacyRuntimePath(*this);
  if (legacy.empty()) return;
  for (const std::string& p : {legacy, legacy + ".tmp"}) {
    if (runtimeIsOurs(*this, p)) shredRuntime(p);
  }
}

void Store::RemoveRuntime() const {
  std::string dir = RuntimeDir();
  std::string path = joinPath(dir, kRuntimeFile);
  shredRuntime(path);
  shredRuntime(path + ".tmp");
  // The directory is this data directory's alone; the next write makes it again.
  if (dir != Dir) ::rmdir(dir.c_str());
  RemoveSharedRuntime();
}

}  // namespace zol::store
