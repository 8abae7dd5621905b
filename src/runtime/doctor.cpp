// The checks of `doctor` (doctor.h).
#include "runtime/doctor.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <set>

#include "base/exec.h"
#include "base/file.h"
#include "base/format.h"
#include "base/http.h"
#include "base/strings.h"
#include "base/truststore.h"
#include "brand/brand.h"
#include "core/core.h"
#include "proxy/proxy.h"
#include "runtime/runtime.h"

namespace zol::runtime {

using namespace std::chrono_literals;

namespace {

// Profiles older than this are worth a refresh.
constexpr time_t kProfileStale = 7 * 24 * 3600;
// Files that hold secrets (encrypted or not); each must be 0600.
constexpr const char* kSecretFiles[] = {"credentials.enc", "device.enc", "login_pending.enc", "profile.enc",
                                        "landing.enc",     "controller_secret", "enckey"};

// A passing check leaves fix empty, as the header promises for Ok.
Check ok(std::string name, std::string found) { return {std::move(name), Check::Ok, std::move(found), ""}; }
Check bad(std::string name, Check::Level l, std::string found, std::string fix) {
  return {std::move(name), l, std::move(found), std::move(fix)};
}

// With no newline find gives npos, and substr then takes the whole text. The second trim drops
// blanks left between the end of the first line and its newline.
std::string firstLine(std::string_view s) {
  s = trimSpace(s);
  auto nl = s.find('\n');
  return std::string(trimSpace(s.substr(0, nl)));
}

// Whether the child has ended. It stays unreaped (a zombie), so that its pid
// and process group cannot pass to another process before the kill below;
// gone: it was reaped already (SIGCHLD ignored, as inherited), so nothing
// of that number is ours any more.
bool ended(pid_t pid, bool& gone) {
  // Zeroed because with WNOHANG a child that is still running also makes waitid return 0; si_pid
  // then stays 0, and the comparison below answers false.
  siginfo_t info{};
  while (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    // Sets gone and answers true in one go, so the caller's loop stops as it does for an ordinary
    // exit. An interrupted call is simply made again.
    if (errno != EINTR) return gone = true;
  }
  return info.si_pid == pid;
}

// Reaps the child, waiting up to ms for it (a kill has been sent; one stuck
// in the kernel is left behind): its wait status, 0 when none was had.
int reap(pid_t pid, int ms) {
  // Tries first and sleeps after, 10 ms at a time: with ms 0 there is one try and no sleep, with
  // ms 1000 about a second of tries.
  for (int waited = 0;; waited += 10) {
    int status = 0;
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) return status;
    // An error other than EINTR (no such child, for one) will not get better by waiting, so it
    // ends the loop at once.
    if ((w < 0 && errno != EINTR) || waited >= ms) return 0;
    ::poll(nullptr, 0, 10);
  }
}

// Runs `core -v` under one deadline for the whole run: its first line of
// output, or the failure. A core still running at the deadline (silent, or
// talking without end, or done talking but not exiting) is killed and
// reaped, and so is anything it started that is still about.
Result<std::string> coreVersion(const std::string& path, std::chrono::milliseconds timeout) {
  int p[2];
  // With O_CLOEXEC neither original descriptor survives an exec. A stray copy of the write end in
  // another program would hold back the end of file that readSome waits for.
  if (::pipe2(p, O_CLOEXEC) != 0) return failf("pipe: %s", errnoText(errno));
  SpawnOpts o;
  o.argv = {path, "-v"};
  // Both streams go into the one pipe, so a version or an error message is caught whichever stream
  // the core uses, in the order written.
  o.stdoutFd = p[1];
  o.stderrFd = p[1];
  o.newSession = true;  // a process group of its own, for the kill below
  auto pid = spawn(o);
  ::close(p[1]);
  if (!pid) {
    ::close(p[0]);
    return fail(pid.error());
  }
  using Clock = std::chrono::steady_clock;
  // The steady clock is used so that setting the system time during the run neither stretches nor
  // cuts the deadline.
  const auto deadline = Clock::now() + timeout;
  // Gives the next wait in ms, where 0 means the deadline has passed: 3000 ms left gives 50, 20
  // left gives 20, 5 past it gives 0.
  auto msLeft = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return int(std::clamp<long long>(left, 0, 50));  // slices, so that an exit is seen soon
  };
  int fd = p[0];
  std::string out;
  // One read, waiting up to ms: whether something came. The first 4 KiB are
  // kept; the rest is read and dropped, so a long answer cannot fill the pipe
  // and stall the core. The end of the output closes fd.
  auto readSome = [&](int ms) {
    pollfd pf{fd, POLLIN, 0};
    // A timeout and an interrupted poll both count as nothing read; the main loop comes round
    // again and checks the child and the deadline itself.
    if (::poll(&pf, 1, ms) <= 0) return false;
    char buf[4096];
    ssize_t r = ::read(fd, buf, sizeof buf);
    // An interrupted read answers true although nothing came, so that the drain loop after the
    // exit tries again instead of giving up.
    if (r < 0) return errno == EINTR;
    if (r == 0) {
      ::close(fd);
      // The -1 tells both loops to stop reading and keeps the close after them from closing the
      // same number twice.
      fd = -1;
      return false;
    }
    // Appends only what still fits in 4096 bytes: with 4000 kept and 200 read, 96 are added; once
    // 4096 are kept, 0 are added and the read serves just to empty the pipe.
    out.append(buf, std::min(size_t(r), 4096 - std::min<size_t>(out.size(), 4096)));
    return true;
  };
  bool done = false, gone = false;
  while (true) {
    // The child is looked at before the clock, so a core that ended just at the deadline still
    // counts as done and its answer is used.
    done = ended(*pid, gone);
    int ms = msLeft();
    if (done || ms == 0) break;
    // While the output is open the wait is spent in poll on the pipe, which wakes early when
    // something is written or the last writer closes. Once the output is closed but the core still
    // runs, short sleeps take its place.
    if (fd >= 0) readSome(ms);
    else ::poll(nullptr, 0, std::min(ms, 10));
  }
  // What it wrote before it ended is in the pipe already; a descendant that
  // keeps writing gets no more than the time left.
  while (done && fd >= 0 && readSome(0) && msLeft() > 0) {
  }
  if (fd >= 0) ::close(fd);
  // The negative pid addresses the process group, which bears the core's pid because the core
  // leads its own session. This must come before reap: until then the zombie keeps the number from
  // being reused. When gone is set that protection is lost, so no kill is sent.
  if (!gone) ::kill(-*pid, SIGKILL);
  // The core is also killed by its own pid, which does not depend on the group being there. Not
  // done implies not gone, so the pid is still our unreaped child.
  if (!done) ::kill(*pid, SIGKILL);
  // A finished child is a zombie already and one try collects it; a killed one may need a moment,
  // hence up to a second. When gone is set the real status is lost, so 0 stands in and the output
  // alone decides.
  int status = gone ? 0 : reap(*pid, done ? 0 : 1000);
  if (!done) {
    if (trimSpace(out).empty()) return failf("no answer to -v within %d ms", int(timeout.count()));
    return failf("-v did not end within %d ms", int(timeout.count()));
  }
  // The way the core ended is judged before its output: a version line followed by a failed exit
  // is still a failure.
  if (std::string w = waitStatusText(status); !w.empty()) return failf("-v failed: %s", w);
  std::string line = firstLine(out);
  if (line.empty()) return failf("-v printed nothing");
  return line;
}

