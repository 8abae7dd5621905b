// The RAM-backed runtime directory and the file-system type check.
#include "brand/brand.h"
#include "testutil.h"

namespace zol::store::testing {
namespace {

// The effective user id is part of the name, so users who share a base directory do not get in
// each other's way.
const std::string UserDirName = std::string(brand::ShortName) + "-" + std::to_string(::geteuid());

class StoreRuntime : public ScratchTest {
 protected:
  std::string shm() const { return root + "/shm"; }
  std::string tmp() const { return root + "/tmp"; }
};

TEST_F(StoreRuntime, RamBaseProbesInOrderAndFallsBackToTmp) {
  writeFile(root + "/plainfile", "x");
  struct Case {
    const char* name;
    std::vector<std::string> probed;
    bool tmpExists;
    std::string want;
  };
  // Bases are tried in the order given, and tmp is used only when none of them works. Existing is
  // not enough: a plain file is passed over, and so is /proc, where no ordinary file can be
  // created. With no tmp either, the result is empty.
  const Case cases[] = {
      {"writable base", {shm()}, true, shm()},
      {"missing first base, writable second", {root + "/none", shm()}, true, shm()},
      {"base that is a file", {root + "/plainfile"}, true, tmp()},
      {"directory that refuses new files", {"/proc"}, true, tmp()},
      {"no usable base and no tmp", {root + "/none"}, false, ""},
  };
  for (const auto& c : cases) {
    // Each case opens a new store, so its changes to Sys do not carry over into the next.
    Store s = open();
    s.Sys.RAMBases = c.probed;
    if (!c.tmpExists) s.Sys.TmpBase = root + "/no-tmp";
    EXPECT_EQ(ramBase(s), c.want) << c.name;
    EXPECT_EQ(listDir(shm()), std::vector<std::string>{}) << c.name << ": probe file left behind";
  }
}

TEST_F(StoreRuntime, ProbeNeverOpensWhatOthersPlanted) {
  // Another user may plant links under any name they can guess, including
  // the name this very process would use first.
  const std::string victim = root + "/victim";
  writeFile(victim, "precious");
  const std::string prefix = "." + std::string(brand::ShortName) + "-probe";
  // One name is the bare prefix, the other adds this process's user id and process id.
  const std::string guessed[] = {prefix, prefix + "-" + std::to_string(::geteuid()) + "-" + std::to_string(::getpid())};
  for (const auto& name : guessed) fs::create_symlink(victim, shm() + "/" + name);

  Store s = open();
  // The taken names must not make the base look unusable either; the probe has to get by with
  // another name.
  EXPECT_EQ(ramBase(s), shm());
  EXPECT_EQ(readFile(victim), "precious");
  EXPECT_EQ(modeOf(victim), 0600u);
  for (const auto& name : guessed) EXPECT_TRUE(fs::is_symlink(shm() + "/" + name)) << name;
  // Just the two planted links remain, so the probe has removed its own file.
  EXPECT_EQ(listDir(shm()).size(), 2u);
}

TEST_F(StoreRuntime, RuntimeDirIsUsedOnlyWhenItIsOurOwnRealDirectory) {
  const std::string user = shm() + "/" + UserDirName;
  const std::string other = root + "/elsewhere";
  // Either level may be found planted: the user's directory in the shared
  // base, or the data directory's own folder inside it.
  struct Level {
    const char* name;
    std::function<std::string(const Store&)> path;
  };
  // The second level first makes a proper user directory with mode 0700, so only the folder inside
  // it can be the reason for a refusal.
  const Level levels[] = {
      {"user directory", [&](const Store&) { return user; }},
      {"own folder",
       [&](const Store& s) {
         fs::create_directory(user);
         ::chmod(user.c_str(), 0700);
         return user + "/" + runtimeKey(s);
       }},
  };
  struct Case {
    const char* name;
    std::function<void(const std::string&)> setup;
    bool used;
  };
  // What decides is whether the path is a real directory owned by this user. A mode that is too
  // wide is corrected to 0700 and the directory is used. A foreign owner, a link or a file leads
  // to the data directory instead. The modes are set with chmod because the umask applies when a
  // directory is created.
  const Case cases[] = {
      {"created fresh", [](const std::string&) {}, true},
      {"ours with a wider mode",
       [](const std::string& p) {
         fs::create_directory(p);
         ::chmod(p.c_str(), 0755);
       },
       true},
      {"owned by another user",
       [](const std::string& p) {
         fs::create_directory(p);
         ::chmod(p.c_str(), 0755);
         // Giving a directory to another user takes root's privilege on Linux, so this case cannot
         // be set up without it.
         ASSERT_EQ(::chown(p.c_str(), ::geteuid() + 1000, ::getegid()), 0);
       },
       false},
      {"symbolic link to a directory of ours",
       [&](const std::string& p) {
         fs::create_directory(other);
         ::chmod(other.c_str(), 0755);
         fs::create_directory_symlink(other, p);
       },
       false},
      {"regular file", [](const std::string& p) { writeFile(p, "x", 0700); }, false},
  };
  for (const auto& level : levels) {
    for (const auto& c : cases) {
      Store s = open();
      const std::string own = user + "/" + runtimeKey(s);
      // At the inner level this call also creates the parent directory, so it must come before the
      // setup that plants something inside it.
      const std::string planted = level.path(s);
      c.setup(planted);
      std::string dir = s.RuntimeDir();
      const std::string name = std::string(level.name) + ", " + c.name;
      if (c.used) {
        EXPECT_EQ(dir, own) << name;
        EXPECT_EQ(modeOf(user), 0700u) << name;
        EXPECT_EQ(modeOf(own), 0700u) << name;
        EXPECT_EQ(s.RuntimePath(), own + "/runtime.yaml") << name;
      } else {
        EXPECT_EQ(dir, dataDir) << name;
        EXPECT_EQ(s.RuntimePath(), dataDir + "/runtime.yaml") << name;
        // is_directory follows links, hence the second test. A real directory that was refused
        // must keep its 0755, which shows that its mode was not changed before the refusal.
        if (fs::is_directory(planted) && !fs::is_symlink(planted)) {
          EXPECT_EQ(modeOf(planted), 0755u) << name;
        }
        // Only the link cases create this directory. It must keep its mode and stay empty, as
        // proof that nothing was done through the link.
        if (fs::exists(other)) {
          EXPECT_EQ(modeOf(other), 0755u) << name << ": link target changed";
          EXPECT_EQ(listDir(other), std::vector<std::string>{}) << name << ": made inside the link target";
        }
      }
      // remove_all deletes a link without touching its target, so the target needs a removal of
      // its own.
      fs::remove_all(user);
      fs::remove_all(other);
    }
  }
}

TEST_F(StoreRuntime, EachDataDirectoryHasItsOwnFolder) {
  Store a = open();
  auto b = Open(root + "/other", paths());
  ASSERT_TRUE(b);
  // The same directory reached through a symbolic link is the same data directory.
  fs::create_directory_symlink(dataDir, root + "/link");
  auto linked = Open(root + "/link", paths());
  ASSERT_TRUE(linked);

  const std::string user = shm() + "/" + UserDirName + "/";
  // The folder name is a fixed 16 lower-case hex digits, whatever the length of the data
  // directory's path.
  ASSERT_EQ(runtimeKey(a).size(), 16u);
  EXPECT_EQ(runtimeKey(a).find_first_not_of("0123456789abcdef"), std::string::npos) << runtimeKey(a);
  EXPECT_EQ(a.RuntimePath(), user + runtimeKey(a) + "/runtime.yaml");
  EXPECT_NE(a.RuntimePath(), b->RuntimePath());
  // The key follows the directory that the link leads to, so both ways in find the same runtime
  // file.
  EXPECT_EQ(linked->RuntimePath(), a.RuntimePath());

  // b's file comes and goes; a's stays byte for byte.
  const std::string runtimeA = "external-controller: 127.0.0.1:1\nsecret: aaaa\n";
  auto pathA = a.WriteRuntime(runtimeA);
  ASSERT_TRUE(pathA);
  ASSERT_TRUE(b->WriteRuntime("external-controller: 127.0.0.1:1\nsecret: bbbb\n"));
  // The file is removed directly first, then the full sign-out runs as well. Neither may reach
  // into the folder of a.
  b->RemoveRuntime();
  ASSERT_TRUE(b->ClearCredentials());
  EXPECT_EQ(readFile(*pathA), runtimeA);
  EXPECT_EQ(listDir(user), std::vector<std::string>{runtimeKey(a)});
}

TEST_F(StoreRuntime, RuntimeDirFallsBackToTmpThenToDataDir) {
  Store s = open();
  s.Sys.RAMBases = {root + "/none"};
  const std::string user = tmp() + "/" + UserDirName;
  // Asking for the path also creates the directories, which is why their modes can be checked
  // right after it.
  EXPECT_EQ(s.RuntimePath(), user + "/" + runtimeKey(s) + "/runtime.yaml");
  EXPECT_EQ(modeOf(user), 0700u);
  EXPECT_EQ(modeOf(user + "/" + runtimeKey(s)), 0700u);
  // With tmp gone as well, the data directory is the last resort.
  s.Sys.TmpBase = root + "/no-tmp";
  EXPECT_EQ(s.RuntimePath(), dataDir + "/runtime.yaml");
}

TEST_F(StoreRuntime, WriteAndRemoveRuntime) {
  Store s = open();
  const std::string user = shm() + "/" + UserDirName;
  const std::string own = user + "/" + runtimeKey(s);
  auto path = s.WriteRuntime("secret: one\n");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, own + "/runtime.yaml");
  auto secret = s.NewControllerSecret();
  ASSERT_TRUE(secret);
  const std::string two = "secret: " + *secret + "\n";
  ASSERT_TRUE(s.WriteRuntime(two));
  EXPECT_EQ(readFile(*path), two);
  EXPECT_EQ(modeOf(*path), 0600u);
  // The second write replaced the first completely and left no temporary file beside it.
  EXPECT_EQ(listDir(own), std::vector<std::string>{"runtime.yaml"});

