// status, mode, refresh and node: looking at what runs and steering it
// without a restart. With a running core everything goes through its
// controller; without one the commands read the cached profile and store the
// user's choice for the next start.
#include <algorithm>
#include <charconv>
#include <chrono>

#include "app.h"
#include "base/strings.h"
#include "brand/brand.h"
#include "console.h"
#include "core/core.h"
#include "ctl/ctl.h"
#include "info.h"
#include "patch/patch.h"
#include "ping/ping.h"
#include "run.h"
#include "scrub/scrub.h"

namespace zol {

using namespace std::chrono_literals;

namespace {

// The latency test through the core fetches this and expects status 204.
constexpr const char* kDelayURL = "http://www.gstatic.com/generate_204";
// Limit for one node, in milliseconds. It stays below the 6 s that urlTestDeadline allows per
// round, so the two should be changed together.
constexpr int kDelayTimeoutMs = 5000;
// The limit for one handshake; kTCPDeadline bounds the whole run. If every handshake used its full
// 2 s, 14 s would hold seven rounds of 48, or 336 targets.
constexpr auto kTCPTimeout = 2s;
constexpr auto kTCPDeadline = 14s;
constexpr int kTCPConcurrency = 48;

// Width of a number in decimal digits: 7 gives 1, 10 gives 2, 120 gives 3, and 0 gives 1.
int digits(size_t n) {
  int d = 1;
  while (n >= 10) {
    n /= 10;
    d++;
  }
  return d;
}

// How long a latency test of n names through the core may take: one 6 s
// round per batch of workers plus one, at most 25 s.
std::chrono::seconds urlTestDeadline(size_t n) {
  // Adding the worker count minus one before dividing rounds up, so a partly filled batch counts
  // as a whole one. No names still give one round, 6 s. Three batches give four rounds, 24 s; four
  // batches would give 30 s and are cut to 25 s.
  size_t rounds = (n + size_t(ctl::DelayWorkers) - 1) / size_t(ctl::DelayWorkers) + 1;
  return std::min<std::chrono::seconds>(std::chrono::seconds(6 * rounds), 25s);
}

}  // namespace

// ---- shared pieces ----

std::string mainGroup(const store::State& st) { return st.MainGroup.empty() ? "GLOBAL" : st.MainGroup; }

// The core's controller and its configuration spell the same type differently, Selector against
// select or URLTest against url-test. Both spellings end up as the configuration's word, so
// callers can compare the results directly.
std::string groupType(std::string_view word) {
  std::string w = toLowerASCII(word);
  if (w == "select" || w == "selector") return "select";
  if (w == "urltest" || w == "url-test") return "url-test";
  if (w == "loadbalance" || w == "load-balance") return "load-balance";
  return w;  // fallback, relay and anything else as it is
}

// A failed query gives an empty list, the same as a group without members, so callers can't tell
// the two apart.
std::vector<std::string> liveOptions(const Context& ctx, const ctl::Client& c, const store::State& st) {
  auto p = c.Proxy(ctx, mainGroup(st));
  if (!p) return {};
  return p->All;
}

// Tries the most literal reading first: all words as one exact name, the first word as an exact
// name, ResolveName, and last a position in the list. A node that is really called "3" therefore
// wins over the third entry. An empty result means that nothing matched.
std::string pickNode(const std::vector<std::string>& words, const std::vector<std::string>& entries) {
  if (words.empty()) return "";
  std::string joined = joinStrings(words, " ");
  for (const auto& e : entries)
    if (e == joined) return e;
  // The first word alone is enough if it is an exact name, even when more words follow it.
  for (const auto& e : entries)
    if (e == words[0]) return e;
  if (std::string r = patch::ResolveName(joined, entries); !r.empty()) return r;
  // A position is a single word, so several words that matched no name end here.
  if (words.size() != 1) return "";
  std::string_view w = words[0];
  // A number may carry a "#", a "+" or both in that order: with five entries "3", "#3", "+3" and
  // "#+3" all give the third one. The plus has to go because from_chars doesn't accept it.
  if (!w.empty() && w[0] == '#') w.remove_prefix(1);
  if (!w.empty() && w[0] == '+') w.remove_prefix(1);
  if (w.empty()) return "";
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), n);
  // Refuses trailing characters, as in "3x", and numbers that don't fit 64 bits. A minus sign
  // fails here as well, since the type is unsigned.
  if (ec != std::errc() || end != w.data() + w.size()) return "";
  // Positions start at 1, as nodeListLines prints them. The lower bound also keeps n - 1 from
  // wrapping around for 0.
  if (n < 1 || n > entries.size()) return "";
  return entries[n - 1];
}

