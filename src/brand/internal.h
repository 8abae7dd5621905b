// The brand layer's own helpers, for its source file and its tests only.
#pragma once

#include <string_view>

namespace zol::brand {

// The switch rule of CarrierTags: true exactly for the one-character text "1".
bool switchOn(std::string_view value);

}  // namespace zol::brand
