#include "patch/tags.h"

#include <re2/re2.h>

#include <random>

#include <gtest/gtest.h>

namespace zol::patch {
namespace {

TEST(StripTag, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"🇭🇰 香港 01 HKT", "🇭🇰 香港 01"},
      {"🇭🇰 香港 01 Alpha Beta", "🇭🇰 香港 01"},      // two words, and the space before them
      {"🇭🇰 香港 01 Gamma-IX", "🇭🇰 香港 01"},
      {"香港 01 x.y&z+w_v-u9", "香港 01"},
      {"香港 01 Straße", "香港 01"},                   // Latin letters beyond ASCII
      {"香港 01 Ünïcode ISP", "香港 01"},
      {"香港 GB HKT", "香港"},                          // a unit followed by a tag is a tag
      {"香港  HKT", "香港 "},                           // only the space before the match goes
      // never stripped
      {"HK 01 HKT", "HK 01 HKT"},                      // Latin only
      {"Zürich 01 Swisscom", "Zürich 01 Swisscom"},    // ü is Latin, not foreign
      {"香港 GB", "香港 GB"},                           // a single unit is no tag
      {"香港 MiB", "香港 MiB"},
      {"香港 mbps", "香港 mbps"},
      {"香港 Tib", "香港 Tib"},
      {" HKT", " HKT"},                                // the match starts at the first character
      {" HKT Extra", " HKT Extra"},
      {"香港 HKT 01", "香港 HKT 01"},                   // the last word is no tag word
      {"香港 01 HKT!", "香港 01 HKT!"},
      {"香港 01 Ωmega", "香港 01 Ωmega"},              // Greek is not Latin
      {"香港01", "香港01"},
      {"香港 01 ", "香港 01 "},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(StripTag(c.in), c.want) << c.in;
}

// StripTag skips the expressions for names that cannot end in a tag; on any
// name it must agree with the expressions applied directly.
TEST(StripTag, AgreesWithTheExpressions) {
  RE2 suffix(R"((?: \p{Latin}[\p{Latin}0-9.&+_-]*)+$)");
  RE2 foreign(R"([^\x00-\x7F\p{Latin}])");
  RE2 unit(R"((?i)^ (?:[KMGTP]i?B|[KMG]bps)$)");
  auto direct = [&](const std::string& name) {
    re2::StringPiece m;
    if (!suffix.Match(name, 0, name.size(), RE2::UNANCHORED, &m, 1) || m.data() == name.data())
      return name;
    if (RE2::FullMatch(m, unit)) return name;
    std::string before = name.substr(0, size_t(m.data() - name.data()));
    return RE2::PartialMatch(before, foreign) ? before : name;
  };
  const char* pieces[] = {" ", " ", "A", "z", "0", "9", ".", "&", "+", "_", "-", "!", "é", "ß", "Ω",
                          "香", "🇭🇰", "GB", "Mbps", "KiB", "\t", "\xff"};
  std::mt19937 rng(11);
  for (int i = 0; i < 20000; i++) {
    std::string name;
    for (int n = int(rng() % 8); n > 0; n--) name += pieces[rng() % std::size(pieces)];
    ASSERT_EQ(StripTag(name), direct(name)) << name;
  }
}

TEST(LooseKey, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"🇭🇰 Hong Kong 01", "hong kong 01"},
      {"  Hong   Kong\t01  ", "hong kong 01"},
      {"A--B", "a--b"},            // punctuation is kept
      {"A+B=C", "a b c"},          // symbols are dropped
      {"ÄÖ Ü", "äö ü"},
      {"香港 01", "香港 01"},
      {"x\u0303y", "x y"},         // a combining mark is dropped
      {"a\xff" "b", "a b"},        // bytes that are not UTF-8
      {"🇭🇰", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LooseKey(c.in), c.want) << c.in;
  // A name and the same name with a tag share their key once the tag is gone.
  EXPECT_EQ(LooseKey(StripTag("🇭🇰 Hong Kong 01 HKT")), LooseKey("🇭🇰 Hong Kong 01"));
}

TEST(ResolveName, Table) {
  std::vector<std::string> names = {"🇭🇰 香港 01 HKT", "🇭🇰 香港 02",   "🇯🇵 东京 01 IIJ",
                                    "🇯🇵 东京 01 NTT", "东京 01",          "Auto",
                                    "🇺🇸 US 01"};
  struct Case {
    const char* wanted;
    const char* want;
  } cases[] = {
      {"Auto", "Auto"},                       // exact
      {"🇭🇰 香港 01", "🇭🇰 香港 01 HKT"},       // by the stripped name
      {"🇭🇰 香港 02 PCCW", "🇭🇰 香港 02"},      // a tag the list no longer has
      {"auto", "Auto"},                       // by the loose key
      {"us 01", "🇺🇸 US 01"},
      {"香港 02 PCCW", "🇭🇰 香港 02"},          // by the loose key of the stripped name
      {"🇯🇵 东京 01", ""},                     // two stripped matches: ambiguous, no later try
      {"nothing", ""},
      {"", ""},
      {"🇭🇰", ""},                            // every key empty
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveName(c.wanted, names), c.want) << c.wanted;
  EXPECT_EQ(ResolveName("x", {}), "");

  // A stored tagged name survives switching tags off and on again.
  std::vector<std::string> on = {"🇭🇰 香港 01 HKT", "🇸🇬 狮城 03 Singtel"};
  std::vector<std::string> off = {"🇭🇰 香港 01", "🇸🇬 狮城 03"};
  for (size_t i = 0; i < on.size(); i++) {
    EXPECT_EQ(ResolveName(on[i], off), off[i]);
    EXPECT_EQ(ResolveName(off[i], on), on[i]);
  }
}

