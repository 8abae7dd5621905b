/*
 * Covers splitting a URL into parts, reading and writing queries, and the two kinds of escaping.
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace zol {
namespace {

TEST(URL, Parse) {
  // The path is decoded, so %20 becomes a space, but the query stays raw: decoding %2B too early
  // would turn it into a plus sign, which a query reads as a space.
  auto u = parseURL("https://user@Host.example:8443/a/b%20c?x=1&y=%2B#frag");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->user, "user");
  EXPECT_EQ(u->host, "Host.example:8443");
  EXPECT_EQ(u->hostname(), "Host.example");
  EXPECT_EQ(u->port(), "8443");
  EXPECT_EQ(u->path, "/a/b c");
  EXPECT_EQ(u->rawQuery, "x=1&y=%2B");
  EXPECT_EQ(u->fragment, "frag");

  auto v6 = parseURL("http://[::1]:9689/version");
  ASSERT_TRUE(v6.has_value());
  // The brackets around an IPv6 address are not part of the host name.
  EXPECT_EQ(v6->hostname(), "::1");
  EXPECT_EQ(v6->port(), "9689");

  for (const char* bad : {"http://h/%zz", "http://h:80x/", ":nope", "a:b/c\x01", "1http://x"}) {
    if (std::string(bad) == "1http://x") {
      // Not a scheme: a relative path whose first segment holds a colon.
      EXPECT_FALSE(parseURL(bad).has_value()) << bad;
      continue;
    }
    EXPECT_FALSE(parseURL(bad).has_value()) << bad;
  }
}

TEST(URL, QueryAndEscapes) {
  // A pair with a broken escape is dropped without failing the rest, and a name without "=" gets
  // an empty value.
  auto q = parseQuery("a=1&a=2&b=x+y&bad=%zz&c");
  EXPECT_EQ(q["a"], (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(q["b"], (std::vector<std::string>{"x y"}));
  EXPECT_EQ(q.count("bad"), 0u);
  EXPECT_EQ(q["c"], (std::vector<std::string>{""}));
  EXPECT_EQ(pathEscape("香港 01/x"), "%E9%A6%99%E6%B8%AF%2001%2Fx");
  EXPECT_EQ(queryEscape("a b&c"), "a+b%26c");
  // The output is sorted by key, so timeout comes before url.
  EXPECT_EQ(encodeQuery({{"url", "http://x/?a=b"}, {"timeout", "5000"}}),
            "timeout=5000&url=http%3A%2F%2Fx%2F%3Fa%3Db");
}

}  // namespace
}  // namespace zol
