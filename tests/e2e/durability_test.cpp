// Durability of the data directory: the commands that write it are killed
// with SIGKILL before each of their file operations in turn, and made to
// meet a full disk. Afterwards every file holds its old or its new version,
// never a torn one, and the next command leaves no temporary file behind.
// The faults are injected by tests/support/faultinject.c through LD_PRELOAD.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "fixture.h"
#include "store/internal.h"
#include "store/store.h"

namespace zol::e2e {
namespace {

const std::string kProfile =
    "proxies:\n"
    "  - {name: HK 01, type: ss, server: 127.0.0.1, port: 10001, cipher: aes-128-gcm, password: nodepass}\n"
    "  - {name: JP 02, type: ss, server: 127.0.0.1, port: 10002, cipher: aes-128-gcm, password: nodepass}\n"
    "proxy-groups:\n"
    "  - {name: Proxy, type: select, proxies: [HK 01, JP 02]}\n"
    "rules:\n"
    "  - MATCH,Proxy\n";

using Files = std::map<std::string, std::string>;  // name -> content

bool isTemporary(const std::string& n) { return n.size() > 5 && n[0] == '.' && n.ends_with(".tmp"); }

Files snapshot(const std::string& dir) {
  Files out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().filename().string()] = readFile(e.path().string());
  return out;
}

void restore(const std::string& dir, const Files& files) {
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (!files.contains(e.path().filename().string())) std::filesystem::remove_all(e.path());
  for (const auto& [name, data] : files) writeFile(dir + "/" + name, data);
}

std::vector<std::string> temporaries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (isTemporary(e.path().filename().string())) out.push_back(e.path().filename().string());
  return out;
}

// A complete version of a store file, as far as its form tells: an
// authenticated container, a whole JSON document, a whole secret or pid line.
// Files that are not the store's (logs, the stand-in's records) are skipped.
std::optional<bool> complete(const store::Store& st, const std::string& name, const std::string& data) {
  auto line = [&](size_t len, const char* chars) {
    return data.size() >= 2 && data.back() == '\n' && (len == 0 || data.size() == len + 1) &&
           data.find_first_not_of(chars) == data.size() - 1;
  };
  if (name.ends_with(".enc")) return store::decrypt(st, data).has_value();
  if (name == "state.json" || name == "custom_rules.json" || name == "api_zone.json")
    return nlohmann::json::accept(data);
  if (name == "controller_secret") return line(32, "0123456789abcdef");
  if (name.ends_with(".pid")) return line(0, "0123456789");
  if (name == "enckey") return data.size() == 32;
  return std::nullopt;
}

