// Input from the local side as a user may meet it: node names that look
// like flags typed after "--", and records of the data directory that are
// FIFOs, huge files or links to a file elsewhere. No name becomes a flag,
// no command hangs or takes gigabytes, nothing outside the data directory is
// read into an answer or touched, and completion writes nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "fixture.h"

namespace zol::e2e {
namespace {

namespace fs = std::filesystem;

constexpr long kMaxRssKiB = 100 * 1024;

std::string node(const std::string& name, int n) {
  return "  - {name: \"" + name + "\", type: ss, server: 192.0.2." + std::to_string(n) +
         ", port: 443, cipher: aes-128-gcm, password: p}\n";
}

std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

mode_t modeOf(const std::string& path) {
  struct stat sb;
  return ::lstat(path.c_str(), &sb) == 0 ? sb.st_mode & 07777 : 0;
}

class LocalInput : public Fixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Fixture::SetUp());
    // A directory of the test's own stands in for what a name must never reach.
    victim = tmp.mkdir("victim", 0755);
    writeFile(victim + "/keep", "VICTIM first line\n", 0644);
    flagName = "--data-dir=" + victim;
    svc.addAccount({.email = "u@example.com",
                    .password = "pw",
                    .profile = "proxies:\n" + node("HK 01", 1) + node("-x", 2) + node(flagName, 3) +
                               node("--json", 4) +
                               "proxy-groups:\n"
                               "  - {name: Proxy, type: select, proxies: [HK 01, \"-x\", \"" + flagName +
                               "\", \"--json\"]}\n"
                               "  - {name: Media Group, type: select, proxies: [HK 01, DIRECT]}\n"
                               "rules:\n  - MATCH,Proxy\n"});
  }

  void seed() {
    ASSERT_NO_FATAL_FAILURE(login());
    Outcome r = zol({"refresh"});
    ASSERT_EQ(r.code, 0) << r.err;
  }

  void victimUntouched() {
    EXPECT_EQ(modeOf(victim), 0755u);
    EXPECT_EQ(listing(victim), std::vector<std::string>{"keep"});
    EXPECT_EQ(readFile(victim + "/keep"), "VICTIM first line\n");
  }

  std::string victim, flagName;
};

// After "--" every word is the name as typed; a number still picks by number.
TEST_F(LocalInput, WordsAfterTheTerminatorAreNeverFlags) {
  ASSERT_NO_FATAL_FAILURE(seed());
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string says;  // in the output
  } cases[] = {
      {{"node", "--", flagName}, 0, "Node: " + flagName + "\n"},
      {{"node", "--", "-x"}, 0, "Node: -x\n"},
      {{"node", "--", "--json"}, 0, "Node: --json\n"},
      {{"node", "2"}, 0, "Node: -x\n"},
      {{"node", "--", "3"}, 0, "Node: " + flagName + "\n"},
      {{"--json", "node", "--", "HK 01"}, 0, "Node: HK 01\n"},
      // Two words after "--": the name matched with a blank for the "=".
      {{"node", "--", "--data-dir", victim}, 0, "Node: " + flagName + "\n"},
      {{"landing", "--", "-x"}, 1, "error: unknown landing subcommand \"-x\""},
      {{"rule", "remove", "--", "--data-dir=" + victim}, 1, "error: invalid rule index"},
  };
  for (const auto& c : cases) {
    Outcome r = zol(c.args);
    std::string label = c.args.back();
    EXPECT_EQ(r.code, c.code) << label << ": " << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << label << ": " << r.out << r.err;
    victimUntouched();
  }
}

