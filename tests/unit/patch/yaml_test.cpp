/*
 * Checks YAML reading and writing by running texts through decodeYAML and trees through
 * encodeYAML. Small helpers unwrap the results, record a failure where the outcome is not the
 * expected one, and return a plain value that the tests compare. Fixed tables pin down scalar
 * typing, merges, refusals, size bounds and the exact layout written. The later tests push tricky
 * texts, seeded random trees and random bytes through expectRoundTrip, which demands that writing
 * a tree and reading it back gives an equal tree.
 */
#include <chrono>
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "patch/node.h"

namespace zol::patch {
namespace {

// EXPECT_TRUE records a failure without stopping the test, so a document that does not decode
// comes back as null and the caller runs on. Tests that dereference the result of get() therefore
// rely on their document being valid.
Node decodeOK(std::string_view doc) {
  auto r = decodeYAML(doc);
  EXPECT_TRUE(r.has_value()) << doc << "\n-> " << (r ? "" : r.error().message());
  return r ? *r : Node();
}

// On failure the result is the empty text, which decodes to null, so a later comparison with a
// tree that is not null fails as well.
std::string encodeOK(const Node& n) {
  auto r = encodeYAML(n);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : std::string();
}

// When decoding unexpectedly succeeds, the result is an empty string, so the callers' search for a
// piece of the message fails too and prints the document or the message.
std::string decodeErr(std::string_view doc) {
  auto r = decodeYAML(doc);
  EXPECT_FALSE(r.has_value()) << doc;
  return r ? std::string() : r.error().message();
}

// decode(encode(t)) == t, with the written text in the failure message.
void expectRoundTrip(const Node& t, std::string_view what = "") {
  // The ASSERT below returns from this helper only, not from the calling test, which is why the
  // long loops check HasFailure() afterwards. The writer sorts keys while the reader keeps source
  // order, so the final comparison works only because tree equality ignores the order of entries.
  // It also has to treat NaN as equal to NaN.
  std::string text = encodeOK(t);
  auto back = decodeYAML(text);
  ASSERT_TRUE(back.has_value()) << what << "\n" << text << "\n-> " << back.error().message();
  EXPECT_EQ(*back, t) << what << "\n" << text;
}

// Types one scalar by placing it after "v: ", so a block scalar in a table must indent its own
// lines, and an empty scalar becomes a key with no value. A missing key yields the text
// "<missing>" instead of null, so a case that expects null cannot pass by accident. The value is
// copied out because v points into the local tree.
Node value(std::string_view scalar) {
  Node d = decodeOK("v: " + std::string(scalar) + "\n");
  const Node* v = d.get("v");
  return v ? *v : Node("<missing>");
}

constexpr double kInf = std::numeric_limits<double>::infinity();

// Integers are tried before floats, and what fits neither stays text. For example, 0755 is octal,
// 7*64 + 5*8 + 5 = 493, while 08 has no octal reading and becomes the float 8.0. One above the
// largest uint64 also becomes a float, but 1e400 exceeds the range of a double and stays text,
// whereas 1e-400 underflows to 0.0.
TEST(DecodeYAML, ScalarTyping) {
  struct Case {
    const char* in;
    Node want;
  } cases[] = {
      // null and booleans; the YAML 1.1 words stay text
      {"~", Node()}, {"null", Node()}, {"Null", Node()}, {"NULL", Node()}, {"", Node()},
      {"nULL", Node("nULL")},
      {"true", Node(true)}, {"True", Node(true)}, {"TRUE", Node(true)},
      {"false", Node(false)}, {"False", Node(false)}, {"FALSE", Node(false)},
      {"yes", Node("yes")}, {"no", Node("no")}, {"on", Node("on")}, {"off", Node("off")},
      {"y", Node("y")}, {"tRUE", Node("tRUE")},
      // integers
      {"0", Node(0)}, {"-0", Node(0)}, {"+12", Node(12)}, {"-17", Node(-17)},
      {"0755", Node(493)}, {"0o17", Node(15)}, {"0O17", Node(15)}, {"0x1F", Node(31)},
      {"0X1f", Node(31)}, {"-0x10", Node(-16)}, {"0b101", Node(5)}, {"-0b11", Node(-3)},
      {"1_000", Node(1000)}, {"12_", Node(12)}, {"0x_ff", Node(255)}, {"0b-101", Node(-5)},
      {"9223372036854775807", Node(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808", Node(std::numeric_limits<int64_t>::min())},
      {"9223372036854775808", Node(uint64_t(9223372036854775808ull))},
      {"18446744073709551615", Node(std::numeric_limits<uint64_t>::max())},
      {"0xFFFFFFFFFFFFFFFF", Node(std::numeric_limits<uint64_t>::max())},
      // floats, including what fails as an integer
      {"18446744073709551616", Node(18446744073709551616.0)},
      {"-9223372036854775809", Node(-9223372036854775809.0)},
      {"08", Node(8.0)}, {"09.5", Node(9.5)}, {"1.", Node(1.0)}, {".5", Node(0.5)},
      {"+.5", Node(0.5)}, {"-1.5e-3", Node(-1.5e-3)}, {"1e3", Node(1000.0)},
      {"1E+3", Node(1000.0)}, {"1_000.5", Node(1000.5)}, {"479872.0", Node(479872.0)},
      {"1e-400", Node(0.0)},
      {".inf", Node(kInf)}, {".Inf", Node(kInf)}, {".INF", Node(kInf)}, {"+.inf", Node(kInf)},
      {"-.inf", Node(-kInf)}, {"-.Inf", Node(-kInf)}, {"-.INF", Node(-kInf)},
      {".nan", Node(std::nan(""))}, {".NaN", Node(std::nan(""))}, {".NAN", Node(std::nan(""))},
      // text
      {"1e400", Node("1e400")}, {"12:30", Node("12:30")}, {"0b102", Node("0b102")},
      {"0x", Node("0x")}, {"0xg", Node("0xg")}, {"_12", Node("_12")}, {".e5", Node(".e5")},
      {"1.2.3.4", Node("1.2.3.4")}, {"+", Node("+")}, {"-.5x", Node("-.5x")},
      {"2001-12-14", Node("2001-12-14")},
      {"2001-12-14t21:59:43.10-05:00", Node("2001-12-14t21:59:43.10-05:00")},
      {"2001-12-14 21:59:43.10", Node("2001-12-14 21:59:43.10")},
      {"inf", Node("inf")}, {"NaN", Node("NaN")}, {".infinity", Node(".infinity")},
      {"<<", Node("<<")},
      // quoted and block scalars are text
      {"\"12\"", Node("12")}, {"'true'", Node("true")}, {"\"~\"", Node("~")}, {"''", Node("")},
      {"\"\"", Node("")}, {"|\n  12\n", Node("12\n")}, {">-\n  a\n  b\n", Node("a b")},
      // explicit tags
      {"!!str 12", Node("12")}, {"!!str", Node("")}, {"!!int \"12\"", Node(12)},
      {"!!int 0x10", Node(16)}, {"!!float 1", Node(1.0)}, {"!!float '2.5'", Node(2.5)},
      {"!!bool \"true\"", Node(true)}, {"!!null ''", Node()}, {"!!null ~", Node()},
      {"!custom 12", Node("12")}, {"! 12", Node(12)}, {"! '12'", Node("12")},
      {"!!timestamp 2001-12-14", Node("2001-12-14")}, {"!!binary aGVsbG8=", Node("hello")},
      {"!<tag:yaml.org,2002:int> '7'", Node(7)},
  };
  for (const auto& c : cases) EXPECT_EQ(value(c.in), c.want) << "scalar: " << c.in;
}

TEST(DecodeYAML, TagErrors) {
  // An explicit tag turns a failed conversion into an error, where the untagged scalar would fall
  // back to text: 1e400 alone is text, but !!float 1e400 is refused. "YQ" is base64 without its
  // padding, which is refused too.
  for (const char* bad : {"!!int abc", "!!int 1.5", "!!bool yes", "!!float 1e400", "!!null x",
                          "!!float 18446744073709551615", "!!binary '!!!'", "!!binary YQ"}) {
    std::string msg = decodeErr(std::string("a: 1\nv: ") + bad + "\n");
    EXPECT_NE(msg.find("line 2"), std::string::npos) << bad << ": " << msg;
  }
}

TEST(DecodeYAML, DocumentShapes) {
  // A document with no content, be it empty, a lone comment or a bare "---", decodes to null and
  // not to an error or an empty mapping.
  EXPECT_EQ(decodeOK(""), Node());
  EXPECT_EQ(decodeOK("# flag=tags\n"), Node());
  EXPECT_EQ(decodeOK("---\n"), Node());
  EXPECT_EQ(decodeOK("- a\n- 1\n"), Node(Seq{Node("a"), Node(1)}));
  EXPECT_EQ(decodeOK("plain text\n"), Node("plain text"));
  // Only the first document is read; later ones are not even parsed.
  EXPECT_EQ(decodeOK("a: 1\n---\nb: [\n"), Node(Map{{"a", Node(1)}}));
  EXPECT_EQ(decodeOK("# flag=tags\nproxies: []\n"), Node(Map{{"proxies", Node::seq()}}));

  // The keys stand out of byte order on purpose: sorted, "empty" would come before "m" and "a"
  // before "b", so the checks on entries()[0] would fail if the reader sorted.
  Node d = decodeOK("m: {b: 1, a: [x, {c: ~}]}\nempty: {}\nlist: []\n");
  ASSERT_TRUE(d.isMap());
  EXPECT_EQ(d.entries()[0].key, "m");  // source order kept in memory
  EXPECT_EQ(d.get("m")->entries()[0].key, "b");
  EXPECT_EQ(*d.get("empty"), Node::map());
  EXPECT_EQ(*d.get("list"), Node::seq());
  EXPECT_EQ(d.get("m")->get("a")->items()[1], Node(Map{{"c", Node()}}));
}

TEST(DecodeYAML, AnchorsAndMerges) {
  struct Case {
    const char* doc;
    const char* want;  // the same tree written without anchors
  } cases[] = {
      {"a: &x [1, {k: v}]\nb: *x\n", "a: [1, {k: v}]\nb: [1, {k: v}]\n"},
      {"a: &s text\nb: *s\n", "a: text\nb: text\n"},
      {"&k key: 1\nother: *k\n", "key: 1\nother: key\n"},
      // a redefined anchor: later aliases see the new value
      {"a: &x 1\nb: *x\nc: &x 2\nd: *x\n", "a: 1\nb: 1\nc: 2\nd: 2\n"},
      // keys written in the mapping win, wherever the merge key stands
      {"base: &b {x: 1, y: 2}\nm: {x: 9, <<: *b}\n", "base: {x: 1, y: 2}\nm: {x: 9, y: 2}\n"},
      {"base: &b {x: 1, y: 2}\nm: {<<: *b, y: 8}\n", "base: {x: 1, y: 2}\nm: {x: 1, y: 8}\n"},
      // earlier mappings of a merge list win over later ones
      {"p: &p {x: 1}\nq: &q {x: 2, z: 3}\nm: {<<: [*p, *q]}\n",
       "p: {x: 1}\nq: {x: 2, z: 3}\nm: {x: 1, z: 3}\n"},
      {"m: {<<: {a: 1}, b: 2}\n", "m: {a: 1, b: 2}\n"},
      {"m: {<<: [{a: 1}, {a: 2, b: 2}]}\n", "m: {a: 1, b: 2}\n"},
      {"m: {<<: []}\n", "m: {}\n"},
      {"m: {!!merge <<: {a: 1}}\n", "m: {a: 1}\n"},
      // merges nest: a merged mapping already carries its own merges
      {"a: &a {x: 1}\nb: &b {<<: *a, y: 2}\nc: {<<: *b, z: 3}\n",
       "a: {x: 1}\nb: {x: 1, y: 2}\nc: {x: 1, y: 2, z: 3}\n"},
      // a quoted "<<" is an ordinary key
      {"m: {\"<<\": {a: 1}}\n", "m: {\"<<\": {a: 1}}\n"},
      // the usual group-defaults pattern
      {"d: &d {type: url-test, interval: 300}\ng:\n  - {name: A, <<: *d}\n  - {name: B, <<: *d, "
       "interval: 60}\n",
       "d: {type: url-test, interval: 300}\ng:\n  - {name: A, type: url-test, interval: 300}\n  - "
       "{name: B, type: url-test, interval: 60}\n"},
  };
  // Both columns go through the same decoder, and the right one uses no anchors or merge keys, so
  // a difference points at alias or merge handling. Key order is not compared here.
  for (const auto& c : cases) EXPECT_EQ(decodeOK(c.doc), decodeOK(c.want)) << c.doc;
}

TEST(DecodeYAML, NonTextKeysMakeOpaqueMappings) {
  // One key that resolves to an integer, boolean, null or float is enough to make the whole
  // mapping opaque. In "m" the key b is text, yet get("b") finds nothing, because lookup by text
  // works on ordinary mappings only; the entries are reached through opaqueValue().
  Node d = decodeOK("m: {1: a, b: c}\nt: {true: x}\nn: {~: y}\nf: {1.5: z}\ns: {\"1\": text}\n");
  for (const char* k : {"m", "t", "n", "f"}) {
    const Node* v = d.get(k);
    ASSERT_NE(v, nullptr) << k;
    EXPECT_EQ(v->kind(), Node::Kind::Opaque) << k;
    EXPECT_FALSE(v->isMap()) << k;
    EXPECT_EQ(v->get("b"), nullptr);
  }
  const auto& m = d.get("m")->opaqueValue().entries;
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].first, Node(1));
  EXPECT_EQ(m[1].first, Node("b"));
  EXPECT_TRUE(d.get("s")->isMap());  // a quoted number is a text key
  // Merging into or from an opaque mapping keeps it opaque.
  Node o = decodeOK("a: &a {1: one}\nb: {<<: *a, k: v}\nc: {2: two, <<: {k: v}}\n");
  // Two entries each: b takes 1 from the merged opaque mapping and adds k, while c has its own 2
  // and takes k from a merged ordinary mapping.
  EXPECT_EQ(o.get("b")->opaqueValue().entries.size(), 2u);
  EXPECT_EQ(o.get("c")->opaqueValue().entries.size(), 2u);
  // Keys with the same value written differently: the later value is kept.
  Node twice = decodeOK("{~: a, null: b}\n");
  // The duplicate check compares written text, and "~" differs from "null", so this document is
  // accepted. Both keys then resolve to null and collapse into one entry.
  const auto& n = twice.opaqueValue().entries;
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].second, Node("b"));
}

