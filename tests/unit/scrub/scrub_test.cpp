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

TEST_F(Scrub, SignInSecretsOfAnyLengthAreHiddenAsWholeWords) {
  RegisterWord(" 123456 ");    // an e-mailed code
  RegisterWord("2345");        // a short password
  RegisterWord("pw!");         // ends in a character that is no part of a word
  RegisterWord("   ");         // nothing to hide
  RegisterWord("longpassword");  // long enough to be hidden anywhere
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"code in a server message", "[400] code 123456 is invalid", "[400] code [redacted] is invalid"},
      {"code in JSON", R"({"code":"123456"})", R"({"code":"[redacted]"})"},
      {"code at both ends", "123456", "[redacted]"},
      {"code after a colon, before a full stop", "code:123456.", "code:[redacted]."},
      {"code in running CJK text", "验证码123456错误", "验证码[redacted]错误"},
      {"inside a longer number", "sent 1234567 bytes", "sent 1234567 bytes"},
      {"inside a port", "listening on 127.0.0.1:12345", "listening on 127.0.0.1:12345"},
      {"after a decimal point", "up 1.123456 GiB", "up 1.123456 GiB"},
      {"before a decimal point", "up 123456.5 KiB", "up 123456.5 KiB"},
      {"between thousands separators", "9,123456,7", "9,123456,7"},
      {"inside a word", "id x123456 and 123456y and 123456_z", "id x123456 and 123456y and 123456_z"},
      {"short password alone", "password 2345 rejected", "password [redacted] rejected"},
      {"one hidden, the next not", "2345 23456 2345", "[redacted] 23456 [redacted]"},
      {"edge that needs no boundary", "you typed pw!!", "you typed [redacted]!"},
      {"but a word start still does", "typed xpw!", "typed xpw!"},
      {"long value anywhere", "xlongpasswordx", "x[redacted]x"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(c.in), c.want) << c.name;

  // Other short values stay unregistered.
  Register("2468");
  EXPECT_EQ(Text("port 2468"), "port 2468");
  resetForTest();
  EXPECT_EQ(Text("code 123456"), "code 123456");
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
