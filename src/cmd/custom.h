// The checks behind the rule and landing commands: what a typed rule, index,
// relay, position or landing YAML must look like before anything is stored.
// Storing and reloading are the runtime's (runtime::Runtime::CommitRules,
// CommitLanding).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/store.h"

namespace zol::cmd {

// The rule of `rule add`: type trimmed and upper-cased, payload and target
// trimmed, in front unless back. Fails with the message of the first bad field.
Result<store::Rule> ruleFromFlags(std::string_view type, std::string_view payload, std::string_view target,
                                  bool back);

// The index argument of `rule remove`, a decimal integer with an optional
// sign, checked against the number of rules.
Result<size_t> ruleIndex(std::string_view arg, size_t count);

// What the cached subscription tells the landing command: its node names
// and group names, or nothing when no usable profile is cached.
struct SubscriptionNames {
  bool known = false;
  std::vector<std::string> nodes;
  std::vector<std::string> groups;

  bool hasNode(std::string_view name) const;
  bool hasGroup(std::string_view name) const;
};

// A relay with a line break is refused; one the subscription does not have
// only gives a warning (the landing connects directly until it does).
Result<void> checkRelay(const SubscriptionNames& sub, std::string_view relay);

// The stored form of a landing position: "" (end), "top" or "after" with its
// anchor. An anchor the subscription does not have only gives a warning.
struct Placement {
  std::string position;
  std::string after;
};
Result<Placement> checkPosition(const SubscriptionNames& sub, std::string_view position, std::string_view after);

// A landing name must not be taken by the subscription or by the core itself.
bool landingNameCollides(const SubscriptionNames& sub, std::string_view name);

// One landing proxy mapping from a file or from standard input (at most
// 64 KiB), trimmed (trimLandingYAML) and ended with one newline. A named file
// must be a regular file.
Result<std::string> readLandingYAML(const std::string& file, bool fromStdin);
// Leading blank lines and trailing white space removed; the indentation of
// the first line stays, so a mapping indented as a whole keeps its shape.
std::string_view trimLandingYAML(std::string_view text);

}  // namespace zol::cmd
