// What the rules do to the LAN's traffic, in the network lab: a transparent
// TCP listener of this test stands where the core's TPROXY listener would
// (127.0.0.1 and ::1, port 7893) and answers like the far host's echo with
// the original destination it saw; then it goes away, as a killed core does.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gateway/gateway.h"
#include "netlab.h"

namespace zol::gateway {
namespace {

namespace lab = zol::netlab;

constexpr int kTProxyPort = 7893;

// A transparent TCP listener on both loopbacks that reads a request to its
// end and answers one echo line naming the client and the original
// destination (the accepted socket's local address).
class Listener {
 public:
  bool open() {
    fds_[0] = listenOn(AF_INET);
    fds_[1] = listenOn(AF_INET6);
    if (fds_[0] < 0 || fds_[1] < 0) return false;
    thread_ = std::thread([this] { serve(); });
    return true;
  }
  void close() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int& fd : fds_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
  ~Listener() { close(); }

 private:
  static int listenOn(int family) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET) {
      if (::setsockopt(fd, SOL_IP, IP_TRANSPARENT, &one, sizeof one) != 0) return -1;
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(kTProxyPort);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    } else {
      if (::setsockopt(fd, SOL_IPV6, IPV6_TRANSPARENT, &one, sizeof one) != 0) return -1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(kTProxyPort);
      a.sin6_addr = in6addr_loopback;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    }
    if (::listen(fd, 16) != 0) return -1;
    return fd;
  }

  static std::string text(const sockaddr_storage& a, int* port) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
      auto* v = reinterpret_cast<const sockaddr_in*>(&a);
      ::inet_ntop(AF_INET, &v->sin_addr, buf, sizeof buf);
      *port = ntohs(v->sin_port);
    } else {
      auto* v = reinterpret_cast<const sockaddr_in6*>(&a);
      ::inet_ntop(AF_INET6, &v->sin6_addr, buf, sizeof buf);
      *port = ntohs(v->sin6_port);
    }
    return buf;
  }

  void serve() {
    while (!stop_) {
      pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; i++) {
        if (!(p[i].revents & POLLIN)) continue;
        int c = ::accept4(fds_[i], nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        timeval tv{2, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string data;
        char buf[512];
        ssize_t n;
        while ((n = ::read(c, buf, sizeof buf)) > 0) data.append(buf, size_t(n));
        sockaddr_storage peer{}, local{};
        socklen_t len = sizeof peer;
        ::getpeername(c, reinterpret_cast<sockaddr*>(&peer), &len);
        len = sizeof local;
        ::getsockname(c, reinterpret_cast<sockaddr*>(&local), &len);
        int peerPort = 0, localPort = 0;
        std::string pa = text(peer, &peerPort), la = text(local, &localPort);
        std::string line = "{\"service\":\"tcp\",\"peer\":\"" + pa + "\",\"peerPort\":" + std::to_string(peerPort) +
                           ",\"local\":\"" + la + "\",\"localPort\":" + std::to_string(localPort) + ",\"data\":\"caught\"}\n";
        (void)!::write(c, line.data(), line.size());
        ::close(c);
      }
    }
  }

  int fds_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A DNS listener on the wildcard addresses at port 1053 (UDP) that answers
// every query with an empty answer of the same id, and counts them.
class Dns {
 public:
  bool open() {
    for (int family : {AF_INET, AF_INET6}) {
      int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int one = 1;
      sockaddr_storage a{};
      socklen_t len;
      if (family == AF_INET) {
        auto* v = reinterpret_cast<sockaddr_in*>(&a);
        v->sin_family = AF_INET;
        v->sin_port = htons(1053);
        len = sizeof *v;
      } else {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        auto* v = reinterpret_cast<sockaddr_in6*>(&a);
        v->sin6_family = AF_INET6;
        v->sin6_port = htons(1053);
        len = sizeof *v;
      }
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) return false;
      fds_.push_back(fd);
    }
    thread_ = std::thread([this] { serve(); });
    return true;
  }
  int answered() const { return answered_; }
  ~Dns() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : fds_) ::close(fd);
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; i++) {
        if (!(p[i].revents & POLLIN)) continue;
        unsigned char buf[512];
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fds_[i], buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 12) continue;
        buf[2] |= 0x80;  // a response, no records
        ::sendto(fds_[i], buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        answered_++;
      }
    }
  }
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

bool sawDirect(const lab::Lab& l, const std::string& service, const std::string& to) {
  for (const lab::FarEvent& e : l.farEvents()) {
    if (e.service == service && e.local == to) return true;
  }
  return false;
}

class Traffic : public ::testing::TestWithParam<Backend> {};

