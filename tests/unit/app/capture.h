// Captures what a piece of code writes to a file descriptor.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace zol::testing {

inline std::string captureFd(int fd, const std::function<void()>& body) {
  char path[] = "/tmp/zol-capture-XXXXXX";
  int tmp = ::mkstemp(path);
  ::unlink(path);
  int saved = ::dup(fd);
  ::dup2(tmp, fd);
  body();
  ::dup2(saved, fd);
  ::close(saved);
  std::string out;
  ::lseek(tmp, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(tmp, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  ::close(tmp);
  return out;
}

}  // namespace zol::testing
