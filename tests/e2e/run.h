// Runs the built zol-cli (or another program) as a child process with a
// controlled environment, standard input and a time limit.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "tempdir.h"

namespace zol::e2e {

struct Outcome {
  int code = -1;  // exit code, or 128 + signal
  std::string out, err;
  bool timedOut = false;
  long peakRssKiB = 0;  // the child's peak resident set size
};

struct RunOpts {
  std::map<std::string, std::string> env;  // added to / replacing the inherited environment
  std::vector<std::string> unset;          // removed from the environment
  std::string stdinData;
  int timeoutMs = 20000;
  std::string program;  // default: the zol-cli under test
};

Outcome run(const std::vector<std::string>& args, const RunOpts& o = {});
// The environment a run gets: the inherited one with o.unset removed and o.env applied.
std::vector<std::string> runEnv(const RunOpts& o);

using zol::testing::TempDir;

// Starts a run in the background with both outputs going to the file out;
// the caller waits for the returned child.
pid_t spawn(const std::vector<std::string>& args, const RunOpts& o, const std::string& out);
// Waits until the file holds text; false after timeoutMs.
bool waitForText(const std::string& path, const std::string& text, int timeoutMs = 60000);

std::string readFile(const std::string& path);

// The shared objects the dynamic loader looked for, from an LD_DEBUG=libs trace.
std::vector<std::string> loadedLibraries(const std::string& trace);
void writeFile(const std::string& path, const std::string& data, int mode = 0600);

}  // namespace zol::e2e
