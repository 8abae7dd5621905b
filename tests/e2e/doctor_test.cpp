// doctor through the built client on a signed-in machine with our core up
// (the stranded desktop proxy: desktop_proxy_test.cpp).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>

#include "fixture.h"
#include "tempdir.h"

namespace zol::e2e {
namespace {

using nlohmann::json;

const char* const kProfile = kOneNodeProfile;

class Doctor : public Fixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Fixture::SetUp());
    svc.addAccount({.email = "u@example.com", .password = "pw", .profile = kProfile});
    ASSERT_NO_FATAL_FAILURE(login());
  }
  // The line of one check.
  static std::string line(const std::string& out, const std::string& name) {
    for (const auto& l : lines(out))
      if (l.size() > 6 && l.compare(6, name.size() + 1, name + " ") == 0) return l;
    return "";
  }
};

TEST_F(Doctor, RunningCore) {
  ASSERT_NO_FATAL_FAILURE(startCore());
  Outcome r = zol({"doctor"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(line(r.out, "core").rfind("ok    core            ", 0), 0u) << r.out;
  EXPECT_NE(line(r.out, "core").find("Mihomo Meta v1.19.0"), std::string::npos) << r.out;
  EXPECT_NE(line(r.out, "controller-port").find("port " + kControllerPort + " held by our core"), std::string::npos)
      << r.out;
  EXPECT_NE(line(r.out, "profile").find("downloaded 0 min ago"), std::string::npos) << r.out;
  // Nothing printed holds the controller secret.
  std::string secret = readFile(dataFile("controller_secret"));
  ASSERT_FALSE(secret.empty());
  EXPECT_EQ(r.out.find(secret.substr(0, 32)), std::string::npos);

  // The same as JSON: every check with its name, level and what was found.
  Outcome j = zol({"doctor", "--json"});
  EXPECT_EQ(j.code, 0) << j.out;
  json doc = json::parse(j.out);
  EXPECT_TRUE(doc["ok"].get<bool>());
  ASSERT_EQ(doc["checks"].size(), lines(r.out).size());
  for (const auto& c : doc["checks"]) {
    EXPECT_TRUE(c.contains("name") && c.contains("level") && c.contains("found")) << c.dump();
    EXPECT_EQ(c.contains("fix"), c["level"] != "ok") << c.dump();
  }
  EXPECT_EQ(doc["checks"][0]["name"], "core");
  EXPECT_EQ(doc["checks"][0]["level"], "ok");
}

// The usual opening mends the data directory (tightens it, sweeps leftovers,
// puts a damaged state.json aside); doctor reports all of it and leaves it.
TEST_F(Doctor, ReportsTheDataDirectoryAsFoundAndChangesNothing) {
  ASSERT_EQ(::chmod(data().c_str(), 0755), 0);
  tmp.put("data/.profile.enc.42.tmp", "a copy of a secret", 0600);
  time_t old = ::time(nullptr) - 3600;
  struct utimbuf u{old, old};
  ASSERT_EQ(::utime(dataFile(".profile.enc.42.tmp").c_str(), &u), 0);
  tmp.put("data/state.json", "{\"mode\": ", 0600);
  const std::string before = zol::testing::Snapshot(data());

  Outcome r = zol({"doctor"});
  EXPECT_EQ(line(r.out, "data-dir").rfind("warn  data-dir        " + data() + " is 755", 0), 0u) << r.out;
  EXPECT_NE(line(r.out, "data-dir").find("-> chmod 700 " + data()), std::string::npos) << r.out;
  EXPECT_EQ(line(r.out, "temporaries").rfind("warn  temporaries     1 left over", 0), 0u) << r.out;
  EXPECT_EQ(line(r.out, "state").rfind("warn  state           state.json is damaged", 0), 0u) << r.out;
  EXPECT_EQ(r.err, "") << r.err;
  EXPECT_EQ(zol::testing::Snapshot(data()), before);
  struct stat sb;
  ASSERT_EQ(::stat(data().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0755u);

  // The next ordinary command mends what doctor named.
  EXPECT_EQ(zol({"status"}).code, 0);
  EXPECT_EQ(line(zol({"doctor"}).out, "data-dir").rfind("ok    data-dir", 0), 0u);
}

// A value in a line (here the data directory's path) is escaped whole: a
// line feed or a tab in it cannot start a line or shift a column.
TEST_F(Doctor, APathCannotForgeLines) {
  const struct {
    std::string dir;
    std::string shown;
  } cases[] = {
      {"a\nfail  core            forged", "a\\x0afail  core            forged"},
      {"b\tc\r\x1b[2K", "b\\x09c\\x0d\\x1b[2K"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    std::string dir = tmp.file(c.dir);
    Outcome r = zol({"--data-dir", dir, "doctor"});
    Outcome j = zol({"--data-dir", dir, "--json", "doctor"});
    auto checks = json::parse(j.out)["checks"];
    auto got = lines(r.out);
    ASSERT_EQ(got.size(), checks.size()) << r.out;
    bool exact = false;
    for (size_t i = 0; i < got.size(); i++) {
      std::string level = checks[i]["level"], name = checks[i]["name"];
      EXPECT_EQ(got[i].substr(0, 6 + name.size() + 1), level + std::string(6 - level.size(), ' ') + name + " ")
          << got[i];
      EXPECT_EQ(got[i].find_first_of("\t\r\x1b"), std::string::npos) << got[i];
      exact = exact || checks[i]["found"].get<std::string>().find(dir) != std::string::npos;
    }
    EXPECT_NE(line(r.out, "data-dir").find(tmp.file(c.shown)), std::string::npos) << r.out;
    // JSON carries the path as it is; it was only looked at, not made.
    EXPECT_TRUE(exact) << j.out;
    EXPECT_NE(::access(dir.c_str(), F_OK), 0);
  }
}

}  // namespace
}  // namespace zol::e2e
