// Cores found by their command line alone, when no pid file names them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/exec.h"
#include "core/internal.h"
#include "testutil.h"

namespace zol::core {
namespace {

using test::TempDir;

// A shell that sleeps, with words after its script on its command line;
// run as another user when uid is given. Killed and reaped at the end.
struct Sleeper {
  pid_t pid = 0;
  explicit Sleeper(std::vector<std::string> words, uid_t uid = ::geteuid()) {
    std::vector<std::string> argv{"/bin/sh", "-c", "sleep 10; :"};
    argv.insert(argv.end(), words.begin(), words.end());
    if (uid == ::geteuid()) {
      pid = spawn(SpawnOpts{.argv = argv}).value_or(0);
      return;
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid = ::fork();
    if (pid == 0) {
      // Nothing of the test runner's output stays open in the sleep it leaves.
      int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd <= 2; fd++) ::dup2(null, fd);
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(127);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Sleeper() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

TEST(Strays, FoundByTheDataDirectoryAsTheValueOfD) {
  TempDir t;
  const std::string data = t.mkdir("data");
  Sleeper ours({"mihomo", "-d", data, "-f", "/dev/shm/zol-0/runtime.yaml"});
  Sleeper ours2({"/opt/mihomo", "-d", data});
  Sleeper longer({"mihomo", "-d", data + "2"});  // another data directory that Owned would accept
  Sleeper inside({"mihomo", "-d", data + "/sub"});
  Sleeper asConfig({"mihomo", "-f", data});
  Sleeper lastWord({"mihomo", "-d"});
  Sleeper notCore({"sleeper", "-d", data});
  Sleeper daemon({"zol-cli", "--data-dir", data, "daemon"});
  Sleeper gone({"mihomo", "-d", data});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // each shell has its command line
  ::kill(gone.pid, SIGKILL);  // exited, not reaped: a zombie is no core
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  std::vector<pid_t> want{ours.pid, ours2.pid};
  std::sort(want.begin(), want.end());
  auto found = FindStrayCores(data);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, want);
  EXPECT_TRUE(Owned(longer.pid, data));
  EXPECT_FALSE(strayOwned(longer.pid, data));
  EXPECT_EQ(cmdlineArgs(ours.pid), (std::vector<std::string>{"/bin/sh", "-c", "sleep 10; :", "mihomo", "-d", data,
                                                            "-f", "/dev/shm/zol-0/runtime.yaml"}));
  EXPECT_EQ(cmdlineArgs(2), std::vector<std::string>{});  // a kernel thread
}

TEST(Strays, ACoreOfAnotherUserIsNotOurs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  TempDir t;
  const std::string data = t.mkdir("data");
  Sleeper theirs({"mihomo", "-d", data}, 65534);
  ASSERT_GT(theirs.pid, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(Owned(theirs.pid, data)) << "the command line is a core's";
  EXPECT_EQ(FindStrayCores(data), std::vector<pid_t>{});
}

}  // namespace
}  // namespace zol::core