// Finds the core, then actually runs it. A file that is there but cannot answer -v within
// env.coreTimeout fails just as a missing one does, with a different fix.
Check coreCheck(const store::Store& st, const DoctorEnv& env) {
  auto path = core::Locate(env.coreFlag, st.Dir);
  if (!path)
    return bad("core", Check::Fail, path.error().message(),
               sprintf("install mihomo, or name it with --core PATH or %s.", brand::Env("CORE")));
  auto v = coreVersion(*path, env.coreTimeout);
  if (!v)
    return bad("core", Check::Fail, sprintf("%s does not run: %v", *path, v.error()),
               "replace it with a mihomo build for this machine's architecture.");
  return ok("core", sprintf("%s (%s)", *path, *v));
}

// The core build this processor takes, and whether the installed core is
// one: told apart before a start fails with "Exec format error" or
// "Illegal instruction".
Check coreBuildCheck(const store::Store& st, const DoctorEnv& env) {
  core::MachineInfo m;
  m.machine = env.machine;
  // uname is asked only when env names no machine. If uname fails too, the name stays empty and
  // the fit is worked out from the rest.
  if (m.machine.empty()) {
    utsname u{};
    if (::uname(&u) == 0) m.machine = u.machine;
  }
  // The result is not looked at: an unreadable cpuinfo does not end the check, it only leaves
  // FitCoreBuild less to go on.
  readWholeFile(env.procRoot + "/cpuinfo", m.cpuinfo);
  // The byte order is the one this program was compiled for. It is passed on its own since the
  // uname name need not tell it: Linux says mips for both orders.
  m.bigEndian = std::endian::native == std::endian::big;
  auto path = core::Locate(env.coreFlag, st.Dir);
  std::string elf, info;
  // With no core located, elf and info stay empty. FitCoreBuild is called all the same, because
  // the build this processor wants is worth telling before anything is installed.
  if (path) core::ReadCoreBuild(*path, elf, info);
  core::CoreBuildFit f = core::FitCoreBuild(m, elf, info);
  std::string fits = f.want.empty() ? sprintf("no mihomo release build is known for this processor (%s)", f.cpu)
                                    : sprintf("this processor (%s) takes mihomo's %s build", f.cpu, f.want);
  // The missing core is already a failure in coreCheck, so here it is not failed again: the wanted
  // build is given as ok, and only a processor with no known build earns a warning.
  if (!path) {
    if (f.want.empty()) return bad("core-build", Check::Warn, fits, "build mihomo from source for this processor.");
    return ok("core-build", fits);
  }
  // A core that cannot run fails even when no release build is known for the processor; the fix
  // then changes from swapping the build to compiling one.
  if (!f.runs) {
    std::string fix = f.want.empty() ? "build mihomo from source for this processor and put it in its place."
                                     : sprintf("put mihomo's %s build in its place (Entware: opkg install mihomo).",
                                               f.want);
    return bad("core-build", Check::Fail, sprintf("%s; %s (%s) cannot run here: %s", fits, *path, f.have, f.why),
               fix);
  }
  return ok("core-build", sprintf("%s; %s is %s", fits, *path, f.have));
}

