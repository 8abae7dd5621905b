// What the commands set in motion: the runtime configuration rebuilt from the
// cached profile and hot-reloaded into a running core, node switching, the
// start of the core (profile download, build, launch, health check, node and
// desktop proxy) and its stop, and the store-reload-revert of a change to the
// custom rules or landing nodes.
//
// Nothing here prints. Results come back as values; what the user should be
// told besides (warnings, information lines) is collected, in order, in the
// Notes the caller passes, and the command prints them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/api.h"
#include "base/context.h"
#include "base/error.h"
#include "ctl/ctl.h"
#include "gateway/gateway.h"
#include "patch/patch.h"
#include "store/store.h"

namespace zol::core {
class Process;
}

namespace zol::runtime {

// One line for the user: information (standard output) or a warning
// (standard error).
struct Note {
  enum Kind { Info, Warning };
  Kind kind;
  std::string text;
};

class Notes {
 public:
  void Info(std::string text);
  void Warn(std::string text);
  // A warning given at most once in the life of this object per key.
  void WarnOnce(std::string_view key, std::string text);
  // The notes so far, in order; they are gone from here afterwards.
  std::vector<Note> Take();
  bool Empty() const { return notes_.empty(); }

 private:
  std::vector<Note> notes_;
  std::set<std::string, std::less<>> once_;
};

// ---- run settings ----

// The flags of a start (up, daemon). The run settings part holds the values
// as given; Mode, Stack and DNSMode empty and DNSServers empty mean "not
// given". A plain option added to RunSettings travels from its flag to the
// stored state and the builder with no further code here.
struct RunFlags : store::RunSettings {
  std::string Node;  // a node name, "auto", or "" (keep)
  std::string RefreshEvery;  // --refresh-every as given; "" (keep)
  bool DNSHijack = false;
  bool NoDNSHijack = false;
  bool NoBypass = false;    // clears the persisted bypass list
  bool AutoBypass = false;  // clears a persisted NoAutoBypass
  bool NoGateway = false;   // clears a persisted Gateway
  bool Tags = false;
  bool NoTags = false;
};

// Checks every run flag into the state; nothing is stored here.
Result<void> ApplyRunFlags(store::State& state, const RunFlags& f);
// The DNS part of ApplyRunFlags.
Result<void> ApplyDNSFlags(store::State& state, const RunFlags& f);
// The bypass part of ApplyRunFlags: every value checked, the list stored as
// networks; nothing changes when one is refused.
Result<void> ApplyBypassFlags(store::State& state, const RunFlags& f);
// The gateway part of ApplyRunFlags: --gateway / --no-gateway, --lan-if and
// --firewall into the state; with the gateway on, the redirect and TPROXY
// ports default to the brand's. Interfaces are checked here by name only
// (that they exist is the gateway plan's check).
Result<void> ApplyGatewayFlags(store::State& state, const RunFlags& f);
// Where the core's listeners go for a gateway plan on machine m: the
// transparent listener on loopback (IPv6 too when it is caught), the
// redirect listener on the LAN addresses when TCP is redirected, the DNS
// listener on the one LAN address, or on the wildcard when IPv6 DNS or
// several LAN addresses are redirected to it.
patch::GatewayListen GatewayListeners(const gateway::RuleSet& rs, const gateway::Machine& m);
// The addresses of this machine's network interfaces whose names show an
// overlay or container network (patch::OverlayInterface); each such
// interface also once with an empty address.
std::vector<patch::InterfaceAddr> OverlayInterfaces();
// Whether the kernel's address list (the text of /proc/net/if_inet6) holds
// a global IPv6 address: one that is not loopback, link-local, unique local
// (fc00::/7), multicast or IPv4-mapped. HostHasGlobalIPv6 asks about this
// machine (its network namespace).
bool GlobalIPv6In(std::string_view ifInet6);
bool HostHasGlobalIPv6();
// --no-tags clears the persisted tag choice, else --tags sets it.
void ApplyTagFlags(store::State& state, bool tags, bool noTags);
// The DNS mode and servers a build uses: custom falls back to auto (with a
// warning) when its servers are missing or one is not valid.
std::pair<std::string, std::vector<std::string>> EffectiveDNS(const store::State& st, Notes& notes);
// Operator tags are stripped locally: the brand asks for them and the user hides them.
bool StripTagNames(const store::State& st);
// The secret values of landing nodes join the redaction list.
void RegisterLandingSecrets(const std::vector<patch::Landing>& landings);

// The desktop proxy a start of ours recorded as set (GNOME's or Plasma's)
// points at the mixed port now; asks the desktop's own tools.
bool DesktopProxyPointsHere(const store::State& state);

// ---- the refresh schedule ----

// The clock of the schedule, in Unix seconds. In the test build only,
// ZOL_TEST_CLOCK="START:SPEED" makes the time since START (a moment that is
// not in the future) pass SPEED (1 to 3600) times faster, and
// ZOL_TEST_CLOCK_SHIFT=PATH adds the seconds that file holds at each look
// (a negative number steps the clock back).
int64_t ClockNow();
// The real time until the clock shows t; 0 when it does already.
std::chrono::milliseconds RealUntil(int64_t t);

// The --refresh-every value: a duration as "90m", "12h", "1h30m" (units h,
// m, s, ms, us, ns; fractions allowed) of at least a minute, in seconds;
// "off" or a zero duration gives State::RefreshOff, "auto" gives 0 (the
// subscription host's interval).
Result<int64_t> ParseRefreshEvery(std::string_view text);

// The shortest schedule; nothing is refreshed more often.
inline constexpr int64_t kMinRefreshEvery = 60;

struct Schedule {
  int64_t every = 0;   // seconds; 0: no schedule
  std::string source;  // "flag" (--refresh-every) or "subscription" (its host's header)
};
// --refresh-every when set, else the interval of the last good download, else none.
Schedule RefreshSchedule(const store::State& state, const store::ProfileMeta& meta);
// The wait after failures failed attempts in a row: 5 min, doubling, at most 1 h.
int64_t RefreshBackoff(int failures);
// The cached profile and its schedule as status, doctor, `refresh --if-due`
// and the daemon see them.
struct ProfileStatus {
  store::ProfileMeta meta;  // DownloadedAt from the cache file's time when not recorded
  Schedule schedule;
  std::optional<int64_t> nextAt;  // when the next attempt is due; none without a schedule
};
ProfileStatus LoadProfileStatus(const store::Store& st, const store::State& state);
// When the next attempt is due at clock time now: the backoff step
// after the last failure, else an interval after the last good download
// (saturating); now when that record lies after now (the clock was stepped
// back since); none without a schedule.
std::optional<int64_t> NextRefreshAt(const store::ProfileMeta& m, const Schedule& s, int64_t now);
// A span of time as "45s", "20m", "3h12m", "2d4h".
std::string SpanText(int64_t secs);

// ---- node switching on a running core ----

// Selects node in group (GLOBAL when empty) and, best effort, in GLOBAL.
Result<void> ApplyNode(const Context& ctx, const ctl::Client& c, std::string group, const std::string& node);
// ApplyNode, then closes the connections through the group when the choice changed.
Result<void> SwitchNode(const Context& ctx, const ctl::Client& c, std::string group, const std::string& node,
                        Notes& notes);
// Closes the connections whose chain goes through one of names.
void CloseVia(const Context& ctx, const ctl::Client& c, const std::vector<std::string>& names, Notes& notes);
// In global mode GLOBAL must not stay on DIRECT / REJECT: the chosen node, or
// the automatic entry of entries.
void EnsureGlobalOutbound(const Context& ctx, const ctl::Client& c, const std::string& node,
                          const std::vector<std::string>& entries);

// ---- a start ----

// What the start steps hand on to each other.
struct Session {
  store::Credentials creds;
  store::State state;
  patch::Built res;
  std::string secret;
  std::string raw;          // the profile the build used
  bool withCustom = true;   // custom rules and landing nodes go into the builds
  std::string gateway;      // the gateway's rules once in: "nft br-lan ipv6=caught"
};

// What the cached profile holds, as the user sees it (landing nodes in,
// operator tags as chosen).
struct Cached {
  patch::Built view;
  store::State state;  // the stored state the view was made with
};

// How a stored change reached the core.
enum class Applied { Later, Reloaded };

// What a refresh did.
struct Refreshed {
  size_t nodes = 0;
  bool reloaded = false;  // a running core took the new profile
  bool viaProxy = false;  // downloaded through the core's mixed port
};

// The operations on one data directory within one invocation.
class Runtime {
 public:
  // api may be null for everything that does not download.
  Runtime(store::Store& st, api::Client* api, Notes& notes) : st_(st), api_(api), notes_(notes) {}