TEST(DecodeYAML, Refusals) {
  std::string big = "m:\n";
  for (int i = 0; i < 40; i++) big += "  k" + std::to_string(i) + ": 1\n";
  big += "  k7: 2\n";
  struct Case {
    std::string doc;
    const char* want;  // part of the message
  } cases[] = {
      // duplicate keys, by their written text, as the core refuses them
      {"a: 1\nb: 2\na: 3\n", "line 3: mapping key \"a\" already defined at line 1"},
      {"m: {x: 1, \"x\": 2}\n", "mapping key \"x\" already defined"},
      {"m: {1: a, '1': b}\n", "mapping key \"1\" already defined"},
      {"m: {<<: {a: 1}, <<: {b: 2}}\n", "mapping key \"<<\" already defined"},
      {big, "line 42: mapping key \"k7\" already defined at line 9"},
      // merge values that are not mappings
      {"m: {<<: 1}\n", "must be a mapping or a list of mappings"},
      {"a: &a [1]\nm: {<<: *a}\n", "must be a mapping or a list of mappings"},
      {"m: {<<: [{a: 1}, 2]}\n", "must be a mapping or a list of mappings"},
      // collections as keys
      {"? [a, b]\n: c\n", "mapping key must be a scalar"},
      {"? {a: b}\n: c\n", "mapping key must be a scalar"},
      {"a: &x [1]\n*x : 2\n", "mapping key must be a scalar"},
      // aliases
      {"a: *nowhere\n", "unknown anchor \"nowhere\""},
      {"a: &x [1, *x]\n", "anchor \"x\" value contains itself"},
      {"a: &x 1\nb: &x {k: *x}\n", "anchor \"x\" value contains itself"},
      {"a: &x {<<: *x}\n", "anchor \"x\" value contains itself"},
      // what libyaml itself refuses, with a position
      {"a: [1, 2\n", "line 2"},
      {"a:\n\tb: 1\n", "line 2"},
      {"a: 'open\n", "line 2"},
      {"a: b: c\n", "line 1"},
      {"a: \xff\xfe\n", "invalid"},
      {"a: \x01\n", "control characters"},
  };
  for (const auto& c : cases) {
    std::string msg = decodeErr(c.doc);
    EXPECT_NE(msg.find(c.want), std::string::npos) << c.doc << "\n-> " << msg;
  }
}