// Looks only at whether the file is there, not at its content or age.
Check geoCheck(const store::Store& st) {
  if (st.Exists("geoip.metadb")) return ok("geodata", sprintf("geoip.metadb in %s", st.Dir));
  return bad("geodata", Check::Warn, sprintf("geoip.metadb missing in %s", st.Dir),
             sprintf("put geoip.metadb next to %s or in the data directory (else the core downloads it at start).",
                     brand::CLIName));
}

// Called when the port is known to be in use. The list can still be empty, because SocketHolders
// passes over processes whose descriptors it cannot read, such as root's when run by an ordinary
// user.
std::string holderText(const std::vector<std::string>& holders) {
  return holders.empty() ? std::string("a process this user cannot see") : joinStrings(holders, ", ");
}

// A port in use is fine if our own running core holds it; otherwise the holders are named and the
// check fails, since a new core could not bind the port.
Check portCheck(const store::Store& st, const DoctorEnv& env, const char* name, int port) {
  auto socks = PortSockets(env.procRoot, port);
  if (socks.empty()) return ok(name, sprintf("port %d free", port));
  pid_t pid = core::ReadPid(st.Path(core::CorePidFile));
  // A pid file can outlive its core and the number can pass to another program, so the pid must be
  // alive and also be recognised as the core of this data directory.
  if (pid > 0 && core::Alive(pid) && core::Owned(pid, st.Dir)) {
    auto ours = core::SocketInodes(pid, env.procRoot);
    // Each socket on the port must belong to our core. If sockets 101 and 102 are on the port and
    // the core holds just 101, the check falls through to the failure. When the core's descriptors
    // cannot be read, the sockets are credited to it.
    bool all = !ours || std::all_of(socks.begin(), socks.end(), [&](const SocketUse& s) { return ours->count(s.inode); });
    if (all) return ok(name, sprintf("port %d held by our core (pid %d)", port, pid));
  }
  return bad(name, Check::Fail,
             sprintf("port %d held by %s", port, holderText(SocketHolders(env.procRoot, socks))),
             "stop that process (or a stale mihomo), or run `" + std::string(brand::CLIName) + " down`.");
}

// CAP_NET_ADMIN (bit 12) among this process's effective capabilities.
bool hasNetAdmin(const std::string& procRoot) {
  std::string text;
  if (!readWholeFile(procRoot + "/self/status", text)) return false;
  for (const auto& line : splitString(text, "\n")) {
    if (!hasPrefix(line, "CapEff:")) continue;
    // The mask is hexadecimal and starts after the 7 characters of the label. A value of
    // 0000000000001000 shifted right by 12 gives 1, so the capability is there; 0000000000000400
    // gives 0.
    unsigned long long caps = std::strtoull(std::string(trimSpace(line.substr(7))).c_str(), nullptr, 16);
    return (caps >> 12) & 1;
  }
  return false;
}

