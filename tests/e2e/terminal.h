// Runs the built zol-cli on a pseudo-terminal, so that prompts, the no-echo
// password read and "is standard input a terminal" behave as for a user.
// Standard output and standard error both arrive on the terminal.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "run.h"

namespace zol::e2e {

class Pty {
 public:
  Pty(const std::vector<std::string>& args, const RunOpts& o);
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // Waits until text appears after the previous match; false on time-out or
  // end of output. The transcript keeps everything.
  bool expect(const std::string& text, int timeoutMs = 15000);
  // Waits until the terminal's echo is off (a password is being read).
  bool waitEchoOff(int timeoutMs = 15000);
  void send(const std::string& line);  // the line and a newline
  // Reads to the end and returns the exit code (128 + signal; -1 on time-out).
  int wait(int timeoutMs = 15000);
  const std::string& transcript() const { return out_; }

 private:
  bool readSome(int timeoutMs);
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string out_;
  size_t cursor_ = 0;
  bool eof_ = false;
};

}  // namespace zol::e2e
