/*
 * Pins the exact output of quote, sprintf and formatFloat, including text that is not valid UTF-8
 * and a missing argument.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <climits>

#include "base/error.h"
#include "base/quote.h"

namespace zol {
namespace {

// The literal for invalid bytes is split before the b because a hex escape takes in the hex digits
// that follow, so \xfeb would be read as one escape.
TEST(Quote, Table) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"plain", "abc", "\"abc\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"controls", "a\nb\tc\r\x01\x7f", "\"a\\nb\\tc\\r\\x01\\x7f\""},
      {"unicode kept", "香港 01 🇭🇰", "\"香港 01 🇭🇰\""},
      {"invalid bytes", "a\xff\xfe" "b", "\"a\\xff\\xfeb\""},
      {"truncated sequence", "\xe9\xa6", "\"\\xe9\\xa6\""},
      {"non-printable unicode", "a\u200bb", "\"a\\u200bb\""},
      {"non-ascii space", "a\u00a0b", "\"a\\u00a0b\""},
      {"empty", "", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.name;
}

TEST(Format, Verbs) {
  EXPECT_EQ(sprintf("%s-%d-%v", "a", 42, -7), "a-42--7");
  EXPECT_EQ(sprintf("%q", "x y"), "\"x y\"");
  EXPECT_EQ(sprintf("%04X", 9689), "25D9");
  EXPECT_EQ(sprintf("%04X", 10), "000A");
  // The star takes its width from the arguments, here 4, before the value 7.
  EXPECT_EQ(sprintf("%*d|", 4, 7), "   7|");
  EXPECT_EQ(sprintf("%-5s|", "ab"), "ab   |");
  // Width counts characters, not bytes or screen columns: two characters in six bytes get two
  // spaces to reach 4.
  EXPECT_EQ(sprintf("%-4s|", "香港"), "香港  |");
  EXPECT_EQ(sprintf("%.1f %cB", 1.5, 'K'), "1.5 KB");
  EXPECT_EQ(sprintf("100%%"), "100%");
  EXPECT_EQ(sprintf("%v", Error::New("boom")), "boom");
  EXPECT_EQ(sprintf("%v %v", true, uint64_t(UINT64_MAX)), "true 18446744073709551615");
  EXPECT_EQ(sprintf("%d", INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(sprintf("%s"), "%!s(MISSING)");
}

// 0.0001 still prints plainly while 0.00001 switches to an exponent, written with at least two
// digits.
TEST(Format, FloatDefaultForm) {
  EXPECT_EQ(formatFloat(1.5), "1.5");
  EXPECT_EQ(formatFloat(3), "3");
  EXPECT_EQ(formatFloat(0.0001), "0.0001");
  EXPECT_EQ(formatFloat(0.00001), "1e-05");
  EXPECT_EQ(formatFloat(1e21), "1e+21");
  EXPECT_EQ(formatFloat(123456789.0), "123456789");
  EXPECT_EQ(formatFloat(-2.25), "-2.25");
}

}  // namespace
}  // namespace zol
