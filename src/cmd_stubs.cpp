// Commands whose work is not part of this build yet.
#include "app.h"

namespace zol {

namespace {
// Parses the command's flags (the global ones) so that help and flag errors
// behave as for every command, then reports that the command is missing.
Result<void> pendingFor(App& app, const char* word, const std::vector<std::string>& args) {
  auto fs = app.flagSet(word);
  if (auto r = app.parseArgs(*fs, args); !r) return r;
  return fail(notBuilt(word));
}
}  // namespace


Result<void> App::cmdRule(const std::vector<std::string>& args) { return pendingFor(*this, "rule", args); }
Result<void> App::cmdLanding(const std::vector<std::string>& args) { return pendingFor(*this, "landing", args); }

}  // namespace zol