// Goes from the plainest cause to the subtlest: the device is missing, it cannot be opened, or it
// opens but the rights to use it are lacking. Each has its own fix.
Check tunCheck(const store::State& state, const DoctorEnv& env) {
  // Without TUN stored a missing device only limits what a later start may ask for.
  Check::Level l = state.Tun || state.Transparent ? Check::Fail : Check::Warn;
  struct stat sb;
  if (::stat(env.tunDevice.c_str(), &sb) != 0)
    return bad("tun", l, sprintf("%s missing", env.tunDevice),
               "load the tun kernel module (modprobe tun), or do without --tun / --transparent.");
  // Opening the device and closing it again creates no network interface; that takes a further
  // ioctl. Success does not prove that the ioctl would be allowed either, as the device is often
  // open to all users, hence the root and capability tests that follow.
  int fd = ::open(env.tunDevice.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0)
    return bad("tun", l, sprintf("%s cannot be opened: %s", env.tunDevice, errnoText(errno)),
               "run as root, or give the core CAP_NET_ADMIN (setcap cap_net_admin+ep CORE).");
  ::close(fd);
  if (::geteuid() == 0) return ok("tun", sprintf("%s available (root)", env.tunDevice));
  if (hasNetAdmin(env.procRoot)) return ok("tun", sprintf("%s available (CAP_NET_ADMIN)", env.tunDevice));
  return bad("tun", l, sprintf("%s present, but not root and no CAP_NET_ADMIN", env.tunDevice),
             "run TUN mode as root, or give the core CAP_NET_ADMIN (setcap cap_net_admin+ep CORE).");
}

// Purely informative and never worse than ok: it shows which memory limit the core would get and
// why. A null pointer tells an unset GOMEMLIMIT from one that is set but empty.
Check memoryCheck(const DoctorEnv& env) {
  core::MemLimit m = core::CoreMemLimit(env.goMemLimit ? env.goMemLimit->c_str() : nullptr,
                                        core::MemRoots{env.procRoot, env.sysRoot});
  if (m.value.empty()) return ok("core-memory", "no GOMEMLIMIT for the core: " + m.reason);
  return ok("core-memory", sprintf("GOMEMLIMIT=%s for the core: %s", m.value, m.reason));
}

bool isDNSServer(const std::string& holder) {
  std::string h = toLowerASCII(holder);
  // The trailing space ties the match to the whole name in the "NAME (pid N)" text of
  // SocketHolders: "dnsmasq (pid 812)" matches, "dnsmasq-helper (pid 9)" does not. Lowering the
  // case first lets "AdGuardHome (pid 5)" match as well.
  return hasPrefix(h, "dnsmasq ") || hasPrefix(h, "adguardhome ");
}

// The two modes want opposite things from port 53. In dnsmasq mode a server must be there for the
// core to forward to; with hijack a known DNS server on the port is the case to warn about, and a
// free port is fine.
Check dnsPortCheck(const store::State& state, const DoctorEnv& env) {
  bool dnsmasqMode = state.DNSMode == "dnsmasq";
  bool hijack = (state.Tun || state.Transparent) && !state.DNSNoHijack;
  if (!dnsmasqMode && !hijack) return ok("dns-port", "no DNS hijack stored; port 53 not needed");
  auto socks = PortSockets(env.procRoot, 53);
  auto holders = SocketHolders(env.procRoot, socks);
  // One known server among several holders is enough. With no holder visible this is false, so in
  // dnsmasq mode a server hidden from this user gives the warning, not the ok.
  bool known = std::any_of(holders.begin(), holders.end(), isDNSServer);
  if (dnsmasqMode) {
    // The core forwards to 127.0.0.1:53: a DNS server must be there.
    if (socks.empty())
      return bad("dns-port", Check::Fail, "DNS mode dnsmasq, but nothing listens on port 53",
                 "start dnsmasq (or AdGuard Home), or switch with `up --dns-mode auto`.");
    if (known) return ok("dns-port", sprintf("port 53 served by %s (DNS mode dnsmasq)", holderText(holders)));
    return bad("dns-port", Check::Warn,
               sprintf("DNS mode dnsmasq, but port 53 is held by %s", holderText(holders)),
               "make sure that process answers DNS, or switch with `up --dns-mode auto`.");
  }
  if (socks.empty()) return ok("dns-port", "port 53 free (DNS hijack stored)");
  if (known)
    return bad("dns-port", Check::Warn,
               sprintf("port 53 held by %s while DNS hijack is stored", holderText(holders)),
               "use `up --dns-mode dnsmasq` so the core forwards to it, or `up --no-dns-hijack`.");
  return ok("dns-port", sprintf("port 53 held by %s (DNS hijack stored)", holderText(holders)));
}

