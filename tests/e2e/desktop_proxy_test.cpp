// The desktop proxy given back exactly as the user had it, through Debian's
// real gsettings with the keyfile backend in a temporary XDG_CONFIG_HOME.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "fixture.h"

namespace zol::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kProfile = kOneNodeProfile;

// schema, key: every setting a start of ours may change.
const std::pair<const char*, const char*> kKeys[] = {
    {"org.gnome.system.proxy", "mode"},           {"org.gnome.system.proxy", "use-same-proxy"},
    {"org.gnome.system.proxy", "ignore-hosts"},   {"org.gnome.system.proxy", "autoconfig-url"},
    {"org.gnome.system.proxy.http", "host"},      {"org.gnome.system.proxy.http", "port"},
    {"org.gnome.system.proxy.https", "host"},     {"org.gnome.system.proxy.https", "port"},
    {"org.gnome.system.proxy.socks", "host"},     {"org.gnome.system.proxy.socks", "port"},
};

using Values = std::map<std::string, std::string>;

// A test takes a snapshot with userSettings(), lets zol-cli change the desktop proxy and compares
// a new read() with the snapshot. Values are compared as gsettings prints them, with quotes and
// newline, so a change of form counts as a difference too.
class DesktopProxy : public Fixture {
 protected:
  std::string gsettingsBin;

  void SetUp() override {
    // There is no break, so if both paths exist the second one is used.
    for (const char* p : {"/usr/bin/gsettings", "/bin/gsettings"})
      if (::access(p, X_OK) == 0) gsettingsBin = p;
    if (gsettingsBin.empty()) GTEST_SKIP() << "gsettings is not installed (Debian packages libglib2.0-bin, "
                                              "gsettings-desktop-schemas)";
    fs::create_directories(tmp.file("config"));
    // These settings must be in opts before the first gs() call, which copies them. The keyfile
    // backend then stores values under this directory, and with the bus address removed neither
    // gsettings nor zol-cli reaches the desktop session of whoever runs the tests.
    opts.env["XDG_CONFIG_HOME"] = tmp.file("config");
    opts.env["GSETTINGS_BACKEND"] = "keyfile";
    opts.env["PATH"] = "/usr/bin:/bin";
    opts.unset.push_back("DBUS_SESSION_BUS_ADDRESS");
    opts.timeoutMs = 90000;
    // The check stands before the base SetUp, so a machine without the schema skips the test
    // before the fixture is built or an account is signed in.
    if (gs({"list-keys", "org.gnome.system.proxy"}).code != 0)
      GTEST_SKIP() << "the org.gnome.system.proxy schema is not installed (gsettings-desktop-schemas)";
    ASSERT_NO_FATAL_FAILURE(Fixture::SetUp());
    coreMayRun = true;
    svc.addAccount({.email = "u@example.com", .password = "pw", .profile = kProfile});
    ASSERT_NO_FATAL_FAILURE(login());
  }

