#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/exec.h"
#include "base/strings.h"
#include "proxy/proxy.h"

namespace zol::proxy::kde {

const std::vector<std::string> Keys = {"httpProxy",  "httpsProxy",        "socksProxy",
                                       "NoProxyFor", "ReversedException", "ProxyType"};

const Error ErrNoBus = Error::Sentinel("no session bus");

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kGroup = "Proxy Settings";
// One batch of tool runs; a tool takes milliseconds, a hung one is killed.
constexpr auto kToolDeadline = 5s;
// kioslaverc is a few hundred bytes; more than this is not Plasma's.
constexpr off_t kFileCap = 1 << 20;
// What a tool may print before the rest is dropped.
constexpr size_t kOutputCap = 1 << 20;
// The defaults a read asks for: a key whose reading is the first default is
// read again with the second; only a missing key gives both.
constexpr std::string_view kMissingA = "\x01missing-a\x01";
constexpr std::string_view kMissingB = "\x01missing-b\x01";

std::string baseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// One tool run: its arguments, what it printed and how it ended.
struct Run {
  std::vector<std::string> argv;  // argv[0]: the tool's path
  std::string label;              // "kwriteconfig5 --key ProxyType", for errors
  std::string out, err;
  Result<void> result;
  bool timedOut = false;
};

// Starts every run at once, each in a process group of its own, and waits
// for all of them until the deadline; what is left then is killed, group and
// all, and fails with "timed out". A run fails with its standard error (or
// its exit) when it exits other than cleanly.
void runAll(std::vector<Run>& runs) {
  struct Child {
    pid_t pid = -1;
    int fds[2] = {-1, -1};  // standard output, standard error
    bool reaped = false;
    int status = 0;
  };
  std::vector<Child> kids(runs.size());
  for (size_t i = 0; i < runs.size(); i++) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      runs[i].result = failf("%s: %s", runs[i].label, errnoText(errno));
      continue;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
      runs[i].result = failf("%s: %s", runs[i].label, errnoText(errno));
      ::close(out[0]);
      ::close(out[1]);
      continue;
    }
    SpawnOpts o;
    o.argv = runs[i].argv;
    o.stdoutFd = out[1];
    o.stderrFd = err[1];
    o.newSession = true;
    auto pid = spawn(o);
    ::close(out[1]);
    ::close(err[1]);
    if (!pid) {
      ::close(out[0]);
      ::close(err[0]);
      runs[i].result = failf("%s: %s", runs[i].label, pid.error().message());
      continue;
    }
    kids[i].pid = *pid;
    kids[i].fds[0] = out[0];
    kids[i].fds[1] = err[0];
    for (int fd : kids[i].fds) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }

  const auto deadline = Clock::now() + kToolDeadline;
  Clock::duration pause = 50us;
  char buf[4096];
  while (true) {
    std::vector<pollfd> pfds;
    std::vector<std::pair<size_t, int>> owner;  // run, stream
    bool waiting = false;
    for (size_t i = 0; i < kids.size(); i++) {
      Child& k = kids[i];
      if (k.pid < 0) continue;
      if (!k.reaped && ::waitpid(k.pid, &k.status, WNOHANG) == k.pid) k.reaped = true;
      for (int s = 0; s < 2; s++) {
        if (k.fds[s] < 0) continue;
        pfds.push_back({k.fds[s], POLLIN, 0});
        owner.emplace_back(i, s);
      }
      // A child that exited is done once its pipes are drained; one that
      // closed its pipes is waited for.
      if (!k.reaped || k.fds[0] >= 0 || k.fds[1] >= 0) waiting = true;
    }
    if (!waiting) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) break;
    if (pfds.empty()) {
      // Only exits are awaited: a tool that closed its pipes is gone
      // microseconds later, one that lingers is looked at less often.
      std::this_thread::sleep_for(std::min<Clock::duration>(pause, left));
      pause = std::min<Clock::duration>(pause * 2, 5ms);
      continue;
    }
    int n = ::poll(pfds.data(), pfds.size(), int(left.count()) + 1);
    if (n < 0 && errno != EINTR) break;
    for (size_t j = 0; n > 0 && j < pfds.size(); j++) {
      if (pfds[j].revents == 0) continue;
      auto [i, s] = owner[j];
      std::string& into = s == 0 ? runs[i].out : runs[i].err;
      ssize_t got = ::read(pfds[j].fd, buf, sizeof buf);
      if (got > 0) {
        if (into.size() < kOutputCap) into.append(buf, size_t(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(kids[i].fds[s]);
        kids[i].fds[s] = -1;
      }
    }
  }

  for (size_t i = 0; i < kids.size(); i++) {
    Child& k = kids[i];
    if (k.pid < 0) continue;
    for (int& fd : k.fds)
      if (fd >= 0) ::close(fd), fd = -1;
    if (!k.reaped) {
      ::kill(-k.pid, SIGKILL);
      ::kill(k.pid, SIGKILL);
      while (::waitpid(k.pid, &k.status, 0) < 0 && errno == EINTR) {
      }
      runs[i].result = failf("%s: timed out after %ds", runs[i].label, int(kToolDeadline.count()));
      runs[i].timedOut = true;
      continue;
    }
    std::string text = waitStatusText(k.status);
    if (text.empty()) {
      runs[i].result = {};
      continue;
    }
    std::string_view said = trimSpace(runs[i].err);
    runs[i].result = failf("%s: %s", runs[i].label, said.empty() ? text : std::string(said));
  }
}

