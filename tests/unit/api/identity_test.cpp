/*
 * Checks how a version string is tidied and how the platform name, the device platform and the
 * User-Agent follow from it and from marker files. The Platform fixture points the lookup at a
 * temporary directory in place of the real root, so a test builds the file tree it needs and then
 * asks. Files pile up within a test, which is how the order of precedence between markers is
 * shown.
 */
#include "api/identity.h"
#include "api/internal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "brand/brand.h"
#include "tempdir.h"

namespace zol::api {
namespace {

namespace fs = std::filesystem;

TEST(Identity, CleanVersion) {
  // White space goes wherever it stands ("1 .0" gives "1.0"), then one lower-case v: "vv2" keeps
  // its second v and "V1.2" stays whole. If nothing is left, the result is "dev".
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"  v1.2.3 ", "1.2.3"}, {"V1.2", "V1.2"}, {"1 .0", "1.0"}, {"", "dev"},
               {"v", "dev"},           {"vv2", "v2"},   {"\t1.0.18\n", "1.0.18"}};
  for (const auto& c : cases) EXPECT_EQ(cleanVersion(c.in), c.want) << c.in;
}

class Platform : public ::testing::Test {
 protected:
  zol::testing::TempDir tmp{"zol-platform"};
  // Must stay below tmp: members are initialised in the order of declaration, and this one reads
  // tmp.path.
  fs::path root = tmp.path;
  void SetUp() override {
    fs::create_directories(root / "etc");
    fs::create_directories(root / "proc");
    testhooks::setPlatformRoot(root.string());
  }
  void TearDown() override {
    // The override lives outside the fixture, so without this a later test would still look into
    // this test's directory.
    testhooks::setPlatformRoot("");
  }
  void touch(const fs::path& p, const std::string& content = "") { std::ofstream(root / p) << content; }
};

TEST_F(Platform, Detection) {
  EXPECT_EQ(PlatformName(), "Linux");
  EXPECT_EQ(DevicePlatform(), "cli");

  touch("koolshare");  // a file, not a directory
  touch("proc/version", "Linux version 2.6.36 merlin lower case");
  EXPECT_EQ(PlatformName(), "Linux");

  touch("proc/version", "Linux version 2.6.36.4brcmarm (Merlin build)");
  EXPECT_EQ(PlatformName(), "Merlin");
  EXPECT_EQ(DevicePlatform(), "merlin");

  // The Merlin proc/version is still in place here, so this also shows that an OpenWrt marker wins
  // over it.
  touch("etc/openwrt_version");  // either marker file will do
  EXPECT_EQ(PlatformName(), "OpenWrt");
  EXPECT_EQ(DevicePlatform(), "openwrt");
}

TEST_F(Platform, KoolshareDirectoryMeansMerlin) {
  fs::create_directories(root / "koolshare");
  EXPECT_EQ(PlatformName(), "Merlin");
}

TEST_F(Platform, UserAgentFollowsVersionAndPlatform) {
  SetVersion(" v1.0.18 ");
  EXPECT_EQ(UserAgent(), std::string(brand::UAToken) + "Linux/v1.0.18");
  EXPECT_EQ(AppVersion(), "1.0.18");
  // The name changes from Linux to OpenWrt between two calls in one test, so the platform must be
  // looked up again and not remembered.
  touch("etc/openwrt_release");
  SetVersion("");
  EXPECT_EQ(UserAgent(), std::string(brand::UAToken) + "OpenWrt/vdev");
}

}  // namespace
}  // namespace zol::api
