// YAML reading and writing for the configuration tree.
//
// Reading runs libyaml's event parser and builds the tree directly, typing
// plain scalars the way the core's reader does. Children of open collections
// wait in shared scratch stacks and move into exactly sized vectors when their
// collection ends, so a node costs one vector slot and nothing more.
//
// Writing is done by hand into one buffer: block style, two-space indents,
// keys in byte order, and every text that would read back as something else
// quoted.
#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "base/format.h"
#include "patch/node.h"

namespace zol::patch {
namespace {

// Collections may nest this deep; real profiles stay below ten.
constexpr size_t kMaxDepth = 1000;
// Rough memory cost of a node and of a mapping entry, in bytes; text adds its
// length. Alias expansion is charged in these units.
constexpr size_t kNodeCost = 48;
constexpr size_t kEntryCost = 32;
// Aliases may add this much on top of four times the document's own size.
constexpr size_t kAliasFloor = size_t(16) << 20;
// libyaml reads a key without "? " only when it is shorter than this.
constexpr size_t kSimpleKeyMax = 1000;

// ---------------------------------------------------------------------------
// Scalar typing (the core schema as the core's reader applies it)

bool parseDigits(std::string_view s, unsigned base, uint64_t& out) {
  if (s.empty()) return false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') d = unsigned(c - '0');
    else if (c >= 'a' && c <= 'z') d = unsigned(c - 'a') + 10;
    else if (c >= 'A' && c <= 'Z') d = unsigned(c - 'A') + 10;
    else return false;
    if (d >= base) return false;
    if (n > (UINT64_MAX - d) / base) return false;
    n = n * base + d;
  }
  out = n;
  return true;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// An unsigned number with an optional 0b/0o/0x prefix or a leading 0 for
// octal; no sign.
bool parseUintAuto(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  unsigned base = 10;
  if (s[0] == '0') {
    char p = s.size() >= 3 ? lower(s[1]) : 0;
    if (p == 'b') base = 2, s.remove_prefix(2);
    else if (p == 'o') base = 8, s.remove_prefix(2);
    else if (p == 'x') base = 16, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
    if (s.empty()) {  // "0"
      out = 0;
      return true;
    }
  }
  return parseDigits(s, base, out);
}

// A signed number; base 0 means the prefix decides as in parseUintAuto.
bool parseInt(std::string_view s, unsigned base, int64_t& out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t u;
  if (!(base == 0 ? parseUintAuto(s, u) : parseDigits(s, base, u))) return false;
  constexpr uint64_t cutoff = uint64_t(1) << 63;
  if (!neg && u >= cutoff) return false;
  if (neg && u > cutoff) return false;
  out = neg ? int64_t(0 - u) : int64_t(u);
  return true;
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool floatShaped(std::string_view s) {
  size_t i = 0, n = s.size();
  auto digits = [&] {
    size_t b = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') i++;
    return i - b;
  };
  if (i < n && (s[i] == '+' || s[i] == '-')) i++;
  if (i < n && s[i] == '.') {
    i++;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < n && s[i] == '.') {
      i++;
      digits();
    }
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < n && (s[i] == '+' || s[i] == '-')) i++;
    if (digits() == 0) return false;
  }
  return i == n;
}

// A float-shaped text as a double; false when it overflows.
bool parseFloat(std::string_view s, double& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return true;
  if (r.ec != std::errc::result_out_of_range) return false;
  // Too large fails; too small rounds to zero.
  std::string copy(s);
  double v = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(v)) return false;
  out = v;
  return true;
}

// The fixed words: booleans, null and the special floats.
bool resolveWord(std::string_view s, Node& out) {
  switch (s.size()) {
    case 1:
      if (s == "~") return out = Node(), true;
      return false;
    case 4:
      if (s == "true" || s == "True" || s == "TRUE") return out = Node(true), true;
      if (s == "null" || s == "Null" || s == "NULL") return out = Node(), true;
      if (s == ".nan" || s == ".NaN" || s == ".NAN") return out = Node(std::nan("")), true;
      if (s == ".inf" || s == ".Inf" || s == ".INF") return out = Node(HUGE_VAL), true;
      return false;
    case 5:
      if (s == "false" || s == "False" || s == "FALSE") return out = Node(false), true;
      if (s == "+.inf" || s == "+.Inf" || s == "+.INF") return out = Node(HUGE_VAL), true;
      if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return out = Node(-HUGE_VAL), true;
      return false;
  }
  return false;
}

