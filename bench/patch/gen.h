// A deterministic generator of realistic subscription profiles for the
// builder benchmarks: proxies named like a flag emoji, a Han place name and a
// number, a third of them followed by an operator tag; a mix of protocols
// in flow and block style; select, url-test and fallback groups sharing
// their probe settings through an anchor and "<<"; rules of every type
// ending in MATCH; and the other keys a subscription carries (ports, DNS,
// hosts, sniffer, rule providers ...). The same arguments give the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "patch/records.h"

namespace zol::patch::bench {

// splitmix64: tiny, fast and fixed across platforms.
class Rng {
 public:
  // The seed is the whole state, so equal seeds replay the same sequence of draws.
  explicit Rng(uint64_t seed) : s_(seed) {}
  // Only the counter s_ is kept between calls; the mixing works on the copy z. The step is odd, so
  // the counter passes through all 2^64 values before it repeats.
  uint64_t next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1 and uses up one draw. n must not be 0, since the remainder would divide by
  // zero.
  uint32_t below(uint32_t n) { return uint32_t(next() % n); }

 private:
  uint64_t s_;
};

// flag and place make up a proxy's name. group must equal an entry of regionGroups() byte for
// byte, or the proxy lands in no regional group.
struct Region {
  const char* flag;
  const char* place;
  const char* group;
};

// Ten places share eight groups: Japan and the United States have two places each, so their groups
// get about twice as many proxies as the others.
inline const std::vector<Region>& regions() {
  static const std::vector<Region> r = {
      {"🇭🇰", "香港", "🇭🇰 香港节点"},   {"🇯🇵", "东京", "🇯🇵 日本节点"},
      {"🇯🇵", "大阪", "🇯🇵 日本节点"},   {"🇸🇬", "新加坡", "🇸🇬 狮城节点"},
      {"🇺🇸", "洛杉矶", "🇺🇸 美国节点"}, {"🇺🇸", "圣何塞", "🇺🇸 美国节点"},
      {"🇹🇼", "台北", "🇹🇼 台湾节点"},   {"🇰🇷", "首尔", "🇰🇷 韩国节点"},
      {"🇬🇧", "伦敦", "🇬🇧 英国节点"},   {"🇩🇪", "法兰克福", "🇩🇪 德国节点"},
  };
  return r;
}

// The order here is the order the groups are written in and the index into byGroup. Some of these
// names also stand as literals in generateProfile, in the fixed groups and the rule targets, and
// have to change with them.
inline const std::vector<std::string>& regionGroups() {
  static const std::vector<std::string> g = {"🇭🇰 香港节点", "🇯🇵 日本节点", "🇸🇬 狮城节点",
                                             "🇺🇸 美国节点", "🇹🇼 台湾节点", "🇰🇷 韩国节点",
                                             "🇬🇧 英国节点", "🇩🇪 德国节点"};
  return g;
}

// The tag is picked with below(3), so that bound has to follow the number of entries.
inline const char* const kTags[] = {"AlphaNet", "BetaLink", "Gamma-IX"};

// names[i] is exactly the name proxy i has in text, with its tag if it got one.
struct Profile {
  std::string text;
  std::vector<std::string> names;  // proxy names in order
};

// Takes one draw per digit, so a change of length shifts every value drawn afterwards.
inline std::string hex(Rng& rng, int n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; ++i) s += d[rng.below(16)];
  return s;
}

// Has the 8-4-4-4-12 shape only: the version and variant digits are random like the rest.
inline std::string uuid(Rng& rng) {
  return hex(rng, 8) + "-" + hex(rng, 4) + "-" + hex(rng, 4) + "-" + hex(rng, 4) + "-" +
         hex(rng, 12);
}

