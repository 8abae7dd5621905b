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


Result<void> App::cmdLogout(const std::vector<std::string>& args) { return pendingFor(*this, "logout", args); }
Result<void> App::cmdStatus(const std::vector<std::string>& args) { return pendingFor(*this, "status", args); }
Result<void> App::cmdMode(const std::vector<std::string>& args) { return pendingFor(*this, "mode", args); }
Result<void> App::cmdRefresh(const std::vector<std::string>& args) { return pendingFor(*this, "refresh", args); }
Result<void> App::cmdNode(const std::vector<std::string>& args) { return pendingFor(*this, "node", args); }
Result<void> App::cmdGroup(const std::vector<std::string>& args) { return pendingFor(*this, "group", args); }
Result<void> App::cmdConns(const std::vector<std::string>& args) { return pendingFor(*this, "conns", args); }
Result<void> App::cmdTags(const std::vector<std::string>& args) { return pendingFor(*this, "tags", args); }

}  // namespace zol