TEST_P(Traffic, LanCaughtDirectWhereItShouldAndNeverIPv6AroundTheCore) {
  if (std::string why = lab::unavailable(); !why.empty()) GTEST_SKIP() << why;
  std::string backend(BackendName(GetParam()));
  if (std::string why = lab::tproxyMissing(backend); !why.empty()) GTEST_SKIP() << why;
  // With the bridge netfilter on where the kernel has it: the rules must
  // work all the same (they switch it off while they are in).
  lab::Options o;
  o.bridgeNetfilter = lab::bridgeNetfilterMissing().empty();
  std::string err;
  auto l = lab::Lab::create(o, &err);
  ASSERT_TRUE(l) << err;

  Settings s;
  s.Firewall = GetParam();
  s.RedirPort = 7892;
  s.TProxyPort = kTProxyPort;
  s.DnsPort = 1053;
  s.Bypass = {"203.0.113.0/24"};
  auto m = ReadMachine();
  ASSERT_TRUE(m) << m.error().message();
  auto rs = Plan(s, *m);
  ASSERT_TRUE(rs) << rs.error().message();
  ASSERT_EQ(rs->IPv6, IPv6Mode::Catch);
  Listener core;
  ASSERT_TRUE(core.open());
  auto a = Apply(*rs, *m);
  ASSERT_TRUE(a) << a.error().message();

  // Caught, with the original destination kept, on both families.
  for (const char* far : {lab::kFar4, lab::kFar6}) {
    lab::Probe p = l->tcp(far);
    ASSERT_TRUE(p.ok) << far << ": " << p.error << " " << p.reply;
    EXPECT_EQ(p.data, "caught") << far;
    EXPECT_EQ(p.local, far);
    EXPECT_EQ(p.localPort, lab::kEchoPort);
    EXPECT_FALSE(sawDirect(*l, "tcp", far)) << far;
  }
  // A bypass network goes direct, and so does the router itself.
  lab::Probe bypass = l->tcp(lab::kFarWan4);
  ASSERT_TRUE(bypass.ok) << bypass.error;
  EXPECT_EQ(bypass.peer, lab::kClient4);
  // DNS from the LAN, to any address, is answered by the router's DNS
  // listener; the far host's DNS server never sees it. The listener answers
  // no one on the WAN side.
  Dns dns;
  ASSERT_TRUE(dns.open());
  for (const char* server : {lab::kFar4, lab::kFar6, lab::kRouterLan4}) {
    lab::DnsReply r = l->dns(lab::Host::Client, server, "example.com.");
    EXPECT_TRUE(r.ok) << server << ": " << r.error;
  }
  EXPECT_EQ(dns.answered(), 3);
  EXPECT_FALSE(sawDirect(*l, "dns", lab::kFar4));
  EXPECT_FALSE(sawDirect(*l, "dns", lab::kFar6));
  lab::DnsReply self = l->dns(lab::Host::Router, lab::kRouterWan4, "example.com.", "A", false, 1053);
  EXPECT_TRUE(self.ok) << self.error;
  lab::DnsReply wan = l->dns(lab::Host::Far, lab::kRouterWan4, "example.com.", "A", false, 1053, 1000);
  EXPECT_FALSE(wan.ok);
  EXPECT_EQ(dns.answered(), 4);

  auto st = Read(*m);
  ASSERT_TRUE(st);
  EXPECT_GE(st->Caught4, 1u);
  EXPECT_GE(st->Caught6, 1u);

  // The core gone. nftables fails open for IPv4 (the packet routes on as if
  // the rules were not there) and refuses IPv6 at once; iptables' TPROXY
  // drops: the LAN waits for the rules to go. Never IPv6 around the core.
  core.close();
  l->clearFarEvents();
  lab::Probe v4 = l->tcp(lab::Host::Client, lab::kFar4, lab::kEchoPort, "ping", 1500);
  lab::Probe udp4 = l->udp(lab::Host::Client, lab::kFar4, lab::kEchoPort, "ping", 1500);
  lab::Probe v6 = l->tcp(lab::Host::Client, lab::kFar6, lab::kEchoPort, "ping", 1500);
  if (GetParam() == Backend::Nft) {
    EXPECT_TRUE(v4.ok) << v4.error;
    EXPECT_EQ(v4.peer, lab::kClient4);
    EXPECT_TRUE(udp4.ok) << udp4.error;
    EXPECT_EQ(v6.error, "ECONNREFUSED");
  } else {
    EXPECT_FALSE(v4.ok);
    EXPECT_FALSE(v6.ok);
  }
  EXPECT_FALSE(sawDirect(*l, "tcp", lab::kFar6));

  ASSERT_TRUE(Remove(*m));
}

INSTANTIATE_TEST_SUITE_P(Backends, Traffic, ::testing::Values(Backend::Nft, Backend::Iptables),
                         [](const auto& info) { return std::string(BackendName(info.param)); });

}  // namespace
}  // namespace zol::gateway
