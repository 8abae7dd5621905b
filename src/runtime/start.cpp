// The start of the core (up, daemon) and the ways it is stopped.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "brand/brand.h"
#include "core/core.h"
#include "proxy/proxy.h"
#include "runtime/runtime.h"
#include "scrub/scrub.h"

namespace zol::runtime {

using namespace std::chrono_literals;

namespace {

constexpr const char* kDaemonPid = "daemon.pid";
constexpr const char* kCoreLog = "mihomo.log";
constexpr int64_t kLogCap = 2 << 20;

std::string pidLine(pid_t pid) { return std::to_string(pid) + "\n"; }

}  // namespace

Result<Session> Runtime::Prepare(const RunFlags& f) {
  Session s;
  auto creds = st_.LoadCredentials();
  if (!creds) return fail(creds.error());
  s.creds = *creds;
  s.state = st_.LoadState();
  if (auto r = ApplyRunFlags(s.state, f); !r) return fail(r.error());
  if ((f.Tun || f.Transparent) && ::geteuid() != 0)
    notes_.Warn("TUN mode normally requires root (or CAP_NET_ADMIN on the mihomo binary)");
  // A gateway that cannot be set here is refused before anything is
  // downloaded, started or stored.
  if (s.state.Gateway) {
    if (auto rs = PlanGateway(s.state); !rs) return fail(rs.error());
  }
  bool viaProxy = false;
  auto raw = FetchProfile(s.creds, true, &viaProxy);
  if (!raw) return fail(raw.error());
  if (viaProxy) notes_.Info("Subscription downloaded through the proxy (the direct download failed)");
  s.raw = std::move(*raw);
  // A core started before the upgrade to per-directory runtime folders runs
  // from the user's shared file, told ours only by the secret replaced here.
  st_.RemoveSharedRuntime();
  auto secret = st_.NewControllerSecret();
  if (!secret) return fail(secret.error());
  s.secret = *secret;
  scrub::Register(s.secret);
  auto res = Rebuild(s.state, s.raw, s.secret, s.withCustom);
  if (!res && hasCustom()) {
    notes_.Warn(sprintf("custom rules / landing nodes disabled for this start: %v", res.error()));
    s.withCustom = false;
    res = Rebuild(s.state, s.raw, s.secret, s.withCustom);
  }
  if (!res) return fail(res.error());
  s.res = std::move(*res);
  return s;
}

Result<std::unique_ptr<core::Process>> Runtime::launch(Session& s, const std::string& corePath,
                                                       const std::string& logPath, bool detach,
                                                       bool* healthFailed) {
  *healthFailed = false;
  auto p = core::Start(corePath, st_.Dir, st_.RuntimePath(), logPath, detach);
  if (!p) return fail(p.error());
  std::unique_ptr<core::Process> proc = std::move(*p);
  if (auto w = st_.Write(core::CorePidFile, pidLine(proc->Pid())); !w) {
    (void)proc->Stop();  // the write's error is the one to report
    return fail(w.error());
  }
  Context ctx = ctx_.WithTimeout(60s);
  auto waiting = [this](std::chrono::milliseconds w) {
    if (Progress) Progress(sprintf("waiting for the core to become ready: %d s", int(w.count() / 1000)));
  };
  auto h = core::WaitHealthy(ctx, proc->Pid(), s.secret, &proc->Done(), waiting);
  if (Progress) Progress("");
  if (!h) {
    (void)proc->Stop();  // the health check's error is the one to report
    (void)st_.Remove(core::CorePidFile);
    *healthFailed = true;
    return failf("core failed to start: %v (see %s)", h.error(), logPath);
  }
  return proc;
}

Result<std::unique_ptr<core::Process>> Runtime::StartCore(Session& s, const std::string& coreFlag, bool detach) {
  auto corePath = core::Locate(coreFlag, st_.Dir);
  if (!corePath) return fail(corePath.error());
  if (!core::EnsureGeoData(st_.Dir))
    notes_.Warn(sprintf("geoip.metadb not found in %s (needed by GEOIP rules); mihomo will try to download it",
                        st_.Dir));
  // Stopping what runs removes the runtime file with the old core's secret;
  // the file of this start, written by the build, is put back.
  StopExisting();
  s.state.GatewayApplied = st_.LoadState().GatewayApplied;
  if (auto w = st_.WriteRuntime(s.res.YAML); !w) return fail(w.error());
  if (auto h = core::ControllerHeldByOther(); !h) return fail(h.error());
  struct stat sb;
  if ((s.state.Tun || s.state.Transparent) && ::stat("/sys/class/net/Meta", &sb) == 0)
    return failf(
        "TUN device \"Meta\" already exists: another proxy client (or another brand's CLI) is running in "
        "TUN/transparent mode on this machine; stop it first");
  std::string logPath = st_.Path(kCoreLog);
  bool healthFailed = false;
  auto p = launch(s, *corePath, logPath, detach, &healthFailed);
  if (!p && healthFailed && s.withCustom && hasCustom()) {
    notes_.Warn(sprintf("custom rules / landing nodes disabled for this start: %v", p.error()));
    s.withCustom = false;
    auto res = Rebuild(s.state, s.raw, s.secret, s.withCustom);
    if (!res) return p;
    s.res = std::move(*res);
    p = launch(s, *corePath, logPath, detach, &healthFailed);
  }
  if (p && s.state.Gateway) {
    if (auto g = ApplyGateway(s, (*p)->Pid()); !g) {
      // A core the LAN cannot reach is no gateway: what went in comes out,
      // then the core stops.
      if (auto r = RemoveGateway(s.state); !r) notes_.Warn(r.error().message());
      (void)(*p)->Stop();  // the gateway's error is the one to report
      (void)st_.Remove(core::CorePidFile);
      return fail(g.error());
    }
  }
  return p;
}

void Runtime::ApplyStarted(Session& s) {
  ctl::Client c = ctl::Client::New(s.secret);
  Context ctx = ctx_.WithTimeout(15s);
  store::State& state = s.state;
  if (!state.Node.empty()) {
    Error last;
    for (int attempt = 0; attempt < 6; attempt++) {
      auto r = ApplyNode(ctx, c, s.res.MainGroup, state.Node);
      if (r) {
        last = {};
        break;
      }
      last = r.error();
      if (last.message().find("404") == std::string::npos) break;
      // The core may not know the group or node yet: wait and try again.
      auto left = ctx.Remaining();
      auto pause = left && *left < 500ms ? *left : std::chrono::steady_clock::duration(500ms);
      if (pause > 0ms) std::this_thread::sleep_for(pause);
      if (ctx.Done()) break;
    }
    if (last) notes_.Warn(sprintf("select node failed: %v", last));
  }
  if (state.Mode == "global") EnsureGlobalOutbound(ctx, c, state.Node, s.res.Options);
  if (!state.Tun && !state.Transparent && state.RedirPort == 0 && !state.NoProxy) {
    SetDesktopProxy(state);
  } else if (state.ProxySet || state.KdeProxySet) {
    // This start does not use the desktop proxy: give back what an earlier
    // start set, rather than leave it pointing here with no record of it.
    RestoreProxy(state);
  }
  SaveStateOrWarn(state);
}

bool Runtime::StopDaemon() {
  pid_t pid = core::ReadPid(st_.Path(kDaemonPid));
  if (pid == 0 || pid == ::getpid()) return false;
  if (!core::Alive(pid)) {
    RemoveDaemonPid();
    return false;
  }
  if (!core::DaemonOwned(pid, st_.Dir)) return false;
  if (core::TermAndWait(pid, 10s)) {
    RemoveDaemonPid();
    st_.RemoveRuntime();
    return true;
  }
  notes_.Warn(sprintf("daemon (pid %d) did not exit in time; stopping the core directly", pid));
  return false;
}

bool Runtime::StopExisting() {
  // The rules out first, while the core still runs: never a rule that sends
  // the LAN to a listener that is gone.
  store::State state = st_.LoadState();
  if (auto r = RemoveGateway(state); !r) notes_.Warn(r.error().message());
  bool stopped = StopDaemon();
  pid_t pid = core::ReadPid(st_.Path(core::CorePidFile));
  if (pid != 0 && core::Alive(pid) && core::Owned(pid, st_.Dir)) {
    // A core that outlives its stop keeps its records: it still runs.
    if (auto r = core::Terminate(pid); !r) {
      notes_.Warn(sprintf("stop core: %v", r.error()));
      return stopped;
    }
    (void)st_.Remove(core::CorePidFile);  // gone already
    st_.RemoveRuntime();
    return true;
  }
  if (pid != 0) {
    if (core::Alive(pid)) notes_.Warn(sprintf("stale pid file (pid %d is not our mihomo); ignoring", pid));
    (void)st_.Remove(core::CorePidFile);  // not ours to keep
  }
  bool left = false;
  bool strays = stopStrays(&left);
  // The runtime file of a pid file that named no core of ours goes too,
  // unless a core of ours still runs from it.
  if (pid != 0 && !left) st_.RemoveRuntime();
  return strays || stopped;
}

bool Runtime::StopStrayCores() {
  bool left = false;
  return stopStrays(&left);
}

bool Runtime::stopStrays(bool* left) {
  bool stopped = false;
  for (pid_t pid : core::FindStrayCores(st_.Dir)) {
    if (auto r = core::Terminate(pid); !r) {
      notes_.Warn(sprintf("stop core: %v", r.error()));
      *left = true;
      continue;
    }
    notes_.Warn(sprintf("stopped mihomo (pid %d), a core of this data directory that no pid file named", pid));
    stopped = true;
  }
  if (stopped && !*left) st_.RemoveRuntime();
  return stopped;
}

void Runtime::Shutdown(core::Process& proc) {
  // The stored state, not the start's copy: `down` may have given the
  // desktop proxy back already, and other commands may have changed the state.
  store::State state = st_.LoadState();
  if (auto r = RemoveGateway(state); !r) notes_.Warn(r.error().message());
  RestoreProxy(state);
  if (auto r = proc.Stop(); !r) notes_.Warn(r.error().message());
  (void)st_.Remove(core::CorePidFile);  // gone already or not ours to keep
  st_.RemoveRuntime();
}

Result<void> Runtime::WriteDaemonPid() { return st_.Write(kDaemonPid, pidLine(::getpid())); }

void Runtime::RemoveDaemonPid() { (void)st_.Remove(kDaemonPid); }  // gone already or not ours to keep

void Runtime::CapCoreLog() { core::CapLog(st_.Path(kCoreLog), kLogCap); }

}  // namespace zol::runtime
