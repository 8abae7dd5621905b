// The overlay and container interfaces of this machine, for the TUN's bypass.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <bit>
#include <cstring>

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

}  // namespace

std::vector<patch::InterfaceAddr> OverlayInterfaces() {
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

}  // namespace zol::runtime
