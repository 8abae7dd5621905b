// Terminal safety of everything printed: control characters from servers,
// profiles and the user's own files never reach the terminal raw.
#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "api/api.h"
#include "app.h"
#include "capture.h"
#include "console.h"
#include "cmd/info.h"

namespace zol {
namespace {

using namespace cmd;

TEST(EscapeControls, C0DelAndC1AreShownAsHexEscapes) {
  struct Case {
    const char* name;
    std::string in;
    // The two modes differ only for line feed and tab, which this one keeps and the strict one
    // escapes. Carriage return is escaped in both.
    std::string layout;  // keepLayout = true
    std::string strict;  // keepLayout = false
  };
  // In UTF-8 the character U+009B takes the two bytes c2 9b, yet it is shown as a single \x9b,
  // just like the lone byte. The literals are split before "31m" because a hex escape in C++
  // swallows every hex digit that follows it.
  const Case cases[] = {
      {"plain and non-ASCII text stays", "HK 01 \xe9\xa6\x99\xe6\xb8\xaf \xf0\x9f\x87\xad", "HK 01 \xe9\xa6\x99\xe6\xb8\xaf \xf0\x9f\x87\xad",
       "HK 01 \xe9\xa6\x99\xe6\xb8\xaf \xf0\x9f\x87\xad"},
      {"escape sequence", "a\x1b[2J\x1b]0;owned\x07z", "a\\x1b[2J\\x1b]0;owned\\x07z", "a\\x1b[2J\\x1b]0;owned\\x07z"},
      {"NUL, CR, DEL", std::string("x\0y\rz\x7f", 6), "x\\x00y\\x0dz\\x7f", "x\\x00y\\x0dz\\x7f"},
      {"line feed and tab", "a\tb\nc", "a\tb\nc", "a\\x09b\\x0ac"},
      {"C1 as a character (CSI, NEL)", "a\xc2\x9b" "31mb\xc2\x85", "a\\x9b31mb\\x85", "a\\x9b31mb\\x85"},
      {"C1 as a lone byte", "a\x9b" "31m", "a\\x9b31m", "a\\x9b31m"},
      {"other invalid bytes and U+00A0 stay", "a\xff\xc2\xa0", "a\xff\xc2\xa0", "a\xff\xc2\xa0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeControls(c.in, true), c.layout) << c.name;
    EXPECT_EQ(escapeControls(c.in, false), c.strict) << c.name;
  }
}

TEST(EscapeControls, EveryOutputPathEscapes) {
  const std::string evil = "node\x1b]52;c;AAAA\x07\xc2\x9b" "2J\x7f";
  std::string out = testing::captureFd(1, [&] {
    infof("Node: %s", evil);
    printLines({"  1  " + evil, "  2  two\nlines"});
  });
  EXPECT_EQ(out,
            "Node: node\\x1b]52;c;AAAA\\x07\\x9b2J\\x7f\n"
            "  1  node\\x1b]52;c;AAAA\\x07\\x9b2J\\x7f\n"
            "  2  two\\x0alines\n");
  std::string err = testing::captureFd(2, [&] {
    warnf("server said %s", evil);
    // Called for the error line it prints on stderr; the value it returns plays no part in this
    // test.
    exitCode(fail(Error::New("refused: " + evil)));
  });
  EXPECT_EQ(err,
            "warning: server said node\\x1b]52;c;AAAA\\x07\\x9b2J\\x7f\n"
            "error: refused: node\\x1b]52;c;AAAA\\x07\\x9b2J\\x7f\n");

  // JSON keeps the value exact, with JSON's own escapes.
  std::string js = testing::captureFd(1, [&] { ASSERT_TRUE(printJSON(ojson{{"name", evil}})); });
  EXPECT_EQ(js, "{\n  \"name\": \"node\\u001b]52;c;AAAA\\u0007\\u009b2J\\u007f\"\n}\n");
  // Parsing gives back the original bytes, so a program that reads the JSON gets the real name,
  // which the terminal form no longer holds.
  EXPECT_EQ(ojson::parse(js)["name"], evil);
}

// A line function prints one line per call, whatever its values hold (a
// path, a server's text): line feeds and tabs in them are escaped as well.
// Only text laid out on several lines by design keeps them.
TEST(EscapeControls, AValueNeverStartsALine) {
  // The text after the line feed imitates a row of a report. If that byte came through raw, the
  // rest of the value would look like a line of the program's own.
  const std::string value = "/d\nfail  core            forged\tcol\r";
  const std::string shown = "/d\\x0afail  core            forged\\x09col\\x0d";
  struct Case {
    const char* name;
    int fd;
    std::function<void()> print;
    std::string want;
  };
  // Escaping covers the finished line, and the closing line feed is added after it: infof("a\nb")
  // gives a\x0ab and then one real line feed, so even a break in the format itself is shown.
  const Case cases[] = {
      {"infof", 1, [&] { infof("Data dir:  %s", value); }, "Data dir:  " + shown + "\n"},
      {"notef", 2, [&] { notef("api: zone probe failed (%s)", value); }, "api: zone probe failed (" + shown + ")\n"},
      {"warnf", 2, [&] { warnf("%s is damaged", value); }, "warning: " + shown + " is damaged\n"},
      {"the error line", 2, [&] { exitCode(fail(Error::New("open " + value + ": denied"))); },
       "error: open " + shown + ": denied\n"},
      {"a line made of several lines", 1, [&] { infof("a\nb"); }, "a\\x0ab\n"},
      {"text laid out by design", 1, [&] { writeRedacted(1, "Notes:\n  one\ttwo\n  \x1b[2J\n"); },
       "Notes:\n  one\ttwo\n  \\x1b[2J\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(testing::captureFd(c.fd, c.print), c.want) << c.name;
}

// Signed overflow is undefined in C++, so the two counters cannot simply be added. INT64_MAX - 1
// plus 1 still fits and is exact; anything above sticks at the limit. Opposite signs cannot
// overflow: INT64_MAX plus INT64_MIN is -1.
TEST(TrafficUsed, SaturatesInsteadOfOverflowing) {
  struct Case {
    int64_t up, down, want;
  } cases[] = {{1, 2, 3},
               {INT64_MAX, INT64_MAX, INT64_MAX},
               {INT64_MAX - 1, 1, INT64_MAX},
               {INT64_MAX, 1, INT64_MAX},
               {INT64_MIN, -1, INT64_MIN},
               {INT64_MAX, INT64_MIN, -1}};
  for (const auto& c : cases) {
    api::SubscribeInfo info;
    info.Upload = c.up;
    info.Download = c.down;
    EXPECT_EQ(info.Used(), c.want) << c.up << " + " << c.down;
  }
  api::SubscribeInfo big;
  big.Upload = big.Download = INT64_MAX;
  EXPECT_EQ(humanBytes(big.Used()), "8.0 EB");
}

}  // namespace
}  // namespace zol