// The numbers printed here are the ones pickNode accepts, so both must be given the entries in the
// same order. The mark is two characters wide either way, which keeps the columns aligned: with 12
// entries the third line reads "*  3  name" if it is the current node and "   3  name" if not.
std::vector<std::string> nodeListLines(const std::vector<std::string>& entries, const std::string& current) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  int width = digits(entries.size());
  for (size_t i = 0; i < entries.size(); i++)
    out.push_back(zol::sprintf("%s%*d  %s", entries[i] == current ? "* " : "  ", width, i + 1, entries[i]));
  return out;
}

void printLines(const std::vector<std::string>& lines) {
  // Adds up the sizes first so that the text is usually allocated once. Escaping can make a line
  // longer than counted, and the string then simply grows.
  size_t n = 0;
  for (const auto& l : lines) n += l.size() + 1;
  std::string text;
  text.reserve(n);
  // One entry per line: a line break inside an entry is shown escaped.
  for (const auto& l : lines) {
    text += escapeControls(l, false);
    text += '\n';
  }
  writeRedacted(1, text);
}

// The map yields its pairs in name order and the stable sort keeps that order for equal delays: a
// 40, b 40 and c 12 come out as c, a, b.
std::vector<std::pair<std::string, int>> byDelay(const std::map<std::string, int>& delays) {
  std::vector<std::pair<std::string, int>> v(delays.begin(), delays.end());
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return v;
}

// ---- status ----

Result<void> App::cmdStatus(const std::vector<std::string>& args) {
  auto fs = flagSet("status");
  if (auto r = parseArgs(*fs, args); !r) return r;
  if (auto r = open(); !r) return r;

  store::State state = st->LoadState();
  auto creds = st->LoadCredentials();
  bool loggedIn = creds.has_value();
  // Credentials that are there but cannot be read are reported as such.
  std::string credsProblem;
  // Not being logged in is a normal state and shows as a plain "no". The errors are told apart by
  // their message, so changing that message at one place only would break this test.
  if (!creds && creds.error().message() != store::ErrNotLoggedIn.message()) credsProblem = creds.error().message();
  bool running = false;
  // The stored choice is the starting value, and an answer from the core replaces it below. A
  // query that fails doesn't fail the command.
  std::string mode = state.Mode;
  std::string node = state.Node.empty() ? "auto" : state.Node;
  ctl::Totals traffic;

  if (std::string secret = runningSecret(); !secret.empty()) {
    running = true;
    ctl::Client c = ctl::Client::New(secret);
    // The three queries share this one context, so together they get 8 s, not 8 s each.
    Context ctx = Context::Background().WithTimeout(8s);
    // An empty answer is ignored like a failed one, so the stored mode stays.
    if (auto m = c.Mode(ctx); m && !m->empty()) mode = *m;
    if (auto p = c.Proxy(ctx, mainGroup(state)); p && !p->Now.empty()) node = p->Now;
    if (auto t = c.Traffic(ctx)) traffic = *t;
  } else {
    // A core of ours that is alive but does not answer still runs.
    pid_t pid = core::ReadPid(st->Path(core::CorePidFile));
    // The pid file can outlive its core and the system can give the number to another process, so
    // being alive is not enough: the process must also be ours for this data directory. Mode and
    // node then stay as stored, and the traffic stays at its initial value.
    running = pid > 0 && core::Alive(pid) && core::Owned(pid, st->Dir);
  }
  node = scrub::Text(node);

  if (g.json) {
    ojson servers = ojson::array();
    for (const auto& s : state.DNSServers) servers.push_back(s);
    ojson out = ojson::object();
    out["running"] = running;
    out["loggedIn"] = loggedIn;
    // The key is left out when there is no problem, so a reader of the JSON has to test for its
    // presence.
    if (!credsProblem.empty()) out["credentialsError"] = credsProblem;
    out["mode"] = mode;
    out["node"] = node;
    out["traffic"] = ojson{{"up", traffic.Upload}, {"down", traffic.Download}};
    out["dataDir"] = st->Dir;
    // The setting is stored in the negative, as "no hijack", and is turned round for the output
    // here and in the text below.
    out["dns"] = ojson{{"mode", state.DNSMode}, {"servers", servers}, {"hijack", !state.DNSNoHijack}};
    out["proxy"] = ojson{{"host", "127.0.0.1"}, {"port", brand::MixedPort()}, {"lan", state.AllowLAN}};
    if (!loggedIn) {
      if (auto p = st->LoadPendingLogin()) out["loginPending"] = pendingJSON(*p, false);
    }
    return printJSON(out);
  }

  std::string servers;
  // The text names the servers in custom mode alone, while the JSON above lists the stored servers
  // in every mode.
  if (state.DNSMode == "custom" && !state.DNSServers.empty())
    servers = " (" + joinStrings(state.DNSServers, ", ") + ")";
  infof("Running:   %s", running ? "yes" : "no");
  if (!credsProblem.empty()) infof("Logged in: %s", credsProblem);
  else infof("Logged in: %s", loggedIn ? "yes" : "no");
  infof("Mode:      %s", mode);
  infof("Node:      %s", node);
  infof("Traffic:   up %s / down %s", humanBytes(traffic.Upload), humanBytes(traffic.Download));
  infof("Proxy:     %s:%d (HTTP + SOCKS5%s)", "127.0.0.1", brand::MixedPort(),
        state.AllowLAN ? ", LAN allowed" : ", local only");
  infof("DNS:       %s%s hijack=%s", state.DNSMode, servers, state.DNSNoHijack ? "no" : "yes");
  infof("Data dir:  %s", st->Dir);
  return {};
}

