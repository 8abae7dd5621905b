// The checks of `doctor` against a temporary data directory and a made-up
// /proc tree (socket tables, process descriptors and names).
#include "runtime/doctor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "base/format.h"
#include "brand/brand.h"
#include "store/store.h"
#include "tempdir.h"

namespace zol::runtime {
namespace {

using zol::testing::Snapshot;
using zol::testing::TempDir;

// A socket table line: local address:port, state, inode.
std::string tableLine(int port, const char* st, const char* inode, const char* addr = "00000000") {
  // The port is written as four hex digits, as the kernel does: 53 becomes 0035. The address is
  // passed as ready-made hex text, eight digits for IPv4 and 32 for IPv6. This sprintf is the
  // project's own and returns a string.
  return sprintf("   0: %s:%04X 00000000:0000 %s 00000000:00000000 00:00000000 00000000  1000        0 %s 1 0\n",
                 addr, port, st, inode);
}
// The kernel's tables start with a heading line, so every made-up table must too, or its first
// socket would stand where the heading belongs.
const char* kHeader = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// A process under the made-up /proc holding the given socket inodes.
void fakeProcess(const TempDir& t, int pid, const std::string& comm, const std::vector<std::string>& inodes) {
  std::string dir = sprintf("proc/%d", pid);
  t.mkdir(dir);
  t.mkdir(dir + "/fd");
  t.put(dir + "/comm", comm + "\n");
  int fd = 3;
  // /proc shows a socket descriptor as a link whose text is "socket:[inode]". The link leads
  // nowhere and is there to have its text read. A failed ASSERT leaves only this helper, not the
  // calling test.
  for (const auto& i : inodes) ASSERT_EQ(::symlink(("socket:[" + i + "]").c_str(), t.file(sprintf("%s/fd/%d", dir, fd++)).c_str()), 0);
}

// A port's sockets are found in the tables by local port and state, then matched by inode to the
// processes whose descriptors name them. For port 53, inode 112 drops out as an established
// connection, and 113 and 223 because they are on ports 5353 and 54.
TEST(DoctorSockets, ListenersOnAPortAndWhoHoldsThem) {
  TempDir t;
  t.mkdir("proc");
  t.mkdir("proc/net");
  t.put("proc/net/tcp", std::string(kHeader) + tableLine(53, "0A", "111") + tableLine(53, "01", "112") +
                            tableLine(5353, "0A", "113"));
  // Addresses are in the byte order of a little-endian machine, so 3500007F reads backwards as
  // 127.0.0.53. A listener on one loopback address counts as well as one on all addresses.
  t.put("proc/net/udp", std::string(kHeader) + tableLine(53, "07", "222", "3500007F") + tableLine(54, "07", "223"));
  t.put("proc/net/tcp6", std::string(kHeader) + tableLine(53, "0A", "333", "00000000000000000000000000000000"));
  // Holds both a TCP and a UDP socket of the port, yet must be listed once.
  fakeProcess(t, 100, "dnsmasq", {"111", "222"});
  fakeProcess(t, 40, "AdGuardHome", {"333"});
  // Holds 112, an established connection on port 53, which does not make it a holder of the port.
  fakeProcess(t, 200, "sshd", {"999", "112"});

  // No udp6 table was made, so a missing table must be passed over without losing the others.
  auto socks = PortSockets(t.file("proc"), 53);
  std::vector<std::string> inodes;
  for (const auto& s : socks) inodes.push_back(s.inode + (s.udp ? "/udp" : "/tcp"));
  EXPECT_EQ(inodes, (std::vector<std::string>{"111/tcp", "333/tcp", "222/udp"}));
  EXPECT_EQ(SocketHolders(t.file("proc"), socks),
            (std::vector<std::string>{"AdGuardHome (pid 40)", "dnsmasq (pid 100)"}));
  EXPECT_TRUE(PortSockets(t.file("proc"), 80).empty());
  EXPECT_TRUE(SocketHolders(t.file("proc"), {}).empty());
}

// A Broadcom Northstar router's processor: ARMv7 without a floating point unit.
const char* kNorthstar = "processor\t: 0\nFeatures\t: swp half thumb fastmult edsp\nCPU architecture: 7\n";

// One data directory and machine per case; only the checks named in want are looked at.
struct Machine {
  // Declared first, so it is destroyed last, after the store and the environment that refer to its
  // paths.
  TempDir t{"zol-doctor"};
  store::Store st;
  DoctorEnv env;

