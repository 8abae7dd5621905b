/*
 * Tests the map from node name to server and port that InspectWith fills in when its fourth
 * argument is true. Each profile is YAML text that goes, with optional landings and the strip
 * flag, through the Endpoints wrapper, and the tests mostly compare the whole resulting map, so an
 * unexpected extra entry fails too. They fix which proxies are left out, which entry wins when
 * names repeat, how stripping operator tags changes the keys, and which error comes back when the
 * profile has no usable proxies list.
 */
#include <gtest/gtest.h>

#include "patch/node.h"
#include "patch/patch.h"

namespace zol::patch {
namespace {

using Map = std::map<std::string, Endpoint>;

// The endpoints an inspection asked for them reports.
zol::Result<Map> Endpoints(std::string_view profile, const std::vector<Landing>& landings, bool strip) {
  // The last argument asks for endpoints. A failed inspection hands its error on unchanged, which
  // lets the tests compare message texts.
  auto b = InspectWith(profile, landings, strip, true);
  if (!b) return fail(b.error());
  return b->Endpoints;
}

// Sets just the name and the YAML. The other Landing fields keep their defaults, so neither a
// relay nor a position plays a part in these tests.
patch::Landing landing(std::string name, std::string yaml) {
  patch::Landing l;
  l.Name = std::move(name);
  l.RawYAML = std::move(yaml);
  return l;
}

// One proxy per row: which ones have an endpoint and what it is.
TEST(Endpoints, ProxyEntries) {
  // The want field is read only when present is true; rows for left-out proxies leave it as {}.
  struct Row {
    const char* name;
    const char* yaml;  // one entry of the "proxies" list, flow style
    bool present;
    Endpoint want;
  };
  // Accepted ports are whole numbers from 1 to 65535, given as a number or as text, where "+8443"
  // counts as 8443. A server or name written as a number becomes text, so 12345 gives "12345". The
  // four rejected types match in any letter case, and a missing, empty or null server also drops
  // the entry. Names must stay unique across rows, because all rows share one profile and a
  // repeated name would overwrite an earlier endpoint.
  const std::vector<Row> rows = {
      {"port as number", R"({name: n1, type: ss, server: a.example, port: 443})", true, {"a.example", 443}},
      {"port as text", R"({name: n2, type: ss, server: b.example, port: "443"})", true, {"b.example", 443}},
      {"port with plus sign", R"({name: n3, type: ss, server: c.example, port: "+8443"})", true, {"c.example", 8443}},
      {"lowest port", R"({name: n4, type: vmess, server: 10.0.0.1, port: 1})", true, {"10.0.0.1", 1}},
      {"highest port", R"({name: n5, type: trojan, server: d.example, port: 65535})", true, {"d.example", 65535}},
      {"IPv6 server", R"({name: n6, type: ss, server: "2001:db8::1", port: 443})", true, {"2001:db8::1", 443}},
      {"server as number", R"({name: n7, type: ss, server: 12345, port: 443})", true, {"12345", 443}},
      {"name as number", R"({name: 8, type: ss, server: e.example, port: 443})", true, {"e.example", 443}},
      {"no type is still TCP", R"({name: n9, server: f.example, port: 443})", true, {"f.example", 443}},
      {"hysteria2 mixed case", R"({name: u1, type: HysTeria2, server: u.example, port: 443})", false, {}},
      {"hysteria", R"({name: u2, type: hysteria, server: u.example, port: 443})", false, {}},
      {"tuic upper case", R"({name: u3, type: TUIC, server: u.example, port: 443})", false, {}},
      {"wireguard", R"({name: u4, type: wireguard, server: u.example, port: 51820})", false, {}},
      {"no server", R"({name: x1, type: ss, port: 443})", false, {}},
      {"empty server", R"({name: x2, type: ss, server: "", port: 443})", false, {}},
      {"null server", R"({name: x3, type: ss, server: ~, port: 443})", false, {}},
      {"port 0", R"({name: x4, type: ss, server: g.example, port: 0})", false, {}},
      {"port 70000", R"({name: x5, type: ss, server: g.example, port: 70000})", false, {}},
      {"negative port", R"({name: x6, type: ss, server: g.example, port: -443})", false, {}},
      {"port with space", R"({name: x7, type: ss, server: g.example, port: "443 "})", false, {}},
      {"port range text", R"({name: x8, type: ss, server: g.example, port: "443-445"})", false, {}},
      {"port as float", R"({name: x9, type: ss, server: g.example, port: 443.5})", false, {}},
      {"no port", R"({name: x10, type: ss, server: g.example})", false, {}},
      {"huge port", R"({name: x11, type: ss, server: g.example, port: 99999999999999999999})", false, {}},
  };
  // Valid and rejected entries sit in one list on purpose: an entry with a bad port must be
  // skipped without failing the inspection or costing its neighbours their endpoints.
  std::string profile = "proxies:\n";
  for (const auto& r : rows) profile += std::string("  - ") + r.yaml + "\n";
  // Two entries that have no name to serve as a map key, one of them otherwise complete. They
  // belong to no row, so the comparison of whole maps at the end is what catches them.
  profile += "  - just a text entry\n  - {type: ss, server: nameless.example, port: 443}\n";

  auto got = Endpoints(profile, {}, false);
  ASSERT_TRUE(got) << got.error().message();
  Map want;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The key is read back from the row's own YAML rather than repeated in the table. Going
    // through str turns the name 8 into "8", the form the map uses.
    auto node = patch::decodeYAML(r.yaml);
    ASSERT_TRUE(node && node->get("name"));
    std::string name = patch::str(*node->get("name"));
    auto it = got->find(name);
    // A rejected proxy must be absent from the map, not present with an empty endpoint. The
    // continue also keeps it out of the expected map.
    if (!r.present) {
      EXPECT_EQ(it, got->end());
      continue;
    }
    want[name] = r.want;
    // Stops the test here if the name is missing, since the next line dereferences the iterator.
    ASSERT_NE(it, got->end());
    EXPECT_EQ(it->second, r.want);
  }
  EXPECT_EQ(*got, want);  // nothing else, in particular not the nameless entry
}

TEST(Endpoints, LaterEntriesAndLandings) {
  const std::string profile = R"(proxies:
  - {name: dup, type: ss, server: first.example, port: 1001}
  - {name: dup, type: ss, server: second.example, port: 1002}
  - {name: relay, type: ss, server: relay.example, port: 443}
  - {name: kept, type: ss, server: kept.example, port: 443}
)";
  struct Row {
    const char* name;
    std::vector<patch::Landing> landings;
    Map want;
  };
  // What the profile gives with no landings. The name dup occurs twice and the later entry wins,
  // so port 1002 is expected and 1001 is gone.
  const Map base = {{"dup", {"second.example", 1002}},
                    {"relay", {"relay.example", 443}},
                    {"kept", {"kept.example", 443}}};
  // Assigns through operator[] so that a pair whose key is already in base replaces the value:
  // kept changes from kept.example 443 to landing.example 8080. An insert would silently keep the
  // old endpoint.
  auto with = [&](std::initializer_list<std::pair<const std::string, Endpoint>> extra) {
    Map m = base;
    for (const auto& [k, v] : extra) m[k] = v;
    return m;
  };
  // A landing that yields an endpoint replaces a node of the same name; one that yields none
  // leaves that node's endpoint standing. So kept stays at kept.example 443 both when the landing
  // is a YAML list and when its type is Hysteria2. The chained landing is complete apart from
  // carrying its own dialer-proxy key, which ParseLanding refuses. Port 65536 is one above the
  // highest valid port.
  const std::vector<Row> rows = {
      {"no landings", {}, base},
      {"landing added",
       {landing("home", "type: socks5\nserver: home.example\nport: 1080\n")},
       with({{"home", {"home.example", 1080}}})},
      {"landing replaces a subscription node of its name",
       {landing("kept", "type: http\nserver: landing.example\nport: \"8080\"\n")},
       with({{"kept", {"landing.example", 8080}}})},
      {"landing name wins over the name inside its YAML",
       {landing("outer", "name: inner\ntype: ss\nserver: o.example\nport: 443\n")},
       with({{"outer", {"o.example", 443}}})},
      {"later landing of the same name wins",
       {landing("home", "type: ss\nserver: one.example\nport: 1\n"),
        landing("home", "type: ss\nserver: two.example\nport: 2\n")},
       with({{"home", {"two.example", 2}}})},
      {"landing YAML that no longer parses is skipped",
       {landing("broken", "type: [unclosed\n"),
        landing("kept", "- not a mapping\n"),
        landing("chained", "type: ss\nserver: c.example\nport: 443\ndialer-proxy: relay\n")},
       base},
      {"UDP-only landing leaves the subscription node",
       {landing("kept", "type: Hysteria2\nserver: h.example\nport: 443\n")},
       base},
      {"landing without a name", {landing("", "type: ss\nserver: n.example\nport: 443\n")}, base},
      {"landing with port out of range",
       {landing("far", "type: ss\nserver: f.example\nport: 65536\n")},
       base},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Rows don't build on each other: each one inspects the same profile afresh with its own
    // landings.
    auto got = Endpoints(profile, r.landings, false);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, r.want);
  }
}

