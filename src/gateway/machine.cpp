// What the machine has for the gateway: its network (netlink.cpp), the
// firewall tools, what the kernel can do, the bridge sysctls, and the tool
// runner every load goes through.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/exec.h"
#include "base/file.h"
#include "gateway/internal.h"

namespace zol::gateway::detail {

namespace {

// A descriptor of an anonymous file holding text, at its start.
int textFd(std::string_view text) {
  int fd = int(::syscall(SYS_memfd_create, "zol-gateway", MFD_CLOEXEC));
  if (fd < 0) {
    char name[] = "/tmp/zol-gateway-XXXXXX";
    fd = ::mkostemp(name, O_CLOEXEC);
    if (fd < 0) return -1;
    ::unlink(name);
  }
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    off += size_t(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string readAll(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

// Waits for pid at most timeoutMs (where the kernel has pidfds; else until
// it ends), killing it past that. The wait status, or -1 when killed.
int waitFor(pid_t pid, int timeoutMs) {
  int pfd = int(::syscall(SYS_pidfd_open, pid, 0));
  if (pfd >= 0) {
    pollfd p{pfd, POLLIN, 0};
    int r;
    while ((r = ::poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    ::close(pfd);
    if (r == 0) ::kill(pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Runs each argv with the input of the same index on its standard input.
std::vector<Result<ToolOutput>> runAll(const std::vector<std::vector<std::string>>& argvs,
                                       const std::vector<std::string_view>& inputs) {
  struct Running {
    int in = -1, out = -1, err = -1;
    pid_t pid = -1;
    Error error;
  };
  std::vector<Running> runs(argvs.size());
  // All started first, then all waited for: reads of several tables cost
  // the slowest one, not their sum.
  for (size_t i = 0; i < argvs.size(); i++) {
    Running& r = runs[i];
    r.in = textFd(i < inputs.size() ? inputs[i] : std::string_view());
    r.out = textFd("");
    r.err = textFd("");
    if (r.in < 0 || r.out < 0 || r.err < 0) {
      r.error = errorf("%s: %s", argvs[i][0], errnoText(errno));
      continue;
    }
    SpawnOpts o;
    o.argv = argvs[i];
    o.stdinFd = r.in;
    o.stdoutFd = r.out;
    o.stderrFd = r.err;
    o.addEnv = {"LC_ALL=C"};
    auto pid = spawn(o);
    if (!pid) {
      r.error = pid.error();
      continue;
    }
    r.pid = *pid;
  }
  std::vector<Result<ToolOutput>> results;
  results.reserve(runs.size());
  for (Running& r : runs) {
    if (r.pid >= 0) {
      ToolOutput o;
      o.Status = waitFor(r.pid, 20000);
      o.Stdout = readAll(r.out);
      o.Stderr = readAll(r.err);
      results.emplace_back(std::move(o));
    } else {
      results.emplace_back(std::unexpected(r.error));
    }
    for (int fd : {r.in, r.out, r.err})
      if (fd >= 0) ::close(fd);
  }
  return results;
}

}  // namespace

std::vector<Result<ToolOutput>> RunTools(const std::vector<std::vector<std::string>>& argvs) { return runAll(argvs, {}); }

Result<ToolOutput> RunTool(const std::vector<std::string>& argv, std::string_view input) {
  return std::move(runAll({argv}, {input})[0]);
}

Result<std::string> RunLoad(const std::vector<std::string>& argv, std::string_view input) {
  auto r = RunTool(argv, input);
  if (!r) return fail(r.error());
  if (WIFEXITED(r->Status) && WEXITSTATUS(r->Status) == 0) return std::move(r->Stdout);
  std::string why = r->Stderr;
  while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
  if (why.size() > 600) why = why.substr(0, 600) + "...";
  if (why.empty()) why = waitStatusText(r->Status);
  std::string cmd;
  for (const std::string& a : argv) cmd += (cmd.empty() ? "" : " ") + (&a == &argv[0] ? a.substr(a.rfind('/') + 1) : a);
  return failf("%s: %s", cmd, why);
}

int ReadSysctl(const std::string& path) {
  std::ifstream f(path);
  int v = -1;
  if (!(f >> v)) return -1;
  return v;
}

Result<void> WriteSysctl(const std::string& path, int value) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return failf("%s: %s", path, errnoText(errno));
  std::string v = std::to_string(value) + "\n";
  ssize_t n = ::write(fd, v.data(), v.size());
  int e = errno;
  ::close(fd);
  if (n != ssize_t(v.size())) return failf("%s: %s", path, errnoText(e));
  return {};
}

namespace {

// The tool on PATH, else in the system's sbin folders (a router's PATH may
// lack them).
std::string findTool(std::string_view name) {
  if (auto p = lookPath(name)) return *p;
  for (std::string_view dir : {"/usr/sbin/", "/sbin/", "/usr/local/sbin/", "/opt/sbin/"}) {
    std::string p = std::string(dir) + std::string(name);
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

bool root() {
  if (::geteuid() == 0) return true;
  // CAP_NET_ADMIN (12) among the effective capabilities.
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (!line.starts_with("CapEff:")) continue;
    unsigned long long caps = std::strtoull(line.c_str() + 7, nullptr, 16);
    return caps & (1ULL << 12);
  }
  return false;
}

bool fileHas(const std::string& path, std::string_view word) {
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    if (line.find(word) != std::string::npos) return true;
  }
  return false;
}

// A kernel module loaded, built in, or on disk for the kernel to load.
bool kernelModule(std::string_view name) {
  if (fileHas("/proc/modules", std::string(name) + " ")) return true;
  utsname u{};
  if (::uname(&u) != 0) return false;
  std::string dir = std::string("/lib/modules/") + u.release;
  std::string ko = "/" + std::string(name) + ".ko";
  if (fileHas(dir + "/modules.builtin", ko)) return true;
  if (fileHas(dir + "/modules.dep", ko)) return true;
  // OpenWrt keeps its modules flat, without modules.dep.
  for (std::string_view ext : {".ko", ".ko.xz", ".ko.zst", ".ko.gz"}) {
    if (::access((dir + ko + std::string(ext.substr(3))).c_str(), F_OK) == 0) return true;
  }
  return false;
}

// The running kernel is at least major.minor.patch.
bool kernelAtLeast(int major, int minor, int patch) {
  utsname u{};
  if (::uname(&u) != 0) return false;
  int v[3] = {0, 0, 0};
  std::sscanf(u.release, "%d.%d.%d", &v[0], &v[1], &v[2]);
  int want[3] = {major, minor, patch};
  for (int i = 0; i < 3; i++) {
    if (v[i] != want[i]) return v[i] > want[i];
  }
  return true;
}

constexpr std::string_view nftBase =
    "table inet zol-probe {\n\tchain p {\n\t\ttype filter hook prerouting priority mangle; policy accept;\n"
    "\t\tfib daddr type local return\n\t}\n}\n";
constexpr std::string_view nftTProxy =
    "table inet zol-probe {\n\tchain p {\n\t\ttype filter hook prerouting priority mangle; policy accept;\n"
    "\t\tmeta l4proto tcp tproxy ip to 127.0.0.1:1 meta mark set meta mark | 0x1 accept\n"
    "\t\tmeta l4proto tcp tproxy ip6 to [::1]:1 accept\n\t}\n}\n";
constexpr std::string_view nftNat6 =
    "table inet zol-probe {\n\tchain n {\n\t\ttype nat hook prerouting priority dstnat; policy accept;\n"
    "\t\tmeta nfproto ipv6 udp dport 53 redirect to :53\n\t}\n}\n";

// `nft -c`: the kernel checks the script and keeps nothing.
bool nftAccepts(const std::string& nft, std::string_view script) {
  auto r = RunTool({nft, "-c", "-f", "-"}, script);
  return r && WIFEXITED(r->Status) && WEXITSTATUS(r->Status) == 0;
}

}  // namespace

}  // namespace zol::gateway::detail

namespace zol::gateway {

Result<Machine> ReadMachine() {
  Machine m;
  m.Root = detail::root();
  if (auto ok = detail::ReadNetwork(m); !ok) return fail(ok.error());
  m.Nft = detail::findTool("nft");
  m.IptablesRestore = detail::findTool("iptables-restore");
  m.IptablesSave = detail::findTool("iptables-save");
  m.Ip6tablesRestore = detail::findTool("ip6tables-restore");
  m.Ip6tablesSave = detail::findTool("ip6tables-save");
  bool nftNat6 = false;
  if (!m.Nft.empty() && m.Root) {
    // One check of everything in the usual case, the pieces otherwise.
    std::string all = std::string(detail::nftTProxy) + std::string(detail::nftNat6);
    if (detail::nftAccepts(m.Nft, all)) {
      m.NftWorks = m.NftTProxy = nftNat6 = true;
    } else if (detail::nftAccepts(m.Nft, detail::nftBase)) {
      m.NftWorks = true;
      m.NftTProxy = detail::nftAccepts(m.Nft, detail::nftTProxy);
      nftNat6 = detail::nftAccepts(m.Nft, detail::nftNat6);
    }
  }
  m.XtTProxy = detail::fileHas("/proc/net/ip_tables_targets", "TPROXY") || detail::kernelModule("xt_TPROXY");
  m.XtTProxy6 = m.XtTProxy && detail::kernelAtLeast(2, 6, 39);
  bool iptNat6 = detail::fileHas("/proc/net/ip6_tables_names", "nat") || detail::kernelModule("ip6table_nat") ||
                 (m.NftWorks && nftNat6);
  m.Nat6 = m.NftWorks ? nftNat6 : iptNat6;
  m.BridgeNfIptables = detail::ReadSysctl("/proc/sys/net/bridge/bridge-nf-call-iptables");
  m.BridgeNfIp6tables = detail::ReadSysctl("/proc/sys/net/bridge/bridge-nf-call-ip6tables");
  return m;
}

}  // namespace zol::gateway
