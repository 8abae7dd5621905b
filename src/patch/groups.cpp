// The main selection group: the first "select" group of the profile offers
// every subscription node and every landing node; later select groups gain
// only the landing nodes. No group is ever created or removed: without a
// select group the core's own "GLOBAL" stands in.
#include "patch/steps.h"

namespace zol::patch {

std::vector<std::string> proxyNames(const Node& root) {
  std::vector<std::string> names;
  const Node& proxies = field(root, "proxies");
  if (!proxies.isSeq()) return names;
  names.reserve(proxies.items().size());
  for (const Node& p : proxies.items()) {
    if (!p.isMap()) continue;
    std::string name = str(field(p, "name"));
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

Result inject(Node& root, const std::vector<Landing>& landings) {
  std::vector<std::string> nodes = proxyNames(root);
  std::vector<std::string> added = injectLanding(root, nodes, landings);

  NameSet nodeSet(nodes.begin(), nodes.end());
  NameSet landingSet(added.begin(), added.end());
  std::vector<const Landing*> placed;
  {
    NameSet seen;
    for (const Landing& l : landings) {
      if (landingSet.contains(l.Name) && seen.insert(l.Name).second) placed.push_back(&l);
    }
  }
  std::vector<std::string_view> full;
  full.reserve(nodes.size() + added.size());
  full.insert(full.end(), nodes.begin(), nodes.end());
  full.insert(full.end(), added.begin(), added.end());
  const std::vector<std::string_view> addedViews(added.begin(), added.end());

  Result r;
  r.MainGroup = "GLOBAL";
  r.Nodes = nodes;
  r.LandingNames = added;

  Node* groups = root.get("proxy-groups");
  bool found = false;
  if (groups && groups->isSeq()) {
    for (Node& g : groups->items()) {
      if (!g.isMap() || str(field(g, "type")) != "select") continue;
      std::vector<std::string> members = toStrings(field(g, "proxies"));
      const auto& toAdd = found ? addedViews : full;
      // Reserved up front so the views in `have` stay valid while members grows.
      members.reserve(members.size() + toAdd.size());
      NameSet have(members.begin(), members.end());
      for (std::string_view n : toAdd) {
        if (have.insert(n).second) members.emplace_back(n);
      }
      members = placeLanding(std::move(members), nodeSet, placed, !found);
      if (!found) {
        std::string name = str(field(g, "name"));
        if (!name.empty()) r.MainGroup = std::move(name);
        r.Options = members;
        found = true;
      }
      g.set("proxies", textList(std::move(members)));
    }
    for (const Node& g : groups->items()) {
      if (!g.isMap()) continue;
      std::string name = str(field(g, "name"));
      if (name.empty()) continue;
      std::string type = str(field(g, "type"));
      r.Groups.push_back(Group{std::move(name), type.empty() ? "select" : std::move(type),
                               toStrings(field(g, "proxies"))});
    }
  }
  if (!found) r.Options.assign(full.begin(), full.end());
  return r;
}

std::string AutoName(const std::vector<std::string>& options) {
  for (std::string_view want : {"Fallback", "Auto"}) {
    for (const auto& o : options) {
      if (o == want) return o;
    }
  }
  return options.empty() ? "" : options.front();
}

}  // namespace zol::patch
