#include "patch/node.h"

#include <cmath>

#include "base/format.h"

namespace zol::patch {

Node::Node(Seq v) : v_(std::move(v)) {}
Node::Node(Map v) : v_(std::move(v)) {}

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
  return const_cast<Node*>(static_cast<const Node*>(this)->get(key));
}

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
      m->erase(it);
      return true;
    }
  }
  return false;
}

namespace {

bool sameFloat(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

// Value equality; NaN equals NaN so that a tree compares equal to itself and
// to its own written form read back.
bool Node::operator==(const Node& o) const {
  if (v_.index() != o.v_.index()) return false;
  switch (kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return asBool() == o.asBool();
    case Kind::Int: return asInt() == o.asInt();
    case Kind::Uint: return asUint() == o.asUint();
    case Kind::Float: return sameFloat(asFloat(), o.asFloat());
    case Kind::Str: return asStr() == o.asStr();
    case Kind::Seq: return items() == o.items();
    case Kind::Map: return entries() == o.entries();
    case Kind::Opaque: {
      const auto& a = opaqueValue().entries;
      const auto& b = o.opaqueValue().entries;
      if (&a == &b) return true;
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); i++) {
        if (!(a[i].first == b[i].first) || !(a[i].second == b[i].second)) return false;
      }
      return true;
    }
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
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

Node toAnyList(const std::vector<std::string>& v) {
  Seq s;
  s.reserve(v.size());
  for (const std::string& e : v) s.emplace_back(e);
  return Node(std::move(s));
}

bool sameStrings(const std::vector<std::string>& a, const std::vector<std::string>& b) { return a == b; }

}  // namespace zol::patch
