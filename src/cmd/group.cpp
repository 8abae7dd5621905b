// group: every proxy group with its current entry, and choosing the entry of
// a select group. Live on any select group while the core runs; without a
// core only the main group, whose choice is stored for the next start.
#include <chrono>

#include "base/strings.h"
#include "brand/brand.h"
#include "cmd/commands.h"
#include "console.h"
#include "ctl/ctl.h"
#include "cmd/info.h"
#include "patch/patch.h"

namespace zol::cmd {

using namespace std::chrono_literals;

namespace {

// Up to this many groups (as the name index lists them) are asked for one
// by one.
constexpr size_t kGroupsOneByOne = 16;

struct GroupView {
  std::string name, type, now;
  std::vector<std::string> all;  // kept only when asked for
  size_t count = 0;              // how many entries the group has
};

ojson groupJSON(const GroupView& g) {
  ojson all = ojson::array();
  for (const auto& e : g.all) all.push_back(e);
  return ojson{{"name", g.name}, {"type", g.type}, {"now", g.now}, {"all", all}};
}

// The groups as listed: the cached build's groups in their order, with what
// the running core says about each; without a cache but with a core, the
// core's groups by name. Without entries, each group's entries are counted
// and not kept.
Result<std::vector<GroupView>> groupList(App& app, const std::string& secret, bool entries) {
  std::vector<GroupView> out;
  std::optional<std::map<std::string, ctl::Proxy>> live;
  if (!secret.empty()) {
    Context ctx = Context::Background().WithTimeout(8s);
    ctl::Client c = ctl::Client::New(secret);
    // Of the cached build only the order of the groups is needed when the
    // core has them all: the name index keeps it without a decoding of the
    // profile. byIndex: the index's groups in its order, each as get gives
    // it; nothing when the index does not hold them all or get lacks one.
    auto names = runtime::LoadNames(*app.st, app.st->LoadState(), {.groups = true});
    const bool indexed = names && names->Counted && names->LeftOut == 0;
    auto byIndex = [&](auto get) -> std::optional<std::vector<GroupView>> {
      if (!indexed) return std::nullopt;
      std::vector<GroupView> v;
      for (const auto& g : names->Groups) {
        std::optional<ctl::Proxy> p = get(g);
        if (!p || !p->IsGroup()) return std::nullopt;
        v.push_back({g, groupType(p->Type), std::move(p->Now), std::move(p->All), p->Entries});
      }
      app.Run().LoadLanding();  // warns of damaged landing nodes, as the build does
      app.Show();
      return v;
    };
    // A handful of groups are asked for one by one: the core's answer for
    // all its proxies holds every group's answer and more (each node
    // again), and a large profile's takes the core long to make.
    if (indexed && names->Groups.size() <= kGroupsOneByOne) {
      auto v = byIndex([&](const std::string& g) -> std::optional<ctl::Proxy> {
        auto p = c.Proxy(ctx, g, entries);
        if (!p) return std::nullopt;
        return std::move(*p);
      });
      if (v) return std::move(*v);
    }
    auto l = c.Groups(ctx, entries);
    if (!l) {
      app.Run().InspectCached();  // renews the name index, as it always did
      app.Show();
      return fail(l.error());
    }
    live = std::move(*l);
    auto v = byIndex([&](const std::string& g) -> std::optional<ctl::Proxy> {
      auto it = live->find(g);
      if (it == live->end()) return std::nullopt;
      return it->second;
    });
    if (v) return std::move(*v);
  }
  auto cached = app.Run().InspectCached();
  app.Show();
  if (!live) {
    if (!cached) return fail(cached.error());
    for (const auto& g : cached->view.Groups) out.push_back({g.Name, g.Type, "", g.Proxies, g.Proxies.size()});
    return out;
  }
  if (!cached) {
    for (const auto& [name, p] : *live) {  // a std::map: byte order of names
      if (!p.IsGroup() || name == "GLOBAL") continue;
      out.push_back({name, groupType(p.Type), p.Now, p.All, p.Entries});
    }
    return out;
  }
  for (const auto& g : cached->view.Groups) {
    auto it = live->find(g.Name);
    if (it != live->end() && it->second.IsGroup()) {
      const ctl::Proxy& p = it->second;
      out.push_back({g.Name, groupType(p.Type), p.Now, p.All, p.Entries});
    } else {
      out.push_back({g.Name, g.Type, "", g.Proxies, g.Proxies.size()});
    }
  }
  return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

Result<void> groupSetLive(App& app, store::State& state, const std::string& secret, const std::string& group,
                          std::string node) {
  ctl::Client c = ctl::Client::New(secret);
  Context ctx = Context::Background().WithTimeout(10s);
  auto p = c.Proxy(ctx, group);
  if (!p) return fail(errorf("group %q: %w", group, p.error()));
  if (!p->IsGroup()) return failf("%q is not a proxy group", group);
  std::string type = groupType(p->Type);
  if (type != "select") return failf("group %q is %s; only select groups can be set", group, type);
  if (std::string r = patch::ResolveName(node, p->All); !r.empty()) node = r;
  if (!contains(p->All, node))
    return failf("%q is not in group %q (see: %s group list)", node, group, brand::CLIName);
  if (group == mainGroup(state)) {
    auto r = runtime::SwitchNode(ctx, c, group, node, app.notes);
    app.Show();
    if (!r) return fail(errorf("select: %w", r.error()));
    state.Node = node;
    app.Run().SaveStateOrWarn(state);
    app.Show();
  } else {
    if (auto r = c.Select(ctx, group, node); !r) return fail(errorf("select: %w", r.error()));
    if (node != p->Now) runtime::CloseVia(ctx, c, {group}, app.notes);
    app.Show();
  }
  infof("%s: %s", group, node);
  return {};
}

Result<void> groupSetStored(App& app, store::State& state, const std::string& group, std::string node) {
  auto cached = app.Run().InspectCached();
  app.Show();
  if (!cached) return fail(cached.error());
  const patch::Built* res = &cached->view;
  if (group != res->MainGroup) return failf("core is not running (group selection needs a running core)");
  if (std::string r = patch::ResolveName(node, res->Options); !r.empty()) node = r;
  if (!contains(res->Options, node)) return failf("%q is not in group %q", node, group);
  state.Node = node;
  if (auto r = app.st->SaveState(state); !r) return r;
  infof("%s: %s (takes effect on next %s up)", group, node, brand::CLIName);
  return {};
}

Result<void> list(App& app, Args&) {
  auto groups = groupList(app, app.Run().RunningSecret(), app.g.json);
  if (!groups) return fail(groups.error());
  if (app.g.json) {
    ojson arr = ojson::array();
    for (const auto& gv : *groups) arr.push_back(groupJSON(gv));
    return printJSON(ojson{{"groups", arr}});
  }
  for (const auto& gv : *groups)
    infof("%s [%s] now=%s (%d entries)", gv.name, gv.type, gv.now.empty() ? "-" : gv.now, gv.count);
  return {};
}

Result<void> set(App& app, Args& a) {
  store::State state = app.st->LoadState();
  std::string group(trimSpace(a.str("group")));
  std::string node(trimSpace(a.str("node")));
  if (group.empty() || node.empty()) return failf("usage: group set --group G --node N");
  std::string secret = app.Run().RunningSecret();
  if (!secret.empty()) return groupSetLive(app, state, secret, group, node);
  return groupSetStored(app, state, group, node);
}

// A word that is no subcommand (after the data directory was opened).
Result<void> unknown(App&, Args& a) { return UnknownSubcommand("group", a.pos.empty() ? "" : a.pos[0]); }

}  // namespace

Command GroupCommand() {
  return {
      .word = "group",
      .usage = {{{"list [--json]"}, {"All proxy groups with current selection"}},
                {{"set --group G --node N"}, {"Select an entry in a select group (live only)"}}},
      .flags = {{"group", FlagKind::String, "proxy group name (must be a select group)"},
                {"node", FlagKind::String, "entry to select inside the group"}},
      .run = unknown,
      .subs = {{"list", {"ls"}, list}, {"set", {}, set, {"group", "node"}}},
      .defaultSub = "list",
      .network = false,
  };
}

}  // namespace zol::cmd
