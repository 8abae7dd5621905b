// The desktop proxy: pointed at the mixed port by a start, given back as the
// user had it by every way down.
#include <sys/stat.h>
#include <unistd.h>

#include "base/strings.h"
#include "brand/brand.h"
#include "core/core.h"
#include "proxy/proxy.h"
#include "runtime/runtime.h"

namespace zol::runtime {

namespace {

proxy::kde::Record plasmaRecord(const store::State& s) {
  return {.saved = s.KdeProxySaved, .absent = s.KdeProxyAbsent, .newFile = s.KdeProxyNewFile};
}

void storePlasmaRecord(store::State& s, proxy::kde::Record rec) {
  s.KdeProxySaved = std::move(rec.saved);
  s.KdeProxyAbsent = std::move(rec.absent);
  s.KdeProxyNewFile = rec.newFile;
}

}  // namespace

void Runtime::SetDesktopProxy(store::State& state) {
  if (proxy::Available()) setGnomeProxy(state);
  else if (state.ProxySet) restoreGnomeProxy(state);  // gsettings gone: nothing left to give back through
  if (proxy::kde::IsPlasma()) setPlasmaProxy(state);
}

void Runtime::RestoreProxy(store::State& state) {
  restoreGnomeProxy(state);
  restorePlasmaProxy(state);
}

// The user's own settings are recorded and stored first, so that nothing of
// theirs is lost even when the process dies half way through the writes; a
// second start while ours is set keeps the record of the first.
void Runtime::setGnomeProxy(store::State& state) {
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
void Runtime::restoreGnomeProxy(store::State& state) {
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

// Plasma's proxy, the same way: the record is stored before the first write,
// and a start that cannot read what is there writes nothing. A failed write
// gives back what the writes before it changed; only when that works too is
// the record dropped.
void Runtime::setPlasmaProxy(store::State& state) {
  auto tools = proxy::kde::FindTools();
  if (!tools) return;
  const std::string file = proxy::kde::ConfigFile();
  const proxy::kde::Values ours = proxy::kde::Ours("127.0.0.1", brand::MixedPort());
  auto exists = proxy::kde::CheckFile(file);
  if (!exists) return notes_.Warn(sprintf("Plasma's proxy left alone: %v", exists.error()));
  auto now = proxy::kde::Read(*tools, file);
  if (!now) return notes_.Warn(sprintf("Plasma's proxy left alone: %v", now.error()));
  proxy::kde::Record prev = plasmaRecord(state);
  storePlasmaRecord(state, proxy::kde::Take(*now, *exists, ours, state.KdeProxySet ? &prev : nullptr));
  state.KdeProxySet = true;
  SaveStateOrWarn(state);
  std::vector<proxy::kde::Change> writes;
  for (const auto& k : proxy::kde::Keys) writes.emplace_back(k, ours.at(k));
  if (auto r = proxy::kde::Write(*tools, file, writes, true); !r) {
    notes_.Warn(sprintf("set Plasma's proxy failed: %v", r.error()));
    restorePlasmaProxy(state);
    return;
  }
  if (auto r = proxy::kde::Reload(); !r && !is(r.error(), proxy::kde::ErrNoBus))
    notes_.Warn(sprintf("reload Plasma's proxy settings: %v", r.error()));
}

// Every key still holding our value gets the user's back (or is removed
// again when it was not there); keys the user changed meanwhile stay theirs.
// Whatever stops the giving back (no tools, a file the tools must not
// touch, a failed or hung run) keeps the record for a later `down`.
void Runtime::restorePlasmaProxy(store::State& state) {
  if (!state.KdeProxySet) return;
  auto failed = [&](const std::string& why) {
    notes_.Warn(sprintf("restore Plasma's proxy failed: %s", why));
    SaveStateOrWarn(state);
  };
  const proxy::kde::Record rec = plasmaRecord(state);
  auto tools = proxy::kde::FindTools();
  if (!tools && rec.empty()) {
    // Counted as set without a record (a damaged state.json) on a machine
    // without Plasma's tools: nothing to give back, nothing to do it with.
    state.KdeProxySet = false;
    return SaveStateOrWarn(state);
  }
  if (!tools) return failed("kwriteconfig5 or kwriteconfig6 with its kreadconfig not found on PATH");
  const std::string file = proxy::kde::ConfigFile();
  auto exists = proxy::kde::CheckFile(file);
  if (!exists) return failed(exists.error().message());
  auto now = proxy::kde::Read(*tools, file);
  if (!now) return failed(now.error().message());
  std::vector<std::string> changed;
  auto writes = proxy::kde::GiveBack(*now, proxy::kde::Ours("127.0.0.1", brand::MixedPort()), rec, &changed);
  if (!changed.empty())
    notes_.Info(sprintf("Plasma's proxy settings %s were changed since %s set them; leaving them as they are",
                        joinStrings(changed, ", "), brand::CLIName));
  auto wrote = proxy::kde::Write(*tools, file, writes, false);
  if (!writes.empty()) {
    if (auto r = proxy::kde::Reload(); !r && !is(r.error(), proxy::kde::ErrNoBus))
      notes_.Warn(sprintf("reload Plasma's proxy settings: %v", r.error()));
  }
  if (!wrote) return failed(wrote.error().message());
  // A file the start made, left empty by the removals, goes again.
  struct stat sb;
  if (rec.newFile && ::lstat(file.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size == 0)
    (void)::unlink(file.c_str());
  storePlasmaRecord(state, {});
  state.KdeProxySet = false;
  SaveStateOrWarn(state);
}

bool DesktopProxyPointsHere(const store::State& state) {
  const int port = brand::MixedPort();
  if (state.ProxySet && proxy::Available()) {
    if (auto now = proxy::Snapshot(); now && proxy::PointsAt(*now, "127.0.0.1", port)) return true;
  }
  if (state.KdeProxySet) {
    auto tools = proxy::kde::FindTools();
    const std::string file = proxy::kde::ConfigFile();
    if (tools && proxy::kde::CheckFile(file).value_or(false)) {
      if (auto now = proxy::kde::Read(*tools, file); now && proxy::kde::PointsAt(*now, "127.0.0.1", port)) return true;
    }
  }
  return false;
}

bool Runtime::CoreRuns() const {
  pid_t pid = core::ReadPid(st_.Path(core::CorePidFile));
  return pid > 0 && core::Alive(pid) && core::Owned(pid, st_.Dir);
}

bool Runtime::ProxyStranded() const {
  store::State state = st_.LoadState();
  if ((!state.ProxySet && !state.KdeProxySet) || CoreRuns()) return false;
  return DesktopProxyPointsHere(state);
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
