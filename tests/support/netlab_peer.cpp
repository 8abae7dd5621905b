// The network lab's helper program (see netlab.h), one job per run:
//
//   netlab_peer hold
//       moves into a fresh network namespace, prints "ready" and keeps it
//       until its standard input closes (or its parent dies)
//   netlab_peer far LOGFILE ADDR,ADDR,... PORT...
//       the far host's servers on each ADDR: TCP and UDP echo on each PORT,
//       DNS on 53 (UDP and TCP); every exchange appended to LOGFILE as one
//       JSON line; prints "ready" once all listen
//   netlab_peer tcp DST PORT PAYLOAD TIMEOUT_MS
//   netlab_peer udp DST PORT PAYLOAD TIMEOUT_MS
//       one probe: prints the answer and exits 0, or prints "error NAME"
//       ("timeout" or the errno's name) and exits 1
//   netlab_peer dns SERVER PORT NAME TYPE udp|tcp TIMEOUT_MS
//       one query: prints "rcode N" and one address a line, or "error NAME"
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dnswire.h"
#include "netaddr.h"

using Clock = std::chrono::steady_clock;
namespace na = zol::netaddr;
namespace dw = zol::dnswire;

namespace {

// Clamped at zero because poll takes a negative timeout as "wait forever". A deadline that has
// passed thus gives 0, so poll still picks up what is ready but does not wait.
int msLeft(Clock::time_point deadline) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return ms < 0 ? 0 : int(ms);
}

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

// The error goes to standard output, where the answer would have gone, and the returned 1 becomes
// the exit code, so callers can write "return fail(...)".
int fail(const std::string& what) {
  std::printf("error %s\n", what.c_str());
  return 1;
}

// Reads until EOF or the deadline; false on timeout (what came is kept).
bool readAll(int fd, std::string* out, Clock::time_point deadline, int* err) {
  char buf[4096];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, msLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // Sockets from dial are non-blocking, so a read can find nothing even after poll; that goes
      // back to waiting. Other errors return true with *err set, which keeps them apart from a
      // timeout.
      if (errno == EINTR || errno == EAGAIN) continue;
      *err = errno;
      return true;
    }
    if (n == 0) return true;
    out->append(buf, size_t(n));
    // Stops a peer that never closes from filling memory: just over 1 MiB counts as the end of
    // input.
    if (out->size() > (1 << 20)) return true;
  }
}

// A connected TCP socket to dst within the deadline, or -1 with *what set.
int dial(const na::Addr& dst, Clock::time_point deadline, std::string* what) {
  // Non-blocking so that connect returns at once and the deadline, not the kernel's own connect
  // timeout, limits the wait. The socket stays non-blocking for the caller, who also has to close
  // it.
  int fd = ::socket(dst.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *what = na::errnoName(errno);
    return -1;
  }
  if (::connect(fd, dst.sa(), dst.len) != 0 && errno != EINPROGRESS) {
    *what = na::errnoName(errno);
    ::close(fd);
    return -1;
  }
  // A pending connect makes the socket writable when it finishes, whether it worked or not.
  // Writability alone proves nothing, so SO_ERROR is read afterwards for the real result, such as
  // ECONNREFUSED.
  pollfd p{fd, POLLOUT, 0};
  int r;
  while ((r = ::poll(&p, 1, msLeft(deadline))) < 0 && errno == EINTR) {
  }
  int soerr = 0;
  socklen_t sl = sizeof soerr;
  if (r <= 0) {
    *what = "timeout";
  } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0 || soerr != 0) {
    *what = na::errnoName(soerr ? soerr : errno);
  } else {
    return fd;
  }
  ::close(fd);
  return -1;
}

// One deadline covers connecting and reading together: with 3000 ms, a connect that takes 1000
// leaves about 2000 for the answer. The write side is shut down after the payload because the echo
// server reads until EOF before it replies.
int probeTCP(const std::string& dst, int port, const std::string& payload, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  na::Addr a;
  if (!na::make(dst, port, &a)) return fail("EINVAL");
  std::string what;
  int fd = dial(a, deadline, &what);
  if (fd < 0) return fail(what);
  if (::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL) != ssize_t(payload.size())) {
    // Saved before close, which may overwrite errno.
    int e = errno;
    ::close(fd);
    return fail(na::errnoName(e));
  }
  ::shutdown(fd, SHUT_WR);
  std::string got;
  int err = 0;
  bool done = readAll(fd, &got, deadline, &err);
  ::close(fd);
  if (!done) return fail("timeout");
  // A read error counts only when nothing arrived. If the answer came and a reset followed it, the
  // answer is still printed and the exit code is 0.
  if (err && got.empty()) return fail(na::errnoName(err));
  std::fwrite(got.data(), 1, got.size(), stdout);
  return 0;
}

