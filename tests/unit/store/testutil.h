// Shared helpers of the store tests: a scratch tree per test with its own
// machine identity and RAM bases, file helpers, and a way to run a piece of
// code in a child process (another user id, a file-size limit, a private
// mount namespace) and bring its answer back.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "store/internal.h"
#include "store/store.h"
#include "tempdir.h"

namespace zol::store::testing {

namespace fs = std::filesystem;

inline constexpr char TestMachineID[] = "0123456789abcdef0123456789abcdef";

inline void writeFile(const std::string& path, std::string_view data, mode_t mode = 0600) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), std::streamsize(data.size()));
  f.close();
  ::chmod(path.c_str(), mode);
}

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline mode_t modeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline bool pathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Names in a directory, "." and ".." left out, sorted.
inline std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs fn in a forked child and returns what it returned. The child leaves
// with _exit, so nothing of the test framework runs twice. A child that dies
// gives "<child died>".
inline std::string inChild(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "<pipe failed>";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = fn();
    size_t off = 0;
    while (off < out.size()) {
      ssize_t n = ::write(fds[1], out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += size_t(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child died>";
  return out;
}

inline constexpr char NoTmpfs[] = "<no tmpfs>";

// Runs fn in a child that has a fresh tmpfs mounted on dir, in a mount
// namespace of its own so nothing is visible outside. Where the kernel or
// the sandbox refuses that, the answer is NoTmpfs and the caller skips.
// In a chroot "/" is no mount point and its propagation cannot be made
// private; the tmpfs is then unmounted again before the child ends, so that
// nothing stays behind even where mounts propagate to the parent namespace.
inline std::string withTmpfs(const std::string& dir, const std::function<std::string()>& fn) {
  return inChild([&] {
    if (::unshare(CLONE_NEWNS) != 0) return std::string(NoTmpfs);
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 && errno != EINVAL)
      return std::string(NoTmpfs);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0) return std::string(NoTmpfs);
    std::string out = fn();
    ::umount2(dir.c_str(), MNT_DETACH);
    return out;
  });
}

// A scratch tree per test:
//   ROOT/data        the data directory (not created; Open makes it)
//   ROOT/machine-id  the machine identity
//   ROOT/shm         the RAM base that is probed
//   ROOT/tmp         the fallback base
class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.emplace("zolstore");
    root = scratch_->path;
    dataDir = root + "/data";
    idFile = root + "/machine-id";
    writeFile(idFile, std::string(TestMachineID) + "\n", 0444);
    fs::create_directory(root + "/shm");
    fs::create_directory(root + "/tmp");
  }
  void TearDown() override { scratch_.reset(); }

  SystemPaths paths() const {
    SystemPaths p;
    p.MachineIDFiles = {idFile};
    p.RAMBases = {root + "/shm"};
    p.TmpBase = root + "/tmp";
    return p;
  }

  Store open() {
    auto s = Open(dataDir, paths());
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    return s ? *s : Store{};
  }

  std::string root, dataDir, idFile;

 private:
  std::optional<zol::testing::TempDir> scratch_;
};

}  // namespace zol::store::testing