// Types a plain scalar. Returns false when it is text; otherwise out holds
// the null, boolean, integer or float it denotes.
bool resolveTyped(std::string_view s, Node& out) {
  if (s.empty()) return out = Node(), true;
  char c = s[0];
  bool digit = c >= '0' && c <= '9';
  bool sign = c == '+' || c == '-';
  if (!digit && !sign && c != '.' && c != '~' && c != 't' && c != 'T' && c != 'f' && c != 'F' &&
      c != 'n' && c != 'N')
    return false;
  if (resolveWord(s, out)) return true;
  if (c == '.') {
    double d;
    if (floatShaped(s) && parseFloat(s, d)) return out = Node(d), true;
    return false;
  }
  if (!digit && !sign) return false;

  // Underscores are ignored anywhere in a number.
  std::string buf;
  std::string_view plain = s;
  if (s.find('_') != std::string_view::npos) {
    buf.reserve(s.size());
    for (char ch : s)
      if (ch != '_') buf += ch;
    plain = buf;
  }
  int64_t i;
  if (parseInt(plain, 0, i)) return out = Node(i), true;
  uint64_t u;
  if (parseUintAuto(plain, u)) return out = Node(u), true;
  double d;
  if (floatShaped(plain) && parseFloat(plain, d)) return out = Node(d), true;
  // A sign after the prefix: 0b-101, 0o+17.
  if (plain.starts_with("0b") && parseInt(plain.substr(2), 2, i)) return out = Node(i), true;
  if (plain.starts_with("-0b") && parseInt("-" + std::string(plain.substr(3)), 2, i))
    return out = Node(i), true;
  if (plain.starts_with("0o") && parseInt(plain.substr(2), 8, i)) return out = Node(i), true;
  if (plain.starts_with("-0o") && parseInt("-" + std::string(plain.substr(3)), 8, i))
    return out = Node(i), true;
  return false;
}

