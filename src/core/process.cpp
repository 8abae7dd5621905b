// The core as a child process: start, the waiting thread, stop, log cap and
// the health checks against its controller.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/exec.h"
#include "base/loophttp.h"
#include "brand/brand.h"
#include "core/internal.h"

namespace zol::core {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// The controller port read from the build setting itself: this value is made
// while the program initialises, when brand's own parsed copy may not be
// ready yet. (A bad setting stops the program during start-up anyway.)
int controllerPortAtInit() {
  auto p = brand::ParsePort("ControllerPortS", brand::ControllerPortS);
  return p ? *p : 0;
}

}  // namespace

const Error errControllerHeld = Error::Sentinel(sprintf(
    "controller port %d is held by another process (stop it, or kill a stale mihomo)", controllerPortAtInit()));

namespace {
constexpr auto kProbeTimeout = milliseconds(1500);
constexpr auto kHealthTick = milliseconds(300);
constexpr auto kStopTermWait = milliseconds(3000);
constexpr auto kStopKillWait = milliseconds(2000);
}  // namespace

// ---- DoneSignal: a pipe whose write end is closed once.

DoneSignal::DoneSignal() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) == 0) {
    rd_ = p[0];
    wr_ = p[1];
  }
}

DoneSignal::~DoneSignal() {
  if (rd_ >= 0) ::close(rd_);
  close();
}

void DoneSignal::close() {
  std::call_once(once_, [this] {
    if (wr_ >= 0) ::close(wr_);
  });
}