  Outcome gs(const std::vector<std::string>& args) {
    // The program is set on a copy; setting it in opts would make later runs that use opts start
    // gsettings as well.
    RunOpts o = opts;
    o.program = gsettingsBin;
    return run(args, o);
  }
  void set(const char* schema, const char* key, const std::string& value) {
    // The value is GVariant text, so strings bring their own quotes, as in "'auto'", while numbers
    // and booleans stand bare.
    Outcome r = gs({"set", schema, key, value});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  Values read() {
    Values v;
    for (auto [schema, key] : kKeys) {
      Outcome r = gs({"get", schema, key});
      EXPECT_EQ(r.code, 0) << r.err;
      // The schema is part of the map key because host and port occur in three schemas and would
      // otherwise overwrite each other.
      v[std::string(schema) + " " + key] = r.out;
    }
    return v;
  }
  // A user at work: a PAC file, and their own hosts for every protocol.
  Values userSettings() {
    set("org.gnome.system.proxy", "mode", "'auto'");
    set("org.gnome.system.proxy", "autoconfig-url", "'http://wpad.corp.example/proxy.pac'");
    set("org.gnome.system.proxy", "use-same-proxy", "false");
    set("org.gnome.system.proxy", "ignore-hosts", "['corp.example', '10.0.0.0/8']");
    set("org.gnome.system.proxy.http", "host", "'web.corp.example'");
    set("org.gnome.system.proxy.http", "port", "3128");
    set("org.gnome.system.proxy.https", "host", "\"it's.corp.example\"");
    set("org.gnome.system.proxy.https", "port", "3129");
    set("org.gnome.system.proxy.socks", "host", "'socks.corp.example'");
    set("org.gnome.system.proxy.socks", "port", "1080");
    // The snapshot is read back instead of built from the values above, since gsettings prints
    // them in its own form.
    return read();
  }
  void expectOurs() {
    EXPECT_EQ(gs({"get", "org.gnome.system.proxy", "mode"}).out, "'manual'\n");
    EXPECT_EQ(gs({"get", "org.gnome.system.proxy.http", "host"}).out, "'127.0.0.1'\n");
    EXPECT_EQ(gs({"get", "org.gnome.system.proxy.http", "port"}).out, kMixedPort + "\n");
  }
  nlohmann::json state() { return nlohmann::json::parse(readFile(data() + "/state.json")); }
  void expectNoRecord() {
    auto s = state();
    // After the settings are given back the flag stays in the file as false, while the saved
    // values are gone altogether.
    EXPECT_FALSE(s["proxy_set"].get<bool>()) << s.dump();
    EXPECT_FALSE(s.contains("proxy_saved")) << s.dump();
  }
};

TEST_F(DesktopProxy, DownGivesBackExactlyWhatTheUserHad) {
  Values before = userSettings();
  Outcome up = zol({"up"});
  ASSERT_EQ(up.code, 0) << up.err;
  expectOurs();
  auto recorded = state()["proxy_saved"];
  EXPECT_EQ(recorded["mode"], "'auto'") << recorded.dump();
  EXPECT_EQ(recorded["autoconfig-url"], "'http://wpad.corp.example/proxy.pac'");
  // The host contains an apostrophe and is therefore held in double quotes. It must be recorded
  // with these quotes to be valid when it is set again. Unlike the output of gsettings, the record
  // has no trailing newline.
  EXPECT_EQ(recorded["https.host"], "\"it's.corp.example\"");

  // A second start while ours is set keeps the first record.
  Outcome again = zol({"up"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(state()["proxy_saved"], recorded);

  Outcome down = zol({"down"});
  ASSERT_EQ(down.code, 0) << down.err;
  EXPECT_EQ(down.err, "");
  EXPECT_EQ(read(), before);
  expectNoRecord();
}

TEST_F(DesktopProxy, DaemonShutdownGivesBackTheSettings) {
  Values before = userSettings();
  std::string out = tmp.file("daemon.out");
  pid_t pid = spawnZol({"daemon"}, out);
  // The signal has to wait for this line. Sent earlier, it could reach the daemon before the
  // desktop proxy is set, and there would be nothing to give back.
  ASSERT_TRUE(waitForText(out, "daemon running (core pid")) << readFile(out);
  expectOurs();
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(out);
  EXPECT_EQ(read(), before);
  expectNoRecord();
}

TEST_F(DesktopProxy, SettingsTheUserChangedMeanwhileAreLeftAlone) {
  userSettings();
  ASSERT_EQ(zol({"up"}).code, 0);
  set("org.gnome.system.proxy", "mode", "'none'");
  set("org.gnome.system.proxy.http", "host", "'elsewhere.example'");
  // The reference is taken after the user's two changes. Down must then leave all keys alone, also
  // those the user did not touch, and still drop its record.
  Values changed = read();
  Outcome down = zol({"down"});
  ASSERT_EQ(down.code, 0) << down.err;
  EXPECT_NE(down.out.find("the desktop proxy was changed since zol-cli set it; leaving it as it is\n"),
            std::string::npos)
      << down.out;
  EXPECT_EQ(read(), changed);
  expectNoRecord();
}

TEST_F(DesktopProxy, DownAfterTheCoreWasKilledGivesBackTheSettings) {
  Values before = userSettings();
  ASSERT_EQ(zol({"up"}).code, 0);
  pid_t core = corePid();
  ASSERT_GT(core, 0);
  ASSERT_EQ(::kill(core, SIGKILL), 0);
  // Signal 0 tests whether the process exists without sending anything. The wait lasts up to 100
  // times 50 ms, 5 seconds, so that down finds the core gone. SIGKILL left the core no chance to
  // act itself.
  for (int i = 0; i < 100 && ::kill(core, 0) == 0; i++) std::this_thread::sleep_for(50ms);
  Outcome down = zol({"down"});
  ASSERT_EQ(down.code, 0) << down.err;
  EXPECT_EQ(read(), before);
  expectNoRecord();
}

// A core killed with the desktop proxy still pointing at it: status says so
// and names the fix, and the next start gives the settings back before it
// starts, so that a start that then fails leaves the user's settings.
TEST_F(DesktopProxy, StrandedProxyIsReportedAndRepairedByTheNextStart) {
  Values before = userSettings();
  ASSERT_EQ(zol({"up"}).code, 0);
  pid_t core = corePid();
  ASSERT_GT(core, 0);
  ASSERT_EQ(::kill(core, SIGKILL), 0);
  for (int i = 0; i < 100 && ::kill(core, 0) == 0; i++) std::this_thread::sleep_for(50ms);

  Outcome st = zol({"status"});
  ASSERT_EQ(st.code, 0) << st.err;
  EXPECT_NE(st.err.find("warning: the desktop proxy still points at 127.0.0.1:" + kMixedPort +
                        " but no core of ours runs; run `zol-cli down` to give it back"),
            std::string::npos)
      << st.err;
  // The same finding is reported in three ways: a warning with exit code 0 from status, a flag in
  // its JSON, and a failed check with exit code 1 from doctor.
  EXPECT_TRUE(nlohmann::json::parse(zol({"status", "--json"}).out)["desktopProxyStranded"].get<bool>());
  Outcome doc = zol({"doctor"});
  EXPECT_EQ(doc.code, 1) << doc.out;
  EXPECT_NE(doc.out.find("fail  desktop-proxy   set by us to 127.0.0.1:" + kMixedPort +
                         ", but no core of ours runs (stranded) -> run `zol-cli down` to give the desktop proxy back."),
            std::string::npos)
      << doc.out;

  // The core path does not exist, so this start is bound to fail. The user's values can then have
  // come back only from the repair made before it, and not from a later down.
  Outcome up = zol({"up", "--core", tmp.file("no-such-core")});
  EXPECT_NE(up.code, 0);
  EXPECT_NE(up.out.find("giving it back"), std::string::npos) << up.out;
  EXPECT_EQ(read(), before);
  expectNoRecord();
  EXPECT_FALSE(nlohmann::json::parse(zol({"status", "--json"}).out)["desktopProxyStranded"].get<bool>());
}

}  // namespace
}  // namespace zol::e2e