// Ports run from 10000 to 59999, and kind splits 20 equal chances 7:4:4:2:2:1, so about 35% are ss
// and 5% tuic. The name goes in unquoted, also inside flow mappings, so it must hold no comma,
// brace or other YAML syntax. i makes the server name unique.
inline void appendProxy(std::string& o, Rng& rng, const std::string& name, int i) {
  std::string server = "n" + std::to_string(i) + ".edge.example";
  std::string port = std::to_string(10000 + int(rng.below(50000)));
  uint32_t kind = rng.below(20);
  if (kind < 7) {  // shadowsocks, flow style
    o += "  - {name: " + name + ", type: ss, server: " + server + ", port: " + port +
         ", cipher: aes-256-gcm, password: " + hex(rng, 24) + ", udp: true}\n";
  } else if (kind < 11) {  // vmess over websocket, block style
    o += "  - name: " + name + "\n    type: vmess\n    server: " + server + "\n    port: " + port +
         "\n    uuid: " + uuid(rng) +
         "\n    alterId: 0\n    cipher: auto\n    udp: true\n    tls: true\n"
         "    skip-cert-verify: false\n    servername: " + server +
         "\n    network: ws\n    ws-opts:\n      path: /" + hex(rng, 6) +
         "\n      headers:\n        Host: " + server + "\n";
  } else if (kind < 15) {  // trojan
    o += "  - {name: " + name + ", type: trojan, server: " + server + ", port: " + port +
         ", password: " + uuid(rng) + ", udp: true, sni: " + server +
         ", skip-cert-verify: false}\n";
  } else if (kind < 17) {  // vless with reality
    o += "  - name: " + name + "\n    type: vless\n    server: " + server + "\n    port: " + port +
         "\n    uuid: " + uuid(rng) +
         "\n    network: tcp\n    tls: true\n    udp: true\n    flow: xtls-rprx-vision\n"
         "    servername: www.example.com\n    reality-opts:\n      public-key: " +
         hex(rng, 43) + "\n      short-id: " + hex(rng, 8) +
         "\n    client-fingerprint: chrome\n";
  } else if (kind < 19) {  // hysteria2
    o += "  - {name: " + name + ", type: hysteria2, server: " + server + ", port: " + port +
         ", password: " + hex(rng, 16) + ", sni: " + server +
         ", skip-cert-verify: false, up: 50 Mbps, down: 200 Mbps}\n";
  } else {  // tuic
    o += "  - {name: " + name + ", type: tuic, server: " + server + ", port: " + port +
         ", uuid: " + uuid(rng) + ", password: " + hex(rng, 12) +
         ", alpn: [h3], congestion-controller: bbr, udp-relay-mode: native}\n";
  }
}

