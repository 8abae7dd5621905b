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
// Threads of this process.
int threadCount();
// A free loopback TCP port (bound and released; good enough for tests).
int freePort();

}  // namespace zol::testing