// Documents that would expand without bound fail quickly and say why.
TEST(DecodeYAML, AliasBombsAreBounded) {
  // Level a holds 9 strings and each of the nine levels b to j lists the previous one 9 times, so
  // j alone would expand to 9^10, about 3.5 billion strings, from a very short text.
  std::string laughs = "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  for (char c = 'b'; c <= 'j'; c++) {
    std::string prev(1, char(c - 1));
    laughs += std::string(1, c) + ": &" + c + " [*" + prev + ",*" + prev + ",*" + prev + ",*" + prev +
              ",*" + prev + ",*" + prev + ",*" + prev + ",*" + prev + ",*" + prev + "]\n";
  }
  // The same growth through merge keys: each level merges the previous mapping and lists it four
  // more times under x. The x written in the mapping wins over the merged one, so the size grows
  // about fourfold per level, over 25 levels.
  std::string merges = "a: &a {k0: 0, k1: 1, k2: 2, k3: 3, k4: 4, k5: 5, k6: 6, k7: 7}\n";
  for (char c = 'b'; c <= 'z'; c++) {
    std::string prev(1, char(c - 1));
    merges += std::string(1, c) + ": &" + c + " {<<: [*" + prev + "], x: [*" + prev + ",*" + prev +
              ",*" + prev + ",*" + prev + "]}\n";
  }
  // Here the number of nodes stays small, about 200, but each alias stands for 1 MiB of text, so
  // full expansion would take some 200 MiB. A bound that counted nodes without their text length
  // would miss it.
  std::string wide = "s: &s \"" + std::string(1 << 20, 'x') + "\"\nl: [";
  for (int i = 0; i < 200; i++) wide += "*s,";
  wide += "]\n";
  for (const std::string& doc : {laughs, merges, wide}) {
    auto start = std::chrono::steady_clock::now();
    std::string msg = decodeErr(doc);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_NE(msg.find("excessive aliasing"), std::string::npos) << msg;
    EXPECT_LT(took, std::chrono::seconds(5));  // a hang guard, not a speed goal
  }
  // Ordinary sharing stays well inside the bound.
  std::string shared = "d: &d {type: select, url: http://x, interval: 300}\ng:\n";
  // Each group merges the three entries of d and adds its name, so 2000 aliases give about 8000
  // entries. This guards against a bound so tight that it refuses ordinary profiles.
  for (int i = 0; i < 2000; i++) shared += "  - {name: g" + std::to_string(i) + ", <<: *d}\n";
  EXPECT_EQ(decodeOK(shared).get("g")->items().size(), 2000u);
}

