/*
 * Checks how deadlines and cancellation pass from a context to those derived from it: both flow
 * down to children and copies, and the background context stays untouched.
 */
#include "base/context.h"

#include <gtest/gtest.h>

namespace zol {
namespace {

using namespace std::chrono_literals;

TEST(Context, DeadlineAndCancellation) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Remaining().has_value());

  // A timeout that lies in the past makes the context done at once, and the time left is clamped
  // to zero instead of going negative.
  Context expired = bg.WithTimeout(-1s);
  EXPECT_TRUE(expired.Done());
  EXPECT_TRUE(is(expired.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(*expired.Remaining(), Context::Clock::duration::zero());

  Context parent = bg.WithCancel();
  Context child = parent.WithTimeout(1h);
  Context copy = child;
  EXPECT_FALSE(copy.Done());
  parent.Cancel();
  EXPECT_TRUE(copy.Done());
  EXPECT_TRUE(is(child.Err(), ErrCanceled));
  EXPECT_FALSE(bg.Done());  // cancellation never travels up
}

TEST(Context, DerivedTakesEarlierDeadline) {
  Context outer = Context::Background().WithTimeout(2s);
  // Asking for an hour cannot extend the parent's two seconds.
  Context inner = outer.WithTimeout(1h);
  EXPECT_LE(*inner.Remaining(), 2s);
  Context tighter = outer.WithTimeout(10ms);
  EXPECT_LE(*tighter.Remaining(), 10ms);
}

}  // namespace
}  // namespace zol