// ---------------------------------------------------------------------------
// base64 for !!binary

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void appendBase64(std::string& out, std::string_view s) {
  size_t i = 0;
  for (; i + 3 <= s.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(s[i])) << 16 | uint32_t(uint8_t(s[i + 1])) << 8 | uint8_t(s[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (size_t rest = s.size() - i) {
    uint32_t v = uint32_t(uint8_t(s[i])) << 16 | (rest == 2 ? uint32_t(uint8_t(s[i + 1])) << 8 : 0);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
}

// Standard alphabet with padding; line breaks are ignored.
bool decodeBase64(std::string_view s, std::string& out) {
  uint32_t acc = 0;
  int n = 0, pad = 0;
  for (char c : s) {
    if (c == '\n' || c == '\r') continue;
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') {
      if (n < 2) return false;
      pad++;
      v = 0;
    } else return false;
    if (pad && c != '=') return false;
    acc = acc << 6 | uint32_t(v);
    if (++n == 4) {
      out += char(acc >> 16);
      if (pad < 2) out += char(acc >> 8);
      if (pad < 1) out += char(acc);
      acc = 0;
      n = 0;
      if (pad) pad = 3;  // nothing may follow the padding
    } else if (pad == 3) {
      return false;
    }
  }
  return n == 0;
}

// ---------------------------------------------------------------------------
// Reading

std::string shortTag(const char* tag) {
  if (!tag) return {};
  std::string_view t(tag);
  if (t.starts_with("tag:yaml.org,2002:")) return "!!" + std::string(t.substr(18));
  return std::string(t);
}

// A collection that an alias can copy. Completed collections are never
// changed while reading and their element buffers survive moves of the node
// that owns them, so an anchor points at the buffer instead of copying it.
struct Anchor {
  Node::Kind kind = Node::Kind::Null;
  const Node* items = nullptr;
  const Entry* entries = nullptr;
  size_t n = 0;
  Node value;  // scalars and opaque mappings
  size_t cost = 0;
  bool open = false;  // the anchored collection has not ended yet

  Node copy() const {
    switch (kind) {
      case Node::Kind::Seq: return Node(Seq(items, items + n));
      case Node::Kind::Map: return Node(Map(entries, entries + n));
      default: return value;
    }
  }
};

enum class KeyKind : uint8_t { Scalar, Alias, Collection };

// What the duplicate-key check needs of a key: its source text and line.
struct KeyRecord {
  uint32_t off, len, line;
  KeyKind kind;
};

struct Frame {
  bool isMap = false;
  bool opaque = false;        // a key that is not text was seen
  bool expectKey = true;      // the next node is a key
  bool pendingMerge = false;  // the pending key is "<<"
  bool binaryKeys = false;    // some key came from !!binary
  bool hasMerge = false;
  uint32_t line = 0;
  uint32_t mergeLine = 0;
  size_t base = 0;  // first slot in the scratch stack of this kind
  size_t keyBase = 0;
  size_t keyBytesBase = 0;
  size_t cost = kNodeCost;
  std::string anchor;
  Node mergeValue;                     // "<<: value" written in place
  std::optional<Anchor> mergeAnchor;   // "<<: *alias"
  std::vector<std::pair<Node, Node>> opq;
  Node opqKey;
};

// How a completed node arrived, for its use as a key.
struct Arrival {
  std::string_view raw;
  uint32_t line;
  KeyKind kind;
  bool merge = false;
  bool binary = false;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {
    budget_ = kAliasFloor + 4 * in.size();
  }

  Result<Node> run() {
    yaml_parser_t p;
    if (!yaml_parser_initialize(&p)) return failf("cannot start the YAML reader");
    struct ParserGuard {
      yaml_parser_t* p;
      ~ParserGuard() { yaml_parser_delete(p); }
    } pg{&p};
    yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(in_.data()), in_.size());
    for (;;) {
      yaml_event_t ev;
      if (!yaml_parser_parse(&p, &ev)) return fail(Error::New(parserError(p)));
      struct EventGuard {
        yaml_event_t* e;
        ~EventGuard() { yaml_event_delete(e); }
      } eg{&ev};
      switch (ev.type) {
        case YAML_STREAM_END_EVENT:
        case YAML_DOCUMENT_END_EVENT: return std::move(root_);
        case YAML_SCALAR_EVENT: ok_ = scalar(ev); break;
        case YAML_ALIAS_EVENT: ok_ = alias(ev); break;
        case YAML_SEQUENCE_START_EVENT:
          ok_ = open(false, ev.data.sequence_start.anchor, ev.start_mark.line);
          break;
        case YAML_MAPPING_START_EVENT:
          ok_ = open(true, ev.data.mapping_start.anchor, ev.start_mark.line);
          break;
        case YAML_SEQUENCE_END_EVENT: ok_ = closeSeq(); break;
        case YAML_MAPPING_END_EVENT: ok_ = closeMap(); break;
        default: break;
      }
      if (!ok_) return fail(err_);
    }
  }

 private:
  static std::string parserError(const yaml_parser_t& p) {
    const char* problem = p.problem ? p.problem : "unknown error";
    switch (p.error) {
      case YAML_MEMORY_ERROR: return "out of memory";
      case YAML_READER_ERROR:
        if (p.problem_value != -1)
          return sprintf("%s (#%X at byte %d)", problem, p.problem_value, p.problem_offset);
        return sprintf("%s at byte %d", problem, p.problem_offset);
      default: break;
    }
    std::string s = sprintf("line %d, column %d: %s", p.problem_mark.line + 1,
                            p.problem_mark.column + 1, problem);
    if (p.context)
      s += sprintf(" (%s at line %d)", p.context, p.context_mark.line + 1);
    return s;
  }

  template <class... A>
  bool error(std::string_view fmt, const A&... args) {
    err_ = errorf(fmt, args...);
    return false;
  }

  bool charge(size_t cost, uint32_t line) {
    if (cost > budget_ - used_)
      return error("line %d: excessive aliasing: expanding the aliases would take more than %d MiB "
                   "for a document of %d bytes",
                   line, budget_ >> 20, in_.size());
    used_ += cost;
    return true;
  }

  void remember(const char* anchor, const Node& n, size_t cost) {
    Anchor a;
    a.kind = n.kind();
    a.cost = cost;
    if (n.isSeq()) {
      a.items = n.items().data();
      a.n = n.items().size();
    } else if (n.isMap()) {
      a.entries = n.entries().data();
      a.n = n.entries().size();
    } else {
      a.value = n;
    }
    anchors_.insert_or_assign(std::string(anchor), std::move(a));
  }

  bool scalar(const yaml_event_t& ev) {
    const auto& sc = ev.data.scalar;
    std::string_view raw(reinterpret_cast<const char*>(sc.value), sc.length);
    uint32_t line = uint32_t(ev.start_mark.line + 1);
    const char* rawTag = reinterpret_cast<const char*>(sc.tag);
    bool plain = sc.style == YAML_PLAIN_SCALAR_STYLE;
    bool untagged = !rawTag || std::strcmp(rawTag, "!") == 0;
    Arrival how{raw, line, KeyKind::Scalar};
    Node v;
    if (untagged) {
      how.merge = plain && raw == "<<";
      if (!plain || !resolveTyped(raw, v)) {
        if (!how.merge && !sc.anchor && placeText(raw, line)) return true;
        v = Node(std::string(raw));
      }
    } else {
      std::string tag = shortTag(rawTag);
      if (tag == "!!int" || tag == "!!float" || tag == "!!bool" || tag == "!!null") {
        bool typed = resolveTyped(raw, v);
        if (typed && tag == "!!float" && v.isInt()) v = Node(double(v.asInt()));
        Node::Kind want = tag == "!!int"     ? Node::Kind::Int
                          : tag == "!!float" ? Node::Kind::Float
                          : tag == "!!bool"  ? Node::Kind::Bool
                                             : Node::Kind::Null;
        bool fits = typed && (v.kind() == want || (want == Node::Kind::Int && v.isUint()));
        if (!fits) return error("line %d: cannot read %q as %s", line, raw, tag);
      } else if (tag == "!!binary") {
        std::string bytes;
        if (!decodeBase64(raw, bytes))
          return error("line %d: !!binary value is not valid base64", line);
        v = Node(std::move(bytes));
        how.binary = true;
      } else {
        // !!str, !!timestamp and tags of no meaning here: the text itself.
        v = Node(std::string(raw));
        how.merge = tag == "!!merge" && raw == "<<";
      }
    }
    size_t cost = kNodeCost + (v.isStr() ? v.asStr().size() : 0);
    if (sc.anchor) remember(reinterpret_cast<const char*>(sc.anchor), v, cost);
    return put(std::move(v), cost, how);
  }

  // The common case of a text without anchor: built in its final slot when
  // the open collection simply takes it. False leaves it to put().
  bool placeText(std::string_view raw, uint32_t line) {
    if (frames_.empty()) return false;
    Frame& f = frames_.back();
    size_t cost = kNodeCost + raw.size();
    if (!f.isMap) {
      items_.emplace_back(raw);
    } else if (f.opaque || f.pendingMerge) {
      return false;
    } else if (f.expectKey) {
      keys_.push_back(KeyRecord{uint32_t(keyBytes_.size()), uint32_t(raw.size()), line, KeyKind::Scalar});
      keyBytes_.append(raw);
      entries_.emplace_back().key.assign(raw);
      f.expectKey = false;
      cost += kEntryCost;
    } else {
      entries_.back().value = Node(raw);
      f.expectKey = true;
    }
    f.cost += cost;
    return true;
  }

  bool alias(const yaml_event_t& ev) {
    const char* name = reinterpret_cast<const char*>(ev.data.alias.anchor);
    uint32_t line = uint32_t(ev.start_mark.line + 1);
    auto it = anchors_.find(name);
    if (it == anchors_.end()) return error("line %d: unknown anchor %q referenced", line, name);
    const Anchor& a = it->second;
    if (a.open) return error("line %d: anchor %q value contains itself", line, name);
    if (!frames_.empty()) {
      Frame& f = frames_.back();
      if (f.isMap && !f.expectKey && f.pendingMerge) {
        // Merged entries are copied (and charged) when the mapping ends.
        f.pendingMerge = false;
        f.expectKey = true;
        f.hasMerge = true;
        f.mergeAnchor = a;
        return true;
      }
    }
    if (!charge(a.cost, line)) return false;
    return put(a.copy(), a.cost, Arrival{name, line, KeyKind::Alias});
  }

  bool open(bool isMap, const unsigned char* anchor, size_t line0) {
    uint32_t line = uint32_t(line0 + 1);
    if (frames_.size() >= kMaxDepth)
      return error("line %d: collections nest deeper than %d levels", line, kMaxDepth);
    Frame& f = frames_.emplace_back();
    f.isMap = isMap;
    f.line = line;
    f.base = isMap ? entries_.size() : items_.size();
    f.keyBase = keys_.size();
    f.keyBytesBase = keyBytes_.size();
    if (anchor) {
      f.anchor = reinterpret_cast<const char*>(anchor);
      Anchor pending;
      pending.open = true;
      anchors_.insert_or_assign(f.anchor, std::move(pending));
    }
    return true;
  }

  // Hands a completed node to the collection that is open, or makes it the
  // document.
  bool put(Node&& v, size_t cost, const Arrival& how) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = frames_.back();
    f.cost += cost;
    if (!f.isMap) {
      items_.push_back(std::move(v));
      return true;
    }
    if (f.expectKey) return key(f, std::move(v), how);
    f.expectKey = true;
    if (f.pendingMerge) {
      f.pendingMerge = false;
      f.hasMerge = true;
      f.mergeValue = std::move(v);
    } else if (f.opaque) {
      f.opq.emplace_back(std::move(f.opqKey), std::move(v));
    } else {
      entries_.back().value = std::move(v);
    }
    return true;
  }

  bool key(Frame& f, Node&& k, const Arrival& how) {
    keys_.push_back(KeyRecord{uint32_t(keyBytes_.size()), uint32_t(how.raw.size()), how.line, how.kind});
    keyBytes_.append(how.raw);
    f.expectKey = false;
    if (how.merge) {
      f.pendingMerge = true;
      f.mergeLine = how.line;
      return true;
    }
    switch (k.kind()) {
      case Node::Kind::Seq:
      case Node::Kind::Map:
      case Node::Kind::Opaque:
        return error("line %d: a mapping key must be a scalar, not a collection", how.line);
      default: break;
    }
    f.binaryKeys |= how.binary;
    f.cost += kEntryCost;
    if (k.isStr() && !f.opaque) {
      entries_.push_back(Entry{std::move(k.asStr()), Node()});
      return true;
    }
    if (!f.opaque) {
      // First key that is not text: the mapping becomes opaque.
      f.opaque = true;
      f.opq.reserve(entries_.size() - f.base + 1);
      for (size_t i = f.base; i < entries_.size(); i++)
        f.opq.emplace_back(Node(std::move(entries_[i].key)), std::move(entries_[i].value));
      entries_.resize(f.base);
    }
    f.opqKey = std::move(k);
    return true;
  }

  bool closeSeq() {
    Frame& f = frames_.back();
    Seq s(std::make_move_iterator(items_.begin() + ptrdiff_t(f.base)),
          std::make_move_iterator(items_.end()));
    items_.resize(f.base);
    Node n(std::move(s));
    return finish(std::move(n));
  }

  // Pops the closed collection and hands its node on.
  bool finish(Node&& n) {
    Frame& f = frames_.back();
    if (!f.anchor.empty()) remember(f.anchor.c_str(), n, f.cost);
    size_t cost = f.cost;
    uint32_t line = f.line;
    frames_.pop_back();
    return put(std::move(n), cost, Arrival{{}, line, KeyKind::Collection});
  }

  // Two keys with the same source text are refused, as the core does.
  bool checkDuplicates(const Frame& f) {
    size_t n = keys_.size() - f.keyBase;
    if (n < 2) return true;
    const KeyRecord* k = keys_.data() + f.keyBase;
    auto text = [&](const KeyRecord& r) { return std::string_view(keyBytes_).substr(r.off, r.len); };
    auto same = [&](const KeyRecord& a, const KeyRecord& b) {
      return a.len == b.len && a.kind == b.kind && a.kind != KeyKind::Collection &&
             (a.len == 0 || keyBytes_[a.off] == keyBytes_[b.off]) && text(a) == text(b);
    };
    size_t first = 0, second = SIZE_MAX;
    if (n <= 16) {
      for (size_t j = 1; j < n && second == SIZE_MAX; j++)
        for (size_t i = 0; i < j; i++)
          if (same(k[i], k[j])) {
            first = i, second = j;
            break;
          }
    } else {
      std::vector<uint32_t> idx(n);
      for (size_t i = 0; i < n; i++) idx[i] = uint32_t(i);
      std::stable_sort(idx.begin(), idx.end(), [&](uint32_t a, uint32_t b) {
        if (k[a].kind != k[b].kind) return k[a].kind < k[b].kind;
        return text(k[a]) < text(k[b]);
      });
      for (size_t i = 1; i < n; i++)
        if (same(k[idx[i - 1]], k[idx[i]]) && idx[i] < second) first = idx[i - 1], second = idx[i];
    }
    if (second == SIZE_MAX) return true;
    return error("line %d: mapping key %q already defined at line %d", k[second].line,
                 text(k[second]), k[first].line);
  }

  // The mappings that a "<<" key brings in, in order.
  struct Source {
    const Entry* e = nullptr;
    size_t n = 0;
    const Opaque* o = nullptr;
  };
  bool mergeSources(Frame& f, std::vector<Source>& out) {
    auto add = [&](Node::Kind kind, const Entry* e, size_t n, const Node* v) {
      if (kind == Node::Kind::Map) out.push_back(Source{e, n, nullptr});
      else if (kind == Node::Kind::Opaque) out.push_back(Source{nullptr, 0, &v->opaqueValue()});
      else return false;
      return true;
    };
    bool ok = true;
    if (f.mergeAnchor) {
      const Anchor& a = *f.mergeAnchor;
      if (!charge(a.cost, f.mergeLine)) return false;
      f.cost += a.cost;
      ok = add(a.kind, a.entries, a.n, &a.value);
    } else if (f.mergeValue.isSeq()) {
      for (const Node& m : f.mergeValue.items()) {
        ok = ok && add(m.kind(), m.isMap() ? m.entries().data() : nullptr,
                       m.isMap() ? m.entries().size() : 0, &m);
      }
    } else {
      const Node& m = f.mergeValue;
      ok = add(m.kind(), m.isMap() ? m.entries().data() : nullptr, m.isMap() ? m.entries().size() : 0, &m);
    }
    if (!ok)
      return error("line %d: the value of a merge key (<<) must be a mapping or a list of mappings",
                   f.mergeLine);
    return true;
  }

  static std::string canonical(const Node& k) {
    std::string s(1, char('0' + int(k.kind())));
    if (k.isFloat()) {
      double d = k.asFloat();
      uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      s += std::to_string(bits);
    } else {
      s += str(k);
    }
    return s;
  }

  bool closeMap() {
    Frame& f = frames_.back();
    if (!f.expectKey) {  // cannot happen with libyaml's events; be safe
      if (f.pendingMerge) f.pendingMerge = false;
      else if (f.opaque) f.opq.emplace_back(std::move(f.opqKey), Node());
    }
    bool okDup = checkDuplicates(f);
    keys_.resize(f.keyBase);
    keyBytes_.resize(f.keyBytesBase);
    if (!okDup) return false;

    Node n;
    if (!f.opaque && !f.hasMerge && !f.binaryKeys) {
      Map m(std::make_move_iterator(entries_.begin() + ptrdiff_t(f.base)),
            std::make_move_iterator(entries_.end()));
      entries_.resize(f.base);
      n = Node(std::move(m));
    } else if (!buildMerged(f, n)) {
      return false;
    }
    return finish(std::move(n));
  }

  // A mapping with merges, keys that are not text or keys from !!binary. Keys
  // written in the mapping win over merged ones, earlier merged mappings over
  // later ones; of two keys with equal values the later value is kept.
  bool buildMerged(Frame& f, Node& out) {
    std::vector<Source> sources;
    if (f.hasMerge && !mergeSources(f, sources)) return false;
    bool opaque = f.opaque;
    for (const Source& s : sources) opaque |= s.o != nullptr;

    if (!opaque) {
      size_t extra = 0;
      for (const Source& s : sources) extra += s.n;
      Map m;
      m.reserve(entries_.size() - f.base + extra);
      std::unordered_map<std::string_view, size_t> at;  // views into m (never reallocated)
      for (size_t i = f.base; i < entries_.size(); i++) {
        Entry& e = entries_[i];
        auto hit = at.find(e.key);
        if (hit != at.end()) {
          graveyard_.push_back(std::move(m[hit->second].value));
          m[hit->second].value = std::move(e.value);
          continue;
        }
        m.push_back(std::move(e));
        at.emplace(m.back().key, m.size() - 1);
      }
      entries_.resize(f.base);
      for (const Source& s : sources) {
        for (size_t i = 0; i < s.n; i++) {
          if (at.count(s.e[i].key)) continue;
          m.push_back(s.e[i]);
          at.emplace(m.back().key, m.size() - 1);
        }
      }
      if (!f.mergeValue.isNull()) graveyard_.push_back(std::move(f.mergeValue));
      out = Node(std::move(m));
      return true;
    }

    auto o = std::make_shared<Opaque>();
    std::unordered_map<std::string, size_t> at;
    auto own = [&](Node&& k, Node&& v) {
      auto [hit, fresh] = at.try_emplace(canonical(k), o->entries.size());
      if (fresh) {
        o->entries.emplace_back(std::move(k), std::move(v));
      } else {
        graveyard_.push_back(std::move(o->entries[hit->second].second));
        o->entries[hit->second].second = std::move(v);
      }
    };
    auto merged = [&](const Node& k, const Node& v) {
      if (at.try_emplace(canonical(k), o->entries.size()).second) o->entries.emplace_back(k, v);
    };
    if (f.opaque) {
      for (auto& [k, v] : f.opq) own(std::move(k), std::move(v));
    } else {
      for (size_t i = f.base; i < entries_.size(); i++)
        own(Node(std::move(entries_[i].key)), std::move(entries_[i].value));
      entries_.resize(f.base);
    }
    for (const Source& s : sources) {
      if (s.o) {
        for (const auto& [k, v] : s.o->entries) merged(k, v);
      } else {
        for (size_t i = 0; i < s.n; i++) merged(Node(s.e[i].key), s.e[i].value);
      }
    }
    if (!f.mergeValue.isNull()) graveyard_.push_back(std::move(f.mergeValue));
    out = Node::opaque(std::move(o));
    return true;
  }

  std::string_view in_;
  Node root_;
  Error err_;
  bool ok_ = true;
  size_t budget_ = 0, used_ = 0;
  std::vector<Frame> frames_;
  std::vector<Node> items_;     // elements of open sequences
  std::vector<Entry> entries_;  // entries of open text-keyed mappings
  std::vector<KeyRecord> keys_;
  std::string keyBytes_;
  std::unordered_map<std::string, Anchor> anchors_;
  // Values dropped while reading stay alive until the end: an anchor may
  // point into them.
  std::vector<Node> graveyard_;
};

