// The reply headers of a profile download.
#include <gtest/gtest.h>

#include "api/api.h"

namespace zol::api {
namespace {

TEST(ProfileHeaders, UpdateInterval) {
  // The value is a whole number of hours from 1 to 8760, which is 365 days of 24 hours. Only
  // digits with blanks around them count, so "+5", "1e3" and "12h" give no interval, and neither
  // does a number too large for 64 bits.
  struct Case {
    const char* value;
    int64_t wantHours;  // 0: no interval
  } cases[] = {
      {"24", 24}, {" 12 ", 12}, {"1", 1},  {"8760", 8760}, {"0", 0},     {"-1", 0},  {"1e3", 0},
      {"8761", 0}, {"", 0},     {"  ", 0}, {"12h", 0},     {"+5", 0},    {"1.5", 0}, {"99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    auto got = ParseUpdateInterval(c.value);
    if (c.wantHours == 0) {
      EXPECT_FALSE(got.has_value()) << '"' << c.value << '"';
    } else {
      // Fatal, because the next line reads through got.
      ASSERT_TRUE(got.has_value()) << '"' << c.value << '"';
      // The result counts seconds: "24" has to give 86400.
      EXPECT_EQ(got->count(), c.wantHours * 3600) << '"' << c.value << '"';
    }
  }
}

TEST(ProfileHeaders, UserInfo) {
  using O = std::optional<int64_t>;
  const O none;
  // The wanted values stand in the order upload, download, total, expire, whatever the order in
  // the header. A field that is missing, empty, negative or malformed stays unset, which is not
  // the same as 0. Keys match in any case, and the first of a repeated key decides even when it is
  // empty: "total=; total=9" leaves total unset.
  struct Case {
    const char* name;
    const char* value;
    UserInfo want;
  } cases[] = {
      {"all keys", "upload=1; download=2; total=30; expire=1700000000", {O(1), O(2), O(30), O(1700000000)}},
      {"any order, no spaces", "expire=9;total=8;download=7;upload=6", {O(6), O(7), O(8), O(9)}},
      {"missing expire", "upload=1; download=2; total=3", {O(1), O(2), O(3), none}},
      {"empty expire is unknown, not 0", "upload=0; download=0; total=5; expire=", {O(0), O(0), O(5), none}},
      {"negative and malformed values", "upload=-1; download=1.5; total=abc; expire=12x", {none, none, none, none}},
      {"spaces around keys and values", "  upload = 10 ;download=  20;  TOTAL =30  ", {O(10), O(20), O(30), none}},
      {"unknown keys ignored", "plan=gold; upload=1; foo; =3; total=4", {O(1), none, O(4), none}},
      {"the first of a repeated key counts", "upload=1; upload=2; total=; total=9", {O(1), none, none, none}},
      {"empty header", "", {none, none, none, none}},
      {"a number too large", "total=99999999999999999999", {none, none, none, none}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseUserInfo(c.value), c.want) << c.name;
}

}  // namespace
}  // namespace zol::api
