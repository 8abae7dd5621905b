// The RAM-backed runtime directory and the file-system type check.
#include "brand/brand.h"
#include "testutil.h"

namespace zol::store::testing {
namespace {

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
  const Case cases[] = {
      {"writable base", {shm()}, true, shm()},
      {"missing first base, writable second", {root + "/none", shm()}, true, shm()},
      {"base that is a file", {root + "/plainfile"}, true, tmp()},
      {"directory that refuses new files", {"/proc"}, true, tmp()},
      {"no usable base and no tmp", {root + "/none"}, false, ""},
  };
  for (const auto& c : cases) {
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
  const std::string guessed[] = {prefix, prefix + "-" + std::to_string(::geteuid()) + "-" + std::to_string(::getpid())};
  for (const auto& name : guessed) fs::create_symlink(victim, shm() + "/" + name);

  Store s = open();
  EXPECT_EQ(ramBase(s), shm());
  EXPECT_EQ(readFile(victim), "precious");
  EXPECT_EQ(modeOf(victim), 0600u);
  for (const auto& name : guessed) EXPECT_TRUE(fs::is_symlink(shm() + "/" + name)) << name;
  EXPECT_EQ(listDir(shm()).size(), 2u);
}

TEST_F(StoreRuntime, RuntimeDirIsUsedOnlyWhenItIsOurOwnRealDirectory) {
  const std::string cand = shm() + "/" + UserDirName;
  const std::string other = root + "/elsewhere";
  struct Case {
    const char* name;
    std::function<void()> setup;
    bool useCandidate;
  };
  const Case cases[] = {
      {"created fresh", [] {}, true},
      {"ours with a wider mode",
       [&] {
         fs::create_directory(cand);
         ::chmod(cand.c_str(), 0755);
       },
       true},
      {"owned by another user",
       [&] {
         fs::create_directory(cand);
         ::chmod(cand.c_str(), 0755);
         ASSERT_EQ(::chown(cand.c_str(), ::geteuid() + 1000, ::getegid()), 0);
       },
       false},
      {"symbolic link to a directory of ours",
       [&] {
         fs::create_directory(other);
         ::chmod(other.c_str(), 0755);
         fs::create_directory_symlink(other, cand);
       },
       false},
      {"regular file", [&] { writeFile(cand, "x", 0700); }, false},
  };
  for (const auto& c : cases) {
    c.setup();
    Store s = open();
    std::string dir = s.RuntimeDir();
    if (c.useCandidate) {
      EXPECT_EQ(dir, cand) << c.name;
      EXPECT_EQ(modeOf(cand), 0700u) << c.name;
      EXPECT_EQ(s.RuntimePath(), cand + "/runtime.yaml") << c.name;
    } else {
      EXPECT_EQ(dir, dataDir) << c.name;
      EXPECT_EQ(s.RuntimePath(), dataDir + "/runtime.yaml") << c.name;
      if (fs::is_directory(cand) && !fs::is_symlink(cand)) {
        EXPECT_EQ(modeOf(cand), 0755u) << c.name;
      }
      if (fs::exists(other)) {
        EXPECT_EQ(modeOf(other), 0755u) << c.name << ": link target changed";
      }
    }
    fs::remove_all(cand);
    fs::remove_all(other);
  }
}

TEST_F(StoreRuntime, RuntimeDirFallsBackToTmpThenToDataDir) {
  Store s = open();
  s.Sys.RAMBases = {root + "/none"};
  EXPECT_EQ(s.RuntimePath(), tmp() + "/" + UserDirName + "/runtime.yaml");
  EXPECT_EQ(modeOf(tmp() + "/" + UserDirName), 0700u);
  s.Sys.TmpBase = root + "/no-tmp";
  EXPECT_EQ(s.RuntimePath(), dataDir + "/runtime.yaml");
}

TEST_F(StoreRuntime, WriteAndRemoveRuntime) {
  Store s = open();
  auto path = s.WriteRuntime("secret: one\n");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, shm() + "/" + UserDirName + "/runtime.yaml");
  auto secret = s.NewControllerSecret();
  ASSERT_TRUE(secret);
  const std::string two = "secret: " + *secret + "\n";
  ASSERT_TRUE(s.WriteRuntime(two));
  EXPECT_EQ(readFile(*path), two);
  EXPECT_EQ(modeOf(*path), 0600u);
  EXPECT_EQ(listDir(shm() + "/" + UserDirName), std::vector<std::string>{"runtime.yaml"});

  fs::create_hard_link(*path, shm() + "/witness");
  s.RemoveRuntime();
  EXPECT_FALSE(pathExists(*path));
  std::string left = readFile(shm() + "/witness");
  EXPECT_EQ(left.size(), two.size());
  EXPECT_NE(left, two);
  s.RemoveRuntime();  // nothing left to remove: no complaint
}

TEST_F(StoreRuntime, FailedRuntimeWriteLeavesNoTemporary) {
  Store s = open();
  const std::string dir = shm() + "/" + UserDirName;
  fs::create_directories(dir + "/runtime.yaml");
  writeFile(dir + "/runtime.yaml/inner", "x");
  auto path = s.WriteRuntime("secret: x\n");
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().message().starts_with("write runtime: rename ")) << path.error().message();
  EXPECT_FALSE(pathExists(dir + "/runtime.yaml.tmp"));
}

TEST_F(StoreRuntime, VolatileFileSystems) {
  EXPECT_FALSE(onVolatileFS("/proc"));
  EXPECT_FALSE(onVolatileFS(root + "/does-not-exist"));

  const std::string ram = root + "/ram";
  fs::create_directory(ram);
  fs::create_symlink(ram, root + "/link-to-ram");
  fs::create_symlink("/proc", root + "/link-to-proc");
  std::string got = withTmpfs(ram, [&] {
    writeFile(ram + "/id", "x");
    std::string r;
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
