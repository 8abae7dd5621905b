// up and daemon: the one start path (run flags into the stored state, the
// profile, the build, the core started and health-checked, node, mode and
// desktop proxy applied; runtime::Runtime::Prepare, StartCore, ApplyStarted),
// in the background or supervised in the foreground.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/strings.h"
#include "brand/brand.h"
#include "cmd/commands.h"
#include "console.h"
#include "core/core.h"

namespace zol::cmd {

using namespace std::chrono_literals;

namespace {

// The run flags as given.
runtime::RunFlags runFlags(const App& app, const Args& a) {
  runtime::RunFlags f;
  f.Mode = a.str("mode");
  f.Tun = a.on("tun");
  f.Transparent = a.on("transparent");
  f.TProxyPort = int(a.num("tproxy-port"));
  f.RealIPDNS = a.on("real-ip-dns");
  f.RedirListen = a.str("redir-listen");
  f.RedirPort = int(a.num("redir-port"));
  f.Node = a.str("node");
  f.NoProxy = a.on("no-proxy");
  f.Stack = a.str("stack");
  f.AllowLAN = a.on("allow-lan");
  f.DNSMode = a.str("dns-mode");
  f.DNSServers = a.list("dns-server");
  f.DNSHijack = a.on("dns-hijack");
  f.NoDNSHijack = a.on("no-dns-hijack");
  f.RefreshEvery = a.str("refresh-every");
  f.Bypass = a.list("bypass");
  f.NoBypass = a.on("no-bypass");
  f.NoAutoBypass = a.on("no-auto-bypass");
  f.AutoBypass = a.on("auto-bypass");
  f.Gateway = a.on("gateway");
  f.NoGateway = a.on("no-gateway");
  f.LanIfs = a.list("lan-if");
  f.Firewall = a.str("firewall");
  f.Tags = app.g.tags;
  f.NoTags = app.g.noTags;
  return f;
}

std::vector<Flag> runFlagDefs() {
  return {
      {"mode", FlagKind::String, "proxy mode rule|global|direct (persisted; default: last used)",
       {"rule", "global", "direct"}},
      {"tun", FlagKind::Bool, "TUN mode: capture all traffic via virtual interface (needs root)"},
      {"transparent", FlagKind::Bool, "router transparent proxy: TUN + auto-redirect (needs root)"},
      {"tproxy-port", FlagKind::Int,
       "with --redir-port: also open mihomo tproxy-port on loopback for UDP (router adds TPROXY rules)"},
      {"real-ip-dns", FlagKind::Bool,
       "DNS answers real IPs (redir-host + sniffer) instead of fake-ip, so the router can bypass China IPs "
       "before the core"},
      {"redir-listen", FlagKind::String,
       "with --redir-port: listen on this LAN address instead of loopback (old kernels without "
       "route_localnet; the plugin uses REDIRECT)"},
      {"redir-port", FlagKind::Int,
       "router transparent proxy without TUN: open mihomo redir-port on loopback (firewall rules are set by "
       "the caller, e.g. the Asus Merlin plugin)"},
      {"node", FlagKind::String, "select node after start (name or auto)"},
      {"no-proxy", FlagKind::Bool, "do not touch the system proxy"},
      {"stack", FlagKind::String, "TUN stack gvisor|system (default: system on OpenWrt, gvisor elsewhere)",
       {"gvisor", "system"}},
      {"allow-lan", FlagKind::Bool, "allow LAN clients to use the mixed port (default off)"},
      {"dns-mode", FlagKind::String, "DNS upstream mode auto|custom|dnsmasq (persisted; default: auto)",
       {"auto", "custom", "dnsmasq"}},
      {"dns-server", FlagKind::Multi,
       "DNS upstream for --dns-mode custom (repeatable: IP, IP:port, tls://, https://)"},
      {"dns-hijack", FlagKind::Bool, "hijack LAN DNS queries in TUN mode (default on; persisted)"},
      {"no-dns-hijack", FlagKind::Bool, "do not hijack DNS queries in TUN mode"},
      {"refresh-every", FlagKind::String,
       "refresh the subscription this often, e.g. 12h or 1h30m (at least 1m); off: never; auto: as the "
       "subscription host asks (persisted; default: auto)"},
      {"bypass", FlagKind::Multi,
       "network the TUN leaves alone (repeatable: CIDR or address; persisted; --no-bypass clears)"},
      {"no-bypass", FlagKind::Bool, "clear the persisted --bypass list"},
      {"no-auto-bypass", FlagKind::Bool,
       "do not bypass the overlay / container networks found (tailscale, zt, wg, docker, br-, podman, cni; "
       "persisted)"},
      {"auto-bypass", FlagKind::Bool, "bypass the overlay / container networks found (default on; persisted)"},
      {"gateway", FlagKind::Bool,
       "router: send the LAN's TCP, UDP and DNS through the core (sets the firewall rules; needs root; "
       "persisted; --no-gateway clears)"},
      {"no-gateway", FlagKind::Bool, "turn the persisted --gateway off"},
      {"lan-if", FlagKind::Multi,
       "with --gateway: a LAN interface (repeatable; persisted; auto: found by themselves, the default)"},
      {"firewall", FlagKind::String, "with --gateway: firewall backend auto|nft|iptables (persisted; default: auto)",
       {"auto", "nft", "iptables"}},
  };
}

// The interfaces whose networks the TUN leaves alone, then the number of
// the user's own networks: "tailscale0,docker0,+2".
std::string bypassSummary(const std::vector<patch::BypassNet>& list) {
  std::vector<std::string> names;
  int own = 0;
  for (const auto& b : list) {
    if (b.Interface.empty()) own++;
    else if (std::find(names.begin(), names.end(), b.Interface) == names.end()) names.push_back(b.Interface);
  }
  if (own > 0) names.push_back(sprintf("+%d", own));
  return joinStrings(names, ",");
}

std::string describe(const runtime::Session& s) {
  const store::State& st = s.state;
  std::string out = "mode=" + st.Mode;
  out += " node=" + (st.Node.empty() ? std::string("auto") : st.Node);
  if (st.Transparent) out += " transparent-tun=" + st.Stack;
  else if (st.Tun) out += " tun=" + st.Stack;
  else if (st.Gateway && !s.gateway.empty()) out += " gateway=" + s.gateway;
  else if (st.RedirPort != 0)
    out += sprintf(" redir=%s:%d", st.RedirListen.empty() ? "127.0.0.1" : st.RedirListen, st.RedirPort);
  else if (st.ProxySet || st.KdeProxySet) out += std::string(st.ProxySet ? " gnome-proxy=on" : "") +
                                                 (st.KdeProxySet ? " kde-proxy=on" : "");
  if (!s.res.Bypassed.empty()) out += " bypass=" + bypassSummary(s.res.Bypassed);
  out += sprintf(" proxy=127.0.0.1:%d(http+socks5)", brand::MixedPort());
  return out;
}

void proxyHelp(const runtime::Session& s) {
  const store::State& st = s.state;
  if (st.Tun || st.Transparent || st.RedirPort != 0 || st.NoProxy) return;
  std::string a = sprintf("127.0.0.1:%d", brand::MixedPort());
  infof("让当前 shell 走代理（命令行工具需要这一步）：");
  infof("  export https_proxy=http://%s http_proxy=http://%s all_proxy=socks5://%s", a, a, a);
  infof("取消：unset http_proxy https_proxy all_proxy");
  infof("或改用透明代理（无需环境变量，全部流量自动走）： %s up --tun", brand::CLIName);
}

Result<void> up(App& app, Args& a) {
  runtime::Runtime& rt = app.Run();
  RuntimeProgress progress(app);
  rt.RepairStrandedProxy();
  auto s = rt.Prepare(runFlags(app, a));
  app.Show();
  if (!s) return fail(s.error());
  auto p = rt.StartCore(*s, app.g.core, true);
  app.Show();
  if (!p) return fail(p.error());
  rt.ApplyStarted(*s);
  app.Show();
  infof("%s is up: %s", brand::DisplayName, describe(*s));
  proxyHelp(*s);
  UpdateNotice(app, s->state);
  return {};
}

// SIGINT and SIGTERM as a readable descriptor for as long as it lives; the
// signals stay blocked (caught) until then, and what is still pending when
// it ends is dropped, so a signal during shutdown cannot cut it short.
class SignalCatcher {
 public:
  SignalCatcher() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
    fd_ = ::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
  }
  ~SignalCatcher() {
    // Drop what is pending, then restore the mask.
    signalfd_siginfo si;
    while (fd_ >= 0 && ::read(fd_, &si, sizeof si) == ssize_t(sizeof si)) {
    }
    timespec zero{0, 0};
    while (::sigtimedwait(&set_, nullptr, &zero) > 0) {
    }
    if (fd_ >= 0) ::close(fd_);
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  int fd() const { return fd_; }
  // The name of a caught signal, or "" when none was read.
  std::string take() {
    signalfd_siginfo si;
    if (::read(fd_, &si, sizeof si) != ssize_t(sizeof si)) return "";
    return si.ssi_signo == SIGINT ? "interrupt" : "terminated";
  }

 private:
  sigset_t set_, old_;
  int fd_ = -1;
};

// When the next scheduled refresh is due (clock seconds), as the stored
// schedule says; none without a schedule.
std::optional<int64_t> nextRefresh(App& app) {
  return runtime::LoadProfileStatus(*app.st, app.st->LoadState()).nextAt;
}

// While it watches, a SIGINT or SIGTERM cancels ctx and is kept: the long
// steps of a start and of a scheduled refresh end early on it, and the
// daemon then stops as it does on a signal.
class SignalWatch {
 public:
  SignalWatch(SignalCatcher& signals, Context ctx) : ctx_(std::move(ctx)) {
    thread_ = std::thread([this, &signals] {
      pollfd fds[2] = {{signals.fd(), POLLIN, 0}, {finished_.fd(), POLLIN, 0}};
      while (true) {
        int n = ::poll(fds, 2, -1);
        if (n < 0 && errno != EINTR) return;
        if (n <= 0) continue;
        if (fds[1].revents) return;
        if (fds[0].revents) {
          caught_ = signals.take();
          if (!caught_.empty()) {
            ctx_.Cancel();
            return;
          }
        }
      }
    });
  }
  ~SignalWatch() { (void)stop(); }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  // Ends the watch: the name of the signal caught, "" when none.
  std::string stop() {
    finished_.close();
    if (thread_.joinable()) thread_.join();
    return caught_;
  }