TEST(DecodeYAML, NestingIsBounded) {
  // 900 levels lie under the limit of 1000 and must still decode.
  std::string ok = std::string(900, '[') + std::string(900, ']');
  EXPECT_TRUE(decodeYAML(ok).has_value());
  // The bracket runs are never closed, so expecting the depth message means the limit has to
  // trigger before the reader reaches the end of input and complains about the missing brackets.
  for (const std::string& deep : {std::string(5000, '['), std::string(100000, '[') + "1",
                                  [] {
                                    std::string s;
                                    // Line i is indented by i spaces, so each "k:" becomes the
                                    // value of the one before. This nests 1500 block mappings
                                    // without a single bracket, showing that the limit covers
                                    // block style as well as flow style.
                                    for (int i = 0; i < 1500; i++) s += std::string(size_t(i), ' ') + "k:\n";
                                    return s;
                                  }()}) {
    std::string msg = decodeErr(deep);
    EXPECT_NE(msg.find("nest deeper than 1000"), std::string::npos) << msg;
  }
}

TEST(EncodeYAML, Layout) {
  // Expected order is by byte, so capital A (0x41) comes first and é (first byte 0xC3) after z.
  // The key y is quoted although this decoder reads it as text, because YAML 1.1 readers may take
  // it for a boolean. The float keeps its ".0", without which it would read back as an integer.
  Node t = decodeOK(
      "z: 1\nA: [a, {y: 2, x: [1, [2, 3]]}, [], {}]\nm: {b: {c: d}, a: ~}\nf: 479872.0\n"
      "\"é\": ok\nt: \"two\\nlines\\n\"\n");
  EXPECT_EQ(encodeOK(t),
            "A:\n"
            "  - a\n"
            "  - x:\n"
            "      - 1\n"
            "      - - 2\n"
            "        - 3\n"
            "    \"y\": 2\n"
            "  - []\n"
            "  - {}\n"
            "f: 479872.0\n"
            "m:\n"
            "  a: null\n"
            "  b:\n"
            "    c: d\n"
            "t: |\n"
            "  two\n"
            "  lines\n"
            "z: 1\n"
            "é: ok\n");
  EXPECT_EQ(encodeOK(Node()), "null\n");
  EXPECT_EQ(encodeOK(Node::map()), "{}\n");
  EXPECT_EQ(encodeOK(Node("x")), "x\n");
  // Keys in byte order, whatever the order in memory.
  Node a(Map{{"b", Node(1)}, {"a", Node(2)}, {"B", Node(3)}, {"香", Node(4)}, {"_", Node(5)}});
  Node b(Map{{"香", Node(4)}, {"_", Node(5)}, {"a", Node(2)}, {"B", Node(3)}, {"b", Node(1)}});
  // First bytes decide here: B is 0x42, _ is 0x5F, a is 0x61, b is 0x62 and 香 starts with 0xE9.
  EXPECT_EQ(encodeOK(a), "B: 3\n_: 5\na: 2\nb: 1\n香: 4\n");
  EXPECT_EQ(encodeOK(a), encodeOK(b));
}

