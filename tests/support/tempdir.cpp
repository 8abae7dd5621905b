/*
 * Makes a private directory for a test, fills it on request and removes it again, even when the
 * test took permissions away inside it. The snapshot function turns one directory level into a
 * string, so that two states can be compared with ==.
 */
#include "tempdir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>
#include <filesystem>
#include <system_error>

namespace zol::testing {

namespace {

std::string makeTemp(std::string_view prefix) {
  // mkdtemp replaces the X characters in place, so the template must be a writable string, which
  // then holds the real path.
  std::string tmpl = "/tmp/" + std::string(prefix) + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
  return tmpl;
}

}  // namespace

TempDir::TempDir(std::string_view prefix) : path(makeTemp(prefix)) {}

TempDir::~TempDir() {
  namespace fs = std::filesystem;
  // The error_code overloads do not report a failed removal by throwing, which matters in a
  // destructor.
  std::error_code ec;
  if (fs::remove_all(path, ec) != static_cast<std::uintmax_t>(-1) && !ec) return;
  // A test may leave directories it took the write or search permission
  // from: give them back, then remove again.
  ::chmod(path.c_str(), 0700);
  // A directory gets its mode back before the iterator steps into it. Symbolic links are left out
  // because chmod would change their target, which may lie outside the tree.
  for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  fs::remove_all(path, ec);
}

std::string TempDir::file(std::string_view name) const { return path + "/" + std::string(name); }

std::string TempDir::mkdir(std::string_view name, int mode) const {
  std::string p = file(name);
  ::mkdir(p.c_str(), mode_t(mode));
  return p;
}

std::string TempDir::put(std::string_view name, std::string_view text, int mode) const {
  std::string p = file(name);
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + p);
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      throw std::system_error(e, std::generic_category(), "write " + p);
    }
    off += size_t(n);
  }
  ::close(fd);
  ::chmod(p.c_str(), mode_t(mode));
  return p;
}

std::string Snapshot(const std::string& dir) {
  std::string out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  std::vector<std::string> names;
  // "." is kept, so the mode and times of the directory itself count too.
  while (dirent* e = ::readdir(d))
    if (std::string_view(e->d_name) != "..") names.emplace_back(e->d_name);
  ::closedir(d);
  // readdir promises no order; sorting makes equal contents give equal strings.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    struct stat sb;
    std::string p = dir + "/" + n;
    // lstat describes a link itself and not its target.
    if (::lstat(p.c_str(), &sb) != 0) continue;
    out += n + " " + std::to_string(sb.st_mode) + " " + std::to_string(sb.st_size) + " " +
           std::to_string(sb.st_mtime);
    // Only regular files are read; opening a FIFO here could block.
    if (S_ISREG(sb.st_mode)) {
      std::ifstream f(p);
      std::stringstream ss;
      ss << f.rdbuf();
      out += " " + ss.str();
    }
    out += "\n";
  }
  return out;
}

}  // namespace zol::testing
