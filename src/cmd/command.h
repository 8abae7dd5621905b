// The command records. Every command is one record: its word, its lines in
// the usage text, its flags, its subcommands and its handler. The command
// table, the usage text, each command's flag listing (-h) and the dispatch
// are all made from these records; a new command is a new file in this
// folder and one line in the list of commands.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zol {

class App;

// Global flag values, shared by the top-level set and every command's set.
struct Globals {
  std::string dataDir;
  std::string core;
  bool json = false;
  bool tags = false;
  bool noTags = false;
};

namespace cmd {

class Args;
using Handler = Result<void> (*)(App& app, Args& args);

enum class FlagKind { Bool, String, Int, Int64, Multi };

// One flag of a command. The help is shown in the command's flag listing.
struct Flag {
  std::string_view name;
  FlagKind kind;
  std::string_view help;
  std::vector<std::string_view> values = {};  // the values it takes, when they are a closed set
  std::string_view def = "";                  // the default of a text or number flag, as written
};

// A subcommand: the word, its other spellings, and its handler, which gets
// the positional arguments after the word.
struct Sub {
  std::string_view word;
  std::vector<std::string_view> aliases;
  Handler run;
  std::vector<std::string_view> flags = {};  // the command's flags this subcommand reads
};

// Lines of the usage text. The first line of an entry is the synopsis; the
// description starts on the synopsis' last line at column descCol when it
// fits, else on a line of its own. An entry without synopsis starts its
// description on the command's own line. again: the command's word is
// written once more, as if the entry were a command of its own.
struct UsageEntry {
  std::vector<std::string_view> synopsis;
  std::vector<std::string_view> description;
  size_t descCol = 47;
  bool again = false;
};

struct Command {
  std::string_view word;
  std::vector<std::string_view> aliases = {};  // other spellings of the word, not in the usage text
  std::vector<UsageEntry> usage;  // empty: left out of the usage text
  std::vector<Flag> flags;        // besides the global flags
  Handler run = nullptr;          // without subcommands, or for words that are none of them
                                  // (it gets every positional argument)
  std::vector<Sub> subs;
  std::string_view defaultSub;    // taken when no word is given
  std::vector<std::string_view> values = {};  // positional words it takes, when a closed set
  bool parsesFlags = true;        // false: the arguments are not looked at
  bool opensStore = true;         // the data directory is opened before the handler runs
  bool network = true;            // false: never reaches the service or the internet (http::ForgoTLS)
};

// The failure for a word that is none of the command's subcommands:
// "unknown WORD subcommand %q (sub|sub|...)".
Result<void> UnknownSubcommand(std::string_view command, std::string_view word);

// Every command, in the order of the usage text.
const std::vector<Command>& Commands();
const Command* Find(std::string_view word);

// A global flag: accepted before the command word and by every command.
// usageArg and usageHelp make its line in the usage text (none when
// usageHelp is empty); help is its line in a flag listing.
struct GlobalFlag {
  std::string_view name;
  std::string help;
  std::string Globals::*text = nullptr;  // a text flag's value, or
  bool Globals::*flag = nullptr;         // a switch's value
  std::string_view usageArg;
  std::string_view usageHelp;
};
const std::vector<GlobalFlag>& GlobalFlags();

// The usage text with the brand's words.
std::string UsageText();

// The parsed flags and positional arguments of one command line.
class Args {
 public:
  const std::string& str(std::string_view name) const;
  bool on(std::string_view name) const;
  int64_t num(std::string_view name) const;
  const std::vector<std::string>& list(std::string_view name) const;
  // The flag was given on the command line.
  bool given(std::string_view name) const;
  // Positional arguments; after a subcommand's word, those that follow it.
  std::vector<std::string> pos;

  struct Value {
    FlagKind kind = FlagKind::Bool;
    std::string s;
    bool b = false;
    int i = 0;
    int64_t l = 0;
    std::vector<std::string> m;
    bool given = false;
  };
  std::map<std::string, Value, std::less<>> values;

 private:
  const Value& at(std::string_view name) const;
};

// Runs one command line (the words after the global flags); the record's
// handler's result.
Result<void> Dispatch(App& app, const Command& c, const std::vector<std::string>& args);

}  // namespace cmd
}  // namespace zol
