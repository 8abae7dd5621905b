/*
 * Checks how the mihomo core is found and how geo data files are copied into place. The search
 * takes a flag, then an environment variable, then candidate paths built from the data directory
 * and the client's own directory, and last PATH; the first file found wins. Geo data is copied
 * from a list of source directories into the data directory, file by file. Temporary directories
 * and a per-case environment keep the cases apart.
 */
#include <dirent.h>
#include <gtest/gtest.h>

#include "brand/brand.h"
#include "core/internal.h"
#include "testutil.h"

namespace zol::core {
namespace {

using test::fileMode;
using test::readText;
using test::ScopedEnv;
using test::TempDir;

// "{}" in a text stands for the case's temporary directory.
std::string fill(std::string s, const std::string& dir) {
  // Each pass searches from the start again, so dir must not hold "{}" itself.
  for (size_t i; (i = s.find("{}")) != std::string::npos;) s.replace(i, 2, dir);
  return s;
}

TEST(Locate, SearchOrder) {
  std::string envName = brand::Env("CORE");
  struct Case {
    const char* name;
    std::string flag;
    const char* env;                 // null: unset
    std::vector<std::string> files;  // executables to create; "dir:" makes a directory
    // False passes no client directory, as when it can't be determined.
    bool withSelf;
    std::string want;  // the path found, or the error
  };
  // A flag is final: if it names no file, the search stops with an error. A missing environment
  // path only moves the search on, so "{}/gone" ends at "{}/data/mihomo".
  Case cases[] = {
      {"flag wins over the environment", "{}/flag", "{}/env", {"flag", "env"}, true, "{}/flag"},
      {"missing flag fails although mihomo is on PATH", "{}/nope", nullptr, {"bin/mihomo"}, true,
       "mihomo core not found at {}/nope"},
      {"flag naming a directory", "{}/data", nullptr, {"bin/mihomo"}, true, "mihomo core not found at {}/data"},
      {"environment value is trimmed", "", "  {}/env\n", {"env", "data/mihomo"}, true, "{}/env"},
      {"blank environment value is ignored", "", " \t", {"data/mihomo"}, true, "{}/data/mihomo"},
      {"missing environment path: on to the data directory", "", "{}/gone", {"data/mihomo"}, true,
       "{}/data/mihomo"},
      {"a directory named mihomo is passed over", "", nullptr, {"dir:data/mihomo", "self/mihomo"}, true,
       "{}/self/mihomo"},
      {"the core folder beside the client", "", nullptr, {"self/core/mihomo", "bin/mihomo"}, true,
       "{}/self/core/mihomo"},
      {"client directory unknown: beside it is not searched", "", nullptr, {"self/mihomo", "bin/mihomo"}, false,
       "{}/bin/mihomo"},
      {"PATH last", "", nullptr, {"bin/mihomo"}, true, "{}/bin/mihomo"},
      {"nothing anywhere", "", nullptr, {}, true, "mihomo core not found (use --core PATH or " + envName + ")"},
  };
  for (const auto& tc : cases) {
    TempDir t;
    for (const char* d : {"data", "self", "self/core", "bin"}) t.mkdir(d);
    for (const auto& f : tc.files) {
      if (f.rfind("dir:", 0) == 0) {
        t.mkdir(f.substr(4));
      } else {
        t.put(f, "#!/bin/sh\n", 0755);
      }
    }
    ScopedEnv env(envName.c_str(), tc.env ? fill(tc.env, t.path).c_str() : nullptr);
    // PATH holds just this case's bin, so a mihomo on the tester's own PATH does not change the
    // result.
    ScopedEnv path("PATH", t.file("bin").c_str());
    auto r = locateWith(fill(tc.flag, t.path), t.file("data"),
                        tc.withSelf ? std::optional(t.file("self")) : std::nullopt);
    EXPECT_EQ(r ? *r : r.error().message(), fill(tc.want, t.path)) << tc.name;
  }
}

TEST(Locate, CandidateLists) {
  std::string sn(brand::ShortName);
  EXPECT_EQ(coreCandidates("/d", std::string("/s")),
            (std::vector<std::string>{"/d/mihomo", "/s/mihomo", "/s/core/mihomo", "/usr/lib/" + sn + "/mihomo",
                                      "/opt/" + sn + "/mihomo", "/usr/bin/mihomo", "/usr/local/bin/mihomo",
                                      "/usr/sbin/mihomo", "/opt/bin/mihomo", "/opt/sbin/mihomo"}));
  // Without a client directory its two entries drop out, so index 1 is already the first system
  // path.
  EXPECT_EQ(coreCandidates("/d", std::nullopt)[1], "/usr/lib/" + sn + "/mihomo");
  EXPECT_EQ(geoSources(std::string("/s")),
            (std::vector<std::string>{"/s", "/s/core", "/usr/share/" + sn, "/usr/share/mihomo",
                                      "/usr/share/metacubexd", "/etc/mihomo", "/usr/lib/" + sn}));
  EXPECT_EQ(geoSources(std::nullopt).front(), "/usr/share/" + sn);
  auto self = selfDir();
  ASSERT_TRUE(self);
  // Holds only while the test's executable is named core_test.
  EXPECT_TRUE(isFile(*self + "/core_test"));
}

TEST(GeoData, CopiesWhatIsMissing) {
  TempDir t;
  std::string data = t.mkdir("data");
  std::string a = t.mkdir("a"), b = t.mkdir("b"), c = t.mkdir("c");
  // a: a directory where geoip.metadb should be, and a source that cannot be read.
  t.mkdir("a/geoip.metadb");
  ::symlink("/proc/self/mem", (a + "/geoip.dat").c_str());
  // b: the files to take.
  t.put("b/geoip.metadb", "metadb from b", 0644);
  t.put("b/geoip.dat", "dat from b", 0644);
  t.put("c/geoip.metadb", "metadb from c", 0644);
  // Already present: never overwritten.
  t.put("data/geosite.dat", "mine", 0600);
  t.put("b/geosite.dat", "other", 0644);

  // Each file goes through the sources in order until a copy succeeds: a's geoip.metadb is a
  // directory and its geoip.dat fails on reading, so both come from b, and c is not needed.
  EXPECT_TRUE(ensureGeoDataFrom(data, {a, b, c}));
  EXPECT_EQ(readText(data + "/geoip.metadb"), "metadb from b");
  // The copy is private to the owner although the source has mode 0644.
  EXPECT_EQ(fileMode(data + "/geoip.metadb"), 0600);
  EXPECT_EQ(readText(data + "/geoip.dat"), "dat from b");
  EXPECT_EQ(readText(data + "/geosite.dat"), "mine");
  EXPECT_FALSE(isFile(data + "/country.mmdb"));
  // No temporary file is left by the failed copy from a.
  std::vector<std::string> names;
  DIR* d = ::opendir(data.c_str());
  while (dirent* e = ::readdir(d)) {
    // Leaves out "." and ".." but keeps longer dot names, so a hidden temporary file would show up
    // in the list.
    if (e->d_name[0] != '.' || std::string(e->d_name).size() > 2) names.push_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"geoip.dat", "geoip.metadb", "geosite.dat"}));
}

