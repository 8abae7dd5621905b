/*
 * Builds a small routed network out of Linux network namespaces and runs commands and probes
 * inside it. Lab::create moves the calling thread into a new router namespace, starts two holder
 * processes whose namespaces become the LAN client and the far host, then wires them up by feeding
 * scripts to the ip command. Commands and probes go through runIn, which forks and switches
 * namespace in the child, so the caller's thread stays put. The far host's servers append JSON
 * lines to a log that farEvents reads back. Because a namespace switch affects one thread, a lab
 * must be created and destroyed on the same thread.
 */
#include "netlab.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "tempdir.h"

#ifndef ZOL_NETLAB_PEER
#error "ZOL_NETLAB_PEER must name the lab's helper program"
#endif

namespace zol::netlab {

namespace {

using Clock = std::chrono::steady_clock;

// Both markers are negative, so they cannot be mistaken for an open descriptor. A failed open also
// gives -1, which runIn would take as kHere, so namespace descriptors have to be checked before
// use.
constexpr int kFreshNamespace = -2;  // run in a throwaway namespace of its own
constexpr int kHere = -1;            // run in the calling thread's namespace

// Returns the path to execute, or an empty string when no directory has the program. A name with a
// slash comes back unchecked, and a bad one shows up later as a failed exec. With PATH=/usr/bin,
// "ip" is tried as /usr/bin/ip, /usr/sbin/ip and /sbin/ip.
std::string lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  // Root's tools live in the sbin directories, which a test's PATH may lack.
  dirs += ":/usr/sbin:/sbin";
  std::stringstream ss(dirs);
  std::string d;
  while (std::getline(ss, d, ':')) {
    // An empty PATH entry traditionally means the current directory; here it is skipped.
    if (d.empty()) continue;
    std::string p = d + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// Runs argv in a namespace (an open namespace fd, kHere or kFreshNamespace),
// feeding stdinData and collecting both outputs, killed after timeoutMs.
Ran runIn(int nsfd, const std::vector<std::string>& argv, const std::string& stdinData, int timeoutMs) {
  Ran r;
  std::string prog = lookPath(argv.at(0));
  if (prog.empty()) {
    // The same code the child exits with when execv fails, so callers see one value for a program
    // that cannot be started.
    r.code = 127;
    r.err = argv[0] + ": not found";
    return r;
  }
  // Close-on-exec keeps the parent's pipe ends out of the executed program. If it inherited the
  // write end of its own standard input, it would never see end of file there. The dup2 copies on
  // 0, 1 and 2 do not carry the flag.
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return r;
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return r;
  }
  // Built before the fork, since allocating in the child of a multithreaded process can deadlock.
  // The pointers borrow from argv and prog, which outlive the fork.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args[0] = const_cast<char*>(prog.c_str());
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Switching here, after the fork, leaves the parent's thread where it is. Code 126 marks a
    // refused namespace, which unavailable() tells apart from a failure of the command itself.
    if (nsfd >= 0 && ::setns(nsfd, CLONE_NEWNET) != 0) ::_exit(126);
    if (nsfd == kFreshNamespace && ::unshare(CLONE_NEWNET) != 0) ::_exit(126);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return r;
  }
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // Bytes of stdinData already accepted by the pipe. The write end is non-blocking, so a large
  // input goes out in pieces between reads; a blocking write could deadlock with a child that is
  // itself stuck on a full output pipe.
  size_t written = 0;
  int inFd = in[1];
  // With nothing to send, closing at once gives the child end of file instead of leaving it
  // waiting for input.
  if (stdinData.empty()) {
    ::close(inFd);
    inFd = -1;
  }
  int outFd = out[0], errFd = err[0];
  // Runs until both outputs reach end of file, not until the child exits. A background process
  // that inherited an output keeps the loop going up to the deadline.
  while (outFd >= 0 || errFd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      r.timedOut = true;
      break;
    }
    // poll ignores negative descriptors and clears their revents, so closed streams can keep their
    // slots.
    pollfd p[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {inFd, POLLOUT, 0}};
    if (::poll(p, 3, int(left)) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; i++) {
      int& fd = i == 0 ? outFd : errFd;
      // Tests for whatever event came, not just POLLIN, because a hangup may arrive alone and the
      // read must still happen to find end of file.
      if (fd < 0 || !p[i].revents) continue;
      char buf[8192];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, size_t(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fd);
        fd = -1;
      }
    }
    if (inFd >= 0 && p[2].revents) {
      ssize_t n = ::write(inFd, stdinData.data() + written, stdinData.size() - written);
      if (n > 0) written += size_t(n);
      // EAGAIN and EINTR leave the rest for the next round. Finishing the input or another error
      // closes the pipe, and that close is the child's end of file.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == stdinData.size()) {
        ::close(inFd);
        inFd = -1;
      }
    }
  }
  // After a timeout or a failed poll some descriptors are still open here; those closed in the
  // loop are already -1.
  for (int fd : {inFd, outFd, errFd}) {
    if (fd >= 0) ::close(fd);
  }
  if (r.timedOut) ::kill(pid, SIGKILL);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // Death by signal is reported as shells do, 128 plus the signal number: a child killed by
  // SIGKILL (9) gives 137.
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// Turns "net.ipv4.ip_forward" into /proc/sys/net/ipv4/ip_forward. A key that already has a slash
// is left alone, so an interface name containing a dot can be written as
// net/ipv4/conf/eth0.1/forwarding.
std::string sysctlPath(std::string key) {
  if (key.find('/') == std::string::npos) {
    for (auto& c : key) {
      if (c == '.') c = '/';
    }
  }
  return "/proc/sys/" + key;
}

