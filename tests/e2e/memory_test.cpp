// The core's memory ceiling, with the client run inside a memory cgroup of
// the test's own, and the core's footprint in status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "fixture.h"

namespace zol::e2e {
namespace {

const char* const kProfile = kOneNodeProfile;

// A cgroup v1 memory cgroup below this process's own, removed at the end.
class MemoryCgroup {
 public:
  MemoryCgroup(const MemoryCgroup&) = delete;
  MemoryCgroup& operator=(const MemoryCgroup&) = delete;
  MemoryCgroup() = default;
  ~MemoryCgroup() {
    if (dir_.empty()) return;
    // The core leaves it when it exits; give it a moment.
    for (int i = 0; i < 50 && ::rmdir(dir_.c_str()) != 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // "" when it was made with the limit, else why not.
  std::string make(long long limit) {
    const std::string mount = "/sys/fs/cgroup/memory";
    std::ifstream in("/proc/self/cgroup");
    std::string own;
    for (std::string l; std::getline(in, l);) {
      auto c1 = l.find(':'), c2 = l.find(':', c1 + 1);
      if (c1 == std::string::npos || c2 == std::string::npos) continue;
      std::string ctl = "," + l.substr(c1 + 1, c2 - c1 - 1) + ",";
      if (ctl.find(",memory,") != std::string::npos) own = l.substr(c2 + 1);
    }
    if (own.empty()) return "no cgroup v1 memory controller";
    std::string parent = mount + (own == "/" ? "" : own);
    std::string dir = parent + "/zol-e2e-" + std::to_string(::getpid());
    if (::mkdir(dir.c_str(), 0755) != 0) return "cannot make a memory cgroup in " + parent;
    dir_ = dir;
    std::ofstream(dir + "/memory.limit_in_bytes") << limit;
    std::stringstream got;
    got << std::ifstream(dir + "/memory.limit_in_bytes").rdbuf();
    if (std::stoll("0" + got.str()) != limit) return "the memory cgroup does not take the limit";
    return "";
  }
  // The client started inside the cgroup: a shell that joins it and execs.
  std::vector<std::string> args(const std::vector<std::string>& zolArgs) const {
    std::vector<std::string> a{"-c", "echo $$ > " + dir_ + "/cgroup.procs && exec \"$0\" \"$@\"", ZOL_CLI_BIN};
    a.insert(a.end(), zolArgs.begin(), zolArgs.end());
    return a;
  }

 private:
  std::string dir_;
};

class CoreMemoryE2E : public Fixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Fixture::SetUp());
    svc.addAccount({.email = "u@example.com", .password = "pw", .profile = kProfile});
  }
};

TEST_F(CoreMemoryE2E, HalfOfASmallCgroupIsTheCoresLimit) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a memory cgroup";
  MemoryCgroup cg;
  if (std::string why = cg.make(256ll << 20); !why.empty()) GTEST_SKIP() << why;
  login();
  coreMayRun = true;
  RunOpts o = opts;
  o.program = "/bin/sh";

  Outcome up = zolWith(o, cg.args({"up", "--no-proxy"}));
  ASSERT_EQ(up.code, 0) << up.err;
  EXPECT_EQ(coreEnv()["GOMEMLIMIT"], "128MiB") << coreEnv();

  // status reads what the core holds and the limit it was given.
  Outcome st = zol({"status"});
  ASSERT_EQ(st.code, 0) << st.err;
  std::regex line("\nCore:      pid " + std::to_string(corePid()) + ", [0-9]+\\.[0-9] MiB resident, limit 128 MiB\n");
  EXPECT_TRUE(std::regex_search(st.out, line)) << st.out;
  auto js = nlohmann::json::parse(zol({"status", "--json"}).out)["core"];
  EXPECT_EQ(js["pid"], corePid());
  EXPECT_GT(js["rssBytes"].get<long long>(), 0);
  EXPECT_EQ(js["memLimitBytes"], 128ll << 20);

  // The user's own value goes to the core as it is.
  o.env["GOMEMLIMIT"] = "300MiB";
  up = zolWith(o, cg.args({"up", "--no-proxy"}));
  ASSERT_EQ(up.code, 0) << up.err;
  EXPECT_EQ(coreEnv()["GOMEMLIMIT"], "300MiB") << coreEnv();
  EXPECT_NE(zol({"status"}).out.find(", limit 300 MiB\n"), std::string::npos);

  EXPECT_EQ(zol({"down"}).code, 0);
  coreMayRun = false;
}

}  // namespace
}  // namespace zol::e2e
