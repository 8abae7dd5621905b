// Start, Stop and WaitHealthy with small shell scripts in the core's place.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/internal.h"
#include "procs.h"
#include "testutil.h"

namespace zol::core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::fileMode;
using test::readText;
using test::TempDir;

struct Scripted : ::testing::Test {
  TempDir t;
  std::string data = t.mkdir("data");
  std::string log = t.file("data/mihomo.log");

  // A core that runs body (a shell script); "$@" holds what Start passed.
  std::string core(const std::string& body) { return t.put("mihomo", "#!/bin/sh\n" + body + "\n", 0755); }

  std::unique_ptr<Process> start(const std::string& body, bool detach = true) {
    auto p = Start(core(body), data, t.file("runtime.yaml"), log, detach);
    EXPECT_TRUE(p) << p.error().message();
    return p ? std::move(*p) : nullptr;
  }

  void TearDown() override { EXPECT_TRUE(testing::zombieChildren().empty()); }
};

TEST_F(Scripted, StartsWithArgumentsDirectoryAndStreams) {
  t.put("data/mihomo.log", std::string(5000, 'x'), 0644);  // an old log, emptied by the start
  auto p = start("echo \"$@\"; pwd; read line || echo no input; echo oops >&2");
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Done().wait(5s));
  EXPECT_TRUE(p->Exited());
  EXPECT_FALSE(p->ExitErr());
  EXPECT_EQ(readText(log), "-d " + data + " -f " + t.file("runtime.yaml") + "\n" + data + "\nno input\noops\n");
  EXPECT_EQ(fileMode(log), 0644);  // an existing file keeps its mode

  std::string fresh = t.file("data/fresh.log");
  auto q = Start(core("true"), data, "c.yaml", fresh, true);
  ASSERT_TRUE(q);
  ASSERT_TRUE((*q)->Done().wait(5s));
  EXPECT_EQ(fileMode(fresh), 0600);
}

TEST_F(Scripted, ExitResults) {
  struct Case {
    const char* body;
    const char* want;
  };
  for (const Case& c : {Case{"exit 0", ""}, Case{"exit 3", "exit status 3"}, Case{"kill -KILL $$", "signal: killed"}}) {
    auto p = start(c.body);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->Done().wait(5s)) << c.body;
    EXPECT_EQ(p->ExitErr() ? p->ExitErr().message() : "", c.want) << c.body;
    // Already exited: Stop returns at once.
    auto t0 = Clock::now();
    EXPECT_TRUE(p->Stop());
    EXPECT_LT(Clock::now() - t0, 100ms);
  }
}

TEST_F(Scripted, StartFailures) {
  auto p = Start(t.file("none"), data, "c.yaml", log, true);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "start core: fork/exec " + t.file("none") + ": no such file or directory");
  EXPECT_TRUE(isFile(log));  // opened before the start, and closed again

  p = Start(core("true"), data, "c.yaml", t.file("no/such/dir.log"), true);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "open core log: open " + t.file("no/such/dir.log") + ": no such file or directory");
}

TEST_F(Scripted, StopTermsAndKills) {
  auto p = start("echo started; exec sleep 30");
  ASSERT_TRUE(p);
  std::this_thread::sleep_for(100ms);
  auto t0 = Clock::now();
  EXPECT_TRUE(p->Stop());
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_EQ(p->ExitErr().message(), "signal: terminated");
  EXPECT_TRUE(p->Stop());  // a second Stop finds it gone
}

TEST_F(Scripted, StopFromSeveralThreads) {
  auto p = start("exec sleep 30");
  ASSERT_TRUE(p);
  std::this_thread::sleep_for(100ms);
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; i++) ts.emplace_back([&] { ok += bool(p->Stop()); });
  for (auto& th : ts) th.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_TRUE(p->Exited());
}

TEST_F(Scripted, DetachedOrTiedToTheStartingThread) {
  // Detached: the core leads a session of its own.
  auto p = start("set -- $(cat /proc/$$/stat); echo $1 $6");
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Done().wait(5s));
  std::string out = readText(log);
  std::string pid = out.substr(0, out.find(' '));
  EXPECT_EQ(out, pid + " " + pid + "\n");
  EXPECT_EQ(pid, std::to_string(p->Pid()));

  // Not detached: the core gets SIGTERM when the thread that started it ends.
  std::unique_ptr<Process> tied;
  std::thread starter([&] { tied = start("exec sleep 30", false); });
  starter.join();
  ASSERT_TRUE(tied);
  ASSERT_TRUE(tied->Done().wait(5s));
  EXPECT_EQ(tied->ExitErr().message(), "signal: terminated");
}

