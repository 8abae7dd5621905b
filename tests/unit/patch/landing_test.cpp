// Landing nodes: parsing, injection behind relays, placement in groups.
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

// Ends with a line break so that tests can append further keys, such as a name line, and still
// have valid YAML.
const char* const kSS = "type: ss\nserver: 198.51.100.1\nport: 8388\ncipher: aes-256-gcm\npassword: p\n";

// The YAML comes last here because most tests keep the default, but it is the second field of
// Landing. The initialiser reorders the arguments, and since all five are strings a mix-up would
// still compile.
Landing landing(std::string name, std::string relay = "", std::string pos = "",
                std::string after = "", std::string yaml = kSS) {
  return Landing{std::move(name), std::move(yaml), std::move(relay), std::move(pos), std::move(after)};
}

TEST(ParseLanding, Checks) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* err;  // "" = accepted; trailing ':' = prefix
  };
  // The keys are checked in the order type, server, port, and dialer-proxy comes after them. So
  // {port: 1} reports the type although the server is missing too, and a missing server is
  // reported ahead of a forbidden dialer-proxy. For dialer-proxy the mere presence of the key
  // counts, so a null value is refused. A port just needs some text here, which is why 0 passes
  // and a mapping doesn't.
  const Case cases[] = {
      {"flow mapping", "{type: ss, server: s, port: 1}", ""},
      {"port 0 is text enough", "{type: ss, server: s, port: 0}", ""},
      {"two proxies", "- {type: ss, server: a, port: 1}\n- {type: ss, server: b, port: 2}\n",
       "landing yaml must be a single proxy mapping (type / server / port …)"},
      {"empty", "", "landing yaml must be a single proxy mapping (type / server / port …)"},
      {"scalar", "ss://abc", "landing yaml must be a single proxy mapping (type / server / port …)"},
      {"no port", "{type: ss, server: s}", "landing yaml is missing \"port\""},
      {"empty server", "{type: ss, server: '', port: 1}", "landing yaml is missing \"server\""},
      {"type first", "{port: 1}", "landing yaml is missing \"type\""},
      {"mapping port", "{type: ss, server: s, port: {a: 1}}", "landing yaml is missing \"port\""},
      {"null dialer-proxy", "{type: ss, server: s, port: 1, dialer-proxy: ~}",
       "landing yaml must not contain dialer-proxy (use --relay)"},
      {"missing key before dialer-proxy", "{type: ss, port: 1, dialer-proxy: x}",
       "landing yaml is missing \"server\""},
      {"broken", "{type: ss", "landing yaml:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseLanding(c.yaml);
    std::string want = c.err;
    if (want.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else if (want.back() == ':') {
      ASSERT_FALSE(r);
      // What follows the colon is the parser's own wording, so the test fixes only the part before
      // it.
      EXPECT_TRUE(r.error().message().starts_with(want + " ")) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), want);
    }
  }
  // A name inside the YAML is dropped from the result. The landing's own name is what ends up in
  // the proxy entry, so a leftover name would compete with it.
  auto m = ParseLanding("name: mine\ntype: trojan\nserver: s\nport: 443\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->get("name"), nullptr);
  EXPECT_EQ(*m, Y("{type: trojan, server: s, port: 443}"));
}

TEST(ParseLanding, ProtocolAndPosition) {
  // The protocol is reported only for YAML that would be accepted as a landing: without a port the
  // answer is empty although the type is readable.
  EXPECT_EQ(LandingProtocol("{type: vless, server: s, port: 1}"), "vless");
  EXPECT_EQ(LandingProtocol("{type: vless, server: s}"), "");
  EXPECT_EQ(LandingProtocol("{{"), "");
  // Positions are compared exactly, with no trimming or case folding. The empty string is valid
  // and places a landing like "end" does.
  for (auto p : {"", "end", "top", "after"}) EXPECT_TRUE(ValidPosition(p)) << p;
  for (auto p : {"Top", "bottom", " end", "before"}) EXPECT_FALSE(ValidPosition(p)) << p;
}

TEST(InjectLanding, AddsBehindRelays) {
  // The two 东京 02 nodes differ only in their last word, which makes the short form ambiguous,
  // while 香港 01 fits a single node.
  Node root = Y(R"(
proxies:
  - {name: 🇭🇰 香港 01 AlphaNet, type: ss}
  - {name: 🇯🇵 东京 02 AlphaNet, type: ss}
  - {name: 🇯🇵 东京 02 BetaLink, type: ss}
  - {name: Taken, type: ss}
proxy-groups:
  - {name: GroupName, type: select}
)");
  // Taken before the call, because injectLanding appends landings to the same proxies list. The
  // names then stand for subscription nodes alone.
  Names nodes = proxyNames(root);
  std::vector<Landing> ls = {
      landing("A", "🇭🇰 香港 01"),                 // tag left out: one node
      landing("B", "🇯🇵 东京 02"),                 // ambiguous: direct
      landing("C", "nowhere"),                     // no match: direct
      landing("A", "", "", "", "{type: x, server: y, port: 2}"),  // same name again: skipped
      landing("Taken"),                            // a subscription node's name: skipped
      landing(""),                                 // no name: skipped
      landing("Bad", "", "", "", "{type: ss}"),    // no longer parses: skipped
      landing("GroupName", "Taken"),               // groups are not consulted
  };
  // Returns the names really added, in landing order. The skipped records leave no gap: four
  // subscription nodes plus four landings make the eight entries checked next.
  EXPECT_EQ(injectLanding(root, nodes, ls), (Names{"A", "B", "C", "GroupName"}));
  const Seq& proxies = field(root, "proxies").items();
  ASSERT_EQ(proxies.size(), 8u);
  // The short relay name is written out as the node's full name. The order of the keys in the
  // expected YAML doesn't matter, since mappings compare without regard to it.
  EXPECT_EQ(proxies[4], Y(std::string(kSS) + "name: A\ndialer-proxy: 🇭🇰 香港 01 AlphaNet\n"));
  // A relay that fits several nodes or none leaves no dialer-proxy key at all, instead of a name
  // that points nowhere.
  EXPECT_EQ(proxies[5], Y(std::string(kSS) + "name: B\n"));
  EXPECT_EQ(proxies[6], Y(std::string(kSS) + "name: C\n"));
  EXPECT_EQ(field(proxies[7], "dialer-proxy"), Node("Taken"));
}

