// Whether the machine has a global IPv6 address, read from the kernel's
// address list (/proc/net/if_inet6) as a dual-stack router shows it.
#include <gtest/gtest.h>

#include "runtime/runtime.h"

namespace zol::runtime {
namespace {

TEST(HostIPv6, OnlyAGlobalAddressCounts) {
  const char* lo = "00000000000000000000000000000001 01 80 10 80       lo\n";
  const char* linkLocal = "fe80000000000000021122fffe334455 02 40 20 80     eth0\n";
  const char* ula = "fd123456789000010000000000000001 03 3c 00 80   br-lan\n";
  const char* mapped = "00000000000000000000ffffc0a80101 04 60 00 80     eth1\n";
  const char* multicast = "ff020000000000000000000000000001 02 80 00 80     eth0\n";
  const char* global = "20010db8001000000000000000000002 05 40 00 00  pppoe-wan\n";
  const char* broken = "2001zzzz001000000000000000000002 05 40 00 00     eth2\n";
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"", false},
      {std::string(lo) + linkLocal + ula + mapped + multicast, false},
      {broken, false},
      {std::string(lo) + linkLocal + ula + global, true},
      {std::string(global) + "short line\n", true},
      {std::string(lo) + "20010db8001000000000000000000002 05 40 00 00 pppoe-wan", true},  // no final newline
  };
  for (const auto& c : cases) EXPECT_EQ(GlobalIPv6In(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace zol::runtime
