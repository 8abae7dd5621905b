// The desktop proxy: pointed at the mixed port by a start, given back as the
// user had it by every way down.
#include "brand/brand.h"
#include "core/core.h"
#include "proxy/proxy.h"
#include "runtime/runtime.h"

namespace zol::runtime {

// The user's own settings are recorded and stored first, so that nothing of
// theirs is lost even when the process dies half way through the writes; a
// second start while ours is set keeps the record of the first.
void Runtime::SetDesktopProxy(store::State& state) {
  const int port = brand::MixedPort();
  auto now = proxy::Snapshot();
  if (now && !proxy::PointsAt(*now, "127.0.0.1", port)) state.ProxySaved = std::move(*now);
  else if (!now && !state.ProxySet) state.ProxySaved.clear();  // unreadable: fall back to switching it off
  state.ProxySet = true;
  SaveStateOrWarn(state);
  if (proxy::Set("127.0.0.1", port)) return;
  // Not set after all (a failure of Set is not reported): put back what the
  // writes before the failure changed, as far as that goes.
  if (!state.ProxySaved.empty()) (void)proxy::Restore(state.ProxySaved);
  state.ProxySaved.clear();
  state.ProxySet = false;
}

// Switches the desktop proxy off when a start of ours switched it on: the
// recorded settings are written back as they were, or, without a record
// (state of an older version), the mode becomes 'none'. Settings the user
// changed meanwhile are left alone. A failed write keeps the record, so a
// later `down` tries again.
void Runtime::RestoreProxy(store::State& state) {
  if (!state.ProxySet) return;
  if (state.ProxySaved.empty()) {
    if (auto r = proxy::Unset(); !r && !is(r.error(), proxy::ErrNoGsettings))
      notes_.Warn(sprintf("restore system proxy failed: %v", r.error()));
    state.ProxySet = false;
    return SaveStateOrWarn(state);
  }
  auto now = proxy::Snapshot();
  if (now && !proxy::PointsAt(*now, "127.0.0.1", brand::MixedPort())) {
    notes_.Info(sprintf("the desktop proxy was changed since %s set it; leaving it as it is", brand::CLIName));
  } else if (auto r = proxy::Restore(state.ProxySaved); !r) {
    if (!is(r.error(), proxy::ErrNoGsettings)) {
      notes_.Warn(sprintf("restore system proxy failed: %v", r.error()));
      return SaveStateOrWarn(state);
    }
  }
  state.ProxySaved.clear();
  state.ProxySet = false;
  SaveStateOrWarn(state);
}

bool Runtime::CoreRuns() const {
  pid_t pid = core::ReadPid(st_.Path(core::CorePidFile));
  return pid > 0 && core::Alive(pid) && core::Owned(pid, st_.Dir);
}

bool Runtime::ProxyStranded() const {
  if (!st_.LoadState().ProxySet || CoreRuns() || !proxy::Available()) return false;
  auto now = proxy::Snapshot();
  return now && proxy::PointsAt(*now, "127.0.0.1", brand::MixedPort());
}

bool Runtime::RepairStrandedProxy() {
  if (!ProxyStranded()) return false;
  store::State state = st_.LoadState();
  notes_.Info(sprintf("the desktop proxy was left pointing at 127.0.0.1:%d with no core running; giving it back",
                      brand::MixedPort()));
  RestoreProxy(state);
  return true;
}

}  // namespace zol::runtime
