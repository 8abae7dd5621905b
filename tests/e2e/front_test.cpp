// The executable's front door as a user meets it.
#include <gtest/gtest.h>

#include <algorithm>

#include "fixture.h"

namespace zol::e2e {
namespace {

class Front : public ::testing::Test, public Sandbox {};

TEST_F(Front, VersionOpensNothing) {
  // An impossible data directory does not matter: version opens nothing.
  RunOpts o = opts;
  o.env["ZOL_DATA_DIR"] = "/proc/x/y";
  Outcome r = zolWith(o, {"--data-dir", "/proc/nonexistent/zol", "version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "zol-cli 1.0.18 (ZolClientForLinux/v1.0.18)\n");
  EXPECT_EQ(r.err, "");
}

// The forms users type first: --version and help COMMAND.
TEST_F(Front, VersionFlagAndHelpForOneCommand) {
  Outcome word = zol({"version"});
  using Args = std::vector<std::string>;
  for (const Args& args : {Args{"--version"}, Args{"--json", "--version"}}) {
    Outcome flag = zol(args);
    EXPECT_EQ(flag.code, 0) << flag.err;
    EXPECT_EQ(flag.out, word.out);
  }
  for (const char* c : {"node", "up", "rule", "status"}) {
    Outcome own = zol({c, "-h"});
    Outcome help = zol({"help", c});
    EXPECT_EQ(help.code, own.code) << c;
    EXPECT_EQ(help.out, own.out) << c;
    EXPECT_EQ(help.err, own.err) << c;
    EXPECT_NE(help.err.find("Usage of zol-cli " + std::string(c) + ":"), std::string::npos) << help.err;
  }
  EXPECT_EQ(zol({"help"}).out, zol({"--help"}).out);
  Outcome unknown = zol({"help", "nosuch"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err, "error: unknown command \"nosuch\"\n");
  // The commands' own listings do not grow a -version flag.
  EXPECT_EQ(zol({"node", "-h"}).err.find("-version"), std::string::npos);
}

TEST_F(Front, UsageAndExitCodes) {
  Outcome none = zol({});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err.rfind("zol-cli - Z-OL command-line client", 0), 0u);

  Outcome help = zol({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out, none.err);

  Outcome unknown = zol({"nosuch"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err, "error: unknown command \"nosuch\"\n\n" + none.err);
}

TEST_F(Front, GlobalFlagsBeforeAndAfterTheCommandWord) {
  // Before the word: parsed by the top-level set. After it: by the command's set.
  Outcome before = zol({"--json", "version"});
  EXPECT_EQ(before.code, 0);
  Outcome after = zol({"node", "--bogus"});
  EXPECT_EQ(after.code, 1);
  EXPECT_EQ(after.err.rfind("flag provided but not defined: -bogus\nUsage of zol-cli node:\n", 0), 0u) << after.err;
  Outcome helpAfter = zol({"status", "-h"});
  EXPECT_EQ(helpAfter.code, 0);
  EXPECT_EQ(helpAfter.out, "");
  EXPECT_EQ(helpAfter.err.rfind("Usage of zol-cli status:\n", 0), 0u);
}

// Start-up resolves the C library and nothing else: libcurl, TLS and zlib are
// inside the program, and nothing else is mapped for commands that never use them.
TEST_F(Front, VersionAndHelpMapOnlyTheCLibrary) {
  for (const char* cmd : {"version", "help"}) {
    RunOpts o = opts;
    o.env["LD_DEBUG"] = "libs";
    Outcome r = zolWith(o, {cmd});
    ASSERT_EQ(r.code, 0) << cmd;
    auto libs = loadedLibraries(r.err);
    // The loader trace works (it names the C library) and names nothing beyond it.
    EXPECT_NE(std::find(libs.begin(), libs.end(), "libc.so.6"), libs.end()) << cmd << ": " << r.err;
    for (const auto& l : libs) EXPECT_TRUE(l == "libc.so.6" || l == "libm.so.6") << cmd << " maps " << l;
  }
}

}  // namespace
}  // namespace zol::e2e