TEST(EncodeYAML, ScalarForms) {
  struct Case {
    Node v;
    const char* want;
  } cases[] = {
      // numbers, booleans and null as set by the build
      {Node(7890), "7890"}, {Node(-1), "-1"}, {Node(true), "true"}, {Node(), "null"},
      {Node(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Node(479872.0), "479872.0"}, {Node(-3.0), "-3.0"}, {Node(0.0), "0.0"}, {Node(1.5), "1.5"},
      {Node(1e21), "1e+21"}, {Node(1e-7), "1e-07"}, {Node(kInf), ".inf"}, {Node(-kInf), "-.inf"},
      {Node(std::nan("")), ".nan"},
      // text that reads back as text stays plain
      {Node("hello world"), "hello world"}, {Node("1.2.3.4"), "1.2.3.4"},
      {Node("🇭🇰 香港 01"), "🇭🇰 香港 01"}, {Node("DOMAIN-SUFFIX,google.com,Proxy"), "DOMAIN-SUFFIX,google.com,Proxy"},
      {Node("a#b"), "a#b"}, {Node("http://x:80/p?q=1"), "http://x:80/p?q=1"}, {Node("a-b"), "a-b"},
      // text that would read back as something else is quoted
      {Node("12345678901234567890123456789012"), "\"12345678901234567890123456789012\""},
      {Node("true"), "\"true\""}, {Node("yes"), "\"yes\""}, {Node("010"), "\"010\""},
      {Node("1e3"), "\"1e3\""}, {Node("0x1F"), "\"0x1F\""}, {Node(".inf"), "\".inf\""},
      {Node("~"), "\"~\""}, {Node("<<"), "\"<<\""}, {Node(""), "\"\""},
      {Node("2001-12-14"), "\"2001-12-14\""}, {Node("12:30"), "\"12:30\""},
      {Node("a: b"), "\"a: b\""}, {Node("- x"), "\"- x\""}, {Node(" x"), "\" x\""},
      {Node("say \"hi\"\\"), "say \"hi\"\\"}, {Node("\"hi\" \\"), "\"\\\"hi\\\" \\\\\""},
      {Node("tab\there"), "\"tab\\there\""},
      {Node("nul\x01"), "\"nul\\x01\""}, {Node("cr\r"), "\"cr\\r\""},
      {Node("line\u2028sep"), "\"line\\Lsep\""}, {Node("\xef\xbb\xbf" "bom"), "\"\\uFEFFbom\""},
      // bytes that are not UTF-8 survive as binary
      {Node(std::string("\xff\xfe")), "!!binary //4="},
  };
  for (const auto& c : cases) {
    Node doc(Map{{"v", c.v}});
    // The exact text is compared first, then read back, so a change to the expected column must
    // still decode to the same value and kind.
    EXPECT_EQ(encodeOK(doc), std::string("v: ") + c.want + "\n");
    expectRoundTrip(doc, c.want);
  }
}

// Every text comes back as the same text, whatever it holds.
TEST(EncodeYAML, TrickyTextsRoundTrip) {
  const char* texts[] = {
      "", " ", "~", "null", "NULL", "True", "FALSE", "y", "N", "On", "OFF", "=", "<<", "0", "-0", "+1",
      "1_0", "0o7", "0b1", "0b102", ".5", "1.", "-.inf", ".NaN", "1e400", "08", "2001-12-14 1:2:3",
      "-", "?", ":", ",", "[a]", "{a}", "#x", "&a", "*a", "!x", "|", ">", "'", "\"", "%x", "@x", "`x",
      "a:", "a :b", "a #b", "a\tb", "trail ", "---", "...", "--- x", "... x", "\x7f", "\u0085",
      "\u00a0", "\u2029", "\uFFFE", "a\\b", "é", "🇺🇸 US",
      // multi-line forms
      "a\nb", "a\nb\n", "a\nb\n\n", "a\n\n\nb", "\nx", "\n\nx\n", " lead\nx", "  lead\n", "x\n lead",
      "trail \nx", "x\ntrail ", "\n", "\n\n", " \n", "a\n \nb", "\tx\ny", "x\n\ty", "x\n# c",
      "x\n- y", "a\r\nb", "key: v\nk2: v2", "|\n>", "x\n\u2028", "#!/bin/sh\necho hi\n",
  };
  std::vector<std::string> all(std::begin(texts), std::end(texts));
  // The length is given because a plain C string would end at the NUL byte and leave just "a".
  all.emplace_back("a\0b", 3);
  // YAML limits an implicit key to 1024 characters, so as a key this text needs the explicit "? "
  // form, and as a value it must survive any line folding.
  all.emplace_back(std::string(3000, 'k'));
  all.emplace_back(std::string(3000, 'k') + "\n" + std::string(3000, 'l'));
  for (const std::string& s : all) {
    // Each text is tried as mapping value, key, list item, nested item and document root, since
    // indentation and the characters that need quoting differ between these places.
    expectRoundTrip(Node(Map{{"v", Node(s)}}), s);
    expectRoundTrip(Node(Map{{s, Node("v")}}), "key " + s);
    expectRoundTrip(Node(Seq{Node(s), Node(Seq{Node(s)}), Node(Map{{"k", Node(s)}})}), "item " + s);
    expectRoundTrip(Node(s), "root " + s);
  }
}

TEST(EncodeYAML, OpaqueAndErrors) {
  Node t = decodeOK("o: {1: a, true: b, ~: c, 2.5: d, \"x\": e, -3: f}\n");
  std::string text = encodeOK(t);
  // Opaque keys are written in byte order of their text, with "-" (0x2D) before "1" (0x31), and
  // the quoted "x" needs no quotes.
  EXPECT_EQ(text, "o:\n  -3: f\n  1: a\n  2.5: d\n  null: c\n  true: b\n  x: e\n");
  expectRoundTrip(t);

  // A Map built directly can hold the same key twice. The writer must refuse it, because
  // decodeYAML would reject the resulting text as a duplicate key.
  Node dup(Map{{"a", Node(1)}, {"a", Node(2)}});
  auto r = encodeYAML(dup);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("\"a\""), std::string::npos);
  auto o = std::make_shared<Opaque>();
  // A sequence as a key cannot come from decodeYAML, which accepts scalar keys only, so the tree
  // is built by hand to reach the writer's own refusal.
  o->entries.emplace_back(Node(Seq{Node(1)}), Node(2));
  EXPECT_FALSE(encodeYAML(Node(Map{{"k", Node::opaque(o)}})).has_value());
}

