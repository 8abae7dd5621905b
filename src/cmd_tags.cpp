// tags: shows or switches whether node names keep the operator tags the
// service can append. Switching keeps the stored node valid under the new
// names and hot-reloads a running core so that its node lists change at once.
#include "app.h"
#include "brand/brand.h"
#include "console.h"
#include "patch/patch.h"
#include "run.h"

namespace zol {

Result<void> App::cmdTags(const std::vector<std::string>& args) {
  auto fs = flagSet("tags");
  if (auto r = parseArgs(*fs, args); !r) return r;
  if (auto r = open(); !r) return r;
  store::State state = st->LoadState();
  const std::vector<std::string>& rest = fs->Args();
  auto word = [](bool on) { return on ? "on" : "off"; };

  if (rest.empty()) {
    infof("Operator tags: %s", word(state.Tags));
    return {};
  }
  if (rest[0] != "on" && rest[0] != "off") return failf("usage: %s tags [on|off]", brand::CLIName);
  bool on = rest[0] == "on";
  if (on == state.Tags) {
    infof("Operator tags: %s", word(on));
    return {};
  }
  state.Tags = on;
  if (auto r = st->SaveState(state); !r) return r;

  std::string secret = runningSecret();
  bool live = !secret.empty() && brand::CarrierTags();
  // A running core is about to be rebuilt from the cache: make sure the
  // cache carries the tags before the names are shown with them.
  if (on && live) {
    if (auto cached = st->LoadProfile(); cached && !patch::Tagged(*cached)) {
      if (auto creds = st->LoadCredentials()) {
        if (auto p = fetchProfile(*creds, false); !p)
          warnf("download subscription with operator tags: %v", p.error());
      }
    }
  }
  if (!state.Node.empty()) {
    if (auto res = inspectCached()) {
      std::string found = patch::ResolveName(state.Node, res->Options);
      if (!found.empty() && found != state.Node) {
        state.Node = found;
        (void)st->SaveState(state);
      }
    }
  }
  if (live) {
    if (auto r = reloadFromCache(state, secret); !r) return r;
    infof("Operator tags: %s (reloaded)", word(on));
    return {};
  }
  infof("Operator tags: %s", word(on));
  return {};
}

}  // namespace zol