// Formats in UTC, as BuildTime counts, so the two dates in the clock message can be compared
// whatever the local time zone.
std::string dateText(time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

Check clockCheck(const DoctorEnv& env) {
  time_t now = env.now ? env.now : ::time(nullptr);
  time_t built = env.buildTime ? env.buildTime : BuildTime();
  // The build date is a lower bound only: a clock reset to 1970 is caught, while one that is wrong
  // but later than the build passes. Certificates that are not yet valid by such a clock are why
  // this is a failure.
  if (now < built)
    return bad("clock", Check::Fail, sprintf("system clock %s is before this build (%s)", dateText(now), dateText(built)),
               "set the clock (NTP: timedatectl set-ntp true, or ntpd on a router); TLS fails otherwise.");
  return ok("clock", sprintf("%s UTC", dateText(now)));
}

Check trustCheck(const DoctorEnv& env) {
  // Null pointers keep an unset variable apart from one set to an empty string.
  auto ts = http::FindTrustStore(env.caFile ? env.caFile->c_str() : nullptr, env.caDir ? env.caDir->c_str() : nullptr,
                                 env.trustRoot);
  if (!ts) return bad("trust-store", Check::Fail, http::kNoTrustStore, "install ca-certificates (or set SSL_CERT_FILE).");
  const std::string& where = ts->file.empty() ? ts->dir : ts->file;
  // Finding a store does not mean this user may read it, so that is tested on its own.
  if (::access(where.c_str(), R_OK) != 0)
    return bad("trust-store", Check::Fail, sprintf("%s cannot be read: %s", where, errnoText(errno)),
               "make the certificates readable for this user, or set SSL_CERT_FILE.");
  return ok("trust-store", where);
}

// Permission bits as chmod takes them ("755").
std::string octal(mode_t m) {
  // The mask drops the file type and the setuid, setgid and sticky bits. A regular file's 0100640
  // becomes 0640, whose digits are 6, 4 and 0, giving "640".
  m &= 0777;
  return {char('0' + ((m >> 6) & 7)), char('0' + ((m >> 3) & 7)), char('0' + (m & 7))};
}

Check modesCheck(const store::Store& st) {
  struct stat sb;
  if (::stat(st.Dir.c_str(), &sb) != 0) {
    // Before the first login a missing directory is normal; any other error means it may exist but
    // cannot be reached.
    if (errno == ENOENT)
      return ok("data-dir", sprintf("%s not made yet (the first login makes it, mode 0700)", st.Dir));
    return bad("data-dir", Check::Fail, sprintf("%s cannot be examined: %s", st.Dir, errnoText(errno)),
               "make it reachable for this user, or name another with --data-dir.");
  }
  if (!S_ISDIR(sb.st_mode))
    return bad("data-dir", Check::Fail, sprintf("%s is not a directory", st.Dir),
               "move it out of the way, or name another data directory with --data-dir.");
  std::vector<std::string> wrong;
  // The comparison is exact, so a mode stricter than 0700 is listed too.
  if ((sb.st_mode & 0777) != 0700) wrong.push_back(sprintf("%s is %s", st.Dir, octal(sb.st_mode)));
  for (const char* name : kSecretFiles) {
    // lstat does not follow a symbolic link, so a link fails the regular file test and is skipped
    // instead of being judged by its target. A secret file that does not exist is skipped as well.
    if (::lstat(st.Path(name).c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) continue;
    if ((sb.st_mode & 0777) != 0600) wrong.push_back(zol::sprintf("%s is %s", name, octal(sb.st_mode)));
  }
  if (wrong.empty()) return ok("data-dir", sprintf("%s 0700, secret files 0600", st.Dir));
  return bad("data-dir", Check::Warn, joinStrings(wrong, ", "),
             sprintf("chmod 700 %s and chmod 600 the files in it that hold secrets.", st.Dir));
}

// ".NAME.DIGITS.tmp", as Write names its temporaries.
bool temporaryName(std::string_view n) {
  // For ".state.json.4711.tmp" the suffix is cut, the last dot is at 11 and "4711" is all digits,
  // so it matches. ".foo.tmp" is left as ".foo", whose only dot is the leading one, so it does
  // not.
  if (n.size() < 7 || n[0] != '.' || !hasSuffix(n, ".tmp")) return false;
  n.remove_suffix(4);
  size_t dot = n.rfind('.');
  if (dot == 0 || dot == std::string_view::npos || dot + 1 == n.size()) return false;
  return n.substr(dot + 1).find_first_not_of("0123456789") == std::string_view::npos;
}

Check tempCheck(const store::Store& st, time_t now) {
  DIR* d = ::opendir(st.Dir.c_str());
  // A directory that cannot be opened is not reported here; modesCheck speaks for the directory
  // itself.
  if (!d) return ok("temporaries", "none");
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    if (!temporaryName(e->d_name)) continue;
    struct stat sb;
    // A young one is a write in progress.
    if (::lstat(st.Path(e->d_name).c_str(), &sb) == 0 && now - sb.st_mtime >= store::Store::TemporaryMaxAge)
      stale.emplace_back(e->d_name);
  }
  ::closedir(d);
  if (stale.empty()) return ok("temporaries", "none left over");
  // readdir gives no particular order; sorting keeps the report the same from run to run.
  std::sort(stale.begin(), stale.end());
  return bad("temporaries", Check::Warn,
             sprintf("%d left over in %s (%s)", int(stale.size()), st.Dir, joinStrings(stale, ", ")),
             "remove them (they may hold copies of secrets: shred -u), they belong to no running write.");
}

// The stored settings as read; a damaged file stays where it is.
Check stateCheck(const store::Store& st, const Result<store::State>& state) {
  if (!state)
    return bad("state", Check::Warn, sprintf("state.json is damaged (%v)", state.error()),
               "look at it and remove it; else the next command that reads the settings keeps it as "
               "state.json.bad and starts from the defaults.");
  // Reading without a file yields usable settings and not an error, so the two cases are told
  // apart by looking for the file.
  return ok("state", st.Exists("state.json") ? "state.json read" : "no state.json yet (default settings)");
}

Check strandedCheck(const store::Store& st, const store::State& state, const DoctorEnv& env) {
  pid_t pid = core::ReadPid(st.Path(core::CorePidFile));
  bool running = pid > 0 && core::Alive(pid) && core::Owned(pid, st.Dir);
  // Both flags are true when Doctor fell back on its defaults for a damaged state.json, so in that
  // case the check goes on to look at the desktop itself.
  if (!state.ProxySet && !state.KdeProxySet) return ok("desktop-proxy", "not set by us");
  if (running) return ok("desktop-proxy", sprintf("points at our core (127.0.0.1:%d)", brand::MixedPort()));
  // The stored flag alone is not proof: the user may have changed the desktop proxy since. Only a
  // setting that still points here, with no core behind it, cuts programs off.
  bool pointsHere = env.proxyPointsHere ? env.proxyPointsHere() : DesktopProxyPointsHere(state);
  if (!pointsHere) return ok("desktop-proxy", "recorded as set by us, but it does not point here");
  return bad("desktop-proxy", Check::Fail,
             sprintf("set by us to 127.0.0.1:%d, but no core of ours runs (stranded)", brand::MixedPort()),
             sprintf("run `%s down` to give the desktop proxy back.", brand::CLIName));
}

// The router's gateway rules: in place with no core of ours sends the LAN to
// listeners that are gone.
Check gatewayCheck(const store::Store& st, const store::State& state, const DoctorEnv& env) {
  // GatewayApplied keeps the check going after the gateway was switched off, since rules may have
  // been left behind. With both unset the firewall is not read at all.
  if (!state.Gateway && !state.GatewayApplied) return ok("gateway", "off");
  auto read = env.gatewayStatus ? env.gatewayStatus() : gateway::Read();
  if (!read)
    return bad("gateway", Check::Warn, sprintf("the firewall could not be read (%v)", read.error()),
               sprintf("run `%s doctor` as root to check the gateway rules.", brand::CLIName));
  pid_t pid = core::ReadPid(st.Path(core::CorePidFile));
  bool running = pid > 0 && core::Alive(pid) && core::Owned(pid, st.Dir);
  const gateway::Status& s = *read;
  // The worst case is tested first: the LAN has no way out, whether or not the stored setting says
  // the gateway is on.
  if (s.InPlace && !running)
    return bad("gateway", Check::Fail,
               sprintf("rules in place (%s) but no core of ours runs: the LAN is sent to listeners that are gone",
                       gateway::BackendName(s.Firewall)),
               sprintf("run `%s gateway remove` to give the LAN its direct internet back (or `%s up` to start "
                       "the core).",
                       brand::CLIName, brand::CLIName));
  if (!state.Gateway && s.InPlace)
    return bad("gateway", Check::Warn, "the gateway is off but rules of ours are in place",
               sprintf("run `%s gateway remove`.", brand::CLIName));
  if (state.Gateway && running && !s.Complete)
    return bad("gateway", Check::Warn,
               s.InPlace ? "rules incomplete: missing " + joinStrings(s.Missing, ", ") : "rules not in place",
               sprintf("run `%s gateway apply`.", brand::CLIName));
  if (!s.InPlace) return ok("gateway", "on; no rules in place while the core is down");
  // What is left here is the sound case: rules are in place, so by the tests above the core runs,
  // the gateway is on and the rules are complete.
  return ok("gateway", sprintf("rules in place (%s), IPv6 %s", gateway::BackendName(s.Firewall),
                               gateway::IPv6ModeName(s.IPv6)));
}

// The divisions round down: 5400 seconds read "1 h". Hours run on to 47, so days start at "2 days"
// and a singular is not needed.
std::string ageText(time_t secs) {
  if (secs < 3600) return sprintf("%d min", int(secs / 60));
  if (secs < 48 * 3600) return sprintf("%d h", int(secs / 3600));
  return sprintf("%d days", int(secs / 86400));
}

// The cached profile's age against twice its refresh interval (a week
// without a schedule): older means the refreshes are failing or not run.
Check profileCheck(const store::Store& st, const store::State& state, time_t now) {
  struct stat sb;
  if (::stat(st.Path("profile.enc").c_str(), &sb) != 0)
    return bad("profile", Check::Warn, "no profile downloaded yet",
               sprintf("run `%s login`, then `%s up`.", brand::CLIName, brand::CLIName));
  ProfileStatus p = LoadProfileStatus(st, state);
  // The age counts from the download time in the profile's own metadata, not from the file's
  // mtime; the stat above only asks whether there is a profile.
  time_t age = now - time_t(p.meta.DownloadedAt);
  // A clock set back after the download would give a negative age; it is shown as 0.
  if (age < 0) age = 0;
  // With a refresh every 12 hours (43200 s) the limit is 86400 s, so one missed refresh is
  // tolerated. With no schedule the limit is kProfileStale.
  time_t stale = p.schedule.every > 0 ? time_t(2 * p.schedule.every) : kProfileStale;
  if (age > stale) {
    std::string why = p.schedule.every > 0 ? sprintf(" (refresh every %s)", SpanText(p.schedule.every)) : "";
    return bad("profile", Check::Warn, sprintf("downloaded %s ago%s", ageText(age), why),
               sprintf("run `%s refresh`.", brand::CLIName));
  }
  return ok("profile", sprintf("downloaded %s ago", ageText(age)));
}

Check onlineCheck(const DoctorEnv& env) {
  if (!env.api) return bad("service", Check::Warn, "no service client", "");
  std::string base = env.api->DefaultBase();
  http::Limits lim;
  lim.timeout = 5s;
  lim.connect = 5s;
  lim.maxRedirects = 0;  // any answer of the service's host will do
  http::Request req;
  req.url = base;
  req.maxBody = 64 << 10;
  // Bounds the whole request from outside, a second longer than the client's own limits, so those
  // normally expire first.
  Context ctx = Context::Background().WithTimeout(6s);
  auto out = env.api->httpClient().with(lim).Do(ctx, req);
  std::string host = api::HostOf(base);
  // A reply with any status passes, even 404 or 500: the question is only whether the host can be
  // reached.
  if (out.reply) return ok("service", sprintf("%s answers (HTTP %d)", host, out.reply->status));
  return bad("service", Check::Fail, sprintf("%s unreachable: %s", host, out.failure->message),
             "check the network, DNS and any proxy variables (https_proxy), and the clock.");
}

}  // namespace

