/*
 * Gives the configuration tree its keyed lookup and editing, deep equality and text conversion. A
 * mapping is a vector of entries searched front to back, so lookups cost linear time and insertion
 * order survives edits. Equality recurses: the node operator hands mappings and opaque values to
 * helpers that call it again on the nested values. The string helpers flatten scalars to text and
 * build sequences from text.
 */
#include "patch/node.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"

namespace zol::patch {

Node::Node(Seq v) : v_(std::move(v)) {}
Node::Node(Map v) : v_(std::move(v)) {}

// Copies of the returned node share one immutable Opaque. A null pointer is swapped for an empty
// one, because opaqueValue() dereferences without checking.
Node Node::opaque(std::shared_ptr<const Opaque> o) {
  Node n;
  if (!o) o = std::make_shared<const Opaque>();
  n.v_ = std::move(o);
  return n;
}

const Node* Node::get(std::string_view key) const {
  const Map* m = std::get_if<Map>(&v_);
  if (!m) return nullptr;
  for (const Entry& e : *m) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

Node* Node::get(std::string_view key) {
  // Casting const away is sound here because this overload runs only on a non-const node.
  return const_cast<Node*>(static_cast<const Node*>(this)->get(key));
}

// On a kind other than null or mapping, std::get throws std::bad_variant_access. The returned
// reference lasts only until the mapping next grows or loses an entry, since entries live in a
// vector.
Node& Node::set(std::string_view key, Node value) {
  if (isNull()) v_ = Map{};
  Map& m = std::get<Map>(v_);
  for (Entry& e : m) {
    if (e.key == key) {
      e.value = std::move(value);
      return e.value;
    }
  }
  m.push_back(Entry{std::string(key), std::move(value)});
  return m.back().value;
}

bool Node::erase(std::string_view key) {
  Map* m = std::get_if<Map>(&v_);
  if (!m) return false;
  for (auto it = m->begin(); it != m->end(); ++it) {
    if (it->key == key) {
      // Later entries shift down, keeping their order, so pointers from get() to them no longer
      // match their keys.
      m->erase(it);
      return true;
    }
  }
  return false;
}

namespace {

bool sameFloat(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Mappings are equal when they hold the same keys with equal values, in any
// order.
bool sameMap(const Map& a, const Map& b) {
  if (a.size() != b.size()) return false;
  size_t n = a.size();
  // Up to 16 entries, a linear search per misplaced key needs no allocation. {x:1, y:2} against
  // {y:2, x:1} misses by position at both indexes, then finds each key by search. With equal
  // sizes, searching one way is enough only while keys are unique.
  if (n <= 16) {
    for (size_t i = 0; i < n; i++) {
      const Entry& e = a[i];
      if (b[i].key == e.key) {  // same order: the common case
        if (!(b[i].value == e.value)) return false;
        continue;
      }
      auto it = std::find_if(b.begin(), b.end(), [&](const Entry& x) { return x.key == e.key; });
      if (it == b.end() || !(it->value == e.value)) return false;
    }
    return true;
  }
  // Sorting pointers avoids copying entries and leaves both mappings in their own order.
  std::vector<const Entry*> pa, pb;
  pa.reserve(n);
  pb.reserve(n);
  for (size_t i = 0; i < n; i++) pa.push_back(&a[i]), pb.push_back(&b[i]);
  auto byKey = [](const Entry* x, const Entry* y) { return x->key < y->key; };
  std::stable_sort(pa.begin(), pa.end(), byKey);
  std::stable_sort(pb.begin(), pb.end(), byKey);
  for (size_t i = 0; i < n; i++)
    if (pa[i]->key != pb[i]->key || !(pa[i]->value == pb[i]->value)) return false;
  return true;
}

bool sameOpaque(const Opaque& a, const Opaque& b) {
  if (&a == &b) return true;
  if (a.entries.size() != b.entries.size()) return false;
  for (const auto& [k, v] : a.entries) {
    // Keys are nodes, which have equality but no ordering, so this searches rather than sorts.
    auto it = std::find_if(b.entries.begin(), b.entries.end(), [&](const auto& x) { return x.first == k; });
    if (it == b.entries.end() || !(it->second == v)) return false;
  }
  return true;
}

}  // namespace

// Value equality; NaN equals NaN so that a tree compares equal to itself and
// to its own written form read back, and mappings ignore key order.
bool Node::operator==(const Node& o) const {
  // Numbers of different kinds differ: Int 1 equals neither Uint 1 nor Float 1.0. Matching kinds
  // also keep the accessors below from throwing on o.
  if (v_.index() != o.v_.index()) return false;
  switch (kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return asBool() == o.asBool();
    case Kind::Int: return asInt() == o.asInt();
    case Kind::Uint: return asUint() == o.asUint();
    case Kind::Float: return sameFloat(asFloat(), o.asFloat());
    case Kind::Str: return asStr() == o.asStr();
    case Kind::Seq: return items() == o.items();
    case Kind::Map: return sameMap(entries(), o.entries());
    case Kind::Opaque: return sameOpaque(opaqueValue(), o.opaqueValue());
  }
  return false;
}

std::string str(const Node& v) {
  switch (v.kind()) {
    case Node::Kind::Null: return {};
    case Node::Kind::Bool: return v.asBool() ? "true" : "false";
    case Node::Kind::Int: return std::to_string(v.asInt());
    case Node::Kind::Uint: return std::to_string(v.asUint());
    case Node::Kind::Float: return formatFloat(v.asFloat());
    case Node::Kind::Str: return v.asStr();
    default: return {};
  }
}

std::vector<std::string> toStrings(const Node& v) {
  std::vector<std::string> out;
  if (!v.isSeq()) return out;
  out.reserve(v.items().size());
  for (const Node& e : v.items()) {
    std::string s = str(e);
    // Dropping elements shifts positions: ["a", null, "b"] gives two strings, with "b" at index 1.
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

Node toAnyList(const std::vector<std::string>& v) {
  Seq s;
  s.reserve(v.size());
  // Empty strings are kept here, though toStrings would drop them on the way back.
  for (const std::string& e : v) s.emplace_back(e);
  return Node(std::move(s));
}

bool sameStrings(const std::vector<std::string>& a, const std::vector<std::string>& b) { return a == b; }

}  // namespace zol::patch
