// Shell completion: the scripts `completion SHELL` prints and the words the
// hidden `__complete` answers with.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zol::cmd {

// The completion script for shell (bash, zsh or fish); nothing for another name.
std::optional<std::string> CompletionScript(std::string_view shell);

// The words that complete the last word of line (the words after the
// program's name up to the cursor; the last one is the word being completed,
// possibly empty), one per candidate, unquoted. dataDir: the --data-dir given
// before the command word ("" for the default). Never fails: nothing to
// offer is an empty list.
std::vector<std::string> CompletionCandidates(const std::vector<std::string>& line, const std::string& dataDir);

}  // namespace zol::cmd