TEST(GeoData, ResultFollowsTheMetadbOnly) {
  TempDir t;
  std::string data = t.mkdir("data"), src = t.mkdir("src");
  t.put("src/geosite.dat", "site");
  // geosite.dat is copied, yet the result is false because geoip.metadb is still missing.
  EXPECT_FALSE(ensureGeoDataFrom(data, {src}));
  EXPECT_EQ(readText(data + "/geosite.dat"), "site");
  // The data directory as its own source is skipped, not copied onto itself.
  t.put("data/geoip.metadb", "x");
  EXPECT_TRUE(ensureGeoDataFrom(data, {data}));
  EXPECT_FALSE(ensureGeoDataFrom(t.file("missing"), {src}));
}

TEST(CopyFile, FailuresLeaveNothingBehind) {
  TempDir t;
  std::string dst = t.file("out");
  EXPECT_EQ(copyFile(t.file("none"), dst).error().message(), "open " + t.file("none") + ": no such file or directory");
  ::symlink("/proc/self/mem", t.file("mem").c_str());
  // /proc/self/mem opens, but reading at address 0 fails because nothing is mapped there; this
  // reaches the read error after a successful open.
  auto r = copyFile(t.file("mem"), dst);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("read " + t.file("mem") + ":", 0), 0u) << r.error().message();
  // Renaming onto a directory fails; the temporary file goes.
  t.mkdir("isdir");
  t.put("src", "data");
  ASSERT_FALSE(copyFile(t.file("src"), t.file("isdir")));
  std::string left;
  DIR* d = ::opendir(t.path.c_str());
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") left += n + " ";
  }
  ::closedir(d);
  // mem, src and isdir belong here, so only a name with .tmp counts as a leftover.
  EXPECT_EQ(left.find(".tmp"), std::string::npos) << left;
  EXPECT_FALSE(isFile(dst));
}

}  // namespace
}  // namespace zol::core