// Sends msg over a connected UDP socket and waits for one datagram.
bool udpExchange(const na::Addr& a, const std::string& msg, int timeoutMs, std::string* got, std::string* what,
                 uint16_t dnsID = 0, bool isDNS = false) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int fd = ::socket(a.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Connecting a UDP socket sends nothing. It makes the kernel drop datagrams from other senders
  // and report ICMP errors on this socket, so a closed port shows up as ECONNREFUSED from recv
  // instead of a timeout.
  if (fd < 0 || ::connect(fd, a.sa(), a.len) != 0 || ::send(fd, msg.data(), msg.size(), 0) < 0) {
    *what = na::errnoName(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  char buf[65536];
  while (true) {
    // The deadline is fixed before the loop, so signals and skipped datagrams use up the remaining
    // time rather than starting it afresh.
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, msLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      *what = "timeout";
      break;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      *what = na::errnoName(errno);
      break;
    }
    got->assign(buf, size_t(n));
    // A DNS answer must carry the query's id; anything else is not ours.
    if (isDNS && (got->size() < 2 || dw::get16(*got, 0) != dnsID)) continue;
    ::close(fd);
    return true;
  }
  ::close(fd);
  return false;
}

int probeUDP(const std::string& dst, int port, const std::string& payload, int timeoutMs) {
  na::Addr a;
  if (!na::make(dst, port, &a)) return fail("EINVAL");
  std::string got, what;
  if (!udpExchange(a, payload, timeoutMs, &got, &what)) return fail(what);
  std::fwrite(got.data(), 1, got.size(), stdout);
  return 0;
}

int probeDNS(const std::string& server, int port, const std::string& name, const std::string& type,
             const std::string& transport, int timeoutMs) {
  na::Addr a;
  if (!na::make(server, port, &a)) return fail("EINVAL");
  // Types other than A and AAAA are given as numbers: "16" asks for type 16. A word atoi cannot
  // read becomes 0.
  uint16_t qtype = type == "AAAA" ? dw::kTypeAAAA : type == "A" ? dw::kTypeA : uint16_t(std::atoi(type.c_str()));
  // Mixes the process id with the clock so that probes run close together are likely to carry
  // different ids, then keeps the low 16 bits, the width of the DNS id field.
  uint16_t id = uint16_t((::getpid() * 7919 + Clock::now().time_since_epoch().count()) & 0xffff);
  std::string q = dw::query(id, name, qtype), got, what;
  if (transport == "tcp") {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int fd = dial(a, deadline, &what);
    if (fd < 0) return fail(what);
    std::string framed;
    // DNS over TCP puts a two-byte length before each message; over UDP the datagram itself marks
    // the end, so q is sent there without one.
    dw::put16(framed, uint16_t(q.size()));
    framed += q;
    if (::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL) != ssize_t(framed.size())) {
      ::close(fd);
      return fail(na::errnoName(errno));
    }
    // One framed answer: its length, then that many bytes.
    std::string in;
    char buf[4096];
    // The first test guards get16, which needs both length bytes. With a length of 40, the loop
    // then goes on until 42 bytes are in, however TCP has split them.
    while (in.size() < 2 || in.size() < size_t(2 + dw::get16(in, 0))) {
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, msLeft(deadline));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        ::close(fd);
        return fail("timeout");
      }
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        // A read of 0 sets no errno, so a server that closes before its full answer is reported as
        // ECONNRESET.
        int e = n < 0 ? errno : ECONNRESET;
        ::close(fd);
        return fail(na::errnoName(e));
      }
      in.append(buf, size_t(n));
    }
    ::close(fd);
    got = in.substr(2, dw::get16(in, 0));
    if (got.size() < 2 || dw::get16(got, 0) != id) return fail("bad answer id");
  } else if (!udpExchange(a, q, timeoutMs, &got, &what, id, true)) {
    return fail(what);
  }
  int rcode = -1;
  std::vector<std::string> addrs;
  if (!dw::readAnswer(got, &rcode, &addrs)) return fail("unreadable answer");
  std::printf("rcode %d\n", rcode);
  for (const auto& s : addrs) std::printf("%s\n", s.c_str());
  return 0;
}

