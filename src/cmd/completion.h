// Shell completion: the scripts `completion SHELL` prints and the words the
// hidden `__complete` answers with.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zol::cmd {

// The completion script for shell (bash, zsh or fish); nothing for another name.
std::optional<std::string> CompletionScript(std::string_view shell);

// The words that complete the last word of line (the words after the
// program's name up to the cursor; the last one is the word being completed,
// possibly empty), unquoted, each once. None holds a line break or a NUL.
struct Candidates {
  std::vector<std::string_view> words;
  // Positional words (node names) that start with "-": the shell inserts a
  // "--" before each, so that it can never be read as a flag. Empty after a
  // "--" on the line, where such a name is one of the words.
  std::vector<std::string_view> afterDashes;
  // What the words point into (besides static text): the names read, and
  // the words made for the answer. None is copied for it.
  std::shared_ptr<const void> held;
};

// dataDir: the --data-dir given before the command word ("" for the
// default). Never fails: nothing to offer is an empty list.
Candidates CompletionCandidates(const std::vector<std::string>& line, const std::string& dataDir);

}  // namespace zol::cmd
