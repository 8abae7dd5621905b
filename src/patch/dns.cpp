// DNS shaping: the fixed local listener and the upstream choice (modes auto,
// custom, dnsmasq); real-IP DNS for routers, where direct domains resolve
// through plain domestic resolvers and everything else through foreign
// DNS-over-HTTPS resolvers; and, without real-IP DNS, fake-IP exemptions for
// the user's DIRECT domain rules.
#include <unordered_set>

#include "patch/steps.h"

namespace zol::patch {

// Plain domestic resolvers: "default-nameserver" of custom mode, and the
// direct resolvers of real-IP DNS when the subscription names none.
const std::array<std::string_view, 2> domesticDNS = {"223.5.5.5", "119.29.29.29"};

// Foreign DNS-over-HTTPS resolvers, addressed by IP literal so that reaching
// them needs no lookup of its own. The addresses are placeholders from the
// documentation ranges (192.0.2.0/24, 198.51.100.0/24); a deployment puts the
// addresses of the resolvers it trusts here.
const std::array<std::string_view, 2> foreignDoH = {"https://192.0.2.1/dns-query",
                                                    "https://198.51.100.1/dns-query"};

// Domains of a foreign service that look domestic, so the domestic policy
// would otherwise catch them; real-IP DNS always resolves them through
// foreignDoH unless a rule sends them direct. One is an internationalised
// name in its ASCII form (例子.测试). Both are reserved example names; a
// deployment names the service its users reach.
const std::array<std::string_view, 2> foreignDomains = {"cn-mirror.example",
                                                        "xn--fsqu00a.xn--0zwm56d"};

// The "cn-domain" rule set of real-IP DNS, served from a public CDN mirror of
// the rule data; the host is a placeholder a deployment replaces.
const std::string_view cnDomainURL =
    "https://cdn.example.net/gh/MetaCubeX/meta-rules-dat@meta/geo/geosite/cn.mrs";

namespace {

Node cnDomainProvider() {
  Node p = Node::map();
  p.set("type", "http");
  p.set("behavior", "domain");
  p.set("format", "mrs");
  p.set("url", cnDomainURL);
  p.set("path", "./ruleset/cn-domain.mrs");
  p.set("interval", 86400);
  return p;
}

Node ports(Node a, Node b) {
  Seq s;
  s.push_back(std::move(a));
  s.push_back(std::move(b));
  return Node(std::move(s));
}

Node snifferBlock() {
  Node http = Node::map();
  http.set("ports", ports(80, "8080-8880"));
  http.set("override-destination", true);
  Node tls = Node::map();
  tls.set("ports", ports(443, 8443));
  Node quic = Node::map();
  quic.set("ports", ports(443, 8443));
  Node sniff = Node::map();
  sniff.set("HTTP", std::move(http));
  sniff.set("TLS", std::move(tls));
  sniff.set("QUIC", std::move(quic));
  Node s = Node::map();
  s.set("enable", true);
  s.set("force-dns-mapping", true);
  s.set("parse-pure-ip", true);
  s.set("sniff", std::move(sniff));
  return s;
}

// Rule fields of a rule that sends traffic DIRECT: its type (trimmed, upper
// case) and payload (trimmed, lower case); false for any other rule.
bool directRule(std::string_view rule, std::string* type, std::string* payload) {
  std::string_view parts[3];
  int n = 0;
  splitCommas(rule, [&](std::string_view p) {
    parts[n++] = p;
    return n < 3;
  });
  if (n < 3 || !equalFoldASCII(trimSpace(parts[2]), "DIRECT")) return false;
  *payload = lowerText(trimSpace(parts[1]));
  *type = upperText(trimSpace(parts[0]));
  return true;
}

// A nameserver policy that gains keys it lacks; keys it has keep their value.
class PolicyAdder {
 public:
  explicit PolicyAdder(Node policy) : policy_(std::move(policy)) {
    for (const Entry& e : policy_.entries()) have_.insert(e.key);
  }
  void add(std::string key, const std::vector<std::string>& resolvers) {
    if (!have_.insert(key).second) return;
    policy_.entries().push_back(Entry{std::move(key), textList(resolvers)});
  }
  Node take() { return std::move(policy_); }

