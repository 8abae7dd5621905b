// The per-invocation application record and the front door: run() parses
// the global flags, finds the command's record (cmd/command.h) and turns its
// handler's result into the exit code.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/api.h"
#include "base/context.h"
#include "base/error.h"
#include "base/flags.h"
#include "base/json.h"
#include "cmd/command.h"
#include "runtime/runtime.h"
#include "store/store.h"

namespace zol {

// Asks for exit code 3: the login stopped at a verification code.
struct NeedCode {};

class App {
 public:
  Globals g;
  std::optional<store::Store> st;    // the data directory; set by Open()
  std::unique_ptr<api::Client> api;  // the service client; set by Open()
  runtime::Notes notes;              // what the runtime has to tell the user, not shown yet

  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // A fresh flag set for one command, already holding the global flags.
  std::unique_ptr<flags::FlagSet> FlagSet(const std::string& name);
  // Parses with flags allowed anywhere up to a "--" (every word after it is
  // positional as typed); positional arguments end in fs.Args().
  Result<void> ParseArgs(flags::FlagSet& fs, const std::vector<std::string>& args);

  // Opens the data directory and the service client once per invocation and
  // registers the stored secrets for redaction.
  Result<void> Open();
  // The stored sign-in as Open read it (read now when Open did not run).
  Result<store::Credentials> Credentials();
  // The same for looking only (store::OpenReadOnly): nothing in the data
  // directory is created or changed, a missing directory included; the
  // service client gets no zone hooks and Run() is not available.
  void OpenReadOnly();
  // The operations on the open data directory.
  runtime::Runtime& Run();
  // Prints the notes collected so far: information on standard output,
  // warnings on standard error.
  void Show();

 private:
  std::string resolveAPIBase(const Context& ctx, const std::string& defaultBase);
  void apiFallback(const std::string& from, const std::string& to);

  std::optional<runtime::Runtime> rt_;
  std::optional<Result<store::Credentials>> creds_;  // what Open read
};

// The whole invocation; returns the exit code.
int run(const std::vector<std::string>& args);
// Exit code of a handler's result, printing the one "error:" line when due.
int exitCode(const Result<void>& r);
// The build's version, normalised: trimmed, one leading "v" dropped, "dev" when empty.
const std::string& programVersion();

}  // namespace zol
