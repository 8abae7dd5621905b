// The machine over rtnetlink: links, addresses and default routes, and the
// policy routing TPROXY needs (a rule with our mark, a local default route in
// our table), set and taken out in process rather than by one `ip` call each.
#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <functional>
#include <map>

#include "base/exec.h"
#include "gateway/internal.h"

namespace zol::gateway::detail {

namespace {

struct Socket {
  int fd = -1;
  uint32_t seq = 0;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

Result<void> open(Socket& s) {
  s.fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (s.fd < 0) return failf("netlink: %s", errnoText(errno));
  timeval tv{5, 0};  // the kernel answers at once; never wait for ever
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return {};
}

// A request under construction: header, body, attributes.
struct Msg {
  alignas(nlmsghdr) char buf[512] = {};
  nlmsghdr* h() { return reinterpret_cast<nlmsghdr*>(buf); }
  template <class T>
  T* body() {
    return static_cast<T*>(NLMSG_DATA(h()));
  }
  void attr(uint16_t type, const void* data, size_t len) {
    auto* a = reinterpret_cast<rtattr*>(buf + NLMSG_ALIGN(h()->nlmsg_len));
    a->rta_type = type;
    a->rta_len = uint16_t(RTA_LENGTH(len));
    std::memcpy(RTA_DATA(a), data, len);
    h()->nlmsg_len = uint32_t(NLMSG_ALIGN(h()->nlmsg_len) + RTA_ALIGN(a->rta_len));
  }
  void u32(uint16_t type, uint32_t v) { attr(type, &v, sizeof v); }
};

Msg request(uint16_t type, uint16_t flags, size_t bodyLen) {
  Msg m;
  m.h()->nlmsg_len = uint32_t(NLMSG_LENGTH(bodyLen));
  m.h()->nlmsg_type = type;
  m.h()->nlmsg_flags = uint16_t(NLM_F_REQUEST | flags);
  return m;
}

// Sends m and reads the answer to its end; f sees every message of a dump.
// Fails with the kernel's error for a request that was refused.
Result<void> talk(Socket& s, Msg& m, const std::function<void(nlmsghdr*)>& f = {}) {
  m.h()->nlmsg_seq = ++s.seq;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(s.fd, m.buf, m.h()->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return failf("netlink: %s", errnoText(errno));
  bool dump = bool(f);  // only dumps have a reader; NLM_F_REPLACE shares a bit with NLM_F_DUMP
  alignas(nlmsghdr) static thread_local char buf[32768];
  while (true) {
    ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failf("netlink: %s", errnoText(errno));
    if (n == 0) return failf("netlink: closed");
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, size_t(n)); h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_seq != s.seq) continue;
      if (h->nlmsg_type == NLMSG_DONE) return {};
      if (h->nlmsg_type == NLMSG_ERROR) {
        int err = -static_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
        if (err == 0 && !dump) return {};
        if (err == 0) continue;
        return fail(Error::WithPayload(errnoText(err), err));
      }
      if (f) f(h);
    }
  }
}

int errnoOf(const Error& e) {
  const int* v = e.as<int>();
  return v ? *v : 0;
}

struct RuleSeen {
  uint32_t table = 0, priority = 0, mark = 0, mask = 0;
  bool hasMark = false;
};

Result<std::vector<RuleSeen>> rules(Socket& s, int family) {
  Msg m = request(RTM_GETRULE, NLM_F_DUMP, sizeof(fib_rule_hdr));
  m.body<fib_rule_hdr>()->family = uint8_t(family);
  std::vector<RuleSeen> out;
  auto ok = talk(s, m, [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWRULE) return;
    auto* r = static_cast<fib_rule_hdr*>(NLMSG_DATA(h));
    RuleSeen seen;
    seen.table = r->table;
    int len = int(h->nlmsg_len - NLMSG_LENGTH(sizeof *r));
    for (auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(r) + NLMSG_ALIGN(sizeof *r)); RTA_OK(a, len);
         a = RTA_NEXT(a, len)) {
      uint32_t v = 0;
      if (RTA_PAYLOAD(a) >= 4) std::memcpy(&v, RTA_DATA(a), 4);
      if (a->rta_type == FRA_TABLE) seen.table = v;
      if (a->rta_type == FRA_PRIORITY) seen.priority = v;
      if (a->rta_type == FRA_FWMARK) seen.mark = v, seen.hasMark = true;
      if (a->rta_type == FRA_FWMASK) seen.mask = v;
    }
    out.push_back(seen);
  });
  if (!ok) return fail(ok.error());
  return out;
}