// ---- mode ----

Result<void> App::cmdMode(const std::vector<std::string>& args) {
  auto fs = flagSet("mode");
  if (auto r = parseArgs(*fs, args); !r) return r;
  if (auto r = open(); !r) return r;
  store::State state = st->LoadState();
  const auto& rest = fs->Args();

  // Without an argument the command only shows the mode. The core's answer takes precedence over
  // the stored one, which is printed when no core runs or the query fails.
  if (rest.empty()) {
    std::string mode = state.Mode;
    if (std::string secret = runningSecret(); !secret.empty()) {
      Context ctx = Context::Background().WithTimeout(5s);
      if (auto m = ctl::Client::New(secret).Mode(ctx); m && !m->empty()) mode = *m;
    }
    infof("%s", mode);
    return {};
  }

  std::string mode = toLowerASCII(trimSpace(rest[0]));
  if (!patch::ValidMode(mode)) return failf("invalid mode %q (rule|global|direct)", rest[0]);
  state.Mode = mode;
  // The choice is stored before the core is asked, so it applies to the next start even if the
  // live switch below fails and the command ends with an error.
  if (auto r = st->SaveState(state); !r) return r;

  std::string secret = runningSecret();
  if (secret.empty()) {
    infof("Mode: %s (takes effect on next up)", mode);
    return {};
  }
  ctl::Client c = ctl::Client::New(secret);
  Context ctx = Context::Background().WithTimeout(10s);
  if (auto r = c.SetMode(ctx, mode); !r) return fail(errorf("switch mode: %w", r.error()));
  // In global mode the core sends traffic through its built-in GLOBAL group, which has a selection
  // of its own, so switching the mode alone doesn't carry over the user's node. An empty
  // state.Node stands for the automatic choice.
  if (mode == "global") ensureGlobalOutbound(ctx, c, state.Node, liveOptions(ctx, c, state));
  infof("Mode: %s", mode);
  return {};
}

// ---- refresh ----

