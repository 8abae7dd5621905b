// Who listens on a loopback port, from the kernel's socket tables and the
// descriptors of a process. An HTTP answer cannot tell our core from a stale
// one or another program; the socket's inode can.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>

#include "base/file.h"
#include "base/strings.h"
#include "core/internal.h"

namespace zol::core {

namespace {

// Addresses, as the tables write them, that are reachable on 127.0.0.1.
// ::1 is not among them: the controller is always dialled over IPv4.
bool localAddress(std::string_view hex) {
  static const std::set<std::string, std::less<>> set = {
      "0100007F",                          // 127.0.0.1
      "00000000",                          // 0.0.0.0
      "00000000000000000000000000000000",  // ::
      "0000000000000000FFFF00000100007F",  // ::ffff:127.0.0.1
      "0000000000000000FFFF000000000000",  // ::ffff:0.0.0.0
  };
  return set.count(toUpperASCII(hex)) != 0;
}

int parseUID(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return -1;
  return v;
}

std::string readAll(const char* path, bool* ok) {
  std::string out;
  *ok = readWholeFile(path, out);
  return out;
}

// The head of a socket table up to its last listener. The kernel lists the
// listening sockets before all others (before Linux 4.4 each listener is
// followed by its pending connections, state 03), and it makes the text only
// as far as it is read: reading stops at the first line in another state, so
// the thousands of connections of a busy core are neither made nor read.
std::string readListening(const char* path, bool* ok) {
  std::string out;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *ok = false;
    return out;
  }
  *ok = true;
  size_t next = 0;  // the start of the first line not yet looked at
  bool header = true;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) *ok = false;
    if (n <= 0) break;
    out.append(buf, size_t(n));
    for (size_t nl; (nl = out.find('\n', next)) != std::string::npos;) {
      std::string_view line(out.data() + next, nl - next);
      size_t start = next;
      next = nl + 1;
      if (header) {
        header = false;
        continue;
      }
      std::string_view f[4];
      if (splitFields(line, f, 4) == 4 && f[3] != "0A" && f[3] != "03") {
        out.resize(start);
        ::close(fd);
        return out;
      }
    }
  }
  ::close(fd);
  return out;
}

