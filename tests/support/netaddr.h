// Socket addresses as text, for the test servers and probes: "IP:PORT" and
// "[IPv6]:PORT" read into a sockaddr_storage, and back. IPv4-mapped IPv6
// addresses are written as the IPv4 address they hold. Header-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace zol::netaddr {

struct Addr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family() const { return ss.ss_family; }
  sockaddr* sa() { return reinterpret_cast<sockaddr*>(&ss); }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
};

// An IP address (no port) and a port; false when ip is not an address.
inline bool make(const std::string& ip, int port, Addr* out) {
  *out = Addr{};
  std::string host = ip;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto* a4 = reinterpret_cast<sockaddr_in*>(&out->ss);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&out->ss);
  if (::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(uint16_t(port));
    out->len = sizeof(sockaddr_in);
    return true;
  }
  if (::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(uint16_t(port));
    out->len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// "IP:PORT" or "[IPv6]:PORT".
inline bool parse(const std::string& text, Addr* out) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  char* end = nullptr;
  long port = std::strtol(text.c_str() + colon + 1, &end, 10);
  if (colon + 1 == text.size() || *end != '\0' || port < 0 || port > 65535) return false;
  return make(text.substr(0, colon), int(port), out);
}

inline std::string ip(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
      ::inet_ntop(AF_INET, a6->sin6_addr.s6_addr + 12, buf, sizeof buf);
    } else {
      ::inet_ntop(AF_INET6, &a6->sin6_addr, buf, sizeof buf);
    }
  }
  return buf;
}

inline int port(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
  if (sa->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
  return 0;
}

// "IP:PORT", or "[IPv6]:PORT".
inline std::string text(const sockaddr* sa) {
  std::string h = ip(sa);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port(sa));
}
inline std::string text(const Addr& a) { return text(a.sa()); }

// The same address with IPv4-mapped IPv6 written as plain IPv4.
inline Addr unmapped(const Addr& a) {
  if (a.family() != AF_INET6) return a;
  const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&a.ss);
  if (!IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) return a;
  Addr out;
  auto* a4 = reinterpret_cast<sockaddr_in*>(&out.ss);
  a4->sin_family = AF_INET;
  a4->sin_port = a6->sin6_port;
  std::memcpy(&a4->sin_addr, a6->sin6_addr.s6_addr + 12, 4);
  out.len = sizeof(sockaddr_in);
  return out;
}

// The errno's name for messages ("ECONNREFUSED"), or its number.
inline std::string errnoName(int e) {
  switch (e) {
    case ECONNREFUSED: return "ECONNREFUSED";
    case ECONNRESET: return "ECONNRESET";
    case EHOSTUNREACH: return "EHOSTUNREACH";
    case ENETUNREACH: return "ENETUNREACH";
    case ETIMEDOUT: return "ETIMEDOUT";
    case EACCES: return "EACCES";
    case EPERM: return "EPERM";
    case EADDRINUSE: return "EADDRINUSE";
    case EADDRNOTAVAIL: return "EADDRNOTAVAIL";
    case EAFNOSUPPORT: return "EAFNOSUPPORT";
    case EPIPE: return "EPIPE";
    case EINVAL: return "EINVAL";
    default: return "errno " + std::to_string(e);
  }
}

}  // namespace zol::netaddr