// A profile of n proxies and about m rules (the last one MATCH). With tags,
// the profile starts with the tagged-download marker.
inline Profile generateProfile(int n, int m, bool tags = true, uint64_t seed = 20240601) {
  Rng rng(seed);
  Profile p;
  std::string& o = p.text;
  // An estimate to avoid regrowing the string: 1,000 proxies and 1,100 rules reserve 476,896
  // bytes. A longer text still fits, at the cost of a reallocation.
  o.reserve(size_t(n) * 420 + size_t(m) * 48 + 4096);
  if (tags) o += "# flag=tags\n";
  // Fixed text that takes no draws. Patterns such as '*.lan' need their quotes, because a plain
  // YAML value starting with an asterisk is read as an alias.
  o += "port: 7890\nsocks-port: 7891\nredir-port: 7892\nallow-lan: false\nmode: rule\n"
       "log-level: info\nipv6: false\nunified-delay: true\ntcp-concurrent: true\n"
       "external-controller: 0.0.0.0:9090\nexternal-ui: ui\nsecret: ''\n"
       "find-process-mode: strict\nglobal-client-fingerprint: chrome\n"
       "keep-alive-interval: 30\ngeodata-mode: true\ngeo-auto-update: false\n"
       "geox-url:\n  geoip: https://geo.example/geoip.dat\n  geosite: https://geo.example/geosite.dat\n"
       "  mmdb: https://geo.example/country.mmdb\n"
       "profile:\n  store-selected: false\n  store-fake-ip: true\n"
       "hosts:\n  router.lan: 192.168.1.1\n  time.lan: [192.168.1.2, 192.168.1.3]\n"
       "sniffer:\n  enable: false\n  sniff:\n    TLS:\n      ports: [443]\n"
       "tun:\n  enable: false\n  stack: mixed\n"
       "dns:\n  enable: true\n  ipv6: false\n  listen: 0.0.0.0:1053\n"
       "  enhanced-mode: fake-ip\n  fake-ip-range: 198.18.0.1/16\n"
       "  fake-ip-filter:\n    - '*.lan'\n    - '*.local'\n    - localhost.ptlogin2.example\n"
       "    - '+.stun.*.*'\n    - time.*.example\n"
       "  default-nameserver: [223.5.5.5, 119.29.29.29]\n"
       "  nameserver:\n    - https://223.5.5.5/dns-query\n    - https://doh.example.cn/dns-query\n"
       "  fallback:\n    - tls://203.0.113.53:853\n    - https://doh.example.org/dns-query\n"
       "  fallback-filter:\n    geoip: true\n    geoip-code: CN\n    ipcidr: [240.0.0.0/4]\n"
       "  nameserver-policy:\n    '+.corp.example': 10.0.0.53\n";

  // Proxies.
  const auto& regs = regions();
  // Counted per place, not per group: Tokyo and Osaka each start at 01 though they share a group.
  std::vector<int> counter(regs.size(), 0);
  // For each entry of regionGroups(), the indices into p.names of its proxies, in ascending order.
  std::vector<std::vector<int>> byGroup(regionGroups().size());
  o += "proxies:\n";
  // n must not be negative: the cast would make it huge and reserve would throw.
  p.names.reserve(size_t(n));
  for (int i = 0; i < n; ++i) {
    size_t r = rng.below(uint32_t(regs.size()));
    int num = ++counter[r];
    std::string digits = std::to_string(num);
    // Pads to two digits: 7 becomes 07, while 12 and 100 stay as they are. Place and number
    // together are unique, so names stay distinct even without their tags.
    if (digits.size() < 2) digits.insert(0, "0");
    std::string name = std::string(regs[r].flag) + " " + regs[r].place + " " + digits;
    // The first draw decides whether there is a tag; the second, taken only then, picks which.
    if (rng.below(3) == 0) name += std::string(" ") + kTags[rng.below(3)];
    appendProxy(o, rng, name, i);
    p.names.push_back(name);
    for (size_t g = 0; g < regionGroups().size(); ++g) {
      if (regionGroups()[g] == regs[r].group) byGroup[g].push_back(i);
    }
  }

  // Groups: the probe settings are written once and merged into the others.
  auto members = [&](const std::vector<std::string>& lead, const std::vector<int>* idx) {
    // Lists lead first, then every proxy when idx is null, or else only the proxies it points to.
    o += "    proxies:\n";
    for (const auto& l : lead) o += "      - " + l + "\n";
    if (!idx) {
      for (const auto& nm : p.names) o += "      - " + nm + "\n";
    } else {
      for (int k : *idx) o += "      - " + p.names[size_t(k)] + "\n";
    }
  };
  o += "proxy-groups:\n";
  std::vector<std::string> lead = {"♻️ 自动选择", "🔯 故障转移"};
  lead.insert(lead.end(), regionGroups().begin(), regionGroups().end());
  lead.push_back("DIRECT");
  o += "  - name: 🚀 节点选择\n    type: select\n";
  // With the two calls below, this writes the full proxy list three times. Adding its definition
  // and its regional group, each name appears five times: 250,000 mentions for 50,000 proxies.
  members(lead, nullptr);
  // This group has to come before those using *probe, since YAML wants an anchor defined ahead of
  // its aliases.
  o += "  - name: ♻️ 自动选择\n    type: url-test\n    <<: &probe\n"
       "      url: https://probe.example/generate_204\n      interval: 300\n"
       "      tolerance: 50\n      lazy: true\n";
  members({}, nullptr);
  o += "  - name: 🔯 故障转移\n    type: fallback\n    <<: *probe\n";
  members({}, nullptr);
  for (size_t g = 0; g < regionGroups().size(); ++g) {
    o += "  - name: " + regionGroups()[g] + "\n    type: url-test\n    <<: *probe\n";
    // A small n can leave regions without a proxy; n = 1 leaves seven of the eight groups empty.
    // Calling members would then write a proxies key with no value.
    if (byGroup[g].empty()) {
      o += "    proxies: [DIRECT]\n";
    } else {
      members({}, &byGroup[g]);
    }
  }
  // These can name regional groups freely, because all eight are written whatever n is.
  o += "  - name: 📺 流媒体\n    type: select\n    proxies: [🚀 节点选择, 🇭🇰 香港节点, 🇸🇬 狮城节点, "
       "🇺🇸 美国节点, 🇯🇵 日本节点]\n"
       "  - name: 🎯 全球直连\n    type: select\n    proxies: [DIRECT, 🚀 节点选择]\n"
       "  - name: 🛑 广告拦截\n    type: select\n    proxies: [REJECT, DIRECT]\n"
       "  - name: 🐟 漏网之鱼\n    type: select\n    proxies: [🚀 节点选择, 🎯 全球直连, ♻️ 自动选择]\n";

  // The name reject is what the RULE-SET rules below refer to.
  o += "rule-providers:\n  reject:\n    type: http\n    behavior: domain\n"
       "    url: https://rules.example/reject.txt\n    path: ./ruleset/reject.yaml\n"
       "    interval: 86400\n";

  // Rules of every kind, then the catch-all.
  static const char* targets[] = {"🚀 节点选择", "DIRECT", "🎯 全球直连", "🛑 广告拦截",
                                  "📺 流媒体",   "DIRECT", "REJECT",     "🇭🇰 香港节点"};
  o += "rules:\n";
  for (int i = 0; i < m - 1; ++i) {
    // The bound is the length of targets. DIRECT is listed twice, so it gets a quarter of the
    // rules on average.
    const char* t = targets[rng.below(8)];
    std::string d = "site" + std::to_string(i) + ".example";
    switch (i % 16) {
      case 0: case 1: case 2: case 3:
        o += "  - DOMAIN-SUFFIX," + d + "," + t + "\n"; break;
      case 4: o += "  - DOMAIN," + std::string("api.") + d + "," + t + "\n"; break;
      case 5: o += "  - DOMAIN-KEYWORD,kw" + std::to_string(i) + "," + t + "\n"; break;
      case 6: o += "  - DOMAIN-REGEX,^ad[0-9]+\\." + d + "$," + t + "\n"; break;
      case 7: o += "  - GEOSITE,category-" + std::to_string(i % 40) + "," + t + "\n"; break;
      case 8:
        o += "  - IP-CIDR,10." + std::to_string(i % 256) + "." + std::to_string((i / 256) % 256) +
             ".0/24," + t + ",no-resolve\n";
        break;
      // The remainder keeps the group within four digits, the most an IPv6 group may have.
      case 9: o += "  - IP-CIDR6,2001:db8:" + std::to_string(i % 9999) + "::/48," + t + "\n"; break;
      case 10: o += "  - SRC-IP-CIDR,192.168." + std::to_string(i % 256) + ".0/24," + t + "\n"; break;
      // Stays between 1000 and 60999, inside the valid port range.
      case 11: o += "  - DST-PORT," + std::to_string(1000 + i % 60000) + "," + t + "\n"; break;
      case 12: o += "  - SRC-PORT," + std::to_string(1000 + i % 60000) + "," + t + "\n"; break;
      case 13: o += "  - PROCESS-NAME,app" + std::to_string(i) + ".exe," + t + "\n"; break;
      case 14: o += "  - GEOIP,CN," + std::string(t) + "\n"; break;
      default:
        // Splits the last slot evenly: i = 15 and 47 give RULE-SET, i = 31 and 63 give AND.
        if (i % 32 == 15) {
          o += "  - RULE-SET,reject," + std::string(t) + "\n";
        } else {
          o += "  - AND,((DOMAIN-SUFFIX," + d + "),(NETWORK,UDP))," + t + "\n";
        }
    }
  }
  // Written even when m is 1 or less. Rules are tried in order, so a catch-all placed earlier
  // would hide those after it.
  o += "  - MATCH,🐟 漏网之鱼\n";
  return p;
}

