// update: asks the version manifest whether a newer release exists and where
// to get it; never downloads or installs anything. Also the notice after a start.
#include <chrono>
#include <ctime>

#include "api/identity.h"
#include "base/strings.h"
#include "brand/brand.h"
#include "cmd/commands.h"
#include "console.h"
#include "scrub/scrub.h"
#include "update/update.h"

namespace zol::cmd {

namespace {

// Callers bind the returned reference without copying, so the string must outlive the call.
const std::string& currentVersion() { return programVersion(); }

// Changes the state in memory only; the caller saves it. Finding nothing newer also stamps the
// time and clears UpdateLatest, so an outdated notice is not repeated.
void rememberUpdate(store::State& state, const std::optional<update::Info>& info) {
  state.UpdateCheckedAt = int64_t(std::time(nullptr));
  state.UpdateLatest = info ? info->Version : "";
}

void noticeLine(const std::string& latest) {
  warnf("new version v%s available (current v%s): see `%s update`", latest, currentVersion(), brand::CLIName);
}

// Asks the manifest every time, whatever was remembered, and stores the answer for UpdateNotice to
// use.
Result<void> update(App& app, Args&) {
  const std::string& cur = currentVersion();
  if (!update::IsRelease(cur)) return failf("development build (%s) does not check for updates", cur);
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(20));
  auto info = update::Check(ctx, cur);
  // There are two layers: an outer error means the check failed, while an empty inner optional
  // means it worked and nothing newer exists.
  if (!info) return fail(errorf("update check failed: %w", info.error()));
  // Remembered when the data directory can be opened; the check itself needs none.
  if (app.Open()) {
    // Loaded only after the check, which may take many seconds, so that saving does not put back a
    // state read before it.
    store::State state = app.st->LoadState();
    rememberUpdate(state, *info);
    app.Run().SaveStateOrWarn(state);
    app.Show();
  }
  ojson j = ojson::object();
  j["platform"] = update::PlatformKey();
  j["current"] = cur;
  // Without a newer release, latest repeats the current version, so the key is never empty or
  // missing.
  j["latest"] = *info ? (*info)->Version : cur;
  j["available"] = info->has_value();
  if (*info && !(*info)->URL.empty()) j["url"] = (*info)->URL;
  if (*info && !(*info)->Notes.empty()) j["notes"] = scrub::Text((*info)->Notes);
  j["force"] = *info ? (*info)->Force : false;
  if (app.g.json) return printJSON(j);
  if (!*info) {
    infof("%s v%s is up to date (%s)", brand::CLIName, cur, api::UserAgent());
    return {};
  }
  const update::Info& i = **info;
  infof("New version available: v%s (current v%s)", i.Version, cur);
  infof("Download: %s", i.URL);
  if (!i.Notes.empty()) {
    std::string notes;
    // Indents every line by two spaces: "a\nb" becomes "a\n  b", and the first line gets its
    // indent from the heading string below.
    for (char c : i.Notes) {
      notes += c;
      if (c == '\n') notes += "  ";
    }
    // Several lines by design: the only text here whose line feeds are kept.
    writeRedacted(1, "Notes:\n  " + notes + "\n");
  }
  if (i.Force)
    warnf("v%s is below the minimum supported version; please upgrade to keep the service working", cur);
  infof("Install: extract the package and run its install.sh (OpenWrt) or replace /usr/local/bin/%s (Linux), "
        "then `%s down && %s up`",
        brand::CLIName, brand::CLIName, brand::CLIName);
  return {};
}

}  // namespace

Command UpdateCommand() {
  return {
      .word = "update",
      .usage = {{{"[--json]"}, {"Check for a newer zol-cli (prints download URL; never auto-installs)"}}},
      .run = update,
      .opensStore = false,
  };
}

// Runs after a start that has already succeeded, so a failed check is dropped silently. The whole
// state is saved back, so the caller must pass the current one.
void UpdateNotice(App& app, store::State& state) {
  const std::string& cur = currentVersion();
  if (!update::IsRelease(cur)) return;
  int64_t now = int64_t(std::time(nullptr));
  int64_t age = now - state.UpdateCheckedAt;
  // An answer less than a day old is reused: checked 3600 seconds ago, no request is made. A
  // negative age, from a clock set back, forces a new check.
  if (age >= 0 && age < 86400) {
    // Compared again because the remembered release may have been installed since.
    if (!state.UpdateLatest.empty() && update::Compare(state.UpdateLatest, cur) == 1) noticeLine(state.UpdateLatest);
    return;
  }
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(5));
  auto info = update::Check(ctx, cur);
  // The time is not stamped on failure, so the next start tries again.
  if (!info) return;
  rememberUpdate(state, *info);
  app.Run().SaveStateOrWarn(state);
  app.Show();
  if (*info) noticeLine((*info)->Version);
}

}  // namespace zol::cmd
