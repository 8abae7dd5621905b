// What the store mends on its own: temporaries left by a killed writer,
// a damaged state.json, unreadable credentials, files that are not regular
// files, and a runtime file of the RAM directory that earlier versions
// shared between data directories.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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
  EXPECT_TRUE(st.KdeProxySet);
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

long peakRssKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Every record is read by one rule: a regular file of at most its cap, met
// without waiting and without leaving the data directory. What is refused
// is named in the error, never quoted.
TEST_F(StoreMending, RecordsAreSmallRegularFilesOfTheDataDirectory) {
  Store s = open();
  const std::string victim = root + "/victim";
  writeFile(victim, "VICTIM first line\n{}\n");
  auto sparse = [&](const std::string& name, off_t size) {
    writeFile(s.Path(name), "");
    ASSERT_EQ(::truncate(s.Path(name).c_str(), size), 0);
  };
  const bool root0 = ::geteuid() == 0;
  struct Case {
    const char* label;
    std::string name;
    std::function<void()> plant;
    std::string err;   // the whole message; "" when the record reads
    size_t size = 0;   // its size when it reads
  };
  const std::string out = " is a symbolic link out of the data directory";
  const Case cases[] = {
      {"fifo", "mihomo.pid", [&] { ASSERT_EQ(::mkfifo(s.Path("mihomo.pid").c_str(), 0600), 0); },
       s.Path("mihomo.pid") + " is not a regular file"},
      {"directory", "daemon.pid", [&] { fs::create_directory(s.Path("daemon.pid")); },
       "read " + s.Path("daemon.pid") + ": is a directory"},
      {"sparse 1 GiB", "credentials.enc", [&] { sparse("credentials.enc", off_t(1) << 30); },
       s.Path("credentials.enc") + " is larger than 1 MiB"},
      {"one byte over the cap", "controller_secret", [&] { sparse("controller_secret", RecordCap + 1); },
       s.Path("controller_secret") + " is larger than 1 MiB"},
      {"exactly the cap", "state.json", [&] { sparse("state.json", RecordCap); }, "", RecordCap},
      {"the profile may be larger", "profile.enc", [&] { sparse("profile.enc", 20 << 20); }, "", 20 << 20},
      {"sparse 2 GiB profile", "profile.enc", [&] { sparse("profile.enc", off_t(2) << 30); },
       s.Path("profile.enc") + " is larger than 32 MiB"},
      {"absolute link out", "state.json", [&] { fs::create_symlink(victim, s.Path("state.json")); },
       s.Path("state.json") + out},
      {"relative link out", "state.json", [&] { fs::create_symlink("../victim", s.Path("state.json")); },
       s.Path("state.json") + out},
      {"link in, then out", "state.json",
       [&] {
         fs::create_symlink(victim, s.Path("hop"));
         fs::create_symlink("hop", s.Path("state.json"));
       },
       s.Path("state.json") + out},
      {"links that stay inside", "state.json",
       [&] {
         writeFile(s.Path("real"), "{}\n");
         fs::create_symlink(s.Path("real"), s.Path("hop"));
         fs::create_symlink("./hop", s.Path("state.json"));
       },
       "", 3},
      {"link to the directory itself", "state.json", [&] { fs::create_symlink(".", s.Path("state.json")); },
       s.Path("state.json") + out},
  };
  for (const auto& c : cases) {
    c.plant();
    long before = peakRssKiB();
    auto r = s.Read(c.name);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.label << ": " << r.error().message();
      EXPECT_EQ(r->size(), c.size) << c.label;
    } else {
      ASSERT_FALSE(r) << c.label;
      EXPECT_EQ(r.error().message(), c.err) << c.label;
      EXPECT_FALSE(is(r.error(), ErrNotExist)) << c.label;
    }
    EXPECT_LT(peakRssKiB() - before, 64 * 1024) << c.label;
    fs::remove_all(dataDir);
    fs::create_directory(dataDir);
  }
  EXPECT_EQ(readFile(victim), "VICTIM first line\n{}\n");

  // A dangling link is a missing record.
  fs::create_symlink("nowhere", s.Path("state.json"));
  auto dangling = s.Read("state.json");
  ASSERT_FALSE(dangling);
  EXPECT_TRUE(is(dangling.error(), ErrNotExist)) << dangling.error().message();

  // Only with ownOnly: a record of another user is refused.
  if (root0) {
    writeFile(s.Path("completion_names"), "x\n");
    ASSERT_EQ(::chown(s.Path("completion_names").c_str(), 12345, 12345), 0);
    EXPECT_TRUE(ReadRecord(s.Dir, "completion_names", RecordCap));
    auto foreign = ReadRecord(s.Dir, "completion_names", RecordCap, true);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().message(), s.Path("completion_names") + " belongs to another user");
    // A device node reads endlessly; it is no record.
    if (::mknod(s.Path("mihomo.pid").c_str(), S_IFCHR | 0600, ::makedev(1, 5)) == 0) {
      auto dev = s.Read("mihomo.pid");
      ASSERT_FALSE(dev);
      EXPECT_EQ(dev.error().message(), s.Path("mihomo.pid") + " is not a regular file");
    }
  }
}