// A random tree of every kind, with texts drawn from characters that matter
// to YAML.
struct TreeGen {
  // The generator is the sole source of randomness, so within one build the seed printed on
  // failure is enough to rebuild the failing tree.
  std::mt19937_64 rng;
  explicit TreeGen(uint64_t seed) : rng(seed) {}
  // Gives a value from 0 to n - 1; n must not be zero.
  size_t pick(size_t n) { return size_t(rng() % n); }
  std::string text() {
    static const char* parts[] = {" ", "\n", "\t", ":", "#", "-", "'", "\"", "\\", "0", "1", ".",
                                  "e", "x", "a", "~", "y", "_", "|", ">", "&", "*", "!", "[", "{",
                                  ",", "é", "香", "🇭🇰", "\u2028", "\x01", "\r", "<<", "true", "null"};
    std::string s;
    // Joins 0 to 6 parts, so the result may be empty, and neighbours can combine into something
    // with meaning, such as "0", "x", "1" into the number-like 0x1.
    for (size_t n = pick(7); n > 0; n--) s += parts[pick(std::size(parts))];
    return s;
  }
  Node node(int depth) {
    // Cases 0 to 6 are scalars. Beyond depth 3 only these can be picked, which ends the recursion:
    // collections occur at depths 0 to 3 and depth 4 holds leaves. Any new scalar case must keep
    // this split and both counts in step.
    switch (pick(depth > 3 ? 7 : 10)) {
      case 0: return Node();
      case 1: return Node(pick(2) == 0);
      // The random shift spreads the magnitudes, from full 64-bit values down to 0 or -1.
      case 2: return Node(int64_t(rng()) >> pick(64));
      // Setting the top bit keeps the value at 2^63 or more, beyond int64, which is the range that
      // needs the unsigned kind.
      case 3: return Node(uint64_t(rng()) | (uint64_t(1) << 63));
      case 4: {
        double choices[] = {0.0, -0.0, 1.0, 479872.0, 0.1, -2.5e-9, 1e300, kInf, -kInf, std::nan("")};
        // Eighths are exact in binary, such as 5/8 = 0.625, and every eighth numerator gives a
        // whole float such as 16/8 = 2.0, which must not come back as an integer.
        return Node(pick(2) ? choices[pick(std::size(choices))] : double(int64_t(rng() % 100000)) / 8);
      }
      case 5:
      case 6: return Node(text());
      case 7: {
        Seq s;
        for (size_t n = pick(4); n > 0; n--) s.push_back(node(depth + 1));
        return Node(std::move(s));
      }
      default: {
        Node m = Node::map();
        // Random keys can repeat, the empty text for one, and encodeYAML refuses duplicates, so
        // entries go in through set() and not as a raw entry list.
        for (size_t n = pick(5); n > 0; n--) m.set(text(), node(depth + 1));
        return m;
      }
    }
  }
};

