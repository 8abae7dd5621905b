#include "app.h"

#include <map>

#include "api/identity.h"
#include "base/quote.h"
#include "base/strings.h"
#include "brand/brand.h"
#include "console.h"
#include "scrub/scrub.h"
#include "store/store.h"

namespace zol {

void Globals::registerFlags(flags::FlagSet& fs) {
  fs.String(&dataDir, "data-dir", dataDir,
            sprintf("data directory (default: /etc/%s as root, else ~/.config/%s; env %s)", brand::ShortName,
                    brand::ShortName, brand::Env("DATA_DIR")));
  fs.String(&core, "core", core, sprintf("mihomo binary path (env %s)", brand::Env("CORE")));
  fs.Bool(&json, "json", json, "JSON output (status, node list)");
  fs.Bool(&tags, "tags", tags, "request operator tags in node names (flag=tags; persisted)");
  fs.Bool(&noTags, "no-tags", noTags, "clear the persisted --tags setting");
}

std::unique_ptr<flags::FlagSet> App::flagSet(const std::string& name) {
  auto fs = std::make_unique<flags::FlagSet>(std::string(brand::CLIName) + " " + name,
                                             [](std::string_view s) { writeRedacted(2, s); });
  g.registerFlags(*fs);
  return fs;
}

Result<void> App::parseArgs(flags::FlagSet& fs, const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  std::vector<std::string> rest = args;
  while (true) {
    if (auto r = fs.Parse(rest); !r) return fail(silentExit(is(r.error(), flags::ErrHelp) ? 0 : 1));
    rest = fs.Args();
    if (rest.empty()) break;
    if (hasPrefix(rest[0], "-")) {
      positional.insert(positional.end(), rest.begin(), rest.end());
      break;
    }
    positional.push_back(rest[0]);
    rest.erase(rest.begin());
  }
  if (!positional.empty()) {
    if (auto r = fs.Parse(positional); !r) return fail(silentExit(1));
  }
  return {};
}

int exitCode(const Result<void>& r) {
  if (r) return 0;
  const Error& err = r.error();
  if (const SilentExit* s = as<SilentExit>(err)) return s->code;
  writeLine(2, "error: " + err.message());
  if (as<NeedCode>(err)) return 3;
  if (is(err, store::ErrNotLoggedIn)) return 2;
  return 1;
}

namespace {

using Handler = Result<void> (App::*)(const std::vector<std::string>&);

const std::map<std::string_view, Handler>& commandTable() {
  static const std::map<std::string_view, Handler> t = {
      {"login", &App::cmdLogin},     {"logout", &App::cmdLogout},   {"up", &App::cmdUp},
      {"daemon", &App::cmdDaemon},   {"down", &App::cmdDown},       {"status", &App::cmdStatus},
      {"mode", &App::cmdMode},       {"refresh", &App::cmdRefresh}, {"node", &App::cmdNode},
      {"group", &App::cmdGroup},     {"conns", &App::cmdConns},     {"rule", &App::cmdRule},
      {"landing", &App::cmdLanding}, {"tags", &App::cmdTags},       {"update", &App::cmdUpdate},
  };
  return t;
}

void writeRaw(int fd, const std::string& s) { writeRedacted(fd, s); }

}  // namespace

const std::string& programVersion() {
  static const std::string v = [] {
    std::string_view t = trimSpace(brand::Version);
    if (!t.empty() && t[0] == 'v') t.remove_prefix(1);
    return t.empty() ? std::string("dev") : std::string(t);
  }();
  return v;
}

int run(const std::vector<std::string>& args) {
  const std::string& version = programVersion();
  api::SetVersion(version);

  App app;
  flags::FlagSet top(std::string(brand::CLIName), nullptr);
  app.g.registerFlags(top);
  if (auto r = top.Parse(args); !r) {
    if (is(r.error(), flags::ErrHelp)) {
      writeRaw(1, usageText());
      return 0;
    }
    writeRaw(2, "error: " + r.error().message() + "\n" + usageText());
    return 1;
  }
  const std::vector<std::string>& rest = top.Args();
  if (rest.empty()) {
    writeRaw(2, usageText());
    return 1;
  }
  const std::string& word = rest[0];
  std::vector<std::string> cmdArgs(rest.begin() + 1, rest.end());
  const auto& table = commandTable();
  if (auto it = table.find(word); it != table.end()) return exitCode((app.*(it->second))(cmdArgs));
  if (word == "version") {
    infof("%s %s (%s)", brand::CLIName, version, api::UserAgent());
    return 0;
  }
  if (word == "help" || word == "-h" || word == "--help") {
    writeRaw(1, usageText());
    return 0;
  }
  writeRaw(2, sprintf("error: unknown command %q\n\n", word) + usageText());
  return 1;
}

}  // namespace zol
