/*
 * Runs the desktop proxy functions against a shell script that stands in for gsettings, so that
 * the tests can compare the exact command lines issued and their order. The fixture puts the
 * script's directory first on PATH; the functions start the script, it appends its arguments to a
 * log beside itself, and calls() hands that log back. A counter file next to the script numbers
 * the calls across processes, which is how FAIL_AT picks the one that fails. Log and counter last
 * as long as the fixture, so calls made by one test add up.
 */
#include "proxy/proxy.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "procs.h"
#include "tempdir.h"

namespace zol::proxy {
namespace {

// A directory on PATH holding a recording gsettings: every call appends its
// arguments (one per line, then "--") to calls.log. It fails on call number
// $FAIL_AT, printing $FAIL_TEXT to standard error.
class FakeGsettings : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.emplace("zol-gsettings");
    dir_ = tmp_->path;
    // Copied into a string, because the pointer getenv returns may not survive the setenv below.
    oldPath_ = std::getenv("PATH");
    // The script logs its arguments before it looks at FAIL_AT, so a failing call shows up in the
    // log too. The stream is a temporary that closes at the end of the statement; a script still
    // open for writing could not be executed.
    std::ofstream(dir_ + "/gsettings") << "#!/bin/sh\n"
                                          "n=0; [ -f \"$0.count\" ] && read n < \"$0.count\"; n=$((n+1)); "
                                          "echo $n > \"$0.count\"\n"
                                          "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$0.log\"; done\n"
                                          "echo -- >> \"$0.log\"\n"
                                          "if [ \"$n\" = \"${FAIL_AT:-0}\" ]; then printf '%s' \"$FAIL_TEXT\" >&2; "
                                          "exit 1; fi\n"
                                          "echo 'ignored output'\n";
    ::chmod((dir_ + "/gsettings").c_str(), 0755);
    ::setenv("PATH", (dir_ + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    ::unsetenv("FAIL_AT");
    ::unsetenv("FAIL_TEXT");
    tmp_.reset();
    // A child that has ended but was not waited for would still be listed here.
    EXPECT_TRUE(testing::zombieChildren().empty());
  }
  // Gives an empty string while there is no log, since a stream that failed to open yields
  // nothing.
  std::string calls() {
    std::ifstream in(dir_ + "/gsettings.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::optional<zol::testing::TempDir> tmp_;
  std::string dir_, oldPath_;
};

// Mode comes last, so the desktop switches to the manual proxy once the addresses are in place.
// Strings carry the single quotes of gsettings' value syntax; ports and booleans go bare.
const char* kAllNine =
    "set\norg.gnome.system.proxy.http\nhost\n'127.0.0.1'\n--\n"
    "set\norg.gnome.system.proxy.http\nport\n7689\n--\n"
    "set\norg.gnome.system.proxy.https\nhost\n'127.0.0.1'\n--\n"
    "set\norg.gnome.system.proxy.https\nport\n7689\n--\n"
    "set\norg.gnome.system.proxy.socks\nhost\n'127.0.0.1'\n--\n"
    "set\norg.gnome.system.proxy.socks\nport\n7689\n--\n"
    "set\norg.gnome.system.proxy\nuse-same-proxy\ntrue\n--\n"
    "set\norg.gnome.system.proxy\nignore-hosts\n['localhost', '127.0.0.0/8', '::1']\n--\n"
    "set\norg.gnome.system.proxy\nmode\n'manual'\n--\n";

TEST_F(FakeGsettings, SetWritesEverySettingInOrder) {
  EXPECT_TRUE(Available());
  auto r = Set("127.0.0.1", 7689);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(calls(), kAllNine);
}

TEST_F(FakeGsettings, SetStopsAtTheFirstFailure) {
  ::setenv("FAIL_AT", "3", 1);
  ::setenv("FAIL_TEXT", "No such schema “org.gnome.system.proxy.https”\n", 1);
  auto r = Set("127.0.0.1", 7689);
  ASSERT_FALSE(r);
  // Call 3 is the https host. The message names group and key and drops the newline that ends
  // FAIL_TEXT.
  EXPECT_EQ(r.error().message(),
            "gsettings set org.gnome.system.proxy.https host: No such schema “org.gnome.system.proxy.https”");
  // The two http settings were written, the mode never.
  EXPECT_EQ(calls(), std::string(kAllNine).substr(0, std::string(kAllNine).find("set\norg.gnome.system.proxy.https\nport")));
}

TEST_F(FakeGsettings, FailureWithoutOutputNamesTheExit) {
  ::setenv("FAIL_AT", "1", 1);
  auto r = Unset();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "gsettings set org.gnome.system.proxy mode: exit status 1");
}

TEST_F(FakeGsettings, UnsetOnlySwitchesTheModeOff) {
  ASSERT_TRUE(Unset());
  EXPECT_EQ(calls(), "set\norg.gnome.system.proxy\nmode\n'none'\n--\n");
}

TEST_F(FakeGsettings, RestoreWritesModeLastAndGoesOnPastAFailure) {
  // Mode stands first here but must be written last. Call 1 is http host, call 2 the failing http
  // port; autoconfig-url and mode still follow, the unknown key causes no call, and the error of
  // call 2 is what comes back.
  Settings saved = {{"mode", "'auto'"},         {"autoconfig-url", "'http://wpad/p.pac'"},
                    {"http.host", "'corp'"},    {"http.port", "3128"},
                    {"unknown", "'skipped'"}};
  ::setenv("FAIL_AT", "2", 1);
  ::setenv("FAIL_TEXT", "denied", 1);
  auto r = Restore(saved);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "gsettings set org.gnome.system.proxy.http port: denied");
  EXPECT_EQ(calls(),
            "set\norg.gnome.system.proxy.http\nhost\n'corp'\n--\n"
            "set\norg.gnome.system.proxy.http\nport\n3128\n--\n"
            "set\norg.gnome.system.proxy\nautoconfig-url\n'http://wpad/p.pac'\n--\n"
            "set\norg.gnome.system.proxy\nmode\n'auto'\n--\n");
}

TEST_F(FakeGsettings, SnapshotReadsEveryKeyAndRecognisesOurs) {
  auto s = Snapshot();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->size(), 10u);
  EXPECT_EQ(s->at("socks.port"), "ignored output");
  EXPECT_NE(calls().find("get\norg.gnome.system.proxy.socks\nport\n--\n"), std::string::npos);
  EXPECT_FALSE(PointsAt(*s, "127.0.0.1", 7689));
  // Mode, http host and http port are enough for a match; changing the port alone undoes it.
  Settings ours = {{"mode", "'manual'"}, {"http.host", "'127.0.0.1'"}, {"http.port", "7689"}};
  EXPECT_TRUE(PointsAt(ours, "127.0.0.1", 7689));
  ours["http.port"] = "7690";
  EXPECT_FALSE(PointsAt(ours, "127.0.0.1", 7689));
  // A key that cannot be read fails the whole snapshot.
  ::setenv("FAIL_AT", "13", 1);
  // The counter goes on from the first snapshot: at one call per key that took numbers 1 to 10, so
  // 13 falls on the third read of this one.
  EXPECT_FALSE(Snapshot());
}

TEST_F(FakeGsettings, WithoutGsettingsNothingRuns) {
  ::setenv("PATH", "/nonexistent", 1);
  EXPECT_FALSE(Available());
  for (auto r : {Set("127.0.0.1", 7689), Unset(), Restore({{"mode", "'none'"}})}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrNoGsettings));
    EXPECT_EQ(r.error().message(), "gsettings not available");
  }
  EXPECT_EQ(calls(), "");
}

}  // namespace
}  // namespace zol::proxy
