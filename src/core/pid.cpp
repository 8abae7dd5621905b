// Processes known only by pid (a later invocation reading a pid file):
// whose they are, whether they live, and stopping them.
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <thread>

#include "base/file.h"
#include "base/strings.h"
#include "brand/brand.h"
#include "core/internal.h"
#include "store/store.h"

namespace zol::core {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr auto kGonePoll = milliseconds(100);
constexpr auto kTermWait = milliseconds(3000);
constexpr auto kKillWait = milliseconds(2000);
// A pid file holds a decimal pid and a newline.
constexpr size_t kPidCap = 4096;

bool readFile(const std::string& path, std::string& out) { return readWholeFile(path, out); }

// A process that has exited but was not reaped by its parent still answers
// signal 0; its state in /proc says it is a zombie.
bool zombie(pid_t pid) {
  std::string stat;
  if (!readFile(sprintf("/proc/%d/stat", pid), stat)) return false;
  // "pid (comm) S ...": comm may hold anything, so look after its last ")".
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace

pid_t ReadPid(const std::string& path) {
  // A pid file is a record of the data directory, read as every record is:
  // a FIFO, a device or a huge file under its name is no pid.
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  auto text = store::ReadRecord(dir, slash == std::string::npos ? path : path.substr(slash + 1), kPidCap);
  if (!text) return 0;
  std::string_view s = trimSpace(*text);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v <= 0 || v > INT_MAX) return 0;
  return pid_t(v);
}

std::string cmdline(pid_t pid) {
  std::string text;
  if (!readFile(sprintf("/proc/%d/cmdline", pid), text)) return "";
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

bool Owned(pid_t pid, const std::string& dataDir) {
  std::string cl = cmdline(pid);
  if (cl.empty()) return listenerOwnedBy(pid, brand::ControllerPort());
  return cl.find("mihomo") != std::string::npos && cl.find(dataDir) != std::string::npos;
}

bool DaemonOwned(pid_t pid, const std::string& dataDir) {
  std::string cl = cmdline(pid);
  return !cl.empty() && cl.find(" daemon") != std::string::npos && cl.find(dataDir) != std::string::npos;
}

bool Alive(pid_t pid) {
  if (pid < 1) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  return !zombie(pid);
}

bool waitGone(pid_t pid, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (!Alive(pid)) return true;
    std::this_thread::sleep_for(kGonePoll);
  }
  return !Alive(pid);
}

bool TermAndWait(pid_t pid, milliseconds timeout) {
  if (!Alive(pid)) return true;
  ::kill(pid, SIGTERM);
  return waitGone(pid, timeout);
}

Result<void> Terminate(pid_t pid) {
  if (!Alive(pid)) return {};
  ::kill(pid, SIGTERM);
  if (waitGone(pid, kTermWait)) return {};
  ::kill(pid, SIGKILL);
  if (waitGone(pid, kKillWait)) return {};
  return failf("process %d did not exit", pid);
}

Result<void> controllerHeldByOtherOn(int port) {
  if (portHeldByOther(0, port)) return fail(errControllerHeld);
  return {};
}

Result<void> ControllerHeldByOther() { return controllerHeldByOtherOn(brand::ControllerPort()); }

std::string runningSecretOn(int port, const store::Store& st) {
  pid_t pid = ReadPid(st.Path(CorePidFile));
  if (pid <= 0 || !Alive(pid) || !Owned(pid, st.Dir)) return "";
  std::string secret = st.ExistingSecret();
  if (secret.empty() || !healthyOn(port, pid, secret)) return "";
  return secret;
}

std::string RunningSecret(const store::Store& st) { return runningSecretOn(brand::ControllerPort(), st); }

}  // namespace zol::core