Result<void> runOne(Run& r) {
  std::vector<Run> one{std::move(r)};
  runAll(one);
  r = std::move(one[0]);
  return r.result;
}

Run readRun(const Tools& t, const std::string& path, const std::string& key, std::string_view dflt) {
  Run r;
  r.argv = {t.read, "--file", path, "--group", std::string(kGroup), "--key", key, "--default", std::string(dflt)};
  r.label = baseName(t.read) + " --key " + key;
  return r;
}

// The value a read printed: the tool ends it with one newline.
std::string printed(const std::string& out) {
  if (!out.empty() && out.back() == '\n') return out.substr(0, out.size() - 1);
  return out;
}

std::optional<std::string> lookup(const Values& v, const std::string& key) {
  auto it = v.find(key);
  if (it == v.end()) return std::nullopt;
  return it->second;
}

}  // namespace

bool IsPlasma() {
  const char* d = std::getenv("XDG_CURRENT_DESKTOP");
  if (!d) return false;
  for (const std::string& name : splitString(d, ":"))
    if (name == "KDE") return true;
  return false;
}

std::optional<Tools> FindTools() {
  const char* v = std::getenv("KDE_SESSION_VERSION");
  std::vector<std::string> order = v && std::string_view(v) == "6" ? std::vector<std::string>{"6", "5"}
                                                                   : std::vector<std::string>{"5", "6"};
  for (const auto& n : order) {
    auto w = lookPath("kwriteconfig" + n);
    auto r = lookPath("kreadconfig" + n);
    if (w && r) return Tools{*w, *r};
  }
  return std::nullopt;
}

std::string ConfigFile() {
  const char* x = std::getenv("XDG_CONFIG_HOME");
  if (x && x[0] == '/') return std::string(x) + "/kioslaverc";
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.config/kioslaverc";
}

Result<bool> CheckFile(const std::string& path) {
  struct stat sb;
  if (::lstat(path.c_str(), &sb) != 0) {
    if (errno == ENOENT) return false;
    return failf("%s: %s", path, errnoText(errno));
  }
  bool link = S_ISLNK(sb.st_mode);
  if (link && ::stat(path.c_str(), &sb) != 0)
    return failf("%s is a symbolic link to nothing (%s)", path, errnoText(errno));
  const char* via = link ? " (through a symbolic link)" : "";
  if (S_ISFIFO(sb.st_mode)) return failf("%s is a FIFO%s", path, via);
  if (S_ISDIR(sb.st_mode)) return failf("%s is a directory%s", path, via);
  if (!S_ISREG(sb.st_mode)) return failf("%s is not a regular file%s", path, via);
  if (sb.st_size > kFileCap) return failf("%s is larger than 1 MiB%s", path, via);
  return true;
}

Values Ours(std::string_view host, int port) {
  std::string at = std::string(host) + ":" + std::to_string(port);
  return {
      {"httpProxy", "http://" + at},
      {"httpsProxy", "http://" + at},
      {"socksProxy", "socks://" + at},
      {"NoProxyFor", "localhost,127.0.0.0/8,::1"},
      {"ReversedException", "false"},
      {"ProxyType", "1"},
  };
}

