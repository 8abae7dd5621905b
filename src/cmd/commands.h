// The record of each command (one per file of this folder) and what the
// command files share. Internal to the command layer.
#pragma once

#include <string>
#include <vector>

#include "app.h"
#include "cmd/command.h"
#include "console.h"

namespace zol::cmd {

Command LoginCommand();
Command LogoutCommand();
Command UpCommand();
Command DownCommand();
Command DaemonCommand();
Command StatusCommand();
Command DoctorCommand();
Command GatewayCommand();
Command ModeCommand();
Command NodeCommand();
Command RefreshCommand();
Command TagsCommand();
Command RuleCommand();
Command LandingCommand();
Command GroupCommand();
Command ConnsCommand();
Command UpdateCommand();
Command CompletionCommand();
Command VersionCommand();
Command HelpCommand();
Command CompleteCommand();

// The runtime's progress (profile download, the wait for the core) on a
// progress line while this lives; none with --json or off a terminal.
class RuntimeProgress {
 public:
  explicit RuntimeProgress(App& app) : rt_(app.Run()), bar_(!app.g.json) {
    if (bar_.active()) rt_.Progress = [this](const std::string& t) { t.empty() ? bar_.Clear() : bar_.Show(t); };
  }
  ~RuntimeProgress() { rt_.Progress = nullptr; }
  RuntimeProgress(const RuntimeProgress&) = delete;
  RuntimeProgress& operator=(const RuntimeProgress&) = delete;

 private:
  runtime::Runtime& rt_;
  ProgressLine bar_;
};

// The notice of a newer release after a start (update.cpp).
void UpdateNotice(App& app, store::State& state);

}  // namespace zol::cmd