TEST(Tagged, Marker) {
  EXPECT_TRUE(Tagged("# flag=tags\nproxies: []\n"));
  EXPECT_TRUE(Tagged("# flag=tags"));
  EXPECT_FALSE(Tagged(" # flag=tags\n"));
  EXPECT_FALSE(Tagged("# flag=tag\n"));
  EXPECT_FALSE(Tagged("proxies: []\n# flag=tags\n"));
  EXPECT_FALSE(Tagged(""));
}

const char* kProfile = R"(
proxies:
  - {name: 🇭🇰 香港 01 HKT, type: ss}
  - {name: 🇭🇰 香港 02 HKT, type: ss, dialer-proxy: 🇭🇰 香港 01 HKT}
  - {name: 🇯🇵 东京 01 IIJ, type: ss}
  - {name: 🇯🇵 东京 01 NTT, type: ss}
  - {name: 🇸🇬 狮城 01 Singtel, type: ss}
  - {name: 🇸🇬 狮城 01, type: ss}
  - {name: 🇺🇸 美国 01 ATT, type: ss, dialer-proxy: 🇯🇵 东京 01 IIJ}
  - {name: 4711, type: ss}
  - not a proxy
  - {type: ss}
proxy-groups:
  - {name: 🇺🇸 美国 01, type: select, proxies: [🇺🇸 美国 01 ATT]}
  - {name: Proxy, type: select, proxies: [🇭🇰 香港 01 HKT, 🇭🇰 香港 02 HKT, 🇯🇵 东京 01 IIJ, DIRECT, 42]}
  - {name: Broken, proxies: 🇭🇰 香港 01 HKT}
  - just text
rules:
  - DOMAIN-SUFFIX,a.example,🇭🇰 香港 01 HKT
  - DOMAIN, b.example , 🇭🇰 香港 02 HKT ,no-resolve
  - DOMAIN,🇭🇰 香港 01 HKT,DIRECT
  - IP-CIDR,10.0.0.0/8,Proxy
  - match, 🇭🇰 香港 01 HKT
  - MATCH
  - DOMAIN,c.example
  - 123
)";

TEST(TagRenames, OnlyUniqueFreeNamesAreRenamed) {
  auto tree = decodeYAML(kProfile);
  ASSERT_TRUE(tree.has_value());
  std::map<std::string, std::string> want = {
      {"🇭🇰 香港 01 HKT", "🇭🇰 香港 01"},
      {"🇭🇰 香港 02 HKT", "🇭🇰 香港 02"},
      // 东京: both strip to the same name; 狮城: the stripped name is another
      // proxy's; 美国: the stripped name is a group's.
  };
  EXPECT_EQ(tagRenames(*tree), want);
}

TEST(StripTags, RenamesAcrossTheProfile) {
  auto tree = decodeYAML(kProfile);
  ASSERT_TRUE(tree.has_value());
  stripTags(*tree);
  auto want = decodeYAML(R"(
proxies:
  - {name: 🇭🇰 香港 01, type: ss}
  - {name: 🇭🇰 香港 02, type: ss, dialer-proxy: 🇭🇰 香港 01}
  - {name: 🇯🇵 东京 01 IIJ, type: ss}
  - {name: 🇯🇵 东京 01 NTT, type: ss}
  - {name: 🇸🇬 狮城 01 Singtel, type: ss}
  - {name: 🇸🇬 狮城 01, type: ss}
  - {name: 🇺🇸 美国 01 ATT, type: ss, dialer-proxy: 🇯🇵 东京 01 IIJ}
  - {name: 4711, type: ss}
  - not a proxy
  - {type: ss}
proxy-groups:
  - {name: 🇺🇸 美国 01, type: select, proxies: [🇺🇸 美国 01 ATT]}
  - {name: Proxy, type: select, proxies: [🇭🇰 香港 01, 🇭🇰 香港 02, 🇯🇵 东京 01 IIJ, DIRECT, 42]}
  - {name: Broken, proxies: 🇭🇰 香港 01 HKT}
  - just text
rules:
  - DOMAIN-SUFFIX,a.example,🇭🇰 香港 01
  - DOMAIN, b.example ,🇭🇰 香港 02,no-resolve
  - DOMAIN,🇭🇰 香港 01 HKT,DIRECT
  - IP-CIDR,10.0.0.0/8,Proxy
  - match,🇭🇰 香港 01
  - MATCH
  - DOMAIN,c.example
  - 123
)");
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(*tree, *want) << *encodeYAML(*tree);
}

TEST(StripTags, OddShapesAreLeftAlone) {
  for (const char* doc : {"proxies: {name: 香港 01 HKT}\n", "proxies: [香港 01 HKT]\n",
                          "proxies:\n  - {name: 香港 01 HKT}\nproxy-groups: {name: x}\nrules: text\n",
                          "other: 1\n"}) {
    auto tree = decodeYAML(doc);
    ASSERT_TRUE(tree.has_value()) << doc;
    Node before = *tree;
    std::map<std::string, std::string> renames = tagRenames(*tree);
    stripTags(*tree);
    if (renames.empty()) {
      EXPECT_EQ(*tree, before) << doc;
    } else {
      EXPECT_EQ(*tree->get("proxies")->items()[0].get("name"), Node("香港 01")) << doc;
      EXPECT_EQ(*tree->get("rules"), *before.get("rules")) << doc;
    }
  }
}

}  // namespace
}  // namespace zol::patch
