// Operator tags in node names and tolerant name matching.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "patch/node.h"

namespace zol::patch {

// The name without a trailing operator tag, or the name unchanged.
std::string StripTag(std::string_view name);
// Tagged name -> stripped name, for the proxies of a decoded profile that can
// lose their tags without colliding with another proxy or group name.
std::map<std::string, std::string> tagRenames(const Node& root);
// Applies tagRenames to proxies, dialer-proxy, group members and rule targets.
void stripTags(Node& root);
// Lower-cased letters, numbers and punctuation; other runs become one space.
std::string LooseKey(std::string_view s);
// The one entry of names that wanted denotes, or "" (not found or ambiguous).
std::string ResolveName(std::string_view wanted, const std::vector<std::string>& names);
// The profile begins with the marker "# flag=tags".
bool Tagged(std::string_view profile);

}  // namespace zol::patch
