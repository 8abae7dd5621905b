// landing: the user's own landing nodes, chained behind a subscription relay
// and placed in the node lists. A change is stored and applied by the
// runtime (CommitLanding): reloaded into a running core, reverted when refused.
#include <algorithm>

#include "base/strings.h"
#include "brand/brand.h"
#include "cmd/commands.h"
#include "cmd/custom.h"
#include "console.h"
#include "patch/patch.h"

namespace zol::cmd {
namespace {

// Lists, adds, changes and removes landing nodes. Each handler starts with Landings::Load, which
// reads the stored list, keeps a second copy of it and collects the names of the cached
// subscription. The changing handlers check their input, edit the list in memory and finish with
// commit, which passes the new and the old list to the runtime. A check that fails returns before
// commit, so a half-made edit is dropped with the Landings object.
bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

std::string appliedNote(runtime::Applied a) {
  // Any outcome other than Reloaded is reported as a core that is not running.
  return a == runtime::Applied::Reloaded ? "(reloaded)"
                                         : sprintf("(core not running: takes effect on next %s up)", brand::CLIName);
}

// What every landing subcommand starts from: the stored list (its secrets
// registered for redaction) and the cached subscription's names.
struct Landings {
  // The working copy: add, set and remove edit it, and commit sends it as the new state.
  std::vector<store::Landing> list;
  // The list as loaded. It must stay unedited, because commit hands it over as the state before
  // the change.
  std::vector<store::Landing> prev;
  SubscriptionNames sub;