// The namespace lives as long as a process is in it, so this one just has to stay. The flush
// matters because output to a pipe is buffered and the read below blocks. Bytes on standard input
// are ignored; EOF or a read error other than EINTR ends the process.
int hold() {
  if (::unshare(CLONE_NEWNET) != 0) return fail(na::errnoName(errno));
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (true) {
    ssize_t n = ::read(0, &c, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) return 0;
  }
}

// The far host's servers.
class Far {
 public:
  explicit Far(std::string log) : log_(std::move(log)) {}

  // Called from the poll loop (UDP) and from the connection threads (TCP), hence the lock. The log
  // is opened by name for each line, so a file that was emptied or replaced in between is picked
  // up.
  void record(const std::string& line) {
    std::lock_guard lk(mu_);
    int fd = ::open(log_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string l = line + "\n";
    (void)!::write(fd, l.data(), l.size());
    ::close(fd);
  }

  // Returns an object that is still open: each caller adds its own fields and the closing brace.
  static std::string where(const std::string& service, const sockaddr* peer, const sockaddr* local) {
    return "{\"service\":" + jsonString(service) + ",\"peer\":" + jsonString(na::ip(peer)) +
           ",\"peerPort\":" + std::to_string(na::port(peer)) + ",\"local\":" + jsonString(na::ip(local)) +
           ",\"localPort\":" + std::to_string(na::port(local));
  }

  // One UDP datagram on a socket bound to one address: an echo or a query.
  void datagram(int fd, bool isDNS) {
    // Larger than the biggest UDP payload, so no datagram is cut short.
    char buf[65536];
    sockaddr_storage peer{};
    socklen_t pl = sizeof peer;
    // poll can report a datagram that the kernel then discards, for instance for a bad checksum. A
    // blocking read would then stall every server, since they share one loop.
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&peer), &pl);
    if (n < 0) return;
    sockaddr_storage local{};
    socklen_t ll = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll);
    std::string msg(buf, size_t(n));
    auto* p = reinterpret_cast<sockaddr*>(&peer);
    auto* l = reinterpret_cast<sockaddr*>(&local);
    std::string out;
    if (isDNS) {
      out = dns(msg, "udp", p, l);
      if (out.empty()) return;
    } else {
      std::string line = where("udp", p, l) + ",\"data\":" + jsonString(msg) + "}";
      // Logged before the answer is sent, so a client that has its reply can count on the log
      // write having been tried. The DNS and TCP paths keep the same order.
      record(line);
      out = line + "\n";
    }
    ::sendto(fd, out.data(), out.size(), 0, p, pl);
  }

  // The answer to one DNS message ("" for one that is not a query).
  std::string dns(const std::string& msg, const std::string& transport, const sockaddr* peer, const sockaddr* local) {
    auto q = dw::readQuestion(msg);
    // 0x8000 is the response bit of the DNS header. Responses and messages without a readable
    // question are neither recorded nor answered.
    if (!q || (q->flags & 0x8000)) return "";
    record(where("dns", peer, local) + ",\"transport\":" + jsonString(transport) + ",\"name\":" +
           jsonString(q->name) + ",\"type\":" + jsonString(dw::typeName(q->type)) + "}");
    return dw::answer(msg, *q, 0, {"198.51.100.10", "2001:db8:100::10"});
  }

  // One accepted TCP connection: an echo or DNS queries until EOF.
  void stream(int fd, bool isDNS) {
    // Two seconds for the whole connection, not for each read, so a silent client cannot hold its
    // thread for longer.
    auto deadline = Clock::now() + std::chrono::seconds(2);
    sockaddr_storage peer{}, local{};
    socklen_t pl = sizeof peer, ll = sizeof local;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll);
    auto* p = reinterpret_cast<sockaddr*>(&peer);
    auto* l = reinterpret_cast<sockaddr*>(&local);
    if (!isDNS) {
      std::string got;
      int err = 0;
      // The result is ignored on purpose of the echo: after a timeout, whatever has arrived is
      // still logged and sent back.
      readAll(fd, &got, deadline, &err);
      std::string line = where("tcp", p, l) + ",\"data\":" + jsonString(got) + "}";
      record(line);
      line += "\n";
      (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
      ::close(fd);
      return;
    }
    std::string in;
    char buf[4096];
    while (true) {
      // Answers each complete message in the buffer before reading again, as one read may bring
      // several. If 44 bytes hold two messages of length 30, the first takes 32, and the 12 left
      // over wait for more input.
      while (in.size() >= 2 && in.size() >= size_t(2 + dw::get16(in, 0))) {
        std::string out = dns(in.substr(2, dw::get16(in, 0)), "tcp", p, l);
        in.erase(0, 2 + dw::get16(in, 0));
        if (out.empty()) continue;
        std::string framed;
        dw::put16(framed, uint16_t(out.size()));
        framed += out;
        (void)!::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL);
      }
      pollfd pf{fd, POLLIN, 0};
      if (::poll(&pf, 1, msLeft(deadline)) <= 0) break;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, size_t(n));
    }
    ::close(fd);
  }

 private:
  std::string log_;
  std::mutex mu_;
};