 private:
  Context ctx_;
  core::DoneSignal finished_;
  std::string caught_;  // written by the thread, read after it ended
  std::thread thread_;
};

// One scheduled refresh, told in one line (and the notes of the reload).
// A signal meanwhile cancels it (the running configuration stays): its
// name is handed back, and nothing is told of the refresh.
std::string scheduledRefresh(App& app, SignalCatcher& signals, const std::string& secret) {
  Context ctx = Context::Background().WithCancel();
  runtime::Runtime& rt = app.Run();
  SignalWatch watch(signals, ctx);
  rt.SetContext(ctx);
  auto r = rt.ScheduledRefresh(secret);
  rt.SetContext(Context::Background());
  if (std::string caught = watch.stop(); !caught.empty()) {
    (void)app.notes.Take();
    return caught;
  }
  app.Show();
  if (r) {
    infof("refreshed: %d nodes%s", r->nodes, r->viaProxy ? " (downloaded through the proxy)" : "");
    return "";
  }
  auto p = runtime::LoadProfileStatus(*app.st, app.st->LoadState());
  std::string next = p.nextAt ? "; next try in " + runtime::SpanText(*p.nextAt - runtime::ClockNow()) : "";
  warnf("refresh failed: %v%s", r.error(), next);
  return "";
}

// Until the core exits or a signal asks to stop; the core's log is capped
// every minute meanwhile, and the subscription refreshed when its schedule
// says (the loop wakes for that, and for nothing else). Its own waits are
// on the monotonic clock: after an attempt the next one waits at least a
// minute of the schedule's clock, however the wall clock steps meanwhile.
Error supervise(App& app, core::Process& proc, SignalCatcher& signals, const std::string& secret) {
  using Steady = std::chrono::steady_clock;
  auto nextCap = Steady::now() + 60s;
  std::optional<Steady::time_point> calmUntil;
  auto refreshAt = nextRefresh(app);
  while (true) {
    auto now = Steady::now();
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextCap - now);
    if (refreshAt) {
      auto until = runtime::RealUntil(*refreshAt);
      if (calmUntil && *calmUntil > now)
        until = std::max(until, std::chrono::ceil<std::chrono::milliseconds>(*calmUntil - now));
      wait = std::min(wait, until);
    }
    pollfd fds[2] = {{proc.Done().fd(), POLLIN, 0}, {signals.fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, wait.count() > 0 ? int(wait.count()) : 0);
    if (n == 0) {
      now = Steady::now();
      if (now >= nextCap) {
        app.Run().CapCoreLog();
        nextCap = now + 60s;
      }
      // Read again from the store: a `refresh` meanwhile moves the schedule.
      refreshAt = nextRefresh(app);
      if (refreshAt && runtime::ClockNow() >= *refreshAt && (!calmUntil || now >= *calmUntil)) {
        calmUntil = now + runtime::RealUntil(runtime::ClockNow() + runtime::kMinRefreshEvery);
        if (std::string name = scheduledRefresh(app, signals, secret); !name.empty()) {
          infof("received %s, shutting down", name);
          return {};
        }
        refreshAt = nextRefresh(app);
      }
      continue;
    }
    if (n < 0) continue;  // interrupted: wait again
    if (fds[0].revents) {
      Error exitErr = proc.ExitErr();
      return exitErr ? errorf("core exited unexpectedly: %w", exitErr)
                     : errorf("core exited unexpectedly: %v", "exit status 0");
    }
    if (fds[1].revents) {
      std::string name = signals.take();
      if (name.empty()) continue;
      infof("received %s, shutting down", name);
      return {};
    }
  }
}

Result<void> daemon(App& app, Args& a) {
  runtime::Runtime& rt = app.Run();
  SignalCatcher signals;
  // A signal during the start (the download, the wait for the core) ends
  // it early and stops the daemon cleanly.
  Context starting = Context::Background().WithCancel();
  SignalWatch watch(signals, starting);
  rt.SetContext(starting);
  auto stoppedEarly = [&] {
    rt.SetContext(Context::Background());
    std::string name = watch.stop();
    if (!name.empty()) infof("received %s, shutting down", name);
    return !name.empty();
  };
  rt.StopDaemon();
  app.Show();
  if (auto w = rt.WriteDaemonPid(); !w) return w;
  struct RemoveDaemonPid {
    runtime::Runtime& rt;
    ~RemoveDaemonPid() { rt.RemoveDaemonPid(); }
  } removeDaemonPid{rt};

  rt.RepairStrandedProxy();
  RuntimeProgress progress(app);
  auto s = rt.Prepare(runFlags(app, a));
  app.Show();
  if (starting.Done()) {
    (void)stoppedEarly();
    return {};
  }
  if (!s) return fail(s.error());
  auto p = rt.StartCore(*s, app.g.core, false);
  app.Show();
  if (starting.Done()) {
    (void)stoppedEarly();
    if (p) rt.Shutdown(**p);
    app.Show();
    return {};
  }
  if (!p) return fail(p.error());
  std::unique_ptr<core::Process> proc = std::move(*p);
  rt.ApplyStarted(*s);
  app.Show();
  if (stoppedEarly()) {
    rt.Shutdown(*proc);
    app.Show();
    return {};
  }
  infof("%s daemon running (core pid %d): %s", brand::DisplayName, proc->Pid(), describe(*s));
  UpdateNotice(app, s->state);

  Error result = supervise(app, *proc, signals, s->secret);
  rt.Shutdown(*proc);
  app.Show();
  if (result) return fail(result);
  return {};
}

}  // namespace

Command UpCommand() {
  return {
      .word = "up",
      .usage = {{{"[--mode rule|global|direct] [--tun] [--transparent] [--node NAME|auto]",
                  "[--no-proxy] [--stack gvisor|system] [--allow-lan]",
                  "[--dns-mode auto|custom|dnsmasq] [--dns-server S]... [--dns-hijack|--no-dns-hijack]",
                  "[--gateway [--lan-if IF]... [--firewall auto|nft|iptables] | --no-gateway]"},
                 {"Download subscription, start mihomo in background"}}},
      .flags = runFlagDefs(),
      .run = up,
  };
}

Command DaemonCommand() {
  return {
      .word = "daemon",
      .usage = {{{"[same flags as up]"}, {"Like up, but stays in foreground (procd / systemd)"}}},
      .flags = runFlagDefs(),
      .run = daemon,
  };
}

}  // namespace zol::cmd