bool DoneSignal::wait(milliseconds d) const {
  auto deadline = Clock::now() + d;
  while (true) {
    auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
    pollfd p{rd_, POLLIN, 0};
    int r = ::poll(&p, 1, int(std::max<long long>(left, 0)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
    if (Clock::now() >= deadline) return false;
  }
}

bool DoneSignal::closed() const {
  pollfd p{rd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// ---- Process

struct Process::State {
  pid_t pid = 0;
  DoneSignal done;
  std::mutex mu;       // guards exitErr, exited and reaped
  Error exitErr;
  bool exited = false;
  bool reaped = false;  // once set, the pid may belong to someone else: no more signals

  void signal(int sig) {
    std::lock_guard lk(mu);
    if (!reaped) ::kill(pid, sig);
  }
};

Process::Process(std::shared_ptr<State> s) : s_(std::move(s)) {}

Process::~Process() {
  if (!waiter_.joinable()) return;
  // The waiting thread lives as long as the child; a detached core outlives us.
  if (Exited()) {
    waiter_.join();
  } else {
    waiter_.detach();
  }
}

pid_t Process::Pid() const { return s_ ? s_->pid : 0; }
const DoneSignal& Process::Done() const { return s_->done; }

bool Process::Exited() const {
  std::lock_guard lk(s_->mu);
  return s_->exited;
}

Error Process::ExitErr() const {
  std::lock_guard lk(s_->mu);
  return s_->exitErr;
}

Result<void> Process::Stop() {
  if (!s_ || s_->pid <= 0) return {};
  std::lock_guard lk(stopMu_);
  if (Exited()) return {};
  s_->signal(SIGTERM);
  if (s_->done.wait(kStopTermWait)) return {};
  s_->signal(SIGKILL);
  if (!s_->done.wait(kStopKillWait)) return failf("core did not exit after kill");
  return {};
}

Result<std::unique_ptr<Process>> Start(const std::string& corePath, const std::string& dataDir,
                                       const std::string& configPath, const std::string& logPath, bool detach) {
  // The log is a file of the data directory: a link planted under its name
  // is not followed (it would empty the file it names), and a FIFO or
  // device is refused without waiting.
  int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (log < 0) {
    return failf("open core log: %w", Error::New(sprintf("open %s: %s", logPath, errnoText(errno))));
  }
  if (struct stat sb; ::fstat(log, &sb) != 0 || !S_ISREG(sb.st_mode) || ::ftruncate(log, 0) != 0) {
    ::close(log);
    return failf("open core log: %w", Error::New(sprintf("%s is not a regular file", logPath)));
  }
  ::fcntl(log, F_SETFL, O_APPEND);
  SpawnOpts o;
  o.argv = {corePath, "-d", dataDir, "-f", configPath};
  o.dir = dataDir;
  o.stdoutFd = log;
  o.stderrFd = log;
  // A soft memory limit for the Go runtime on small machines, unless the
  // user gave one (which the core then inherits).
  if (const char* user = std::getenv("GOMEMLIMIT"); !user) {
    MemLimit m = CoreMemLimit(nullptr);
    if (!m.value.empty()) o.addEnv.push_back("GOMEMLIMIT=" + m.value);
  }
  if (detach) {
    o.newSession = true;
  } else {
    o.parentDeathSignal = SIGTERM;
  }
  auto pid = spawn(o);
  ::close(log);  // the child keeps its own copy
  if (!pid) return failf("start core: %w", pid.error());

  auto st = std::make_shared<Process::State>();
  st->pid = *pid;
  std::unique_ptr<Process> p(new Process(st));
  p->waiter_ = std::thread([st] {
    // Wait without reaping first: until the reap below the pid cannot be
    // reused, so Stop never signals a stranger.
    siginfo_t info{};
    while (::waitid(P_PID, id_t(st->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    int status = 0;
    {
      std::lock_guard lk(st->mu);
      while (::waitpid(st->pid, &status, 0) < 0 && errno == EINTR) {
      }
      st->reaped = true;
      std::string text = waitStatusText(status);
      st->exitErr = text.empty() ? Error() : Error::New(text);
      st->exited = true;
    }
    st->done.close();
  });
  return p;
}

// ---- log, health

void CapLog(const std::string& path, int64_t limit) {
  // Only the regular file itself, never what a link in its place names.
  int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > limit) {
    while (::ftruncate(fd, 0) != 0 && errno == EINTR) {
    }
  }
  ::close(fd);
}

bool probeOn(int port, const std::string& secret) {
  loophttp::Request req;
  req.target = "/version";
  req.headers.emplace_back("Authorization", "Bearer " + secret);
  auto r = loophttp::Do(Context::Background(), port, req, kProbeTimeout, 1 << 20);
  return r && r->status == 200;
}

bool probe(const std::string& secret) { return probeOn(brand::ControllerPort(), secret); }

bool healthyOn(int port, pid_t pid, const std::string& secret) {
  return pid > 0 && !secret.empty() && listenerOwnedBy(pid, port) && probeOn(port, secret);
}

bool Healthy(pid_t pid, const std::string& secret) { return healthyOn(brand::ControllerPort(), pid, secret); }

Result<void> waitHealthyOn(int port, const Context& ctx, pid_t pid, const std::string& secret,
                           const DoneSignal* exited, const std::function<void(std::chrono::milliseconds)>& waiting) {
  if (pid < 1) return failf("invalid core pid");
  const auto started = Clock::now();
  auto nextTick = started + kHealthTick;
  while (true) {
    if (exited && exited->closed()) return failf("core exited prematurely");
    if (ctx.Done()) {
      if (portHeldByOther(pid, port)) return fail(errControllerHeld);
      return failf("controller did not become ready in time");
    }
    auto now = Clock::now();
    if (now >= nextTick) {
      // Missed ticks are dropped, as a ticker does.
      nextTick += kHealthTick;
      if (nextTick <= now) nextTick = now + kHealthTick;
      if (listenerOwnedBy(pid, port)) {
        if (probeOn(port, secret)) return {};
      } else if (portHeldByOther(pid, port)) {
        return fail(errControllerHeld);
      }
      if (waiting) waiting(std::chrono::duration_cast<milliseconds>(Clock::now() - started));
      continue;
    }
    // Sleep to the next tick, the exit or the deadline; short slices notice a cancel.
    auto wake = nextTick;
    if (auto d = ctx.Deadline(); d && *d < wake) wake = *d;
    auto left = std::chrono::duration_cast<milliseconds>(wake - now).count() + 1;
    int ms = int(std::min<long long>(left, 50));
    if (exited) {
      pollfd p{exited->fd(), POLLIN, 0};
      ::poll(&p, 1, ms);
    } else {
      ::poll(nullptr, 0, ms);
    }
  }
}

Result<void> WaitHealthy(const Context& ctx, pid_t pid, const std::string& secret, const DoneSignal* exited,
                         const std::function<void(std::chrono::milliseconds)>& waiting) {
  return waitHealthyOn(brand::ControllerPort(), ctx, pid, secret, exited, waiting);
}

}  // namespace zol::core