  // The controller secret when our core runs and answers, else "".
  std::string RunningSecret() const;

  // Ends the network work of a start or a refresh early (the daemon cancels
  // it when it is told to stop): the downloads, the wait for the core and
  // the reload take their deadlines from it. A refresh it cancels records
  // no failure.
  void SetContext(Context ctx) { ctx_ = std::move(ctx); }

  // Progress of long work (the profile download, the wait for the core):
  // a short text while it goes on, "" when it has ended. Unset: none.
  std::function<void(const std::string&)> Progress;

  // ---- the runtime configuration ----

  // The stored landing nodes; a store that cannot be read warns once and gives none.
  std::vector<patch::Landing> LoadLanding();
  // The build options for the state; custom content only withCustom.
  Result<patch::BuildOptions> Options(const store::State& state, const std::string& secret, bool withCustom);
  // Builds and writes the runtime configuration and stores the state (a
  // selected node that is gone is resolved again or dropped).
  Result<patch::Built> Rebuild(store::State& state, std::string_view profile, const std::string& secret,
                               bool withCustom = true);
  // Rebuild, then hot reload of the running core with node and mode applied.
  Result<patch::Built> Reload(store::State& state, std::string_view profile, const std::string& secret);
  // Reload from the cached profile; nothing when secret is empty (no core).
  Result<void> ReloadFromCache(store::State& state, const std::string& secret);
  // The cached profile inspected; withEndpoints adds the node endpoints from
  // the same decode.
  Result<Cached> InspectCached(bool withEndpoints = false);

