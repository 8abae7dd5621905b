// Broken files as an unlucky user meets them: damaged credentials and
// settings, and two data directories of one user sharing the RAM directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "fixture.h"

namespace zol::e2e {
namespace {

const std::string kProfile =
    "proxies:\n"
    "  - {name: HK 01, type: ss, server: 127.0.0.1, port: 10001, cipher: aes-128-gcm, password: nodepass}\n"
    "proxy-groups:\n"
    "  - {name: Proxy, type: select, proxies: [HK 01]}\n"
    "rules:\n"
    "  - MATCH,Proxy\n";

class MendingE2E : public Fixture {
 protected:
  std::vector<std::string> upDirs;

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Fixture::SetUp());
    svc.addAccount({.email = "u@example.com", .password = "pw", .profile = kProfile});
  }
  void TearDown() override {
    for (const auto& d : upDirs) zol({"down"}, d);
  }

  // The client with the data directory dir ("": the usual one).
  Outcome zol(const std::vector<std::string>& args, const std::string& dir = "", const std::string& in = "") {
    RunOpts o = opts;
    if (!dir.empty()) o.env["ZOL_DATA_DIR"] = dir;
    o.stdinData = in;
    return zolWith(o, args);
  }
  void login(const std::string& dir = "") {
    Outcome r = zol({"login", "--email", "u@example.com", "--password-stdin"}, dir, "pw\n");
    ASSERT_EQ(r.code, 0) << r.err;
  }
};

TEST_F(MendingE2E, DamagedCredentialsAreNamedNotCalledLoggedOut) {
  ASSERT_NO_FATAL_FAILURE(login());
  writeFile(dataFile("credentials.enc"), "ZOLENC01 but cut short");
  const std::string problem = "stored credentials cannot be read (";
  const std::string hint = "); run zol-cli login";

  Outcome s = zol({"status"});
  ASSERT_EQ(s.code, 0) << s.err;
  size_t at = s.out.find("Logged in: " + problem);
  ASSERT_NE(at, std::string::npos) << s.out;
  EXPECT_NE(s.out.find(hint + "\n", at), std::string::npos) << s.out;

  // A command that needs the sign-in stops with the same words, as "not logged in".
  Outcome u = zol({"refresh"});
  EXPECT_EQ(u.code, 2);
  EXPECT_TRUE(u.err.starts_with("error: " + problem)) << u.err;
  EXPECT_TRUE(u.err.ends_with(hint + "\n")) << u.err;
}

TEST_F(MendingE2E, DamagedStateIsKeptAsideWithOneWarning) {
  ::mkdir(data().c_str(), 0700);
  writeFile(dataFile("state.json"), "{\"mode\": \"global\", \"proxy_set\": tr");
  Outcome s = zol({"status"});
  ASSERT_EQ(s.code, 0) << s.err;
  EXPECT_TRUE(s.err.starts_with("warning: state.json is damaged (")) << s.err;
  EXPECT_TRUE(s.err.ends_with("); using defaults; the damaged copy is kept as state.json.bad\n")) << s.err;
  EXPECT_EQ(std::count(s.err.begin(), s.err.end(), '\n'), 1) << s.err;
  EXPECT_NE(s.out.find("Mode:      rule\n"), std::string::npos) << s.out;
  EXPECT_EQ(readFile(dataFile("state.json.bad")), "{\"mode\": \"global\", \"proxy_set\": tr");
  EXPECT_NE(readFile(dataFile("state.json")).find("\"proxy_set\": true"), std::string::npos);

  Outcome again = zol({"status"});
  EXPECT_EQ(again.err, "");
}

TEST_F(MendingE2E, LogoutElsewhereLeavesTheRunningDirectorysRuntimeFile) {
  ASSERT_NO_FATAL_FAILURE(login());
  upDirs.push_back(data());
  ASSERT_NO_FATAL_FAILURE(startCore());
  const std::string runtime = "/dev/shm/zol-" + std::to_string(::geteuid()) + "/runtime.yaml";
  ASSERT_TRUE(std::filesystem::exists(runtime));
  const std::string before = readFile(runtime);

  // Another data directory of the same user signs in and out, and stops its
  // (not running) proxy: the running one's configuration stays.
  const std::string other = tmp.file("other");
  ASSERT_NO_FATAL_FAILURE(login(other));
  EXPECT_EQ(zol({"down"}, other).code, 0);
  EXPECT_EQ(zol({"logout"}, other).code, 0);
  EXPECT_EQ(readFile(runtime), before);

  // Its own logout removes it.
  EXPECT_EQ(zol({"logout"}).code, 0);
  upDirs.clear();
  EXPECT_FALSE(std::filesystem::exists(runtime));
}

}  // namespace
}  // namespace zol::e2e
