/*
 * Turns JSON text into a tree of Value nodes and reads that tree for the endpoints. The nlohmann
 * parser sends events to ValueBuilder, which hangs each value under the innermost open container;
 * decodeValue and decodeObject hand over the finished root. The readers then work on references
 * into that tree, and a missing member reads as an Absent value, so lookups need no checks between
 * steps. Error texts built from a reply go through scrub::Text before they are returned.
 */
#include "api/reply.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "scrub/scrub.h"

namespace zol::api {

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Bool;
  v.b_ = b;
  return v;
}
Value Value::number(std::string text) {
  Value v;
  v.kind_ = Number;
  v.text_ = std::move(text);
  return v;
}
Value Value::string(std::string s) {
  Value v;
  v.kind_ = String;
  v.text_ = std::move(s);
  return v;
}

// Every miss returns the same static Absent value, so lookups can be chained. A hit refers into
// this object and lives only as long as it does.
const Value& Value::operator[](std::string_view key) const {
  static const Value absent;
  if (kind_ != Object) return absent;
  auto it = members_.find(std::string(key));
  return it == members_.end() ? absent : it->second;
}

// Object members come out in the map's key order, not as received: {"b":1,"a":2} gives
// {"a":2,"b":1}. The recursion is as deep as the tree, which ValueBuilder bounds for decoded text.
std::string Value::json() const {
  switch (kind_) {
    case Absent:
    case Null: return "null";
    case Bool: return b_ ? "true" : "false";
    case Number: return text_;
    case String: return jsonString(text_);
    case List: {
      std::string out = "[";
      for (size_t i = 0; i < list_.size(); i++) {
        if (i) out += ',';
        out += list_[i].json();
      }
      return out + "]";
    }
    case Object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, v] : members_) {
        if (!first) out += ',';
        first = false;
        out += jsonString(k) + ":" + v.json();
      }
      return out + "}";
    }
  }
  return "null";
}

// Builds a Value from the parser's events. Nesting is bounded so that a
// hostile body cannot exhaust the stack when the tree is later walked or freed.
class ValueBuilder {
 public:
  using json = nlohmann::json;
  static constexpr size_t kMaxDepth = 256;

  Value root;

  bool null() { return put(Value::Null); }
  bool boolean(bool b) { return put(Value::boolean(b)); }
  bool number_integer(json::number_integer_t v) { return put(Value::number(std::to_string(v))); }
  bool number_unsigned(json::number_unsigned_t v) { return put(Value::number(std::to_string(v))); }
  // The source text is kept instead of the parsed double, so 1.10 stays "1.10". Integers too large
  // for 64 bits arrive here as well and keep all their digits.
  bool number_float(json::number_float_t, const std::string& s) { return put(Value::number(s)); }
  bool string(std::string& s) { return put(Value::string(std::move(s))); }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Value::Object); }
  // The key waits here for the value that follows. place uses it up before a nested object can
  // overwrite it.
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::List); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // Open containers, innermost last. The pointers stay valid because only the innermost container
  // grows: a list cannot reallocate while one of its elements is still open.
  std::vector<Value*> stack_;
  std::string key_;

  bool put(Value::Kind k) {
    Value v;
    v.kind_ = k;
    return put(std::move(v));
  }
  // Returns the address where the value came to rest, which open needs in order to push the new
  // container.
  Value* place(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Value* top = stack_.back();
    if (top->kind_ == Value::List) {
      top->list_.push_back(std::move(v));
      return &top->list_.back();
    }
    // A repeated key replaces the earlier value, so {"a":1,"a":2} reads as 2.
    Value& slot = top->members_[key_];
    slot = std::move(v);
    return &slot;
  }
  bool put(Value v) {
    place(std::move(v));
    return true;
  }
  bool open(Value::Kind k) {
    // 256 containers may be open at once; the 257th is refused, and returning false makes the
    // parser stop.
    if (stack_.size() >= kMaxDepth) return false;
    Value v;
    v.kind_ = k;
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
};

std::optional<Value> decodeValue(std::string_view text) {
  ValueBuilder b;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &b, nlohmann::json::input_format_t::json, /*strict=*/false);
  } catch (const std::exception&) {
    ok = false;
  }
  // A failed parse can leave a half-built root behind, which is dropped here and never returned.
  if (!ok) return std::nullopt;
  return std::move(b.root);
}

