/*
 * Turns a decoded profile and a list of landing nodes into a map from node name to server and
 * port. Both sources go through the same filter, which drops an entry without a name, server or
 * valid port, or with a UDP-only protocol. A profile that does not decode fails the call, while an
 * unusable entry is just left out.
 */
#include <charconv>

#include "patch/patch.h"
#include "patch/tags.h"
#include "ping/ping.h"

namespace zol::ping {
namespace {

std::string text(const patch::Node& m, std::string_view key) {
  const patch::Node* v = m.get(key);
  return v ? patch::str(*v) : std::string();
}

// A decimal port as written in the profile ("443", 443, "+443"); 0 when it is
// anything else or out of range.
int port(const std::string& s) {
  std::string_view v = s;
  // from_chars accepts no leading plus, so one is cut: "+443" parses as 443, while "++443" still
  // gives 0.
  if (v.size() > 1 && v[0] == '+' && v[1] != '-') v.remove_prefix(1);
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < 1 || n > 65535) return 0;
  return n;
}

void add(std::map<std::string, Endpoint>& out, const std::string& name, const patch::Node& m) {
  std::string server = text(m, "server");
  int p = port(text(m, "port"));
  if (name.empty() || server.empty() || p == 0 || patch::udpOnlyProtocol(text(m, "type"))) return;
  // A later entry replaces an earlier one of the same name, so landings, added last, win over
  // profile nodes.
  out[name] = {std::move(server), p};
}

}  // namespace

Result<std::map<std::string, Endpoint>> Endpoints(std::string_view profile,
                                                  const std::vector<patch::Landing>& landings,
                                                  bool stripTags) {
  auto root = patch::decode(profile);
  if (!root) return fail(root.error());
  if (stripTags) patch::stripTags(*root);

  std::map<std::string, Endpoint> out;
  if (const patch::Node* proxies = root->get("proxies"); proxies && proxies->isSeq()) {
    for (const auto& p : proxies->items()) {
      if (p.isMap()) add(out, text(p, "name"), p);
    }
  }
  for (const auto& l : landings) {
    if (auto m = patch::ParseLanding(l.RawYAML)) add(out, l.Name, *m);
  }
  return out;
}

}  // namespace zol::ping
