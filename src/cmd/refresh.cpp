// refresh: downloads the subscription again; a running core is reloaded
// with it (runtime::Runtime::FetchProfile, Reload).
#include "cmd/commands.h"
#include "console.h"
#include "patch/patch.h"

namespace zol::cmd {
namespace {

Result<void> refresh(App& app, Args&) {
  runtime::Runtime& rt = app.Run();
  auto creds = app.st->LoadCredentials();
  if (!creds) return fail(creds.error());
  store::State state = app.st->LoadState();
  // --tags / --no-tags are stored before the download asks for the tags.
  if (store::State before = state; runtime::ApplyTagFlags(state, app.g.tags, app.g.noTags), state != before)
    rt.SaveStateOrWarn(state);

  auto raw = [&] {
    RuntimeProgress progress(app);
    return rt.FetchProfile(*creds, false);
  }();
  app.Show();
  if (!raw) return fail(raw.error());

  if (std::string secret = rt.RunningSecret(); !secret.empty()) {
    auto res = rt.Reload(state, *raw, secret);
    app.Show();
    if (!res) return fail(res.error());
    infof("Subscription refreshed and reloaded: %d nodes", res->Nodes.size());
    return {};
  }
  // The view of the new profile (which also renews the names that shell
  // completion offers); the bare profile when the view cannot be made.
  if (auto cached = rt.InspectCached()) {
    infof("Subscription refreshed: %d nodes", cached->view.Nodes.size());
    return {};
  }
  auto res = patch::Inspect(*raw);
  if (!res) return fail(res.error());
  infof("Subscription refreshed: %d nodes", res->Nodes.size());
  return {};
}

}  // namespace

Command RefreshCommand() {
  return {
      .word = "refresh",
      .usage = {{{}, {"Re-download subscription (hot-reload if running)"}}},
      .run = refresh,
  };
}

}  // namespace zol::cmd
