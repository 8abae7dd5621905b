/*
 * Keeps each context as a node pointing at its parent, and answers queries by walking from that
 * node to the root. Cancelling marks one node; descendants notice it on their next walk. Nothing
 * is woken, so running work has to poll Done or Err.
 */
#include "base/context.h"

namespace zol {

const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");
const Error ErrCanceled = Error::Sentinel("context canceled");

Context Context::Background() {
  Context c;
  c.s_ = std::make_shared<State>();
  return c;
}

Context Context::WithDeadline(Clock::time_point t) const {
  Context c;
  c.s_ = std::make_shared<State>();
  c.s_->parent = s_;
  c.s_->deadline = t;
  return c;
}

Context Context::WithTimeout(Clock::duration d) const { return WithDeadline(Clock::now() + d); }

Context Context::WithCancel() const {
  Context c;
  c.s_ = std::make_shared<State>();
  c.s_->parent = s_;
  return c;
}

void Context::Cancel() const {
  if (s_) s_->cancelled.store(true);
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> d;
  for (const State* p = s_.get(); p; p = p->parent.get()) {
    // A 10-second child of a parent with 3 seconds left ends after 3.
    if (p->deadline && (!d || *p->deadline < *d)) d = p->deadline;
  }
  return d;
}

Error Context::Err() const {
  // Cancellation is checked before the deadline, so a context that is both cancelled and expired
  // reports ErrCanceled.
  for (const State* p = s_.get(); p; p = p->parent.get()) {
    if (p->cancelled.load()) return ErrCanceled;
  }
  if (auto d = Deadline(); d && Clock::now() >= *d) return ErrDeadlineExceeded;
  return {};
}

bool Context::Done() const { return bool(Err()); }

std::optional<Context::Clock::duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  return left > Clock::duration::zero() ? left : Clock::duration::zero();
}

}  // namespace zol