// ---------------------------------------------------------------------------
// Writing

// Code points that YAML text may not carry as they are: C0 and C1 controls,
// DEL, line and paragraph separators, the byte-order mark and non-characters.
bool needsEscape(char32_t r) {
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x2028 || r == 0x2029 || r == 0xFEFF ||
         r == 0xFFFE || r == 0xFFFF;
}

bool oldBool(std::string_view s) {
  static constexpr std::string_view words[] = {"y",  "Y",  "yes", "Yes", "YES", "n",   "N",   "no",
                                               "No", "NO", "on",  "On",  "ON",  "off", "Off", "OFF"};
  for (auto w : words)
    if (s == w) return true;
  return false;
}

bool isDigitC(char c) { return c >= '0' && c <= '9'; }

// Forms other YAML readers take for numbers or dates: 2001-12-14 and
// friends, and base-60 numbers such as 12:30.
bool numberLike(std::string_view s) {
  if (s.size() >= 5 && isDigitC(s[0]) && isDigitC(s[1]) && isDigitC(s[2]) && isDigitC(s[3]) &&
      s[4] == '-')
    return true;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  if (i >= s.size() || !isDigitC(s[i])) return false;
  bool colon = false;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c == ':') colon = true;
    else if (!isDigitC(c) && c != '_' && c != '.') return false;
  }
  return colon;
}