TEST(Endpoints, OperatorTags) {
  const std::string profile =
      "proxies:\n"
      "  - {name: \"香港 01 CMCC\", type: ss, server: hk.example, port: 443}\n"
      "  - {name: \"Tokyo 02 IPLC\", type: ss, server: jp.example, port: 443}\n";
  // The landing name mixes Chinese and Latin text just like the first node's name, so it would
  // show if stripping were applied to landings as well.
  const std::vector<patch::Landing> landings = {
      landing("家 HOME", "type: socks5\nserver: home.example\nport: 1080\n")};

  auto stripped = Endpoints(profile, landings, true);
  ASSERT_TRUE(stripped) << stripped.error().message();
  EXPECT_EQ(*stripped, (Map{{"香港 01", {"hk.example", 443}},
                            {"Tokyo 02 IPLC", {"jp.example", 443}},  // Latin-only names keep their words
                            {"家 HOME", {"home.example", 1080}}}));   // landing names are the user's own

  // With stripping off, the full name is the only key. The short form must be missing, which shows
  // that a node is not listed under both spellings.
  auto tagged = Endpoints(profile, landings, false);
  ASSERT_TRUE(tagged) << tagged.error().message();
  EXPECT_EQ(tagged->count("香港 01 CMCC"), 1u);
  EXPECT_EQ(tagged->count("香港 01"), 0u);
}