TEST(EncodeYAML, RandomTreesRoundTrip) {
  for (uint64_t seed = 1; seed <= 1500; seed++) {
    TreeGen g(seed);
    Node t = g.node(0);
    expectRoundTrip(t, "seed " + std::to_string(seed));
    // Stops at the first bad seed, which keeps the output short.
    if (HasFailure()) break;
  }
}

// For documents as subscriptions write them, decoding the written text gives
// the decoded tree again, and writing is deterministic.
TEST(EncodeYAML, DecodedDocumentsRoundTrip) {
  const char* docs[] = {
      "# flag=tags\nmixed-port: 7890\nallow-lan: false\nsecret: \"0123\"\nproxies:\n  - {name: "
      "\"🇭🇰 香港 01\", type: ss, server: 1.2.3.4, port: 8388, cipher: aes-128-gcm, password: "
      "\"true\", udp: true}\n  - name: 🇯🇵 東京 02 IEPL\n    type: vmess\n    server: a.example\n"
      "    port: 443\n    uuid: 0b0c0d0e-1111-2222-3333-444455556666\n    alterId: 0\n    "
      "ws-opts: {path: /ws, headers: {Host: a.example}}\nproxy-groups:\n  - &g {name: Proxy, "
      "type: select, proxies: [\"🇭🇰 香港 01\", DIRECT]}\n  - {<<: *g, name: Auto, type: "
      "url-test, interval: 300, tolerance: 50.0}\nrules:\n  - DOMAIN-SUFFIX,google.com,Proxy\n"
      "  - MATCH,Proxy\n",
      "dns:\n  enable: true\n  fake-ip-range: 198.18.0.1/16\n  nameserver: [223.5.5.5, "
      "'https://1.1.1.1/dns-query']\n  fallback-filter: {geoip: true, ipcidr: [240.0.0.0/4]}\n"
      "hosts: {'*.lan': 127.0.0.1, 1: one}\nscript: |\n  def main(ctx):\n      return 'DIRECT'\n"
      "note: >\n  folded\n  text\n",
      "v: [0755, 08, 0x1F, 1_000, .inf, -.inf, .nan, ~, '', yes, 12:30, 2001-12-14, 1e3, 1., "
      "!!str 5, !!float 5, 18446744073709551615, -9223372036854775809]\n",
  };
  for (const char* doc : docs) {
    Node d = decodeOK(doc);
    std::string once = encodeOK(d);
    expectRoundTrip(d, doc);
    // The first writing has already resolved anchors and merges and sorted the keys, so a second
    // pass must change nothing, down to the byte.
    EXPECT_EQ(encodeOK(decodeOK(once)), once) << doc;
  }
}