// What one pass over a text finds out for the writer.
enum TextFlags : unsigned {
  kInvalid = 1,   // not UTF-8
  kNewline = 2,   // has a line break
  kNoPlain = 4,   // has characters a plain scalar cannot carry
  kNoBlock = 8,   // has characters or line ends a literal block cannot carry
};

// Length of the UTF-8 sequence at s[i] and its code point; 0 when invalid
// (overlong forms, surrogates and values past U+10FFFF included).
size_t utf8At(std::string_view s, size_t i, char32_t& r) {
  unsigned char c = uint8_t(s[i]);
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return 0;
  char32_t v = c & (0x7F >> n);
  for (size_t k = 1; k < n; k++) {
    unsigned char d = uint8_t(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    v = v << 6 | (d & 0x3F);
  }
  if ((n == 3 && (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF))) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)))
    return 0;
  r = v;
  return n;
}

unsigned scanText(std::string_view s) {
  unsigned f = 0;
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = uint8_t(s[i]);
    if (c >= 0x20 && c < 0x7F) {
      if (c == ':' && i + 1 < s.size() && s[i + 1] == ' ') f |= kNoPlain;
      else if (c == ' ' && i + 1 < s.size() && s[i + 1] == '#') f |= kNoPlain;
      continue;
    }
    if (c == '\n') {
      f |= kNewline;
      if (i > 0 && (s[i - 1] == ' ' || s[i - 1] == '\t')) f |= kNoBlock;
    } else if (c == '\t') {
      f |= kNoPlain;
    } else if (c < 0x80) {
      f |= kNoPlain | kNoBlock;
    } else {
      char32_t r;
      size_t n = utf8At(s, i, r);
      if (n == 0) return f | kInvalid;
      if (needsEscape(r)) f |= kNoPlain | kNoBlock;
      i += n - 1;
    }
  }
  if (!s.empty() && (s.back() == ' ' || s.back() == '\t')) f |= kNoBlock;
  return f;
}

