// The overlay and container interfaces of this machine, for the TUN's bypass.
// A build asks for them every time, so they are read with two netlink dumps
// (links without their statistics, then addresses) rather than with
// getifaddrs, which also fetches every link's counters; getifaddrs remains
// the way when netlink cannot be used.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <optional>
#include <unordered_map>

#ifndef RTEXT_FILTER_SKIP_STATS
#define RTEXT_FILTER_SKIP_STATS (1 << 3)
#endif

#include "base/file.h"
#include "runtime/runtime.h"

namespace zol::runtime {

namespace {

// The number of leading one bits of a netmask; -1 when it is none.
int prefixLength(const sockaddr* mask, int family) {
  if (!mask || mask->sa_family != family) return -1;
  const unsigned char* b;
  int n;
  if (family == AF_INET) {
    b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else {
    b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int len = 0;
  for (int i = 0; i < n; i++) {
    int ones = std::countl_one(b[i]);
    len += ones;
    if (ones < 8) break;
  }
  return len;
}

// One netlink dump request; f sees every message of the answer. False when
// the dump could not be made or read to its end.
template <class F>
bool dump(int fd, uint16_t type, const void* body, size_t bodyLen, F&& f) {
  struct {
    nlmsghdr h;
    char body[64];
  } req{};
  req.h.nlmsg_len = uint32_t(NLMSG_LENGTH(bodyLen));
  req.h.nlmsg_type = type;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = type;
  std::memcpy(req.body, body, bodyLen);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return false;
  alignas(nlmsghdr) static thread_local char buf[32768];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, size_t(n)); h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_seq != type) continue;
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      f(h);
    }
  }
}

std::optional<std::vector<patch::InterfaceAddr>> byNetlink() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::nullopt;
  std::vector<patch::InterfaceAddr> out;
  std::unordered_map<int, std::string> names;  // the overlay links by index

  struct {
    ifinfomsg ifi;
    rtattr ra;
    uint32_t mask;
  } links{};
  links.ifi.ifi_family = AF_UNSPEC;
  links.ra.rta_type = IFLA_EXT_MASK;
  links.ra.rta_len = RTA_LENGTH(sizeof(uint32_t));
  links.mask = RTEXT_FILTER_SKIP_STATS;
  bool ok = dump(fd, RTM_GETLINK, &links, sizeof links, [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    auto* ifi = static_cast<ifinfomsg*>(NLMSG_DATA(h));
    int len = int(IFLA_PAYLOAD(h));
    for (auto* a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type != IFLA_IFNAME) continue;
      std::string name(static_cast<const char*>(RTA_DATA(a)), strnlen(static_cast<const char*>(RTA_DATA(a)),
                                                                       RTA_PAYLOAD(a)));
      if (!patch::OverlayInterface(name)) break;
      out.push_back({name, "", -1});
      names[ifi->ifi_index] = std::move(name);
      break;
    }
  });
  ifaddrmsg addrs{};
  addrs.ifa_family = AF_UNSPEC;
  ok = ok && dump(fd, RTM_GETADDR, &addrs, sizeof addrs, [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWADDR || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
    auto* ifa = static_cast<ifaddrmsg*>(NLMSG_DATA(h));
    auto name = names.find(int(ifa->ifa_index));
    if (name == names.end() || (ifa->ifa_family != AF_INET && ifa->ifa_family != AF_INET6)) return;
    // IFA_LOCAL is the interface's own address; IFA_ADDRESS is the peer's
    // on a point-to-point link, and the own one otherwise.
    const void* local = nullptr;
    const void* address = nullptr;
    int len = int(IFA_PAYLOAD(h));
    size_t want = ifa->ifa_family == AF_INET ? 4 : 16;
    for (auto* a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (RTA_PAYLOAD(a) != want) continue;
      if (a->rta_type == IFA_LOCAL) local = RTA_DATA(a);
      if (a->rta_type == IFA_ADDRESS) address = RTA_DATA(a);
    }
    const void* own = local ? local : address;
    if (!own) return;
    char text[INET6_ADDRSTRLEN];
    ::inet_ntop(ifa->ifa_family, own, text, sizeof text);
    out.push_back({name->second, text, int(ifa->ifa_prefixlen)});
  });
  ::close(fd);
  if (!ok) return std::nullopt;
  return out;
}

std::vector<patch::InterfaceAddr> byGetifaddrs();

}  // namespace

std::vector<patch::InterfaceAddr> OverlayInterfaces() {
  if (auto found = byNetlink()) return std::move(*found);
  return byGetifaddrs();
}

bool GlobalIPv6In(std::string_view text) {
  // One address a line: 32 hex digits, then index, prefix, scope, flags, name.
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.size() < 32) continue;
    unsigned char a[16];
    bool hex = true;
    for (int i = 0; i < 16 && hex; i++) {
      int v = 0;
      for (int j = 0; j < 2; j++) {
        char c = line[size_t(2 * i + j)];
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0) hex = false;
        v = v * 16 + d;
      }
      a[i] = static_cast<unsigned char>(v);
    }
    if (!hex) continue;
    bool zeroHead = std::all_of(a, a + 10, [](unsigned char b) { return b == 0; });
    if (zeroHead && ((a[10] == 0 && a[11] == 0) || (a[10] == 0xff && a[11] == 0xff))) continue;  // ::, ::1, ::ffff:v4
    if (a[0] == 0xff) continue;                              // multicast
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) continue;     // link-local
    if ((a[0] & 0xfe) == 0xfc) continue;                     // unique local
    return true;
  }
  return false;
}

bool HostHasGlobalIPv6() {
  std::string text;
  if (!readWholeFile("/proc/net/if_inet6", text)) return false;
  return GlobalIPv6In(text);
}

namespace {

std::vector<patch::InterfaceAddr> byGetifaddrs() {
  std::vector<patch::InterfaceAddr> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name || !patch::OverlayInterface(a->ifa_name)) continue;
    // An alias label ("docker0:1") belongs to its interface.
    std::string name = a->ifa_name;
    if (auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
    if (!a->ifa_addr) continue;
    int family = a->ifa_addr->sa_family;
    char text[INET6_ADDRSTRLEN];
    if (family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    } else if (family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
    } else {
      // The link itself (AF_PACKET): present even without addresses.
      out.push_back({std::move(name), "", -1});
      continue;
    }
    int prefix = prefixLength(a->ifa_netmask, family);
    if (prefix < 0) continue;
    out.push_back({std::move(name), text, prefix});
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

}  // namespace zol::runtime
