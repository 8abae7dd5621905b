/*
 * Exercises the code that points Plasma's proxy settings at a local port and later gives the
 * user's settings back. The first tests are pure: they pass maps of values to Take, which builds a
 * Record of what the user had, and to GiveBack, which turns such a Record into the writes that
 * undo ours. The PlasmaEnv tests run tool lookup, file checks, reads, writes and the reload signal
 * inside a temporary directory whose bin is the whole PATH, so the code meets shell stubs or links
 * to the real tools. That fixture changes process-wide environment variables and restores them
 * afterwards, so its tests cannot run side by side in one process.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "procs.h"
#include "proxy/proxy.h"
#include "tempdir.h"

namespace zol::proxy::kde {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The baseline of the pure tests: they copy it before altering single keys, and hand it to Take
// and GiveBack as the values to compare against.
const Values kOurs = Ours("127.0.0.1", 7689);

// A file that cannot be opened gives the same empty string as an empty file.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(PlasmaValues, OursPointsAtTheMixedPort) {
  EXPECT_EQ(kOurs, (Values{{"httpProxy", "http://127.0.0.1:7689"},
                           {"httpsProxy", "http://127.0.0.1:7689"},
                           {"socksProxy", "socks://127.0.0.1:7689"},
                           {"NoProxyFor", "localhost,127.0.0.0/8,::1"},
                           {"ReversedException", "false"},
                           {"ProxyType", "1"}}));
  // The position matters because Write handles changes in the order given and can stop at the
  // first failure: a mode switch placed last is then reached only after the addresses are written.
  EXPECT_EQ(Keys.back(), "ProxyType");
  EXPECT_TRUE(PointsAt(kOurs, "127.0.0.1", 7689));
  // All addresses still match here, so the mode alone must make PointsAt say no.
  Values pac = kOurs;
  pac["ProxyType"] = "2";
  EXPECT_FALSE(PointsAt(pac, "127.0.0.1", 7689));
  EXPECT_FALSE(PointsAt(kOurs, "127.0.0.1", 7690));
  // The reverse also fails: the right mode without the addresses is not ours.
  EXPECT_FALSE(PointsAt({{"ProxyType", "1"}}, "127.0.0.1", 7689));
}

// Take decides by comparing the present values with ours and with the earlier record. A key that
// still holds our value keeps what the record says, and a key that differs is the user's newer
// choice. For `mixed`, httpProxy is taken anew, socksProxy is listed as absent, and ProxyType,
// still our "1", keeps the recorded "2".
TEST(PlasmaRecord, TakeRecordsTheUsersValuesNeverOurs) {
  // The empty NoProxyFor is a value and belongs in `saved`; only keys missing from the map belong
  // in `absent`.
  const Values user = {{"ProxyType", "2"}, {"httpProxy", "http://corp 3128"}, {"NoProxyFor", ""}};
  // newFile is true although the later cases pass exists = true, which shows that a second start
  // carries the flag over from the record instead of working it out again.
  const Record first = {.saved = user, .absent = {"httpsProxy", "socksProxy", "ReversedException"}, .newFile = true};
  Values mixed = kOurs;
  mixed["httpProxy"] = "http://elsewhere:8080";  // changed by the user while ours was set
  mixed.erase("socksProxy");                     // removed by the user
  struct Case {
    const char* name;
    Values now;
    bool exists;
    // nullopt becomes a null pointer, meaning no earlier record, while Record{} is a record that
    // exists but is empty. The same kOurs values are saved as the user's in the first case and
    // dropped as ours in the second.
    std::optional<Record> prev;
    Record want;
  } cases[] = {
      {"a first start over the user's file", user, true, std::nullopt,
       {.saved = user, .absent = {"httpsProxy", "socksProxy", "ReversedException"}, .newFile = false}},
      {"a first start without a file", {}, false, std::nullopt,
       {.saved = {}, .absent = {"httpProxy", "httpsProxy", "socksProxy", "NoProxyFor", "ReversedException", "ProxyType"},
        .newFile = true}},
      {"a first start over values like ours: the user's own", kOurs, true, std::nullopt,
       {.saved = kOurs, .absent = {}, .newFile = false}},
      {"a second start keeps the first record", kOurs, true, first, first},
      {"a second start takes what the user changed meanwhile", mixed, true, first,
       {.saved = {{"ProxyType", "2"}, {"httpProxy", "http://elsewhere:8080"}, {"NoProxyFor", ""}},
        .absent = {"httpsProxy", "socksProxy", "ReversedException"},
        .newFile = true}},
      {"values like ours with the record lost, Plasma not using ours: the user's",
       {{"ProxyType", "1"}, {"httpProxy", "http://corp 3128"}, {"NoProxyFor", "localhost,127.0.0.0/8,::1"}},
       true,
       Record{},
       {.saved = {{"ProxyType", "1"}, {"httpProxy", "http://corp 3128"}, {"NoProxyFor", "localhost,127.0.0.0/8,::1"}},
        .absent = {"httpsProxy", "socksProxy", "ReversedException"},
        .newFile = false}},
      {"ours with the record lost: nothing of the user's to keep", kOurs, true, Record{},
       {.saved = {}, .absent = {"httpProxy", "httpsProxy", "socksProxy", "NoProxyFor", "ReversedException", "ProxyType"},
        .newFile = false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record got = Take(c.now, c.exists, kOurs, c.prev ? &*c.prev : nullptr);
    EXPECT_EQ(got.saved, c.want.saved);
    EXPECT_EQ(got.absent, c.want.absent);
    EXPECT_EQ(got.newFile, c.want.newFile);
  }
}

// A key is written only while it holds our value: back to the saved value, or removed (nullopt) if
// it was absent. With `changed`, httpProxy differs from both ours and the record, so it is left
// alone and named; socksProxy and NoProxyFor already match the record, so they are neither written
// nor named; the other three are given back.
TEST(PlasmaRecord, GiveBackWritesOnlyKeysStillOursProxyTypeLast) {
  const Record rec = {.saved = {{"ProxyType", "2"}, {"httpProxy", "http://corp 3128"}, {"NoProxyFor", ""}},
                      .absent = {"httpsProxy", "socksProxy", "ReversedException"},
                      .newFile = false};
  Values changed = kOurs;
  changed["httpProxy"] = "http://elsewhere:8080";
  changed.erase("socksProxy");  // missing before too: as it was, nothing to tell
  changed["NoProxyFor"] = "";  // put back by hand: nothing to do, nothing to tell
  struct Case {
    const char* name;
    Values now;
    Record rec;
    // Compared as a sequence, so the order of the writes is checked too, with ProxyType at the
    // end.
    std::vector<Change> want;
    std::vector<std::string> wantChanged;
  } cases[] = {
      {"all ours",
       kOurs,
       rec,
       {{"httpProxy", "http://corp 3128"},
        {"httpsProxy", std::nullopt},
        {"socksProxy", std::nullopt},
        {"NoProxyFor", ""},
        {"ReversedException", std::nullopt},
        {"ProxyType", "2"}},
       {}},
      {"some changed by the user",
       changed,
       rec,
       {{"httpsProxy", std::nullopt}, {"ReversedException", std::nullopt}, {"ProxyType", "2"}},
       {"httpProxy"}},
      {"no record: our values removed",
       kOurs,
       {},
       {{"httpProxy", std::nullopt},
        {"httpsProxy", std::nullopt},
        {"socksProxy", std::nullopt},
        {"NoProxyFor", std::nullopt},
        {"ReversedException", std::nullopt},
        {"ProxyType", std::nullopt}},
       {}},
      {"no record and Plasma not using ours: a manual mode of the user's own stays",
       {{"ProxyType", "1"}, {"httpProxy", "http://corp 3128"}, {"socksProxy", "socks://127.0.0.1:7689"}},
       {},
       {},
       {}},
      {"the user's own value equal to ours is written back as it is (nothing)",
       kOurs,
       {.saved = kOurs, .absent = {}, .newFile = false},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled by GiveBack with the keys the user changed; a new vector per case keeps names from
    // leaking into the next.
    std::vector<std::string> names;
    EXPECT_EQ(GiveBack(c.now, kOurs, c.rec, &names), c.want);
    EXPECT_EQ(names, c.wantChanged);
  }
}

// The environment of one test: PATH and the desktop variables, put back after.
class PlasmaEnv : public ::testing::Test {
 protected:
  // The old values are saved before anything is set. PATH then holds just the temporary bin, so
  // tools installed on the machine stay invisible unless a test links them in.
  void SetUp() override {
    tmp_.emplace("zol-kde");
    dir_ = tmp_->path;
    for (const char* v : {"PATH", "XDG_CURRENT_DESKTOP", "KDE_SESSION_VERSION", "XDG_CONFIG_HOME", "HOME",
                          "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
      // Copied into a string at once, since a later setenv may invalidate the pointer. An unset
      // variable is kept as nullopt, distinct from an empty one.
      const char* was = std::getenv(v);
      saved_.emplace_back(v, was ? std::optional<std::string>(was) : std::nullopt);
    }
    fs::create_directories(dir_ + "/bin");
    ::setenv("PATH", (dir_ + "/bin").c_str(), 1);
  }
  void TearDown() override {
    for (auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
    tmp_.reset();
    // Checks that the tools a test started were reaped. Inside zol the plain name `testing` finds
    // zol::testing, which is why gtest's own namespace is written with a leading `::`.
    EXPECT_TRUE(testing::zombieChildren().empty());
  }
  // Installs a stub, replacing an earlier one of the same name. The temporary stream closes at the
  // end of its statement, so the script is complete before it is run. Don't use it on a name that
  // realTools() has linked: the write would follow the link into /usr/bin.
  void tool(const std::string& name, const std::string& script) {
    std::string p = dir_ + "/bin/" + name;
    std::ofstream(p) << "#!/bin/sh\n" << script << "\n";
    ::chmod(p.c_str(), 0755);
  }
  // GTEST_SKIP returns from this helper only, so the calling test must check IsSkipped() and
  // return itself.
  void realTools() {
    for (const char* t : {"kwriteconfig5", "kreadconfig5"}) {
      if (::access((std::string("/usr/bin/") + t).c_str(), X_OK) != 0)
        GTEST_SKIP() << "kwriteconfig5/kreadconfig5 are not installed (libkf5config-bin)";
      // Links single tools instead of adding /usr/bin to PATH, so that no other installed tool can
      // be picked up.
      fs::create_symlink(std::string("/usr/bin/") + t, dir_ + "/bin/" + t);
    }
  }
  std::optional<zol::testing::TempDir> tmp_;
  std::string dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(PlasmaEnv, SessionToolsAndFile) {
  struct Case {
    const char* desktop;
    bool plasma;
  } desktops[] = {{"KDE", true}, {"ubuntu:KDE", true}, {"GNOME", false}, {"kde", false}, {"KDEX:XFCE", false},
                  {"", false}};
  // The variable is a colon-separated list whose entries must match whole and in case:
  // "ubuntu:KDE" counts, "kde" and "KDEX:XFCE" do not.
  for (const auto& d : desktops) {
    ::setenv("XDG_CURRENT_DESKTOP", d.desktop, 1);
    EXPECT_EQ(IsPlasma(), d.plasma) << d.desktop;
  }
  ::unsetenv("XDG_CURRENT_DESKTOP");
  EXPECT_FALSE(IsPlasma());

  EXPECT_FALSE(FindTools());
  tool("kwriteconfig6", "exit 0");
  EXPECT_FALSE(FindTools()) << "kwriteconfig6 without kreadconfig6";
  for (const char* t : {"kreadconfig6", "kwriteconfig5", "kreadconfig5"}) tool(t, "exit 0");
  ::unsetenv("KDE_SESSION_VERSION");
  // Both generations are now installed, so the session version decides: unset selects 5, "6"
  // selects 6.
  EXPECT_EQ(FindTools()->write, dir_ + "/bin/kwriteconfig5");
  ::setenv("KDE_SESSION_VERSION", "6", 1);
  EXPECT_EQ(FindTools()->write, dir_ + "/bin/kwriteconfig6");
  EXPECT_EQ(FindTools()->read, dir_ + "/bin/kreadconfig6");

  ::setenv("HOME", "/home/u", 1);
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(ConfigFile(), "/cfg/kioslaverc");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  // A relative XDG_CONFIG_HOME is ignored, as if it were unset, and HOME/.config is used.
  EXPECT_EQ(ConfigFile(), "/home/u/.config/kioslaverc");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(ConfigFile(), "/home/u/.config/kioslaverc");
}

// CheckFile has three outcomes: false for a missing file, true for one that can be read, and an
// error for one that must not be handed to the tools.
TEST_F(PlasmaEnv, CheckFileRefusesWhatWouldBlockOrMislead) {
  std::string d = dir_ + "/cfg";
  fs::create_directories(d);
  std::ofstream(d + "/regular") << "[Proxy Settings]\n";
  std::ofstream(d + "/empty");
  // One byte above the limit: 1048577 bytes against 1 MiB.
  std::ofstream(d + "/huge") << std::string((1 << 20) + 1, '#');
  fs::create_symlink(d + "/regular", d + "/link");
  fs::create_symlink(d + "/nowhere", d + "/dangling");
  // Opening a FIFO for reading normally blocks until a writer comes, so a check that simply opened
  // the path would hang this test.
  ASSERT_EQ(::mkfifo((d + "/fifo").c_str(), 0600), 0);
  fs::create_symlink(d + "/fifo", d + "/fifolink");
  fs::create_directories(d + "/dir");
  struct Case {
    const char* name;
    std::optional<bool> want;  // nullopt: refused
    // The end of the error message, appended to the directory; unused where the file is accepted.
    const char* text;
  } cases[] = {
      {"missing", false, ""},
      {"regular", true, ""},
      {"empty", true, ""},
      {"link", true, ""},
      {"huge", std::nullopt, "/huge is larger than 1 MiB"},
      {"dangling", std::nullopt, "/dangling is a symbolic link to nothing (no such file or directory)"},
      {"fifo", std::nullopt, "/fifo is a FIFO"},
      {"fifolink", std::nullopt, "/fifolink is a FIFO (through a symbolic link)"},
      {"dir", std::nullopt, "/dir is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = CheckFile(d + "/" + c.name);
    if (c.want) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), d + c.text);
    }
  }
}

// The real tools: a missing key, an empty value and values the tools must
// take as values (a leading dash, a line break, surrounding blanks).
TEST_F(PlasmaEnv, ReadAndWriteThroughTheRealTools) {
  realTools();
  if (IsSkipped()) return;
  auto t = FindTools();
  ASSERT_TRUE(t);
  std::string file = dir_ + "/kioslaverc";
  std::vector<Change> writes = {{"httpProxy", "-x http://a 1"}, {"NoProxyFor", ""}, {"socksProxy", " two\nlines "}};
  ASSERT_TRUE(Write(*t, file, writes, true));
  auto v = Read(*t, file);
  ASSERT_TRUE(v) << v.error().message();
  // Keys that were never written are missing from the result, whereas the empty NoProxyFor is
  // present.
  EXPECT_EQ(*v, (Values{{"httpProxy", "-x http://a 1"}, {"NoProxyFor", ""}, {"socksProxy", " two\nlines "}}));
  ASSERT_TRUE(Write(*t, file, {{"httpProxy", std::nullopt}, {"NoProxyFor", std::nullopt}, {"socksProxy", std::nullopt}},
                    false));
  EXPECT_EQ(slurp(file), "");
  EXPECT_EQ(*Read(*t, file), Values{});
}

TEST_F(PlasmaEnv, FailingAndHangingToolsEndWithTheirReason) {
  Tools t{dir_ + "/bin/kwriteconfig5", dir_ + "/bin/kreadconfig5"};
  // Every call appends its key to calls.log.
  const std::string log = "k=''; while [ $# -gt 0 ]; do [ \"$1\" = --key ] && k=$2; shift; done; echo $k >> " +
                          dir_ + "/calls.log\n";
  // The stub fails on one key and hangs on another. `exec` makes the sleep take over the shell's
  // process, and its full path is needed because PATH holds only the stubs.
  tool("kwriteconfig5", log + "[ \"$k\" = httpsProxy ] && { echo 'cannot lock' >&2; exit 1; }\n"
                              "[ \"$k\" = NoProxyFor ] && exec /bin/sleep 60\nexit 0");
  std::vector<Change> writes;
  for (const auto& k : Keys) writes.emplace_back(k, "v");

  // With true, Write stops at the first failure, so the log ends at httpsProxy.
  auto stopped = Write(t, "/f", writes, true);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "kwriteconfig5 --key httpsProxy: cannot lock");
  EXPECT_EQ(slurp(dir_ + "/calls.log"), "httpProxy\nhttpsProxy\n");

  fs::remove(dir_ + "/calls.log");
  auto t0 = std::chrono::steady_clock::now();
  // With false, Write goes on after a failed key and joins the reasons with "; ", but a timeout
  // still ends it. The 8 s bound leaves room for one 5 s timeout, not two.
  auto all = Write(t, "/f", writes, false);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(),
            "kwriteconfig5 --key httpsProxy: cannot lock; kwriteconfig5 --key NoProxyFor: timed out after 5s");
  // Past the failure, not past the hang.
  EXPECT_EQ(slurp(dir_ + "/calls.log"), "httpProxy\nhttpsProxy\nsocksProxy\nNoProxyFor\n");

  // A hung read: the reads run at once, so one deadline covers them all.
  tool("kreadconfig5", "/bin/sleep 60 & wait");
  t0 = std::chrono::steady_clock::now();
  auto r = Read(t, "/f");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "kreadconfig5 --key httpProxy: timed out after 5s");
  tool("kreadconfig5", "exit 3");
  r = Read(t, "/f");
  ASSERT_FALSE(r);
  // This stub prints nothing to stderr, so the exit status serves as the reason.
  EXPECT_EQ(r.error().message(), "kreadconfig5 --key httpProxy: exit status 3");
}

TEST_F(PlasmaEnv, ReloadOnlyWithASessionBus) {
  tool("dbus-send", "printf '%s\\n' \"$@\" > " + dir_ + "/signal.log");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);  // no bus socket in it
  auto r = Reload();
  ASSERT_FALSE(r);
  // Without a bus the tool is not even started, which the missing signal.log confirms.
  EXPECT_TRUE(is(r.error(), ErrNoBus));
  EXPECT_FALSE(fs::exists(dir_ + "/signal.log"));

  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  // A set address is enough for Reload to run dbus-send; the stub never connects, so the socket
  // need not exist.
  ASSERT_TRUE(Reload());
  EXPECT_EQ(slurp(dir_ + "/signal.log"),
            "--session\n--type=signal\n/KIO/Scheduler\norg.kde.KIO.Scheduler.reparseSlaveConfiguration\nstring:\n");

  tool("dbus-send", "echo 'Failed to open connection' >&2; exit 1");
  r = Reload();
  ASSERT_FALSE(r);
  // A failing dbus-send must stay distinguishable from a missing bus.
  EXPECT_FALSE(is(r.error(), ErrNoBus));
  EXPECT_EQ(r.error().message(), "dbus-send: Failed to open connection");
}

}  // namespace
}  // namespace zol::proxy::kde