// Text that can be written without quotes and reads back as the same text;
// flags from scanText.
bool plainSafe(std::string_view s, unsigned flags) {
  if (s.empty() || (flags & (kInvalid | kNewline | kNoPlain))) return false;
  char c = s[0];
  switch (c) {
    case '-': case '?': case ':': case ',': case '[': case ']': case '{': case '}': case '#':
    case '&': case '*': case '!': case '|': case '>': case '\'': case '"': case '%': case '@':
    case '`': case ' ':
      return false;
  }
  char last = s.back();
  if (last == ' ' || last == ':') return false;
  if ((c >= '0' && c <= '9') || c == '+' || c == '.' || c == '~' || c == 't' || c == 'T' ||
      c == 'f' || c == 'F' || c == 'n' || c == 'N') {
    Node typed;
    if (resolveTyped(s, typed) || numberLike(s)) return false;
    if (s.starts_with("...")) return false;
  }
  if (s.size() <= 3 && (oldBool(s) || s == "<<" || s == "=")) return false;
  return true;
}

// A multi-line text that a literal block scalar carries exactly.
bool literalSafe(std::string_view s, unsigned flags) {
  if (flags & (kInvalid | kNoBlock)) return false;
  return s.find_first_not_of(" \n") != std::string_view::npos;
}

