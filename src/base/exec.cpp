/*
 * Finds programs, starts them and puts system error and wait codes into words. spawn prepares its
 * arguments, environment and descriptors before fork, and the child then only rearranges
 * descriptors and process state before exec. A close-on-exec pipe joins the two sides: end of file
 * tells the parent that exec succeeded, while a ChildFailure record tells it which stage failed
 * and why.
 */
#include "base/exec.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/strings.h"

extern char** environ;

namespace zol {

Result<std::string> lookPath(std::string_view name) {
  auto executable = [](const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
  };
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    if (executable(p)) return p;
    return failf("exec: %q: no such executable file", p);
  }
  const char* path = std::getenv("PATH");
  if (path && !name.empty()) {
    for (const std::string& dir : splitString(path, ":")) {
      if (dir.empty() || dir[0] != '/') continue;
      std::string p = dir + "/" + std::string(name);
      if (executable(p)) return p;
    }
  }
  return failf("exec: %q: executable file not found in $PATH", name);
}

namespace {

// What the child reports through the close-on-exec pipe when it fails.
struct ChildFailure {
  int stage;  // 0 exec, 1 chdir
  int err;
};

// Closes lo to hi inclusive; an empty range is a no-op, as when the report pipe sits at 3 and the
// range is 3 to 2. The fallback loop stops below fallbackMax, because walking up to INT_MAX would
// take far too long.
void closeFrom(int lo, int hi, int fallbackMax) {
  if (lo > hi) return;
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, (unsigned)lo, (unsigned)hi, 0u) == 0) return;
#endif
  for (int fd = lo; fd <= hi && fd < fallbackMax; fd++) ::close(fd);
}

}  // namespace

Result<pid_t> spawn(const SpawnOpts& o) {
  if (o.argv.empty()) return failf("fork/exec: no program");
  // Everything the child touches is prepared here: after fork it may only
  // make async-signal-safe calls.
  std::vector<char*> argv;
  // The pointers refer to the strings in o, which must stay unchanged until fork.
  for (const std::string& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char** envp = environ;
  std::vector<char*> env;
  if (!o.addEnv.empty()) {
    for (char** e = environ; e && *e; e++) {
      std::string_view cur(*e);
      bool replaced = false;
      for (const std::string& a : o.addEnv) {
        size_t eq = a.find('=');
        // The comparison includes the "=", so that a name does not match a longer one. Adding
        // "LANG=C" compares five characters: "LANG=de" is dropped, "LANGUAGE=de" stays.
        if (eq != std::string::npos && cur.size() > eq && cur.compare(0, eq + 1, a, 0, eq + 1) == 0) replaced = true;
      }
      if (!replaced) env.push_back(*e);
    }
    for (const std::string& a : o.addEnv) env.push_back(const_cast<char*>(a.c_str()));
    env.push_back(nullptr);
    envp = env.data();
  }

  int devnull = -1;
  if (o.stdinFd < 0 || o.stdoutFd < 0 || o.stderrFd < 0) {
    devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0) return failf("fork/exec %s: open /dev/null: %s", o.argv[0], errnoText(errno));
  }
  int fds[3] = {o.stdinFd < 0 ? devnull : o.stdinFd, o.stdoutFd < 0 ? devnull : o.stdoutFd,
                o.stderrFd < 0 ? devnull : o.stderrFd};
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    if (devnull >= 0) ::close(devnull);
    return failf("fork/exec %s: %s", o.argv[0], errnoText(e));
  }
  // With a standard descriptor closed, the pipe may land on 0-2, where the
  // child's dup2 calls would overwrite it.
  for (int& fd : report) {
    if (fd < 3) {
      int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      ::close(fd);
      fd = high;
    }
  }
  struct rlimit rl {};
  int maxFd = 65536;
  // A soft limit of 1024 gives 1024; an unlimited or larger one leaves the cap at 65536.
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < 65536)
    maxFd = int(rl.rlim_cur);
  const char* dir = o.dir.empty() ? nullptr : o.dir.c_str();
  // Taken before fork, so the child can tell whether it has been handed to another parent.
  pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid == 0) {
    // Must directly follow the failing call, since it reads errno. _exit skips the exit handlers
    // and stdio buffers copied from the parent.
    auto die = [&](int stage) {
      ChildFailure f{stage, errno};
      (void)!::write(report[1], &f, sizeof f);
      ::_exit(127);
    };
    if (o.newSession) ::setsid();
    if (o.parentDeathSignal != 0) {
      ::prctl(PR_SET_PDEATHSIG, o.parentDeathSignal);
      if (::getppid() != parent) ::_exit(1);  // the parent is already gone
    }
    // Move the sources above 2 first, so that one dup2 cannot clobber another's source.
    int moved[3];
    for (int i = 0; i < 3; i++) {
      moved[i] = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
      if (moved[i] < 0) die(0);
    }
    for (int i = 0; i < 3; i++) {
      // dup2 does not copy the close-on-exec flag, so 0-2 survive exec although their sources do
      // not.
      if (::dup2(moved[i], i) < 0) die(0);
    }
    if (dir && ::chdir(dir) != 0) die(1);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // exec resets caught signals by itself but leaves ignored ones ignored, hence the explicit
    // default.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGTERM, SIGINT, SIGPIPE}) ::sigaction(sig, &dfl, nullptr);
    // Only 0-2 and the report pipe (closed by exec) stay open.
    closeFrom(3, report[1] - 1, maxFd);
    // ~0u >> 1 is the largest int, so the range runs to the last possible descriptor.
    closeFrom(report[1] + 1, ~0u >> 1, maxFd);
    ::execve(argv[0], argv.data(), envp);
    die(0);
  }
  // Saved at once, because the close calls below may change errno.
  int forkErr = errno;
  ::close(report[1]);
  if (devnull >= 0) ::close(devnull);
  if (pid < 0) {
    ::close(report[0]);
    return failf("fork/exec %s: %s", o.argv[0], errnoText(forkErr));
  }
  ChildFailure f{};
  // The read waits for exec or a report. It can see end of file because the parent has closed its
  // own write end. The two-int record is smaller than PIPE_BUF, so it arrives whole.
  ssize_t n;
  do {
    n = ::read(report[0], &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n <= 0) return pid;  // the pipe closed on exec: the program runs
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (f.stage == 1) return failf("chdir %s: %s", o.dir, errnoText(f.err));
  return failf("fork/exec %s: %s", o.argv[0], errnoText(f.err));
}

std::string errnoText(int err) {
  std::string reason = std::system_category().message(err);
  // The C library capitalises its texts; an acronym ("EOF") stays as it is.
  if (reason.size() > 1 && reason[0] >= 'A' && reason[0] <= 'Z' && !(reason[1] >= 'A' && reason[1] <= 'Z'))
    reason[0] = char(reason[0] - 'A' + 'a');
  return reason;
}

std::string waitStatusText(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return "";
    // On Linux a raw status of 256 is exit code 1 and reads "exit status 1".
    return sprintf("exit status %d", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = ::strsignal(sig);
    std::string text = name ? toLowerASCII(name) : sprintf("signal %d", sig);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return "signal: " + text;
  }
  return sprintf("wait status %d", status);
}

}  // namespace zol
