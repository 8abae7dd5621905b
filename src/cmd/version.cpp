// version and help: the build's version with the User-Agent, and the usage text.
#include "api/identity.h"
#include "brand/brand.h"
#include "base/strings.h"
#include "cmd/command.h"
#include "cmd/commands.h"
#include "console.h"

namespace zol::cmd {
namespace {

Result<void> version(App&, Args&) {
  infof("%s %s (%s)", brand::CLIName, programVersion(), api::UserAgent());
  return {};
}

// help COMMAND is COMMAND -h: the command's own flag listing.
Result<void> help(App& app, Args& a) {
  if (a.pos.empty() || a.pos[0] == "help" || a.pos[0] == "-h" || a.pos[0] == "--help") {
    writeRedacted(1, UsageText());
    return {};
  }
  const Command* c = Find(a.pos[0]);
  if (!c || hasPrefix(c->word, "_")) return failf("unknown command %q", a.pos[0]);
  return Dispatch(app, *c, {"-h"});
}

}  // namespace

Command VersionCommand() {
  return {
      .word = "version",
      .usage = {{{}, {"Print version and User-Agent"}}},
      .run = version,
      .parsesFlags = false,
      .opensStore = false,
  };
}

// Not in the usage text: the usage text is what it prints.
Command HelpCommand() {
  return {.word = "help", .aliases = {"-h", "--help"}, .run = help, .parsesFlags = false, .opensStore = false};
}

}  // namespace zol::cmd