// Each address and port gets its own socket instead of one wildcard socket. getsockname then gives
// the exact address a probe was sent to, and UDP answers leave from that address.
int far(const std::string& log, const std::string& addrList, const std::vector<int>& ports) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::signal(SIGPIPE, SIG_IGN);
  Far f(log);
  struct Sock {
    int fd;
    bool tcp, dns;
  };
  std::vector<Sock> socks;
  std::vector<int> all = ports;
  all.push_back(53);
  size_t start = 0;
  // For "a,b" the pieces start at 0 and 2. The last one has no comma, so its end is set to the
  // length, 3, and start becomes 4, which ends the loop. Empty pieces are skipped.
  while (start <= addrList.size()) {
    size_t comma = addrList.find(',', start);
    if (comma == std::string::npos) comma = addrList.size();
    std::string ip = addrList.substr(start, comma - start);
    start = comma + 1;
    if (ip.empty()) continue;
    for (int port : all) {
      for (bool tcp : {true, false}) {
        na::Addr a;
        if (!na::make(ip, port, &a)) return fail("bad address " + ip);
        int fd = ::socket(a.family(), (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        // Keeps an IPv6 socket from also taking IPv4 traffic, so the two families can use the same
        // port side by side.
        if (a.family() == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
        if (fd < 0 || ::bind(fd, a.sa(), a.len) != 0 || (tcp && ::listen(fd, 64) != 0))
          return fail(na::errnoName(errno) + " on " + na::text(a));
        socks.push_back({fd, tcp, port == 53});
      }
    }
  }
  // Printed only after every socket is bound and listening, so a parent that waits for this line
  // can probe at once.
  std::printf("ready\n");
  std::fflush(stdout);
  std::vector<pollfd> pfds;
  // Built in the same order as socks: the loop below uses one index for both.
  for (const auto& s : socks) pfds.push_back({s.fd, POLLIN, 0});
  while (true) {
    if (::poll(pfds.data(), pfds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    for (size_t i = 0; i < pfds.size(); i++) {
      if (!pfds[i].revents) continue;
      if (!socks[i].tcp) {
        f.datagram(socks[i].fd, socks[i].dns);
        continue;
      }
      int c = ::accept4(socks[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      bool isDNS = socks[i].dns;
      // A thread per connection keeps a slow client from holding up the loop; UDP is handled
      // inline as it needs no waiting. stream owns c and closes it, while f is shared by reference
      // and outlives the loop.
      std::thread([&f, c, isDNS] { f.stream(c, isDNS); }).detach();
    }
  }
}

}  // namespace

// Argument counts must match exactly, except for far, where the ports start at index 3. Exit code
// 2 marks wrong usage, apart from the 1 of a failed probe.
int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  ::signal(SIGPIPE, SIG_IGN);
  if (a.size() == 1 && a[0] == "hold") return hold();
  if (a.size() >= 3 && a[0] == "far") {
    std::vector<int> ports;
    for (size_t i = 3; i < a.size(); i++) ports.push_back(std::atoi(a[i].c_str()));
    return far(a[1], a[2], ports);
  }
  if (a.size() == 5 && a[0] == "tcp") return probeTCP(a[1], std::atoi(a[2].c_str()), a[3], std::atoi(a[4].c_str()));
  if (a.size() == 5 && a[0] == "udp") return probeUDP(a[1], std::atoi(a[2].c_str()), a[3], std::atoi(a[4].c_str()));
  if (a.size() == 7 && a[0] == "dns")
    return probeDNS(a[1], std::atoi(a[2].c_str()), a[3], a[4], a[5], std::atoi(a[6].c_str()));
  std::fprintf(stderr, "usage: netlab_peer hold | far LOG ADDRS PORT... | tcp|udp DST PORT PAYLOAD MS | "
                       "dns SERVER PORT NAME TYPE udp|tcp MS\n");
  return 2;
}