 private:
  Node policy_;
  std::unordered_set<std::string> have_;
};

}  // namespace

void patchDNS(Node& root, std::string_view mode, const std::vector<std::string>& servers) {
  Node dns = Node::map();
  if (Node* d = root.get("dns"); d && d->isMap()) {
    dns = std::exchange(*d, Node());
  } else {
    dns.set("enable", true);
  }
  dns.set("listen", "127.0.0.1:1053");
  if (mode == "custom") {
    dns.set("nameserver", textList(servers));
    if (toStrings(field(dns, "default-nameserver")).empty()) {
      dns.set("default-nameserver", textList(domesticDNS));
    }
  } else if (mode == "dnsmasq") {
    dns.set("nameserver", textList({std::string("127.0.0.1:53")}));
  }
  root.set("dns", std::move(dns));
}

std::vector<std::string> directDomains(const Node& root) {
  std::vector<std::string> keys;
  NameSet seen;
  std::vector<std::string> rules = toStrings(field(root, "rules"));
  std::string type, payload;
  auto add = [&](std::string key) {
    if (seen.contains(key)) return;
    keys.push_back(std::move(key));
    seen.insert(keys.back());
  };
  // `seen` holds views into `keys`; reserve so they stay valid.
  keys.reserve(rules.size() + 1);
  for (const auto& r : rules) {
    if (!directRule(r, &type, &payload)) continue;
    if (payload.empty() || payload.find_first_of(" *:/") != std::string::npos) continue;
    if (type == "DOMAIN") {
      add(payload);
    } else if (type == "DOMAIN-SUFFIX") {
      std::string_view p = payload;
      if (p.starts_with('.')) p.remove_prefix(1);
      add("+." + std::string(p));
    }
  }
  add("+.cn");
  return keys;
}

void pinDirectDNS(Node& root, const std::vector<std::string>& resolvers) {
  std::vector<std::string> existing = toStrings(field(root, "rules"));
  NameSet have(existing.begin(), existing.end());
  std::vector<std::string> pins;
  pins.reserve(resolvers.size());
  for (std::string_view r : resolvers) {
    if (size_t s = r.find("://"); s != std::string_view::npos) r.remove_prefix(s + 3);
    r = r.substr(0, r.find_first_of("/?#"));
    std::string_view host = r, port;
    if (!splitHostPort(r, &host, &port)) host = r;
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
    if (host.empty()) continue;
    std::string pin;
    switch (ipKind(host)) {
      case IPKind::V4:
        pin = "IP-CIDR," + std::string(host) + "/32,DIRECT,no-resolve";
        break;
      case IPKind::V6:
        pin = "IP-CIDR6," + std::string(host) + "/128,DIRECT,no-resolve";
        break;
      case IPKind::None:
        pin = "DOMAIN," + lowerText(host) + ",DIRECT";
        break;
    }
    if (have.contains(pin)) continue;
    pins.push_back(std::move(pin));
    have.insert(pins.back());
  }
  if (pins.empty()) return;
  Seq out;
  out.reserve(pins.size() + existing.size());
  for (auto& p : pins) out.emplace_back(std::move(p));
  for (auto& e : existing) out.emplace_back(std::move(e));
  root.set("rules", Node(std::move(out)));
}

void realIPDNS(Node& root) {
  Node dns;
  if (Node* d = root.get("dns"); d && d->isMap()) {
    dns = std::exchange(*d, Node());
  } else {
    dns = Node::map();
    dns.set("enable", true);
    dns.set("listen", "127.0.0.1:1053");
  }
  dns.set("enhanced-mode", "redir-host");
  dns.erase("fake-ip-range");
  dns.erase("fake-ip-filter");

  std::vector<std::string> direct = toStrings(field(dns, "direct-nameserver"));
  if (direct.empty()) direct = toStrings(field(dns, "nameserver"));
  if (direct.empty() || sameStrings(direct, strings(foreignDoH))) direct = strings(domesticDNS);

  dns.set("nameserver", textList(foreignDoH));
  dns.set("respect-rules", true);
  if (toStrings(field(dns, "proxy-server-nameserver")).empty()) {
    dns.set("proxy-server-nameserver", textList(direct));
  }
  if (toStrings(field(dns, "direct-nameserver")).empty()) {
    dns.set("direct-nameserver", textList(direct));
  }
  dns.erase("fallback");
  dns.erase("fallback-filter");

  // Entries the subscription's policy already has are never overwritten.
  PolicyAdder policy(takeMap(dns, "nameserver-policy"));
  for (auto& key : directDomains(root)) policy.add(std::move(key), direct);
  for (std::string_view domain : foreignDomains) {
    if (ruleTarget(root, domain) != "DIRECT") {
      policy.add("+." + std::string(domain), strings(foreignDoH));
    }
  }
  Node providers = takeMap(root, "rule-providers");
  if (!providers.get("cn-domain")) providers.set("cn-domain", cnDomainProvider());
  root.set("rule-providers", std::move(providers));
  policy.add("rule-set:cn-domain", direct);
  dns.set("nameserver-policy", policy.take());
  root.set("dns", std::move(dns));

  pinDirectDNS(root, direct);
  root.set("sniffer", snifferBlock());
}

void realIPForDirect(Node& root, const std::vector<Rule>& rules) {
  Node* d = root.get("dns");
  if (!d || !d->isMap()) return;
  const Node& enable = field(*d, "enable");
  if (enable.isBool() && !enable.asBool()) return;
  if (str(field(*d, "enhanced-mode")) != "fake-ip") return;
  std::string filterMode = lowerText(str(field(*d, "fake-ip-filter-mode")));
  if (!filterMode.empty() && filterMode != "blacklist") return;

  std::vector<std::string> filter = toStrings(field(*d, "fake-ip-filter"));
  std::unordered_set<std::string> inFilter(filter.begin(), filter.end());
  std::vector<std::string> fresh;
  for (const Rule& r : rules) {
    if (!equalFoldASCII(trimSpace(r.Target), "DIRECT")) continue;
    std::string_view p = trimSpace(r.Payload);
    if (p.starts_with('.')) p.remove_prefix(1);
    std::string domain = lowerText(p);
    if (domain.empty() || domain.find_first_of(" *+:/,") != std::string::npos) continue;
    if (ruleTarget(root, domain) != "DIRECT") continue;
    std::string type = upperText(trimSpace(r.Type));
    std::string entry;
    if (type == "DOMAIN") {
      entry = domain;
    } else if (type == "DOMAIN-SUFFIX") {
      entry = "+." + domain;
    } else {
      continue;
    }
    if (!inFilter.insert(entry).second) continue;
    fresh.push_back(std::move(entry));
  }
  if (fresh.empty()) return;

  Node dns = std::exchange(*d, Node());
  filter.insert(filter.end(), fresh.begin(), fresh.end());
  dns.set("fake-ip-filter", textList(std::move(filter)));
  std::vector<std::string> direct = toStrings(field(dns, "direct-nameserver"));
  bool pin = false;
  if (!direct.empty()) {
    PolicyAdder policy(takeMap(dns, "nameserver-policy"));
    for (const auto& e : fresh) policy.add(e, direct);
    dns.set("nameserver-policy", policy.take());
    const Node& rr = field(dns, "respect-rules");
    pin = rr.isBool() && rr.asBool();
  }
  root.set("dns", std::move(dns));
  if (pin) pinDirectDNS(root, direct);
}

}  // namespace zol::patch