// Roughly the written size of a tree, to size the output buffer once.
size_t estimate(const Node& n, size_t col) {
  switch (n.kind()) {
    case Node::Kind::Str: return n.asStr().size() + 3;
    case Node::Kind::Seq: {
      size_t sum = 0;
      for (const Node& v : n.items()) sum += col + 2 + estimate(v, col + 2);
      return sum + 3;
    }
    case Node::Kind::Map: {
      size_t sum = 0;
      for (const Entry& e : n.entries()) sum += col + e.key.size() + 3 + estimate(e.value, col + 2);
      return sum + 3;
    }
    case Node::Kind::Opaque: {
      size_t sum = 0;
      for (const auto& [k, v] : n.opaqueValue().entries) sum += col + 24 + estimate(v, col + 2);
      return sum + 3;
    }
    default: return 24;
  }
}

void appendDoubleQuoted(std::string& out, std::string_view s) {
  out += '"';
  size_t run = 0;  // start of bytes not yet copied
  for (size_t i = 0; i < s.size();) {
    unsigned char c = uint8_t(s[i]);
    size_t len = 1;
    char32_t r = c;
    if (c >= 0x80) len = std::max<size_t>(1, utf8At(s, i, r));  // the caller checked UTF-8
    bool esc = c == '"' || c == '\\' || needsEscape(r);
    if (!esc) {
      i += len;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0: out += "\\0"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\v': out += "\\v"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case 0x1B: out += "\\e"; break;
      case 0x2028: out += "\\L"; break;
      case 0x2029: out += "\\P"; break;
      default: {
        char buf[12];
        if (r <= 0xFF) std::snprintf(buf, sizeof buf, "\\x%02X", unsigned(r));
        else std::snprintf(buf, sizeof buf, "\\u%04X", unsigned(r));
        out += buf;
      }
    }
    i += len;
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void appendFloat(std::string& out, double d) {
  if (std::isnan(d)) {
    out += ".nan";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? ".inf" : "-.inf";
    return;
  }
  std::string s = formatFloat(d);
  // A whole number must still read back as a float.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  out += s;
}

template <class T>
void appendInt(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

class Writer {
 public:
  std::string out;
  Error err;

  bool document(const Node& n) {
    size_t want = estimate(n, 0);
    out.reserve(want + want / 8 + 64);
    if (nonEmptyMap(n)) return mapping(n, 0, false);
    if (n.isSeq() && !n.items().empty()) return sequence(n.items(), 0, false);
    return scalar(n, 0);
  }

 private:
  static bool nonEmptyMap(const Node& n) {
    return (n.isMap() && !n.entries().empty()) ||
           (n.kind() == Node::Kind::Opaque && !n.opaqueValue().entries.empty());
  }

  void pad(int col) { out.append(size_t(col), ' '); }

  // The value after a key at column col, from the ":" on.
  bool value(const Node& v, int col) {
    if (nonEmptyMap(v)) {
      out += ":\n";
      return mapping(v, col + 2, false);
    }
    if (v.isSeq() && !v.items().empty()) {
      out += ":\n";
      return sequence(v.items(), col + 2, false);
    }
    out += ": ";
    return scalar(v, col);
  }

  bool sequence(const Seq& items, int col, bool inlineFirst) {
    for (size_t i = 0; i < items.size(); i++) {
      if (i > 0 || !inlineFirst) pad(col);
      out += "- ";
      const Node& v = items[i];
      bool ok;
      if (nonEmptyMap(v)) ok = mapping(v, col + 2, true);
      else if (v.isSeq() && !v.items().empty()) ok = sequence(v.items(), col + 2, true);
      else ok = scalar(v, col);
      if (!ok) return false;
    }
    return true;
  }

  bool mapping(const Node& m, int col, bool inlineFirst) {
    if (m.kind() == Node::Kind::Opaque) return opaqueMapping(m.opaqueValue(), col, inlineFirst);
    const Map& es = m.entries();
    size_t base = order_.size();
    for (size_t i = 0; i < es.size(); i++) order_.push_back(uint32_t(i));
    std::sort(order_.begin() + ptrdiff_t(base), order_.end(),
              [&](uint32_t a, uint32_t b) { return es[a].key < es[b].key; });
    bool ok = true;
    for (size_t j = base; ok && j < order_.size(); j++) {
      const Entry& e = es[order_[j]];
      if (j > base && es[order_[j - 1]].key == e.key) {
        err = errorf("mapping key %q appears twice", e.key);
        ok = false;
        break;
      }
      if (j > base || !inlineFirst) pad(col);
      key(e.key, col);
      ok = value(e.value, col);
    }
    order_.resize(base);
    return ok;
  }

  bool opaqueMapping(const Opaque& o, int col, bool inlineFirst) {
    std::vector<std::pair<std::string, const Node*>> rows;
    rows.reserve(o.entries.size());
    for (const auto& [k, v] : o.entries) {
      std::string text;
      std::swap(text, out);
      bool ok = keyScalar(k, col);
      std::swap(text, out);
      if (!ok) return false;
      rows.emplace_back(std::move(text), &v);
    }
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t j = 0; j < rows.size(); j++) {
      if (j > 0 && rows[j - 1].first == rows[j].first) {
        err = errorf("mapping key %s appears twice", rows[j].first);
        return false;
      }
      if (j > 0 || !inlineFirst) pad(col);
      out += rows[j].first;
      if (!value(*rows[j].second, col)) return false;
    }
    return true;
  }

  bool keyScalar(const Node& k, int col) {
    switch (k.kind()) {
      case Node::Kind::Str: key(k.asStr(), col); return true;
      case Node::Kind::Seq:
      case Node::Kind::Map:
      case Node::Kind::Opaque: err = Error::New("a mapping key must be a scalar"); return false;
      default: return scalar(k, col, false);
    }
  }

  // A text key; long or unusual keys take the explicit "? " form.
  void key(const std::string& k, int col) {
    unsigned flags = scanText(k);
    if (k.size() <= kSimpleKeyMax && plainSafe(k, flags)) {
      out += k;
      return;
    }
    if (flags & kInvalid) {
      out += "? !!binary ";
      appendBase64(out, k);
      out += '\n';
      pad(col);
      return;
    }
    size_t start = out.size();
    appendDoubleQuoted(out, k);
    if (out.size() - start <= kSimpleKeyMax) return;
    out.insert(start, "? ");
    out += '\n';
    pad(col);
  }

  // A scalar (or empty collection) and its line end. col is the column of
  // the key or dash it belongs to.
  bool scalar(const Node& v, int col, bool newline = true) {
    switch (v.kind()) {
      case Node::Kind::Null: out += "null"; break;
      case Node::Kind::Bool: out += v.asBool() ? "true" : "false"; break;
      case Node::Kind::Int: appendInt(out, v.asInt()); break;
      case Node::Kind::Uint: appendInt(out, v.asUint()); break;
      case Node::Kind::Float: appendFloat(out, v.asFloat()); break;
      case Node::Kind::Str:
        if (text(v.asStr(), col)) return true;  // a block scalar ends its own lines
        break;
      case Node::Kind::Seq: out += "[]"; break;
      case Node::Kind::Map:
      case Node::Kind::Opaque: out += "{}"; break;
    }
    if (newline) out += '\n';
    return true;
  }

  // Returns true when it wrote a block scalar, line ends included.
  bool text(const std::string& s, int col) {
    unsigned flags = scanText(s);
    if (flags & kInvalid) {
      binary(s);
      return false;
    }
    if (!(flags & kNewline)) {
      if (plainSafe(s, flags)) out += s;
      else appendDoubleQuoted(out, s);
      return false;
    }
    if (!literalSafe(s, flags)) {
      appendDoubleQuoted(out, s);
      return false;
    }
    size_t trailing = 0;
    while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') trailing++;
    out += '|';
    if (s[0] == ' ' || s[0] == '\t' || s[0] == '\n') out += '2';
    out += trailing == 0 ? "-" : trailing == 1 ? "" : "+";
    out += '\n';
    size_t pos = 0;
    while (pos < s.size()) {
      size_t nl = s.find('\n', pos);
      size_t end = nl == std::string::npos ? s.size() : nl;
      if (end > pos) {
        pad(col + 2);
        out.append(s, pos, end - pos);
      }
      out += '\n';
      pos = end + 1;
    }
    return true;
  }

  void binary(const std::string& s) {
    out += "!!binary ";
    appendBase64(out, s);
  }

  std::vector<uint32_t> order_;  // sorted entry indices of the open mappings
};

}  // namespace

Result<Node> decodeYAML(std::string_view bytes) { return Reader(bytes).run(); }

Result<std::string> encodeYAML(const Node& root) {
  Writer w;
  if (!w.document(root)) return fail(w.err);
  return std::move(w.out);
}

}  // namespace zol::patch
