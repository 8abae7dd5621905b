// up, daemon, down, logout and update against the stand-in service and the
// stand-in core, as a user sees them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "fixture.h"
#include "procs.h"

namespace zol::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// HK 01 stands first in the group, so a core told to use JP 02 shows that --node took effect and
// not the order of the list. The group's name is also the last part of the /proxies/Proxy path
// checked below.
const char* kProfile =
    "proxies:\n"
    "  - {name: \"HK 01\", type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: pw}\n"
    "  - {name: \"JP 02\", type: ss, server: 127.0.0.1, port: 2, cipher: aes-128-gcm, password: pw}\n"
    "proxy-groups:\n"
    "  - {name: Proxy, type: select, proxies: [HK 01, JP 02]}\n"
    "rules:\n"
    "  - MATCH,Proxy\n";

using zol::testing::alive;

// Each test starts with one account, a manifest that offers the same version as the client's,
// 1.0.18, and a PATH led by a recording gsettings. Nobody is signed in yet: tests that need a
// session call login() themselves.
class Lifecycle : public Fixture {
 protected:
  void SetUp() override {
    // A fatal failure in the base SetUp returns only from that function. The macro stops this one
    // too, so the lines below do not work on a half-built fixture.
    ASSERT_NO_FATAL_FAILURE(Fixture::SetUp());
    coreMayRun = true;  // whatever a test left running is stopped
    fs::create_directories(tmp.file("bin"));
    // A recording gsettings: every call is one line of arguments.
    writeFile(tmp.file("bin/gsettings"),
              "#!/bin/sh\necho \"$*\" >> \"" + tmp.file("gsettings.log") + "\"\nexit 0\n", 0755);
    svc.addAccount({.email = "u@example.com", .password = "pw", .profile = kProfile});
    svc.setManifest(R"({"linux":{"version":"1.0.18","url":"https://dl.example/z.tgz"}})");
    opts.env["ZOL_UPDATE_URL"] = svc.base() + "/version.json";
    // The test's own directory comes first, so its gsettings hides a real one in /usr/bin: the
    // desktop's settings stay untouched and the calls can be read back.
    opts.env["PATH"] = tmp.file("bin") + ":/usr/bin:/bin";
    opts.timeoutMs = 90000;
  }

  std::string gsettings() const { return readFile(tmp.file("gsettings.log")); }
};

TEST_F(Lifecycle, UpRunsTheCoreAndDownStopsIt) {
  login();
  Outcome up = zol({"up", "--node", "JP 02"});
  ASSERT_EQ(up.code, 0) << up.err;
  // Compared as a whole, so any change in wording, order or spacing of what the user sees fails
  // here. The HTTP and SOCKS lines share the one mixed port.
  EXPECT_EQ(up.out,
            "Z-OL is up: mode=rule node=JP 02 gnome-proxy=on proxy=127.0.0.1:" + kMixedPort + "(http+socks5)\n"
            "让当前 shell 走代理（命令行工具需要这一步）：\n"
            "  export https_proxy=http://127.0.0.1:" + kMixedPort + " http_proxy=http://127.0.0.1:" + kMixedPort +
            " all_proxy=socks5://127.0.0.1:" + kMixedPort + "\n"
            "取消：unset http_proxy https_proxy all_proxy\n"
            "或改用透明代理（无需环境变量，全部流量自动走）： zol-cli up --tun\n");

  // Files: the pid file, the runtime file in the RAM directory, owner-only.
  pid_t pid = corePid();
  EXPECT_TRUE(alive(pid));
  struct stat sb;
  ASSERT_EQ(::stat(dataFile("mihomo.pid").c_str(), &sb), 0);
  // st_mode also holds the file type; the mask leaves the permission bits.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  // In this data directory's own folder of the user's RAM directory.
  std::string runtime = coreConfig();
  if (fs::exists("/dev/shm")) {
    const std::string user = "/dev/shm/zol-" + std::to_string(::geteuid()) + "/";
    ASSERT_TRUE(runtime.starts_with(user)) << runtime;
    // The search starts behind the user's directory, so the slash it finds ends the folder's name,
    // which must be exactly 16 characters long.
    ASSERT_EQ(runtime.find('/', user.size()), user.size() + 16) << runtime;
    ASSERT_EQ(::stat(fs::path(runtime).parent_path().c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(runtime.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    EXPECT_NE(readFile(runtime).find("external-controller: \"127.0.0.1:" + kControllerPort + "\""), std::string::npos) << readFile(runtime);
  }
  // Outside the /dev/shm block, so it holds with or without that directory: no runtime file may
  // lie in the data directory.
  EXPECT_FALSE(fs::exists(dataFile("runtime.yaml")));

  // The core was asked to select the node in the main group and in GLOBAL.
  bool selectedMain = false, selectedGlobal = false;
  // A start sends other requests as well, so the list is searched instead of indexed. Everything
  // but PUT is skipped first, which means the auth check at the end covers the PUT requests only.
  for (const auto& r : coreRequests()) {
    if (r["method"] != "PUT") continue;
    if (r["path"] == "/proxies/Proxy" && r["body"].get<std::string>().find("JP 02") != std::string::npos)
      selectedMain = true;
    if (r["path"] == "/proxies/GLOBAL") selectedGlobal = true;
    EXPECT_TRUE(r["auth"].get<bool>());
  }
  EXPECT_TRUE(selectedMain);
  EXPECT_TRUE(selectedGlobal);
  EXPECT_NE(gsettings().find("set org.gnome.system.proxy mode 'manual'"), std::string::npos) << gsettings();

  // A second up restarts the core with a new secret.
  Outcome again = zol({"up"});
  ASSERT_EQ(again.code, 0) << again.err << readFile(dataFile("mihomo.log"));
  // A new pid alone could mean a second core next to the first; the old one must also be gone.
  EXPECT_NE(corePid(), pid);
  EXPECT_FALSE(alive(pid));

  pid_t pid2 = corePid();
  Outcome down = zol({"down"});
  EXPECT_EQ(down.code, 0);
  EXPECT_EQ(down.out, "Z-OL is down\n");
  EXPECT_FALSE(alive(pid2));
  EXPECT_FALSE(fs::exists(dataFile("mihomo.pid")));
  // The parent path is the 16-character folder itself, so down has to remove the folder and not
  // just the file in it.
  if (fs::exists("/dev/shm")) EXPECT_FALSE(fs::exists(fs::path(runtime).parent_path())) << runtime;
  EXPECT_NE(gsettings().find("set org.gnome.system.proxy mode 'none'"), std::string::npos) << gsettings();

  // With nothing running, down is still a success: code 0 and a different message.
  Outcome none = zol({"down"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "Z-OL is not running\n");
}

// Signing in first makes sure that the error is about the flags and not about a missing session.
TEST_F(Lifecycle, FlagValidation) {
  login();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"up", "--mode", "Rule"}, "error: invalid mode \"Rule\" (rule|global|direct)\n"},
      {{"up", "--stack", "lwip"}, "error: invalid tun stack \"lwip\" (gvisor|system)\n"},
      {{"up", "--redir-port", "7000", "--tun"}, "error: --redir-port cannot be combined with --tun / --transparent\n"},
      {{"up", "--redir-listen", "192.168.1.1"}, "error: --redir-listen needs --redir-port\n"},
      {{"up", "--tproxy-port", "7001"}, "error: --tproxy-port needs --redir-port\n"},
      {{"up", "--redir-port", "7000", "--tproxy-port", "7000"}, "error: invalid tproxy port 7000\n"},
      {{"up", "--redir-port", "80"}, "error: invalid redir port 80 (1024-65535)\n"},
      {{"up", "--dns-mode", "fancy"}, "error: invalid dns mode \"fancy\" (auto|custom|dnsmasq)\n"},
      {{"up", "--dns-mode", "custom"}, "error: --dns-mode custom needs at least one --dns-server\n"},
      {{"up", "--dns-hijack", "--no-dns-hijack"}, "error: --dns-hijack and --no-dns-hijack are mutually exclusive\n"},
  };
  // Each refusal must come before anything starts, hence the check for a pid file. Port 7000 is in
  // range as a tproxy port; it is refused there because the redirect port already has it.
  for (const auto& c : cases) {
    Outcome r = zol(c.args);
    EXPECT_EQ(r.code, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fs::exists(dataFile("mihomo.pid")));
  }
  // Unlike the messages in the table, this one has no "error: " in front, and more text may follow
  // it, so only its beginning is compared.
  Outcome empty = zol({"up", "--dns-server", "  "});
  EXPECT_EQ(empty.code, 1);
  EXPECT_EQ(empty.err.rfind("invalid value \"  \" for flag -dns-server: empty value\n", 0), 0u) << empty.err;
}

TEST_F(Lifecycle, DownloadFailureUsesTheCacheOrEndsTheSession) {
  login();
  // This start is what fills the cache that the later start, with the download failing, has to run
  // from.
  ASSERT_EQ(zol({"up", "--no-proxy"}).code, 0);
  ASSERT_EQ(zol({"down"}).code, 0);
  // The subscription host now fails; the cached profile carries the start.
  std::string subPath;
  // The subscription path is not known in advance, so it is taken from the requests the service
  // has seen; the last match wins.
  for (const auto& r : svc.requests())
    if (r.path.rfind("/sub/", 0) == 0) subPath = r.path;
  ASSERT_FALSE(subPath.empty());
  svc.addOverride({.path = subPath, .status = 500, .body = "boom"});
  Outcome cached = zol({"up", "--no-proxy"});
  EXPECT_EQ(cached.code, 0) << cached.err;
  // The reason in the brackets is left open, so the text is checked in two pieces, before and
  // after it.
  EXPECT_NE(cached.err.find("warning: subscription download failed ("), std::string::npos) << cached.err;
  EXPECT_NE(cached.err.find("); using cached profile\n"), std::string::npos);
  ASSERT_EQ(zol({"down"}).code, 0);

  // Without a cache and with the sign-in expired: exit code 2.
  ASSERT_EQ(zol({"logout"}).code, 0);
  // Signing in again gives the client a session for the service to reject with 401. With no cache
  // left after the logout, the start cannot go on.
  login();
  svc.addOverride({.path = "/api/v1/access/openSubscribe", .status = 401, .body = "{\"message\":\"expired\"}"});
  Outcome expired = zol({"up", "--no-proxy"});
  // Code 2 tells a script that a new sign-in is needed; the flag errors above give 1.
  EXPECT_EQ(expired.code, 2) << expired.err;
  EXPECT_NE(expired.err.find("error: subscription download failed ("), std::string::npos) << expired.err;
  EXPECT_NE(expired.err.find("); session expired: not logged in"), std::string::npos) << expired.err;
}

TEST_F(Lifecycle, DaemonStopsOnSigtermAndFailsWhenItsCoreDies) {
  login();
  // Start the daemon as a child and stop it with SIGTERM once it is running.
  std::string out = tmp.file("daemon.out");
  // Runs in the background and hands back the child's pid for the signal. SIGTERM is held back
  // until the daemon reports its core running, since a signal sent during the start would test
  // something else.
  pid_t pid = spawnZol({"daemon", "--no-proxy"}, out);
  ASSERT_TRUE(waitForText(out, "daemon running (core pid")) << readFile(out);
  EXPECT_EQ(readFile(dataFile("daemon.pid")), std::to_string(pid) + "\n");
  // Read now, because the pid file is gone once the daemon has stopped.
  pid_t core = corePid();
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // False for a process that the signal itself killed, so this and the code 0 show that the daemon
  // caught SIGTERM and ended on its own.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << readFile(out);
  EXPECT_NE(readFile(out).find("received terminated, shutting down\n"), std::string::npos);
  EXPECT_FALSE(alive(core));
  EXPECT_FALSE(fs::exists(dataFile("daemon.pid")));
  EXPECT_FALSE(fs::exists(dataFile("mihomo.pid")));

  // Its core exits on its own a little after the start.
  switches({{"exitAfterMs", 2500}, {"exitCode", 3}});
  // No signal is needed here: zol() waits for the command, and the daemon ends by itself when the
  // core exits after 2.5 s. The core's code 3 appears only in the message; the daemon's own code
  // is 1.
  Outcome died = zol({"daemon", "--no-proxy"});
  EXPECT_EQ(died.code, 1);
  EXPECT_NE(died.err.find("error: core exited unexpectedly: exit status 3\n"), std::string::npos) << died.err;
  EXPECT_FALSE(fs::exists(dataFile("daemon.pid")));
}

TEST_F(Lifecycle, BrokenCustomRulesAreDroppedForOneStart) {
  login();
  // Text that does not parse as JSON. It costs the user a warning, while the start still succeeds
  // with code 0.
  writeFile(dataFile("custom_rules.json"), "{not json");
  Outcome up = zol({"up", "--no-proxy"});
  EXPECT_EQ(up.code, 0) << up.err;
  EXPECT_NE(up.err.find("warning: custom rules / landing nodes disabled for this start: "), std::string::npos)
      << up.err;
}

TEST_F(Lifecycle, LogoutWhileRunning) {
  login();
  ASSERT_EQ(zol({"up", "--no-proxy"}).code, 0);
  pid_t core = corePid();
  Outcome out = zol({"logout"});
  EXPECT_EQ(out.code, 0) << out.err;
  // The first line depends on a core having run: the second logout prints only the other one.
  EXPECT_EQ(out.out, "Core stopped\nLogged out\n");
  EXPECT_FALSE(alive(core));
  EXPECT_FALSE(fs::exists(dataFile("credentials.enc")));
  Outcome again = zol({"logout"});
  EXPECT_EQ(again.out, "Logged out\n");
  // Without credentials up ends with 2, the same code as for an expired session.
  Outcome up = zol({"up"});
  EXPECT_EQ(up.code, 2);
}

TEST_F(Lifecycle, UpdateCommandAndNotice) {
  // The update command is run without a session; login() comes only later, for up.
  Outcome same = zol({"update", "--json"});
  EXPECT_EQ(same.code, 0) << same.err;
  EXPECT_EQ(same.out,
            "{\n  \"platform\": \"linux\",\n  \"current\": \"1.0.18\",\n  \"latest\": \"1.0.18\",\n"
            "  \"available\": false,\n  \"force\": false\n}\n");
  Outcome uptodate = zol({"update"});
  EXPECT_EQ(uptodate.out, "zol-cli v1.0.18 is up to date (ZolClientForLinux/v1.0.18)\n");

  // The minimum equals the new version, so 1.0.18 falls below it and the warning goes to stderr
  // while the code stays 0. In the raw string \n reaches the JSON parser as an escape, which is
  // why the notes print as two indented lines.
  svc.setManifest(R"({"linux":{"version":"1.0.19","url":"https://dl.example/z.tgz","notes":"one\ntwo","min":"1.0.19"}})");
  Outcome newer = zol({"update"});
  EXPECT_EQ(newer.code, 0);
  EXPECT_EQ(newer.out,
            "New version available: v1.0.19 (current v1.0.18)\nDownload: https://dl.example/z.tgz\n"
            "Notes:\n  one\n  two\nInstall: extract the package and run its install.sh (OpenWrt) or replace "
            "/usr/local/bin/zol-cli (Linux), then `zol-cli down && zol-cli up`\n");
  EXPECT_EQ(newer.err, "warning: v1.0.18 is below the minimum supported version; please upgrade to keep the "
                       "service working\n");

  // The check was remembered: a start prints the notice without asking again.
  login();
  size_t before = svc.count("/version.json");
  Outcome up = zol({"up", "--no-proxy"});
  ASSERT_EQ(up.code, 0) << up.err;
  EXPECT_NE(up.err.find("warning: new version v1.0.19 available (current v1.0.18): see `zol-cli update`\n"),
            std::string::npos)
      << up.err;
  // An unchanged request count shows that the notice came from the remembered check.
  EXPECT_EQ(svc.count("/version.json"), before);

  // Asking for an update explicitly does not fall back on the remembered result: a failing
  // manifest is an error with code 1.
  svc.addOverride({.path = "/version.json", .status = 500, .body = "down"});
  Outcome failed = zol({"update"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.err, "error: update check failed: manifest HTTP 500\n");
}

}  // namespace
}  // namespace zol::e2e