// The switch has no default, so compilers can warn when a level is added without a word. The "?"
// covers a value outside the enum.
std::string_view LevelWord(Check::Level l) {
  switch (l) {
    case Check::Ok: return "ok";
    case Check::Warn: return "warn";
    case Check::Fail: return "fail";
  }
  return "?";
}

// The variables are copied only if set, so an empty value stays different from an unset one. The
// other fields keep the defaults from the header.
DoctorEnv DefaultDoctorEnv() {
  DoctorEnv e;
  if (const char* f = std::getenv("SSL_CERT_FILE")) e.caFile = f;
  if (const char* d = std::getenv("SSL_CERT_DIR")) e.caDir = d;
  if (const char* m = std::getenv("GOMEMLIMIT")) e.goMemLimit = m;
  return e;
}

time_t BuildTime() {
  // __DATE__ is "Mmm dd yyyy" (SOURCE_DATE_EPOCH decides it in reproducible builds).
  static const time_t t = [] {
    const char* d = __DATE__;
    static const char* months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    std::tm tm{};
    // The names are three letters each, so the position divided by 3 is the month counted from 0:
    // "Mar" is found at 6 and gives 2.
    tm.tm_mon = int((std::string_view(months).find(std::string_view(d, 3))) / 3);
    // A day below 10 is padded with a space ("Jan  5 2025"), which atoi skips. The year starts at
    // offset 7, and tm counts it from 1900, so 2025 becomes 125.
    tm.tm_mday = std::atoi(d + 4);
    tm.tm_year = std::atoi(d + 7) - 1900;
    return ::timegm(&tm);
  }();
  return t;
}