// What stands under a secret's name or a temporary's and is none that we
// wrote is deleted, not overwritten: a link to a file elsewhere (which stays
// as it was) and a huge file (no gigabytes of noise written into it; a
// second link shows it still sparse).
TEST_F(StoreMending, LogoutOverwritesOnlySmallFilesOfItsOwn) {
  Store s = open();
  writeFile(root + "/victim", "VICTIM\n");
  fs::create_symlink(root + "/victim", s.Path("controller_secret"));
  auto plant = [&](const std::string& name, const std::string& witness) {
    writeFile(s.Path(name), "");
    ASSERT_EQ(::truncate(s.Path(name).c_str(), off_t(2) << 30), 0);
    fs::create_hard_link(s.Path(name), witness);
  };
  auto stillSparse = [](const std::string& path) {
    struct stat sb;
    return ::stat(path.c_str(), &sb) == 0 && sb.st_size == off_t(2) << 30 && sb.st_blocks * 512 < (1 << 20);
  };
  plant("credentials.enc", root + "/w1");
  plant(".state.json.7.tmp", root + "/w2");
  timeval old[2];
  ::gettimeofday(&old[0], nullptr);
  old[0].tv_sec -= 3600;
  old[1] = old[0];
  ::utimes(s.Path(".state.json.7.tmp").c_str(), old);
  long before = peakRssKiB();
  ASSERT_TRUE(s.ClearCredentials());
  EXPECT_FALSE(pathExists(s.Path("credentials.enc")));
  EXPECT_FALSE(pathExists(s.Path(".state.json.7.tmp")));
  EXPECT_FALSE(pathExists(s.Path("controller_secret")));
  EXPECT_EQ(readFile(root + "/victim"), "VICTIM\n");
  EXPECT_TRUE(stillSparse(root + "/w1"));
  EXPECT_TRUE(stillSparse(root + "/w2"));
  EXPECT_LT(peakRssKiB() - before, 64 * 1024);
}

// A state file that links elsewhere is damaged, and the warning names the
// link, never what the file it names holds.
TEST_F(StoreMending, LinkedStateIsNotReadAndNotQuoted) {
  Store s = open();
  writeFile(root + "/victim", "root:SECRETHASH:19000:0:99999:7:::\n");
  fs::create_symlink(root + "/victim", s.Path("state.json"));
  std::vector<std::string> warnings;
  s.Warn = [&](const std::string& w) { warnings.push_back(w); };
  EXPECT_TRUE(s.LoadState().ProxySet);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("symbolic link out of the data directory"), std::string::npos) << warnings[0];
  EXPECT_EQ(warnings[0].find("SECRET"), std::string::npos) << warnings[0];
  EXPECT_EQ(readFile(root + "/victim"), "root:SECRETHASH:19000:0:99999:7:::\n");

  // A file that is there but not JSON: the warning tells where, not what.
  writeFile(s.Path("state.json"), "{\"mode\": root:SECRETHASH\n");
  warnings.clear();
  s.LoadState();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].find("SECRET"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("json: syntax error at line 1, column 10"), std::string::npos) << warnings[0];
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
