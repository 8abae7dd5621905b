// Landing nodes: the user's own proxies, dialled through a subscription relay
// ("dialer-proxy"), appended to "proxies" and placed in the select groups at
// the end, at the top of the main list, or right after a chosen node.
#include <algorithm>

#include "patch/steps.h"

namespace zol::patch {

// Checks the shape of one stored landing record and hands back its mapping without a name. Text
// that does not decode, a non-mapping, or an empty type, server or port gives an error, so callers
// can read those three fields without checking again.
zol::Result<Node> ParseLanding(std::string_view yaml) {
  auto tree = decodeYAML(yaml);
  if (!tree) return failf("landing yaml: %w", tree.error());
  if (!tree->isMap()) {
    return failf("landing yaml must be a single proxy mapping (type / server / port …)");
  }
  for (std::string_view key : {"type", "server", "port"}) {
    if (str(field(*tree, key)).empty()) return failf("landing yaml is missing %q", key);
  }
  // This key belongs to injectLanding, which sets it from the record's Relay.
  if (tree->get("dialer-proxy")) {
    return failf("landing yaml must not contain dialer-proxy (use --relay)");
  }
  // The record's own Name counts, not one written in the YAML; injectLanding sets it afterwards.
  tree->erase("name");
  return tree;
}

std::string LandingProtocol(std::string_view yaml) {
  auto m = ParseLanding(yaml);
  return m ? str(field(*m, "type")) : "";
}

// Empty is accepted because placeLanding sends whatever is neither "top" nor "after" to the end.
bool ValidPosition(std::string_view p) {
  return p.empty() || p == "end" || p == "top" || p == "after";
}

// Returns the names really appended, in landing order. A name already used by a node or an earlier
// landing is skipped, so the first one wins.
std::vector<std::string> injectLanding(Node& root, const std::vector<std::string>& nodes,
                                       const std::vector<Landing>& landings) {
  std::vector<std::string> added;
  if (landings.empty()) return added;
  NameSet taken(nodes.begin(), nodes.end());
  Node list = Node::seq();
  // The list is moved out of root, so the loop below must not return before root.set puts it back.
  if (Node* p = root.get("proxies"); p && p->isSeq()) list = std::exchange(*p, Node());
  // Built from the subscription's nodes alone, so landings added below are not relay candidates.
  NameMatcher matcher(nodes);
  for (const Landing& l : landings) {
    if (l.Name.empty() || taken.contains(l.Name)) continue;
    auto proxy = ParseLanding(l.RawYAML);
    if (!proxy) continue;  // refused when it was stored; left out silently
    proxy->set("name", l.Name);
    if (!l.Relay.empty()) {
      std::string relay = matcher.resolve(l.Relay);
      if (!relay.empty()) proxy->set("dialer-proxy", std::move(relay));
    }
    list.items().push_back(std::move(*proxy));
    taken.insert(l.Name);
    added.push_back(l.Name);
  }
  root.set("proxies", std::move(list));
  return added;
}

// Takes the landing names out of members and puts each back once, leaving the other members in
// their order. With members A, B, X and X placed after A, base is A, B, the anchor position is 0
// and the result is A, X, B.
std::vector<std::string> placeLanding(std::vector<std::string> members, const NameSet& nodeSet,
                                      const std::vector<const Landing*>& placed, bool mainList) {
  NameSet present;  // landing names found in the list (views of the records' names)
  {
    NameSet landingNames;
    for (const Landing* l : placed) landingNames.insert(l->Name);
    for (const auto& m : members) {
      // Keeps the record's view, not one of m, because members' strings are moved away below.
      if (const std::string_view* name = landingNames.find(m)) present.insert(*name);
    }
  }
  std::vector<const Landing*> kept;
  {
    NameSet seen;
    for (const Landing* l : placed) {
      if (present.contains(l->Name) && seen.insert(l->Name)) kept.push_back(l);
    }
  }
  if (kept.empty()) return members;

  std::vector<std::string> base;
  base.reserve(members.size());
  for (auto& m : members) {
    if (!present.contains(m)) base.push_back(std::move(m));
  }
  // The later position of a name that occurs twice counts.
  auto positionOf = [&](std::string_view name) {
    for (size_t i = base.size(); i-- > 0;) {
      if (base[i] == name) return i;
    }
    // The size of base means "not found".
    return base.size();
  };

  std::vector<std::string> top, end;
  std::vector<std::pair<size_t, std::string>> after;  // base position, landing name
  std::optional<NameMatcher> anchors;  // base names that are nodes, made when first needed
  for (const Landing* l : kept) {
    if (l->Position == "top" && mainList) {
      top.push_back(l->Name);
      continue;
    }
    if (l->Position == "after" && !l->After.empty()) {
      // An exact node name is tried first; the matcher steps in when this group lacks it.
      size_t pos = nodeSet.contains(l->After) ? positionOf(l->After) : base.size();
      if (pos == base.size()) {
        if (!anchors) {
          std::vector<std::string_view> candidates;
          for (const auto& b : base) {
            if (nodeSet.contains(b)) candidates.push_back(b);
          }
          anchors.emplace(std::move(candidates));
        }
        std::string anchor = anchors->resolve(l->After);
        if (!anchor.empty()) pos = positionOf(anchor);
      }
      if (pos < base.size()) {
        after.emplace_back(pos, l->Name);
        continue;
      }
    }
    end.push_back(l->Name);
  }
  // Stable, so landings sharing an anchor stay in landing order: (2,X), (0,Y), (2,Z) becomes Y, X,
  // Z.
  std::stable_sort(after.begin(), after.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<std::string> out;
  out.reserve(members.size());
  for (auto& n : top) out.push_back(std::move(n));
  auto next = after.begin();
  // One pass is enough, since after is sorted and its positions are all below base.size().
  for (size_t i = 0; i < base.size(); ++i) {
    out.push_back(std::move(base[i]));
    for (; next != after.end() && next->first == i; ++next) out.push_back(std::move(next->second));
  }
  for (auto& n : end) out.push_back(std::move(n));
  return out;
}

}  // namespace zol::patch