std::vector<SocketUse> PortSockets(const std::string& procRoot, int port) {
  // The kernel's tables write the port as four hexadecimal digits: port 53 is "0035".
  std::string want = sprintf("%04X", port);
  std::vector<SocketUse> out;
  // Both address families are read, since a socket that listens on IPv6 and IPv4 together is
  // listed only in the IPv6 table.
  for (const char* table : {"tcp", "tcp6", "udp", "udp6"}) {
    bool udp = table[0] == 'u';
    std::string text;
    // A table may be absent, as tcp6 is on a kernel without IPv6; the others still count.
    if (!readWholeFile(procRoot + "/net/" + table, text)) continue;
    for (const auto& line : splitString(text, "\n")) {
      auto f = splitFields(line);
      // TCP: listening (0A); UDP: bound and unconnected (07).
      if (f.size() <= 9 || f[3] != (udp ? "07" : "0A")) continue;
      auto colon = f[1].rfind(':');
      if (colon == std::string_view::npos || !equalFoldASCII(f[1].substr(colon + 1), want)) continue;
      // Inode 0 names no socket that a process could hold, so SocketHolders could never match it.
      if (f[9] == "0") continue;
      out.push_back({std::string(f[9]), udp});
    }
  }
  return out;
}

std::vector<std::string> SocketHolders(const std::string& procRoot, const std::vector<SocketUse>& socks) {
  // A set, so that each inode is looked for once however often it was listed.
  std::set<std::string> want;
  for (const auto& s : socks) want.insert(s.inode);
  std::vector<std::pair<pid_t, std::string>> found;
  // With nothing to look for, the walk over all processes is spared.
  if (want.empty()) return {};
  DIR* d = ::opendir(procRoot.c_str());
  if (!d) return {};
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    // Only the directories named by a number are processes; procRoot holds much else.
    if (n.empty() || n.find_first_not_of("0123456789") != std::string_view::npos) continue;
    pid_t pid = std::atoi(e->d_name);
    auto inodes = core::SocketInodes(pid, procRoot);
    // A process that has just ended, or whose descriptors this user may not read, is passed over,
    // so the result can be shorter than the truth.
    if (!inodes) continue;
    bool holds = std::any_of(want.begin(), want.end(), [&](const std::string& i) { return inodes->count(i); });
    if (!holds) continue;
    std::string comm;
    readWholeFile(procRoot + "/" + std::string(n) + "/comm", comm);
    // The name file ends in a newline, which would otherwise land inside the text. A name that
    // cannot be read is shown as "?".
    comm = std::string(trimSpace(comm));
    found.emplace_back(pid, sprintf("%s (pid %d)", comm.empty() ? "?" : comm, pid));
  }
  ::closedir(d);
  // The pairs sort by the numeric pid, so 99 comes before 100, which sorting the texts would not
  // give.
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& [pid, text] : found) out.push_back(std::move(text));
  return out;
}

