// The main group and the group summary.
#include <gtest/gtest.h>

#include "patch/patch.h"
#include "patch/steps.h"

namespace zol::patch {
namespace {

using Names = std::vector<std::string>;

// Reports a broken fixture with ADD_FAILURE because the fatal ASSERT macros can't be used in a
// function that returns a value. The test carries on with a null node.
Node Y(std::string_view text) {
  auto r = decodeYAML(text);
  if (!r) {
    ADD_FAILURE() << "fixture does not parse: " << r.error().message();
    return Node();
  }
  return *r;
}

// Reads the member list from the document itself, so a test can check what inject wrote into the
// tree apart from the summary it returned. An index past the last group throws through at().
Names members(const Node& root, size_t group) {
  return toStrings(field(field(root, "proxy-groups").items().at(group), "proxies"));
}

// The names come back in document order with repeats kept, so a occurs twice, and the number 7
// becomes "7". Text items, lists and mappings with a missing, empty or null name are passed over.
TEST(ProxyNames, SkipsWhatIsNoNamedMapping) {
  EXPECT_EQ(proxyNames(Y("proxies: [{name: a}, x, {name: ''}, {type: ss}, {name: 7}, {name: a}, [b], {name: ~}]")),
            (Names{"a", "7", "a"}));
  EXPECT_TRUE(proxyNames(Y("proxies: {name: a}")).empty());
  EXPECT_TRUE(proxyNames(Y("other: 1")).empty());
}

// Ten nodes are enough to tell document order from text order, where n10 would come before n2.
const char* const kTen = R"(
proxies:
  - {name: n1}
  - {name: n2}
  - {name: n3}
  - {name: n4}
  - {name: n5}
  - {name: n6}
  - {name: n7}
  - {name: n8}
  - {name: n9}
  - {name: n10}
)";

TEST(Inject, NoGroupsOffersEverythingThroughGlobal) {
  Node root = Y("proxies: [{name: a}, {name: b}]");
  // The fields in order are name, YAML, relay, position and the anchor used by the "after"
  // position.
  std::vector<Landing> landings = {{"L", "type: ss\nserver: s\nport: 1\n", "", "", ""}};
  Built r = inject(root, landings);
  EXPECT_EQ(r.MainGroup, "GLOBAL");
  EXPECT_EQ(r.Options, (Names{"a", "b", "L"}));
  // Nodes holds the subscription's own names; the landing shows up in Options and LandingNames
  // instead.
  EXPECT_EQ(r.Nodes, (Names{"a", "b"}));
  EXPECT_EQ(r.LandingNames, Names{"L"});
  EXPECT_TRUE(r.Groups.empty());
  EXPECT_EQ(root.get("proxy-groups"), nullptr) << "no group is created";
}

TEST(Inject, MainGroupGainsEveryNodeOthersOnlyLandings) {
  Node root = Y(std::string(kTen) + R"(
proxy-groups:
  - {name: Main, type: select, proxies: [n7, Auto, n3]}
  - {name: Auto, type: url-test, proxies: [n1, n2], url: http://probe.example, interval: 300}
  - {name: Region, type: select, proxies: [n1, n2]}
)");
  // L1 has no position and L2 asks for the top, so the two land at opposite ends of the main list.
  std::vector<Landing> landings = {{"L1", "type: ss\nserver: s\nport: 1\n", "", "", ""},
                                   {"L2", "type: ss\nserver: s\nport: 2\n", "", "top", ""}};
  Built r = inject(root, landings);
  EXPECT_EQ(r.MainGroup, "Main");
  // L2 leads because of its position. Then come the group's existing members in their own order,
  // n7, Auto, n3, then the nodes it lacked in profile order, n1, n2, n4 and onwards, and L1 closes
  // the list.
  Names want = {"L2", "n7", "Auto", "n3", "n1", "n2", "n4", "n5", "n6", "n8", "n9", "n10", "L1"};
  EXPECT_EQ(r.Options, want);
  EXPECT_EQ(members(root, 0), want);
  EXPECT_EQ(members(root, 1), (Names{"n1", "n2"})) << "url-test groups are left alone";
  EXPECT_EQ(members(root, 2), (Names{"n1", "n2", "L1", "L2"})) << "top only in the main list";
  ASSERT_EQ(r.Groups.size(), 3u);
  EXPECT_EQ(r.Groups[0].Name, "Main");
  EXPECT_EQ(r.Groups[0].Proxies, want);
  EXPECT_EQ(r.Groups[1].Type, "url-test");
  EXPECT_EQ(r.Groups[1].Proxies, (Names{"n1", "n2"}));
  EXPECT_EQ(r.Groups[2].Proxies, (Names{"n1", "n2", "L1", "L2"}));
  // Rewriting member lists must not disturb a group's other keys.
  EXPECT_EQ(field(root.get("proxy-groups")->items()[1], "interval"), Node(300));
}

TEST(Inject, GroupShapes) {
  // The after lists are matched to groups by index. A case may give fewer lists than there are
  // groups, and the rest go unchecked.
  struct Case {
    const char* name;
    const char* groups;
    const char* main;
    Names options;
    std::vector<std::pair<std::string, std::string>> listed;  // name, type
    std::vector<Names> after;                                 // members per group afterwards
  };
  // The first group whose type is exactly "select" is the main one. If it has no name, MainGroup
  // reports GLOBAL, yet the group still gains the missing nodes: [b] becomes b, a. With no such
  // group, Options falls back to the full node list. A group without a type is summarised as
  // select but neither becomes main nor gains nodes.
  const Case cases[] = {
      {"nameless select group is main but not listed",
       "[{type: select, proxies: [b]}, {name: S2, type: select, proxies: [a]}]", "GLOBAL",
       {"b", "a"}, {{"S2", "select"}}, {{"b", "a"}, {"a"}}},
      {"capital Select is no select group",
       "[{name: Cap, type: Select, proxies: [a]}]", "GLOBAL", {"a", "b", "a"},
       {{"Cap", "Select"}}, {{"a"}}},
      {"empty type is listed as select but gains nothing",
       "[{name: E, proxies: [a]}, {name: S, type: select}]", "S", {"a", "b"},
       {{"E", "select"}, {"S", "select"}}, {{"a"}, {"a", "b"}}},
      {"use-only main group gains a list",
       "[{name: P, type: select, use: [prov]}]", "P", {"a", "b"}, {{"P", "select"}}, {{"a", "b"}}},
      {"numbers come back as text, empties dropped",
       "[{name: 5, type: select, proxies: [7, '', ~, b]}]", "5", {"7", "b", "a"},
       {{"5", "select"}}, {{"7", "b", "a"}}},
      {"non-mapping groups skipped", "[1, x, [a], {name: S, type: select, proxies: [a]}]", "S",
       {"a", "b"}, {{"S", "select"}}, {}},
      {"groups not a list", "{name: S, type: select}", "GLOBAL", {"a", "b", "a"}, {}, {}},
      {"names already present are not repeated",
       "[{name: S, type: select, proxies: [b, a, b]}]", "S", {"b", "a", "b"}, {{"S", "select"}},
       {{"b", "a", "b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The proxy name a is repeated on purpose. Filling a group adds it once, giving a, b, while
    // the GLOBAL fallback lists the nodes as they stand, giving a, b, a.
    Node root = Y(std::string("proxies: [{name: a}, {name: b}, {name: a}]\nproxy-groups: ") + c.groups);
    Built r = inject(root, {});
    EXPECT_EQ(r.MainGroup, c.main);
    EXPECT_EQ(r.Options, c.options);
    // The sizes must agree before the loop indexes r.Groups by the expected list.
    ASSERT_EQ(r.Groups.size(), c.listed.size());
    for (size_t i = 0; i < c.listed.size(); ++i) {
      EXPECT_EQ(r.Groups[i].Name, c.listed[i].first);
      EXPECT_EQ(r.Groups[i].Type, c.listed[i].second);
    }
    for (size_t i = 0; i < c.after.size(); ++i) EXPECT_EQ(members(root, i), c.after[i]) << i;
  }
}

TEST(Inject, RewrittenListIsText) {
  Node root = Y("proxies: [{name: 1}, {name: x}]\nproxy-groups: [{name: G, type: select, proxies: [1]}]");
  inject(root, {});
  // The quotes in the expected YAML matter: Node equality tells the text "1" from the number 1, so
  // this fails if the member were still a number.
  EXPECT_EQ(field(field(root, "proxy-groups").items()[0], "proxies"), Y("['1', x]"));
}

// Fallback is preferred to Auto even when it comes later. Case counts: in the third row the
// lower-case fallback is not recognised and the first option comes back. An empty list gives an
// empty string.
TEST(AutoName, Choice) {
  EXPECT_EQ(AutoName({"a", "Auto", "Fallback"}), "Fallback");
  EXPECT_EQ(AutoName({"a", "Auto"}), "Auto");
  EXPECT_EQ(AutoName({"auto", "fallback", "b"}), "auto");
  EXPECT_EQ(AutoName({"x"}), "x");
  EXPECT_EQ(AutoName({}), "");
}

}  // namespace
}  // namespace zol::patch
