#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "base/exec.h"
#include "core/internal.h"
#include "procs.h"
#include "testutil.h"

namespace zol::core {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// A shell running script, with the given extra words on its command line
// ("$0" and the positional parameters). Killed and reaped at the end.
struct Child {
  pid_t pid = 0;
  Child(const std::string& script, std::vector<std::string> words) {
    SpawnOpts o;
    o.argv = {"/bin/sh", "-c", script};
    o.argv.insert(o.argv.end(), words.begin(), words.end());
    pid = spawn(o).value_or(0);
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Waits until the shell has read its script and set up its traps.
  void settle() { std::this_thread::sleep_for(150ms); }
};

TEST(Pid, ReadPid) {
  TempDir t;
  struct Case {
    const char* text;
    pid_t want;
  };
  for (const Case& c : {Case{"123\n", 123}, Case{"  42 \n\n", 42}, Case{"+7", 7}, Case{"0\n", 0}, Case{"-5\n", 0},
                        Case{"abc\n", 0}, Case{"12abc", 0}, Case{"", 0}, Case{"1 2", 0},
                        Case{"99999999999", 0}}) {
    t.put("p.pid", c.text);
    EXPECT_EQ(ReadPid(t.file("p.pid")), c.want) << c.text;
  }
  EXPECT_EQ(ReadPid(t.file("missing.pid")), 0);
  EXPECT_EQ(ReadPid(t.path), 0);  // a directory

  // What else may stand under the name is no pid, and is met without
  // waiting: a FIFO nobody writes, a huge sparse file, a link out of the
  // directory (to a file that holds a valid pid).
  std::string dir = t.mkdir("data");
  t.put("elsewhere.pid", "123\n");
  ASSERT_EQ(::mkfifo((dir + "/fifo.pid").c_str(), 0600), 0);
  t.put("data/huge.pid", "123\n");
  ASSERT_EQ(::truncate((dir + "/huge.pid").c_str(), off_t(1) << 30), 0);
  ASSERT_EQ(::symlink(t.file("elsewhere.pid").c_str(), (dir + "/link.pid").c_str()), 0);
  for (const char* name : {"fifo.pid", "huge.pid", "link.pid"}) EXPECT_EQ(ReadPid(dir + "/" + name), 0) << name;
}

TEST(Pid, AliveGoneAndZombies) {
  EXPECT_TRUE(Alive(::getpid()));
  EXPECT_FALSE(Alive(0));
  EXPECT_FALSE(Alive(-1));
  EXPECT_TRUE(Alive(1));

  // Exited but not reaped: not alive.
  SpawnOpts o;
  o.argv = {"/bin/true"};
  pid_t pid = spawn(o).value_or(0);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(waitGone(pid, 2s));
  EXPECT_EQ(testing::zombieChildren(), std::vector<pid_t>{pid});
  EXPECT_TRUE(TermAndWait(pid, 100ms));
  EXPECT_TRUE(Terminate(pid));
  ::waitpid(pid, nullptr, 0);
  EXPECT_FALSE(Alive(pid));
}

TEST(Pid, TerminateEscalates) {
  // Ends on SIGTERM: quick.
  {
    Child c("sleep 30; :", {"sh"});
    c.settle();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(Terminate(c.pid));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_FALSE(Alive(c.pid));
  }
  // Ignores SIGTERM: TermAndWait gives up, Terminate kills after 3 s.
  {
    Child c("trap '' TERM; while :; do sleep 0.2; done", {"sh"});
    c.settle();
    EXPECT_FALSE(TermAndWait(c.pid, 300ms));
    EXPECT_TRUE(Alive(c.pid));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(Terminate(c.pid));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 3s);
    EXPECT_LT(took, 4s);
  }
  EXPECT_TRUE(Terminate(999999999));  // nothing to do
  EXPECT_TRUE(testing::zombieChildren().empty());
}

}  // namespace
}  // namespace zol::core