  // The hard link keeps the file's data reachable after its name is removed. The same size with
  // different content then shows that the data was overwritten before the deletion.
  fs::create_hard_link(*path, shm() + "/witness");
  // A temporary file from an interrupted write can hold a secret too, so removal has to cover it.
  writeFile(*path + ".tmp", "secret: torn");
  s.RemoveRuntime();
  EXPECT_FALSE(pathExists(*path));
  EXPECT_FALSE(pathExists(*path + ".tmp"));
  std::string left = readFile(shm() + "/witness");
  EXPECT_EQ(left.size(), two.size());
  EXPECT_NE(left, two);
  // Its folder goes with it; the user's directory stays for the others.
  EXPECT_FALSE(pathExists(own));
  EXPECT_EQ(modeOf(user), 0700u);
  s.RemoveRuntime();  // nothing left to remove: no complaint

  // Without a RAM directory the file lies in the data directory, which stays.
  s.Sys.RAMBases = {};
  s.Sys.TmpBase = root + "/no-tmp";
  ASSERT_EQ(s.WriteRuntime(two).value_or(""), dataDir + "/runtime.yaml");
  s.RemoveRuntime();
  EXPECT_FALSE(pathExists(dataDir + "/runtime.yaml"));
  EXPECT_TRUE(fs::is_directory(dataDir));
}

TEST_F(StoreRuntime, FailedRuntimeWriteLeavesNoTemporary) {
  Store s = open();
  const std::string dir = shm() + "/" + UserDirName + "/" + runtimeKey(s);
  // A directory in the target's place lets the temporary be written but makes the rename fail. The
  // temporary must then be deleted, since it already holds the secret.
  fs::create_directories(dir + "/runtime.yaml");
  writeFile(dir + "/runtime.yaml/inner", "x");
  auto path = s.WriteRuntime("secret: x\n");
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().message().starts_with("write runtime: rename ")) << path.error().message();
  EXPECT_FALSE(pathExists(dir + "/runtime.yaml.tmp"));
}

TEST_F(StoreRuntime, VolatileFileSystems) {
  // Being a virtual file system is not enough to count as volatile: /proc does not, and neither
  // does a path that does not exist.
  EXPECT_FALSE(onVolatileFS("/proc"));
  EXPECT_FALSE(onVolatileFS(root + "/does-not-exist"));

  const std::string ram = root + "/ram";
  fs::create_directory(ram);
  fs::create_symlink(ram, root + "/link-to-ram");
  fs::create_symlink("/proc", root + "/link-to-proc");
  std::string got = withTmpfs(ram, [&] {
    writeFile(ram + "/id", "x");
    std::string r;
    // Each path adds one digit in this order, so "1110" means yes for the mount, a file in it and
    // a link to it, and no for the link to /proc. Links are judged by their target.
    for (const auto& p : {ram, ram + "/id", root + "/link-to-ram", root + "/link-to-proc"}) {
      r += onVolatileFS(p) ? '1' : '0';
    }
    return r;
  });
  if (got == NoTmpfs) GTEST_SKIP() << "cannot mount a tmpfs here";
  EXPECT_EQ(got, "1110");
}

}  // namespace
}  // namespace zol::store::testing
