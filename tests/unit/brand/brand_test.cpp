/*
 * Checks the build's brand settings: names of environment variables, port numbers and the carrier
 * tag switch. It also runs a separate probe program to show that a bad port ends a process during
 * start-up.
 */
#include "brand/brand.h"
#include "brand/internal.h"
#include "brand_config.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace zol::brand {
namespace {

TEST(Brand, Env) { EXPECT_EQ(Env("CORE"), "ZOL_CORE"); }

TEST(Brand, PortValidation) {
  // Besides numbers just outside 1 to 65535, text around the digits is refused, so " 80" is not
  // trimmed.
  for (const char* bad : {"0", "65536", "-1", "", "80a", " 80", "80 ", "1.5"}) {
    auto r = ParsePort("MixedPortS", bad);
    ASSERT_FALSE(r.has_value()) << bad;
  }
  EXPECT_EQ(ParsePort("MixedPortS", "76x9").error().message(),
            "brand.MixedPortS is not a valid port: \"76x9\"");
  EXPECT_EQ(*ParsePort("X", "1"), 1);
  EXPECT_EQ(*ParsePort("X", "65535"), 65535);
  // The build's settings (cmake/brand.cmake), validated at start-up.
  EXPECT_EQ(std::to_string(MixedPort()), ZOL_BRAND_MIXED_PORT);
  EXPECT_EQ(std::to_string(ControllerPort()), ZOL_BRAND_CONTROLLER_PORT);
}

TEST(Brand, CarrierTagsSwitch) {
  EXPECT_TRUE(switchOn("1"));
  for (const char* off : {"0", "", "true", "11", "1 ", " 1"}) EXPECT_FALSE(switchOn(off)) << off;
  EXPECT_FALSE(CarrierTags());  // this build's default setting is "0"
}

TEST(Brand, BadPortStopsStartUp) {
  // Standard error is merged into the pipe, so the message is caught whichever stream it goes to.
  FILE* p = ::popen(BADPORT_PROBE " 2>&1", "r");
  ASSERT_NE(p, nullptr);
  char buf[256] = {};
  size_t n = ::fread(buf, 1, sizeof buf - 1, p);
  int status = ::pclose(p);
  std::string out(buf, n);
  EXPECT_NE(WEXITSTATUS(status), 0);
  // The comparison is exact because the probe's main would print "main reached"; its absence shows
  // that the process stopped earlier.
  EXPECT_EQ(out, "brand.MixedPortS is not a valid port: \"76x9\"\n");
}

}  // namespace
}  // namespace zol::brand
