// The data directory and its file primitives.
#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "brand/brand.h"
#include "testutil.h"

namespace zol::store::testing {
namespace {

// Held as a std::string so that the expected paths below can be built with +, as in "/etc/" +
// Short.
const std::string Short(brand::ShortName);

// Temporary files of an atomic write of name: "." + name + ".*.tmp".
std::vector<std::string> tempFilesOf(const std::string& dir, const std::string& name) {
  std::vector<std::string> out;
  // A missing directory counts as holding no temporaries. The "data directory is gone" case below
  // relies on this, since nothing is left to list there.
  if (!fs::is_directory(dir)) return out;
  for (const auto& f : listDir(dir)) {
    // Both ends must match, so the finished file "state.json" is not counted, while
    // ".state.json.7.tmp" is when name is "state.json".
    if (f.starts_with("." + name + ".") && f.ends_with(".tmp")) out.push_back(f);
  }
  return out;
}

TEST(StoreDefaultDir, FollowsEnvironmentUserAndHome) {
  const std::string dataEnv = brand::Env("DATA_DIR");
  struct Case {
    const char* name;
    uid_t euid;
    // nullopt unsets the variable, which differs from setting it to blanks; both are tried. A
    // variable that a case does not list keeps the value inherited from the test process.
    std::map<std::string, std::optional<std::string>> env;
    std::string want;
  };
  const Case cases[] = {
      {"explicit dir is trimmed", 0, {{dataEnv, "  /srv/x  "}, {"XDG_CONFIG_HOME", "/cfg"}}, "/srv/x"},
      {"blank explicit dir is ignored", 0, {{dataEnv, "   "}}, "/etc/" + Short},
      {"root ignores XDG", 0, {{dataEnv, std::nullopt}, {"XDG_CONFIG_HOME", "/cfg"}}, "/etc/" + Short},
      {"user with XDG", 54321, {{dataEnv, std::nullopt}, {"XDG_CONFIG_HOME", "/cfg"}}, "/cfg/" + Short},
      {"user with blank XDG uses home",
       54321,
       {{dataEnv, std::nullopt}, {"XDG_CONFIG_HOME", " "}, {"HOME", "/home/u/"}},
       "/home/u/.config/" + Short},
      // uid 54321 has no password entry, so no home is known at all.
      {"user without home", 54321, {{dataEnv, std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}, {"HOME", std::nullopt}},
       "." + Short},
  };
  for (const auto& c : cases) {
    // Environment and user are changed inside inChild so that they do not carry over into the next
    // case. Only the returned string comes back to be compared.
    std::string got = inChild([&] {
      for (const auto& [k, v] : c.env) {
        if (v) ::setenv(k.c_str(), v->c_str(), 1);
        else ::unsetenv(k.c_str());
      }
      // Cases with euid 0 keep the current user, so their /etc results expect the tests to run as
      // root. A failed switch is returned as text and shows up as a mismatch under the case's
      // name.
      if (c.euid != 0 && ::seteuid(c.euid) != 0) return std::string("<seteuid failed>");
      return DefaultDir();
    });
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// No store is opened in advance, because these tests choose the path or lay out its contents first
// and then open it themselves.
class StoreOpen : public ScratchTest {};

TEST_F(StoreOpen, CreatesMissingDirectoriesOwnerOnly) {
  // The path is normalised before use: the double slash and "." vanish and "b/.." cancels out,
  // which leaves /a/c. Both levels that had to be created must be 0700, not just the last one.
  auto s = Open(root + "//a/./b/../c", paths());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Dir, root + "/a/c");
  EXPECT_EQ(modeOf(root + "/a"), 0700u);
  EXPECT_EQ(modeOf(root + "/a/c"), 0700u);
}

TEST_F(StoreOpen, TightensAnExistingOpenDirectory) {
  // The mode create_directory gives depends on the umask, so the chmod after it sets the open mode
  // explicitly.
  fs::create_directory(dataDir);
  ::chmod(dataDir.c_str(), 0755);
  writeFile(dataDir + "/state.json", "{}\n");
  ASSERT_TRUE(Open(dataDir, paths()));
  EXPECT_EQ(modeOf(dataDir), 0700u);
  EXPECT_EQ(readFile(dataDir + "/state.json"), "{}\n");
}

TEST_F(StoreOpen, BlankOrRelativeDirBecomesAbsolute) {
  // ZOL_DATA_DIR relative to the current directory, reached through a blank argument.
  std::string got = inChild([&] {
    // The relative value is resolved against the current directory, so moving to root makes the
    // expected result root + "/rel/dir".
    if (::chdir(root.c_str()) != 0) return std::string("<chdir failed>");
    ::setenv(brand::Env("DATA_DIR").c_str(), "rel/dir", 1);
    auto s = Open("  ", paths());
    return s ? s->Dir : "error: " + s.error().message();
  });
  EXPECT_EQ(got, root + "/rel/dir");
  EXPECT_EQ(modeOf(root + "/rel/dir"), 0700u);
}

TEST_F(StoreOpen, PathThatIsAFileFails) {
  struct Case {
    const char* name;
    std::string dir;
  };
  writeFile(root + "/file", "keep");
  const Case cases[] = {{"the directory itself", root + "/file"}, {"a parent", root + "/file/sub"}};
  for (const auto& c : cases) {
    auto s = Open(c.dir, paths());
    ASSERT_FALSE(s) << c.name;
    // Both cases share this prefix, because the message for the sub path also begins with root +
    // "/file". The rest of the message is left open.
    EXPECT_TRUE(s.error().message().starts_with("create data dir: mkdir " + root + "/file")) << s.error().message();
    EXPECT_EQ(readFile(root + "/file"), "keep") << c.name;
  }
}

class StoreFiles : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    s = open();
  }
  Store s;
};

// The file is loosened to 0644 between two writes to show that the mode is set by the write and
// not taken over from the file it replaces. The exact listing at the end also proves that no
// temporary stays behind.
TEST_F(StoreFiles, WriteReplacesAtomicallyWithOwnerOnlyMode) {
  ASSERT_TRUE(s.Write("state.json", "old"));
  ::chmod(s.Path("state.json").c_str(), 0644);
  ASSERT_TRUE(s.Write("state.json", "new content"));
  EXPECT_EQ(readFile(s.Path("state.json")), "new content");
  EXPECT_EQ(modeOf(s.Path("state.json")), 0600u);
  ASSERT_TRUE(s.Write("empty", ""));
  EXPECT_EQ(readFile(s.Path("empty")), "");
  EXPECT_EQ(listDir(dataDir), (std::vector<std::string>{"empty", "state.json"}));
}

TEST_F(StoreFiles, FailedWriteKeepsOldContentAndLeavesNoTemporary) {
  const std::string big(64 * 1024, 'x');
  struct Case {
    const char* name;
    const char* file;
    // Runs after state.json has been planted with "old", so it can add an obstacle or take the
    // whole directory away.
    std::function<void()> setup;
    bool sizeLimit;  // run in a child limited to a few bytes per file
  };
  const Case cases[] = {
      {"file size limit", "state.json", [] {}, true},
      {"target is a non-empty directory", "busy",
       [&] {
         // A file cannot be renamed over a directory, so this target makes the replacement itself
         // fail.
         fs::create_directory(s.Path("busy"));
         writeFile(s.Path("busy") + "/inner", "old");
       },
       false},
      {"data directory is gone", "state.json", [&] { fs::remove_all(dataDir); }, false},
  };
  for (const auto& c : cases) {
    fs::create_directories(dataDir);
    writeFile(s.Path("state.json"), "old");
    c.setup();
    std::string msg;
    if (c.sizeLimit) {
      // Exceeding the limit raises SIGXFSZ, which would kill the process by default; ignored, it
      // lets the write return an error. At most 16 of the 65536 bytes fit, so the failure comes
      // midway. The hard limit is lowered too, which must not reach the later cases.
      msg = inChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {16, 16};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        auto r = s.Write(c.file, big);
        return r ? std::string("<succeeded>") : r.error().message();
      });
    } else {
      auto r = s.Write(c.file, big);
      msg = r ? "<succeeded>" : r.error().message();
    }
    EXPECT_TRUE(msg.starts_with(std::string("write ") + c.file + ": ")) << c.name << ": " << msg;
    // Without the data directory there is no old content to compare.
    if (fs::exists(dataDir) && std::string(c.file) == "state.json") {
      EXPECT_EQ(readFile(s.Path("state.json")), "old") << c.name;
    }
    if (std::string(c.file) == "busy") {
      EXPECT_EQ(readFile(s.Path("busy") + "/inner"), "old");
    }
    EXPECT_EQ(tempFilesOf(dataDir, c.file), std::vector<std::string>{}) << c.name;
    fs::remove_all(dataDir);
  }
}

