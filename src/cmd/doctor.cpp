// doctor: what a start needs from this machine and this data directory, one
// line per check (runtime/doctor.h); exit code 1 when a check fails.
#include "runtime/doctor.h"

#include "cmd/commands.h"
#include "console.h"

namespace zol::cmd {

namespace {

Result<void> doctor(App& app, Args& a) {
  // What is checked is left as it is found: the usual opening would tighten
  // the directory, sweep leftovers and put a damaged state.json aside first.
  app.OpenReadOnly();
  runtime::DoctorEnv env = runtime::DefaultDoctorEnv();
  env.coreFlag = app.g.core;
  env.online = a.on("online");
  env.api = app.api.get();
  auto checks = runtime::Doctor(*app.st, env);
  bool failed = false;
  for (const auto& c : checks) failed = failed || c.level == runtime::Check::Fail;

  if (app.g.json) {
    ojson list = ojson::array();
    for (const auto& c : checks) {
      ojson o = ojson::object();
      o["name"] = c.name;
      o["level"] = std::string(runtime::LevelWord(c.level));
      o["found"] = c.found;
      if (!c.fix.empty()) o["fix"] = c.fix;
      list.push_back(std::move(o));
    }
    ojson out = ojson::object();
    out["ok"] = !failed;
    out["checks"] = std::move(list);
    if (auto r = printJSON(out); !r) return r;
  } else {
    for (const auto& c : checks) {
      std::string line = sprintf("%-4s  %-15s %s", runtime::LevelWord(c.level), c.name, c.found);
      if (!c.fix.empty()) line += " -> " + c.fix;
      infof("%s", line);
    }
  }
  if (failed) return fail(silentExit(1));
  return {};
}

}  // namespace

Command DoctorCommand() {
  return {
      .word = "doctor",
      .usage = {{{"[--json] [--online]"}, {"Check the setup: core, ports, TUN, DNS, clock, files, proxy"}}},
      .flags = {{"online", FlagKind::Bool, "also check that the service can be reached (network)"}},
      .run = doctor,
      .opensStore = false,
  };
}

}  // namespace zol::cmd