TEST(Endpoints, ProfileThatDoesNotDecode) {
  // A mapping without a usable proxies list and a document that is no mapping at all have separate
  // messages. An empty profile falls in the second group.
  struct Row {
    const char* name;
    const char* profile;
    const char* want;
  } rows[] = {
      {"no proxies list", "proxy-groups: []\n", "subscription content has no proxies list"},
      {"proxies not a list", "proxies: {a: 1}\n", "subscription content has no proxies list"},
      {"a list", "- a\n- b\n", "subscription content is not a valid clash config"},
      {"empty", "", "subscription content is not a valid clash config"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A valid landing goes along with each bad profile to show that it can't stand in for the
    // missing list: the call still fails.
    auto got = Endpoints(r.profile, {landing("l", "type: ss\nserver: l.example\nport: 1\n")}, false);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), r.want);
  }
  // The parser's own detail follows the prefix, so only the start is compared. With a start
  // position of 0, rfind can match nowhere but at the beginning.
  auto bad = Endpoints("proxies: [unclosed\n", {}, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("parse subscription: ", 0), 0u) << bad.error().message();

  // An empty list is a valid profile, unlike a missing one: the call succeeds and the map is
  // empty.
  auto empty = Endpoints("proxies: []\n", {}, true);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Only an inspection that asks for them pays for the endpoints.
TEST(Endpoints, OnlyWhenAskedFor) {
  const std::string profile = "proxies:\n  - {name: a, type: ss, server: a.example, port: 443}\n";
  // Leaving out the fourth argument means endpoints are not asked for. The map stays empty
  // although the inspection succeeds and the proxy has a valid server and port, as the second call
  // shows.
  auto without = InspectWith(profile, {}, false);
  ASSERT_TRUE(without);
  EXPECT_TRUE(without->Endpoints.empty());
  auto with = InspectWith(profile, {}, false, true);
  ASSERT_TRUE(with);
  EXPECT_EQ(with->Endpoints, (Map{{"a", {"a.example", 443}}}));
}

}  // namespace
}  // namespace zol::patch
