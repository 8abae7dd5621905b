// version and help: the build's version with the User-Agent, and the usage text.
#include "api/identity.h"
#include "brand/brand.h"
#include "cmd/commands.h"
#include "console.h"

namespace zol::cmd {
namespace {

Result<void> version(App&, Args&) {
  infof("%s %s (%s)", brand::CLIName, programVersion(), api::UserAgent());
  return {};
}

Result<void> help(App&, Args&) {
  writeRedacted(1, UsageText());
  return {};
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
