// The record of each command (one per file of this folder) and what the
// command files share. Internal to the command layer.
#pragma once

#include <string>
#include <vector>

#include "app.h"
#include "cmd/command.h"

namespace zol::cmd {

Command LoginCommand();
Command LogoutCommand();
Command UpCommand();
Command DownCommand();
Command DaemonCommand();
Command StatusCommand();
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

// The notice of a newer release after a start (update.cpp).
void UpdateNotice(App& app, store::State& state);

}  // namespace zol::cmd