// The custom rules of the "every option on" case: front and back rules of
// several types, direct ones that feed the DNS steps, and targets naming a
// node without its operator tag.
inline std::vector<Rule> customRules(const Profile& p, int n = 20) {
  std::vector<Rule> rules;
  for (int i = 0; i < n; ++i) {
    Rule r;
    static const char* types[] = {"DOMAIN-SUFFIX", "DOMAIN", "DOMAIN-KEYWORD", "IP-CIDR",
                                  "PROCESS-NAME"};
    // The payload switch uses the same i % 5, so the table and its cases must keep the same order.
    // Targets cycle by 4, so 20 rules pair each type with each target case once.
    r.Type = types[i % 5];
    switch (i % 5) {
      case 0: r.Payload = "custom" + std::to_string(i) + ".example"; break;
      case 1: r.Payload = "www.custom" + std::to_string(i) + ".example"; break;
      case 2: r.Payload = "kw" + std::to_string(i); break;
      // i is an address octet here, so it has to stay below 256.
      case 3: r.Payload = "172.16." + std::to_string(i) + ".0/24"; break;
      default: r.Payload = "tool" + std::to_string(i); break;
    }
    switch (i % 4) {
      case 0: case 1: r.Target = "DIRECT"; break;
      case 2: r.Target = "🚀 节点选择"; break;
      // Takes the name as stored, including any tag. The check for an empty list also avoids a
      // remainder by zero.
      default: r.Target = p.names.empty() ? "REJECT" : p.names[size_t(i) % p.names.size()];
    }
    // Rules 0, 3, 6 and so on go in front: 7 of the default 20.
    r.Front = i % 3 == 0;
    rules.push_back(r);
  }
  return rules;
}

