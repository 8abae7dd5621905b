// Which running core and daemon are this data directory's: whatever way the
// directory is given (a link and its target; --data-dir or the variable
// alone), every command finds the same core, and `down` stops it and
// nothing else.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "fixture.h"
#include "procs.h"

namespace zol::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using zol::testing::alive;

class OwnershipE2E : public Fixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Fixture::SetUp());
    svc.addAccount({.email = "u@example.com", .password = "pw", .profile = kOneNodeProfile});
  }
};

// `up` through a link to the data directory, then `status` and `down`
// through its real path, and the reverse: the same core each time, never
// a "stale pid file" with the core left running.
TEST_F(OwnershipE2E, TwoSpellingsOfTheDataDirectoryFindTheSameCore) {
  login();
  const std::string link = tmp.file("link");
  ASSERT_EQ(::symlink(data().c_str(), link.c_str()), 0);
  RunOpts viaLink = opts, viaData = opts;
  viaLink.env["ZOL_DATA_DIR"] = link;
  coreMayRun = true;
  for (const auto& [start, stop] : {std::pair{viaLink, viaData}, std::pair{viaData, viaLink}}) {
    Outcome up = zolWith(start, {"up", "--no-proxy"});
    ASSERT_EQ(up.code, 0) << up.err;
    const pid_t core = corePid();
    ASSERT_GT(core, 0);
    Outcome st = zolWith(stop, {"status", "--json"});
    ASSERT_EQ(st.code, 0) << st.err;
    EXPECT_EQ(json::parse(st.out)["running"], true) << st.out;
    Outcome down = zolWith(stop, {"down"});
    EXPECT_EQ(down.code, 0) << down.err;
    EXPECT_EQ(down.err.find("stale pid file"), std::string::npos) << down.err;
    EXPECT_NE(down.out.find("is down"), std::string::npos) << down.out;
    EXPECT_FALSE(alive(core)) << "the core still runs";
    EXPECT_FALSE(fs::exists(dataFile("mihomo.pid")));
  }
}

// The service script of Asuswrt-Merlin starts the daemon with the data
// directory in the variable only: `down` stops that daemon (which then
// stops its core and ends cleanly) rather than its core under it.
TEST_F(OwnershipE2E, DownStopsADaemonStartedWithTheVariableOnly) {
  login();
  coreMayRun = true;
  const std::string out = tmp.file("daemon.out");
  pid_t pid = spawnZol({"daemon", "--no-proxy"}, out);
  ASSERT_TRUE(waitForText(out, "daemon running (core pid")) << readFile(out);
  const pid_t core = corePid();
  Outcome down = zolWith(opts, {"--data-dir", data(), "down"});
  EXPECT_EQ(down.code, 0) << down.err;
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(out);
  EXPECT_NE(readFile(out).find("received terminated, shutting down\n"), std::string::npos) << readFile(out);
  EXPECT_EQ(readFile(out).find("core exited unexpectedly"), std::string::npos) << readFile(out);
  EXPECT_FALSE(alive(core));
  EXPECT_FALSE(fs::exists(dataFile("daemon.pid")));
}

}  // namespace
}  // namespace zol::e2e