// A child that stays in the background: the peer with args, in a namespace,
// its standard input a pipe kept by the parent, its first output line read.
struct Child {
  pid_t pid = -1;
  int stdinFd = -1;
};

// A positive pid shows only that the fork worked: a failed exec, an early exit or a timeout also
// returns one, with firstLine empty or incomplete. Callers therefore check both the pid and the
// line. Standard error is inherited, unlike in runIn.
Child startPeer(int nsfd, const std::vector<std::string>& args, std::string* firstLine, int timeoutMs) {
  Child c;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return c;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return c;
  }
  std::vector<std::string> argv = {ZOL_NETLAB_PEER};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (nsfd >= 0 && ::setns(nsfd, CLONE_NEWNET) != 0) ::_exit(126);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execv(cargs[0], cargs.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return c;
  }
  c.pid = pid;
  c.stdinFd = in[1];
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  firstLine->clear();
  while (firstLine->find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{out[0], POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, int(left)) <= 0) break;
    char buf[256];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    firstLine->append(buf, size_t(n));
  }
  ::close(out[0]);
  // Drops the newline and whatever was read after it. The read end is closed by now, so the peer
  // can report nothing more through standard output.
  if (auto nl = firstLine->find('\n'); nl != std::string::npos) firstLine->resize(nl);
  return c;
}

// Can be called on a child that never started or was already stopped, since both fields go back to
// -1. Waiting after the kill reaps the process and makes sure it is gone on return.
void stopChild(Child& c) {
  if (c.stdinFd >= 0) ::close(c.stdinFd);
  c.stdinFd = -1;
  if (c.pid > 0) {
    ::kill(c.pid, SIGKILL);
    while (::waitpid(c.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  c.pid = -1;
}

// Removes what changes between two dumps of the same rules: comment lines, which carry the time,
// and packet counters. ":INPUT ACCEPT [12:3400]" becomes ":INPUT ACCEPT [0:0]", so dumps can be
// compared as text.
std::string cleanIptablesSave(const std::string& text) {
  static const std::regex counters(R"(\[\d+:\d+\])");
  std::stringstream in(text);
  std::string line, out;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '#') continue;
    out += std::regex_replace(line, counters, "[0:0]") + "\n";
  }
  return out;
}

}  // namespace

