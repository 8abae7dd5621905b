// Whose a process is: the core and the daemon of a data directory told from
// every process that merely looks like them, by pid file (Owned,
// DaemonOwned) and without one (FindStrayCores).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/exec.h"
#include "brand/brand.h"
#include "core/internal.h"
#include "testutil.h"

namespace zol::core {
namespace {

using test::TempDir;

// A copy of the lookalike program under bin/NAME, run with the words after
// its path as its command line, with extra environment entries, as another
// user when uid is given. Killed and reaped at the end.
struct Lookalike {
  pid_t pid = 0;
  Lookalike(const std::string& exe, std::vector<std::string> words, std::vector<std::string> env = {},
            uid_t uid = ::geteuid()) {
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), words.begin(), words.end());
    if (uid == ::geteuid()) {
      pid = spawn(SpawnOpts{.argv = argv, .addEnv = env}).value_or(0);
      return;
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd <= 2; fd++) ::dup2(null, fd);
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(127);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Lookalike() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// The lookalike program copied as dir/NAME (a copy: /proc names a link's target).
std::string installAs(const std::string& dir, const std::string& name) {
  std::string path = dir + "/" + name;
  std::filesystem::copy_file(LOOKALIKE, path, std::filesystem::copy_options::overwrite_existing);
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(Whose, OnlyOurOwnCoreAndDaemonAmongLookalikes) {
  // Under a user-mode emulator without binfmt (the armv7 tests under qemu)
  // this program's children cannot run the lookalike, and a process's
  // executable would be the emulator's anyway.
  {
    Lookalike probe(LOOKALIKE, {});
    if (probe.pid <= 0) GTEST_SKIP() << "the lookalike program cannot be run here (an emulator?)";
  }
  TempDir t;
  ::chmod(t.path.c_str(), 0755);  // another user runs the programs in it
  const std::string bin = t.mkdir("bin");
  const std::string data = t.mkdir("data");
  const std::string neighbour = t.mkdir("data2");  // the data directory's path and a "2"
  const std::string link = t.file("link");
  ASSERT_EQ(::symlink(data.c_str(), link.c_str()), 0);
  const std::string core = installAs(bin, "mihomo");
  const std::string renamed = installAs(bin, "core-v1.18");
  const std::string cli = installAs(bin, std::string(brand::CLIName));
  const std::string tail = installAs(bin, "tail");
  const std::string unzip = installAs(bin, "unzip");
  const std::string cfg = "/dev/shm/zol-0/k/runtime.yaml";
  const std::string envDir = brand::Env("DATA_DIR") + "=";
  const bool root = ::geteuid() == 0;

  struct Case {
    const char* name;
    std::string exe;
    std::vector<std::string> words;
    std::vector<std::string> env;
    bool core, daemon;  // ours for data
    bool otherUser = false;
  } cases[] = {
      {"our core", core, {"-d", data, "-f", cfg}, {}, true, false},
      {"our core through a link to the directory", core, {"-d", link, "-f", cfg}, {}, true, false},
      {"our core given by --core under another name", renamed, {"-d", data, "-f", cfg}, {}, true, false},
      {"the core of the neighbour directory", core, {"-d", neighbour, "-f", cfg}, {}, false, false},
      {"a core of a directory inside", core, {"-d", data + "/sub"}, {}, false, false},
      {"the directory as the core's config", core, {"-f", data}, {}, false, false},
      {"-d as the last word", core, {"-d"}, {}, false, false},
      {"our own tail of the core's log", tail, {"-f", data + "/mihomo.log"}, {}, false, false},
      {"unzip of the core into the directory", unzip, {"mihomo-linux-amd64.zip", "-d", data}, {}, false, false},
      {"another program with the core's command line", renamed, {"-d", data}, {}, false, false},
      {"our daemon", cli, {"--data-dir", data, "daemon"}, {}, false, true},
      {"our daemon, flag after the word", cli, {"daemon", "--data-dir=" + data, "--refresh-every", "1m"}, {},
       false, true},
      {"our daemon through a link", cli, {"--data-dir", link, "daemon"}, {}, false, true},
      {"our daemon started with the variable only", cli, {"daemon", "--no-proxy"}, {envDir + data}, false, true},
      {"the flag wins over the variable", cli, {"--data-dir", neighbour, "daemon"}, {envDir + data}, false, false},
      {"the daemon of the neighbour directory", cli, {"--data-dir", neighbour, "daemon"}, {}, false, false},
      {"up is no daemon", cli, {"--data-dir", data, "up"}, {}, false, false},
      {"daemon as a flag's value", cli, {"--core", "daemon", "--data-dir", data, "status"}, {}, false, false},
      {"a daemon of the default directory", cli, {"daemon"}, {envDir}, false, false},
      {"another program with the daemon's command line", tail, {"--data-dir", data, "daemon"}, {}, false, false},
      {"another user's core", core, {"-d", data, "-f", cfg}, {}, false, false, true},
      {"another user's daemon", cli, {"--data-dir", data, "daemon"}, {}, false, false, true},
  };
  std::vector<std::unique_ptr<Lookalike>> procs;
  for (const auto& c : cases) {
    if (c.otherUser && !root) continue;
    procs.push_back(std::make_unique<Lookalike>(c.exe, c.words, c.env, c.otherUser ? 65534 : ::geteuid()));
    ASSERT_GT(procs.back()->pid, 0) << c.name;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // each has exec'd
  std::vector<pid_t> wantStrays;
  size_t i = 0;
  for (const auto& c : cases) {
    if (c.otherUser && !root) continue;
    pid_t pid = procs[i++]->pid;
    EXPECT_EQ(Owned(pid, data), c.core) << c.name;
    EXPECT_EQ(Owned(pid, link), c.core) << c.name << " (the directory spelled through the link)";
    EXPECT_EQ(DaemonOwned(pid, data), c.daemon) << c.name;
    EXPECT_EQ(DaemonOwned(pid, link), c.daemon) << c.name << " (the directory spelled through the link)";
    if (c.core) wantStrays.push_back(pid);
  }
  std::sort(wantStrays.begin(), wantStrays.end());
  for (const std::string& spelling : {data, link}) {
    auto found = FindStrayCores(spelling);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, wantStrays) << spelling;
  }
  if (!root) GTEST_SKIP() << "the rows of another user's processes need root";
}

TEST(Whose, NeitherGoneNorKernelProcesses) {
  TempDir t;
  const std::string data = t.mkdir("data");
  const std::string core = installAs(t.mkdir("bin"), "mihomo");
  Lookalike gone(core, {"-d", data});
  // No pid (an emulator cannot run it): kill(0) would end this whole process group.
  if (gone.pid <= 0) GTEST_SKIP() << "the lookalike program cannot be run here (an emulator?)";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::kill(gone.pid, SIGKILL);  // exited, not reaped: a zombie is no core
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(FindStrayCores(data), std::vector<pid_t>{});
  EXPECT_FALSE(Owned(2, "/"));  // a kernel thread: no command line
  EXPECT_FALSE(DaemonOwned(2, "/"));
  EXPECT_FALSE(Owned(::getpid(), data));
  EXPECT_EQ(cmdlineArgs(2), std::vector<std::string>{});
  EXPECT_EQ(cmdline(999999999), "");
}

}  // namespace
}  // namespace zol::core
