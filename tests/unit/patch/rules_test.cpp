// Custom rules in the rule list, the rule evaluator and tolerant targets.
#include <gtest/gtest.h>

#include "patch/patch.h"
#include "patch/steps.h"

namespace zol::patch {
namespace {

using Names = std::vector<std::string>;

Node Y(std::string_view text) {
  auto r = decodeYAML(text);
  if (!r) {
    ADD_FAILURE() << "fixture does not parse: " << r.error().message();
    return Node();
  }
  return *r;
}

// The final flag of a Rule picks its side: true puts it above the subscription's rules, false
// below them but ahead of the catch-all.
Rule front(std::string t, std::string p, std::string target) { return {t, p, target, true}; }
Rule back(std::string t, std::string p, std::string target) { return {t, p, target, false}; }

TEST(InjectRules, Placement) {
  struct Case {
    const char* name;
    const char* rules;  // the subscription's "rules" value
    std::vector<Rule> custom;
    Names want;
  };
  // A catch-all is the first line that reads MATCH and a comma, in any letter case and after
  // leading blanks; the line itself keeps its spelling. A bare MATCH doesn't count, so there
  // K,k,DIRECT ends up behind it. Front and back are told apart by the flag, not by their order in
  // the custom list. A rule with an empty type, value or target is skipped, but one that repeats a
  // subscription line is still added.
  const Case cases[] = {
      {"front, subscription, back, catch-all", "['A,a,DIRECT', 'B,b,DIRECT', 'MATCH,Proxy']",
       {front("F", "f", "DIRECT"), back("K", "k", "DIRECT")},
       {"F,f,DIRECT", "A,a,DIRECT", "B,b,DIRECT", "K,k,DIRECT", "MATCH,Proxy"}},
      {"no catch-all: back rules last", "['A,a,DIRECT', 'MATCH']",
       {back("K", "k", "DIRECT"), front("F", "f", "DIRECT")},
       {"F,f,DIRECT", "A,a,DIRECT", "MATCH", "K,k,DIRECT"}},
      {"lower-case catch-all after blanks", "['A,a,DIRECT', \" \\tmatch,Proxy\", 'Z,z,DIRECT']",
       {back("K", "k", "DIRECT")},
       {"A,a,DIRECT", "K,k,DIRECT", " \tmatch,Proxy", "Z,z,DIRECT"}},
      {"first catch-all counts", "['MATCH,A', 'MATCH,B']", {back("K", "k", "DIRECT")},
       {"K,k,DIRECT", "MATCH,A", "MATCH,B"}},
      {"not a list becomes the custom lines", "{a: b}", {back("K", "k", "DIRECT")}, {"K,k,DIRECT"}},
      {"missing list", "~", {front("F", "f", "DIRECT")}, {"F,f,DIRECT"}},
      {"non-text entries as text, empties dropped", "[1, '', ~, [x], 'MATCH,P']",
       {back("K", "k", "DIRECT")}, {"1", "K,k,DIRECT", "MATCH,P"}},
      {"incomplete rules skipped, duplicates kept", "['A,a,DIRECT']",
       {back("", "k", "DIRECT"), back("K", "", "DIRECT"), back("K", "k", ""),
        back("A", "a", "DIRECT")},
       {"A,a,DIRECT", "A,a,DIRECT"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node root = Y(std::string("proxies: []\nrules: ") + c.rules);
    injectRules(root, c.custom);
    EXPECT_EQ(toStrings(field(root, "rules")), c.want);
  }
}

TEST(InjectRules, NoCustomRulesLeavesRulesAlone) {
  // With custom rules this mapping would be replaced by a list. Without any, even a malformed
  // value has to survive.
  Node root = Y("proxies: []\nrules: {a: b}");
  Node before = root;
  injectRules(root, {});
  EXPECT_EQ(root, before);
}

TEST(InjectRules, TargetsResolveToNodes) {
  // The group 香港 shares its text with the start of two node names, so the test can tell whether
  // groups are looked up before loose matching starts.
  Node root = Y(R"(
proxies:
  - {name: 🇭🇰 香港 01 AlphaNet}
  - {name: 🇯🇵 东京 02 AlphaNet}
  - {name: 🇯🇵 东京 02 BetaLink}
  - {name: 香港 Relay}
proxy-groups:
  - {name: 香港, type: select}
rules: ['MATCH,DIRECT']
)");
  // The rules are passed with the front rule in fifth place, but it leads the result. The others
  // keep their given order between it and the MATCH line.
  injectRules(root, {back("DOMAIN", "a", "🇭🇰 香港 01"),         // tag left out: one node
                     back("DOMAIN", "b", "🇯🇵 东京 02"),         // two nodes: kept as stored
                     back("DOMAIN", "c", "香港"),                // a group name: untouched
                     back("DOMAIN", "d", "direct"),              // core's own names pass through
                     front("DOMAIN", "e", "  🇭🇰 香港 01  ALPHANET"),  // loose spelling
                     back("DOMAIN", "f", "🇯🇵 东京 02 BetaLink")});
  EXPECT_EQ(toStrings(field(root, "rules")),
            (Names{"DOMAIN,e,🇭🇰 香港 01 AlphaNet", "DOMAIN,a,🇭🇰 香港 01 AlphaNet",
                   "DOMAIN,b,🇯🇵 东京 02", "DOMAIN,c,香港", "DOMAIN,d,direct",
                   "DOMAIN,f,🇯🇵 东京 02 BetaLink", "MATCH,DIRECT"}));
}

// The cached matcher answers exactly as ResolveName does.
TEST(NameMatcher, AgreesWithResolveName) {
  // Names picked to collide under loose matching: an exact repeat, two spellings of Hong Kong 01,
  // and pairs that differ only by a trailing word.
  const Names names = {"🇭🇰 香港 01 AlphaNet", "🇭🇰 香港 02",      "🇯🇵 东京 03 AlphaNet",
                       "🇯🇵 东京 03 BetaLink", "Hong Kong 01",     "hong-kong 01",
                       "剩余流量 100 GB",      "🇺🇸 US 04",        "🇺🇸 US 04 AlphaNet",
                       "dup",                  "dup",              "X Y",
                       "a+b",                  "🇫🇷 巴黎 01 Éclair", "HK 01 HKT",
                       "🇩🇪 柏林"};
  // Asks for exact names, names with a word missing or added, other letter case, blanks, and names
  // that fit nothing.
  const char* wanted[] = {"🇭🇰 香港 01 AlphaNet", "🇭🇰 香港 01", "香港 01", "香港 02 BetaLink",
                          "🇯🇵 东京 03",          "东京 03",     "hong kong 01", "HONG-KONG 01",
                          "剩余流量 100 GB",      "剩余流量",    "us 04",        "US 04 AlphaNet",
                          "dup",                  "DUP",         "",             "  ",
                          "x y",                  "nothing",     "🇭🇰",
                          "A B",                  "巴黎 01",     "🇫🇷 巴黎 01",  "巴黎 01 éclair",
                          "hk 01 hkt",            "HK 01",       "柏林",         "🇩🇪 柏林 Gamma",
                          "DIRECT",               "direct"};
  // One matcher answers all the lookups, so a cached answer that leaked into a later one would
  // show up. No expected values are listed because ResolveName is the reference: a change to its
  // matching has to be made in NameMatcher too.
  NameMatcher m(names);
  for (const char* w : wanted) EXPECT_EQ(m.resolve(w), ResolveName(w, names)) << w;
  // The braces matter: with Names() in their place this line would declare a function instead of a
  // matcher.
  NameMatcher none(Names{});
  EXPECT_EQ(none.resolve("a"), "");
}

TEST(RuleTarget, DomainRulesOnly) {
  struct Case {
    const char* name;
    const char* rules;
    const char* domain;
    const char* want;
  };
  // Targets come back in upper case, so Proxy gives PROXY. A suffix matches the domain itself or
  // whole labels: badexample.com ends in example.com but has no dot before it, so it doesn't
  // match. A leading dot in the rule is ignored. In the row of other kinds, the skipped rules all
  // carry REJECT, so a wrong hit would show, and the last rule has its parts trimmed and its
  // fourth part ignored. An empty result means that no domain rule matched.
  const Case cases[] = {
      {"suffix with dot, mixed case", "['DOMAIN-SUFFIX,.Example.COM,direct']", "Sub.EXAMPLE.com",
       "DIRECT"},
      {"suffix equals domain", "['DOMAIN-SUFFIX,example.com,Proxy']", "example.com", "PROXY"},
      {"suffix glued to a label", "['DOMAIN-SUFFIX,example.com,DIRECT']", "badexample.com", ""},
      {"domain exact only", "['DOMAIN,example.com,DIRECT']", "a.example.com", ""},
      {"keyword passed over", "['DOMAIN-KEYWORD,example,REJECT', 'DOMAIN,a.example.com,DIRECT']",
       "a.example.com", "DIRECT"},
      {"other kinds passed over",
       "['DOMAIN-REGEX,.*,REJECT', 'GEOSITE,cn,REJECT', 'MATCH,REJECT', 'IP-CIDR,1.0.0.0/8,REJECT', "
       "'RULE-SET,x,REJECT', ' domain-suffix , example.com ,  Direct , no-resolve']",
       "www.example.com", "DIRECT"},
      {"first match wins", "['DOMAIN-SUFFIX,com,Proxy', 'DOMAIN,example.com,DIRECT']",
       "example.com", "PROXY"},
      {"two parts skipped", "['DOMAIN,example.com', 'DOMAIN,example.com,G']", "example.com", "G"},
      {"not a list", "{a: b}", "example.com", ""},
      {"non-text entries", "[1, [a], {b: c}, 'DOMAIN,example.com,G']", "example.com", "G"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node root = Y(std::string("rules: ") + c.rules);
    EXPECT_EQ(ruleTarget(root, c.domain), c.want);
  }
}

TEST(RuleTypes, Valid) {
  // Runs over the exported list itself, so a type added there without being accepted by
  // ValidRuleType fails here.
  for (auto t : ruleTypes) EXPECT_TRUE(ValidRuleType(t)) << t;
  for (auto t : {"domain-suffix", "Geoip", "process-name"}) EXPECT_TRUE(ValidRuleType(t)) << t;
  // Letter case is forgiven but blanks are not: "DOMAIN " is refused here, although ruleTarget
  // trims the parts of a rule line. MATCH and RULE-SET can stand in a subscription's rules but are
  // no valid types for this check.
  for (auto t : {"", "MATCH", "RULE-SET", "AND", "DOMAIN ", "IP-ASN", "PROCESS-PATH"}) {
    EXPECT_FALSE(ValidRuleType(t)) << t;
  }
}

}  // namespace
}  // namespace zol::patch