std::vector<Check> Doctor(const store::Store& st, const DoctorEnv& env) {
  // Read only: a damaged file is reported, not put aside, and the other
  // checks see the settings the next command will use in its place.
  Result<store::State> stored = st.ReadState();
  store::State state;
  if (stored) {
    state = *stored;
  } else {
    // With the record unreadable, the proxy flags are set so that strandedCheck asks the desktop
    // itself; a proxy left pointing at a dead core is then still found.
    state.Mode = "rule";
    state.DNSMode = "auto";
    state.ProxySet = true;
    state.KdeProxySet = true;
  }
  // Taken once, so the temporaries and the profile are aged against the same moment.
  time_t now = env.now ? env.now : ::time(nullptr);
  std::vector<Check> out;
  out.push_back(coreCheck(st, env));
  out.push_back(coreBuildCheck(st, env));
  out.push_back(geoCheck(st));
  out.push_back(portCheck(st, env, "controller-port", brand::ControllerPort()));
  out.push_back(portCheck(st, env, "mixed-port", brand::MixedPort()));
  out.push_back(tunCheck(state, env));
  out.push_back(memoryCheck(env));
  out.push_back(dnsPortCheck(state, env));
  out.push_back(clockCheck(env));
  out.push_back(trustCheck(env));
  out.push_back(modesCheck(st));
  out.push_back(tempCheck(st, now));
  out.push_back(stateCheck(st, stored));
  out.push_back(strandedCheck(st, state, env));
  out.push_back(gatewayCheck(st, state, env));
  out.push_back(profileCheck(st, state, now));
  // The one check that reaches the network, so it runs only when asked for and comes last.
  if (env.online) out.push_back(onlineCheck(env));
  return out;
}

}  // namespace zol::runtime