// The routes of one table, as (destination length, type) with their raw
// request for deletion.
Result<std::vector<Msg>> tableRoutes(Socket& s, int family, uint32_t table) {
  Msg m = request(RTM_GETROUTE, NLM_F_DUMP, sizeof(rtmsg));
  m.body<rtmsg>()->rtm_family = uint8_t(family);
  std::vector<Msg> out;
  auto ok = talk(s, m, [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len > sizeof(Msg::buf)) return;
    auto* r = static_cast<rtmsg*>(NLMSG_DATA(h));
    uint32_t t = r->rtm_table;
    int len = int(RTM_PAYLOAD(h));
    for (auto* a = RTM_RTA(r); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= 4) std::memcpy(&t, RTA_DATA(a), 4);
    }
    if (t != table) return;
    Msg del;
    std::memcpy(del.buf, h, h->nlmsg_len);
    del.h()->nlmsg_type = RTM_DELROUTE;
    del.h()->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    out.push_back(del);
  });
  if (!ok) return fail(ok.error());
  return out;
}

Result<void> clear(Socket& s, int family, uint32_t table) {
  auto seen = rules(s, family);
  if (!seen) return fail(seen.error());
  for (const RuleSeen& r : *seen) {
    if (r.table != table) continue;
    Msg m = request(RTM_DELRULE, NLM_F_ACK, sizeof(fib_rule_hdr));
    auto* b = m.body<fib_rule_hdr>();
    b->family = uint8_t(family);
    b->action = FR_ACT_TO_TBL;
    b->table = table < 256 ? uint8_t(table) : uint8_t(RT_TABLE_UNSPEC);
    m.u32(FRA_TABLE, table);
    m.u32(FRA_PRIORITY, r.priority);
    if (r.hasMark) {
      m.u32(FRA_FWMARK, r.mark);
      m.u32(FRA_FWMASK, r.mask);
    }
    auto ok = talk(s, m);
    if (!ok && errnoOf(ok.error()) != ENOENT) return failf("ip rule del table %d: %w", table, ok.error());
  }
  auto routes = tableRoutes(s, family, table);
  if (!routes) return fail(routes.error());
  for (Msg& del : *routes) {
    auto ok = talk(s, del);
    if (!ok && errnoOf(ok.error()) != ESRCH && errnoOf(ok.error()) != ENOENT)
      return failf("ip route del table %d: %w", table, ok.error());
  }
  return {};
}

}  // namespace

Result<void> SetPolicyRouting(int family, const RuleSet& rs) {
  Socket s;
  if (auto ok = open(s); !ok) return ok;
  // Stale rules of our table out first, so exactly one stays.
  if (auto ok = clear(s, family, rs.Table); !ok) return ok;
  int lo = int(::if_nametoindex("lo"));
  if (lo == 0) return failf("no loopback interface");

  Msg route = request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE | NLM_F_ACK, sizeof(rtmsg));
  auto* r = route.body<rtmsg>();
  r->rtm_family = uint8_t(family);
  r->rtm_dst_len = 0;
  r->rtm_table = rs.Table < 256 ? uint8_t(rs.Table) : uint8_t(RT_TABLE_UNSPEC);
  r->rtm_protocol = RTPROT_BOOT;
  r->rtm_scope = RT_SCOPE_HOST;
  r->rtm_type = RTN_LOCAL;
  route.u32(RTA_TABLE, rs.Table);
  route.u32(RTA_OIF, uint32_t(lo));
  if (auto ok = talk(s, route); !ok)
    return failf("ip %sroute add local default dev lo table %d: %w", family == AF_INET6 ? "-6 " : "", rs.Table,
                 ok.error());

  Msg rule = request(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK, sizeof(fib_rule_hdr));
  auto* b = rule.body<fib_rule_hdr>();
  b->family = uint8_t(family);
  b->action = FR_ACT_TO_TBL;
  b->table = rs.Table < 256 ? uint8_t(rs.Table) : uint8_t(RT_TABLE_UNSPEC);
  rule.u32(FRA_TABLE, rs.Table);
  rule.u32(FRA_PRIORITY, rs.RulePriority);
  rule.u32(FRA_FWMARK, rs.Mark);
  rule.u32(FRA_FWMASK, rs.MarkMask);
  if (auto ok = talk(s, rule); !ok)
    return failf("ip %srule add fwmark 0x%x/0x%x lookup %d: %w", family == AF_INET6 ? "-6 " : "", rs.Mark,
                 rs.MarkMask, rs.Table, ok.error());
  return {};
}

Result<void> ClearPolicyRouting(int family, uint32_t table) {
  Socket s;
  if (auto ok = open(s); !ok) return ok;
  auto ok = clear(s, family, table);
  // A family the kernel lacks holds nothing of ours.
  if (!ok && errnoOf(ok.error()) == EAFNOSUPPORT) return {};
  return ok;
}

PolicyState ReadPolicyRouting(int family, uint32_t table) {
  PolicyState st;
  Socket s;
  if (!open(s)) return st;
  if (auto seen = rules(s, family)) {
    for (const RuleSeen& r : *seen) st.Rule = st.Rule || (r.table == table && r.hasMark);
  }
  if (auto routes = tableRoutes(s, family, table)) st.Route = !routes->empty();
  return st;
}

namespace {

std::string addrText(int family, const void* data) {
  char text[INET6_ADDRSTRLEN];
  ::inet_ntop(family, data, text, sizeof text);
  return text;
}

}  // namespace

