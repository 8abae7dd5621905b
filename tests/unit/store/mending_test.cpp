// What the store mends on its own: temporaries left by a killed writer,
// a damaged state.json, unreadable credentials, files that are not regular
// files, and a runtime file of the RAM directory that earlier versions
// shared between data directories.
#include <sys/time.h>

#include <chrono>
#include <thread>

#include "brand/brand.h"
#include "testutil.h"

namespace zol::store::testing {
namespace {

class StoreMending : public ScratchTest {
 protected:
  // A temporary as Write names them, with its modification time age seconds ago.
  std::string plantTemporary(const Store& s, const std::string& name, std::string_view data, int age) {
    std::string path = s.Path(name);
    writeFile(path, data);
    timeval tv[2];
    ::gettimeofday(&tv[0], nullptr);
    tv[0].tv_sec -= age;
    tv[1] = tv[0];
    ::utimes(path.c_str(), tv);
    return path;
  }
};

TEST_F(StoreMending, OpenSweepsLeftoverTemporariesAndShredsThem) {
  Store s = open();
  const std::string secret = "a whole copy of credentials.enc";
  std::string stale = plantTemporary(s, ".credentials.enc.12345.tmp", secret, 60);
  std::string orphan = plantTemporary(s, ".state.json.7.tmp", "{\"mode\":", 0);  // young, nobody holds it
  std::string held = plantTemporary(s, ".landing.enc.99.tmp", "in progress", 0);  // young, a writer has it
  int holder = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  // Names outside the pattern are not the store's to remove.
  for (const char* other : {"credentials.enc.tmp", ".x.tmp", ".x.12a.tmp", "notes.1.tmp", ".profile.enc.1.tmp~"})
    plantTemporary(s, other, "keep", 600);
  fs::create_hard_link(stale, root + "/witness");  // shows what the data blocks hold afterwards
  // A link with the pattern's name is not followed.
  writeFile(root + "/victim", "untouched");
  fs::create_symlink(root + "/victim", s.Path(".device.enc.5.tmp"));

  Store again = open();
  std::vector<std::string> left = listDir(dataDir);
  EXPECT_EQ(left, (std::vector<std::string>{".device.enc.5.tmp", ".landing.enc.99.tmp", ".profile.enc.1.tmp~",
                                             ".x.12a.tmp", ".x.tmp", "credentials.enc.tmp", "notes.1.tmp"}));
  std::string shredded = readFile(root + "/witness");
  EXPECT_EQ(shredded.size(), secret.size());
  EXPECT_NE(shredded, secret);
  EXPECT_EQ(readFile(root + "/victim"), "untouched");
  EXPECT_EQ(readFile(held), "in progress");

  // Once its writer is gone, the young temporary goes too.
  ::close(holder);
  again = open();
  EXPECT_FALSE(pathExists(held));
}

TEST_F(StoreMending, LogoutLeavesNoTemporary) {
  Store s = open();
  ASSERT_TRUE(s.SaveCredentials({"a@b.c", "token-value-1234", "https://sub.example/s?token=abcdefgh", 0}));
  ASSERT_TRUE(s.SaveState(s.LoadState()));
  plantTemporary(s, ".credentials.enc.42.tmp", "leftover of a killed login", 0);
  // The leftover was planted after Open: logout itself clears it.
  ASSERT_TRUE(s.ClearCredentials());
  EXPECT_EQ(listDir(dataDir), std::vector<std::string>{"state.json"});
}

TEST_F(StoreMending, DamagedStateIsKeptAsideWarnedOnceAndCountsTheProxyAsSet) {
  Store s = open();
  std::vector<std::string> warnings;
  s.Warn = [&](const std::string& w) { warnings.push_back(w); };
  const std::string damaged = "{\"mode\": \"global\", \"node\": \"HK\", \"proxy_set\": tr";
  writeFile(s.Path("state.json"), damaged);

  State st = s.LoadState();
  EXPECT_EQ(st.Mode, "rule");
  EXPECT_EQ(st.Node, "");
  EXPECT_TRUE(st.ProxySet);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("state.json is damaged (")) << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with("); using defaults; the damaged copy is kept as state.json.bad")) << warnings[0];
  EXPECT_EQ(readFile(s.Path("state.json.bad")), damaged);