TEST_F(StoreFiles, ExistsReadAndRemove) {
  writeFile(s.Path("file"), "data");
  fs::create_directory(s.Path("dir"));
  fs::create_directory(s.Path("emptydir"));
  writeFile(s.Path("dir") + "/x", "");
  fs::create_symlink(s.Path("file"), s.Path("link"));
  fs::create_symlink(s.Path("nowhere"), s.Path("dangling"));

  struct Case {
    const char* name;
    bool exists;
  };
  // Links are followed: one to a regular file exists, a dangling one does not. A directory does
  // not count as a file.
  const Case cases[] = {{"file", true}, {"dir", false}, {"missing", false}, {"link", true}, {"dangling", false}};
  for (const auto& c : cases) EXPECT_EQ(s.Exists(c.name), c.exists) << c.name;

  EXPECT_EQ(s.Read("link").value_or("<error>"), "data");
  auto missing = s.Read("missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), ErrNotExist));
  EXPECT_EQ(missing.error().message(), "open " + s.Path("missing") + ": no such file or directory");
  auto dir = s.Read("dir");
  ASSERT_FALSE(dir);
  // A directory fails to read, but must not look like a missing file to callers that test for
  // ErrNotExist.
  EXPECT_FALSE(is(dir.error(), ErrNotExist)) << dir.error().message();

  // Removing what is already gone succeeds, so callers need not check first. An empty directory
  // goes as well, while a non-empty one is refused with its contents intact.
  EXPECT_TRUE(s.Remove("missing"));
  EXPECT_TRUE(s.Remove("file"));
  EXPECT_FALSE(pathExists(s.Path("file")));
  EXPECT_TRUE(s.Remove("emptydir"));
  EXPECT_FALSE(s.Remove("dir"));
  EXPECT_TRUE(pathExists(s.Path("dir") + "/x"));
}

TEST_F(StoreFiles, ShredRemoveOverwritesBeforeDeleting) {
  // A second link to the file shows what the shredding left on the disk blocks.
  const std::string secret(300, 'S');
  writeFile(s.Path("secret"), secret);
  fs::create_hard_link(s.Path("secret"), root + "/witness");
  shredRemove(s, "secret");
  EXPECT_FALSE(pathExists(s.Path("secret")));
  std::string left = readFile(root + "/witness");
  EXPECT_EQ(left.size(), secret.size());
  EXPECT_NE(left, secret);
  // Being different is not enough, as a partial overwrite would pass that check. If only the first
  // 256 of the 300 bytes were replaced, the remaining 44 would contain this run of 16.
  EXPECT_EQ(left.find(std::string(16, 'S')), std::string::npos);

  writeFile(s.Path("empty"), "");
  shredRemove(s, "empty");
  EXPECT_FALSE(pathExists(s.Path("empty")));

  fs::create_directory(s.Path("dir"));
  writeFile(s.Path("dir") + "/inner", "keep");
  shredRemove(s, "dir");
  EXPECT_EQ(readFile(s.Path("dir") + "/inner"), "keep");

  shredRemove(s, "missing");  // nothing to do, nothing reported
}

TEST_F(StoreOpen, MigratesPlainCredentialsAndSweepsOldFiles) {
  const std::string valid = R"({"email":"a@b.c","auth_data":"tok","subscribe_url":"https://s/x","saved_at":1})";
  struct Case {
    const char* name;
    std::string json;            // content of credentials.json
    // nullopt means that no encrypted file is planted.
    std::optional<std::string> enc;  // an existing credentials.enc
    bool migrated;
  };
  const Case cases[] = {
      {"valid credentials", valid, std::nullopt, true},
      {"empty token", R"({"email":"a@b.c","auth_data":"","subscribe_url":"u"})", std::nullopt, false},
      {"not JSON", "auth_data=tok", std::nullopt, false},
      {"encrypted file already there", valid, "existing", false},
  };
  for (const auto& c : cases) {
    fs::create_directories(dataDir);
    writeFile(dataDir + "/credentials.json", c.json);
    if (c.enc) writeFile(dataDir + "/credentials.enc", *c.enc);
    // Both old files are planted in every case, since the sweep must not depend on whether the
    // credentials migrate.
    writeFile(dataDir + "/profile.yaml", "proxies: []\n");
    writeFile(dataDir + "/runtime.yaml", "secret: x\n");
    Store st = open();
    EXPECT_FALSE(pathExists(dataDir + "/profile.yaml")) << c.name;
    EXPECT_FALSE(pathExists(dataDir + "/runtime.yaml")) << c.name;
    if (c.migrated) {
      EXPECT_FALSE(pathExists(dataDir + "/credentials.json")) << c.name;
      // The decrypted content must equal the plain JSON byte for byte.
      EXPECT_EQ(readEncrypted(st, "credentials.enc").value_or("<error>"), c.json) << c.name;
      EXPECT_EQ(modeOf(dataDir + "/credentials.enc"), 0600u);
    } else {
      // Credentials that were not migrated stay as they were, so opening the store never destroys
      // the only copy.
      EXPECT_EQ(readFile(dataDir + "/credentials.json"), c.json) << c.name;
      if (c.enc) {
        EXPECT_EQ(readFile(dataDir + "/credentials.enc"), *c.enc) << c.name;
      } else {
        EXPECT_FALSE(pathExists(dataDir + "/credentials.enc")) << c.name;
      }
    }
    // Starts the next case from nothing; a credentials.enc left by the first case would otherwise
    // block or falsify the later ones.
    fs::remove_all(dataDir);
  }
}

}  // namespace
}  // namespace zol::store::testing
