// Plasma's desktop proxy given back exactly as the user had it, through
// Debian's real kwriteconfig5/kreadconfig5 in a temporary XDG_CONFIG_HOME,
// with a private session bus where dbus-daemon is installed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "fixture.h"

namespace zol::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the client's commands against a temporary kioslaverc and checks the file, the printed
// output and state.json after them. SetUp builds a private PATH and config directory, puts both
// into opts.env and logs in; opts carries that environment into later client runs and into the
// tool() helper. A typical test fills the file with userSettings(), keeps its bytes, starts the
// client, checks the values with expectOurs(), ends it with down, logout or a signal, then
// compares the bytes and calls expectNoRecord(). Environment changes have to come before the run
// they are meant for, because the options are copied or read at that moment.
const char* const kGroup = "Proxy Settings";

bool installed(const char* p) { return ::access(p, X_OK) == 0; }

class PlasmaProxy : public Fixture {
 protected:
  std::string bin, config, file;
  // -1 means not started. TearDown relies on it, since a bus is started in one test only and
  // kill(-1, SIGKILL) would hit every process the user may signal.
  pid_t busPid = -1, monitorPid = -1;
  std::string monitorOut;

  // The skip comes before Fixture::SetUp, so nothing is logged in or started on a machine without
  // the tools. GoogleTest still calls TearDown after a skip, which is why the members need usable
  // defaults.
  void SetUp() override {
    if (!installed("/usr/bin/kwriteconfig5") || !installed("/usr/bin/kreadconfig5"))
      GTEST_SKIP() << "kwriteconfig5/kreadconfig5 are not installed (Debian package libkf5config-bin)";
    bin = tmp.file("bin");
    config = tmp.file("config");
    file = config + "/kioslaverc";
    fs::create_directories(bin);
    fs::create_directories(config);
    // Links only the tools that exist, so a missing dbus-send leaves a PATH without it instead of
    // a broken link. Linking single tools rather than adding /usr/bin keeps other desktop tools
    // out of the client's sight.
    for (const char* tool : {"kwriteconfig5", "kreadconfig5", "dbus-send"})
      if (installed((std::string("/usr/bin/") + tool).c_str()))
        fs::create_symlink(std::string("/usr/bin/") + tool, bin + "/" + tool);
    // Plasma alone: no gsettings on PATH unless a test adds it.
    opts.env["PATH"] = bin;
    opts.env["XDG_CONFIG_HOME"] = config;
    opts.env["XDG_CURRENT_DESKTOP"] = "KDE";
    opts.env["KDE_SESSION_VERSION"] = "5";
    // Longer than the 60 s bound that the hanging-tool test puts on `down`, so a slow run fails
    // that check with its own output before this limit ends it.
    opts.timeoutMs = 90000;
    // A failed ASSERT returns only from the function it stands in. The wrapper makes SetUp stop
    // here too, instead of logging in on a half-built fixture.
    ASSERT_NO_FATAL_FAILURE(Fixture::SetUp());
    coreMayRun = true;
    svc.addAccount({.email = "u@example.com", .password = "pw", .profile = kOneNodeProfile});
    ASSERT_NO_FATAL_FAILURE(login());
  }
  // The fixture is torn down first, while the bus is still up, then the monitor and last the bus
  // it listens on. waitpid reaps each killed child so that no zombie stays behind for the
  // following tests.
  void TearDown() override {
    Fixture::TearDown();
    for (pid_t p : {monitorPid, busPid}) {
      if (p <= 0) continue;
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
  }

  // A session bus of the test's own, and a monitor recording Plasma's
  // reload signal on it; false when dbus-daemon is not installed.
  bool startBus() {
    if (!installed("/usr/bin/dbus-daemon") || !installed("/usr/bin/dbus-monitor")) return false;
    std::string addr = "unix:path=" + tmp.file("bus");
    RunOpts o;
    o.program = "/usr/bin/dbus-daemon";
    busPid = spawn({"--nofork", "--config-file=/usr/share/dbus-1/session.conf", "--address=" + addr,
                    "--print-address=1"},
                   o, tmp.file("bus.out"));
    // The printed address ends in the bus's guid, so this text shows that the daemon is listening.
    // Without the wait the monitor could try to connect before the socket exists.
    EXPECT_TRUE(waitForText(tmp.file("bus.out"), "guid=", 10000)) << readFile(tmp.file("bus.out"));
    o.program = "/usr/bin/dbus-monitor";
    monitorOut = tmp.file("monitor.out");
    monitorPid = spawn({"--address", addr, "type='signal',interface='org.kde.KIO.Scheduler'"}, o, monitorOut);
    // dbus-monitor gives up its bus name when it turns into a monitor and prints NameLost for it.
    // From then on it records, so a signal sent by the next `up` cannot be missed.
    EXPECT_TRUE(waitForText(monitorOut, "NameLost", 10000)) << readFile(monitorOut);
    opts.env["DBUS_SESSION_BUS_ADDRESS"] = addr;
    return true;
  }
  // Counts from the start of the monitor, not since the last call. The searched text spans the
  // signal's header line and the argument line printed under it, so the same member with a
  // different argument does not count.
  int signalsSeen() {
    std::string text = readFile(monitorOut);
    const std::string what =
        "path=/KIO/Scheduler; interface=org.kde.KIO.Scheduler; member=reparseSlaveConfiguration\n   string \"\"";
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  }
  // Polls for up to 5 s (100 times 50 ms) and then wants exactly n. If more than n have already
  // arrived, the loop ends at once and the result is false, so surplus announcements fail the test
  // as well.
  bool waitForSignals(int n) {
    for (int i = 0; i < 100 && signalsSeen() < n; i++) std::this_thread::sleep_for(50ms);
    return signalsSeen() == n;
  }

  // Calls the tool by its full path, not through PATH, so the test can still write and read
  // settings while fakeWriter() has replaced the client's kwriteconfig5. The common options go
  // first because the value to write is a positional argument at the end.
  Outcome tool(const char* name, const std::vector<std::string>& args, const std::string& path) {
    RunOpts o = opts;
    o.program = std::string("/usr/bin/") + name;
    std::vector<std::string> a{"--file", path, "--group", kGroup};
    a.insert(a.end(), args.begin(), args.end());
    return run(a, o);
  }
  // The "--" ends the options, so a value beginning with a dash would still be taken as the value.
  // An empty path stands for the test's kioslaverc.
  void write(const std::string& key, const std::string& value, const std::string& path = "") {
    Outcome r = tool("kwriteconfig5", {"--key", key, "--", value}, path.empty() ? file : path);
    ASSERT_EQ(r.code, 0) << r.err;
  }
  // The result keeps the tool's trailing newline, so expected strings end in "\n". The default
  // makes an absent key read as "(missing)\n", which sets it apart from a key that is present but
  // empty.
  std::string value(const std::string& key) {
    return tool("kreadconfig5", {"--key", key, "--default", "(missing)"}, file).out;
  }
  // A user at work: a PAC file, their own http proxy and exceptions, and
  // another group of the same file.
  void userSettings(const std::string& path = "") {
    std::string p = path.empty() ? file : path;
    write("ProxyType", "2", p);
    write("Proxy Config Script", "http://wpad.corp.example/proxy.pac", p);
    write("httpProxy", "http://web.corp.example 3128", p);
    write("NoProxyFor", "corp.example,10.0.0.0/8", p);
    // tool() always names the proxy group, so this write to another group builds its own command.
    // It makes the byte comparison cover a part of the file that the client has no reason to
    // touch.
    Outcome r = run({"--file", p, "--group", "Cache", "--key", "MaxCacheSize", "5120"},
                    [&] { RunOpts o = opts; o.program = "/usr/bin/kwriteconfig5"; return o; }());
    ASSERT_EQ(r.code, 0) << r.err;
  }
  // Covers the six keys the client takes over. The PAC address is not among them: it stays the
  // user's throughout and is checked separately.
  void expectOurs() {
    EXPECT_EQ(value("ProxyType"), "1\n");
    EXPECT_EQ(value("httpProxy"), "http://127.0.0.1:" + kMixedPort + "\n");
    EXPECT_EQ(value("httpsProxy"), "http://127.0.0.1:" + kMixedPort + "\n");
    EXPECT_EQ(value("socksProxy"), "socks://127.0.0.1:" + kMixedPort + "\n");
    EXPECT_EQ(value("NoProxyFor"), "localhost,127.0.0.0/8,::1\n");
    EXPECT_EQ(value("ReversedException"), "false\n");
  }
  nlohmann::json state() { return nlohmann::json::parse(readFile(data() + "/state.json")); }
  // The keys must be gone, not merely false or empty. state.json itself must still be there and
  // parse, since parsing empty text throws.
  void expectNoRecord() {
    auto s = state();
    for (const char* k : {"kde_proxy_set", "kde_proxy_saved", "kde_proxy_absent", "kde_proxy_new_file"})
      EXPECT_FALSE(s.contains(k)) << k << ": " << s.dump();
  }
  // The check on the pid matters because kill(0, ...) would signal the test's own process group.
  // Signal 0 only probes for existence, and a zombie still answers it, so the loop waits up to 5 s
  // until the core has been reaped.
  void killCore() {
    pid_t core = corePid();
    ASSERT_GT(core, 0);
    ASSERT_EQ(::kill(core, SIGKILL), 0);
    for (int i = 0; i < 100 && ::kill(core, 0) == 0; i++) std::this_thread::sleep_for(50ms);
  }
  // Puts a stand-in for kwriteconfig5 on PATH in place of the real one.
  void fakeWriter(const std::string& script) {
    // The name is normally a link to the system's tool, and writing without removing it first
    // would follow the link and write to /usr/bin/kwriteconfig5.
    fs::remove(bin + "/kwriteconfig5");
    writeFile(bin + "/kwriteconfig5", "#!/bin/sh\n" + script + "\n", 0755);
  }
  void realWriter() {
    fs::remove(bin + "/kwriteconfig5");
    fs::create_symlink("/usr/bin/kwriteconfig5", bin + "/kwriteconfig5");
  }
};

TEST_F(PlasmaProxy, DownGivesBackByteForByteAndEveryChangeIsAnnounced) {
  bool bus = startBus();
  userSettings();
  const std::string before = readFile(file);
  Outcome up = zol({"up"});
  ASSERT_EQ(up.code, 0) << up.err;
  EXPECT_EQ(up.err.find("Plasma"), std::string::npos) << up.err;
  EXPECT_NE(up.out.find(" kde-proxy=on proxy=127.0.0.1:"), std::string::npos) << up.out;
  EXPECT_EQ(up.out.find("gnome-proxy"), std::string::npos) << up.out;
  expectOurs();
  EXPECT_EQ(value("Proxy Config Script"), "http://wpad.corp.example/proxy.pac\n");
  auto s = state();
  EXPECT_TRUE(s["kde_proxy_set"].get<bool>());
  // Together the two lists account for all six keys: those with an old value, to be written back,
  // and those that were not in the file, to be deleted again. Saving an absent key as an empty
  // value would leave extra lines behind after `down`.
  EXPECT_EQ(s["kde_proxy_saved"], nlohmann::json({{"ProxyType", "2"},
                                                  {"httpProxy", "http://web.corp.example 3128"},
                                                  {"NoProxyFor", "corp.example,10.0.0.0/8"}}));
  EXPECT_EQ(s["kde_proxy_absent"], nlohmann::json({"httpsProxy", "socksProxy", "ReversedException"}));
  if (bus) {
    EXPECT_TRUE(waitForSignals(1)) << readFile(monitorOut);
  }

  // A second start while ours is set keeps the first record.
  ASSERT_EQ(zol({"up"}).code, 0);
  EXPECT_EQ(state()["kde_proxy_saved"], s["kde_proxy_saved"]);
  EXPECT_EQ(state()["kde_proxy_absent"], s["kde_proxy_absent"]);

  Outcome down = zol({"down"});
  ASSERT_EQ(down.code, 0) << down.err;
  EXPECT_EQ(down.err, "");
  EXPECT_EQ(readFile(file), before);
  expectNoRecord();
  if (bus) {
    // The count is cumulative: one after the first `up`, and two more from the second `up` and the
    // `down` together.
    EXPECT_TRUE(waitForSignals(3)) << readFile(monitorOut);
  }
}

TEST_F(PlasmaProxy, DaemonShutdownGivesBackTheFile) {
  userSettings();
  const std::string before = readFile(file);
  std::string out = tmp.file("daemon.out");
  pid_t pid = spawnZol({"daemon"}, out);
  ASSERT_TRUE(waitForText(out, "daemon running (core pid")) << readFile(out);
  EXPECT_NE(readFile(out).find(" kde-proxy=on"), std::string::npos) << readFile(out);
  expectOurs();
  ::kill(pid, SIGTERM);
  // waitpid returns only once the daemon has ended, so the file is read after its shutdown work is
  // done. WIFEXITED with code 0 tells a handled SIGTERM from a process that the signal simply
  // killed.
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(out);
  EXPECT_EQ(readFile(file), before);
  expectNoRecord();
}

TEST_F(PlasmaProxy, LogoutGivesBackTheFile) {
  userSettings();
  const std::string before = readFile(file);
  ASSERT_EQ(zol({"up"}).code, 0);
  expectOurs();
  Outcome out = zol({"logout"});
  ASSERT_EQ(out.code, 0) << out.err;
  EXPECT_EQ(readFile(file), before);
  expectNoRecord();
}

// A killed core leaves Plasma pointing at nothing: status warns, doctor
// fails, and `down` gives the file back.
TEST_F(PlasmaProxy, StrandedAfterAKilledCoreThenDown) {
  userSettings();
  const std::string before = readFile(file);
  ASSERT_EQ(zol({"up"}).code, 0);
  ASSERT_NO_FATAL_FAILURE(killCore());
  Outcome st = zol({"status"});
  EXPECT_NE(st.err.find("warning: the desktop proxy still points at 127.0.0.1:" + kMixedPort +
                        " but no core of ours runs; run `zol-cli down` to give it back"),
            std::string::npos)
      << st.err;
  EXPECT_TRUE(nlohmann::json::parse(zol({"status", "--json"}).out)["desktopProxyStranded"].get<bool>());
  Outcome doc = zol({"doctor"});
  EXPECT_EQ(doc.code, 1) << doc.out;
  EXPECT_NE(doc.out.find("fail  desktop-proxy   set by us to 127.0.0.1:" + kMixedPort +
                         ", but no core of ours runs (stranded) -> run `zol-cli down` to give the desktop proxy back."),
            std::string::npos)
      << doc.out;
  // No core is left to stop here, so the restore has to work from the record in state.json alone.
  Outcome down = zol({"down"});
  ASSERT_EQ(down.code, 0) << down.err;
  EXPECT_EQ(readFile(file), before);
  expectNoRecord();
  EXPECT_NE(zol({"doctor"}).out.find("ok    desktop-proxy   not set by us"), std::string::npos);
}

TEST_F(PlasmaProxy, KeysTheUserChangedMeanwhileStayTheirs) {
  userSettings();
  ASSERT_EQ(zol({"up"}).code, 0);
  // One changed key from each list of the record: httpProxy had an old value that must not be
  // written back, and socksProxy was absent before and must not be deleted.
  write("httpProxy", "http://elsewhere.example:8080");
  write("socksProxy", "socks://their.example:1080");
  Outcome down = zol({"down"});
  ASSERT_EQ(down.code, 0) << down.err;
  EXPECT_NE(down.out.find("Plasma's proxy settings httpProxy, socksProxy were changed since zol-cli set them; "
                          "leaving them as they are\n"),
            std::string::npos)
      << down.out;
  EXPECT_EQ(value("httpProxy"), "http://elsewhere.example:8080\n");
  EXPECT_EQ(value("socksProxy"), "socks://their.example:1080\n");
  // The rest is theirs again: their mode and exceptions, ours removed.
  EXPECT_EQ(value("ProxyType"), "2\n");
  EXPECT_EQ(value("NoProxyFor"), "corp.example,10.0.0.0/8\n");
  EXPECT_EQ(value("httpsProxy"), "(missing)\n");
  EXPECT_EQ(value("ReversedException"), "(missing)\n");
  expectNoRecord();
}

TEST_F(PlasmaProxy, PlasmaAndGnomeBothSetWhenBothAreThere) {
  for (const char* p : {"/usr/bin/gsettings"})
    if (!installed(p)) GTEST_SKIP() << "gsettings is not installed (libglib2.0-bin)";
  fs::create_symlink("/usr/bin/gsettings", bin + "/gsettings");
  opts.env["GSETTINGS_BACKEND"] = "keyfile";
  // Copied after GSETTINGS_BACKEND and the link are in place, so the test's own gsettings calls
  // use the same keyfile store under XDG_CONFIG_HOME as the client, not the real user's settings.
  RunOpts g = opts;
  g.program = "/usr/bin/gsettings";
  if (run({"list-keys", "org.gnome.system.proxy"}, g).code != 0)
    GTEST_SKIP() << "the org.gnome.system.proxy schema is not installed (gsettings-desktop-schemas)";
  ASSERT_EQ(run({"set", "org.gnome.system.proxy", "mode", "'auto'"}, g).code, 0);
  userSettings();
  const std::string before = readFile(file);
  Outcome up = zol({"up"});
  ASSERT_EQ(up.code, 0) << up.err;
  EXPECT_NE(up.out.find(" gnome-proxy=on kde-proxy=on proxy="), std::string::npos) << up.out;
  expectOurs();
  EXPECT_EQ(run({"get", "org.gnome.system.proxy", "mode"}, g).out, "'manual'\n");
  ASSERT_EQ(zol({"down"}).code, 0);
  EXPECT_EQ(readFile(file), before);
  EXPECT_EQ(run({"get", "org.gnome.system.proxy", "mode"}, g).out, "'auto'\n");
}

TEST_F(PlasmaProxy, NothingIsSetOutsidePlasmaOrWithoutTheDesktopProxy) {
  struct Case {
    const char* name;
    const char* desktop;
    std::vector<std::string> flags;
  } cases[] = {
      {"GNOME session", "GNOME", {}},
      {"a name that only contains KDE", "KDEish:XFCE", {}},
      {"--no-proxy", "KDE", {"--no-proxy"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The variable is a colon-separated list of names. "KDEish:XFCE" must not match although it
    // contains KDE, while "ubuntu:KDE" further down must match on its second entry.
    opts.env["XDG_CURRENT_DESKTOP"] = c.desktop;
    std::vector<std::string> args{"up"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Outcome up = zol(args);
    ASSERT_EQ(up.code, 0) << up.err;
    EXPECT_EQ(up.out.find("kde-proxy"), std::string::npos) << up.out;
    // No user settings are written in this test, so the file's mere existence would show that the
    // client had written to it.
    EXPECT_FALSE(fs::exists(file));
    ASSERT_EQ(zol({"down"}).code, 0);
  }
  // Plasma 6 named first, only the 5 tools there: they are used.
  opts.env["XDG_CURRENT_DESKTOP"] = "ubuntu:KDE";
  opts.env["KDE_SESSION_VERSION"] = "6";
  Outcome up = zol({"up"});
  EXPECT_NE(up.out.find(" kde-proxy=on"), std::string::npos) << up.out;
}

// What lies at kioslaverc before the start, and what every way down must
// leave: the bytes of before (or no file), the record gone, no hang.
TEST_F(PlasmaProxy, BadFilesNeverBlockAndAreGivenBackAsTheyWere) {
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* upWarning;  // empty: the start sets Plasma's proxy
  };
  std::string target = tmp.file("dotfiles/kioslaverc");
  fs::create_directories(tmp.file("dotfiles"));
  Case cases[] = {
      {"missing", [] {}, ""},
      {"empty", [&] { writeFile(file, ""); }, ""},
      {"symbolic link to the user's file",
       [&] {
         userSettings(target);
         fs::create_symlink(target, file);
       },
       ""},
      {"huge", [&] { writeFile(file, "[Proxy Settings]\nProxyType=2\n" + std::string(2 << 20, '#') + "\n"); },
       "warning: Plasma's proxy left alone: " /* + file */},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "warning: Plasma's proxy left alone: "},
      {"dangling symbolic link", [&] { fs::create_symlink(tmp.file("nowhere"), file); },
       "warning: Plasma's proxy left alone: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a link leaves its target alone, so both names are cleared; a target left over from
    // the link case would also make the FIFO case below try to read.
    fs::remove(target);
    fs::remove(file);
    c.make();
    // lstat looks at the name itself and does not follow it, so a link counts as a link and a
    // dangling one still counts as existing.
    struct stat before {};
    bool existed = ::lstat(file.c_str(), &before) == 0;
    bool regular = existed && S_ISREG(before.st_mode);
    // Reads only when a regular file lies at the name or behind the link. Opening the FIFO here
    // would block the test, as nobody writes to it.
    std::string bytes = regular || fs::is_regular_file(target) ? readFile(file) : "";
    auto t0 = std::chrono::steady_clock::now();
    Outcome up = zol({"up"});
    ASSERT_EQ(up.code, 0) << up.err;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    if (std::string(c.upWarning).empty()) {
      EXPECT_NE(up.out.find(" kde-proxy=on"), std::string::npos) << up.out;
      EXPECT_EQ(up.err.find("Plasma"), std::string::npos) << up.err;
      expectOurs();
    } else {
      EXPECT_NE(up.err.find(c.upWarning + file), std::string::npos) << up.err;
      EXPECT_EQ(up.out.find("kde-proxy"), std::string::npos) << up.out;
    }
    Outcome down = zol({"down"});
    ASSERT_EQ(down.code, 0) << down.err;
    EXPECT_EQ(down.err, "");
    expectNoRecord();
    struct stat after {};
    // In the missing case `up` creates the file, so `down` has to delete it again and not just
    // empty it.
    ASSERT_EQ(::lstat(file.c_str(), &after) == 0, existed);
    if (existed) {
      // Catches a restore that replaces the user's link with a regular file of the same content,
      // which the byte comparison alone would let through.
      EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
      // fs::exists follows links, so the dangling one is left out, and the FIFO is excluded by its
      // type before anything opens it.
      if ((S_ISREG(after.st_mode) || S_ISLNK(after.st_mode)) && fs::exists(file)) {
        EXPECT_EQ(readFile(file), bytes);
      }
    }
  }
}

// A tool that fails or hangs: the start goes on with a warning, and a `down`
// that cannot give the settings back keeps the record for the next one.
TEST_F(PlasmaProxy, FailingOrHangingToolsNeverBlockNorLoseTheRecord) {
  struct Case {
    const char* name;
    const char* script;
    const char* text;
  } cases[] = {
      {"failing", "echo 'cannot lock kioslaverc' >&2; exit 1", "kwriteconfig5 --key httpProxy: cannot lock kioslaverc"},
      {"hanging", "exec /bin/sleep 60", "kwriteconfig5 --key httpProxy: timed out after 5s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    userSettings();
    const std::string before = readFile(file);

    // At the start: nothing of ours is written, nothing is left recorded.
    fakeWriter(c.script);
    Outcome up = zol({"up"});
    ASSERT_EQ(up.code, 0) << up.err;
    EXPECT_NE(up.err.find(std::string("warning: set Plasma's proxy failed: ") + c.text), std::string::npos)
        << up.err;
    EXPECT_EQ(up.out.find("kde-proxy"), std::string::npos) << up.out;
    EXPECT_EQ(readFile(file), before);
    expectNoRecord();
    ASSERT_EQ(zol({"down"}).code, 0);

    // At the way down: the record stays until a `down` can use it.
    realWriter();
    ASSERT_EQ(zol({"up"}).code, 0);
    auto recorded = state()["kde_proxy_saved"];
    fakeWriter(c.script);
    auto t0 = std::chrono::steady_clock::now();
    Outcome down = zol({"down"});
    // Six keys timing out after 5 s each would take 30 s, so the bound leaves room for that but
    // not for a tool that is waited on for its full 60 s.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
    // A failed restore is only a warning and the exit code stays 0; the kept record is what lets a
    // later `down` finish the work.
    ASSERT_EQ(down.code, 0) << down.err;
    EXPECT_NE(down.err.find("warning: restore Plasma's proxy failed: "), std::string::npos) << down.err;
    EXPECT_TRUE(state()["kde_proxy_set"].get<bool>());
    EXPECT_EQ(state()["kde_proxy_saved"], recorded);
    realWriter();
    // The earlier `down` has already run, so this one shows that the restore can be repeated on
    // its own, with the values saved by the `up` before the failure.
    Outcome again = zol({"down"});
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(readFile(file), before);
    expectNoRecord();
  }
}

}  // namespace
}  // namespace zol::e2e
