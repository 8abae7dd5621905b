// The user's custom rules in the "rules" list: front rules ahead of every
// subscription rule, back rules ahead of the subscription's final catch-all.
// A target that loosely names a node (with or without its operator tag) is
// written with the node's exact name, so rules survive switching tags.
#include <algorithm>

#include "patch/steps.h"

namespace zol::patch {

namespace {

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return uint8_t(c) < 0x80; });
}

// upperText(s) == want, for an upper-case ASCII want, without allocating in
// the common ASCII case.
bool upperEquals(std::string_view s, std::string_view want) {
  if (isASCII(s)) return equalFoldASCII(s, want);
  return upperText(s) == want;
}

// The three leading comma-separated parts of a rule; false when it has fewer.
bool ruleParts(std::string_view rule, std::string_view* a, std::string_view* b,
               std::string_view* c) {
  std::string_view* out[3] = {a, b, c};
  int n = 0;
  splitCommas(rule, [&](std::string_view part) {
    *out[n++] = part;
    return n < 3;
  });
  return n == 3;
}

bool isCatchAll(std::string_view rule) {
  size_t i = rule.find_first_not_of(" \t");
  if (i == std::string_view::npos) return false;
  rule.remove_prefix(i);
  return rule.size() >= 6 && upperEquals(rule.substr(0, 6), "MATCH,");
}

}  // namespace

bool ValidRuleType(std::string_view type) {
  if (type.empty()) return false;
  std::string u = upperText(type);
  return std::find(ruleTypes.begin(), ruleTypes.end(), u) != ruleTypes.end();
}

void injectRules(Node& root, const std::vector<Rule>& rules) {
  if (rules.empty()) return;
  std::vector<std::string> existing = toStrings(field(root, "rules"));
  std::vector<std::string> owned;
  std::vector<std::string_view> nodes = proxyNameViews(root, owned);  // the tree is read-only until the end

  std::vector<std::string> groupNames;
  const Node& groups = field(root, "proxy-groups");
  if (groups.isSeq()) {
    for (const Node& g : groups.items()) {
      if (g.isMap()) groupNames.push_back(str(field(g, "name")));
    }
  }
  NameSet known(nodes.begin(), nodes.end());
  known.insert(groupNames.begin(), groupNames.end());
  NameMatcher matcher(nodes);

  std::vector<std::string> front, back;
  for (const Rule& r : rules) {
    if (r.Type.empty() || r.Payload.empty() || r.Target.empty()) continue;
    std::string target = r.Target;
    if (!known.contains(target)) {
      // Groups are no candidates here; "DIRECT", "REJECT" and names the core
      // knows by itself find no node and pass through as stored.
      std::string resolved = matcher.resolve(target);
      if (!resolved.empty()) target = std::move(resolved);
    }
    (r.Front ? front : back).push_back(r.Type + "," + r.Payload + "," + target);
  }

  size_t catchAll = existing.size();
  for (size_t i = 0; i < existing.size(); ++i) {
    if (isCatchAll(existing[i])) {
      catchAll = i;
      break;
    }
  }
  Seq out;
  out.reserve(front.size() + existing.size() + back.size());
  for (auto& s : front) out.emplace_back(std::move(s));
  for (size_t i = 0; i < catchAll; ++i) out.emplace_back(std::move(existing[i]));
  for (auto& s : back) out.emplace_back(std::move(s));
  for (size_t i = catchAll; i < existing.size(); ++i) out.emplace_back(std::move(existing[i]));
  root.set("rules", Node(std::move(out)));
}

std::string ruleTarget(const Node& root, std::string_view domain) {
  const Node& rules = field(root, "rules");
  if (!rules.isSeq()) return "";
  std::string d = lowerText(domain);
  std::string scratch;
  for (const Node& item : rules.items()) {
    std::string_view rule;
    if (item.isStr()) {
      rule = item.asStr();
    } else {
      scratch = str(item);
      rule = scratch;
    }
    std::string_view type, payload, target;
    if (!ruleParts(rule, &type, &payload, &target)) continue;
    type = trimSpace(type);
    bool exact = upperEquals(type, "DOMAIN");
    if (!exact && !upperEquals(type, "DOMAIN-SUFFIX")) continue;
    payload = trimSpace(payload);
    if (payload.starts_with('.')) payload.remove_prefix(1);
    std::string p = lowerText(payload);
    bool match = p == d;
    if (!match && !exact) {
      match = d.size() > p.size() && d.ends_with(p) && d[d.size() - p.size() - 1] == '.';
    }
    if (match) return upperText(trimSpace(target));
  }
  return "";
}

}  // namespace zol::patch
