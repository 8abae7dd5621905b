// The end-to-end fixture: the client under test run as a user would, in a
// sandbox of its own, against the stand-in service and the stand-in core.
//
//   Sandbox  a temporary directory with home/ and the data directory data/
//            (not created: the client makes it), and the options of every
//            run: HOME, ZOL_DATA_DIR and ZOL_CORE (the stand-in core) set,
//            and kUnsetVars removed, so that nothing of the caller's shell
//            (proxies, certificates, settings, a session) reaches the client.
//            zol() runs the client with them; the stand-in core's switches
//            and request records are read and written in the data directory.
//            GOMEMLIMIT is unset too: the client decides it for the core.
//   Fixture  a GoogleTest fixture: a Sandbox and the stand-in service,
//            started in SetUp, with ZOL_API_BASE and SSL_CERT_FILE pointing
//            at it; signIn()/login() sign in; TearDown runs `down` when
//            coreMayRun is set.
//
// Tests adjust opts (more variables, a longer timeoutMs) in their own SetUp
// after calling Fixture::SetUp.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ports.h"
#include "run.h"
#include "service.h"

namespace zol::e2e {

// The stand-in core, an executable named mihomo.
std::string standinCore();

// The variables no run inherits.
extern const std::vector<std::string> kUnsetVars;

// The lines of s, without their line ends.
std::vector<std::string> lines(const std::string& s);
// Standard error without the zone probe's notes.
std::string errLines(const Outcome& r);

// The smallest profile a start accepts: one node in one select group.
inline constexpr const char* kOneNodeProfile =
    "proxies:\n"
    "  - {name: \"HK 01\", type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: pw}\n"
    "proxy-groups:\n"
    "  - {name: Proxy, type: select, proxies: [HK 01]}\n"
    "rules:\n"
    "  - MATCH,Proxy\n";

class Sandbox {
 public:
  Sandbox();

  TempDir tmp{"zol-e2e"};
  RunOpts opts;          // what every zol() run gets
  std::string printed;   // standard output and error of every zol() run, in order

  std::string data() const { return tmp.file("data"); }
  std::string dataFile(const std::string& name) const { return data() + "/" + name; }

  // Runs the client with opts and in on standard input.
  Outcome zol(const std::vector<std::string>& args, const std::string& in = "");
  // Starts the client with opts in the background, both outputs going to
  // the file out; the caller waits for the returned child.
  pid_t spawnZol(const std::vector<std::string>& args, const std::string& out) const { return spawn(args, opts, out); }
  // The same with o in place of opts (a copy of opts, changed).
  Outcome zolWith(const RunOpts& o, const std::vector<std::string>& args);

  // The stand-in core: its switches (DATA/standin-core.json), the requests
  // it recorded (DATA/standin-core.requests.jsonl, one JSON object each),
  // and its pid as the client stored it (0 when there is none).
  void switches(const nlohmann::json& j) const;
  std::vector<nlohmann::json> coreRequests() const;
  void clearCoreRequests() const;
  pid_t corePid() const;
  // The runtime file that core was started with (the value of -f on its
  // command line); "" when it does not run.
  std::string coreConfig() const;
  // The stand-in core's GO* environment variables at its last start
  // (DATA/standin-core.env.json); null when it never started.
  nlohmann::json coreEnv() const;
};

class Fixture : public ::testing::Test, public Sandbox {
 protected:
  standin::Service svc;
  bool coreMayRun = false;  // TearDown runs `down`

  void SetUp() override;
  void TearDown() override;

  // `login --email EMAIL --password-stdin EXTRA...` with pw on standard input.
  Outcome signIn(const std::string& email, const std::vector<std::string>& extra = {},
                 const std::string& pw = "pw");
  // Signs in with password "pw"; a fatal failure when that fails.
  void login(const std::string& email = "u@example.com");
  // `up --no-proxy EXTRA...` (signed in before), which must succeed; sets
  // coreMayRun. While the controller port is held (a core of another test
  // run on this machine may hold it for a moment) it tries again, for up to
  // half a minute.
  void startCore(const std::vector<std::string>& extra = {});
};

}  // namespace zol::e2e
