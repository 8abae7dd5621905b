// The per-invocation application record, the global flags, and the front
// door: run() parses the global flags, dispatches the command word to its
// handler and turns the handler's result into the exit code.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/api.h"
#include "base/context.h"
#include "base/error.h"
#include "base/flags.h"
#include "base/json.h"
#include "patch/patch.h"
#include "store/store.h"

namespace zol::core {
class Process;
}

namespace zol {

struct Session;
struct RunOpts;

// Global flag values, shared by the top-level set and every command's set.
struct Globals {
  std::string dataDir;
  std::string core;
  bool json = false;
  bool tags = false;
  bool noTags = false;

  void registerFlags(flags::FlagSet& fs);
};

// Asks for exit code 3: the login stopped at a verification code.
struct NeedCode {};

class App {
 public:
  Globals g;
  std::optional<store::Store> st;   // the data directory; set by open()
  std::unique_ptr<api::Client> api;  // the service client; set by open()
  std::string deferredNote;  // printed after a change's confirmation line
  bool noCustom = false;     // leave custom rules and landing nodes out of builds
  bool hasCustom = false;    // the last build options held custom content
  bool landingWarned = false;

  // A fresh flag set for one command, already holding the global flags.
  std::unique_ptr<flags::FlagSet> flagSet(const std::string& name);
  // Parses with flags allowed anywhere; positional arguments end in fs.Args().
  Result<void> parseArgs(flags::FlagSet& fs, const std::vector<std::string>& args);

  // Opens the data directory and the service client once per invocation and
  // registers the stored secrets for redaction.
  Result<void> open();
  // The client's Resolve hook: the zone cache when fresh, else a zone probe.
  std::string resolveAPIBase(const Context& ctx, const std::string& defaultBase);
  // The client's OnFallback hook: drops the zone cache and says so.
  void apiFallback(const std::string& from, const std::string& to);

  // Trusts this device for the account once (silently; retried next time).
  void trustDeviceOnce(const std::string& auth, const std::string& email);
  // The controller secret when our core runs and answers, else "".
  std::string runningSecret();
  // JSON view of a pending login.
  ojson pendingJSON(const store::PendingLogin& p, bool ok) const;

  Result<void> cmdLogin(const std::vector<std::string>& args);
  Result<void> cmdLogout(const std::vector<std::string>& args);
  Result<void> cmdUp(const std::vector<std::string>& args);
  Result<void> cmdDaemon(const std::vector<std::string>& args);
  Result<void> cmdDown(const std::vector<std::string>& args);
  Result<void> cmdStatus(const std::vector<std::string>& args);
  Result<void> cmdMode(const std::vector<std::string>& args);
  Result<void> cmdRefresh(const std::vector<std::string>& args);
  Result<void> cmdNode(const std::vector<std::string>& args);
  Result<void> cmdGroup(const std::vector<std::string>& args);
  Result<void> cmdConns(const std::vector<std::string>& args);
  Result<void> cmdRule(const std::vector<std::string>& args);
  Result<void> cmdLanding(const std::vector<std::string>& args);
  Result<void> cmdTags(const std::vector<std::string>& args);
  Result<void> cmdUpdate(const std::vector<std::string>& args);

  // Rebuild and reload of the runtime configuration.
  std::vector<patch::Landing> loadLanding();
  Result<patch::BuildOptions> buildOptions(const store::State& state, const std::string& secret);
  Result<patch::Result> rebuild(store::State& state, std::string_view profile, const std::string& secret);
  Result<patch::Result> reloadRuntime(store::State& state, std::string_view profile, const std::string& secret);
  Result<void> reloadFromCache(store::State& state, const std::string& secret);
  // What the cached profile holds, with landing nodes, when no core runs.
  Result<patch::Result> inspectCached();

  // Custom rules and landing nodes: "DIRECT", "REJECT" and the cached
  // profile's groups; storing a changed list and applying it (applyChange
  // reloads a running core and, when it refuses, runs revert and reloads
  // the previous configuration).
  std::vector<std::string> ruleTargets();
  Result<void> commitRules(const std::vector<store::Rule>& next, const std::vector<store::Rule>& prev);
  Result<void> commitLanding(const std::vector<store::Landing>& next, const std::vector<store::Landing>& prev);
  Result<void> applyChange(const std::function<Result<void>()>& revert);

  // The start path of up and daemon, and the ways down.
  Result<Session> prepare(const RunOpts& o);
  Result<std::string> fetchProfile(const store::Credentials& creds, bool allowCache);
  Result<std::unique_ptr<core::Process>> startCore(Session& s, bool detach);
  Result<std::unique_ptr<core::Process>> launch(Session& s, bool detach, const std::string& corePath,
                                                const std::string& logPath, bool* healthFailed);
  void applyRuntime(Session& s);
  bool disableCustom(const Error& err);
  bool stopDaemon();
  bool stopExisting();
  void restoreProxy(store::State& state);
  void setDesktopProxy(store::State& state);
  void updateNotice(store::State& state);
};

// The whole invocation; returns the exit code.
int run(const std::vector<std::string>& args);
// Exit code of a handler's result, printing the one "error:" line when due.
int exitCode(const Result<void>& r);
// The build's version, normalised: trimmed, one leading "v" dropped, "dev" when empty.
const std::string& programVersion();
// The usage text with the brand's words.
std::string usageText();


}  // namespace zol
