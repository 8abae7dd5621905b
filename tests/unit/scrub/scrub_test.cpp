#include "scrub/scrub.h"

#include <gtest/gtest.h>

namespace zol::scrub {
namespace {

class Scrub : public ::testing::Test {
 protected:
  void SetUp() override { resetForTest(); }
};

TEST_F(Scrub, LiteralsNeedEightBytesAndAreTrimmed) {
  Register(std::vector<std::string>{"1234567", "  abcdefgh  ", "abcdefgh"});
  EXPECT_EQ(Text("x 1234567 abcdefgh y"), "x 1234567 [redacted] y");
  EXPECT_EQ(Text(""), "");
}

TEST_F(Scrub, ASecretHoldingAnEarlierOneIsHiddenWhole) {
  Register("password");
  Register("password-of-the-landing-node");
  EXPECT_EQ(Text("x password-of-the-landing-node y password"), "x [redacted] y [redacted]");
}

TEST_F(Scrub, RegisterURLCoversItsParts) {
  RegisterURL("https://sub.example/api/v1/client/subscribe/Zx9LongPathPart?token=tok%2Bvalue123&flag=short&k=abc");
  EXPECT_EQ(Text("https://sub.example/api/v1/client/subscribe/Zx9LongPathPart?token=tok%2Bvalue123&flag=short&k=abc"),
            "[redacted]");
  EXPECT_EQ(Text("path Zx9LongPathPart"), "path [redacted]");
  EXPECT_EQ(Text("decoded tok+value123"), "decoded [redacted]");
  EXPECT_EQ(Text("raw tok%2Bvalue123"), "raw [redacted]");
  EXPECT_EQ(Text("short abc stays"), "short abc stays");
}

TEST_F(Scrub, UnparsableURLRegisteredWhole) {
  RegisterURL("  ht\x01tp://bad url with spaces  ");
  EXPECT_EQ(Text("see ht\x01tp://bad url with spaces!"), "see [redacted]!");
}

TEST_F(Scrub, Patterns) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"token param", "GET /x?token=abc123&next=1 ok", "GET /x?token=[redacted]&next=1 ok"},
      {"token ends at quote", "url=\"/a?TOKEN=zz'q\"", "url=\"/a?TOKEN=[redacted]'q\""},
      {"authorization bearer", "Authorization:  Bearer abc.def rest", "Authorization:  [redacted] rest"},
      {"authorization plain", "authorization: xyz", "authorization: [redacted]"},
      {"yaml secret", "secret: \"0123abcd\"", "secret: [redacted]\""},
      {"json secret", "{\"secret\":\"abc-12\"}", "{\"secret\":[redacted]\"}"},
      {"kv secret", "SECRET=hunter2 x", "SECRET=[redacted] x"},
      {"jwt", "tok eyJhbGciOiJIUzI1.eyJzdWIiOiIxMjM0.SflKxwRJSMeKKF2QT4 end", "tok [redacted] end"},
      {"plain text", "nothing to see", "nothing to see"},
      // Bytes that are not UTF-8 are part of the value, wherever they stand.
      {"authorization after a stray byte", "Authorization:\t\xcb" "23456b7 x", "Authorization:\t[redacted] x"},
      {"token with a stray byte", "?token=ab\xff" "cdef0123&n=1", "?token=[redacted]&n=1"},
      {"token value in UTF-8", "token=\xc3\xa9t\xc3\xa9 z", "token=[redacted] z"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(c.in), c.want) << c.name;
}

TEST_F(Scrub, LiteralsBeforePatterns) {
  Register("eyJhbGciOiJIUzI1.eyJzdWIiOiIxMjM0.SflKxwRJSMeKKF2QT4");
  EXPECT_EQ(Text("a eyJhbGciOiJIUzI1.eyJzdWIiOiIxMjM0.SflKxwRJSMeKKF2QT4 b"), "a [redacted] b");
}

}  // namespace
}  // namespace zol::scrub