Result<void> App::cmdRefresh(const std::vector<std::string>& args) {
  auto fs = flagSet("refresh");
  if (auto r = parseArgs(*fs, args); !r) return r;
  if (auto r = open(); !r) return r;
  // Checked first, so that without usable credentials neither the state is written nor a download
  // started.
  auto creds = st->LoadCredentials();
  if (!creds) return fail(creds.error());
  store::State state = st->LoadState();
  // The flags have to be in the state before reloadRuntime builds the configuration from it. The
  // save is not a condition: the refresh goes on with the state in memory.
  applyTagFlags(state, g);
  (void)st->SaveState(state);

  auto raw = fetchProfile(*creds, false);
  if (!raw) return fail(raw.error());

  if (std::string secret = runningSecret(); !secret.empty()) {
    auto res = reloadRuntime(state, *raw, secret);
    if (!res) return fail(res.error());
    infof("Subscription refreshed and reloaded: %d nodes", res->Nodes.size());
    return {};
  }
  // With no core to reload, the profile is still inspected: this gives the node count, and a
  // profile that can't be inspected ends in an error instead of a success message.
  auto res = patch::Inspect(*raw);
  if (!res) return fail(res.error());
  infof("Subscription refreshed: %d nodes", res->Nodes.size());
  return {};
}

// ---- node ----

namespace {

// The order of the entries matters, because the numbers in the node list and in pickNode refer to
// it.
struct NodeOptions {
  std::vector<std::string> entries;
  std::string current;
  std::string group;  // the main group the entries belong to
};

// The entries of the main group and the current one: from the core when it
// runs and knows the group, else from the cached profile and the stored choice.
Result<NodeOptions> nodeOptions(App& app, const store::State& state, const std::string& secret) {
  if (!secret.empty()) {
    Context ctx = Context::Background().WithTimeout(8s);
    auto p = ctl::Client::New(secret).Proxy(ctx, mainGroup(state));
    // A failed query or an empty member list is no error here; the cached profile below takes
    // over.
    if (p && !p->All.empty()) return NodeOptions{p->All, p->Now, mainGroup(state)};
  }
  auto res = app.inspectCached();
  if (!res) return fail(res.error());
  NodeOptions o{std::move(res->Options), state.Node, res->MainGroup};
  // An empty stored node means automatic, so the entry that the automatic choice would take is
  // shown as the current one.
  if (o.current.empty()) o.current = patch::AutoName(o.entries);
  return o;
}

// Selects entry in the main group of a running core.
Result<void> selectLive(const std::string& secret, const store::State& state, const std::string& entry) {
  // Needs the secret of a running core; callers test for an empty one first.
  Context ctx = Context::Background().WithTimeout(10s);
  if (auto r = switchNode(ctx, ctl::Client::New(secret), mainGroup(state), entry); !r)
    return fail(errorf("select node: %w", r.error()));
  return {};
}

// TCP handshake times of the members that have a server endpoint in the
// cached profile or the landing nodes; tested counts those members.
Result<std::map<std::string, int>> tcpDelays(App& app, const std::vector<std::string>& members, size_t* tested) {
  // Measures without a core, straight from this machine to the servers. The count in tested is set
  // once the targets are known, so it stays untouched when the profile or its endpoints can't be
  // loaded.
  auto profile = app.st->LoadProfile();
  if (!profile) return fail(profile.error());
  std::vector<patch::Landing> landings = app.loadLanding();
  store::State state = app.st->LoadState();
  auto eps = ping::Endpoints(*profile, landings, stripTagNames(state));
  if (!eps) return fail(eps.error());
  std::vector<ping::Target> targets;
  for (const auto& m : members) {
    // Members without a server of their own, such as DIRECT, have no endpoint and are left out, so
    // tested can be smaller than the number of members.
    if (auto it = eps->find(m); it != eps->end()) targets.push_back({m, it->second.Host, it->second.Port});
  }
  *tested = targets.size();
  Context ctx = Context::Background().WithTimeout(kTCPDeadline);
  return ping::TCP(ctx, targets, kTCPTimeout, kTCPConcurrency);
}

// The members come from the cached profile even when a core runs; the core only does the
// measuring.
Result<void> nodeTest(App& app, const std::string& groupFlag) {
  auto res = app.inspectCached();
  if (!res) return fail(res.error());
  std::string group = groupFlag.empty() ? res->MainGroup : groupFlag;
  std::vector<std::string> members;
  for (const auto& g : res->Groups)
    if (g.Name == group) members = g.Proxies;
  // The main group may have no member list of its own among the groups, and then its options are
  // tested. For another name an empty list is an error.
  if (members.empty()) {
    if (group != res->MainGroup) return failf("unknown group %q (see: %s group list)", group, brand::CLIName);
    members = res->Options;
  }

  std::string method;
  size_t tested = 0;
  std::map<std::string, int> delays;
  // With a core the test is a web request through each node, without one a bare TCP handshake with
  // the server. The two times are not comparable, which is why the output names the method.
  if (std::string secret = app.runningSecret(); !secret.empty()) {
    method = "url";
    Context ctx = Context::Background().WithTimeout(urlTestDeadline(members.size()));
    delays = ctl::Client::New(secret).NodesDelay(ctx, members, kDelayURL, kDelayTimeoutMs);
    tested = members.size();
  } else {
    method = "tcp";
    auto r = tcpDelays(app, members, &tested);
    if (!r) return fail(r.error());
    delays = std::move(*r);
  }

  if (app.g.json) {
    ojson d = ojson::object();
    for (const auto& [name, ms] : delays) d[name] = ms;
    return printJSON(ojson{{"group", group}, {"method", method}, {"tested", tested}, {"delays", d}});
  }
  // The text is sorted by delay, while the JSON above follows the order of the names.
  for (const auto& [name, ms] : byDelay(delays)) infof("%6d ms  %s", ms, name);
  // A member that didn't answer is missing from delays. If 8 of 10 members have an endpoint and 5
  // answer, the line says 5/8 reachable.
  infof("%s: %d/%d reachable (%s test)", group, delays.size(), tested, method);
  return {};
}

}  // namespace