// Landing nodes: relays named exactly and one by a tagged name the stripped
// profile no longer has; positions top, after a node, and end.
inline std::vector<Landing> landingNodes(const Profile& p, int n = 5) {
  std::vector<Landing> out;
  for (int i = 0; i < n; ++i) {
    Landing l;
    l.Name = "🏠 落地 " + std::to_string(i + 1);
    l.RawYAML = "type: ss\nserver: 198.51.100." + std::to_string(10 + i) +
                "\nport: 8388\ncipher: aes-256-gcm\npassword: landing-" + std::to_string(i) +
                "\nudp: true\n";
    // Without proxies, Relay, Position and After keep their defaults.
    if (!p.names.empty()) {
      // The prime multiplier spreads the picks over the list: with 1,000 proxies, i = 0 to 4
      // choose 0, 919, 838, 757 and 676.
      const std::string& relay = p.names[size_t(i * 7919) % p.names.size()];
      // The suffix is added even if the name already has a tag, so the result matches no entry of
      // names.
      l.Relay = i == 3 ? relay + " AlphaNet" : relay;
      static const char* pos[] = {"top", "after", "", "after", "end"};
      l.Position = pos[i % 5];
      // After is set only for this position. With 1,000 proxies, i = 1 and 3 follow proxies 729
      // and 187.
      if (l.Position == "after") l.After = p.names[size_t(i * 104729) % p.names.size()];
    }
    out.push_back(l);
  }
  return out;
}

}  // namespace zol::patch::bench
