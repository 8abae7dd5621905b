// The list of commands, in the order of the usage text, and the global flags.
#include "brand/brand.h"
#include "cmd/command.h"
#include "cmd/commands.h"

namespace zol::cmd {

const std::vector<Command>& Commands() {
  static const std::vector<Command> all = {
      LoginCommand(),   LogoutCommand(), UpCommand(),   DownCommand(),    DaemonCommand(),
      StatusCommand(),  DoctorCommand(), GatewayCommand(), ModeCommand(),   NodeCommand(), RefreshCommand(), TagsCommand(),
      RuleCommand(),    LandingCommand(), GroupCommand(), ConnsCommand(),  UpdateCommand(),
      CompletionCommand(), VersionCommand(), HelpCommand(), CompleteCommand(),
  };
  return all;
}

const std::vector<GlobalFlag>& GlobalFlags() {
  // An entry sets either text or flag, pointing at the Globals member it fills. Completion takes a
  // set text to mean that the next word is the value: in "--data-dir /x up" it skips /x and finds
  // the command at up.
  static const std::vector<GlobalFlag> all = {
      {.name = "data-dir",
       .help = sprintf("data directory (default: /etc/%s as root, else ~/.config/%s; env %s)", brand::ShortName,
                       brand::ShortName, brand::Env("DATA_DIR")),
       .text = &Globals::dataDir,
       .usageArg = "DIR",
       .usageHelp = "data directory (default: /etc/zol as root, else ~/.config/zol; env ZOL_DATA_DIR)"},
      {.name = "core",
       .help = sprintf("mihomo binary path (env %s)", brand::Env("CORE")),
       .text = &Globals::core,
       .usageArg = "PATH",
       .usageHelp = "mihomo binary (env ZOL_CORE; also searched: data dir, next to zol-cli, /usr/bin, PATH)"},
      {.name = "json",
       .help = "JSON output (status, node list)",
       .flag = &Globals::json,
       .usageHelp = "JSON output (status, login, node / rule / landing / group list)"},
      {.name = "tags",
       .help = "request operator tags in node names (flag=tags; persisted)",
       .flag = &Globals::tags,
       .usageHelp = "show operator tags in node names (persisted; --no-tags clears; same as \"tags on|off\")"},
      {.name = "no-tags", .help = "clear the persisted --tags setting", .flag = &Globals::noTags},
  };
  return all;
}

}  // namespace zol::cmd
