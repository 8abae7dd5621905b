// node: lists the entries of the main group, selects one (by name, a
// tolerant match or its number; live when our core runs, else stored for the
// next start), and tests their latency: through the core when it runs, else
// by a TCP handshake with each node's server.
#include <algorithm>
#include <chrono>
#include <optional>

#include "base/strings.h"
#include "brand/brand.h"
#include "cmd/commands.h"
#include "cmd/info.h"
#include "console.h"
#include "patch/patch.h"
#include "ping/ping.h"

namespace zol::cmd {

using namespace std::chrono_literals;

namespace {

// The latency test through the core fetches this and expects status 204.
constexpr const char* kDelayURL = "http://www.gstatic.com/generate_204";
constexpr int kDelayTimeoutMs = 5000;
constexpr auto kTCPTimeout = 2s;
constexpr auto kTCPDeadline = 14s;
constexpr int kTCPConcurrency = 48;

// How long a latency test of n names through the core may take: one 6 s
// round per batch of workers plus one, at most 25 s.
std::chrono::seconds urlTestDeadline(size_t n) {
  size_t rounds = (n + size_t(ctl::DelayWorkers) - 1) / size_t(ctl::DelayWorkers) + 1;
  return std::min<std::chrono::seconds>(std::chrono::seconds(6 * rounds), 25s);
}

struct NodeOptions {
  std::vector<std::string> entries;
  std::string current;
  std::string group;  // the main group the entries belong to
};

// The main group's entries and current one from a running core that knows
// the group; nothing when no core runs or it does not answer for the group.
std::optional<ctl::EntryViews> liveOptions(const store::State& state, const std::string& secret) {
  if (secret.empty()) return std::nullopt;
  Context ctx = Context::Background().WithTimeout(8s);
  auto v = ctl::Client::New(secret).Entries(ctx, mainGroup(state));
  if (!v || v->All.empty()) return std::nullopt;
  return std::move(*v);
}

// The entries of the main group and the current one: from the core when it
// runs and knows the group, else from the cached profile and the stored choice.
Result<NodeOptions> nodeOptions(App& app, const store::State& state, const std::string& secret) {
  if (auto v = liveOptions(state, secret))
    return NodeOptions{{v->All.begin(), v->All.end()}, std::move(v->Now), mainGroup(state)};
  auto cached = app.Run().InspectCached();
  app.Show();
  if (!cached) return fail(cached.error());
  NodeOptions o{std::move(cached->view.Options), state.Node, cached->view.MainGroup};
  if (o.current.empty()) o.current = patch::AutoName(o.entries);
  return o;
}

// Selects entry in the main group of a running core.
Result<void> selectLive(App& app, const std::string& secret, const store::State& state, const std::string& entry) {
  Context ctx = Context::Background().WithTimeout(10s);
  auto r = runtime::SwitchNode(ctx, ctl::Client::New(secret), mainGroup(state), entry, app.notes);
  app.Show();
  if (!r) return fail(errorf("select node: %w", r.error()));
  return {};
}

// The list as given (entries, current, group).
template <class Entries>
Result<void> printList(App& app, const Entries& entries, std::string_view current, const std::string& group) {
  if (app.g.json) {
    ojson nodes = ojson::array();
    for (const auto& e : entries) nodes.push_back(std::string(e));
    return printJSON(ojson{{"current", std::string(current)}, {"group", group}, {"nodes", nodes}});
  }
  printNodeList(entries, current);
  return {};
}

Result<void> list(App& app, Args&) {
  store::State state = app.st->LoadState();
  // A running core's list is printed from its reply as it stands.
  if (auto v = liveOptions(state, app.Run().RunningSecret())) return printList(app, v->All, v->Now, mainGroup(state));
  auto opts = nodeOptions(app, state, "");
  if (!opts) return fail(opts.error());
  return printList(app, opts->entries, opts->current, opts->group);
}

Result<void> autoSelect(App& app, Args&) {
  store::State state = app.st->LoadState();
  std::string secret = app.Run().RunningSecret();
  auto opts = nodeOptions(app, state, secret);
  if (!opts) return fail(opts.error());
  state.Node.clear();
  if (auto r = app.st->SaveState(state); !r) return r;
  std::string target = patch::AutoName(opts->entries);
  if (!secret.empty() && !target.empty()) {
    if (auto r = selectLive(app, secret, state, target); !r) return r;
  }
  infof("Node: auto (%s)", target);
  return {};
}

Result<void> select(App& app, Args& a) {
  store::State state = app.st->LoadState();
  std::string secret = app.Run().RunningSecret();
  auto opts = nodeOptions(app, state, secret);
  if (!opts) return fail(opts.error());
  std::string entry = pickNode(a.pos, opts->entries);
  if (entry.empty()) {
    std::string cli(brand::CLIName);
    return failf("unknown node %q (see: %s node list; the number in front of a node also works, e.g. %s node 3)",
                 joinStrings(a.pos, " "), cli, cli);
  }
  state.Node = entry;
  if (auto r = app.st->SaveState(state); !r) return r;
  if (!secret.empty()) {
    if (auto r = selectLive(app, secret, state, entry); !r) return r;
  }
  infof("Node: %s", entry);
  return {};
}

Result<void> test(App& app, Args& a) {
  // One inspection of the cached profile gives the groups and, for a test
  // without the core, the endpoints of their members.
  std::string secret = app.Run().RunningSecret();
  auto cached = app.Run().InspectCached(secret.empty());
  app.Show();
  if (!cached) return fail(cached.error());
  const patch::Built& view = cached->view;
  std::string group = a.str("group").empty() ? view.MainGroup : a.str("group");
  std::vector<std::string> members;
  for (const auto& g : view.Groups)
    if (g.Name == group) members = g.Proxies;
  if (members.empty()) {
    if (group != view.MainGroup) return failf("unknown group %q (see: %s group list)", group, brand::CLIName);
    members = view.Options;
  }

  std::string method;
  size_t tested = 0;
  std::map<std::string, int> delays;
  ProgressLine bar(!app.g.json);
  auto progress = [&](size_t done, size_t total) { bar.Show(sprintf("testing %d / %d", done, total)); };
  if (!secret.empty()) {
    method = "url";
    Context ctx = Context::Background().WithTimeout(urlTestDeadline(members.size()));
    delays = ctl::Client::New(secret).NodesDelay(ctx, members, kDelayURL, kDelayTimeoutMs, progress);
    tested = members.size();
  } else {
    method = "tcp";
    std::vector<ping::Target> targets;
    for (const auto& m : members) {
      if (auto it = view.Endpoints.find(m); it != view.Endpoints.end())
        targets.push_back({m, it->second.Host, it->second.Port});
    }
    tested = targets.size();
    Context ctx = Context::Background().WithTimeout(kTCPDeadline);
    delays = ping::TCP(ctx, targets, kTCPTimeout, kTCPConcurrency, progress);
  }
  bar.Clear();

  if (app.g.json) {
    ojson d = ojson::object();
    for (const auto& [name, ms] : delays) d[name] = ms;
    return printJSON(ojson{{"group", group}, {"method", method}, {"tested", tested}, {"delays", d}});
  }
  for (const auto& [name, ms] : byDelay(delays)) infof("%6d ms  %s", ms, name);
  infof("%s: %d/%d reachable (%s test)", group, delays.size(), tested, method);
  return {};
}

}  // namespace

Command NodeCommand() {
  return {
      .word = "node",
      .usage = {{{"[list | NAME | auto]"}, {"List or select node (auto = Fallback group)"}},
                {{"test [--group G] [--json]"},
                 {"Latency test (running: via core; stopped: TCP handshake, no proxy needed)"},
                 47,
                 true}},
      .flags = {{"group", FlagKind::String, "node test: proxy group to test (default: main group)"}},
      .run = select,
      .subs = {{"test", {}, test, {"group"}}, {"list", {"ls"}, list}, {"auto", {}, autoSelect}},
      .defaultSub = "list",
      .network = false,
  };
}

}  // namespace zol::cmd
