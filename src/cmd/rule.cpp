// rule: the user's own routing rules, in front of or behind the
// subscription's. A change is stored and applied by the runtime
// (CommitRules): reloaded into a running core, reverted when refused.
#include <algorithm>

#include "base/strings.h"
#include "brand/brand.h"
#include "cmd/commands.h"
#include "cmd/custom.h"
#include "console.h"
#include "patch/patch.h"

namespace zol::cmd {
namespace {

// "DIRECT", "REJECT" and the cached profile's groups.
std::vector<std::string> ruleTargets(App& app) {
  std::vector<std::string> targets{"DIRECT", "REJECT"};
  auto insp = app.Run().InspectCached();
  // A missing or unreadable profile is no error here: the two built-in targets remain, and add()
  // recognises this case by the size of 2.
  if (!insp) return targets;
  for (const auto& g : insp->view.Groups) targets.push_back(g.Name);
  return targets;
}

// The note after a change's confirmation: how it reached the core.
std::string appliedNote(runtime::Applied a) {
  // Every result other than Reloaded is reported as waiting for the next start.
  return a == runtime::Applied::Reloaded ? "(reloaded)"
                                         : sprintf("(core not running: takes effect on next %s up)", brand::CLIName);
}

Result<std::vector<store::Rule>> loadRules(App& app) { return app.st->LoadRules(); }

Result<void> list(App& app, Args&) {
  auto rules = loadRules(app);
  if (!rules) return fail(rules.error());
  std::vector<std::string> targets = ruleTargets(app);
  app.Show();
  if (app.g.json) {
    ojson list = ojson::array();
    // The index is the rule's position in the stored list, counted from 0, and is what `rule
    // remove` takes. It shifts for later rules once one is removed.
    for (size_t i = 0; i < rules->size(); i++) {
      const auto& r = (*rules)[i];
      list.push_back(
          ojson{{"index", i}, {"type", r.Type}, {"payload", r.Payload}, {"target", r.Target}, {"front", r.Front}});
    }
    return printJSON(ojson{{"rules", list}, {"targets", targets}});
  }
  if (rules->empty()) infof("(no custom rules)");
  for (size_t i = 0; i < rules->size(); i++)
    infof("%3d  %-6s %s", i, (*rules)[i].Front ? "front" : "back", (*rules)[i].Line());
  return {};
}

Result<void> add(App& app, Args& a) {
  auto rules = loadRules(app);
  if (!rules) return fail(rules.error());
  // A copy taken before the change; CommitRules gets it as the list to go back to when the new one
  // is refused.
  const std::vector<store::Rule> prev = *rules;
  auto rule = ruleFromFlags(a.str("type"), a.str("payload"), a.str("target"), a.on("back"));
  if (!rule) return fail(rule.error());
  for (const auto& r : *rules) {
    // Found before anything is committed, so a duplicate causes neither a write nor a reload.
    if (r == *rule) return failf("rule already exists: %s", r.Line());
  }
  std::vector<std::string> targets = ruleTargets(app);
  app.Show();
  // With just DIRECT and REJECT no groups are known, and a warning would hit every group name.
  // With one group "Proxy" the size is 3, and a target "Prxy" is warned about. The rule is added
  // either way, as the cached profile may not name all that the core accepts.
  if (targets.size() > 2 && std::find(targets.begin(), targets.end(), rule->Target) == targets.end())
    warnf("target %q is not DIRECT / REJECT / a known proxy group; the core may reject the config", rule->Target);
  // Goes to the end of the stored list, so existing indexes keep their meaning.
  rules->push_back(*rule);
  auto applied = app.Run().CommitRules(*rules, prev);
  if (!applied) return fail(applied.error());
  // The notes are shown a second time because the commit may have added some since the call above.
  app.Show();
  infof("Rule added: %s %s", rule->Line(), appliedNote(*applied));
  return {};
}

Result<void> remove(App& app, Args& a) {
  auto rules = loadRules(app);
  if (!rules) return fail(rules.error());
  // Copied before the erase, so the list to go back to still holds the removed rule.
  const std::vector<store::Rule> prev = *rules;
  if (a.pos.empty()) return failf("usage: rule remove <index>");
  // Checked against the size of the list just loaded, so the erase below stays in range.
  auto i = ruleIndex(a.pos[0], rules->size());
  if (!i) return fail(i.error());
  // A copy, not a reference: after the erase that place holds the next rule, or nothing if this
  // was the last, and the confirmation would name the wrong one.
  store::Rule removed = (*rules)[*i];
  rules->erase(rules->begin() + std::ptrdiff_t(*i));
  auto applied = app.Run().CommitRules(*rules, prev);
  if (!applied) return fail(applied.error());
  app.Show();
  infof("Rule removed: %s %s", removed.Line(), appliedNote(*applied));
  return {};
}

Result<void> clear(App& app, Args&) {
  auto rules = loadRules(app);
  if (!rules) return fail(rules.error());
  // The new list is empty and the loaded one is the way back. No copy is needed, since rules is
  // not changed here.
  auto applied = app.Run().CommitRules({}, *rules);
  if (!applied) return fail(applied.error());
  app.Show();
  infof("Custom rules cleared %s", appliedNote(*applied));
  return {};
}

// A word that is no subcommand: a store that cannot be read is said first.
Result<void> unknown(App& app, Args& a) {
  // The rules themselves are not used; the load just brings out a read error before the complaint
  // about the word.
  if (auto rules = loadRules(app); !rules) return fail(rules.error());
  return UnknownSubcommand("rule", a.pos.empty() ? "" : a.pos[0]);
}

}  // namespace

// A bare `rule` runs list through defaultSub, while run receives words that match no subcommand.
// The flags are declared once for the command, and add names the four it accepts.
Command RuleCommand() {
  return {
      .word = "rule",
      .usage = {{{"list [--json]"}, {"Custom rules (front = before subscription rules)"}},
                {{"add --type T --payload P --target G [--back]"}, {}},
                {{"remove INDEX | clear"}, {"(stored in custom_rules.json; hot-reload if running)"}, 48}},
      .flags = {{"type", FlagKind::String,
                 "rule type (DOMAIN, DOMAIN-SUFFIX, DOMAIN-KEYWORD, DOMAIN-REGEX, IP-CIDR, IP-CIDR6, GEOIP, GEOSITE, "
                 "SRC-IP-CIDR, DST-PORT, SRC-PORT, PROCESS-NAME)",
                 std::vector<std::string_view>(patch::ruleTypes.begin(), patch::ruleTypes.end())},
                {"payload", FlagKind::String, "rule payload (domain / CIDR / port …)"},
                {"target", FlagKind::String, "outbound: DIRECT, REJECT or a proxy-group name"},
                {"back", FlagKind::Bool, "append after the subscription rules (before MATCH) instead of in front"}},
      .run = unknown,
      .subs = {{"list", {"ls"}, list},
               {"add", {}, add, {"type", "payload", "target", "back"}},
               {"remove", {"rm", "del"}, remove},
               {"clear", {}, clear}},
      .defaultSub = "list",
      .network = false,
  };
}

}  // namespace zol::cmd
