// The reply readers: decoding, str, toInt64, pick, error texts.
#include <gtest/gtest.h>

#include "api/internal.h"
#include "scrub/scrub.h"

namespace zol::api {
namespace {

// Uses EXPECT and not ASSERT because a fatal assertion can only return from a void function. On a
// bad body the test is marked failed and goes on with a default Value, so the optional is never
// dereferenced while empty.
Value obj(std::string_view text) {
  auto v = decodeObject(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

TEST(Reply, DecodeObject) {
  // Only the first value counts and it must be an object: text after it is ignored, while a list,
  // a string or null at the top is refused although it is valid JSON.
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  } cases[] = {
      {"object", R"({"a":1})", true},
      {"trailing text after the first value", R"({"a":1} <html>)", true},
      {"leading white space", " \n {\"a\":1}", true},
      {"list", "[1,2]", false},
      {"null", "null", false},
      {"string", "\"x\"", false},
      {"cut", R"({"a":)", false},
      {"empty", "", false},
      {"html", "<html><body>bad gateway</body></html>", false},
      {"nested 200 deep", "{\"a\":" + std::string(199, '[') + std::string(199, ']') + "}", true},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeObject(c.body).has_value(), c.ok) << c.name;
}

TEST(Reply, DeepNestingIsRefusedNotFollowed) {
  // A hostile body of nested lists must neither crash nor build a deep tree.
  std::string deep = "{\"a\":" + std::string(1 << 20, '[') + std::string(1 << 20, ']') + "}";
  // The body nests 1 << 20 = 1048576 lists, while the table above accepts 199 lists inside an
  // object. The depth limit has to lie between the two.
  EXPECT_FALSE(decodeObject(deep));
}

TEST(Reply, StrAndToInt64) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold: a reader that went through double
  // would give ...992. The numbers therefore have to keep their own text until they are converted.
  Value v = obj(R"({"big": 9007199254740993, "neg": -9223372036854775808, "sci": 1.5e3, "frac": -2.9,
                    "s": " 42 ", "sneg": "-7", "plus": "+5", "bool": true, "null": null, "list": [1,"a"],
                    "obj": {"k": "v"}, "text": "abc", "huge": 1e300, "hugestr": "-1e999", "hex": "0x10",
                    "u64": 18446744073709551615})");
  // The text form gives back a number as it was written ("1.5e3"), and null and an absent key both
  // as "". The integer form cuts towards zero (-2.9 gives -2), clamps what does not fit to
  // INT64_MIN or INT64_MAX, takes numbers inside strings with blanks around them, and gives 0 for
  // the rest, booleans and "0x10" included.
  struct Case {
    const char* key;
    const char* str;
    int64_t n;
  } cases[] = {
      {"big", "9007199254740993", 9007199254740993},
      {"neg", "-9223372036854775808", INT64_MIN},
      {"sci", "1.5e3", 1500},
      {"frac", "-2.9", -2},
      {"s", " 42 ", 42},
      {"sneg", "-7", -7},
      {"plus", "+5", 5},
      {"bool", "true", 0},
      {"null", "", 0},
      {"absent", "", 0},
      {"list", R"([1,"a"])", 0},
      {"obj", R"({"k":"v"})", 0},
      {"text", "abc", 0},
      {"huge", "1e300", INT64_MAX},
      {"hugestr", "-1e999", INT64_MIN},
      {"hex", "0x10", 0},
      {"u64", "18446744073709551615", INT64_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(str(v[c.key]), c.str) << c.key;
    EXPECT_EQ(toInt64(v[c.key]), c.n) << c.key;
  }
}

TEST(Reply, PickAndDataOf) {
  // The lookup goes into "data" when that is an object and otherwise stays at the top level. Names
  // are tried in the order given and the first non-empty text wins, so the number 0 counts as
  // found ("0") while null and "" are passed over.
  struct Case {
    const char* name;
    const char* body;
    const char* want;
  } cases[] = {
      {"inside data", R"({"data":{"ticket":"t1"},"ticket":"top"})", "t1"},
      {"data not an object: top level", R"({"data":"x","ticket":"top"})", "top"},
      {"first non-empty of the names", R"({"data":{"a":"","b":"B","c":"C"}})", "B"},
      {"a number as its text", R"({"data":{"a":0,"b":"B"}})", "0"},
      {"null counts as empty", R"({"data":{"a":null,"b":"B"}})", "B"},
      {"none", R"({"data":{}})", ""},
  };
  // The cases share one list of names; those asking for a ticket work because their bodies hold no
  // a, b or c.
  for (const auto& c : cases) EXPECT_EQ(pick(obj(c.body), {"a", "b", "c", "ticket"}), c.want) << c.name;
}

TEST(Reply, ErrorMessage) {
  // The list of registered secrets is shared by the whole process, so it is emptied before the
  // test and again at its end. A leftover entry could redact text that another test compares.
  scrub::resetForTest();
  scrub::Register("sekrit-token-123");
  // A non-empty "message" wins. Otherwise each entry of "errors" gives "key: text", using the
  // first item of a list, and the entries are sorted by key and joined with "; ". So
  // {"b":"plain","a":[1]} reads "a: 1; b: plain".
  struct Case {
    const char* name;
    const char* body;
    const char* want;
  } cases[] = {
      {"message", R"({"message":"bad code","errors":{"a":["x"]}})", "bad code"},
      {"message redacted", R"({"message":"token sekrit-token-123 expired"})", "token [redacted] expired"},
      {"errors: first of each list, empty list skipped, sorted", R"({"errors":{"email":["taken","short"],"code":[]}})",
       "email: taken"},
      {"errors of several kinds", R"({"errors":{"b":"plain","a":[1]}})", "a: 1; b: plain"},
      {"only empty lists", R"({"errors":{"a":[]}})", ""},
      {"errors not an object", R"({"errors":["x"]})", ""},
      {"message inside data is not searched", R"({"data":{"message":"m"}})", ""},
      {"empty message falls through to errors", R"({"message":"","errors":{"a":"b"}})", "a: b"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorMessage(obj(c.body)), c.want) << c.name;
  scrub::resetForTest();
}

TEST(Reply, Snippet) {
  EXPECT_EQ(snippet(""), "empty response");
  EXPECT_EQ(snippet(" \r\n\t "), "empty response");
  EXPECT_EQ(snippet("  <h1>Bad</h1>\n\n\t<p>gate way</p>  "), "<h1>Bad</h1> <p>gate way</p>");
  // The three dots come on top of the limit: 200 characters give 120 plus "...", while exactly 120
  // are left as they are.
  std::string long_(200, 'x');
  EXPECT_EQ(snippet(long_), std::string(120, 'x') + "...");
  EXPECT_EQ(snippet(std::string(120, 'x')), std::string(120, 'x'));
  // Counted in code points: 121 middle dots are cut to 120 of them.
  std::string dots;
  // A middle dot takes two bytes in UTF-8, so this text has 242 bytes; a limit counted in bytes
  // would keep only 60 dots.
  for (int i = 0; i < 121; i++) dots += "\u00b7";
  std::string want;
  for (int i = 0; i < 120; i++) want += "\u00b7";
  EXPECT_EQ(snippet(dots), want + "...");
}

}  // namespace
}  // namespace zol::api
