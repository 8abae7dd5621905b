// The main selection group: the first "select" group of the profile offers
// every subscription node and every landing node; later select groups gain
// only the landing nodes. No group is ever created or removed: without a
// select group the core's own "GLOBAL" stands in.
#include <algorithm>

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

std::vector<std::string_view> proxyNameViews(const Node& root, std::vector<std::string>& owned) {
  std::vector<std::string_view> names;
  const Node& proxies = field(root, "proxies");
  if (!proxies.isSeq()) return names;
  names.reserve(proxies.items().size());
  owned.reserve(proxies.items().size());  // no reallocation: views into owned stay valid
  for (const Node& p : proxies.items()) {
    if (!p.isMap()) continue;
    const Node& name = field(p, "name");
    if (name.isStr()) {
      if (!name.asStr().empty()) names.push_back(name.asStr());
    } else if (std::string s = str(name); !s.empty()) {
      names.push_back(owned.emplace_back(std::move(s)));
    }
  }
  return names;
}

namespace {

// Appends each name of add that list lacks, once.
void appendMissing(std::vector<std::string>& list, const std::vector<std::string_view>& add) {
  if (add.empty()) return;
  if (add.size() <= 8) {  // landing names only: a scan beats building a set
    for (std::string_view n : add) {
      if (std::find(list.begin(), list.end(), n) == list.end()) list.emplace_back(n);
    }
    return;
  }
  // Reserved first, so that the views in `have` stay valid while list grows.
  list.reserve(list.size() + add.size());
  NameSet have(list.begin(), list.end());
  for (std::string_view n : add) {
    if (have.insert(n)) list.emplace_back(n);
  }
}

}  // namespace

Built inject(Node& root, const std::vector<Landing>& landings) {
  std::vector<std::string> nodes = proxyNames(root);
  std::vector<std::string> added = injectLanding(root, nodes, landings);

  std::vector<const Landing*> placed;  // first record of each added name, landing order
  bool anchored = false;
  {
    NameSet landingSet(added.begin(), added.end());
    NameSet seen;
    for (const Landing& l : landings) {
      if (landingSet.contains(l.Name) && seen.insert(l.Name)) {
        placed.push_back(&l);
        anchored = anchored || l.Position == "after";
      }
    }
  }
  // Only landings placed after a node look names up in it.
  NameSet nodeSet;
  if (anchored) nodeSet = NameSet(nodes.begin(), nodes.end());

  std::vector<std::string_view> full;
  full.reserve(nodes.size() + added.size());
  full.insert(full.end(), nodes.begin(), nodes.end());
  full.insert(full.end(), added.begin(), added.end());
  const std::vector<std::string_view> addedViews(added.begin(), added.end());

  Built r;
  r.MainGroup = "GLOBAL";
  Node* groups = root.get("proxy-groups");
  bool found = false;
  if (groups && groups->isSeq()) {
    for (Node& g : groups->items()) {
      if (!g.isMap() || str(field(g, "type")) != "select") continue;
      std::vector<std::string> members = toStrings(field(g, "proxies"));
      appendMissing(members, found ? addedViews : full);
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
  r.Nodes = std::move(nodes);
  r.LandingNames = std::move(added);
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
