#include "inbound.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <cstring>
#include <algorithm>

#include "base/strings.h"
#include "dnswire.h"
#include "netaddr.h"

#ifndef IP_TRANSPARENT
#define IP_TRANSPARENT 19
#endif
#ifndef IP_RECVORIGDSTADDR
#define IP_RECVORIGDSTADDR 20
#endif
#ifndef IPV6_RECVORIGDSTADDR
#define IPV6_RECVORIGDSTADDR 74
#endif
#ifndef IPV6_TRANSPARENT
#define IPV6_TRANSPARENT 75
#endif

namespace standin {

using zol::ojson;
using Clock = std::chrono::steady_clock;
namespace na = zol::netaddr;
namespace dw = zol::dnswire;

namespace {

constexpr int kSoOriginalDst = 80;  // SO_ORIGINAL_DST and IP6T_SO_ORIGINAL_DST
constexpr int kDialMs = 5000;       // connecting onwards
constexpr int kIdleMs = 30000;      // a relay with no bytes either way ends
constexpr int kHeadMs = 5000;       // a client's request head must come within this
constexpr int kUdpIdleMs = 10000;   // a UDP session with no datagram ends
constexpr int kUpstreamMs = 2000;   // a DNS upstream's answer

int msLeft(Clock::time_point deadline) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return ms < 0 ? 0 : int(ms);
}

// The host and port of "host:port" / "[v6]:port" (host without brackets).
bool splitHostPort(const std::string& addr, std::string* host, int* port) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  std::string h = addr.substr(0, colon), p = addr.substr(colon + 1);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  char* end = nullptr;
  long n = std::strtol(p.c_str(), &end, 10);
  if (p.empty() || *end != '\0' || n < 0 || n > 65535) return false;
  *host = h;
  *port = int(n);
  return true;
}

// The socket address a listen address opens, as the core's runtime opens
// it: an empty host or an unspecified address is every address, IPv4 and
// IPv6 in one socket; a name is looked up.
bool listenAddr(const std::string& addr, na::Addr* out, bool* dual, std::string* err) {
  std::string host;
  int port;
  if (!splitHostPort(addr, &host, &port)) {
    *err = "bad listen address " + addr;
    return false;
  }
  *dual = host.empty() || host == "0.0.0.0" || host == "::";
  if (*dual) return na::make("::", port, out);
  if (na::make(host, port, out)) return true;
  addrinfo hints{}, *res = nullptr;
  hints.ai_flags = AI_PASSIVE;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) {
    *err = "cannot resolve " + host;
    return false;
  }
  bool ok = na::make(na::ip(res->ai_addr), port, out);
  ::freeaddrinfo(res);
  if (!ok) *err = "cannot resolve " + host;
  return ok;
}

void setMark(int fd, int mark) {
  if (mark) ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
}

// A connected TCP socket to "host:port" (a name is looked up), or -1.
int dialTCP(const std::string& target, int mark, std::string* err) {
  std::string host;
  int port;
  if (!splitHostPort(target, &host, &port)) {
    *err = "bad address " + target;
    return -1;
  }
  na::Addr a;
  if (!na::make(host, port, &a)) {
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) {
      *err = "cannot resolve " + host;
      return -1;
    }
    std::memcpy(&a.ss, res->ai_addr, res->ai_addrlen);
    a.len = res->ai_addrlen;
    ::freeaddrinfo(res);
  }
  int fd = ::socket(a.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *err = na::errnoName(errno);
    return -1;
  }
  setMark(fd, mark);
  if (::connect(fd, a.sa(), a.len) != 0 && errno != EINPROGRESS) {
    *err = na::errnoName(errno);
    ::close(fd);
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  int soerr = 0;
  socklen_t sl = sizeof soerr;
  int r = ::poll(&p, 1, kDialMs);
  if (r <= 0) {
    *err = "timeout";
  } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0 || soerr) {
    *err = na::errnoName(soerr);
  } else {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
  }
  ::close(fd);
  return -1;
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}
bool writeAll(int fd, const std::string& s) { return writeAll(fd, s.data(), s.size()); }

