// The user's custom content as the builder consumes it. The store keeps these
// records as JSON ("custom_rules.json", "landing.enc"); the builder splices
// them into the runtime configuration.
#pragma once

#include <string>

namespace zol::patch {

// A custom routing rule. JSON keys: "type", "payload", "target", "front".
struct Rule {
  std::string Type;
  std::string Payload;
  std::string Target;
  bool Front = false;  // placed before the subscription's rules

  std::string Line() const { return Type + "," + Payload + "," + Target; }
  bool operator==(const Rule&) const = default;
};

// A landing node chained behind a subscription relay. JSON keys: "name",
// "rawYaml", "relay", "position" and "after" (the last two left out when empty).
struct Landing {
  std::string Name;
  std::string RawYAML;   // the proxy mapping as the user gave it
  std::string Relay;     // subscription node to dial through; empty = direct
  std::string Position;  // "", "top" or "after"
  std::string After;     // anchor node for position "after"
  bool operator==(const Landing&) const = default;
};

}  // namespace zol::patch
