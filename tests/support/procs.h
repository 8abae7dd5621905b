// Process checks for tests that start real programs.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zol::testing {

// Children of this process that have exited but were never reaped.
std::vector<pid_t> zombieChildren();
// Children of this process, alive or not.
std::vector<pid_t> childProcesses();
// The process runs, and is not a zombie left for the test to reap.
bool alive(pid_t pid);
// Threads of this process.
int threadCount();
// A free loopback TCP port (bound and released; good enough for tests).
int freePort();

}  // namespace zol::testing
