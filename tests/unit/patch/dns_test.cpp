// DNS shaping: modes, real-IP DNS, fake-IP exemptions and resolver pinning.
#include <gtest/gtest.h>

#include "patch/patch.h"
#include "patch/steps.h"

namespace zol::patch {
namespace {

using Names = std::vector<std::string>;

// Decodes a YAML fixture. A broken one is recorded as a failure and yields an empty Node, so the
// test carries on and its later checks may fail as well; look at the fixture message first.
Node Y(std::string_view text) {
  auto r = decodeYAML(text);
  if (!r) {
    ADD_FAILURE() << "fixture does not parse: " << r.error().message();
    return Node();
  }
  return *r;
}

// These turn the built-in resolver constants into the type that toStrings results are compared
// with, so the tests follow the constants when those change.
Names domestic() { return strings(domesticDNS); }
Names foreign() { return strings(foreignDoH); }

// Guards the form of the constants that the DNS steps write into a config, since a typo there
// would break no build.
TEST(BuiltInResolvers, Shape) {
  for (auto u : foreignDoH) {
    std::string_view s = u;
    ASSERT_TRUE(s.starts_with("https://")) << s;
    s.remove_prefix(8);
    ASSERT_TRUE(s.ends_with("/dns-query")) << s;
    s.remove_suffix(10);
    // With a literal IPv4 address as host, the resolver can be reached without a DNS lookup that
    // would itself need a resolver.
    EXPECT_EQ(ipKind(s), IPKind::V4) << s;
  }
  EXPECT_NE(foreignDoH[0], foreignDoH[1]);
  // The index is fixed, so reordering foreignDomains breaks this check even when the names stay
  // the same.
  EXPECT_TRUE(foreignDomains[1].starts_with("xn--")) << "one name in its ASCII form";
  EXPECT_TRUE(std::string_view(cnDomainURL).starts_with("https://"));
  EXPECT_TRUE(std::string_view(cnDomainURL).ends_with("/gh/MetaCubeX/meta-rules-dat@meta/geo/geosite/cn.mrs"));
}

TEST(PatchDNS, Modes) {
  struct Case {
    const char* name;
    const char* profile;
    const char* mode;
    Names servers;
    const char* want;  // the whole "dns" mapping afterwards
  };
  const Case cases[] = {
      {"auto without dns", "a: 1", "auto", {}, "{enable: true, listen: '127.0.0.1:1053'}"},
      {"auto keeps resolvers", "dns: {enable: false, listen: ':53', nameserver: [1.1.1.1]}", "auto",
       {}, "{enable: false, listen: '127.0.0.1:1053', nameserver: [1.1.1.1]}"},
      {"dns not a mapping", "dns: [1]", "auto", {}, "{enable: true, listen: '127.0.0.1:1053'}"},
      {"custom keeps default-nameserver",
       "dns: {default-nameserver: [9.9.9.9], nameserver: [x]}", "custom", {"1.2.3.4", "tls://d.example"},
       "{default-nameserver: [9.9.9.9], nameserver: [1.2.3.4, 'tls://d.example'], listen: '127.0.0.1:1053'}"},
      {"custom fills an empty default-nameserver", "dns: {default-nameserver: []}", "custom",
       {"1.2.3.4"},
       "{default-nameserver: [223.5.5.5, 119.29.29.29], listen: '127.0.0.1:1053', nameserver: [1.2.3.4]}"},
      {"custom fills a missing default-nameserver", "a: 1", "custom", {"1.2.3.4"},
       "{enable: true, listen: '127.0.0.1:1053', nameserver: [1.2.3.4], default-nameserver: [223.5.5.5, 119.29.29.29]}"},
      {"dnsmasq replaces only nameserver",
       "dns: {nameserver: [a, b], fallback: [c], nameserver-policy: {'+.x': d}}", "dnsmasq", {},
       "{nameserver: ['127.0.0.1:53'], fallback: [c], nameserver-policy: {'+.x': d}, listen: '127.0.0.1:1053'}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node root = Y(c.profile);
    patchDNS(root, c.mode, c.servers);
    const Node& dns = field(root, "dns");
    Node want = Y(c.want);
    ASSERT_TRUE(dns.isMap());
    // Equal counts together with the loop below mean the same keys and values regardless of their
    // order: a surplus key fails here, a wrong value there. Order is left open because new keys
    // are added at the end.
    EXPECT_EQ(dns.entries().size(), want.entries().size());
    for (const auto& e : want.entries()) EXPECT_EQ(field(dns, e.key), e.value) << e.key;
  }
}

// Shows which rules yield a domain key. DOMAIN gives the name in lower case, DOMAIN-SUFFIX gives
// "+." and the name without its leading dot, and the target counts in any case and with spaces
// around it. Keywords, other targets, incomplete rules, and names with a space, wildcard, port or
// slash give nothing.
TEST(DirectDomains, Keys) {
  Node root = Y(R"(
rules:
  - DOMAIN,Login.Example.COM,DIRECT
  - DOMAIN-SUFFIX,.bank.example, direct
  - DOMAIN-SUFFIX,bank.example,DIRECT
  - DOMAIN,.lead.example,DIRECT
  - DOMAIN-SUFFIX,cn,DIRECT
  - DOMAIN-KEYWORD,kw,DIRECT
  - DOMAIN,proxied.example,Proxy
  - DOMAIN,a b.example,DIRECT
  - DOMAIN,*.wild.example,DIRECT
  - DOMAIN,host:80,DIRECT
  - DOMAIN,path/x,DIRECT
  - DOMAIN,,DIRECT
  - DOMAIN,two-parts
  - 7
)");
  // Both bank.example rules lead to "+.bank.example", which is listed once. A leading dot is
  // dropped for DOMAIN-SUFFIX but kept for DOMAIN, hence ".lead.example".
  EXPECT_EQ(directDomains(root),
            (Names{"login.example.com", "+.bank.example", ".lead.example", "+.cn"}));
  // "+.cn" is returned even when rules is not a list, so it does not depend on a rule. The cn rule
  // above must therefore not produce it twice.
  EXPECT_EQ(directDomains(Y("rules: x")), Names{"+.cn"});
}

// pinDirectDNS gives each resolver's host a DIRECT rule ahead of the existing ones. Rules are
// tried from the top and the first match wins, so a pin below MATCH would have no effect.
TEST(PinDirectDNS, HostsOfResolvers) {
  Node root = Y("rules: ['IP-CIDR,10.0.0.53/32,DIRECT,no-resolve', 'MATCH,P']");
  pinDirectDNS(root, {"223.5.5.5", "tls://Dot.Example:853", "https://[2001:db8::1]/dns-query",
                      "[2001:db8::2]:53", "::ffff:192.0.2.5", "quic://dq.example?x#y",
                      "https://doh.example/dns-query", "10.0.0.53", "", "tls://", "223.5.5.5",
                      "udp://[2001:db8::3"});
  EXPECT_EQ(toStrings(field(root, "rules")),
            (Names{"IP-CIDR,223.5.5.5/32,DIRECT,no-resolve", "DOMAIN,dot.example,DIRECT",
                   "IP-CIDR6,2001:db8::1/128,DIRECT,no-resolve",
                   "IP-CIDR6,2001:db8::2/128,DIRECT,no-resolve",
                   "IP-CIDR,::ffff:192.0.2.5/32,DIRECT,no-resolve", "DOMAIN,dq.example,DIRECT",
                   "DOMAIN,doh.example,DIRECT", "IP-CIDR6,2001:db8::3/128,DIRECT,no-resolve",
                   "IP-CIDR,10.0.0.53/32,DIRECT,no-resolve", "MATCH,P"}));
  // A rules value of the wrong type must not be turned into a list when there is nothing to add.
  Node same = Y("rules: {a: b}");
  pinDirectDNS(same, {});
  EXPECT_EQ(same, Y("rules: {a: b}")) << "nothing to pin, nothing touched";
}

// Shows how realIPDNS picks the resolvers for direct traffic: the subscription's
// direct-nameserver, else its nameserver list, else the domestic ones. The foreign resolvers do
// not count as a choice for direct traffic, so a profile that lists just those gets the domestic
// ones too.
TEST(RealIPDNS, DirectResolvers) {
  struct Case {
    const char* name;
    const char* dns;
    Names direct;
  };
  const std::string doh = "[" + foreign()[0] + ", " + foreign()[1] + "]";
  const Case cases[] = {
      {"subscription direct-nameserver", "{direct-nameserver: [10.0.0.1], nameserver: [10.0.0.2]}",
       {"10.0.0.1"}},
      {"else the nameservers", "{nameserver: [10.0.0.2, 10.0.0.3]}", {"10.0.0.2", "10.0.0.3"}},
      {"nameservers that are the foreign ones", nullptr, domestic()},
      {"nothing at all", "{enable: true}", domestic()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null dns stands for the list of foreign resolvers, which is put together at run time and
    // so cannot be a literal in the table.
    Node root = Y(std::string("dns: ") + (c.dns ? c.dns : "{nameserver: " + doh + "}"));
    realIPDNS(root);
    const Node& dns = field(root, "dns");
    EXPECT_EQ(toStrings(field(dns, "direct-nameserver")), c.direct);
    // This equals the direct resolvers only because no case sets a proxy-server-nameserver of its
    // own; the Shape test below covers a profile that does.
    EXPECT_EQ(toStrings(field(dns, "proxy-server-nameserver")), c.direct);
    EXPECT_EQ(toStrings(field(dns, "nameserver")), foreign());
    EXPECT_EQ(toStrings(field(field(dns, "nameserver-policy"), "rule-set:cn-domain")), c.direct);
  }
}

// Takes one full subscription through realIPDNS and checks every section it touches: dns,
// rule-providers, sniffer and rules.
TEST(RealIPDNS, Shape) {
  Node root = Y(R"(
dns:
  enable: true
  listen: 127.0.0.1:1053
  enhanced-mode: fake-ip
  fake-ip-range: 198.18.0.1/16
  fake-ip-filter: ['*.lan']
  nameserver: [223.5.5.5, 'tls://dot.example:853']
  proxy-server-nameserver: [10.9.9.9]
  fallback: [x]
  fallback-filter: {geoip: true}
  nameserver-policy: {'+.cn': [10.1.1.1], '+.xn--fsqu00a.xn--0zwm56d': keep}
sniffer: {enable: false, sniff: {TLS: {ports: [1]}}, skip-domain: [x]}
rule-providers: {ads: {type: http}}
rules:
  - DOMAIN-SUFFIX,cn-mirror.example,DIRECT
  - DOMAIN,direct.example,DIRECT
  - 'MATCH,Proxy'
)");
  realIPDNS(root);
  const Node& dns = field(root, "dns");
  EXPECT_EQ(field(dns, "enhanced-mode"), Node("redir-host"));
  EXPECT_EQ(field(dns, "respect-rules"), Node(true));
  // The fake-IP keys and the fallback pair have to be removed, not emptied, so get is used, which
  // returns null for a key that is not there.
  for (const char* gone : {"fake-ip-range", "fake-ip-filter", "fallback", "fallback-filter"}) {
    EXPECT_EQ(dns.get(gone), nullptr) << gone;
  }
  EXPECT_EQ(toStrings(field(dns, "proxy-server-nameserver")), Names{"10.9.9.9"});
  // The profile has no direct-nameserver, so these come from its nameserver list. They have to be
  // picked before that list is replaced by the foreign resolvers.
  Names direct = {"223.5.5.5", "tls://dot.example:853"};
  EXPECT_EQ(toStrings(field(dns, "direct-nameserver")), direct);

  const Node& policy = field(dns, "nameserver-policy");
  Names keys;
  // Collects the keys in the order they are stored, because their order is part of what is
  // checked.
  for (const auto& e : policy.entries()) keys.push_back(e.key);
  // The subscription's entries stay first and unchanged; the foreign domain
  // that a rule sends direct gets no entry.
  EXPECT_EQ(keys, (Names{"+.cn", "+.xn--fsqu00a.xn--0zwm56d", "+.cn-mirror.example",
                         "direct.example", "rule-set:cn-domain"}));
  EXPECT_EQ(toStrings(field(policy, "+.cn")), Names{"10.1.1.1"});
  EXPECT_EQ(field(policy, "+.xn--fsqu00a.xn--0zwm56d"), Node("keep"));
  // This name gets the direct resolvers because a rule sends it DIRECT. In the next test the same
  // name goes to Proxy and gets the foreign ones.
  EXPECT_EQ(toStrings(field(policy, "+.cn-mirror.example")), direct);

  const Node& providers = field(root, "rule-providers");
  EXPECT_EQ(field(providers, "ads"), Y("type: http"));
  // The policy key "rule-set:cn-domain" refers to this provider by name, so the two have to be
  // added together and keep the same name.
  EXPECT_EQ(field(providers, "cn-domain"),
            Y(zol::sprintf("{type: http, behavior: domain, format: mrs, url: '%s', "
                           "path: ./ruleset/cn-domain.mrs, interval: 86400}",
                           cnDomainURL)));

  // The block is replaced, not merged: nothing remains of the subscription's enable: false, its
  // port 1 or its skip-domain. With real addresses an app connects to a bare IP, and sniffing
  // recovers the host name that domain rules need.
  EXPECT_EQ(field(root, "sniffer"), Y(R"(
enable: true
force-dns-mapping: true
parse-pure-ip: true
sniff:
  HTTP: {ports: [80, 8080-8880], override-destination: true}
  TLS: {ports: [443, 8443]}
  QUIC: {ports: [443, 8443]}
)"));
  EXPECT_EQ(toStrings(field(root, "rules")),
            (Names{"IP-CIDR,223.5.5.5/32,DIRECT,no-resolve", "DOMAIN,dot.example,DIRECT",
                   "DOMAIN-SUFFIX,cn-mirror.example,DIRECT", "DOMAIN,direct.example,DIRECT",
                   "MATCH,Proxy"}));
}

// Starts without any dns section, so realIPDNS has to create one, listen address included. The
// provider named cn-domain is already taken, and its value is kept even though it is a plain
// string.
TEST(RealIPDNS, ForeignDomainsAndExistingProvider) {
  Node root = Y("rule-providers: {cn-domain: mine}\nrules: ['DOMAIN-SUFFIX,cn-mirror.example,Proxy']");
  realIPDNS(root);
  const Node& dns = field(root, "dns");
  EXPECT_EQ(field(dns, "listen"), Node("127.0.0.1:1053"));
  const Node& policy = field(dns, "nameserver-policy");
  // No rule sends one of these domains DIRECT here, so every one of them gets a suffix entry with
  // the foreign resolvers.
  for (auto d : foreignDomains) {
    EXPECT_EQ(toStrings(field(policy, "+." + std::string(d))), foreign()) << d;
  }
  EXPECT_EQ(field(field(root, "rule-providers"), "cn-domain"), Node("mine"));
}

// realIPForDirect adds the domains of DIRECT rules to fake-ip-filter, so that they resolve to real
// addresses. It does so only when dns is enabled, in fake-ip mode, and the filter works as a
// blacklist, which is also the default. In whitelist mode the list names what does get a fake IP,
// so adding a domain would have the opposite effect.
TEST(RealIPForDirect, Exemptions) {
  struct Case {
    const char* name;
    const char* dns;
    std::vector<Rule> rules;
    Names filter;  // the fake-ip-filter afterwards
  };
  const char* fake = "{enhanced-mode: fake-ip, fake-ip-filter: ['*.lan', '+.have.example']}";
  const Case cases[] = {
      {"suffix rule adds once", fake,
       {{"DOMAIN-SUFFIX", ".Shop.Example", "direct", false},
        {"domain-suffix", "shop.example", " DIRECT ", true}},
       {"*.lan", "+.have.example", "+.shop.example"}},
      {"domain rule", fake, {{"DOMAIN", "a.example", "DIRECT", false}},
       {"*.lan", "+.have.example", "a.example"}},
      {"already filtered", fake, {{"DOMAIN-SUFFIX", "have.example", "DIRECT", false}},
       {"*.lan", "+.have.example"}},
      {"keyword adds nothing", fake, {{"DOMAIN-KEYWORD", "kw", "DIRECT", false}},
       {"*.lan", "+.have.example"}},
      {"not direct", fake, {{"DOMAIN", "a.example", "Proxy", false}}, {"*.lan", "+.have.example"}},
      {"odd payloads", fake,
       {{"DOMAIN", "*.a.example", "DIRECT", false}, {"DOMAIN", "a.example:80", "DIRECT", false},
        {"DOMAIN", "+.a.example", "DIRECT", false}, {"DOMAIN", "", "DIRECT", false}},
       {"*.lan", "+.have.example"}},
      {"an earlier rule sends it elsewhere", fake,
       {{"DOMAIN-SUFFIX", "grp.example", "Media", true}, {"DOMAIN", "www.grp.example", "DIRECT", false}},
       {"*.lan", "+.have.example"}},
      {"blacklist in any case", "{enhanced-mode: fake-ip, fake-ip-filter-mode: BlackList}",
       {{"DOMAIN", "a.example", "DIRECT", false}}, {"a.example"}},
      {"whitelist mode", "{enhanced-mode: fake-ip, fake-ip-filter-mode: whitelist, fake-ip-filter: [x]}",
       {{"DOMAIN", "a.example", "DIRECT", false}}, {"x"}},
      {"disabled", "{enable: false, enhanced-mode: fake-ip, fake-ip-filter: [x]}",
       {{"DOMAIN", "a.example", "DIRECT", false}}, {"x"}},
      {"redir-host", "{enhanced-mode: redir-host, fake-ip-filter: [x]}",
       {{"DOMAIN", "a.example", "DIRECT", false}}, {"x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node root = Y(std::string("proxies: []\nrules: ['MATCH,P']\ndns: ") + c.dns);
    // The rules go in first, so realIPForDirect works on a tree that already contains them.
    injectRules(root, c.rules);
    realIPForDirect(root, c.rules);
    EXPECT_EQ(toStrings(field(field(root, "dns"), "fake-ip-filter")), c.filter);
  }
}

// Covers the other effects of realIPForDirect: a nameserver-policy entry for a direct domain and,
// depending on respect-rules, pins for the direct resolvers.
TEST(RealIPForDirect, PolicyAndPinning) {
  const char* profile = R"(
proxies: []
rules: ['MATCH,P']
dns:
  enhanced-mode: fake-ip
  direct-nameserver: [10.0.0.53, 'https://doh.corp.example/dns-query']
  nameserver-policy: {'+.a.example': keep}
  respect-rules: %s
)";
  std::vector<Rule> rules = {{"DOMAIN-SUFFIX", "a.example", "DIRECT", false},
                             {"DOMAIN", "b.example", "DIRECT", false}};
  for (bool respect : {false, true}) {
    SCOPED_TRACE(respect);
    // The quoted 'true' is a YAML string, not a boolean, and must not count as respect-rules being
    // on.
    Node root = Y(zol::sprintf(profile, respect ? "true" : "'true'"));
    injectRules(root, rules);
    realIPForDirect(root, rules);
    const Node& policy = field(field(root, "dns"), "nameserver-policy");
    EXPECT_EQ(field(policy, "+.a.example"), Node("keep"));
    // The new entry takes over the whole direct-nameserver list, while "+.a.example" above keeps
    // the value it had.
    EXPECT_EQ(toStrings(field(policy, "b.example")),
              (Names{"10.0.0.53", "https://doh.corp.example/dns-query"}));
    Names want = {"DOMAIN-SUFFIX,a.example,DIRECT", "DOMAIN,b.example,DIRECT", "MATCH,P"};
    // Pins are needed only if DNS queries follow the rules. They go above the injected rules as
    // well: the address becomes a /32 rule and the DoH URL a DOMAIN rule for its host.
    if (respect) {
      want.insert(want.begin(), {"IP-CIDR,10.0.0.53/32,DIRECT,no-resolve",
                                 "DOMAIN,doh.corp.example,DIRECT"});
    }
    EXPECT_EQ(toStrings(field(root, "rules")), want);
  }
}

}  // namespace
}  // namespace zol::patch