// Returns an empty string when the lab can run, otherwise the reason it cannot. It tries the real
// operations, because root inside a container may still be denied them.
std::string unavailable() {
  if (::geteuid() != 0) return "not root: the network lab needs to make namespaces, links and addresses";
  if (lookPath("ip").empty()) return "the ip command (iproute2) is missing";
  // The trial links live in the command's own namespace and disappear with it, so nothing needs
  // cleaning up.
  Ran r = runIn(kFreshNamespace, {"ip", "-batch", "-"},
                "link add nlab0 type veth peer name nlab1\nlink add nlabbr type bridge\n", 5000);
  if (r.code == 126) return "cannot make a network namespace here";
  if (r.code != 0) return "cannot make veth and bridge links here: " + r.err;
  return "";
}

// Returns an empty string when the backend can be used. Loading a real rule tests the kernel's
// support as well as the command, and both IPv4 and IPv6 have to be accepted.
std::string tproxyMissing(const std::string& backend) {
  if (backend == "nft") {
    if (lookPath("nft").empty()) return "the nft command is missing";
    Ran r = runIn(kFreshNamespace, {"nft", "-f", "-"},
                  "table inet zolcheck {\n"
                  "  chain pre {\n"
                  "    type filter hook prerouting priority mangle; policy accept;\n"
                  "    meta l4proto { tcp, udp } meta nfproto ipv4 tproxy ip to 127.0.0.1:1 meta mark set 1 accept\n"
                  "    meta l4proto { tcp, udp } meta nfproto ipv6 tproxy ip6 to [::1]:1 meta mark set 1 accept\n"
                  "  }\n"
                  "}\n",
                  5000);
    if (r.code != 0) return "nftables refuses a TPROXY rule here: " + r.err;
    return "";
  }
  if (backend == "iptables") {
    for (const char* cmd : {"iptables-restore", "ip6tables-restore"}) {
      if (lookPath(cmd).empty()) return std::string("the ") + cmd + " command is missing";
      Ran r = runIn(kFreshNamespace, {cmd, "--noflush"},
                    "*mangle\n-A PREROUTING -p udp -j TPROXY --on-port 1 --tproxy-mark 0x1/0x1\nCOMMIT\n", 5000);
      if (r.code != 0) return std::string(cmd) + " refuses a TPROXY rule here: " + r.err;
    }
    return "";
  }
  return "unknown firewall backend " + backend;
}

std::string bridgeNetfilterMissing() {
  if (::access("/proc/sys/net/bridge/bridge-nf-call-iptables", F_OK) != 0)
    return "the kernel's bridge netfilter (br_netfilter) is not loaded";
  return "";
}

// Describes the namespace of the calling thread, which is the router's on the thread that made a
// lab. Missing tools and failed commands are written into the text, so a difference there shows up
// in a comparison too.
std::string snapshot() {
  std::string out;
  struct Part {
    std::vector<std::string> argv;
    bool iptables;
  };
  const Part parts[] = {
      {{"nft", "-s", "list", "ruleset"}, false},
      {{"iptables-save"}, true},
      {{"ip6tables-save"}, true},
      {{"ip", "-4", "rule"}, false},
      {{"ip", "-6", "rule"}, false},
      {{"ip", "-4", "route", "show", "table", "all"}, false},
      {{"ip", "-6", "route", "show", "table", "all"}, false},
  };
  for (const auto& p : parts) {
    std::string head = "##";
    for (const auto& a : p.argv) head += " " + a;
    out += head + "\n";
    if (lookPath(p.argv[0]).empty()) {
      out += "(missing)\n";
      continue;
    }
    Ran r = runIn(kHere, p.argv, "", 10000);
    out += p.iptables ? cleanIptablesSave(r.out) : r.out;
    if (r.code != 0) out += "(exit " + std::to_string(r.code) + ": " + r.err + ")\n";
  }
  return out;
}

// Keys under net act on the calling thread's namespace. The flush comes before the check because
// the stream buffers the value, and a refusal by the kernel appears only at the actual write.
bool writeSysctl(const std::string& key, const std::string& value) {
  std::ofstream f(sysctlPath(key));
  if (!f) return false;
  f << value << "\n";
  f.flush();
  return bool(f);
}

// Gives the first line only. An empty result can mean an empty value or an unreadable key.
std::string readSysctl(const std::string& key) {
  std::ifstream f(sysctlPath(key));
  std::string v;
  if (!f || !std::getline(f, v)) return "";
  return v;
}

