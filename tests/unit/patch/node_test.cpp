/*
 * Tests the Node value that holds decoded YAML: keyed access to mappings, equality, and conversion
 * to text and lists of strings. Equality gets the closest look, because comparing whole documents
 * rests on it: the kind of a value counts, so 1 and "1" differ, while the order of keys in a
 * mapping doesn't. The conversions turn values without text into empty strings, which toStrings
 * then drops.
 */
#include "patch/node.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace zol::patch {
namespace {

TEST(Node, MappingAccess) {
  Node m = Node::map();
  EXPECT_EQ(m.get("a"), nullptr);
  m.set("a", 1);
  m.set("b", "x");
  m.set("a", 2);  // replaced in place, order kept
  ASSERT_EQ(m.entries().size(), 2u);
  EXPECT_EQ(m.entries()[0].key, "a");
  EXPECT_EQ(*m.get("a"), Node(2));
  EXPECT_TRUE(m.erase("a"));
  EXPECT_FALSE(m.erase("a"));
  EXPECT_EQ(m.entries().size(), 1u);
  EXPECT_EQ(Node("x").get("a"), nullptr);  // not a mapping

  Node n;  // null becomes a mapping on first set
  n.set("k", true);
  EXPECT_TRUE(n.isMap());
}

TEST(Node, Equality) {
  EXPECT_EQ(Node(1), Node(int64_t(1)));
  EXPECT_NE(Node(1), Node(uint64_t(1)));  // kinds differ
  EXPECT_NE(Node(1), Node(1.0));
  EXPECT_NE(Node("1"), Node(1));
  // NaN is unequal to itself under the plain == of doubles, so Node needs its own treatment;
  // otherwise a document holding one would differ from its copy.
  EXPECT_EQ(Node(std::nan("")), Node(std::nan("")));
  Seq a{Node("x"), Node(Map{{"k", Node()}})};
  Seq b{Node("x"), Node(Map{{"k", Node()}})};
  EXPECT_EQ(Node(a), Node(b));
  // Changes a nested value from null to 0, which shows that the comparison goes into lists and
  // mappings and that null is not taken for zero.
  b[1].set("k", 0);
  EXPECT_NE(Node(a), Node(b));

  // Mappings compare as mappings: key order does not matter, small or large.
  for (int n : {3, 40}) {
    Map x, y;
    for (int i = 0; i < n; i++) x.push_back({std::to_string(i), Node(i)});
    // The same entries in reverse, so y[0] has the key n - 1; with n = 3 that is "2".
    for (int i = n - 1; i >= 0; i--) y.push_back({std::to_string(i), Node(i)});
    EXPECT_EQ(Node(x), Node(y)) << n;
    y[0].value = Node(-1);
    EXPECT_NE(Node(x), Node(y)) << n;
    // Puts the value back before the key is changed, so that each of the two differences is tested
    // alone.
    y[0].value = Node(n - 1);
    y[0].key = "other";
    EXPECT_NE(Node(x), Node(y)) << n;
  }
  auto o1 = std::make_shared<Opaque>();
  o1->entries.emplace_back(Node(1), Node("v"));
  // A separate object with the same content: equality has to compare the entries, not the
  // pointers.
  auto o2 = std::make_shared<Opaque>(*o1);
  EXPECT_EQ(Node::opaque(o1), Node::opaque(o2));
  o2->entries[0].second = Node("w");
  EXPECT_NE(Node::opaque(o1), Node::opaque(o2));
  EXPECT_FALSE(Node::opaque(o1).isMap());
}

TEST(Node, TextConversions) {
  struct Case {
    Node in;
    std::string want;
  } cases[] = {
      {Node(), ""},
      {Node(true), "true"},
      {Node(false), "false"},
      {Node(-42), "-42"},
      {Node(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Node(1.5), "1.5"},
      {Node(479872.0), "479872"},
      {Node(1e21), "1e+21"},
      {Node("text"), "text"},
      {Node::seq(), ""},
      {Node::map(), ""},
  };
  // Null, lists and mappings all give empty text. A whole double loses its fraction, 479872.0
  // becoming "479872", and the largest unsigned value must not turn negative.
  for (const auto& c : cases) EXPECT_EQ(str(c.in), c.want) << c.want;

  // Entries whose text is empty are dropped: null, "" and the mapping. False stays, because its
  // text is "false".
  Node list(Seq{Node("a"), Node(), Node(""), Node(7), Node::map(), Node(false)});
  EXPECT_EQ(toStrings(list), (std::vector<std::string>{"a", "7", "false"}));
  EXPECT_TRUE(toStrings(Node("a")).empty());
  Node back = toAnyList({"x", "y"});
  ASSERT_TRUE(back.isSeq());
  EXPECT_EQ(back, Node(Seq{Node("x"), Node("y")}));
  EXPECT_TRUE(sameStrings({"a", "b"}, {"a", "b"}));
  EXPECT_FALSE(sameStrings({"a", "b"}, {"b", "a"}));
  EXPECT_FALSE(sameStrings({"a"}, {"a", "a"}));
}

}  // namespace
}  // namespace zol::patch