// Each record of the data directory replaced by a FIFO, a sparse file of
// 1-2 GiB or a link to a file elsewhere: the commands that read it end in
// time, with bounded memory, as they end for an unreadable record, and the
// other file's content never shows.
TEST_F(LocalInput, RecordsThatAreFifosHugeOrLinksOut) {
  ASSERT_NO_FATAL_FAILURE(seed());
  const std::string outside = tmp.put("outside", "OUTSIDE-SECRET first line\n{\"mode\":\n", 0600);
  struct Kind {
    const char* label;
    std::function<void(const std::string&)> plant;
    std::string says;  // what status says about credentials.enc or state.json
  } kinds[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "is not a regular file"},
      {"sparse 2 GiB",
       [](const std::string& p) {
         writeFile(p, "");
         ASSERT_EQ(::truncate(p.c_str(), off_t(2) << 30), 0);
       },
       "is larger than 1 MiB"},
      {"link out", [&](const std::string& p) { fs::create_symlink(outside, p); },
       "is a symbolic link out of the data directory"},
  };
  const char* records[] = {"mihomo.pid",  "daemon.pid", "credentials.enc",
                           "controller_secret", "state.json", "completion_names"};
  const std::vector<std::vector<std::string>> commands = {
      {"__complete", "node", ""}, {"status"}, {"doctor"}, {"down"}, {"logout"}};
  RunOpts o = opts;
  o.timeoutMs = 15000;
  for (const auto& k : kinds) {
    for (const char* rec : records) {
      for (const auto& cmd : commands) {
        std::string label = std::string(k.label) + " " + rec + ": " + cmd[0];
        // logout took the sign-in away; the next record is planted beside a fresh one.
        if (!fs::exists(dataFile("credentials.enc")) && std::string(rec) != "credentials.enc")
          ASSERT_NO_FATAL_FAILURE(login());
        fs::remove(dataFile(rec));
        k.plant(dataFile(rec));
        Outcome r = zolWith(o, cmd);
        EXPECT_FALSE(r.timedOut) << label;
        EXPECT_LT(r.code, 128) << label << ": " << r.err;
        if (cmd[0] != "doctor") EXPECT_EQ(r.code, 0) << label << ": " << r.err;
        EXPECT_LT(r.peakRssKiB, kMaxRssKiB) << label;
        EXPECT_EQ((r.out + r.err).find("OUTSIDE-SECRET"), std::string::npos) << label << ": " << r.out << r.err;
        if (cmd[0] == "status" && (std::string(rec) == "credentials.enc" || std::string(rec) == "state.json"))
          EXPECT_NE((r.out + r.err).find(dataFile(rec) + " " + k.says), std::string::npos)
              << label << ": " << r.out << r.err;
        fs::remove(dataFile(rec));
      }
    }
  }
  EXPECT_EQ(readFile(outside), "OUTSIDE-SECRET first line\n{\"mode\":\n");
}

// The name index answers only while it is whole and inside the data
// directory; otherwise the cached profile does.
TEST_F(LocalInput, ANameIndexInDoubtGivesWayToTheProfile) {
  ASSERT_NO_FATAL_FAILURE(seed());
  const std::string index = dataFile("completion_names");
  const std::string whole = readFile(index);
  const std::string media = "group Media Group\n";
  ASSERT_NE(whole.find(media), std::string::npos) << whole;
  std::string other = whole;
  other.replace(other.find("\nHK 01\n"), 7, "\nHK 99\n");
  const std::string outside = tmp.put("outside-index", other, 0600);

  struct Case {
    const char* label;
    std::function<void()> plant;
  } cases[] = {
      {"cut before its last group", [&] { writeFile(index, whole.substr(0, whole.find(media))); }},
      {"a link out of the data directory", [&] { fs::create_symlink(outside, index); }},
  };
  for (const auto& c : cases) {
    fs::remove(index);
    c.plant();
    EXPECT_EQ(zol({"__complete", "node", "test", "--group", ""}).out, "Proxy\nMedia Group\n") << c.label;
    EXPECT_EQ(zol({"__complete", "node", "HK"}).out, "HK 01\n") << c.label;
  }
}

// Completion on a machine without an identity, where the container key
// would be a stored "enckey": it is not made, and nothing else is written.
TEST_F(LocalInput, CompletionWritesNoKey) {
  ASSERT_NO_FATAL_FAILURE(seed());
  // Without the name index completion reads the encrypted profile.
  fs::remove(dataFile("completion_names"));
  const std::string empty = tmp.put("no-machine-id", "", 0644);
  const std::vector<std::string> before = listing(data());
  ASSERT_EQ(std::count(before.begin(), before.end(), "enckey"), 0);
  // The machine identity files hidden in a mount namespace of the run's own.
  // In a chroot "/" is no mount point and keeps its propagation: the binds
  // are then undone before the namespace ends, so none stays behind.
  std::string script = "mount --make-rprivate / 2>/dev/null; m=; for f in /etc/machine-id /var/lib/dbus/machine-id; do "
                       "[ -e $f ] && { mount --bind '" + empty + "' $f || { umount $m 2>/dev/null; exit 97; }; m=\"$m $f\"; }; done; "
                       "'" ZOL_CLI_BIN "' __complete node ''; rc=$?; [ -z \"$m\" ] || umount $m; exit $rc";
  RunOpts o = opts;
  o.program = "/usr/bin/unshare";
  Outcome r = run({"-m", "--propagation", "unchanged", "sh", "-c", script}, o);
  if (r.code == 97 || (r.code != 0 && r.err.find("unshare") != std::string::npos))
    GTEST_SKIP() << "no private mount namespace here: " << r.err;
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "test\nlist\nls\nauto\n");
  EXPECT_EQ(listing(data()), before);
}

}  // namespace
}  // namespace zol::e2e
