// The pieces of the inspection commands that need no core: group type
// words, node picking, the numbered node list, delay order and the
// connection listing.
#include <gtest/gtest.h>

// Cases name only the metadata fields that matter.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "cmd/info.h"
#include "scrub/scrub.h"

namespace zol {
namespace {

using namespace cmd;

// Both case and hyphens may differ: URLTest and url-test give the same word. A one-word type such
// as Smart is just lower-cased, and an empty type stays empty.
TEST(GroupType, SpellingsMerge) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Selector", "select"},      {"SELECT", "select"},         {"select", "select"},
      {"URLTest", "url-test"},     {"url-test", "url-test"},     {"UrlTEST", "url-test"},
      {"Fallback", "fallback"},    {"LoadBalance", "load-balance"}, {"load-balance", "load-balance"},
      {"Relay", "relay"},          {"Smart", "smart"},           {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(groupType(c.in), c.want) << c.in;
}

TEST(PickNode, RulesInOrder) {
  // Numbers count from 1 in this order, so "3" is "HK 01 Premium" and "10" is "Fallback". The
  // seventh entry is itself called "123", which lets a case show that a name wins over a number.
  const std::vector<std::string> entries = {
      "Auto",           "HK 01",     "HK 01 Premium", "🇯🇵 東京 02 AlphaNet", "a/b", "list",
      "123",            "US West",   "US East",       "Fallback",
  };
  // Exact names come first, the joined words before the first word alone. A tolerant match must be
  // the only one: "us" fits both US West and US East, so the result is empty and not a guess. A
  // number counts only as the sole word, so "3" followed by "x" finds nothing.
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::string want;
  } cases[] = {
      {"joined words exactly", {"HK", "01", "Premium"}, "HK 01 Premium"},
      {"joined beats first word", {"HK", "01"}, "HK 01"},
      {"first word alone", {"Fallback", "please"}, "Fallback"},
      {"tolerant match without the tag", {"🇯🇵", "東京", "02"}, "🇯🇵 東京 02 AlphaNet"},
      {"tolerant match in other case", {"hk", "01", "premium"}, "HK 01 Premium"},
      {"ambiguous tolerant match", {"us"}, ""},
      {"slash in the name", {"a/b"}, "a/b"},
      {"a word that is a subcommand elsewhere", {"list"}, "list"},
      {"digits that are a name win over the number", {"123"}, "123"},
      {"number", {"3"}, "HK 01 Premium"},
      {"number with #", {"#3"}, "HK 01 Premium"},
      {"number with leading zeros", {"003"}, "HK 01 Premium"},
      {"last number", {"10"}, "Fallback"},
      {"zero", {"0"}, ""},
      {"beyond the list", {"11"}, ""},
      {"huge number", {"99999999999999999999999"}, ""},
      {"negative", {"-1"}, ""},
      {"two # signs", {"##3"}, ""},
      {"number with a second word is not tried", {"3", "x"}, ""},
      {"hash alone", {"#"}, ""},
      {"unknown", {"nowhere"}, ""},
      {"no words", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pickNode(c.words, entries), c.want) << c.name;
  EXPECT_EQ(pickNode({"1"}, {}), "");
}

// A row is a two-character mark, the number right-aligned to the digits of the count, two blanks
// and the name. The tenth entry widens the number column for all rows, so the first changes from "
// 1  n1" to "   1  n1".
TEST(NodeList, NumbersAsWideAsTheCount) {
  std::vector<std::string> nine, ten;
  for (int i = 1; i <= 9; i++) nine.push_back("n" + std::to_string(i));
  ten = nine;
  ten.push_back("n10");
  auto a = nodeListLines(nine, "n2");
  ASSERT_EQ(a.size(), 9u);
  EXPECT_EQ(a[0], "  1  n1");
  EXPECT_EQ(a[1], "* 2  n2");
  EXPECT_EQ(a[8], "  9  n9");
  auto b = nodeListLines(ten, "n10");
  EXPECT_EQ(b[0], "   1  n1");
  EXPECT_EQ(b[8], "   9  n9");
  EXPECT_EQ(b[9], "* 10  n10");
  std::vector<std::string> hundred(100, "x");
  EXPECT_EQ(nodeListLines(hundred, "")[0], "    1  x");
  EXPECT_TRUE(nodeListLines({}, "").empty());
}

TEST(ByDelay, FastestFirst) {
  // c and d share a delay of 30 and must come out in this order, so that equal delays do not swap
  // places.
  auto v = byDelay({{"c", 30}, {"a", 120}, {"b", 1}, {"d", 30}});
  std::vector<std::pair<std::string, int>> want = {{"b", 1}, {"c", 30}, {"d", 30}, {"a", 120}};
  EXPECT_EQ(v, want);
}

// Chains run from the node outwards to the group, the reverse of how they are shown: the default
// {"n", "G"} is printed as "G -> n".
ctl::Conn conn(std::string id, std::string start, ctl::Metadata m, std::vector<std::string> chains = {"n", "G"},
               std::string rule = "Match", std::string payload = "") {
  ctl::Conn c;
  c.ID = std::move(id);
  c.Start = std::move(start);
  c.Meta = std::move(m);
  c.Chains = std::move(chains);
  c.Rule = std::move(rule);
  c.Payload = std::move(payload);
  c.Upload = 10;
  c.Download = 20;
  return c;
}

TEST(Conns, HostRuleChainAndOrder) {
  ctl::Connections cs;
  cs.Total = {1536, 3 << 20};
  // The start times 10:00, 12:00 and 11:00 are out of order on purpose: newest first gives the ids
  // 2, 3, 1. The host comes from Host, else Sniff, else DstIP; connection 3 has no port, so no
  // colon follows its address.
  cs.Conns = {
      conn("1", "2026-01-01T10:00:00Z", {.Network = "tcp", .DstIP = "1.2.3.4", .DstPort = "443", .Host = "a.example"},
           {"HK 01", "Proxy"}, "DomainSuffix", "example"),
      conn("2", "2026-01-01T12:00:00Z", {.Network = "udp", .DstIP = "5.6.7.8", .DstPort = "53", .Sniff = "dns.example"}),
      conn("3", "2026-01-01T11:00:00Z", {.Network = "tcp", .SourceIP = "192.168.1.5", .DstIP = "9.9.9.9", .Process = "curl"},
           {"DIRECT"}),
  };
  ojson r = connsRecord(cs, 300);
  EXPECT_EQ(r["count"], 3);
  EXPECT_EQ(r["upload"], 1536);
  EXPECT_EQ(r["download"], 3 << 20);
  const ojson& l = r["connections"];
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0]["id"], "2");
  EXPECT_EQ(l[0]["host"], "dns.example:53");
  EXPECT_EQ(l[0]["network"], "UDP");
  EXPECT_FALSE(l[0].contains("process"));
  EXPECT_EQ(l[1]["id"], "3");
  EXPECT_EQ(l[1]["host"], "9.9.9.9");
  EXPECT_EQ(l[1]["process"], "curl");
  EXPECT_EQ(l[1]["source"], "192.168.1.5");
  EXPECT_EQ(l[2]["host"], "a.example:443");
  EXPECT_EQ(l[2]["rule"], "DomainSuffix,example");
  EXPECT_EQ(l[2]["chains"], (ojson{"Proxy", "HK 01"}));
  // Declared key order.
  std::vector<std::string> keys;
  for (auto it = l[1].begin(); it != l[1].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "host", "network", "source", "process", "rule", "chains", "upload",
                                            "download", "start"}));

  // The text rows are made from the record and not from cs, so they share its order, its choice of
  // host and its reversed chains.
  auto lines = connsLines(r);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Connections: 3   up 1.5 KB / down 3.0 MB");
  // Network in 5 columns, host in 40, rule in 24, one space between.
  EXPECT_EQ(lines[1], "UDP   dns.example:53" + std::string(27, ' ') + "Match" + std::string(20, ' ') + "G -> n");
  EXPECT_EQ(lines[3], "TCP   a.example:443" + std::string(28, ' ') + "DomainSuffix,example" + std::string(5, ' ') +
                          "Proxy -> HK 01");
}

