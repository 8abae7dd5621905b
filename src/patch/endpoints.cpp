// Where each node's server listens, for a latency test without the core.
#include <charconv>

#include "patch/steps.h"

namespace zol::patch {
namespace {

std::string text(const Node& m, std::string_view key) {
  const Node* v = m.get(key);
  return v ? str(*v) : std::string();
}

// A decimal port as written in the profile ("443", 443, "+443"); 0 when it is
// anything else or out of range.
int port(const std::string& s) {
  std::string_view v = s;
  if (v.size() > 1 && v[0] == '+' && v[1] != '-') v.remove_prefix(1);
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < 1 || n > 65535) return 0;
  return n;
}

void add(std::map<std::string, Endpoint>& out, const std::string& name, const Node& m) {
  std::string server = text(m, "server");
  int p = port(text(m, "port"));
  if (name.empty() || server.empty() || p == 0 || udpOnlyProtocol(text(m, "type"))) return;
  out[name] = {std::move(server), p};
}

}  // namespace

std::map<std::string, Endpoint> endpoints(const Node& root, const std::vector<Landing>& landings) {
  std::map<std::string, Endpoint> out;
  if (const Node* proxies = root.get("proxies"); proxies && proxies->isSeq()) {
    for (const auto& p : proxies->items()) {
      if (p.isMap()) add(out, text(p, "name"), p);
    }
  }
  for (const auto& l : landings) {
    if (auto m = ParseLanding(l.RawYAML)) add(out, l.Name, *m);
  }
  return out;
}

}  // namespace zol::patch
