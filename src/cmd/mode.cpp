// mode: shows or switches the proxy mode; live when our core runs, else
// stored for the next start.
#include <chrono>

#include "base/strings.h"
#include "cmd/commands.h"
#include "cmd/info.h"
#include "console.h"
#include "patch/patch.h"

namespace zol::cmd {

using namespace std::chrono_literals;

namespace {

// Without an argument the stored mode is the fallback, replaced by the core's own answer if one
// arrives within 5 seconds.
Result<void> mode(App& app, Args& a) {
  store::State state = app.st->LoadState();
  if (a.pos.empty()) {
    std::string mode = state.Mode;
    if (std::string secret = app.Run().RunningSecret(); !secret.empty()) {
      Context ctx = Context::Background().WithTimeout(5s);
      if (auto m = ctl::Client::New(secret).Mode(ctx); m && !m->empty()) mode = *m;
    }
    infof("%s", mode);
    return {};
  }

  // Case and outer blanks do not matter: " Global " becomes "global" before the check.
  std::string mode = toLowerASCII(trimSpace(a.pos[0]));
  if (!patch::ValidMode(mode)) return failf("invalid mode %q (rule|global|direct)", a.pos[0]);
  state.Mode = mode;
  // Saved before the core is asked, so the choice holds for the next start even if the live switch
  // below fails.
  if (auto r = app.st->SaveState(state); !r) return r;

  std::string secret = app.Run().RunningSecret();
  // An empty secret means that no core of ours is running.
  if (secret.empty()) {
    infof("Mode: %s (takes effect on next up)", mode);
    return {};
  }
  ctl::Client c = ctl::Client::New(secret);
  Context ctx = Context::Background().WithTimeout(10s);
  if (auto r = c.SetMode(ctx, mode); !r) return fail(errorf("switch mode: %w", r.error()));
  // Follows the successful switch, since this step concerns global mode alone and works on the
  // running core.
  if (mode == "global") runtime::EnsureGlobalOutbound(ctx, c, state.Node, liveOptions(ctx, c, state));
  infof("Mode: %s", mode);
  return {};
}

}  // namespace

// run gets the mode as a positional argument; values lists the same three words that the usage
// shows.
Command ModeCommand() {
  return {
      .word = "mode",
      .usage = {{{"[rule|global|direct]"}, {"Show or switch proxy mode (live if running)"}}},
      .run = mode,
      .values = {"rule", "global", "direct"},
      .network = false,
  };
}

}  // namespace zol::cmd
