/*
 * Starts a program on a pseudo-terminal and plays its user. Output gathers in one transcript,
 * filled only by readSome, which expect and wait call until their deadline or the end of output.
 * expect moves a cursor through that transcript, so successive calls must follow the order of the
 * prompts. wait reaps the child, after which the destructor has only the descriptor to close.
 */
#include "terminal.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace zol::e2e {

Pty::Pty(const std::vector<std::string>& args, const RunOpts& o) {
  std::vector<std::string> envs = runEnv(o);
  std::string prog = o.program.empty() ? ZOL_CLI_BIN : o.program;
  std::vector<std::string> argv{prog};
  argv.insert(argv.end(), args.begin(), args.end());
  winsize ws{24, 120, 0, 0};
  pid_ = ::forkpty(&fd_, nullptr, nullptr, &ws);
  if (pid_ == 0) {
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : envs) ev.push_back(e.data());
    ev.push_back(nullptr);
    ::execve(av[0], av.data(), ev.data());
    ::_exit(127);
  }
}

Pty::~Pty() {
  // After wait the pid is -1, so a number the system may have reused is not killed.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (fd_ >= 0) ::close(fd_);
}

bool Pty::readSome(int timeoutMs) {
  if (eof_ || fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return false;
  char buf[4096];
  ssize_t n = ::read(fd_, buf, sizeof buf);
  if (n <= 0) {
    // An interrupted read is not the end; the caller may try again.
    if (n < 0 && errno == EINTR) return true;
    eof_ = true;  // EIO once the child has closed the terminal
    return false;
  }
  out_.append(buf, size_t(n));
  return true;
}

bool Pty::expect(const std::string& text, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    // Searching the transcript, not the latest chunk, finds text split across reads. A 6-character
    // match at 10 leaves the cursor at 16.
    if (auto at = out_.find(text, cursor_); at != std::string::npos) {
      cursor_ = at + text.size();
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || eof_) return false;
    readSome(int(left.count()));
  }
}

bool Pty::waitEchoOff(int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    termios t{};
    if (::tcgetattr(fd_, &t) == 0 && !(t.c_lflag & ECHO)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void Pty::send(const std::string& line) {
  std::string s = line + "\n";
  (void)!::write(fd_, s.data(), s.size());
}

int Pty::wait(int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Output is drained before waitpid, since a child blocked on a full terminal would never exit.
  while (!eof_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    readSome(int(left.count()));
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  // A child killed by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace zol::e2e
