// refresh: downloads the subscription again; a running core is reloaded
// with it (runtime::Runtime::Refresh). With --if-due only when the refresh
// schedule says so, for cron jobs and timers.
#include "cmd/commands.h"
#include "console.h"

namespace zol::cmd {
namespace {

Result<void> refresh(App& app, Args& a) {
  runtime::Runtime& rt = app.Run();
  if (a.on("if-due")) {
    auto p = runtime::LoadProfileStatus(*app.st, app.st->LoadState());
    if (!p.nextAt) {
      infof("no schedule: nothing to do (set one with --refresh-every on up or daemon)");
      return {};
    }
    if (int64_t now = runtime::ClockNow(); *p.nextAt > now) {
      infof("not due: next refresh in %s", runtime::SpanText(*p.nextAt - now));
      return {};
    }
  }
  auto creds = app.st->LoadCredentials();
  if (!creds) return fail(creds.error());
  store::State state = app.st->LoadState();
  // --tags / --no-tags are stored before the download asks for the tags.
  if (store::State before = state; runtime::ApplyTagFlags(state, app.g.tags, app.g.noTags), state != before)
    rt.SaveStateOrWarn(state);

  auto r = [&] {
    RuntimeProgress progress(app);
    return rt.Refresh(*creds, state, rt.RunningSecret());
  }();
  app.Show();
  if (!r) return fail(r.error());
  const char* how = r->viaProxy ? " (downloaded through the proxy)" : "";
  if (r->reloaded) infof("Subscription refreshed and reloaded: %d nodes%s", r->nodes, how);
  else infof("Subscription refreshed: %d nodes%s", r->nodes, how);
  return {};
}

}  // namespace

Command RefreshCommand() {
  return {
      .word = "refresh",
      .usage = {{{}, {"Re-download subscription (hot-reload if running)"}}},
      .flags = {{"if-due", FlagKind::Bool,
                 "only when the refresh schedule says it is due (for cron and timers); otherwise say when"}},
      .run = refresh,
  };
}

}  // namespace zol::cmd