// Descriptors and pids start at -1, so the destructor can clean up after a create that stopped
// halfway.
struct Lab::Impl {
  int homeNs = -1;  // where the thread came from
  int routerNs = -1;
  // client and farNs are the holders that keep their namespaces occupied; farServers is a separate
  // process running inside the far namespace.
  Child client, farNs, farServers;
  int clientNs = -1, farNsFd = -1;
  std::unique_ptr<testing::TempDir> dir;
  std::string farLog;

  // The router is reached through its descriptor, not kHere, so run() and the probes land there
  // even when called from another thread.
  int nsOf(Host h) const { return h == Host::Client ? clientNs : h == Host::Far ? farNsFd : routerNs; }
};

std::unique_ptr<Lab> Lab::create(const Options& o, std::string* err) {
  // Returning null destroys the local lab, and its destructor stops the started children and puts
  // the thread back in its home namespace.
  auto fail = [&](const std::string& why) -> std::unique_ptr<Lab> {
    if (err) *err = why;
    return nullptr;
  };
  std::unique_ptr<Lab> lab(new Lab());
  lab->impl_ = std::make_unique<Impl>();
  Impl& m = *lab->impl_;
  m.dir = std::make_unique<testing::TempDir>("zol-netlab");
  m.farLog = m.dir->file("far.jsonl");
  // Opened before the unshare, as it is the way back. It uses thread-self because /proc/self
  // describes the main thread, whose namespace may differ.
  m.homeNs = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (m.homeNs < 0) return fail("cannot open this thread's network namespace: " + std::string(std::strerror(errno)));
  if (::unshare(CLONE_NEWNET) != 0) return fail("unshare(CLONE_NEWNET): " + std::string(std::strerror(errno)));
  m.routerNs = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);

  std::string line;
  // Holders start in the router's namespace and must be in their own by the time they print
  // "ready". Opening their /proc entries sooner could catch the router's namespace instead.
  for (Child* c : {&m.client, &m.farNs}) {
    *c = startPeer(kHere, {"hold"}, &line, 5000);
    if (c->pid <= 0 || line != "ready") return fail("the lab's namespace holder did not start: " + line);
  }
  m.clientNs = ::open(("/proc/" + std::to_string(m.client.pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  m.farNsFd = ::open(("/proc/" + std::to_string(m.farNs.pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  if (m.clientNs < 0 || m.farNsFd < 0) return fail("cannot open the lab's namespaces");

  std::string cpid = std::to_string(m.client.pid), fpid = std::to_string(m.farNs.pid);
  std::string router =
      "link set lo up\n"
      "link add br-lan type bridge\n"
      "link add lan0 type veth peer name eth0 netns " + cpid + "\n"
      "link set lan0 master br-lan\n"
      "link add wan0 type veth peer name eth0 netns " + fpid + "\n"
      "link set lan0 up\n"
      "link set br-lan up\n"
      "link set wan0 up\n"
      "addr add 192.168.50.1/24 dev br-lan\n"
      "addr add 203.0.113.1/24 dev wan0\n"
      "route add default via 203.0.113.2 dev wan0\n";
  std::string client =
      "link set lo up\n"
      "link set eth0 up\n"
      "addr add 192.168.50.2/24 dev eth0\n"
      "route add default via 192.168.50.1 dev eth0\n";
  std::string far =
      "link set lo up\n"
      "link set eth0 up\n"
      "addr add 203.0.113.2/24 dev eth0\n"
      "addr add 198.51.100.10/32 dev lo\n"
      "route add 192.168.50.0/24 via 203.0.113.1 dev eth0\n";
  std::string farAddrs = "198.51.100.10,203.0.113.2";
  if (o.ipv6) {
    router +=
        "addr add 2001:db8:50::1/64 dev br-lan nodad\n"
        "addr add 2001:db8:113::1/64 dev wan0 nodad\n"
        "route add ::/0 via 2001:db8:113::2 dev wan0\n";
    client +=
        "addr add 2001:db8:50::2/64 dev eth0 nodad\n"
        "route add ::/0 via 2001:db8:50::1 dev eth0\n";
    far +=
        "addr add 2001:db8:113::2/64 dev eth0 nodad\n"
        "addr add 2001:db8:100::10/128 dev lo nodad\n"
        "route add 2001:db8:50::/64 via 2001:db8:113::1 dev eth0\n";
    farAddrs += ",2001:db8:100::10,2001:db8:113::2";
  }
  // Link-local addresses without duplicate detection, so that neighbour
  // discovery works at once; forwarding on in the router only.
  for (int ns : {kHere, m.clientNs, m.farNsFd}) {
    Ran r = runIn(ns, {"sh", "-c",
                       "for k in all default; do echo 0 > /proc/sys/net/ipv6/conf/$k/accept_dad; done; "
                       "echo 0 > /proc/sys/net/ipv6/conf/default/accept_ra"},
                  "", 5000);
    if (r.code != 0) return fail("cannot set the IPv6 defaults of a lab namespace: " + r.err);
  }
  // Written directly, since this thread is already in the router's namespace.
  if (!writeSysctl("net.ipv4.ip_forward", "1") || !writeSysctl("net.ipv6.conf.all.forwarding", "1"))
    return fail("cannot switch forwarding on in the router namespace");
  if (o.bridgeNetfilter && !bridgeNetfilterMissing().empty()) return fail(bridgeNetfilterMissing());
  // When the switches exist they are set to 0 or 1 explicitly, so the lab does not depend on the
  // kernel's defaults.
  if (bridgeNetfilterMissing().empty()) {
    for (const char* k : {"net.bridge.bridge-nf-call-iptables", "net.bridge.bridge-nf-call-ip6tables"}) {
      if (!writeSysctl(k, o.bridgeNetfilter ? "1" : "0")) return fail(std::string("cannot set ") + k);
    }
  }
  struct Step {
    int ns;
    const std::string* script;
    const char* what;
  };
  // The router goes first: its script creates the eth0 ends that the other two configure.
  for (const Step& s : {Step{kHere, &router, "router"}, Step{m.clientNs, &client, "LAN client"},
                        Step{m.farNsFd, &far, "far host"}}) {
    Ran r = runIn(s.ns, {"ip", "-batch", "-"}, *s.script, 10000);
    if (r.code != 0) return fail(std::string("cannot set up the ") + s.what + ": " + r.err);
  }
  // Started last, once the addresses passed to the servers exist.
  std::vector<std::string> args = {"far", m.farLog, farAddrs};
  for (int p : o.echoPorts) args.push_back(std::to_string(p));
  m.farServers = startPeer(m.farNsFd, args, &line, 5000);
  if (m.farServers.pid <= 0 || line != "ready") return fail("the far host's servers did not start: " + line);
  return lab;
}

// setns moves only the thread that calls it, so destroying the lab elsewhere would leave the
// creating thread in the router namespace. The namespaces and their links go away once no process
// or descriptor holds them.
Lab::~Lab() {
  if (!impl_) return;
  Impl& m = *impl_;
  stopChild(m.farServers);
  stopChild(m.client);
  stopChild(m.farNs);
  for (int fd : {m.clientNs, m.farNsFd, m.routerNs}) {
    if (fd >= 0) ::close(fd);
  }
  if (m.homeNs >= 0) {
    ::setns(m.homeNs, CLONE_NEWNET);
    ::close(m.homeNs);
  }
}

// For the router the path names the calling thread itself, so it is right only when asked for on
// the thread that created the lab, and only while that thread stays in the router namespace.
std::string Lab::netns(Host h) const {
  pid_t pid = h == Host::Client ? impl_->client.pid : h == Host::Far ? impl_->farNs.pid : 0;
  if (pid == 0) return "/proc/" + std::to_string(::getpid()) + "/task/" + std::to_string(::gettid()) + "/ns/net";
  return "/proc/" + std::to_string(pid) + "/ns/net";
}

Ran Lab::run(Host in, const std::vector<std::string>& argv, const std::string& stdinData, int timeoutMs) const {
  return runIn(impl_->nsOf(in), argv, stdinData, timeoutMs);
}

namespace {

Probe readProbe(const Ran& r) {
  Probe p;
  p.reply = r.out;
  if (r.timedOut) {
    p.error = "timeout";
    return p;
  }
  if (r.code != 0) {
    // "error ECONNREFUSED" plus a newline has the newline at index 18, so 12 characters are taken
    // and the error is ECONNREFUSED. Without a newline the length becomes huge and substr takes
    // the rest.
    p.error = r.out.rfind("error ", 0) == 0 ? r.out.substr(6, r.out.find('\n') - 6) : "exit " + std::to_string(r.code);
    return p;
  }
  // With exceptions off, bad JSON yields a discarded value, which is not an object and so is
  // caught by the next check.
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  if (!j.is_object()) {
    p.error = "unreadable answer";
    return p;
  }
  p.ok = true;
  p.peer = j.value("peer", "");
  p.peerPort = j.value("peerPort", 0);
  p.local = j.value("local", "");
  p.localPort = j.value("localPort", 0);
  p.data = j.value("data", "");
  return p;
}

}  // namespace

// The peer gets timeoutMs and runIn allows 2000 ms more, so the peer can normally report its own
// timeout first: 3000 ms for the peer means a kill at 5000.
Probe Lab::tcp(Host from, const std::string& dst, int port, const std::string& payload, int timeoutMs) const {
  return readProbe(runIn(impl_->nsOf(from),
                         {ZOL_NETLAB_PEER, "tcp", dst, std::to_string(port), payload, std::to_string(timeoutMs)}, "",
                         timeoutMs + 2000));
}

Probe Lab::udp(Host from, const std::string& dst, int port, const std::string& payload, int timeoutMs) const {
  return readProbe(runIn(impl_->nsOf(from),
                         {ZOL_NETLAB_PEER, "udp", dst, std::to_string(port), payload, std::to_string(timeoutMs)}, "",
                         timeoutMs + 2000));
}

// The peer prints "rcode N" and then one address per line. ok means an answer came, not that the
// name exists: "rcode 3" alone gives ok with no addresses.
DnsReply Lab::dns(Host from, const std::string& server, const std::string& name, const std::string& type,
                  bool overTCP, int port, int timeoutMs) const {
  Ran r = runIn(impl_->nsOf(from),
                {ZOL_NETLAB_PEER, "dns", server, std::to_string(port), name, type, overTCP ? "tcp" : "udp",
                 std::to_string(timeoutMs)},
                "", timeoutMs + 2000);
  DnsReply d;
  if (r.timedOut) {
    d.error = "timeout";
    return d;
  }
  std::stringstream ss(r.out);
  std::string line;
  while (std::getline(ss, line)) {
    if (line.rfind("error ", 0) == 0) {
      d.error = line.substr(6);
      return d;
    }
    if (line.rfind("rcode ", 0) == 0) {
      d.rcode = std::atoi(line.c_str() + 6);
      d.ok = true;
    } else if (!line.empty()) {
      d.addresses.push_back(line);
    }
  }
  // Reached without an rcode or an error line, so the exit code is the only clue left.
  if (!d.ok) d.error = "exit " + std::to_string(r.code);
  return d;
}

// Rereads the whole log on each call. Another process writes it, so a line caught half written
// fails to parse and is skipped; a later call can return it once complete.
std::vector<FarEvent> Lab::farEvents() const {
  std::vector<FarEvent> out;
  std::ifstream f(impl_->farLog);
  std::string line;
  while (std::getline(f, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    FarEvent e;
    e.service = j.value("service", "");
    e.peer = j.value("peer", "");
    e.peerPort = j.value("peerPort", 0);
    e.local = j.value("local", "");
    e.localPort = j.value("localPort", 0);
    e.data = j.value("data", "");
    e.transport = j.value("transport", "");
    e.name = j.value("name", "");
    e.type = j.value("type", "");
    out.push_back(std::move(e));
  }
  return out;
}

// Empties the file in place and does not delete it, so a descriptor open on it still refers to the
// same log.
void Lab::clearFarEvents() const { ::truncate(impl_->farLog.c_str(), 0); }

}  // namespace zol::netlab