  // The defaults were stored with the proxy counted as set: the next command
  // (a `down` in another process) still restores it, and nobody warns again.
  Store later = open();
  later.Warn = s.Warn;
  EXPECT_TRUE(later.LoadState().ProxySet);
  EXPECT_EQ(warnings.size(), 1u);

  // A state.json that cannot be read at all is damaged too.
  fs::remove(s.Path("state.json"));
  fs::remove(s.Path("state.json.bad"));
  fs::create_directory(s.Path("state.json"));
  EXPECT_TRUE(s.LoadState().ProxySet);
  EXPECT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(fs::is_directory(s.Path("state.json.bad")));
}

TEST_F(StoreMending, DamagedCredentialsSaySo) {
  Store s = open();
  auto missing = s.LoadCredentials();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), ErrNotLoggedIn.message());

  const std::string hint = "; run " + std::string(brand::CLIName) + " login";
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"not a container", [&] { writeFile(s.Path("credentials.enc"), "garbage"); }},
      {"not JSON inside", [&] { ASSERT_TRUE(writeEncrypted(s, "credentials.enc", "{\"auth_data\":")); }},
      {"no token", [&] { ASSERT_TRUE(writeEncrypted(s, "credentials.enc", R"({"subscribe_url":"https://x/y"})")); }},
  };
  for (const auto& c : cases) {
    c.plant();
    auto r = s.LoadCredentials();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(is(r.error(), ErrNotLoggedIn)) << c.name;
    const std::string& m = r.error().message();
    EXPECT_TRUE(m.starts_with("stored credentials cannot be read (")) << c.name << ": " << m;
    EXPECT_TRUE(m.ends_with(")" + hint)) << c.name << ": " << m;
  }
}

TEST_F(StoreMending, FilesThatAreNotRegularAreRefusedWithoutWaiting) {
  Store s = open();
  ASSERT_EQ(::mkfifo(s.Path("state.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(s.Path("custom_rules.json").c_str(), 0600), 0);
  auto start = std::chrono::steady_clock::now();
  auto r = s.LoadRules();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find(s.Path("custom_rules.json") + " is not a regular file"), std::string::npos)
      << r.error().message();
  EXPECT_TRUE(s.LoadState().ProxySet);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(StoreMending, SharedRuntimeFileOfEarlierVersionsGoesOnlyWithItsOwnDataDirectory) {
  // Before each data directory had a folder of its own, every one of the
  // user's wrote BASE/zol-EUID/runtime.yaml; a core started then still runs
  // from it after an upgrade. Only the controller secret tells whose it is.
  Store a = open();
  auto other = Open(root + "/other", paths());  // same user, same RAM base
  ASSERT_TRUE(other);
  Store& b = *other;
  const std::string legacy = legacyRuntimePath(a);
  ASSERT_EQ(legacy,
            root + "/shm/" + std::string(brand::ShortName) + "-" + std::to_string(::geteuid()) + "/runtime.yaml");
  ASSERT_EQ(legacyRuntimePath(b), legacy);

  auto secretA = a.NewControllerSecret();
  ASSERT_TRUE(secretA);
  const std::string runtimeA = "external-controller: 127.0.0.1:1\nsecret: " + *secretA + "\n";
  writeFile(legacy, runtimeA);

  // b has no secret at all, then one of its own: either way not its file.
  b.RemoveRuntime();
  ASSERT_TRUE(b.ClearCredentials());
  ASSERT_TRUE(b.NewControllerSecret());
  b.RemoveRuntime();
  EXPECT_EQ(readFile(legacy), runtimeA);

  // a's stop removes it, and a torn temporary of it.
  writeFile(legacy + ".tmp", "secret: " + *secretA);
  a.RemoveRuntime();
  EXPECT_FALSE(pathExists(legacy));
  EXPECT_FALSE(pathExists(legacy + ".tmp"));

  // So do a's own removal of that file alone (before a start replaces the
  // secret) and a's logout; b's leaves it.
  writeFile(legacy, runtimeA);
  b.RemoveSharedRuntime();
  EXPECT_EQ(readFile(legacy), runtimeA);
  a.RemoveSharedRuntime();
  EXPECT_FALSE(pathExists(legacy));
  writeFile(legacy, runtimeA);
  ASSERT_TRUE(a.ClearCredentials());
  EXPECT_FALSE(pathExists(legacy));
}

}  // namespace
}  // namespace zol::store::testing
