// A change to the custom rules or landing nodes: stored first; when our core
// runs, the runtime configuration is rebuilt from the cached profile and
// hot-reloaded, and when the core refuses it the previous list is stored back
// and reloaded, so that the file on disk and the running core agree.
#include "runtime/runtime.h"

namespace zol::runtime {

Result<void> CommitChange(const ChangeSteps& steps) {
  auto reloaded = steps.reload();
  if (reloaded) return {};
  if (auto back = steps.revert(); !back) {
    // The new list stays stored and the runtime file holds it, while the
    // core still runs the old configuration: say so instead of claiming a
    // revert that did not happen.
    return fail(errorf("%w (revert failed, the change stays stored: %v)", reloaded.error(), back.error()));
  }
  steps.reloadPrevious();
  return failf("%v (change reverted)", reloaded.error());
}

Result<Applied> Runtime::applyChange(const std::function<Result<void>()>& revert) {
  store::State state = st_.LoadState();
  std::string secret = RunningSecret();
  if (secret.empty()) return Applied::Later;
  // The rebuild may rewrite the state (a selected node that went away with
  // the change); the way back starts again from the state as it was.
  const store::State before = state;
  auto r = CommitChange({
      .reload = [&] { return ReloadFromCache(state, secret); },
      .revert = revert,
      .reloadPrevious =
          [&] {
            store::State previous = before;
            // A core that refused the change still runs the previous
            // configuration, so this reload failing changes nothing.
            (void)ReloadFromCache(previous, secret);
          },
  });
  if (!r) return fail(r.error());
  return Applied::Reloaded;
}

Result<Applied> Runtime::CommitRules(const std::vector<store::Rule>& next, const std::vector<store::Rule>& prev) {
  if (auto r = st_.SaveRules(next); !r) return fail(r.error());
  return applyChange([&]() { return st_.SaveRules(prev); });
}

Result<Applied> Runtime::CommitLanding(const std::vector<store::Landing>& next,
                                       const std::vector<store::Landing>& prev) {
  if (auto r = st_.SaveLanding(next); !r) return fail(r.error());
  return applyChange([&]() { return st_.SaveLanding(prev); });
}

}  // namespace zol::runtime
