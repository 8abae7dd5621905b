/*
 * Starts child processes with a controlled environment and collects what they write, through pipes
 * for a call that blocks or through a file for a process left running. Both ways build the
 * environment with the same merge and exec the given program, or ZOL_CLI_BIN when none is set. A
 * background caller gets the pid, polls the output file for text and has to reap the child itself.
 */
#include "run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace zol::e2e {

// Removals come before additions, so a name in both o.unset and o.env ends up set. Only the first
// '=' splits an entry: "A=b=c" gives A the value "b=c".
std::vector<std::string> runEnv(const RunOpts& o) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; e++) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& u : o.unset) env.erase(u);
  for (const auto& [k, v] : o.env) env[k] = v;
  std::vector<std::string> envs;
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  return envs;
}

Outcome run(const std::vector<std::string>& args, const RunOpts& o) {
  std::vector<std::string> envs = runEnv(o);

  std::string prog = o.program.empty() ? ZOL_CLI_BIN : o.program;
  std::vector<std::string> argv{prog};
  argv.insert(argv.end(), args.begin(), args.end());

  int in[2], out[2], err[2];
  // Close-on-exec drops the child's spare pipe ends, while the dup2 copies on 0 to 2 survive.
  // Otherwise the child would hold the write end of its own input and never see it end.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : envs) ev.push_back(e.data());
    ev.push_back(nullptr);
    ::execve(av[0], av.data(), ev.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Feed standard input, then read both outputs until they close.
  signal(SIGPIPE, SIG_IGN);
  if (!o.stdinData.empty()) (void)!::write(in[1], o.stdinData.data(), o.stdinData.size());
  ::close(in[1]);
  Outcome r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.timeoutMs);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    // A timeout or an interrupted poll goes back to the deadline check, which decides whether to
    // kill.
    if (::poll(fds, 2, int(left.count())) <= 0) continue;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[8192];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so one finished stream drops out while the other is
        // still read.
        fds[i].fd = -1;
        open--;
      } else {
        (i == 0 ? r.out : r.err).append(buf, size_t(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  r.peakRssKiB = ru.ru_maxrss;
  // Exit 3 gives 3, death by SIGKILL gives 128 + 9 = 137, and a failed exec gives 127.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

pid_t spawn(const std::vector<std::string>& args, const RunOpts& o, const std::string& out) {
  std::vector<std::string> envs = runEnv(o);
  std::vector<std::string> argv{o.program.empty() ? ZOL_CLI_BIN : o.program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : envs) ev.push_back(e.data());
  ev.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child creates the file, so it may not exist yet when spawn returns. Both outputs share
    // this one open file and its offset, so neither overwrites the other.
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int null = ::open("/dev/null", O_RDONLY);
    if (fd < 0 || null < 0) ::_exit(127);
    ::dup2(null, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execve(av[0], av.data(), ev.data());
    ::_exit(127);
  }
  return pid;
}

// The whole file is read again each round, so text that arrives in pieces is still found. A
// missing file reads as empty and just means more waiting.
bool waitForText(const std::string& path, const std::string& text, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (readFile(path).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// "find library=libc.so.6 [0]; searching" yields "libc.so.6". Repeated lookups stay in the list,
// in trace order.
std::vector<std::string> loadedLibraries(const std::string& trace) {
  std::vector<std::string> libs;
  const std::string key = "find library=";
  for (size_t at = trace.find(key); at != std::string::npos; at = trace.find(key, at + 1)) {
    size_t b = at + key.size();
    size_t e = trace.find_first_of(" ;\n", b);
    libs.push_back(trace.substr(b, e == std::string::npos ? std::string::npos : e - b));
  }
  return libs;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& data, int mode) {
  {
    // The inner scope closes the stream, so the data is written out before the mode changes. chmod
    // also applies to an existing file and ignores the umask.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
  }
  ::chmod(path.c_str(), mode_t(mode));
}

}  // namespace zol::e2e