Result<Values> Read(const Tools& t, const std::string& path) {
  std::vector<Run> runs;
  for (const auto& k : Keys) runs.push_back(readRun(t, path, k, kMissingA));
  runAll(runs);
  std::vector<Run> again;
  Values v;
  for (auto& r : runs) {
    if (!r.result) return fail(r.result.error());
    const std::string& key = r.argv[6];
    std::string value = printed(r.out);
    if (value == kMissingA) again.push_back(readRun(t, path, key, kMissingB));
    else v[key] = std::move(value);
  }
  if (again.empty()) return v;
  runAll(again);
  for (auto& r : again) {
    if (!r.result) return fail(r.result.error());
    std::string value = printed(r.out);
    if (value != kMissingB) v[r.argv[6]] = std::string(kMissingA);  // the value really is the first default
  }
  return v;
}

bool PointsAt(const Values& now, std::string_view host, int port) {
  Values ours = Ours(host, port);
  return lookup(now, "ProxyType") == "1" && lookup(now, "httpProxy") == ours["httpProxy"];
}

Result<void> Write(const Tools& t, const std::string& path, const std::vector<Change>& changes, bool stopAtFailure) {
  std::vector<std::string> failures;
  for (const auto& [key, value] : changes) {
    Run r;
    r.argv = {t.write, "--file", path, "--group", std::string(kGroup), "--key", key};
    if (value) {
      r.argv.push_back("--");  // a value starting with "-" is still a value
      r.argv.push_back(*value);
    } else {
      r.argv.insert(r.argv.end(), {"--delete", "--", ""});
    }
    r.label = baseName(t.write) + " --key " + key;
    if (auto res = runOne(r); !res) {
      if (stopAtFailure) return res;
      failures.push_back(res.error().message());
      if (r.timedOut) break;  // a tool that hung once hangs again: no deadline per key
    }
  }
  if (!failures.empty()) return failf("%s", joinStrings(failures, "; "));
  return {};
}

namespace {

// Manual mode with our http proxy: Plasma uses what we wrote.
bool usesOurs(const Values& now, const Values& ours) {
  return lookup(now, "ProxyType") == lookup(ours, "ProxyType") && lookup(now, "httpProxy") == lookup(ours, "httpProxy");
}

}  // namespace

Record Take(const Values& now, bool fileExists, const Values& ours, const Record* prev) {
  // Without a record (it was lost) values like ours are ours only while
  // Plasma uses them; else they are the user's own.
  if (prev && prev->empty() && !usesOurs(now, ours)) prev = nullptr;
  Record rec;
  rec.newFile = prev && !prev->empty() ? prev->newFile : !fileExists;
  for (const auto& k : Keys) {
    auto cur = lookup(now, k);
    if (prev && cur && cur == lookup(ours, k)) {
      // Still ours from the earlier start: what was there before that.
      if (auto was = lookup(prev->saved, k)) rec.saved[k] = *was;
      else rec.absent.push_back(k);
    } else if (cur) {
      rec.saved[k] = *cur;
    } else {
      rec.absent.push_back(k);
    }
  }
  return rec;
}

std::vector<Change> GiveBack(const Values& now, const Values& ours, const Record& rec,
                             std::vector<std::string>* changed) {
  std::vector<Change> out;
  if (rec.empty() && !usesOurs(now, ours)) return out;  // nothing known to be ours
  for (const auto& k : Keys) {
    auto cur = lookup(now, k);
    // What the user had; without a record of the key, nothing.
    std::optional<std::string> want = lookup(rec.saved, k);
    if (cur != lookup(ours, k)) {
      if (cur != want && changed) changed->push_back(k);
      continue;
    }
    if (cur != want) out.emplace_back(k, want);
  }
  return out;
}

Result<void> Reload() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  bool bus = addr && addr[0] != '\0';
  if (!bus) {
    const char* rt = std::getenv("XDG_RUNTIME_DIR");
    struct stat sb;
    bus = rt && rt[0] == '/' && ::stat((std::string(rt) + "/bus").c_str(), &sb) == 0 && S_ISSOCK(sb.st_mode);
  }
  if (!bus) return fail(ErrNoBus);
  auto send = lookPath("dbus-send");
  if (!send) return fail(ErrNoBus);
  Run r;
  r.argv = {*send, "--session", "--type=signal", "/KIO/Scheduler", "org.kde.KIO.Scheduler.reparseSlaveConfiguration",
            "string:"};
  r.label = "dbus-send";
  return runOne(r);
}

}  // namespace zol::proxy::kde