  static Landings Load(App& app) {
    Landings l;
    l.list = app.Run().LoadLanding();
    l.prev = l.list;
    // Registered before anything is shown, so that output made from here on can have these secrets
    // redacted.
    runtime::RegisterLandingSecrets(l.list);
    // If the cached profile cannot be inspected, known stays false and the names stay empty. The
    // name checks then keep quiet instead of reporting every relay as missing.
    if (auto insp = app.Run().InspectCached()) {
      l.sub.known = true;
      l.sub.nodes = insp->view.Nodes;
      for (const auto& g : insp->view.Groups) l.sub.groups.push_back(g.Name);
    }
    app.Show();
    return l;
  }
  // Matches the exact name and gives list.end() when there is none. The iterator points into list,
  // so adding or erasing an entry makes it invalid.
  std::vector<store::Landing>::iterator find(const std::string& n) {
    return std::find_if(list.begin(), list.end(), [&](const store::Landing& l) { return l.Name == n; });
  }
  Result<runtime::Applied> commit(App& app) {
    auto r = app.Run().CommitLanding(list, prev);
    app.Show();
    return r;
  }
};

Result<void> list(App& app, Args&) {
  Landings l = Landings::Load(app);
  if (app.g.json) {
    ojson out = ojson::array();
    for (const auto& e : l.list) {
      // False only when a known subscription lacks the relay; a direct node, or no cached
      // subscription, counts as fine.
      bool relayOK = e.Relay.empty() || !l.sub.known || l.sub.hasNode(e.Relay);
      out.push_back(ojson{{"name", e.Name},
                          {"relay", e.Relay},
                          {"relay_ok", relayOK},
                          {"protocol", patch::LandingProtocol(e.RawYAML)},
                          {"position", e.Position.empty() ? std::string("end") : e.Position},
                          {"after", e.After}});
    }
    // Besides the landing nodes, the JSON form carries every subscription node name as a possible
    // relay.
    return printJSON(ojson{{"landing", out}, {"relays", l.sub.nodes}});
  }
  if (l.list.empty()) infof("(no landing nodes)");
  for (const auto& e : l.list) {
    std::string desc = "direct";
    if (!e.Relay.empty()) {
      desc = "via " + e.Relay;
      if (l.sub.known && !l.sub.hasNode(e.Relay)) desc += " (relay not in subscription)";
    }
    if (e.Position == "top") desc += "  @ first (main list)";
    else if (e.Position == "after") desc += "  @ after " + e.After;
    infof("%s  [%s]  %s", e.Name, patch::LandingProtocol(e.RawYAML), desc);
  }
  return {};
}

Result<void> add(App& app, Args& a) {
  Landings l = Landings::Load(app);
  std::string n(trimSpace(a.str("name")));
  // The name is trimmed first, so one made of spaces is refused as missing.
  if (n.empty() || hasLineBreak(n)) return failf("--name is required and must not contain newlines");
  if (l.find(n) != l.list.end()) return failf("landing node %q already exists", n);
  if (landingNameCollides(l.sub, n)) return failf("name %q collides with a subscription node / group", n);
  if (auto r = checkRelay(l.sub, a.str("relay")); !r) return r;
  // Read only after the name and relay have passed, so a bad name is reported without waiting for
  // standard input.
  auto yaml = readLandingYAML(a.str("yaml-file"), a.on("yaml-stdin"));
  if (!yaml) return fail(yaml.error());
  // Parsed only to find errors; the mapping is dropped and the trimmed text itself is stored as
  // RawYAML.
  if (auto m = patch::ParseLanding(*yaml); !m) return fail(m.error());
  auto place = checkPosition(l.sub, a.str("position"), a.str("after"));
  if (!place) return fail(place.error());
  store::Landing e{
      .Name = n, .RawYAML = *yaml, .Relay = a.str("relay"), .Position = place->position, .After = place->after};
  // The new node was not part of what Load registered, so its secrets are added before commit can
  // produce any message.
  runtime::RegisterLandingSecrets({e});
  l.list.push_back(e);
  auto applied = l.commit(app);
  if (!applied) return fail(applied.error());
  infof("Landing node added: %s %s", n, appliedNote(*applied));
  return {};
}

Result<void> set(App& app, Args& a) {
  Landings l = Landings::Load(app);
  std::string n(trimSpace(a.str("name")));
  // An empty name skips the search and ends in the same error as an unknown one.
  auto it = n.empty() ? l.list.end() : l.find(n);
  if (it == l.list.end()) return failf("unknown landing node %q (see: %s landing list)", n, brand::CLIName);
  // --after alone does not count as a change, since it is read only together with --position.
  if (!a.given("relay") && !a.given("position"))
    return failf("nothing to change: give --relay and / or --position (with --after)");
  std::vector<std::string> changes;
  // Asks whether the flag was given, not whether it has a value: --relay "" is a real change that
  // makes the node connect directly.
  if (a.given("relay")) {
    const std::string& relay = a.str("relay");
    if (auto r = checkRelay(l.sub, relay); !r) return r;
    // Changes only the list in memory. If the position below is then refused, the new relay is not
    // stored either.
    it->Relay = relay;
    changes.push_back("relay=" + (relay.empty() ? std::string("direct") : relay));
  }
  if (a.given("position")) {
    auto place = checkPosition(l.sub, a.str("position"), a.str("after"));
    if (!place) return fail(place.error());
    it->Position = place->position;
    // Replaced together with the position, so a node moved from "after" to "top" or "end" loses
    // its old anchor.
    it->After = place->after;
    std::string where = place->position == "top"     ? std::string("first (main list)")
                        : place->position == "after" ? "after " + place->after
                                                     : std::string("last");
    changes.push_back("position=" + where);
  }
  auto applied = l.commit(app);
  if (!applied) return fail(applied.error());
  infof("Landing node %s: %s %s", n, joinStrings(changes, ", "), appliedNote(*applied));
  return {};
}

Result<void> remove(App& app, Args& a) {
  Landings l = Landings::Load(app);
  std::string n(trimSpace(a.str("name")));
  // Lets the name be typed without the flag: "landing rm My Node" looks for "My Node". A given
  // --name wins over the words.
  if (n.empty() && !a.pos.empty()) n = joinStrings(a.pos, " ");
  auto it = n.empty() ? l.list.end() : l.find(n);
  if (it == l.list.end()) return failf("unknown landing node %q (see: %s landing list)", n, brand::CLIName);
  // The iterator is invalid from here on; the message below uses n, which is a separate string.
  l.list.erase(it);
  auto applied = l.commit(app);
  // Reached with the node already gone from the list in memory; whether the removal holds is
  // decided by commit, so success is reported only after it.
  if (!applied) return fail(applied.error());
  infof("Landing node removed: %s %s", n, appliedNote(*applied));
  return {};
}

// A word that is no subcommand: what loading says comes first.
Result<void> unknown(App& app, Args& a) {
  Landings::Load(app);
  return UnknownSubcommand("landing", a.pos.empty() ? "" : a.pos[0]);
}

}  // namespace

// Dispatch takes "list" when no word is given and calls unknown only for a word that matches no
// subcommand or alias. The names after each handler are the flags that subcommand uses; the flags
// themselves are declared once for the whole command, so all of them parse with every subcommand.
Command LandingCommand() {
  return {
      .word = "landing",
      .usage = {{{"list [--json]"}, {"Own landing nodes (proxy chain: relay -> landing)"}},
                {{"add --name N [--relay R] [--position P [--after NODE]] --yaml-file F | --yaml-stdin",
                  "set --name N [--relay R] [--position P [--after NODE]] | remove --name N"},
                 {"(YAML = one mihomo proxy; stored encrypted in landing.enc)",
                  "position in node lists: end (default) | top (main list only) |",
                  "after = right after subscription node NODE (in every group that has it)"}}},
      .flags = {{"name", FlagKind::String, "landing node name (unique; shown in node lists)"},
                {"relay", FlagKind::String, "relay node from the subscription (empty = connect directly)"},
                {"position", FlagKind::String,
                 "place in node lists: end (default) | top (main list only) | after (right after --after NODE)",
                 {"end", "top", "after"}},
                {"after", FlagKind::String, "subscription node to follow with --position after"},
                {"yaml-file", FlagKind::String,
                 "file with one mihomo proxy mapping (type/server/port/…; no dialer-proxy)"},
                {"yaml-stdin", FlagKind::Bool, "read the proxy YAML from stdin"}},
      .run = unknown,
      .subs = {{"list", {"ls"}, list},
               {"add", {}, add, {"name", "relay", "position", "after", "yaml-file", "yaml-stdin"}},
               {"set", {}, set, {"name", "relay", "position", "after"}},
               {"remove", {"rm", "del"}, remove, {"name"}}},
      .defaultSub = "list",
      .network = false,
  };
}

}  // namespace zol::cmd
