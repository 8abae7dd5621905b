// The stand-ins themselves: whatever state their threads are in, stopping
// them ends at once, so no test's teardown can wait for ever.
#include <gtest/gtest.h>

#include <chrono>

#include "service.h"

namespace zol::e2e {
namespace {

// A stop that comes right after the start, before the server loop has
// marked itself running, is the race that used to leave the loop in
// accept() for good.
TEST(StandinService, StopsAtOnceRightAfterEveryStart) {
  standin::Service svc;
  auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; i++) {
    ASSERT_TRUE(svc.start()) << "start " << i;
    svc.stop();
  }
  // Not a speed goal: 200 rounds take well under a second; this bound only
  // tells a stop that waited on the loop from one that did not.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
}

}  // namespace
}  // namespace zol::e2e
