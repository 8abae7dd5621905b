// Context: a deadline and a cancellation flag for one piece of work. Copies
// share the same state; a derived context has its own state and also ends
// when its parent ends, taking the earlier of the two deadlines.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "base/error.h"

namespace zol {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root context: no deadline, never cancelled on its own.
  static Context Background();

  Context WithTimeout(Clock::duration d) const;
  Context WithDeadline(Clock::time_point t) const;
  Context WithCancel() const;

  // Ends this context and every context derived from it.
  void Cancel() const;

  bool Done() const;
  // "context deadline exceeded" or "context canceled" once Done(); empty before.
  Error Err() const;
  // The effective deadline (the earliest along the chain), if any.
  std::optional<Clock::time_point> Deadline() const;
  // Time left until the deadline (zero once passed); nullopt without one.
  std::optional<Clock::duration> Remaining() const;

 private:
  struct State {
    std::shared_ptr<State> parent;
    std::optional<Clock::time_point> deadline;
    std::atomic<bool> cancelled{false};
  };
  std::shared_ptr<State> s_;
};

extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"
extern const Error ErrCanceled;          // "context canceled"

}  // namespace zol
