/*
 * Turns JSON values into text and text back into values, reporting failure through Result. Writing
 * recurses through the value and appends to a single string, with object keys and string values
 * sharing one escaping routine; a NaN or infinity anywhere abandons the whole text. Parsing first
 * scans the brackets for depth, then hands the text to nlohmann's parser, whose exceptions are
 * turned into errors here.
 */
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/format.h"
#include "base/quote.h"

namespace zol {
namespace {

// Copies s in runs: bytes needing no change are left pending, and each escape first flushes the
// run before it. For a"b the quote at index 1 flushes a, adds the escaped quote and moves kept to
// 2; the last append then adds b.
void appendString(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  size_t kept = 0;  // the start of the bytes that go out as they are, not copied yet
  auto put = [&](size_t at, size_t len, std::string_view with) {
    out.append(s.data() + kept, at - kept);
    out += with;
    kept = at + len;
  };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': put(i, 1, "\\\""); break;
        case '\\': put(i, 1, "\\\\"); break;
        case '\n': put(i, 1, "\\n"); break;
        case '\r': put(i, 1, "\\r"); break;
        case '\t': put(i, 1, "\\t"); break;
        case '\b': put(i, 1, "\\b"); break;
        case '\f': put(i, 1, "\\f"); break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            const char u[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            put(i, 1, std::string_view(u, sizeof u));
          }
      }
      i++;
      continue;
    }
    size_t n;
    char32_t r = decodeRune(s, i, &n);
    // Both are legal in JSON but were line ends in older JavaScript string literals.
    if (r == 0x2028 || r == 0x2029) {
      put(i, n, r == 0x2028 ? "\\u2028" : "\\u2029");
    } else if (r == 0xFFFD && n == 1) {
      // The length tells a byte that did not decode from a genuine U+FFFD, which takes three bytes
      // in UTF-8 and stays in the pending run.
      put(i, n, "\xEF\xBF\xBD");
    }
    i += n;
  }
  out.append(s.data() + kept, s.size() - kept);
  out += '"';
}

bool appendFloat(std::string& out, double f) {
  if (std::isnan(f) || std::isinf(f)) return false;
  char buf[64];
  double a = std::fabs(f);
  std::to_chars_result r;
  // Very small and very large magnitudes take exponent form, which also keeps the fixed form below
  // well within buf. Zero is excluded because it would pass the 1e-6 test.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string t(buf, r.ptr);
    // e-07 -> e-7, as JSON writers usually print it
    auto e = t.find('e');
    if (e != std::string::npos && t.size() == e + 4 && t[e + 1] == '-' && t[e + 2] == '0') t.erase(e + 2, 1);
    out += t;
    return true;
  }
  // Shortest fixed form has no forced decimal point, so 1.0 is written as 1 and reads back as an
  // integer.
  r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  out.append(buf, r.ptr);
  return true;
}

// A template because json and ojson are distinct types with the same interface. On false, out
// holds a partial text that the caller must drop.
template <class J>
bool write(std::string& out, const J& v, int indent, int depth) {
  auto newline = [&](int d) {
    if (indent < 0) return;
    out += '\n';
    // At indent 2 and depth 1 this adds two spaces; an indent of 0 still breaks lines.
    out.append(size_t(indent * d), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null: out += "null"; return true;
    case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return true;
    case nlohmann::json::value_t::number_integer: out += std::to_string(v.template get<int64_t>()); return true;
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.template get<uint64_t>()); return true;
    case nlohmann::json::value_t::number_float: return appendFloat(out, v.template get<double>());
    case nlohmann::json::value_t::string: appendString(out, v.template get_ref<const std::string&>()); return true;
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return true;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        if (!write(out, e, indent, depth + 1)) return false;
      }
      newline(depth);
      out += ']';
      return true;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return true;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        appendString(out, it.key());
        out += indent < 0 ? ":" : ": ";
        if (!write(out, it.value(), indent, depth + 1)) return false;
      }
      newline(depth);
      out += '}';
      return true;
    }
    // Binary and discarded values have no JSON form and are written as null.
    default:
      out += "null";
      return true;
  }
}

template <class J>
Result<std::string> writeAny(const J& v, int indent) {
  std::string out;
  if (!write(out, v, indent, 0)) return failf("json: unsupported value: NaN or infinity");
  return out;
}

}  // namespace

Result<std::string> writeJSON(const ojson& v, int indent) { return writeAny(v, indent); }
Result<std::string> writeJSON(const json& v, int indent) { return writeAny(v, indent); }

std::string jsonString(std::string_view s) {
  std::string out;
  appendString(out, s);
  return out;
}

namespace {

// The deepest nesting of arrays and objects in the text, counted outside
// strings, stopping as soon as it passes limit.
size_t nesting(std::string_view text, size_t limit) {
  size_t depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      // The character after a backslash is skipped, so an escaped quote does not end the string
      // and brackets after it stay uncounted.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // Stopping here returns limit + 1, enough for the caller to refuse the text.
      if (++depth > deepest && (deepest = depth) > limit) break;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closing bracket must not wrap the unsigned depth; the parser reports it later.
      depth--;
    }
  }
  return deepest;
}

}  // namespace

Result<ojson> parseJSON(std::string_view text) {
  // Each level costs a node on the heap: a hostile text of nothing but
  // brackets would otherwise take memory many times its own size.
  if (nesting(text, kMaxJSONDepth) > kMaxJSONDepth)
    return fail(Error::New(sprintf("json: nested deeper than %d levels", kMaxJSONDepth)));
  try {
    return ojson::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    // The parser's own text quotes what it last read; the text may be a
    // secret or another file's content, so only the place is told.
    size_t at = std::min(e.byte > 0 ? e.byte - 1 : 0, text.size());
    size_t line = 1, column = 1;
    for (size_t i = 0; i < at; i++) {
      if (text[i] == '\n') {
        line++;
        column = 1;
      } else {
        column++;
      }
    }
    return fail(Error::New(sprintf("json: syntax error at line %d, column %d", line, column)));
  } catch (const std::exception&) {
    // Reached by failures that are not syntax errors, such as a number too large for a double
    // (1e999).
    return fail(Error::New("json: not valid JSON"));
  }
}

}  // namespace zol