// Bytes both ways until both sides are done or nothing moves for a while;
// one side's end of sending is passed on to the other (half-close).
void relay(int a, int b) {
  char buf[16384];
  bool open[2] = {true, true};  // a->b, b->a still flowing
  while (open[0] || open[1]) {
    pollfd p[2] = {{open[0] ? a : -1, POLLIN, 0}, {open[1] ? b : -1, POLLIN, 0}};
    int r = ::poll(p, 2, kIdleMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    for (int i = 0; i < 2; i++) {
      if (!open[i] || !p[i].revents) continue;
      int from = i == 0 ? a : b, to = i == 0 ? b : a;
      ssize_t n = ::read(from, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        open[i] = false;
        ::shutdown(to, SHUT_WR);
        if (n < 0) return;
        continue;
      }
      if (!writeAll(to, buf, size_t(n))) return;
    }
  }
}

std::string peerText(int fd) {
  sockaddr_storage ss{};
  socklen_t l = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &l) != 0) return "";
  return na::text(reinterpret_cast<sockaddr*>(&ss));
}

std::string localText(int fd) {
  sockaddr_storage ss{};
  socklen_t l = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &l) != 0) return "";
  return na::text(reinterpret_cast<sockaddr*>(&ss));
}

}  // namespace

std::vector<Bind> inboundBinds(const Model& m, bool mixedOnly) {
  // The top-level ports: loopback only, unless the LAN is allowed.
  auto top = [&](int port) {
    if (!m.allowLan) return "127.0.0.1:" + std::to_string(port);
    if (m.bindAddress == "*") return ":" + std::to_string(port);
    std::string host = m.bindAddress;
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    return host + ":" + std::to_string(port);
  };
  std::vector<Bind> out;
  if (m.mixedPort > 0) out.push_back({"mixed-port", "http", top(m.mixedPort), false});
  if (mixedOnly) return out;
  if (m.port > 0) out.push_back({"port", "http", top(m.port), false});
  if (m.redirPort > 0) out.push_back({"redir-port", "redir", top(m.redirPort), false});
  if (m.tproxyPort > 0) out.push_back({"tproxy-port", "tproxy", top(m.tproxyPort), true});
  for (const auto& l : m.listeners) {
    std::string host = l.listen;
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    std::string addr = host + ":" + std::to_string(l.port);
    if (l.type == "mixed" || l.type == "http") out.push_back({l.name, "http", addr, false});
    if (l.type == "redir") out.push_back({l.name, "redir", addr, false});
    if (l.type == "tproxy") out.push_back({l.name, "tproxy", addr, l.udp});
  }
  if (m.dns.enable && !m.dns.listen.empty()) out.push_back({"dns", "dns", m.dns.listen, true});
  return out;
}

struct Inbounds::Impl : std::enable_shared_from_this<Inbounds::Impl> {
  Hooks hooks;
  std::atomic<int> mark{0};
  std::mutex mu;  // guards nameservers, open
  std::vector<std::string> nameservers;

  struct Open {
    Bind bind;
    std::vector<int> fds;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::thread> threads;
  };
  std::vector<std::unique_ptr<Open>> open;

  void record(ojson r) {
    if (hooks.record) hooks.record(r);
  }

  // A flow record, in the shape of the controller's records.
  ojson flow(const std::string& method, const Bind& b, const std::string& network, const std::string& source,
             const std::string& target, const std::string& dial, int status, const std::string& reply) {
    return ojson{{"method", method},   {"target", target},  {"path", dial},       {"auth", true},
                 {"body", ""},         {"status", status},  {"reply", reply},     {"inbound", b.inbound},
                 {"network", network}, {"source", source},  {"mark", mark.load()}};
  }

  // Where a flow to target goes: the switches' connectMap, else target.
  std::string dialFor(const std::string& target) {
    ojson sw = hooks.switches ? hooks.switches() : ojson::object();
    ojson map = sw.value("connectMap", ojson::object());
    if (map.is_object() && map.contains(target) && map[target].is_string()) return map[target].get<std::string>();
    return target;
  }

