// Child processes without a shell: the PATH lookup, and one fork/exec that
// every module starting a program goes through (the proxy core, gsettings).
// The child gets exactly the descriptors asked for (everything else is
// closed), an empty signal mask and default SIGTERM/SIGINT/SIGPIPE handling,
// so that a parent blocking or ignoring those signals does not pass that on.
// An exec or chdir failure in the child is reported to the caller as an
// error, and the failed child is already reaped.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zol {

// The first executable regular file called name in a PATH directory. Relative
// PATH entries (and the empty entry, meaning the current directory) are
// skipped, so the working directory never decides which program runs.
// A name holding "/" is checked as it stands.
// Fails with `exec: "NAME": executable file not found in $PATH`.
Result<std::string> lookPath(std::string_view name);

struct SpawnOpts {
  std::vector<std::string> argv;  // argv[0] is the program's path; no PATH lookup
  std::string dir;                // working directory; empty: inherited
  int stdinFd = -1;               // -1: the null device
  int stdoutFd = -1;
  int stderrFd = -1;
  bool newSession = false;        // setsid(): the child outlives our session
  int parentDeathSignal = 0;      // sent to the child when the spawning thread ends
  // "NAME=VALUE" entries the child gets beside the inherited environment
  // (replacing a variable of the same name).
  std::vector<std::string> addEnv;
};

// Starts the child and returns its pid; the caller waits for it.
// Fails with "fork/exec PATH: REASON" or "chdir DIR: REASON".
Result<pid_t> spawn(const SpawnOpts& o);

// The system's text for an errno value, lower-cased as our messages are
// ("no such file or directory").
std::string errnoText(int err);

// The text of a wait status as the exit error describes it: "exit status 1",
// "signal: killed", "signal: terminated"; empty for a clean exit.
std::string waitStatusText(int status);

}  // namespace zol