  // ---- the profile ----

  // Opens the subscription gate, downloads the profile and stores it when it
  // passes inspection, with what its reply said (profile_meta.json).
  // allowCache: a failed download falls back to the cache. When the download
  // fails on the network and our core runs, it is tried once more through
  // the core's mixed port (viaProxy tells). A failed download or inspection
  // is recorded for the refresh backoff; a stored one clears that record.
  Result<std::string> FetchProfile(const store::Credentials& creds, bool allowCache, bool* viaProxy = nullptr);
  // The refresh of `refresh` and of the schedule: FetchProfile, then with a
  // running core (secret not empty) rebuild and hot reload. A reload the
  // core refuses is undone: the cached profile, its record, the runtime
  // configuration and the state get their bytes back, and the failure is
  // recorded. Without a core the new profile's view is counted.
  Result<Refreshed> Refresh(const store::Credentials& creds, store::State& state, const std::string& secret);
  // The refresh of the daemon's schedule: the stored credentials and state,
  // then Refresh with the running core's secret.
  Result<Refreshed> ScheduledRefresh(const std::string& secret);
  // Records a failed refresh attempt for the backoff (best effort, silent).
  void RecordRefreshFailure(const Error& err);
  // Trusts this device for the account once (silently; retried next time).
  void TrustDeviceOnce(const std::string& auth, const std::string& email);

  // ---- start and stop ----

  // Run flags into the state, the profile, a new controller secret and the
  // first build (without custom content when that is what fails).
  Result<Session> Prepare(const RunFlags& f);
  // Stops what runs, writes the runtime file and starts the core; detach for
  // a background core. A core that fails its health check with custom
  // content is started once more without it.
  Result<std::unique_ptr<core::Process>> StartCore(Session& s, const std::string& coreFlag, bool detach);
  // Node, global outbound and desktop proxy of a started core; stores the state.
  void ApplyStarted(Session& s);
  // Stops a daemon of this data directory; true when one was stopped.
  bool StopDaemon();
  // Stops a daemon and a core of this data directory; true when something was
  // stopped. Without a pid file naming a live core of ours, a core whose
  // command line shows it was started for this directory is stopped
  // (StopStrayCores).
  bool StopExisting();
  // Stops the cores of this data directory that no pid file names (a start
  // killed before it stored the pid leaves one); true when one was stopped.
  bool StopStrayCores();
  // The end of a foreground core: desktop proxy back, core stopped, files removed.
  void Shutdown(core::Process& proc);
  // Writes this process's pid as the daemon's; the guard removes it.
  Result<void> WriteDaemonPid();
  void RemoveDaemonPid();
  // Caps the core's log file.
  void CapCoreLog();

  // ---- the router's gateway ----

  // The firewall's plan for the stored gateway settings on this machine (see
  // GatewayMachine); fake4 / fake6 are the configuration's fake-IP
  // ranges ("" for the default). Fails, with nothing changed, when the
  // gateway cannot be set here (not root, no backend, no such interface).
  Result<gateway::RuleSet> PlanGateway(const store::State& state, const std::string& fake4 = "",
                                       const std::string& fake6 = "");
  // Once the core's listeners answer, puts the rules in for the running
  // core of s and marks the state (stored) as holding them.
  Result<void> ApplyGateway(Session& s, pid_t pid);
  // `gateway apply`: the stored gateway re-applied for the running core;
  // false (nothing done) when the gateway is off or no core of ours runs.
  Result<bool> ReapplyGateway();
  // Takes our rules out when this data directory may have put them in (any
  // of ours, stale ones too, with force) and clears the mark; a failure
  // warns. state is stored when the mark changes.
  Result<void> RemoveGateway(store::State& state, bool force = false);
  // Our rules as the firewall holds them.
  Result<gateway::Status> GatewayStatus();
  // The gateway as status, doctor and `gateway` show it. The firewall is
  // read when always is set or when this data directory's gateway is on or
  // may have left rules.
  struct GatewayView {
    bool enabled = false;   // the stored gateway is on
    bool read = false;      // the firewall was read (status is valid)
    std::string readError;  // why it could not be, when it was tried
    gateway::Status status;
    bool coreRuns = false;  // a core of ours runs
    // Our rules are in place while no core of ours runs: the LAN is sent
    // to listeners that are gone.
    bool stranded() const { return read && status.InPlace && !coreRuns; }
  };
  GatewayView ViewGateway(const store::State& state, bool always);
  // The machine as the gateway sees it; read again when the last reading
  // is more than a few seconds old (a daemon lives for months).
  Result<gateway::Machine> GatewayMachine();