TEST(InjectLanding, NoLandingsNoChange) {
  // The malformed proxies value shows that without landings the document isn't touched, not even
  // to turn that value into a list.
  Node root = Y("proxies: {not: a list}");
  Node before = root;
  EXPECT_TRUE(injectLanding(root, {}, {}).empty());
  EXPECT_EQ(root, before);
  // With landings, a proxies value that is no list starts a new one.
  EXPECT_EQ(injectLanding(root, {}, {landing("L")}), Names{"L"});
  EXPECT_EQ(field(root, "proxies").items().size(), 1u);
}

TEST(PlaceLanding, Positions) {
  const Names nodes = {"n1", "n2", "🇭🇰 香港 03 AlphaNet", "dup"};
  // Holds node names only. The G in the cases below is missing from it and so counts as a group,
  // which can't serve as an anchor.
  NameSet nodeSet(nodes.begin(), nodes.end());
  // The placed landings are given in landing order, which decides the order of landings that share
  // a spot, whatever their order in members.
  struct Case {
    const char* name;
    Names members;
    std::vector<Landing> placed;
    bool main;
    Names want;
  };
  // Landings are lifted out of the list and put back by position: top goes first in the main list
  // and last elsewhere, after goes behind the last occurrence of its anchor, the rest go to the
  // end. In the final case n1, E, n2, T, A shrinks to n1, n2; T goes in front, A behind n1 and E
  // at the end, giving T, n1, A, n2, E. A landing whose name isn't among the members is not added.
  const Case cases[] = {
      {"top in the main list", {"G", "n1", "T", "n2"}, {landing("T", "", "top")}, true,
       {"T", "G", "n1", "n2"}},
      {"top elsewhere goes last", {"T", "n1", "n2"}, {landing("T", "", "top")}, false,
       {"n1", "n2", "T"}},
      {"after an anchor", {"n1", "n2", "A1", "G"}, {landing("A1", "", "after", "n1")}, false,
       {"n1", "A1", "n2", "G"}},
      {"two after one node keep landing order", {"B", "A", "n1", "n2"},
       {landing("A", "", "after", "n2"), landing("B", "", "after", "n2")}, true,
       {"n1", "n2", "A", "B"}},
      {"anchor missing from this list", {"n2", "A"}, {landing("A", "", "after", "n1")}, true,
       {"n2", "A"}},
      {"anchor matched loosely", {"🇭🇰 香港 03 AlphaNet", "A", "n1"},
       {landing("A", "", "after", "香港 03")}, true, {"🇭🇰 香港 03 AlphaNet", "A", "n1"}},
      {"a group is no anchor", {"G", "n1", "A"}, {landing("A", "", "after", "G")}, true,
       {"G", "n1", "A"}},
      {"empty after goes last", {"A", "n1"}, {landing("A", "", "after", "")}, true, {"n1", "A"}},
      {"end and empty position", {"E", "X", "n1"}, {landing("E", "", "end"), landing("X")}, true,
       {"n1", "E", "X"}},
      {"repeated anchor: the later position", {"dup", "n1", "dup", "A"},
       {landing("A", "", "after", "dup")}, true, {"dup", "n1", "dup", "A"}},
      {"no landing name in the list", {"n2", "n1"}, {landing("Z", "", "top")}, true, {"n2", "n1"}},
      {"all runs together", {"n1", "E", "n2", "T", "A"},
       {landing("E"), landing("T", "", "top"), landing("A", "", "after", "n1")}, true,
       {"T", "n1", "A", "n2", "E"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pointers refer to elements of c.placed, which stays unchanged and outlives the call.
    std::vector<const Landing*> placed;
    for (const auto& l : c.placed) placed.push_back(&l);
    EXPECT_EQ(placeLanding(c.members, nodeSet, placed, c.main), c.want);
  }
}

TEST(PlaceLanding, ThroughTheGroupStep) {
  Node root = Y(R"(
proxies: [{name: n1}, {name: n2}, {name: n3}]
proxy-groups:
  - {name: Main, type: select, proxies: [n1, n2, n3]}
  - {name: Region, type: select, proxies: [n2, n3]}
  - {name: Other, type: select, proxies: [n3]}
)");
  // Two records share the name A but ask for different places. A single A may come out, placed
  // behind n2 as the first record says.
  std::vector<Landing> ls = {landing("A", "", "after", "n2"), landing("A", "", "top"),
                             landing("T", "", "top")};
  Built r = inject(root, ls);
  EXPECT_EQ(r.LandingNames, (Names{"A", "T"}));
  EXPECT_EQ(r.Options, (Names{"T", "n1", "n2", "A", "n3"})) << "the first record of a name wins";
  EXPECT_EQ(r.Groups[1].Proxies, (Names{"n2", "A", "n3", "T"}));
  // This group has no n2, so A loses its anchor and goes to the end, ahead of T because it comes
  // earlier among the landings. T asked for the top but this isn't the main group.
  EXPECT_EQ(r.Groups[2].Proxies, (Names{"n3", "A", "T"}));
}

}  // namespace
}  // namespace zol::patch