TEST(Conns, LimitCountsAllListsNewest) {
  ctl::Connections cs;
  // Starts are one second apart, so a higher id is a later connection: 499 starts at 10:08:19. A
  // limit of 300 keeps the newest, 499 down to 200, while count still gives all 500.
  for (int i = 0; i < 500; i++) {
    char start[32];
    std::snprintf(start, sizeof start, "2026-01-01T10:%02d:%02dZ", i / 60, i % 60);
    cs.Conns.push_back(conn(std::to_string(i), start, {.Network = "tcp", .DstIP = "1.1.1.1"}));
  }
  ojson r = connsRecord(cs, 300);
  EXPECT_EQ(r["count"], 500);
  ASSERT_EQ(r["connections"].size(), 300u);
  EXPECT_EQ(r["connections"][0]["id"], "499");
  EXPECT_EQ(r["connections"][299]["id"], "200");
  // A limit of 0 or below means no limit.
  EXPECT_EQ(connsRecord(cs, 0)["connections"].size(), 500u);
  EXPECT_EQ(connsRecord(cs, -5)["connections"].size(), 500u);
  EXPECT_EQ(connsRecord(cs, 1)["connections"].size(), 1u);
  EXPECT_EQ(connsRecord({}, 300)["connections"], ojson::array());
}

TEST(Conns, NamedFieldsRedacted) {
  scrub::Register("supersecretvalue");
  ctl::Connections cs;
  cs.Conns = {conn("supersecretvalue", "t",
                   {.Network = "tcp", .SourceIP = "supersecretvalue", .Host = "supersecretvalue.example"},
                   {"node-supersecretvalue"}, "Rule", "supersecretvalue")};
  // The secret is replaced inside longer values too, so the rest of a host or node name stays
  // readable.
  ojson c = connsRecord(cs, 0)["connections"][0];
  EXPECT_EQ(c["host"], "[redacted].example");
  EXPECT_EQ(c["rule"], "Rule,[redacted]");
  EXPECT_EQ(c["chains"], (ojson{"node-[redacted]"}));
  EXPECT_EQ(c["id"], "supersecretvalue");  // left as the core gave it, for --close
  scrub::resetForTest();
}

}  // namespace
}  // namespace zol
