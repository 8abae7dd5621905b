/*
 * Exercises program lookup, process start and the text made from a wait status, using real shells
 * and scratch directories. runScript starts a script with its stdout on a pipe, reads to the end
 * and reaps the child, so tests can compare what the child saw of its own state. Tests that change
 * the environment, the signal state or the working directory do so for the whole process.
 */
#include "base/exec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tempdir.h"

namespace zol {
namespace {

using zol::testing::TempDir;

// Runs a shell script through spawn and returns what it printed.
std::string runScript(const std::string& script, SpawnOpts o = {}) {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // The options arrive by value, so argv and stdoutFd can be overwritten here without changing the
  // caller's copy.
  o.argv = {"/bin/sh", "-c", script};
  o.stdoutFd = p[1];
  auto pid = spawn(o);
  ::close(p[1]);
  // The parent's write end has to be closed before the loop: read reports the end only when no
  // writer is left, so a copy still open here would block it forever.
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  ::close(p[0]);
  EXPECT_TRUE(pid) << pid.error().message();
  // Reaping waits until the pipe is drained, because a script that fills the pipe cannot exit
  // before someone reads it.
  if (pid) ::waitpid(*pid, nullptr, 0);
  return out;
}

TEST(LookPath, SkipsRelativeEntriesAndNonExecutables) {
  TempDir a, b;
  a.put("tool", "#!/bin/sh\n", 0644);   // not executable
  ::mkdir((a.path + "/dir").c_str(), 0755);
  std::string want = b.put("tool", "#!/bin/sh\n", 0755);
  b.put("dir", "#!/bin/sh\n", 0755);
  std::string old = std::getenv("PATH");
  ::setenv("PATH", (".:" + a.path + "::" + b.path).c_str(), 1);
  ::chdir(b.path.c_str());
  // The working directory is b, so "." or the empty entry would find tool there under a relative
  // name.
  EXPECT_EQ(lookPath("tool").value_or("?"), want);
  // In a, "dir" is a directory whose mode has the execute bits set, yet it must not count as a
  // program.
  EXPECT_EQ(lookPath("dir").value_or("?"), b.path + "/dir");
  ::setenv("PATH", ".", 1);
  // The result is kept while PATH is put back and b is left, since a failing ASSERT returns at
  // once and would skip both.
  auto r = lookPath("tool");
  ::setenv("PATH", old.c_str(), 1);
  ::chdir("/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exec: \"tool\": executable file not found in $PATH");
}

TEST(Spawn, ChildGetsOnlyWhatItIsGiven) {
  TempDir d;
  // A descriptor without close-on-exec must not reach the child.
  int leaky = ::open("/dev/null", O_RDONLY);
  // A blocked and an ignored SIGTERM must not reach it either.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &set, &old);
  struct sigaction ign {}, prev {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ign, &prev);

  SpawnOpts o;
  o.dir = d.path;
  std::string out = runScript(
      "pwd; ls /proc/self/fd | wc -l; grep -E '^(SigBlk|SigIgn)' /proc/self/status; read x || echo eof", o);
  ::sigaction(SIGTERM, &prev, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leaky);
  // fds 0, 1, 2 and the one ls itself opens to read the directory
  EXPECT_EQ(out, d.path + "\n4\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\neof\n");
}

TEST(Spawn, FailuresAreReportedAndReaped) {
  TempDir d;
  SpawnOpts o;
  o.argv = {d.path + "/missing"};
  auto r = spawn(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "fork/exec " + d.path + "/missing: no such file or directory");
  o.argv = {d.put("noexec", "#!/bin/sh\n", 0644)};
  r = spawn(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "fork/exec " + d.path + "/noexec: permission denied");
  o.argv = {"/bin/true"};
  o.dir = d.path + "/nodir";
  r = spawn(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "chdir " + d.path + "/nodir: no such file or directory");
  // Nothing is left to reap.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  // ECHILD means this process has no children at all; a failed spawn that left a zombie would make
  // waitpid return its pid.
  EXPECT_EQ(errno, ECHILD);
}

TEST(Spawn, NewSessionAndWaitTexts) {
  SpawnOpts o;
  o.newSession = true;
  // Fields 1 and 6 of the stat line: pid and session id.
  std::string out = runScript("set -- $(cat /proc/$$/stat); echo $1 $6", o);
  // A session leader's session id equals its own pid, so both fields must be the same number.
  std::string pid = out.substr(0, out.find(' '));
  EXPECT_EQ(out, pid + " " + pid + "\n");

  struct Case {
    const char* script;
    std::string want;
  };
  for (const Case& c : {Case{"exit 0", ""}, Case{"exit 3", "exit status 3"}, Case{"kill -TERM $$", "signal: terminated"},
                        Case{"kill -KILL $$", "signal: killed"}}) {
    SpawnOpts s;
    s.argv = {"/bin/sh", "-c", c.script};
    auto pid = spawn(s);
    ASSERT_TRUE(pid);
    int status;
    ::waitpid(*pid, &status, 0);
    EXPECT_EQ(waitStatusText(status), c.want) << c.script;
  }
}

}  // namespace
}  // namespace zol
