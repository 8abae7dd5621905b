// Small helpers for the core module's tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tempdir.h"

namespace zol::core::test {

using zol::testing::TempDir;

// Gives the core tests whole-file reads, permission checks, temporary environment changes and real
// listening sockets. The readers do not throw or abort on a missing file: the text comes back
// empty and the mode as -1, so a failed expectation reports it. The two classes undo their effect
// in the destructor, so they must live as long as the test relies on them.
inline std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline int fileMode(const std::string& path) {
  struct stat st;
  // The mask drops the file type, so a regular file with st_mode 0100600 gives 0600.
  return ::stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before the variable changes, because getenv returns a pointer into
    // the environment. had_ keeps a variable set to "" apart from one that was not set.
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

// A listening socket on a free port of the given address.
struct Listener {
  int fd = -1;
  int port = 0;
  explicit Listener(const char* addr) {
    // Zeroed, so the port is 0 and the kernel picks a free one at bind.
    sockaddr_storage ss{};
    socklen_t len;
    // A colon occurs in IPv6 addresses but not in dotted IPv4 ones, so it selects the family.
    if (std::string(addr).find(':') != std::string::npos) {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
      s6->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, addr, &s6->sin6_addr);
      len = sizeof *s6;
      fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // With this option off, a socket bound to "::" takes IPv4 connections too.
      int off = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    } else {
      auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
      s4->sin_family = AF_INET;
      ::inet_pton(AF_INET, addr, &s4->sin_addr);
      len = sizeof *s4;
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      // A failed bind or listen leaves fd at -1 and port at 0; callers check fd.
      fd = -1;
      return;
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace zol::core::test
