/*
 * Checks where the certificate store is looked for, using scratch trees in place of real systems.
 * FindTrustStore takes a file and a directory from the environment plus a root to search under,
 * and returns a bundle file, a hashed directory or nothing. Given values replace the search;
 * otherwise known places under the root are tried in order. Root builds such a tree and removes
 * the need to touch the machine's own files.
 */
#include "base/truststore.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tempdir.h"

namespace zol::http {
namespace {

namespace fs = std::filesystem;

// A scratch tree standing in for the root of one system.
struct Root {
  zol::testing::TempDir tmp{"zol-trust"};
  // The reference is bound to this object's tmp, which must be declared first. A copied Root would
  // still refer to the original's path.
  const std::string& path = tmp.path;
  void put(const std::string& rel, const std::string& text) {
    // rel starts with a slash, so it is joined as a string. The / operator of fs::path would drop
    // the root before an absolute path and write to the real system.
    fs::create_directories(fs::path(path + rel).parent_path());
    // The temporary stream is closed at the end of the statement, so the text is on file before a
    // search reads it.
    std::ofstream(path + rel) << text;
  }
};

// Has the PEM markers but no real certificate inside. The search accepts it, so finding a store
// does not involve decoding one.
constexpr const char* kPEM = "-----BEGIN CERTIFICATE-----\n...\n-----END CERTIFICATE-----\n";

// A directory counts as a store only through a non-empty entry with a hashed name such as
// 5ad8a5d6.0: a hash, a dot and a number. A .pem file under a plain name does not make it one.
TEST(TrustStore, FindsTheBundleOrHashedDirectoryOfEachSystem) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // path under the root, content
    std::string file, dir;                                   // expected, relative to the root; both "": none
  } cases[] = {
      {"Debian, Alpine, OpenWrt ca-bundle", {{"/etc/ssl/certs/ca-certificates.crt", kPEM}},
       "/etc/ssl/certs/ca-certificates.crt", ""},
      {"Fedora", {{"/etc/pki/tls/certs/ca-bundle.crt", kPEM}}, "/etc/pki/tls/certs/ca-bundle.crt", ""},
      {"Alpine without ca-certificates.crt", {{"/etc/ssl/cert.pem", kPEM}}, "/etc/ssl/cert.pem", ""},
      {"Asuswrt-Merlin firmware copy", {{"/rom/etc/ssl/certs/ca-certificates.crt", kPEM}},
       "/rom/etc/ssl/certs/ca-certificates.crt", ""},
      {"Entware ca-bundle", {{"/opt/etc/ssl/certs/ca-certificates.crt", kPEM}},
       "/opt/etc/ssl/certs/ca-certificates.crt", ""},
      {"the first place wins",
       {{"/opt/etc/ssl/certs/ca-certificates.crt", kPEM}, {"/etc/ssl/certs/ca-certificates.crt", kPEM}},
       "/etc/ssl/certs/ca-certificates.crt", ""},
      {"OpenWrt ca-certificates: hashed names only", {{"/etc/ssl/certs/5ad8a5d6.0", kPEM}}, "", "/etc/ssl/certs"},
      {"Entware ca-certificates", {{"/opt/etc/ssl/certs/02265526.1", kPEM}}, "", "/opt/etc/ssl/certs"},
      {"an empty bundle is passed over", {{"/etc/ssl/certs/ca-certificates.crt", ""}, {"/etc/ssl/certs/5ad8a5d6.0", kPEM}},
       "", "/etc/ssl/certs"},
      {"certificates without hash names are no store", {{"/etc/ssl/certs/Some_Root_CA.pem", kPEM}}, "", ""},
      {"an empty hashed entry is no store", {{"/etc/ssl/certs/5ad8a5d6.0", ""}}, "", ""},
      {"nothing at all", {}, "", ""},
  };
  for (const auto& k : cases) {
    // A new tree for each case keeps the files of one system out of the next.
    Root r;
    for (const auto& [p, text] : k.files) r.put(p, text);
    // Null stands for a variable that is not set, so the search under the root runs.
    auto got = FindTrustStore(nullptr, nullptr, r.path);
    if (k.file.empty() && k.dir.empty()) {
      EXPECT_FALSE(got) << k.name << ": " << (got ? got->file + got->dir : "");
      continue;
    }
    ASSERT_TRUE(got) << k.name;
    // An empty expectation must stay empty; adding the root to it would ask for the root directory
    // itself.
    EXPECT_EQ(got->file, k.file.empty() ? "" : r.path + k.file) << k.name;
    EXPECT_EQ(got->dir, k.dir.empty() ? "" : r.path + k.dir) << k.name;
  }
}

TEST(TrustStore, TheEnvironmentReplacesTheSearch) {
  Root r;
  // The tree holds a bundle the search would find, so a case where the environment is ignored
  // shows up as a wrong path.
  r.put("/etc/ssl/certs/ca-certificates.crt", kPEM);
  struct Case {
    const char* file;
    const char* dir;
    std::string wantFile, wantDir;
  } cases[] = {
      {"/x/ca.pem", nullptr, "/x/ca.pem", ""},
      {nullptr, "/x/certs", "", "/x/certs"},
      {"/x/ca.pem", "/x/certs", "/x/ca.pem", "/x/certs"},
      {"", "/x/certs", "", "/x/certs"},  // an empty value counts as unset
      {"/missing/ca.pem", nullptr, "/missing/ca.pem", ""},  // as given, even when it does not exist
  };
  for (const auto& k : cases) {
    auto got = FindTrustStore(k.file, k.dir, r.path);
    ASSERT_TRUE(got);
    // Given paths come back unchanged, without the root in front: /x/ca.pem stays /x/ca.pem.
    EXPECT_EQ(got->file, k.wantFile);
    EXPECT_EQ(got->dir, k.wantDir);
  }
  // Both empty: the search runs.
  auto got = FindTrustStore("", "", r.path);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->file, r.path + "/etc/ssl/certs/ca-certificates.crt");
}

}  // namespace
}  // namespace zol::http