// Whatever the bytes, decoding ends with a tree or an error, and every tree
// it gives survives a round trip.
TEST(DecodeYAML, ArbitraryBytes) {
  const char* pieces[] = {"a", "b", ": ", "- ", "\n", "  ", "\t", "[", "]", "{", "}", ",", "&x ",
                          "*x", "<<: ", "'", "\"", "|", ">", "#", "? ", "!!int ", "!!binary ",
                          "1", "~", "\xff", "\xc3", "é", "---\n", "...\n", "%YAML 1.1\n", "\\", "\r"};
  std::mt19937 rng(7);
  int parsed = 0;
  for (int i = 0; i < 4000; i++) {
    std::string doc;
    // Joins 0 to 23 pieces; many are only fragments of syntax, so a good share of the documents is
    // expected to be refused, and a refusal must carry a message.
    for (int n = int(rng() % 24); n > 0; n--) doc += pieces[rng() % std::size(pieces)];
    auto r = decodeYAML(doc);
    if (!r) {
      EXPECT_FALSE(r.error().message().empty());
      continue;
    }
    parsed++;
    expectRoundTrip(*r, doc);
    if (HasFailure()) break;
  }
  // Without this floor the test could pass with nearly every document refused and the round trip
  // hardly exercised.
  EXPECT_GT(parsed, 100);  // the generator does reach valid documents
}

}  // namespace
}  // namespace zol::patch