  // ---- the desktop proxy ----

  // Records the user's settings and points the desktop proxy at the mixed
  // port: GNOME's when gsettings is there, Plasma's when the session is
  // Plasma and its tools are there (both when both are).
  void SetDesktopProxy(store::State& state);
  // Gives back what a start of ours changed (see proxy.h), GNOME's and
  // Plasma's; stores the state.
  void RestoreProxy(store::State& state);
  // A core of ours for this data directory is alive (answering or not).
  bool CoreRuns() const;
  // The stored state says the desktop proxy is ours, no core of ours runs
  // (a crash, kill -9, power cut) and the desktop proxy still points at the
  // mixed port: at nothing.
  bool ProxyStranded() const;
  // Gives a stranded desktop proxy back (RestoreProxy) with a note; true
  // when it was stranded.
  bool RepairStrandedProxy();

  // ---- changes to custom content ----

  // Stores next; with a running core reloads it, and when the core refuses,
  // stores prev again and reloads that.
  Result<Applied> CommitRules(const std::vector<store::Rule>& next, const std::vector<store::Rule>& prev);
  Result<Applied> CommitLanding(const std::vector<store::Landing>& next, const std::vector<store::Landing>& prev);

  // ---- the stored state ----

  // Stores the state; a failure becomes a warning.
  void SaveStateOrWarn(const store::State& state);

 private:
  void setGnomeProxy(store::State& state);
  void setPlasmaProxy(store::State& state);
  void restoreGnomeProxy(store::State& state);
  void restorePlasmaProxy(store::State& state);
  Result<Applied> applyChange(const std::function<Result<void>()>& revert);
  bool hasCustom();
  // StopStrayCores; left tells that one of them outlived its stop.
  bool stopStrays(bool* left);
  void saveNamesOf(std::string_view profile, const patch::Built& bare);
  Result<std::unique_ptr<core::Process>> launch(Session& s, const std::string& corePath, const std::string& logPath,
                                                bool detach, bool* healthFailed);

  store::Store& st_;
  api::Client* api_;
  Notes& notes_;
  std::optional<gateway::Machine> machine_;
  std::chrono::steady_clock::time_point machineAt_;
  Context ctx_ = Context::Background();
};

// ---- the name index of shell completion ----

// What of the names of the cached profile's view to read back.
struct NamesWanted {
  bool main = false;       // the main group's entries
  bool groups = false;     // the group names
  std::string entriesOf;   // the entries of this group
};
struct Names {
  std::vector<std::string> Main;
  std::vector<std::string> Groups;
  std::optional<std::vector<std::string>> Entries;  // none: no such group
  size_t LeftOut = 0;  // groups whose name has a line break, not in Groups
  bool Counted = true;  // false: an index of the first layout, which did not count them
};
// The same names as views into the index's text, which it keeps: nothing is
// copied name by name.
struct NameViews {
  std::unique_ptr<const std::string> Text;
  std::vector<std::string_view> Main;
  std::vector<std::string_view> Groups;
  std::optional<std::vector<std::string_view>> Entries;
  size_t LeftOut = 0;
  bool Counted = true;
};
// Stores the names of view (main group's entries, each group with its
// entries), made from the files on disk now and state; best effort (a
// failure is ignored).
void SaveNames(const store::Store& st, const store::State& state, const patch::Built& view);
// The stored names asked for, when the profile, the landing nodes and the
// tag choice are still those they were made from; reads only.
std::optional<Names> LoadNames(const store::Store& st, const store::State& state, const NamesWanted& want);
std::optional<NameViews> LoadNameViews(const store::Store& st, const store::State& state, const NamesWanted& want);

// The steps of applying a stored change to a running core.
struct ChangeSteps {
  std::function<Result<void>()> reload;  // rebuild and hot-reload with the stored lists
  std::function<Result<void>()> revert;  // store the previous list again
  std::function<void()> reloadPrevious;  // give the core the previous configuration back
};
// Reloads; when the core refuses, reverts and, if the previous list is back
// on disk, reloads that. Fails with "%v (change reverted)", or with an error
// naming both causes when the revert itself failed.
Result<void> CommitChange(const ChangeSteps& steps);

}  // namespace zol::runtime