class Durability : public Fixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(ZOL_FAULTINJECT)) << ZOL_FAULTINJECT;
    ASSERT_NO_FATAL_FAILURE(Fixture::SetUp());
    ::mkdir(data().c_str(), 0700);
    opts.timeoutMs = 60000;
    svc.addAccount({.email = "u@example.com", .password = "pw", .profile = kProfile});
    writeFile(tmp.file("landing.yaml"), "type: ss\nserver: 198.51.100.7\nport: 20001\ncipher: aes-128-gcm\n"
                                        "password: landing-pass-1\n");
  }

  // The client with the faults of inject (ZOLFI_* variables) preloaded.
  Outcome zol(const std::vector<std::string>& args, const std::map<std::string, std::string>& inject = {},
              const std::string& in = "") {
    RunOpts o = opts;
    o.stdinData = in;
    if (!inject.empty()) {
      o.env["LD_PRELOAD"] = ZOL_FAULTINJECT;
      o.env["ZOLFI_DIR"] = data();
      for (const auto& [k, v] : inject) o.env[k] = v;
    }
    return zolWith(o, args);
  }
  void seed() {
    ASSERT_NO_FATAL_FAILURE(login());
    Outcome r = zol({"refresh"});
    ASSERT_EQ(r.code, 0) << r.err;
  }

  // A start killed after the core was launched but before its pid was
  // stored leaves a core that `down` cannot know about: found by its
  // command line, which names the data directory.
  void stopStrayCores() {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string pid = e.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmd = readFile(e.path().string() + "/cmdline");
      if (cmd.find(data()) == std::string::npos || cmd.find(standinCore()) != 0) continue;
      ::kill(std::stoi(pid), SIGKILL);
      for (int i = 0; i < 200 && std::filesystem::exists(e.path() / "cmdline") &&
                      !readFile(e.path().string() + "/cmdline").empty();
           i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  struct Tally {
    int points = 0, killed = 0, filesChecked = 0, torn = 0;
  };

  // Runs args killed before its 1st, 2nd, ... file operation until a run
  // completes. After each kill the directory holds old or complete files;
  // after the next command (`after`) no temporary is left.
  Tally killEverywhere(const std::vector<std::string>& args, const std::string& in,
                       const std::vector<std::string>& after) {
    Tally t;
    const Files before = snapshot(data());
    const store::Store st{data(), {}, {}};  // not Open: that would sweep what is being inspected
    for (int n = 1; n < 500; n++) {
      restore(data(), before);
      Outcome r = zol(args, {{"ZOLFI_KILL_AT", std::to_string(n)}}, in);
      t.points++;
      if (r.code != 128 + SIGKILL) {
        // Past its last file operation: the command ran to its end.
        EXPECT_EQ(r.code, 0) << r.err;
        break;
      }
      t.killed++;
      for (const auto& [name, content] : snapshot(data())) {
        if (isTemporary(name)) continue;
        auto whole = complete(st, name, content);
        if (!whole) continue;
        t.filesChecked++;
        auto old = before.find(name);
        bool ok = (old != before.end() && old->second == content) || *whole;
        if (!ok) t.torn++;
        EXPECT_TRUE(ok) << "killed before file operation " << n << ": " << name << " is torn";
      }
      Outcome next = zol(after);
      EXPECT_FALSE(next.timedOut);
      stopStrayCores();
      EXPECT_EQ(temporaries(data()), std::vector<std::string>{}) << "after a kill before operation " << n;
    }
    std::printf("kill -9 %-12s points tried %3d, killed %3d, files checked %4d, torn %d\n", args[0].c_str(),
                t.points, t.killed, t.filesChecked, t.torn);
    return t;
  }
};

TEST_F(Durability, KillNineAtEveryWriteOfLoginRefreshRuleAndLanding) {
  // login into an empty directory
  Tally login = killEverywhere({"login", "--email", "u@example.com", "--password-stdin"}, "pw\n", {"status"});
  EXPECT_GT(login.killed, 3);

  ASSERT_NO_FATAL_FAILURE(seed());
  ASSERT_EQ(zol({"rule", "add", "--type", "DOMAIN", "--payload", "old.example", "--target", "DIRECT"}).code, 0);
  Tally refresh = killEverywhere({"refresh"}, "", {"status"});
  Tally rule =
      killEverywhere({"rule", "add", "--type", "DOMAIN-SUFFIX", "--payload", "new.example", "--target", "Proxy"}, "",
                     {"status"});
  Tally landing =
      killEverywhere({"landing", "add", "--name", "Home", "--yaml-file", tmp.file("landing.yaml")}, "", {"status"});
  for (const Tally* t : {&refresh, &rule, &landing}) {
    EXPECT_GT(t->killed, 2);
    EXPECT_GT(t->filesChecked, 0);
    EXPECT_EQ(t->torn, 0);
  }
}

TEST_F(Durability, KillNineAtEveryStoreWriteOfUp) {
  ASSERT_NO_FATAL_FAILURE(seed());
  coreMayRun = true;
  // `down` is the next command: it stops whatever core the killed start left.
  Tally up = killEverywhere({"up", "--no-proxy"}, "", {"down"});
  EXPECT_GT(up.killed, 3);
  EXPECT_EQ(up.torn, 0);
}

TEST_F(Durability, ACoreLeftWithoutItsPidFileIsStoppedByDownUpAndLogout) {
  ASSERT_NO_FATAL_FAILURE(seed());
  coreMayRun = true;
  // The cores of this data directory, by their command line.
  auto cores = [&] {
    std::vector<pid_t> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string pid = e.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmd = readFile(e.path().string() + "/cmdline");
      if (cmd.starts_with(standinCore() + '\0' + "-d" + '\0' + data() + '\0')) out.push_back(std::stoi(pid));
    }
    return out;
  };
  auto gone = [](pid_t pid) {
    for (int i = 0; i < 300; i++) {
      std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
      if (stat.empty() || stat.find(") Z") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;  // the start of standard output
  };
  const Case cases[] = {
      {"down", {"down"}, "Z-OL is down\n"},
      {"the stop before a start", {"up", "--no-proxy"}, "Z-OL is up: "},
      {"logout", {"logout"}, "Core stopped\nLogged out\n"},
  };
  for (const auto& c : cases) {
    // Killed when it is about to store the core's pid: the core runs, holding
    // the ports, and no file names it.
    Outcome killed = zol({"up", "--no-proxy"}, {{"ZOLFI_KILL_ON", "/.mihomo.pid."}});
    ASSERT_EQ(killed.code, 128 + SIGKILL) << c.name << "\n" << killed.err;
    ASSERT_FALSE(std::filesystem::exists(dataFile("mihomo.pid"))) << c.name;
    std::vector<pid_t> left = cores();
    ASSERT_EQ(left.size(), 1u) << c.name;

    Outcome r = zol(c.args);
    EXPECT_EQ(r.code, 0) << c.name << "\n" << r.err;
    EXPECT_TRUE(r.out.starts_with(c.out)) << c.name << "\n" << r.out;
    EXPECT_NE(r.err.find("warning: stopped mihomo (pid " + std::to_string(left[0]) +
                         "), a core of this data directory that no pid file named\n"),
              std::string::npos)
        << c.name << "\n" << r.err;
    EXPECT_TRUE(gone(left[0])) << c.name;
    // What runs afterwards is what the command started, if anything.
    std::vector<pid_t> now = cores();
    if (c.args[0] == "up") {
      EXPECT_EQ(now, std::vector<pid_t>{corePid()}) << c.name;
    } else {
      EXPECT_EQ(now, std::vector<pid_t>{}) << c.name;
    }
  }
}

TEST_F(Durability, FullDiskKeepsTheOldFileAndSaysSoOnce) {
  ASSERT_NO_FATAL_FAILURE(seed());
  ASSERT_EQ(zol({"rule", "add", "--type", "DOMAIN", "--payload", "old.example", "--target", "DIRECT"}).code, 0);
  ASSERT_EQ(zol({"landing", "add", "--name", "Old", "--yaml-file", tmp.file("landing.yaml")}).code, 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string in;
    const char* file;  // the file the command would replace
  };
  const Case cases[] = {
      {"rule add", {"rule", "add", "--type", "DOMAIN", "--payload", "b.example", "--target", "Proxy"}, "",
       "custom_rules.json"},
      {"landing add", {"landing", "add", "--name", "New", "--yaml-file", tmp.file("landing.yaml")}, "", "landing.enc"},
      {"refresh", {"refresh"}, "", "profile.enc"},
      {"node", {"node", "JP", "02"}, "", "state.json"},
      {"login", {"login", "--email", "u@example.com", "--password-stdin"}, "pw\n", "credentials.enc"},
  };
  for (const auto& c : cases) {
    const Files before = snapshot(data());
    Outcome r = zol(c.args, {{"ZOLFI_ENOSPC_FROM", "1"}}, c.in);
    EXPECT_EQ(r.code, 1) << c.name << "\n" << r.out << r.err;
    EXPECT_EQ(snapshot(data()), before) << c.name << ": a file changed";
    EXPECT_EQ(temporaries(data()), std::vector<std::string>{}) << c.name;
    // One line, the error, naming the file and the cause.
    std::string err;
    for (size_t p = 0; p < r.err.size();) {
      size_t nl = r.err.find('\n', p);
      std::string l = r.err.substr(p, nl - p);
      if (!l.starts_with("api: zone probe")) err += l + "\n";
      p = nl == std::string::npos ? r.err.size() : nl + 1;
    }
    EXPECT_TRUE(err.starts_with(std::string("error: write ") + c.file + ": ")) << c.name << ": " << err;
    EXPECT_TRUE(err.ends_with(": no space left on device\n")) << c.name << ": " << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name << ": " << err;
  }
}

}  // namespace
}  // namespace zol::e2e
