// tags: shows or switches whether node names keep the operator tags the
// service can append. Switching keeps the stored node valid under the new
// names and hot-reloads a running core so that its node lists change at once.
#include "brand/brand.h"
#include "cmd/commands.h"
#include "console.h"
#include "patch/patch.h"

namespace zol::cmd {
namespace {

Result<void> tags(App& app, Args& a) {
  runtime::Runtime& rt = app.Run();
  store::State state = app.st->LoadState();
  auto word = [](bool on) { return on ? "on" : "off"; };

  if (a.pos.empty()) {
    infof("Operator tags: %s", word(state.Tags));
    return {};
  }
  if (a.pos[0] != "on" && a.pos[0] != "off") return failf("usage: %s tags [on|off]", brand::CLIName);
  bool on = a.pos[0] == "on";
  if (on == state.Tags) {
    infof("Operator tags: %s", word(on));
    return {};
  }
  state.Tags = on;
  if (auto r = app.st->SaveState(state); !r) return r;

  std::string secret = rt.RunningSecret();
  bool live = !secret.empty() && brand::CarrierTags();
  // A running core is about to be rebuilt from the cache: make sure the
  // cache carries the tags before the names are shown with them.
  if (on && live) {
    if (auto cached = app.st->LoadProfile(); cached && !patch::Tagged(*cached)) {
      if (auto creds = app.st->LoadCredentials()) {
        auto p = rt.FetchProfile(*creds, false);
        app.Show();
        if (!p) warnf("download subscription with operator tags: %v", p.error());
      }
    }
  }
  if (!state.Node.empty()) {
    if (auto cached = rt.InspectCached()) {
      std::string found = patch::ResolveName(state.Node, cached->view.Options);
      if (!found.empty() && found != state.Node) {
        state.Node = found;
        rt.SaveStateOrWarn(state);
      }
    }
    app.Show();
  }
  if (live) {
    auto r = rt.ReloadFromCache(state, secret);
    app.Show();
    if (!r) return r;
    infof("Operator tags: %s (reloaded)", word(on));
    return {};
  }
  infof("Operator tags: %s", word(on));
  return {};
}

}  // namespace

Command TagsCommand() {
  return {
      .word = "tags",
      .usage = {{{"[on|off]"}, {"Show operator tags in node names (local rename, hot-reload if running)"}}},
      .run = tags,
      .values = {"on", "off"},
  };
}

}  // namespace zol::cmd