Result<void> App::cmdNode(const std::vector<std::string>& args) {
  auto fs = flagSet("node");
  std::string groupFlag;
  fs->String(&groupFlag, "group", "", "node test: proxy group to test (default: main group)");
  if (auto r = parseArgs(*fs, args); !r) return r;
  if (auto r = open(); !r) return r;
  const std::vector<std::string>& rest = fs->Args();
  std::string sub = rest.empty() ? "list" : rest[0];
  // Runs before the options are looked up, because the test picks its group and members itself.
  // The subcommand words are tried before node names, so a node called "test" or "auto" has to be
  // chosen by its number.
  if (sub == "test") return nodeTest(*this, groupFlag);

  store::State state = st->LoadState();
  std::string secret = runningSecret();
  auto opts = nodeOptions(*this, state, secret);
  if (!opts) return fail(opts.error());

  if (sub == "list" || sub == "ls") {
    if (g.json) {
      ojson nodes = ojson::array();
      for (const auto& e : opts->entries) nodes.push_back(e);
      return printJSON(ojson{{"current", opts->current}, {"group", opts->group}, {"nodes", nodes}});
    }
    printLines(nodeListLines(opts->entries, opts->current));
    return {};
  }

  if (sub == "auto") {
    // An empty node is the stored form of the automatic choice. The entry picked below is selected
    // in the core but not stored, so the next start chooses afresh.
    state.Node.clear();
    if (auto r = st->SaveState(state); !r) return r;
    std::string target = patch::AutoName(opts->entries);
    if (!secret.empty() && !target.empty()) {
      if (auto r = selectLive(secret, state, target); !r) return r;
    }
    infof("Node: auto (%s)", target);
    return {};
  }

  // All words are passed on, since a node name may contain spaces and need not be quoted.
  std::string entry = pickNode(rest, opts->entries);
  if (entry.empty()) {
    std::string cli(brand::CLIName);
    return failf("unknown node %q (see: %s node list; the number in front of a node also works, e.g. %s node 3)",
                 joinStrings(rest, " "), cli, cli);
  }
  // The resolved name is stored, not the number that was typed, so the choice survives a refresh
  // that reorders the list. As with the mode, storing comes first and holds even if the live
  // switch fails.
  state.Node = entry;
  if (auto r = st->SaveState(state); !r) return r;
  if (!secret.empty()) {
    if (auto r = selectLive(secret, state, entry); !r) return r;
  }
  infof("Node: %s", entry);
  return {};
}

}  // namespace zol