Result<void> ReadNetwork(Machine& m) {
  Socket s;
  if (auto ok = open(s); !ok) return ok;
  std::map<int, size_t> byIndex;

  Msg links = request(RTM_GETLINK, NLM_F_DUMP, sizeof(ifinfomsg));
  links.body<ifinfomsg>()->ifi_family = AF_UNSPEC;
  uint32_t skipStats = 1 << 3;  // RTEXT_FILTER_SKIP_STATS
  links.u32(IFLA_EXT_MASK, skipStats);
  auto ok = talk(s, links, [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWLINK) return;
    auto* ifi = static_cast<ifinfomsg*>(NLMSG_DATA(h));
    int len = int(IFLA_PAYLOAD(h));
    for (auto* a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type != IFLA_IFNAME) continue;
      Interface i;
      i.Name.assign(static_cast<const char*>(RTA_DATA(a)), strnlen(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a)));
      i.Up = ifi->ifi_flags & IFF_UP;
      i.Loopback = ifi->ifi_flags & IFF_LOOPBACK;
      byIndex[ifi->ifi_index] = m.Interfaces.size();
      m.Interfaces.push_back(std::move(i));
      break;
    }
  });
  if (!ok) return ok;

  Msg addrs = request(RTM_GETADDR, NLM_F_DUMP, sizeof(ifaddrmsg));
  addrs.body<ifaddrmsg>()->ifa_family = AF_UNSPEC;
  ok = talk(s, addrs, [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWADDR) return;
    auto* ifa = static_cast<ifaddrmsg*>(NLMSG_DATA(h));
    auto it = byIndex.find(int(ifa->ifa_index));
    if (it == byIndex.end() || (ifa->ifa_family != AF_INET && ifa->ifa_family != AF_INET6)) return;
    const void* local = nullptr;
    const void* address = nullptr;
    size_t want = ifa->ifa_family == AF_INET ? 4 : 16;
    int len = int(IFA_PAYLOAD(h));
    for (auto* a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (RTA_PAYLOAD(a) != want) continue;
      if (a->rta_type == IFA_LOCAL) local = RTA_DATA(a);
      if (a->rta_type == IFA_ADDRESS) address = RTA_DATA(a);
    }
    const void* own = local ? local : address;
    if (!own) return;
    Address ad;
    ad.IP = addrText(ifa->ifa_family, own);
    ad.Prefix = ifa->ifa_prefixlen;
    ad.V6 = ifa->ifa_family == AF_INET6;
    // Global scope, and not a unique local address (fc00::/7).
    ad.Global = ad.V6 && ifa->ifa_scope == RT_SCOPE_UNIVERSE &&
                (static_cast<const unsigned char*>(own)[0] & 0xfe) != 0xfc;
    if (ad.Global) m.GlobalIPv6 = true;
    m.Interfaces[it->second].Addresses.push_back(std::move(ad));
  });
  if (!ok) return ok;

  for (int family : {AF_INET, AF_INET6}) {
    Msg routes = request(RTM_GETROUTE, NLM_F_DUMP, sizeof(rtmsg));
    routes.body<rtmsg>()->rtm_family = uint8_t(family);
    auto& out = family == AF_INET ? m.DefaultRoute : m.DefaultRoute6;
    auto note = [&](int index) {
      auto it = byIndex.find(index);
      if (it == byIndex.end()) return;
      const std::string& name = m.Interfaces[it->second].Name;
      if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    };
    ok = talk(s, routes, [&](nlmsghdr* h) {
      if (h->nlmsg_type != RTM_NEWROUTE) return;
      auto* r = static_cast<rtmsg*>(NLMSG_DATA(h));
      if (r->rtm_dst_len != 0 || r->rtm_type != RTN_UNICAST) return;
      uint32_t table = r->rtm_table;
      int oif = 0;
      std::vector<int> hops;
      int len = int(RTM_PAYLOAD(h));
      for (auto* a = RTM_RTA(r); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= 4) std::memcpy(&table, RTA_DATA(a), 4);
        if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= 4) std::memcpy(&oif, RTA_DATA(a), 4);
        if (a->rta_type == RTA_MULTIPATH) {
          auto* nh = static_cast<rtnexthop*>(RTA_DATA(a));
          int left = int(RTA_PAYLOAD(a));
          while (left >= int(sizeof(rtnexthop)) && nh->rtnh_len >= sizeof(rtnexthop) && nh->rtnh_len <= left) {
            hops.push_back(nh->rtnh_ifindex);
            left -= RTNH_ALIGN(nh->rtnh_len);
            nh = RTNH_NEXT(nh);
          }
        }
      }
      if (table != RT_TABLE_MAIN) return;
      if (oif) note(oif);
      for (int i : hops) note(i);
    });
    // A kernel without IPv6 has no IPv6 routes to show.
    if (!ok && family == AF_INET) return ok;
  }
  return {};
}

}  // namespace zol::gateway::detail
