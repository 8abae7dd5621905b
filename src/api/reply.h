// Reading the service's replies: a decoded JSON value that keeps numbers as
// their decimal text (so 64-bit integers come back exactly), and the readers
// every endpoint uses (dataOf, pick, str, toInt64) plus the error texts made
// from a reply (errorMessage, snippet).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zol::api {

class Value {
 public:
  enum Kind { Absent, Null, Bool, Number, String, List, Object };

  Value() = default;
  static Value boolean(bool b);
  static Value number(std::string text);
  static Value string(std::string s);

  Kind kind() const { return kind_; }
  bool isObject() const { return kind_ == Object; }
  bool boolValue() const { return b_; }
  // The string, or a number's decimal text as received.
  const std::string& text() const { return text_; }
  const std::vector<Value>& list() const { return list_; }
  const std::map<std::string, Value>& members() const { return members_; }
  // A member of an object; an absent value otherwise.
  const Value& operator[](std::string_view key) const;

  // Compact JSON text of the value (numbers as received).
  std::string json() const;

 private:
  friend class ValueBuilder;
  Kind kind_ = Absent;
  bool b_ = false;
  std::string text_;
  std::vector<Value> list_;
  std::map<std::string, Value> members_;
};

// The first JSON value of the text, when it is an object. Trailing text is
// ignored; anything else (not JSON, cut, nested deeper than 256) is nullopt.
std::optional<Value> decodeObject(std::string_view text);
// Any first JSON value of the text; nullopt when there is none.
std::optional<Value> decodeValue(std::string_view text);

// The member "data" when it is an object, else the value itself.
const Value& dataOf(const Value& reply);
// In dataOf(reply): the first named member whose str is not empty; "" if none.
std::string pick(const Value& reply, std::initializer_list<std::string_view> names);
// Absent/null: ""; bool: "true"/"false"; string: itself; number: its text;
// list or object: compact JSON.
std::string str(const Value& v);
// Numbers and numeric strings as a signed 64-bit integer (exact for
// integers; other numbers truncated toward zero); anything else 0.
int64_t toInt64(const Value& v);
int64_t toInt64(std::string_view text);

// "message", else the "errors" object's parts, redacted; "" when neither.
std::string errorMessage(const Value& reply);
// The body trimmed, white space runs collapsed, redacted, cut at 120 code
// points (then "..."); "empty response" when blank.
std::string snippet(std::string_view body);

}  // namespace zol::api