  // Sets up the "fresh machine" that the cases then alter, so a change here shifts the
  // expectations of many cases. It throws because gtest's ASSERT macros cannot be used in a
  // constructor.
  Machine() {
    t.mkdir("proc");
    t.mkdir("proc/net");
    t.mkdir("trust");
    auto s = store::Open(t.file("data"));
    if (!s) throw std::runtime_error(s.error().message());
    st = *s;
    env.procRoot = t.file("proc");
    env.sysRoot = t.file("sys");
    // Does not exist, hence "tun" reports "missing" by default.
    env.tunDevice = t.file("no-tun");
    // An empty directory, so the trust-store check fails until a case sets caFile.
    env.trustRoot = t.file("trust");
    env.coreFlag = t.put("mihomo", "#!/bin/sh\necho 'Mihomo Meta v1.19.0 linux amd64'\n", 0755);
    env.coreTimeout = std::chrono::milliseconds(2000);
    // One fixed instant for the whole case: ageFile and the ages in the reports are counted from
    // it, not from the running clock.
    env.now = ::time(nullptr);
    // A day earlier than now, so the clock check passes by default.
    env.buildTime = env.now - 86400;
  }
  // Loads, changes and saves, so successive calls add up instead of resetting each other.
  void state(const std::function<void(store::State&)>& f) {
    store::State s = st.LoadState();
    f(s);
    ASSERT_TRUE(st.SaveState(s));
  }
  // Dates the file back from env.now. A case that also moves env.now must do that first, or the
  // age will be off.
  void ageFile(const std::string& name, time_t secs) {
    struct utimbuf u{env.now - secs, env.now - secs};
    ASSERT_EQ(::utime(st.Path(name).c_str(), &u), 0);
  }
};

TEST(Doctor, Checks) {
  // Asked from brand instead of written as a number, so the case with the occupied port follows
  // the configured one.
  const int ctl = brand::ControllerPort();
  struct Want {
    Check::Level level;
    // Searched for as a substring. An empty string is found in any text, so "" checks the level
    // alone.
    std::string found;  // a part of what was found
  };
  struct Case {
    const char* name;
    std::function<void(Machine&)> setup;
    // Keyed by check name; checks not listed here are still held to the rule about fixes below.
    std::map<std::string, Want> want;
  };
  const Case cases[] = {
      {"a fresh machine",
       [](Machine&) {},
       {{"core", {Check::Ok, "(Mihomo Meta v1.19.0 linux amd64)"}},
        {"core-build", {Check::Ok, "mihomo is a script"}},
        {"geodata", {Check::Warn, "geoip.metadb missing"}},
        {"controller-port", {Check::Ok, "free"}},
        {"mixed-port", {Check::Ok, "free"}},
        {"tun", {Check::Warn, "missing"}},
        {"dns-port", {Check::Ok, "not needed"}},
        {"clock", {Check::Ok, "UTC"}},
        {"trust-store", {Check::Fail, ""}},
        {"data-dir", {Check::Ok, "0700"}},
        {"temporaries", {Check::Ok, "none"}},
        {"state", {Check::Ok, "no state.json yet"}},
        {"desktop-proxy", {Check::Ok, "not set by us"}},
        {"profile", {Check::Warn, "no profile"}}}},
      {"a core that does not run",
       [](Machine& m) { m.env.coreFlag = m.t.put("bad", "#!/bin/sh\necho nope >&2\nexit 2\n", 0755); },
       {{"core", {Check::Fail, "-v failed: exit status 2"}}}},
      {"a core that hangs",
       [](Machine& m) {
         m.env.coreFlag = m.t.put("slow", "#!/bin/sh\nexec sleep 30\n", 0755);
         // Short, to keep the case fast; the value comes back in the expected "within 200 ms".
         m.env.coreTimeout = std::chrono::milliseconds(200);
       },
       {{"core", {Check::Fail, "no answer to -v within 200 ms"}}}},
      {"no core at all",
       [](Machine& m) {
         // Without a core to inspect, core-build names the build that would fit, worked out from
         // the machine name and cpuinfo.
         m.env.coreFlag = m.t.file("missing");
         m.env.machine = "armv7l";
         m.t.put("proc/cpuinfo", kNorthstar);
       },
       {{"core", {Check::Fail, ""}},
        {"core-build", {Check::Ok, "this processor (ARMv7 without VFP) takes mihomo's linux-armv5 build"}}}},
      {"a core of another processor's build",
       [](Machine& m) {
         // A big-endian MIPS build on an ARM router.
         std::string h(64, '\0');
         // The literal is split because E is a hex digit: "\x7fELF" would read \x7fE as one
         // escape. Six zero bytes are replaced by six others, the magic followed by class 1
         // (32-bit) and data 2 (big-endian), so the header stays 64 bytes long.
         h.replace(0, 6, "\x7f" "ELF\x01\x02");
         // The machine field takes bytes 18 and 19; in big-endian order the low byte is the
         // second, and 8 means MIPS.
         h[19] = 8;
         m.env.coreFlag = m.t.put("mihomo-mips", h, 0755);
         m.env.machine = "armv7l";
         m.t.put("proc/cpuinfo", kNorthstar);
       },
       {{"core-build", {Check::Fail, "mihomo-mips (MIPS 32-bit big-endian) cannot run here: built for MIPS"}}}},
      {"an unknown processor without a core",
       [](Machine& m) {
         m.env.coreFlag = m.t.file("missing");
         m.env.machine = "sparc64";
       },
       {{"core-build", {Check::Warn, "no mihomo release build is known for this processor (sparc64)"}}}},
      {"a clock before the build",
       [](Machine& m) { m.env.now = m.env.buildTime - 86400 * 400; },
       {{"clock", {Check::Fail, "is before this build"}}}},
      {"a trust store given by SSL_CERT_FILE",
       [](Machine& m) { m.env.caFile = m.t.put("ca.pem", "x"); },
       {{"trust-store", {Check::Ok, "ca.pem"}}}},
      {"geodata and a fresh profile",
       [](Machine& m) {
         m.t.put("data/geoip.metadb", "x", 0600);
         m.t.put("data/profile.enc", "x", 0600);
         // 3 * 3600 seconds is reported as "3 h ago".
         m.ageFile("profile.enc", 3 * 3600);
       },
       {{"geodata", {Check::Ok, "geoip.metadb"}}, {"profile", {Check::Ok, "downloaded 3 h ago"}}}},
      {"an old profile",
       [](Machine& m) {
         m.t.put("data/profile.enc", "x", 0600);
         // Ten days is past the week allowed when no refresh interval is known.
         m.ageFile("profile.enc", 10 * 86400);
       },
       {{"profile", {Check::Warn, "downloaded 10 days ago"}}}},
      {"loose modes",
       [](Machine& m) {
         ::chmod(m.st.Dir.c_str(), 0755);
         // Readable by others, so the check names it next to the directory, whose mode was
         // loosened too.
         m.t.put("data/credentials.enc", "x", 0644);
         m.t.put("data/mihomo.log", "x", 0644);  // not a secret
       },
       {{"data-dir", {Check::Warn, "is 755, credentials.enc is 644"}}}},
      {"a left-over temporary and one being written",
       [](Machine& m) {
         m.t.put("data/.credentials.enc.123.tmp", "x", 0600);
         // An hour old, so it counts as left over. The second temporary keeps its fresh time and
         // is taken as still being written, which leaves a count of 1.
         m.ageFile(".credentials.enc.123.tmp", 3600);
         m.t.put("data/.state.json.9.tmp", "x", 0600);
       },
       {{"temporaries", {Check::Warn, "1 left over"}}}},
      {"a stranded desktop proxy",
       [](Machine& m) {
         // Stranded takes three things together: our record says the proxy is set, the desktop
         // points here, and no core of ours runs.
         m.state([](store::State& s) { s.ProxySet = true; });
         m.env.proxyPointsHere = [] { return true; };
       },
       {{"desktop-proxy", {Check::Fail, "no core of ours runs (stranded)"}}}},
      {"a stranded Plasma proxy",
       [](Machine& m) {
         m.state([](store::State& s) { s.KdeProxySet = true; });
         m.env.proxyPointsHere = [] { return true; };
       },
       {{"desktop-proxy", {Check::Fail, "no core of ours runs (stranded)"}}}},
      {"a record of ours while the desktop points elsewhere",
       [](Machine& m) {
         // The same record, but the desktop points elsewhere, so the user is not cut off and the
         // check passes.
         m.state([](store::State& s) { s.ProxySet = true; });
         m.env.proxyPointsHere = [] { return false; };
       },
       {{"desktop-proxy", {Check::Ok, "does not point here"}}}},
      {"the controller port held by another program",
       [ctl](Machine& m) {
         // 0100007F is 127.0.0.1. The mixed port stays out of the table and must still be reported
         // as free.
         m.t.put("proc/net/tcp", std::string(kHeader) + tableLine(ctl, "0A", "555", "0100007F"));
         fakeProcess(m.t, 300, "nginx", {"555"});
       },
       {{"controller-port", {Check::Fail, sprintf("port %d held by nginx (pid 300)", ctl)}},
        {"mixed-port", {Check::Ok, "free"}}}},
      {"dnsmasq mode with dnsmasq on port 53",
       [](Machine& m) {
         m.state([](store::State& s) { s.DNSMode = "dnsmasq"; });
         // The last argument is the inode, which only happens to equal the port; it ties this line
         // to the process below.
         m.t.put("proc/net/udp", std::string(kHeader) + tableLine(53, "07", "53"));
         fakeProcess(m.t, 77, "dnsmasq", {"53"});
       },
       {{"dns-port", {Check::Ok, "served by dnsmasq (pid 77)"}}}},
      {"dnsmasq mode with nothing on port 53",
       [](Machine& m) { m.state([](store::State& s) { s.DNSMode = "dnsmasq"; }); },
       {{"dns-port", {Check::Fail, "nothing listens on port 53"}}}},
      {"TUN hijack stored with AdGuard Home on port 53",
       [](Machine& m) {
         // Tun also raises the missing device from a warning to a failure, since it is now needed.
         m.state([](store::State& s) { s.Tun = true; });
         m.t.put("proc/net/tcp6", std::string(kHeader) + tableLine(53, "0A", "54", "00000000000000000000000000000000"));
         fakeProcess(m.t, 88, "AdGuardHome", {"54"});
       },
       {{"dns-port", {Check::Warn, "AdGuardHome (pid 88)"}}, {"tun", {Check::Fail, "missing"}}}},
      {"TUN hijack stored, hijack switched off",
       [](Machine& m) {
         // With the hijack off, port 53 is not needed even though Tun is set, so the dnsmasq on it
         // causes no warning.
         m.state([](store::State& s) {
           s.Tun = true;
           s.DNSNoHijack = true;
         });
         m.t.put("proc/net/udp", std::string(kHeader) + tableLine(53, "07", "53"));
         fakeProcess(m.t, 77, "dnsmasq", {"53"});
       },
       {{"dns-port", {Check::Ok, "not needed"}}}},
      {"core memory: a big machine",
       [](Machine& m) { m.t.put("proc/meminfo", "MemTotal: 8388608 kB\n"); },
       {{"core-memory", {Check::Ok, "no GOMEMLIMIT for the core: 8.0 GiB usable (MemTotal), more than 1 GiB"}}}},
      {"core memory: a small machine",
       [](Machine& m) { m.t.put("proc/meminfo", "MemTotal: 262144 kB\n"); },
       {{"core-memory", {Check::Ok, "GOMEMLIMIT=128MiB for the core: half of the 256 MiB usable (MemTotal)"}}}},
      {"core memory: the user's own",
       [](Machine& m) {
         m.t.put("proc/meminfo", "MemTotal: 262144 kB\n");
         // 262144 kB is 256 MiB and would give a limit of 128 MiB; the user's own value takes
         // precedence.
         m.env.goMemLimit = "64MiB";
       },
       {{"core-memory", {Check::Ok, "GOMEMLIMIT=64MiB for the core: set in the environment"}}}},
      {"gateway off", [](Machine&) {}, {{"gateway", {Check::Ok, "off"}}}},
      {"gateway rules left by a crash, no core",
       [](Machine& m) {
         // Says that rules were applied, while Gateway itself stays off: what is in place must be
         // reported whatever the setting.
         m.state([](store::State& s) { s.GatewayApplied = true; });
         m.env.gatewayStatus = []() -> Result<gateway::Status> {
           gateway::Status st;
           st.Firewall = gateway::Backend::Iptables;
           st.InPlace = st.Complete = true;
           return st;
         };
       },
       {{"gateway", {Check::Fail, "rules in place (iptables) but no core of ours runs"}}}},
      {"gateway on, core down, nothing in place",
       [](Machine& m) {
         // The setting is on, but without a running core no rules are expected, so an empty status
         // passes.
         m.state([](store::State& s) { s.Gateway = true; });
         m.env.gatewayStatus = [] { return Result<gateway::Status>(gateway::Status{}); };
       },
       {{"gateway", {Check::Ok, "no rules in place"}}}},
      {"gateway on, the firewall unreadable",
       [](Machine& m) {
         m.state([](store::State& s) { s.Gateway = true; });
         // A status that cannot be read is a warning, not a failure, since it does not show that
         // anything is wrong.
         m.env.gatewayStatus = []() -> Result<gateway::Status> { return fail(gateway::ErrNotRoot); };
       },
       {{"gateway", {Check::Warn, "could not be read (the gateway needs root)"}}}},
      {"core memory: nothing to read", [](Machine&) {},
       {{"core-memory", {Check::Ok, "no GOMEMLIMIT for the core: the usable memory cannot be read"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory, store and environment for each case, so nothing one case sets reaches the
    // next.
    Machine m;
    c.setup(m);
    auto checks = Doctor(m.st, m.env);
    std::map<std::string, Check> got;
    for (const auto& ch : checks) {
      got[ch.name] = ch;
      // Every problem comes with its fix, and nothing that passed has one.
      EXPECT_EQ(ch.level == Check::Ok, ch.fix.empty()) << ch.name << ": " << ch.found << " / " << ch.fix;
    }
    for (const auto& [name, w] : c.want) {
      // Must come before got[name], which would insert an empty Check for a missing name and hide
      // that it was never reported.
      ASSERT_TRUE(got.count(name)) << name;
      // Compared as words so that a mismatch prints readably.
      EXPECT_EQ(LevelWord(got[name].level), LevelWord(w.level)) << name << ": " << got[name].found;
      EXPECT_NE(got[name].found.find(w.found), std::string::npos) << name << ": " << got[name].found;
    }
  }
}

// The checks by name.
std::map<std::string, Check> byName(const std::vector<Check>& checks) {
  // If a name came twice, the later check would replace the earlier.
  std::map<std::string, Check> out;
  for (const auto& c : checks) out[c.name] = c;
  return out;
}

// A missing file reads as an empty string, which atoi turns into 0; the pid checks below rely on
// that.
std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Whether pid is a live process (a zombie is none: it only waits for its reaper).
bool running(pid_t pid) {
  // Reads the real /proc, not the made-up tree, since the processes it is asked about are real.
  std::string stat = slurp(sprintf("/proc/%d/stat", pid));
  // The name in parentheses may itself contain spaces or a closing parenthesis, so the last one is
  // taken. In "12 (sh) S 1" the state is the character two places after it.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Each stub core leaves its own pid, and where it starts a sleep also that one, in files. The test
// can then check not just the verdict and the time taken, but also that neither process outlives
// the call.
TEST(Doctor, ACoreThatMisbehavesIsKilledAtTheDeadline) {
  struct Case {
    const char* name;
    std::string body;  // after the core has written its pid to D/core; D/descendant: a pid it started
    Check::Level level;
    std::string found;
  };
  // Closed output is not an end, and neither is a full buffer: both cores are waited for until the
  // deadline. The 100000 bytes exceed the usual 64 KiB pipe, so that core can exit only if its
  // output is drained to the end. In the last case the sleep keeps the pipe open, so the core's
  // exit has to count, not the end of the output.
  const Case cases[] = {
      {"closes its output and sleeps", "exec >&- 2>&-\nsleep 30 &\necho $! > D/descendant\nwait\n", Check::Fail,
       "does not run: no answer to -v within 300 ms"},
      {"prints more than 4 KiB, then sleeps",
       "echo Mihomo Meta v1.19.0\nhead -c 8192 /dev/zero | tr '\\0' x\nsleep 30 &\necho $! > D/descendant\nwait\n",
       Check::Fail, "does not run: -v did not end within 300 ms"},
      {"talks without end", "exec yes Mihomo", Check::Fail, "does not run: -v did not end within 300 ms"},
      {"a long answer, then the end", "echo Mihomo Meta v1.19.0\nhead -c 100000 /dev/zero | tr '\\0' x\n", Check::Ok,
       "(Mihomo Meta v1.19.0)"},
      {"ends while something it started holds its output",
       "echo Mihomo Meta v1.19.0\nsleep 30 &\necho $! > D/descendant\n", Check::Ok, "(Mihomo Meta v1.19.0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    // $$ is the shell's pid. It stays valid for "exec yes", which replaces the program but not the
    // process.
    std::string body = "#!/bin/sh\necho $$ > D/core\n" + c.body;
    // Puts the temporary path in place of each D before a slash. Stepping over the inserted text
    // keeps the search from matching inside the path itself.
    for (size_t at = 0; (at = body.find("D/", at)) != std::string::npos; at += m.t.path.size())
      body.replace(at, 1, m.t.path);
    m.env.coreFlag = m.t.put("mihomo", body, 0755);
    // Matches the "300 ms" in the expected messages; change them together.
    m.env.coreTimeout = std::chrono::milliseconds(300);
    auto start = std::chrono::steady_clock::now();
    auto got = byName(Doctor(m.st, m.env));
    // Bounded by the deadline (with room for a slow machine), not by the core.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(LevelWord(got["core"].level), LevelWord(c.level)) << got["core"].found;
    EXPECT_NE(got["core"].found.find(c.found), std::string::npos) << got["core"].found;
    // The core is reaped (no pid left at all), and nothing it started lives on.
    pid_t core = std::atoi(slurp(m.t.file("core")).c_str());
    // Guards the kill below: pid 0 would address the test's own process group.
    ASSERT_GT(core, 0);
    errno = 0;
    // Signal 0 only asks whether the pid exists. A zombie would still answer, so ESRCH proves that
    // the core was reaped.
    EXPECT_TRUE(::kill(core, 0) != 0 && errno == ESRCH) << core;
    // Cases that start nothing leave no such file, which gives 0 and skips the wait. The wait
    // lasts at most 200 times 10 ms, about two seconds.
    if (pid_t d = std::atoi(slurp(m.t.file("descendant")).c_str()); d > 0) {
      // Killed, which takes effect a moment after the signal is sent.
      for (int i = 0; i < 200 && running(d); i++) ::usleep(10000);
      EXPECT_FALSE(running(d)) << d;
    }
  }
}

TEST(Doctor, ReportsWhatItFindsAndChangesNothing) {
  Machine m;
  m.env.proxyPointsHere = [] { return false; };
  const std::string dir = m.t.file("data");
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  m.t.put("data/.credentials.enc.123.tmp", "a copy of a secret", 0600);
  m.ageFile(".credentials.enc.123.tmp", 3600);
  // Cut off in the middle, so it cannot be parsed.
  m.t.put("data/state.json", "{\"mode\": \"global\",", 0600);
  // Taken after the set-up has made its own changes, so a later difference can only come from the
  // check.
  const std::string before = Snapshot(dir);
  struct stat dirBefore;
  ASSERT_EQ(::stat(dir.c_str(), &dirBefore), 0);

  // Opened read-only, unlike the Machine's own store, which was opened in the ordinary way before
  // the mode was loosened.
  auto got = byName(Doctor(store::OpenReadOnly(dir), m.env));
  EXPECT_EQ(got["data-dir"].level, Check::Warn);
  EXPECT_NE(got["data-dir"].found.find(dir + " is 755"), std::string::npos) << got["data-dir"].found;
  EXPECT_NE(got["data-dir"].fix.find("chmod 700 " + dir), std::string::npos) << got["data-dir"].fix;
  EXPECT_EQ(got["temporaries"].level, Check::Warn);
  EXPECT_NE(got["temporaries"].found.find("1 left over"), std::string::npos) << got["temporaries"].found;
  EXPECT_NE(got["temporaries"].found.find(".credentials.enc.123.tmp"), std::string::npos);
  EXPECT_EQ(got["state"].level, Check::Warn);
  EXPECT_NE(got["state"].found.find("state.json is damaged"), std::string::npos) << got["state"].found;
  EXPECT_NE(got["state"].fix.find("remove it"), std::string::npos) << got["state"].fix;

  // The loose mode, the old temporary and the damaged state were all reported, yet nothing may
  // have been tidied up.
  EXPECT_EQ(Snapshot(dir), before);
  struct stat dirAfter;
  ASSERT_EQ(::stat(dir.c_str(), &dirAfter), 0);
  // The mode of the directory itself is compared separately, because chmod 700 is advice to the
  // user and not something the check does.
  EXPECT_EQ(dirAfter.st_mode, dirBefore.st_mode);

  // A data directory not made yet stays unmade.
  const std::string none = m.t.file("none");
  auto fresh = byName(Doctor(store::OpenReadOnly(none), m.env));
  EXPECT_EQ(fresh["data-dir"].level, Check::Ok);
  EXPECT_NE(fresh["data-dir"].found.find("not made yet"), std::string::npos) << fresh["data-dir"].found;
  // A missing state file is the normal start, unlike the damaged one above.
  EXPECT_EQ(fresh["state"].level, Check::Ok);
  EXPECT_NE(::access(none.c_str(), F_OK), 0);
}

// The profile's age against twice its refresh interval, a week without one;
// the recorded download time counts over the file's.
TEST(Doctor, ProfileAgeAgainstTheSchedule) {
  const int64_t hour = 3600, day = 24 * hour;
  struct Case {
    const char* name;
    // Takes precedence over the host's interval. With 12 h the limit is 24 h, so 20 h passes and
    // 25 h warns; with only the host's 1 h the limit is 2 h, so 3 h warns.
    int64_t every;     // State::RefreshEvery
    int64_t header;    // the host's interval
    // In the last case the file is 30 days old but the record says 2 h, and the report follows the
    // record.
    int64_t recorded;  // age of the recorded download; 0: none recorded
    int64_t fileAge;
    Check::Level want;
    const char* found;
  } cases[] = {
      {"no schedule: 6 days is fine", 0, 0, 0, 6 * day, Check::Ok, "downloaded 6 days ago"},
      {"no schedule: 8 days is old", 0, 0, 0, 8 * day, Check::Warn, "downloaded 8 days ago"},
      {"12 h schedule: 20 h is fine", 12 * hour, 0, 0, 20 * hour, Check::Ok, "downloaded 20 h ago"},
      {"12 h schedule: 25 h is old", 12 * hour, 0, 0, 25 * hour, Check::Warn, "25 h ago (refresh every 12h)"},
      {"the host's 1 h: 3 h is old", 0, hour, 0, 3 * hour, Check::Warn, "3 h ago (refresh every 1h)"},
      {"schedule off: a week applies", store::State::RefreshOff, hour, 0, 3 * day, Check::Ok, "3 days ago"},
      {"the recorded time wins over the file's", 12 * hour, 0, 2 * hour, 30 * day, Check::Ok, "downloaded 2 h ago"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.state([&](store::State& s) { s.RefreshEvery = c.every; });
    m.t.put("data/profile.enc", "x", 0600);
    m.ageFile("profile.enc", c.fileAge);
    // Cases with neither value save no metadata, so the file's own time is what gets judged.
    if (c.recorded || c.header) {
      store::ProfileMeta meta;
      // When a case sets only the host's interval, the recorded time is made equal to the file's
      // age, so that the interval alone decides the result.
      meta.DownloadedAt = c.recorded ? m.env.now - c.recorded : m.env.now - c.fileAge;
      meta.UpdateInterval = c.header;
      ASSERT_TRUE(m.st.SaveProfileMeta(meta));
    }
    for (const auto& ch : Doctor(m.st, m.env)) {
      if (ch.name != "profile") continue;
      EXPECT_EQ(LevelWord(ch.level), LevelWord(c.want)) << ch.found;
      EXPECT_NE(ch.found.find(c.found), std::string::npos) << ch.found;
    }
  }
}

}  // namespace
}  // namespace zol::runtime
