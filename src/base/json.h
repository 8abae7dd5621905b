// JSON text as every output and record of the system writes it: declared
// field order (ordered_json) or sorted keys (json), `<` `>` `&` as \u003c
// \u003e \u0026, U+2028 and U+2029 escaped, invalid UTF-8 replaced by U+FFFD,
// floats in their shortest form. indent < 0 gives the compact form.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"

namespace zol {

using json = nlohmann::json;           // objects with sorted keys
using ojson = nlohmann::ordered_json;  // objects in insertion (declared) order

// Fails only for values JSON cannot hold (NaN, infinities).
Result<std::string> writeJSON(const ojson& v, int indent = 2);
Result<std::string> writeJSON(const json& v, int indent = 2);

// A JSON string literal for s, with the escapes above.
std::string jsonString(std::string_view s);

// Arrays and objects nested deeper than this are refused by parseJSON.
inline constexpr size_t kMaxJSONDepth = 256;

// Parses without throwing. The error tells where the text is wrong ("json:
// syntax error at line 3, column 7") and never quotes it.
Result<ojson> parseJSON(std::string_view text);

}  // namespace zol
