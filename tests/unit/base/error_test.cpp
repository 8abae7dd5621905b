/*
 * Pins the behaviour of error chains. Wrapping puts new text in front of the cause's message and
 * keeps the cause, so is can match an identity and as can find a typed payload further down the
 * chain. ErrSentinel serves several tests as the fixed identity to look for.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace zol {
namespace {

const Error ErrSentinel = Error::Sentinel("sentinel happened");

TEST(Error, WrapBuildsContextColonCause) {
  Error base = Error::New("disk full");
  Error w = Error::Wrap("write state.json", base);
  EXPECT_EQ(w.message(), "write state.json: disk full");
  EXPECT_TRUE(is(w, base));
  EXPECT_EQ(w.cause().message(), "disk full");
}

TEST(Error, ErrorfWithWKeepsCauseInspectable) {
  // The message grows outward from the cause: "sentinel happened", then "mid: " in front, then
  // "outer ctx: ".
  Error e = errorf("outer %s: %w", "ctx", Error::Wrap("mid", ErrSentinel));
  EXPECT_EQ(e.message(), "outer ctx: mid: sentinel happened");
  EXPECT_TRUE(is(e, ErrSentinel));
  Error plain = errorf("outer: %v", ErrSentinel);  // %v does not wrap
  EXPECT_EQ(plain.message(), "outer: sentinel happened");
  EXPECT_FALSE(is(plain, ErrSentinel));
}

TEST(Error, SentinelIdentityIsNotTheMessage) {
  Error lookalike = Error::New("sentinel happened");
  EXPECT_FALSE(is(lookalike, ErrSentinel));
  // A copy keeps the sentinel's identity, while an error built separately from the same text does
  // not have it.
  Error copy = ErrSentinel;
  EXPECT_TRUE(is(Error::Wrap("x", copy), ErrSentinel));
}

TEST(Error, AsFindsPayloadAnywhereInChain) {
  Error e = Error::Wrap("a", Error::Wrap("b", silentExit(3)));
  const SilentExit* s = as<SilentExit>(e);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->code, 3);
  EXPECT_EQ(silentExit(0).message(), "exit 0");
  EXPECT_EQ(as<SilentExit>(Error::New("x")), nullptr);
}

TEST(Error, ResultCarriesErrors) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return failf("bad %d", 7);
    return 5;
  };
  EXPECT_EQ(*f(true), 5);
  EXPECT_EQ(f(false).error().message(), "bad 7");
}

}  // namespace
}  // namespace zol