// Whether pid holds one of the listeners ls (not empty). inodes: pid's
// socket inodes, listed on the first call.
bool ownsOneOf(pid_t pid, const std::vector<tcpListener>& ls,
               std::optional<std::expected<std::set<std::string>, int>>& inodes) {
  if (!inodes) inodes = SocketInodes(pid);
  if (*inodes) {
    for (const auto& l : ls) {
      if ((*inodes)->count(l.inode)) return true;
    }
    return false;
  }
  // Another user's core (root's, seen by a user): its descriptors cannot be
  // listed; a listener of our own user counts when the pid looks like a core.
  int e = inodes->error();
  if ((e == EACCES || e == EPERM) && cmdline(pid).find("mihomo") != std::string::npos) {
    int euid = int(::geteuid());
    for (const auto& l : ls) {
      if (l.uid == euid) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<tcpListener> parseProcTCP(std::string_view table, int port) {
  std::string want = sprintf("%04X", port);
  std::vector<tcpListener> out;
  size_t pos = 0;
  while (pos <= table.size()) {
    size_t nl = table.find('\n', pos);
    std::string_view line = table.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? table.size() + 1 : nl + 1;
    // Most lines of a busy table are other ports' or connections: only the
    // fields up to the state are looked at for them.
    std::string_view f[10];
    if (splitFields(line, f, 4) < 4 || f[3] != "0A") continue;
    auto colon = f[1].find(':');
    std::string_view addr = f[1].substr(0, colon);
    std::string_view p = colon == std::string_view::npos ? std::string_view() : f[1].substr(colon + 1);
    if (!equalFoldASCII(p, want) || !localAddress(addr)) continue;
    if (splitFields(line, f, 10) < 10) continue;
    out.push_back({std::string(f[9]), parseUID(f[7])});
  }
  return out;
}

namespace {

// A listener's local address as the socket tables write it: each 32-bit
// word in hex as the machine holds it (so that localAddress decides both).
std::string tableAddress(int family, const __be32 a[4]) {
  std::string out;
  for (int i = 0; i < (family == AF_INET ? 1 : 4); i++) out += sprintf("%08X", a[i]);
  return out;
}

// One dump of the kernel's listening sockets of family on port into out.
// False when the kernel does not answer it (no socket diagnostics, another
// failure): then the tables answer instead.
bool diagDump(int fd, int family, int port, unsigned seq, std::vector<tcpListener>& out) {
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } msg{};
  msg.head.nlmsg_len = sizeof msg;
  msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.head.nlmsg_seq = seq;
  msg.req.sdiag_family = uint8_t(family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = 1u << TCP_LISTEN;  // the established table is not walked
  msg.req.id.idiag_sport = htons(uint16_t(port));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != ssize_t(sizeof msg))
    return false;
  alignas(nlmsghdr) char buf[16384];
  while (true) {
    sockaddr_nl from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || from.nl_pid != 0) return false;
    int left = int(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return false;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // The kernel filters by port and state already; checked again all the same.
      if (m->idiag_state != TCP_LISTEN || ntohs(m->id.idiag_sport) != port || m->idiag_family != family) continue;
      if (!localAddress(tableAddress(family, m->id.idiag_src))) continue;
      out.push_back({std::to_string(m->idiag_inode), int(m->idiag_uid)});
    }
    if (left != 0) return false;  // a message cut short
  }
}

}  // namespace

std::optional<std::vector<tcpListener>> diagListeners(int port) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  // The kernel answers at once; a bound on the wait all the same.
  timeval tv{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<tcpListener> out;
  bool ok = diagDump(fd, AF_INET, port, 1, out) && diagDump(fd, AF_INET6, port, 2, out);
  ::close(fd);
  if (!ok) return std::nullopt;
  return out;
}

std::vector<tcpListener> procListeners(int port, bool whole) {
  std::vector<tcpListener> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    bool ok;
    std::string text = whole ? readAll(table, &ok) : readListening(table, &ok);
    if (!ok) continue;
    for (auto& l : parseProcTCP(text, port)) out.push_back(std::move(l));
  }
  return out;
}

std::vector<tcpListener> loopbackListeners(int port, bool whole, bool* complete) {
  // The kernel's socket diagnostics list just the listeners on the port,
  // however many sockets the machine holds; the tables when they cannot.
  if (auto ls = diagListeners(port)) {
    if (complete) *complete = true;
    return std::move(*ls);
  }
  if (complete) *complete = whole;
  return procListeners(port, whole);
}

std::expected<std::set<std::string>, int> SocketInodes(pid_t pid, const std::string& procRoot) {
  std::string dir = sprintf("%s/%d/fd", procRoot, pid);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::unexpected(errno);
  std::set<std::string> out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[256];
    ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    std::string_view t(target, size_t(n));
    // "socket:[12345]"
    if (!hasPrefix(t, "socket:[") || t.back() != ']') continue;
    std::string_view digits = t.substr(8, t.size() - 9);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    out.insert(std::string(digits));
  }
  ::closedir(d);
  return out;
}

bool listenerOwnedBy(pid_t pid, int port) {
  if (pid <= 0) return false;
  // The listeners alone first; the whole tables only when they show none of
  // pid's, so that an answer never depends on how the kernel orders them.
  std::optional<std::expected<std::set<std::string>, int>> inodes;
  for (bool whole : {false, true}) {
    bool complete = false;
    auto ls = loopbackListeners(port, whole, &complete);
    if (!ls.empty() && ownsOneOf(pid, ls, inodes)) return true;
    if (complete) break;
  }
  return false;
}

bool portHeldByOther(pid_t pid, int port) {
  auto ls = loopbackListeners(port);
  if (ls.empty()) return false;
  if (pid <= 0) return true;
  auto inodes = SocketInodes(pid);
  if (inodes) {
    for (const auto& l : ls) {
      if (!inodes->count(l.inode)) return true;
    }
    return false;
  }
  if (inodes.error() == EACCES || inodes.error() == EPERM) {
    int euid = int(::geteuid());
    for (const auto& l : ls) {
      if (l.uid != euid) return true;
    }
    return false;
  }
  return true;
}

}  // namespace zol::core
