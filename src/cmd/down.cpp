// down and logout: the ways back. Both give the desktop proxy back and stop a
// daemon and a core of this data directory; logout also shreds the
// credentials and everything derived from them (the device record, zone
// cache, custom content and state stay).
#include "brand/brand.h"
#include "cmd/commands.h"
#include "console.h"

namespace zol::cmd {
namespace {

// The desktop proxy given back, then what runs stopped; true when something was.
bool stopAll(App& app) {
  store::State state = app.st->LoadState();
  app.Run().RestoreProxy(state);
  app.Show();
  bool stopped = app.Run().StopExisting();
  app.Show();
  return stopped;
}

Result<void> down(App& app, Args&) {
  if (stopAll(app)) infof("%s is down", brand::DisplayName);
  else infof("%s is not running", brand::DisplayName);
  return {};
}

Result<void> logout(App& app, Args&) {
  if (stopAll(app)) infof("Core stopped");
  if (auto r = app.st->ClearCredentials(); !r) return r;
  infof("Logged out");
  return {};
}

}  // namespace

Command DownCommand() {
  return {
      .word = "down",
      .usage = {{{}, {"Stop the daemon / core gracefully, restore system proxy"}}},
      .run = down,
  };
}

Command LogoutCommand() {
  return {
      .word = "logout",
      .usage = {{{}, {"Stop the core and remove saved credentials"}}},
      .run = logout,
  };
}

}  // namespace zol::cmd