TEST_F(Scripted, WaitHealthyEndings) {
  int port = testing::freePort();
  EXPECT_EQ(waitHealthyOn(port, Context::Background(), 0, "s", nullptr).error().message(), "invalid core pid");

  // The core exits while it is awaited.
  auto p = start("sleep 0.2; exit 1");
  ASSERT_TRUE(p);
  auto t0 = Clock::now();
  auto r = waitHealthyOn(port, Context::Background().WithTimeout(10s), p->Pid(), "s", &p->Done());
  EXPECT_EQ(r.error().message(), "core exited prematurely");
  EXPECT_LT(Clock::now() - t0, 2s);

  // Never listens: the deadline ends the wait; one already past ends it at once.
  auto q = start("exec sleep 30");
  ASSERT_TRUE(q);
  t0 = Clock::now();
  r = waitHealthyOn(port, Context::Background().WithTimeout(700ms), q->Pid(), "s", &q->Done());
  EXPECT_EQ(r.error().message(), "controller did not become ready in time");
  EXPECT_GE(Clock::now() - t0, 700ms);
  t0 = Clock::now();
  r = waitHealthyOn(port, Context::Background().WithTimeout(-1s), q->Pid(), "s", nullptr);
  EXPECT_EQ(r.error().message(), "controller did not become ready in time");
  EXPECT_LT(Clock::now() - t0, 100ms);

  // Someone else listens on the port: that ends the wait at the first tick,
  // and at the deadline too.
  test::Listener other("127.0.0.1");
  ASSERT_GE(other.fd, 0);
  t0 = Clock::now();
  r = waitHealthyOn(other.port, Context::Background().WithTimeout(5s), q->Pid(), "s", nullptr);
  EXPECT_TRUE(is(r.error(), errControllerHeld));
  EXPECT_GE(Clock::now() - t0, 300ms);
  EXPECT_LT(Clock::now() - t0, 1s);
  r = waitHealthyOn(other.port, Context::Background().WithTimeout(-1s), q->Pid(), "s", nullptr);
  EXPECT_TRUE(is(r.error(), errControllerHeld));
  EXPECT_TRUE(controllerHeldByOtherOn(other.port).error().is(errControllerHeld));
  EXPECT_TRUE(controllerHeldByOtherOn(testing::freePort()));
  EXPECT_TRUE(q->Stop());
}

TEST_F(Scripted, CapLog) {
  struct Case {
    const char* name;
    int size;
    int64_t limit;
    int want;
  };
  for (const Case& c : {Case{"over the limit", 101, 100, 0}, Case{"at the limit", 100, 100, 100},
                        Case{"under", 10, 100, 10}}) {
    t.put("cap.log", std::string(size_t(c.size), 'x'));
    CapLog(t.file("cap.log"), c.limit);
    EXPECT_EQ(readText(t.file("cap.log")).size(), size_t(c.want)) << c.name;
  }
  CapLog(t.file("missing.log"), 0);
  EXPECT_FALSE(isFile(t.file("missing.log")));

  // A writer in append mode goes on at the new end: no hole of zeros.
  auto p = start("i=0; while [ $i -lt 40 ]; do echo line$i; i=$((i+1)); sleep 0.02; done");
  ASSERT_TRUE(p);
  std::this_thread::sleep_for(300ms);
  CapLog(log, 10);
  ASSERT_TRUE(p->Done().wait(5s));
  std::string rest = readText(log);
  EXPECT_FALSE(rest.empty());
  EXPECT_EQ(rest.find('\0'), std::string::npos);
  EXPECT_EQ(rest.rfind("line39\n"), rest.size() - 7);
}

// A link under the log's name (to a file of the user's, say) is neither
// emptied by a start nor by the cap; a FIFO there fails the start at once.
TEST_F(Scripted, TheLogIsNeverALinkOrAFifo) {
  const std::string victim = t.put("victim", std::string(500, 'v'));
  ASSERT_EQ(::symlink(victim.c_str(), log.c_str()), 0);
  auto p = Start(core("true"), data, t.file("runtime.yaml"), log, true);
  EXPECT_FALSE(p);
  CapLog(log, 10);
  EXPECT_EQ(readText(victim).size(), 500u);
  ::unlink(log.c_str());
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  auto t0 = Clock::now();
  auto q = Start(core("true"), data, t.file("runtime.yaml"), log, true);
  EXPECT_FALSE(q);
  EXPECT_LT(Clock::now() - t0, 2s);
}

}  // namespace
}  // namespace zol::core
