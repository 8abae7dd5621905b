// Processes known only by pid (a later invocation reading a pid file):
// whose they are, whether they live, and stopping them.
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <map>
#include <optional>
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

namespace {

// The process runs as this user: /proc/PID belongs to its effective user.
bool ownUser(pid_t pid) {
  struct stat st;
  return ::stat(sprintf("/proc/%d", pid).c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

// The file the process runs, as /proc names it (a replaced binary keeps
// its old path with " (deleted)" after it); "" when it cannot be told.
std::string exePath(pid_t pid) {
  char buf[4096];
  ssize_t n = ::readlink(sprintf("/proc/%d/exe", pid).c_str(), buf, sizeof buf);
  if (n <= 0 || size_t(n) == sizeof buf) return "";
  std::string_view s(buf, size_t(n));
  constexpr std::string_view deleted = " (deleted)";
  if (s.ends_with(deleted)) s.remove_suffix(deleted.size());
  return std::string(s);
}

std::string_view baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool sameInode(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// A path as the process pid sees it: a relative one from its working directory.
std::string seenBy(pid_t pid, const std::string& path) {
  return path.starts_with('/') ? path : sprintf("/proc/%d/cwd/%s", pid, path);
}

// dir, as pid gave it, is dataDir however either is spelled (a symbolic
// link and its target are the same directory).
bool sameDataDir(pid_t pid, const std::string& dir, const std::string& dataDir) {
  if (dir.empty()) return false;
  if (dir == dataDir) return true;
  struct stat sa, sb;
  return ::stat(seenBy(pid, dir).c_str(), &sa) == 0 && ::stat(dataDir.c_str(), &sb) == 0 && S_ISDIR(sa.st_mode) &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The process runs the core: its executable's name is the core's, or it is
// the very file its first word names with the command line Start gives
// ("CORE -d DIR -f CONFIG"), which is how a core given by --core looks.
// Words after the first never make a core: `tail -f DIR/mihomo.log` or
// `unzip mihomo.zip -d DIR` name the core only as an argument.
bool runsCore(pid_t pid, const std::vector<std::string>& args) {
  std::string exe = exePath(pid);
  if (exe.empty()) return false;
  if (baseName(exe) == "mihomo") return true;
  return args.size() == 5 && args[1] == "-d" && args[3] == "-f" && !args[0].empty() &&
         sameInode(seenBy(pid, args[0]), sprintf("/proc/%d/exe", pid));
}

// The value of the last "-d" of a command line, or none.
std::optional<std::string> coreDirArg(const std::vector<std::string>& args) {
  std::optional<std::string> dir;
  for (size_t i = 1; i + 1 < args.size(); i++) {
    if (args[i] == "-d") dir = args[++i];
  }
  return dir;
}

// The data directory a run of the client uses, as its command line and
// environment give it: the last --data-dir, else ZOL_DATA_DIR, else the
// default of its user (this one); none unless the first word that is not a
// flag (or a flag's value) is word.
std::optional<std::string> clientDataDir(pid_t pid, const std::vector<std::string>& args, std::string_view word) {
  // The global flags that take a value (before the command word only these
  // are accepted; after it the command's own flags come too, whose values
  // never start a data directory flag of their own).
  auto takesValue = [](std::string_view name) { return name == "data-dir" || name == "core"; };
  std::optional<std::string> flagDir;
  bool sawWord = false;
  for (size_t i = 1; i < args.size(); i++) {
    std::string_view a = args[i];
    if (a == "--") {
      // Every word after it is positional.
      sawWord = sawWord || (i + 1 < args.size() && args[i + 1] == word);
      break;
    }
    if (a.size() > 1 && a[0] == '-') {
      std::string_view name = a.substr(a[1] == '-' ? 2 : 1);
      std::optional<std::string_view> value;
      if (size_t eq = name.find('='); eq != std::string_view::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      } else if (takesValue(name) && i + 1 < args.size()) {
        value = args[++i];
      }
      if (name == "data-dir" && value) flagDir = std::string(*value);
      continue;
    }
    if (!sawWord) {
      if (a != word) return std::nullopt;
      sawWord = true;
    }
  }
  if (!sawWord) return std::nullopt;
  if (flagDir && !trimSpace(*flagDir).empty()) return flagDir;
  // Its environment: readable for a process of our own user.
  std::string env;
  (void)readFile(sprintf("/proc/%d/environ", pid), env);
  std::map<std::string, std::string, std::less<>> vars;
  for (size_t at = 0; at < env.size();) {
    size_t end = env.find('\0', at);
    if (end == std::string::npos) end = env.size();
    std::string_view kv(env.data() + at, end - at);
    if (size_t eq = kv.find('='); eq != std::string_view::npos)
      vars.insert_or_assign(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    at = end + 1;
  }
  auto var = [&](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string_view() : trimSpace(it->second);
  };
  if (auto v = var(brand::Env("DATA_DIR")); !v.empty()) return std::string(v);
  std::string shortName(brand::ShortName);
  if (::geteuid() == 0) return "/etc/" + shortName;
  if (auto v = var("XDG_CONFIG_HOME"); !v.empty()) return std::string(v) + "/" + shortName;
  if (auto v = var("HOME"); !v.empty()) return std::string(v) + "/.config/" + shortName;
  return "./." + shortName;
}

}  // namespace

bool Owned(pid_t pid, const std::string& dataDir) {
  if (pid <= 0 || pid == ::getpid()) return false;
  // The command line first: it rules out nearly every process with one read.
  auto args = cmdlineArgs(pid);
  auto dir = coreDirArg(args);
  return dir && ownUser(pid) && runsCore(pid, args) && sameDataDir(pid, *dir, dataDir);
}

bool DaemonOwned(pid_t pid, const std::string& dataDir) {
  if (pid <= 0 || pid == ::getpid()) return false;
  auto args = cmdlineArgs(pid);
  if (args.size() < 2 || !ownUser(pid)) return false;
  // The client itself: its executable's name, or the very file this one runs.
  std::string exe = exePath(pid);
  if (exe.empty() || (baseName(exe) != brand::CLIName && !sameInode(sprintf("/proc/%d/exe", pid), "/proc/self/exe")))
    return false;
  auto dir = clientDataDir(pid, args, "daemon");
  return dir && sameDataDir(pid, *dir, dataDir);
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

bool MixedPortOurs(const store::Store& st) {
  pid_t pid = ReadPid(st.Path(CorePidFile));
  return pid > 0 && Alive(pid) && Owned(pid, st.Dir) && listenerOwnedBy(pid, brand::MixedPort());
}

}  // namespace zol::core
