/*
 * Fixes the form of written JSON and the limits of parsing. writeJSON turns a value into indented
 * or compact text, and jsonString escapes a single string. parseJSON reports bad or too deeply
 * nested input as a failed result.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zol {
namespace {

TEST(JSON, IndentedDeclaredOrder) {
  // An ojson object keeps the order of insertion, so zeta stays ahead of alpha; a json object
  // sorts its keys.
  ojson v = ojson::object();
  v["zeta"] = 1;
  v["alpha"] = ojson::array({"x", true, nullptr});
  v["empty"] = ojson::object();
  v["list"] = ojson::array();
  EXPECT_EQ(*writeJSON(v),
            "{\n  \"zeta\": 1,\n  \"alpha\": [\n    \"x\",\n    true,\n    null\n  ],\n"
            "  \"empty\": {},\n  \"list\": []\n}");
  // An indent of -1 selects the compact form.
  EXPECT_EQ(*writeJSON(v, -1), "{\"zeta\":1,\"alpha\":[\"x\",true,null],\"empty\":{},\"list\":[]}");
}

TEST(JSON, SortedMapKeys) {
  json v = {{"b", 1}, {"a", 2}};
  EXPECT_EQ(*writeJSON(v, -1), "{\"a\":2,\"b\":1}");
}

// An invalid byte is replaced by U+FFFD, whose UTF-8 bytes are EF BF BD, so the output is valid
// UTF-8 even when the input is not.
TEST(JSON, StringEscapes) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"html", "<a>&", "\"\\u003ca\\u003e\\u0026\""},
      {"line separators", "a\u2028b\u2029", "\"a\\u2028b\\u2029\""},
      {"invalid utf8", "a\xffz", "\"a\xEF\xBF\xBDz\""},
      {"controls", "\n\t\x01\"\\", "\"\\n\\t\\u0001\\\"\\\\\""},
      {"unicode kept", "香港🇭🇰", "\"香港🇭🇰\""},
      {"text between escapes", "ab\"cd\n香\xffgh&", "\"ab\\\"cd\\n香\xEF\xBF\xBDgh\\u0026\""},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonString(c.in), c.want) << c.name;
}

TEST(JSON, Numbers) {
  // The first number is -(2^53 + 1), which a double cannot hold; it would come out changed if
  // integers passed through one. The whole double 3.0 loses its fraction and prints as 3.
  ojson v = ojson::array({int64_t(-9007199254740993), uint64_t(18446744073709551615ull), 1.5, 3.0, 1e21, 1e-7});
  EXPECT_EQ(*writeJSON(v, -1), "[-9007199254740993,18446744073709551615,1.5,3,1e+21,1e-7]");
  // JSON has no form for NaN, so writing it fails.
  EXPECT_FALSE(writeJSON(ojson(std::nan("")), -1).has_value());
}

TEST(JSON, ParseFailsWithoutThrowing) {
  EXPECT_FALSE(parseJSON("{\"a\":").has_value());
  auto ok = parseJSON("{\"b\":1,\"a\":2}");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->begin().key(), "b");
}

TEST(JSON, NestingIsBounded) {
  auto nested = [](size_t n, char open, char close) { return std::string(n, open) + std::string(n, close); };
  // The limit itself is allowed: 256 levels parse and 257 do not.
  EXPECT_TRUE(parseJSON(nested(kMaxJSONDepth, '[', ']')).has_value());
  auto deep = parseJSON(nested(kMaxJSONDepth + 1, '[', ']'));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "json: nested deeper than 256 levels");
  // Megabytes of openers are refused without building anything.
  EXPECT_FALSE(parseJSON(std::string(8u << 20, '[')).has_value());
  // Brackets inside strings, escaped quotes included, are text.
  std::string text = "{\"a\":\"\\\"" + std::string(1000, '[') + "\"}";
  // The value begins with an escaped quote. A depth count that took it for the end of the string
  // would see 1000 open brackets and refuse the text.
  auto str = parseJSON(text);
  ASSERT_TRUE(str.has_value()) << str.error().message();
  EXPECT_EQ((*str)["a"].get<std::string>(), "\"" + std::string(1000, '['));
}

}  // namespace
}  // namespace zol