  // ---- opening ----

  // A socket on addr for one listener, or -1 with *err.
  int listenOn(const Bind& b, bool tcp, std::string* bound, std::string* err) {
    na::Addr a;
    bool dual = false;
    if (!listenAddr(b.addr, &a, &dual, err)) return -1;
    int fd = ::socket(a.family(), (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0 && dual && errno == EAFNOSUPPORT) {
      // No IPv6 here: every IPv4 address instead.
      na::make("0.0.0.0", na::port(a.sa()), &a);
      fd = ::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    }
    if (fd < 0) {
      *err = na::errnoName(errno);
      return -1;
    }
    int yes = 1, no = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    bool v6 = a.family() == AF_INET6;
    if (v6 && dual) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    if (b.kind == "tproxy") {
      bool ok = ::setsockopt(fd, SOL_IP, IP_TRANSPARENT, &yes, sizeof yes) == 0;
      if (ok && v6) ok = ::setsockopt(fd, SOL_IPV6, IPV6_TRANSPARENT, &yes, sizeof yes) == 0;
      if (ok && !tcp) ok = ::setsockopt(fd, SOL_IP, IP_RECVORIGDSTADDR, &yes, sizeof yes) == 0;
      if (ok && !tcp && v6) ok = ::setsockopt(fd, SOL_IPV6, IPV6_RECVORIGDSTADDR, &yes, sizeof yes) == 0;
      if (!ok) {
        *err = "transparent socket: " + na::errnoName(errno);
        ::close(fd);
        return -1;
      }
    }
    if (::bind(fd, a.sa(), a.len) != 0 || (tcp && ::listen(fd, 128) != 0)) {
      *err = na::errnoName(errno);
      ::close(fd);
      return -1;
    }
    *bound = localText(fd);
    return fd;
  }

  void start(const Bind& b) {
    auto o = std::make_unique<Open>();
    o->bind = b;
    std::vector<bool> tcpSockets = {true};
    if (b.udp) tcpSockets.push_back(false);
    for (bool tcp : tcpSockets) {
      std::string bound, err;
      int fd = listenOn(b, tcp, &bound, &err);
      ojson r = {{"method", "LISTEN"}, {"target", b.addr}, {"path", bound},     {"auth", true},
                 {"body", ""},         {"status", fd >= 0 ? 200 : 500},      {"reply", err},
                 {"inbound", b.inbound}, {"network", tcp ? "tcp" : "udp"}, {"kind", b.kind}};
      record(r);
      if (fd < 0) continue;
      o->fds.push_back(fd);
      auto self = shared_from_this();
      auto stop = o->stop;
      o->threads.emplace_back([self, stop, fd, b, tcp] {
        if (tcp) {
          self->acceptLoop(fd, b, stop);
        } else if (b.kind == "dns") {
          self->dnsUDPLoop(fd, b, stop);
        } else {
          self->tproxyUDPLoop(fd, b, stop);
        }
      });
    }
    open.push_back(std::move(o));
  }

  static void finish(Open& o) {
    o.stop->store(true);
    for (auto& t : o.threads) t.join();
    for (int fd : o.fds) ::close(fd);
  }

  // ---- TCP ----

  void acceptLoop(int lfd, const Bind& b, std::shared_ptr<std::atomic<bool>> stop) {
    while (!stop->load()) {
      pollfd p{lfd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      auto self = shared_from_this();
      std::thread([self, c, b] {
        if (b.kind == "http") self->httpClient(c, b);
        if (b.kind == "redir" || b.kind == "tproxy") self->transparentClient(c, b);
        if (b.kind == "dns") self->dnsTCPClient(c, b);
        ::close(c);
      }).detach();
    }
  }

  // A redirected or TPROXY connection: to its original destination.
  void transparentClient(int c, const Bind& b) {
    std::string source = peerText(c), target, err;
    if (b.kind == "tproxy") {
      // The accepted socket's own address is where the client was going.
      target = localText(c);
    } else {
      sockaddr_storage ss{};
      socklen_t l = sizeof ss;
      na::Addr peer;
      na::parse(source, &peer);
      bool v6 = peer.family() == AF_INET6;
      if (::getsockopt(c, v6 ? SOL_IPV6 : SOL_IP, kSoOriginalDst, &ss, &l) == 0) {
        target = na::text(reinterpret_cast<sockaddr*>(&ss));
      } else {
        err = "no original destination: " + na::errnoName(errno);
      }
      // A connection made to the listener itself was never redirected:
      // forwarding it would loop back here.
      if (err.empty() && target == localText(c)) err = "not redirected: the destination is the listener itself";
    }
    std::string method = b.kind == "redir" ? "REDIR" : "TPROXY";
    if (!err.empty()) {
      record(flow(method, b, "tcp", source, target, "", 502, err));
      return;
    }
    std::string dial = dialFor(target);
    int up = dialTCP(dial, mark.load(), &err);
    record(flow(method, b, "tcp", source, target, dial, up >= 0 ? 200 : 502, err));
    if (up < 0) return;
    relay(c, up);
    ::close(up);
  }

  // One client of the HTTP proxy: CONNECT, or a request with an absolute URI.
  void httpClient(int c, const Bind& b) {
    std::string source = peerText(c), head;
    auto deadline = Clock::now() + std::chrono::milliseconds(kHeadMs);
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, msLeft(deadline)) <= 0) return;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, size_t(n));
    }
    size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) return (void)writeAll(c, "HTTP/1.1 431 Request Header Fields Too Large\r\n\r\n");
    std::string rest = head.substr(end + 4);
    std::vector<std::string> lines = zol::splitString(head.substr(0, end), "\r\n");
    auto parts = zol::splitString(lines.at(0), " ");
    auto answer = [&](const std::string& status) {
      writeAll(c, "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    };
    if (parts.size() != 3 || !parts[2].starts_with("HTTP/1.")) return answer("400 Bad Request");
    const std::string& method = parts[0];
    std::string err;
    if (method == "CONNECT") {
      std::string target = parts[1], dial = dialFor(target);
      int up = dialTCP(dial, mark.load(), &err);
      record(flow("CONNECT", b, "tcp", source, target, dial, up >= 0 ? 200 : 502, err));
      if (up < 0) return answer("502 Bad Gateway");
      writeAll(c, "HTTP/1.1 200 Connection established\r\n\r\n");
      if (!rest.empty()) writeAll(up, rest);
      relay(c, up);
      ::close(up);
      return;
    }
    // An absolute URI: http://host[:port]/path, sent on in origin form.
    const std::string& uri = parts[1];
    if (!uri.starts_with("http://")) return answer("400 Bad Request");
    size_t hostEnd = uri.find_first_of("/?", 7);
    std::string authority = uri.substr(7, hostEnd == std::string::npos ? std::string::npos : hostEnd - 7);
    std::string path = hostEnd == std::string::npos ? "/" : uri.substr(hostEnd);
    if (path[0] == '?') path = "/" + path;
    if (authority.empty() || authority.find('@') != std::string::npos) return answer("400 Bad Request");
    bool hasPort = authority.back() != ']' && authority.rfind(':') != std::string::npos;
    std::string target = hasPort ? authority : authority + ":80";
    std::string dial = dialFor(target);
    int up = dialTCP(dial, mark.load(), &err);
    if (up < 0) {
      record(flow(method, b, "tcp", source, uri, dial, 502, err));
      return answer("502 Bad Gateway");
    }
    std::string out = method + " " + path + " " + parts[2] + "\r\n";
    bool host = false;
    for (size_t i = 1; i < lines.size(); i++) {
      std::string name = zol::toLowerASCII(lines[i].substr(0, lines[i].find(':')));
      if (name == "proxy-connection" || name == "proxy-authorization" || name == "connection") continue;
      host = host || name == "host";
      out += lines[i] + "\r\n";
    }
    if (!host) out += "Host: " + authority + "\r\n";
    out += "Connection: close\r\n\r\n" + rest;
    if (!writeAll(up, out)) {
      record(flow(method, b, "tcp", source, uri, dial, 502, "write failed"));
      ::close(up);
      return answer("502 Bad Gateway");
    }
    // The answer's status goes into the record before any of it reaches
    // the client, so that a client that has its answer finds the record.
    std::string first;
    deadline = Clock::now() + std::chrono::milliseconds(kIdleMs);
    while (first.find("\r\n") == std::string::npos && first.size() < 8192) {
      pollfd p{up, POLLIN, 0};
      if (::poll(&p, 1, msLeft(deadline)) <= 0) break;
      ssize_t n = ::read(up, buf, sizeof buf);
      if (n <= 0) break;
      first.append(buf, size_t(n));
    }
    auto status = zol::splitString(first.substr(0, first.find("\r\n")), " ");
    int code = status.size() >= 2 ? std::atoi(status[1].c_str()) : 0;
    record(flow(method, b, "tcp", source, uri, dial, code > 0 ? code : 502, code > 0 ? "" : "no answer"));
    if (code <= 0) {
      ::close(up);
      return answer("502 Bad Gateway");
    }
    writeAll(c, first);
    relay(c, up);
    ::close(up);
  }

  // ---- UDP through TPROXY ----

  struct UdpSession {
    int up = -1;    // to the destination
    int back = -1;  // transparent, bound to the original destination: answers to the client
    std::atomic<long long> lastMs{0};
    std::atomic<bool> done{false};
    std::thread answers;
  };

  static long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
  }

  // A new session from client to orig, or nullptr (recorded either way).
  std::unique_ptr<UdpSession> udpSession(const Bind& b, const na::Addr& client, const na::Addr& orig,
                                         std::shared_ptr<std::atomic<bool>> stop) {
    auto s = std::make_unique<UdpSession>();
    std::string source = na::text(client), target = na::text(orig), dial = dialFor(target), err;
    na::Addr to;
    if (!na::parse(dial, &to)) err = "bad address " + dial;
    if (err.empty()) {
      s->up = ::socket(to.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
      setMark(s->up, mark.load());
      if (s->up < 0 || ::connect(s->up, to.sa(), to.len) != 0) err = na::errnoName(errno);
    }
    if (err.empty()) {
      // Answers go back from the address the client sent to.
      int yes = 1;
      s->back = ::socket(orig.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
      bool ok = s->back >= 0 && ::setsockopt(s->back, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) == 0;
      if (ok && orig.family() == AF_INET) ok = ::setsockopt(s->back, SOL_IP, IP_TRANSPARENT, &yes, sizeof yes) == 0;
      if (ok && orig.family() == AF_INET6)
        ok = ::setsockopt(s->back, SOL_IPV6, IPV6_TRANSPARENT, &yes, sizeof yes) == 0;
      if (!ok || ::bind(s->back, orig.sa(), orig.len) != 0) err = "answer socket: " + na::errnoName(errno);
    }
    record(flow("TPROXY", b, "udp", source, target, dial, err.empty() ? 200 : 502, err));
    if (!err.empty()) {
      if (s->up >= 0) ::close(s->up);
      if (s->back >= 0) ::close(s->back);
      return nullptr;
    }
    s->lastMs = nowMs();
    UdpSession* raw = s.get();
    // Answers until the session idles out; the fds stay open until the
    // receiving loop, which owns the session, joins this thread.
    s->answers = std::thread([raw, client, stop] {
      char rb[65536];
      while (!stop->load() && nowMs() - raw->lastMs.load() < kUdpIdleMs) {
        pollfd q{raw->up, POLLIN, 0};
        if (::poll(&q, 1, 100) <= 0) continue;
        ssize_t m = ::recv(raw->up, rb, sizeof rb, 0);
        if (m < 0) continue;
        raw->lastMs = nowMs();
        ::sendto(raw->back, rb, size_t(m), 0, client.sa(), client.len);
      }
      raw->done = true;
    });
    return s;
  }

  static void endSession(UdpSession& s) {
    if (s.answers.joinable()) s.answers.join();
    ::close(s.up);
    ::close(s.back);
  }

  void tproxyUDPLoop(int fd, const Bind& b, std::shared_ptr<std::atomic<bool>> stop) {
    std::map<std::string, std::unique_ptr<UdpSession>> sessions;
    char buf[65536];
    while (!stop->load()) {
      for (auto it = sessions.begin(); it != sessions.end();) {
        if (it->second->done) {
          endSession(*it->second);
          it = sessions.erase(it);
        } else {
          ++it;
        }
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      sockaddr_storage from{};
      char ctl[256];
      iovec iov{buf, sizeof buf};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = ctl;
      msg.msg_controllen = sizeof ctl;
      ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
      if (n < 0) continue;
      na::Addr client, orig;
      std::memcpy(&client.ss, &from, sizeof from);
      client.len = msg.msg_namelen;
      client = na::unmapped(client);
      for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
        if (cm->cmsg_level == SOL_IP && cm->cmsg_type == IP_RECVORIGDSTADDR) {
          std::memcpy(&orig.ss, CMSG_DATA(cm), sizeof(sockaddr_in));
          orig.len = sizeof(sockaddr_in);
        }
        if (cm->cmsg_level == SOL_IPV6 && cm->cmsg_type == IPV6_RECVORIGDSTADDR) {
          std::memcpy(&orig.ss, CMSG_DATA(cm), sizeof(sockaddr_in6));
          orig.len = sizeof(sockaddr_in6);
        }
      }
      if (orig.len == 0) {
        record(flow("TPROXY", b, "udp", na::text(client), "", "", 502, "no original destination"));
        continue;
      }
      orig = na::unmapped(orig);
      std::string key = na::text(client) + " " + na::text(orig);
      auto it = sessions.find(key);
      if (it == sessions.end() || it->second->done) {
        if (it != sessions.end()) {
          endSession(*it->second);
          sessions.erase(it);
        }
        auto s = udpSession(b, client, orig, stop);
        if (!s) continue;
        it = sessions.emplace(key, std::move(s)).first;
      }
      it->second->lastMs = nowMs();
      ::send(it->second->up, buf, size_t(n), 0);
    }
    for (auto& [key, s] : sessions) endSession(*s);
  }

  // ---- DNS ----

  // The answer to one query from source, recorded ("" for no answer).
  std::string dnsAnswer(const std::string& q, const Bind& b, const std::string& network, const std::string& source) {
    auto question = dw::readQuestion(q);
    if (!question || (question->flags & 0x8000)) return "";
    std::string name = question->name, type = dw::typeName(question->type);
    ojson sw = hooks.switches ? hooks.switches() : ojson::object();
    ojson answers = sw.value("dnsAnswers", ojson::object());
    std::string bare = name.size() > 1 && name.back() == '.' ? name.substr(0, name.size() - 1) : name;
    for (const std::string& key : {name, bare}) {
      if (!answers.is_object() || !answers.contains(key)) continue;
      std::vector<std::string> addrs;
      const ojson& v = answers[key];
      if (v.is_string()) addrs.push_back(v.get<std::string>());
      if (v.is_array()) {
        for (const auto& a : v) {
          if (a.is_string()) addrs.push_back(a.get<std::string>());
        }
      }
      std::string out = dw::answer(q, *question, 0, addrs);
      std::vector<std::string> given;
      int rc;
      dw::readAnswer(out, &rc, &given);
      record(dnsRecord(b, network, source, name, type, 0, zol::joinStrings(given, ","), "dnsAnswers"));
      return out;
    }
    // Asked onwards: the first nameserver that is a plain address.
    std::vector<std::string> servers;
    {
      std::lock_guard lk(mu);
      servers = nameservers;
    }
    std::string upstream;
    for (std::string s : servers) {
      if (s.starts_with("udp://")) s = s.substr(6);
      na::Addr a;
      if (na::make(s, 53, &a) || na::parse(s, &a)) {
        upstream = na::text(a);
        break;
      }
    }
    std::string got, err = upstream.empty() ? "no plain nameserver" : "";
    if (!upstream.empty()) {
      na::Addr a;
      na::parse(upstream, &a);
      int fd = ::socket(a.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
      setMark(fd, mark.load());
      if (fd < 0 || ::connect(fd, a.sa(), a.len) != 0 || ::send(fd, q.data(), q.size(), 0) < 0) {
        err = na::errnoName(errno);
      } else {
        auto deadline = Clock::now() + std::chrono::milliseconds(kUpstreamMs);
        char buf[65536];
        while (true) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, msLeft(deadline)) <= 0) {
            err = "upstream timeout";
            break;
          }
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n < 0) {
            err = na::errnoName(errno);
            break;
          }
          got.assign(buf, size_t(n));
          if (got.size() >= 2 && dw::get16(got, 0) == question->id) break;
          got.clear();
        }
      }
      if (fd >= 0) ::close(fd);
    }
    int rcode = 2;
    std::vector<std::string> given;
    if (!got.empty() && dw::readAnswer(got, &rcode, &given)) {
      record(dnsRecord(b, network, source, name, type, rcode, zol::joinStrings(given, ","), upstream));
      return got;
    }
    std::string out = dw::answer(q, *question, 2, {});
    record(dnsRecord(b, network, source, name, type, 2, err.empty() ? "unreadable answer" : err, upstream));
    return out;
  }

  ojson dnsRecord(const Bind& b, const std::string& network, const std::string& source, const std::string& name,
                  const std::string& type, int rcode, const std::string& reply, const std::string& via) {
    ojson r = flow("DNS", b, network, source, b.addr, via, rcode, reply);
    r["name"] = name;
    r["type"] = type;
    return r;
  }

  void dnsUDPLoop(int fd, const Bind& b, std::shared_ptr<std::atomic<bool>> stop) {
    char buf[65536];
    while (!stop->load()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      sockaddr_storage from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 0) continue;
      std::string q(buf, size_t(n));
      na::Addr peer;
      std::memcpy(&peer.ss, &from, sizeof from);
      peer.len = fl;
      auto self = shared_from_this();
      // Each query on its own: a slow upstream holds up no other.
      std::thread([self, fd, q, b, peer] {
        std::string out = self->dnsAnswer(q, b, "udp", na::text(na::unmapped(peer)));
        if (!out.empty()) ::sendto(fd, out.data(), out.size(), 0, peer.sa(), peer.len);
      }).detach();
    }
  }

  void dnsTCPClient(int c, const Bind& b) {
    std::string source = peerText(c), in;
    char buf[4096];
    auto deadline = Clock::now() + std::chrono::milliseconds(kHeadMs);
    while (true) {
      while (in.size() >= 2 && in.size() >= size_t(2 + dw::get16(in, 0))) {
        std::string out = dnsAnswer(in.substr(2, dw::get16(in, 0)), b, "tcp", source);
        in.erase(0, 2 + dw::get16(in, 0));
        if (out.empty()) continue;
        std::string framed;
        dw::put16(framed, uint16_t(out.size()));
        if (!writeAll(c, framed + out)) return;
      }
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, msLeft(deadline)) <= 0) return;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, size_t(n));
    }
  }
};

Inbounds::Inbounds(Hooks h) : impl_(std::make_shared<Impl>()) { impl_->hooks = std::move(h); }

Inbounds::~Inbounds() { stopAll(); }

void Inbounds::update(const std::vector<Bind>& binds, int routingMark, const std::vector<std::string>& nameservers) {
  std::lock_guard lk(impl_->mu);
  impl_->mark = routingMark;
  impl_->nameservers = nameservers;
  auto& open = impl_->open;
  for (auto it = open.begin(); it != open.end();) {
    if (std::find(binds.begin(), binds.end(), (*it)->bind) == binds.end()) {
      Impl::finish(**it);
      it = open.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& b : binds) {
    bool have = false;
    for (const auto& o : open) have = have || o->bind == b;
    if (!have) impl_->start(b);
  }
}

void Inbounds::stopAll() {
  std::lock_guard lk(impl_->mu);
  for (auto& o : impl_->open) Impl::finish(*o);
  impl_->open.clear();
}

}  // namespace standin
