// Command-line flags: one set per command, parsed in continue-on-error mode.
// Accepted forms: one or two leading dashes; "--name=value" or "--name value"
// for text and integer flags; a boolean only as "--name" or "--name=value";
// "--" ends the flags (and is consumed); a lone "-" or any argument without a
// leading dash stops parsing. On an error the set writes its message and its
// flag list to its output and Parse returns the message (ErrHelp for -h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zol::flags {

extern const Error ErrHelp;  // "flag: help requested"

class FlagSet {
 public:
  // out receives the parser's messages and flag list; nullptr discards them.
  using Output = std::function<void(std::string_view)>;
  FlagSet(std::string name, Output out);

  void Bool(bool* p, std::string name, bool def, std::string usage);
  void String(std::string* p, std::string name, std::string def, std::string usage);
  void Int(int64_t* p, std::string name, int64_t def, std::string usage);
  void Int(int* p, std::string name, int def, std::string usage);
  // Repeatable text flag: every occurrence appends its value, trimmed;
  // an empty value is refused ("empty value").
  void Multi(std::vector<std::string>* p, std::string name, std::string usage);

  Result<void> Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return args_; }
  // The last Parse ended at a "--" terminator: every word of Args() came
  // after it and is no flag, whatever it looks like.
  bool Terminated() const { return terminated_; }
  // The flag was given on the command line (in any parse of this set).
  bool IsSet(std::string_view name) const;
  const std::string& Name() const { return name_; }

  // "Usage of NAME:" and every flag in name order with help and default.
  std::string Usage() const;
  std::string Defaults() const;

 private:
  enum class Kind { Bool, String, Int64, Int, Multi };
  struct Flag {
    std::string name, usage, def;
    Kind kind;
    void* target;
    bool set = false;
  };
  Flag* find(std::string_view name);
  Error failf(std::string msg);
  Result<void> setValue(Flag& f, std::string_view value);

  std::string name_;
  Output out_;
  std::vector<Flag> flags_;
  std::vector<std::string> args_;
  bool terminated_ = false;
};

}  // namespace zol::flags
