// The generic configuration tree: null, boolean, integer, float, text,
// sequence, text-keyed mapping, and an opaque value for a mapping whose keys
// are not all text (steps that expect a mapping skip it; the writer writes it
// back). Mappings keep insertion order in memory; the writer sorts keys.
//
// decodeYAML reads the first document the way the core's own reader does
// (anchors and aliases expanded, "<<" merges applied, plain scalars typed by
// the YAML 1.2 core schema, duplicate keys refused, expansion and depth
// bounded). encodeYAML writes keys in byte order and quotes every text that
// would read back as something else.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace zol::patch {

class Node;
struct Entry;
struct Opaque;
using Seq = std::vector<Node>;
using Map = std::vector<Entry>;

class Node {
 public:
  enum class Kind : uint8_t { Null, Bool, Int, Uint, Float, Str, Seq, Map, Opaque };

  Node() = default;  // null
  // Defined below Entry: building the variant needs every alternative complete.
  Node(bool v);
  Node(int v);
  Node(int64_t v);
  Node(uint64_t v);
  Node(double v);
  Node(std::string v);
  Node(std::string_view v);
  Node(const char* v);
  Node(Seq v);
  Node(Map v);
  static Node seq();
  static Node map();
  static Node opaque(std::shared_ptr<const Opaque> o);

  Kind kind() const { return Kind(v_.index()); }
  bool isNull() const { return kind() == Kind::Null; }
  bool isBool() const { return kind() == Kind::Bool; }
  bool isInt() const { return kind() == Kind::Int; }
  bool isUint() const { return kind() == Kind::Uint; }
  bool isFloat() const { return kind() == Kind::Float; }
  bool isStr() const { return kind() == Kind::Str; }
  bool isSeq() const { return kind() == Kind::Seq; }
  bool isMap() const { return kind() == Kind::Map; }  // text-keyed mappings only

  // Accessors; calling one on the wrong kind is a programming error.
  bool asBool() const { return std::get<bool>(v_); }
  int64_t asInt() const { return std::get<int64_t>(v_); }
  uint64_t asUint() const { return std::get<uint64_t>(v_); }
  double asFloat() const { return std::get<double>(v_); }
  const std::string& asStr() const { return std::get<std::string>(v_); }
  std::string& asStr() { return std::get<std::string>(v_); }
  const Seq& items() const { return std::get<Seq>(v_); }
  Seq& items() { return std::get<Seq>(v_); }
  const Map& entries() const { return std::get<Map>(v_); }
  Map& entries() { return std::get<Map>(v_); }
  const Opaque& opaqueValue() const { return *std::get<std::shared_ptr<const Opaque>>(v_); }

  // Mapping access by key; get() is null when absent or when this is no mapping.
  const Node* get(std::string_view key) const;
  Node* get(std::string_view key);
  // Replaces the value of an existing key in place, else appends. Must be a
  // mapping; a null node becomes an empty mapping first.
  Node& set(std::string_view key, Node value);
  // Removes the key if present; true when something was removed.
  bool erase(std::string_view key);

  // Same kind and value; mappings compare regardless of key order and a
  // NaN equals a NaN, so a tree equals its written form read back.
  bool operator==(const Node& o) const;

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Seq, Map,
               std::shared_ptr<const Opaque>>
      v_;
};

struct Entry {
  std::string key;
  Node value;
  bool operator==(const Entry&) const = default;
};

inline Node::Node(bool v) : v_(v) {}
inline Node::Node(int v) : v_(int64_t(v)) {}
inline Node::Node(int64_t v) : v_(v) {}
inline Node::Node(uint64_t v) : v_(v) {}
inline Node::Node(double v) : v_(v) {}
inline Node::Node(std::string v) : v_(std::move(v)) {}
inline Node::Node(std::string_view v) : v_(std::string(v)) {}
inline Node::Node(const char* v) : v_(std::string(v)) {}
inline Node Node::seq() { return Node(Seq{}); }
inline Node Node::map() { return Node(Map{}); }

// A mapping with at least one key that is not text, kept in source order.
struct Opaque {
  std::vector<std::pair<Node, Node>> entries;
};

// Text of a value: text unchanged, null empty, integers in decimal, booleans
// true/false, floats in shortest form (1.5, 479872, 1e+21, NaN, +Inf);
// sequences and mappings give "".
std::string str(const Node& v);
// The str of each element of a sequence, leaving out empty ones; else empty.
std::vector<std::string> toStrings(const Node& v);
Node toAnyList(const std::vector<std::string>& v);
bool sameStrings(const std::vector<std::string>& a, const std::vector<std::string>& b);

// Reads the first YAML document (none gives null). Errors carry the reader's
// cause with a line number; callers add their own context ("parse
// subscription: ..."). Text that is not UTF-8 is written as !!binary and read
// back as the same bytes.
Result<Node> decodeYAML(std::string_view bytes);
Result<std::string> encodeYAML(const Node& root);

}  // namespace zol::patch