std::optional<Value> decodeObject(std::string_view text) {
  auto v = decodeValue(text);
  if (!v || !v->isObject()) return std::nullopt;
  return v;
}

// The result refers into the reply, which must outlive it.
const Value& dataOf(const Value& reply) {
  const Value& d = reply["data"];
  return d.isObject() ? d : reply;
}

// Only an empty text is passed over: false and 0 read as "false" and "0" and end the search.
std::string pick(const Value& reply, std::initializer_list<std::string_view> names) {
  const Value& d = dataOf(reply);
  for (auto n : names) {
    std::string s = str(d[n]);
    if (!s.empty()) return s;
  }
  return "";
}

std::string str(const Value& v) {
  switch (v.kind()) {
    case Value::Absent:
    case Value::Null: return "";
    case Value::Bool: return v.boolValue() ? "true" : "false";
    case Value::Number:
    case Value::String: return v.text();
    case Value::List:
    case Value::Object: return v.json();
  }
  return "";
}

int64_t toInt64(std::string_view t) {
  // from_chars takes no leading plus, so it is removed first. The second sign is checked because
  // "+-5" would otherwise read as -5.
  if (!t.empty() && t[0] == '+') {
    t.remove_prefix(1);
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) return 0;
  }
  if (t.empty()) return 0;
  const char* b = t.data();
  const char* e = t.data() + t.size();
  int64_t i = 0;
  // The integer must use up the whole text. "12.9" stops at the point and goes on to the double
  // below, giving 12; "9223372036854775808" overflows here and saturates below.
  if (auto r = std::from_chars(b, e, i); r.ec == std::errc() && r.ptr == e) return i;
  double d = 0;
  auto r = std::from_chars(b, e, d, std::chars_format::general);
  if (r.ptr != e || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)) return 0;
  if (r.ec == std::errc::result_out_of_range) d = (t[0] == '-') ? -HUGE_VAL : HUGE_VAL;
  // from_chars accepts the text "nan", and converting that to an integer is undefined.
  if (std::isnan(d)) return 0;
  // Truncation toward zero; values beyond the range saturate.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  // Both bounds come before the cast, which is undefined outside the range. The upper literal
  // rounds to 2^63, one past the largest int64_t, hence the >= in that test.
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return int64_t(d);
}

int64_t toInt64(const Value& v) {
  switch (v.kind()) {
    case Value::Number: return toInt64(std::string_view(v.text()));
    case Value::String: return toInt64(trimSpace(v.text()));
    default: return 0;
  }
}

// A non-empty "message" wins. Otherwise each field gives one part, and a list gives only its first
// entry: {"email":["taken","short"]} becomes "email: taken". Empty lists are skipped.
std::string errorMessage(const Value& reply) {
  if (std::string m = str(reply["message"]); !m.empty()) return scrub::Text(m);
  const Value& errs = reply["errors"];
  if (!errs.isObject()) return "";
  std::vector<std::string> parts;
  for (const auto& [name, v] : errs.members()) {
    if (v.kind() == Value::List) {
      if (!v.list().empty()) parts.push_back(name + ": " + str(v.list().front()));
    } else {
      parts.push_back(name + ": " + str(v));
    }
  }
  if (parts.empty()) return "";
  return scrub::Text(joinStrings(parts, "; "));
}

std::string snippet(std::string_view body) {
  std::string_view t = trimSpace(body);
  if (t.empty()) return "empty response";
  std::string s;
  s.reserve(t.size());
  bool inSpace = false;
  for (char c : t) {
    bool sp = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
    if (sp) {
      if (!inSpace) s += ' ';
      inSpace = true;
    } else {
      s += c;
      inSpace = false;
    }
  }
  // Redaction comes before the cut, so a secret lying across the 120th code point is still whole
  // when it is looked for.
  s = scrub::Text(s);
  if (runeCount(s) <= 120) return s;
  std::string out;
  size_t i = 0;
  for (int n = 0; n < 120 && i < s.size(); n++) {
    size_t len;
    appendRune(out, decodeRune(s, i, &len));
    i += len;
  }
  return out + "...";
}

}  // namespace zol::api
