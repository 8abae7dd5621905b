// hostile_ctl PORT OPERATION [DEADLINE_MS]: one controller operation against
// 127.0.0.1:PORT in a process of its own, so that a test can see its time,
// its peak memory and its output. OPERATION is proxies, mode or traffic.
// Prints "ok" and exits 0, or prints "error: ..." on standard error and
// exits 1. Test code only.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ctl/ctl.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: hostile_ctl PORT proxies|mode|traffic [DEADLINE_MS]\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  std::string op = argv[2];
  int deadlineMs = argc > 3 ? std::atoi(argv[3]) : 8000;
  zol::ctl::Client c = zol::ctl::Client::NewAt(port, "hostile-secret-0123456789");
  zol::Context ctx = zol::Context::Background().WithTimeout(std::chrono::milliseconds(deadlineMs));
  zol::Error err;
  if (op == "proxies") {
    if (auto r = c.Proxies(ctx); !r) err = r.error();
  } else if (op == "mode") {
    if (auto r = c.Mode(ctx); !r) err = r.error();
  } else if (op == "traffic") {
    if (auto r = c.Traffic(ctx); !r) err = r.error();
  } else {
    std::fprintf(stderr, "hostile_ctl: unknown operation %s\n", op.c_str());
    return 2;
  }
  if (err) {
    std::fprintf(stderr, "error: %s\n", err.message().c_str());
    return 1;
  }
  std::printf("ok\n");
  return 0;
}
