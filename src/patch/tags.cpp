// Operator tags: a trailing run of Latin words after a name written in
// another script ("🇭🇰 香港 01 AlphaNet"), and the tolerant matcher that lets a
// stored or typed name find its node whether tags are shown or not.
#include "patch/tags.h"

#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/quote.h"

namespace zol::patch {
namespace {

// The three expressions, compiled once on first use.
struct TagExpressions {
  // One or more words at the end, each after one space, starting with a Latin letter.
  RE2 suffix{R"((?: \p{Latin}[\p{Latin}0-9.&+_-]*)+$)"};
  // A character that is neither ASCII nor a Latin letter (Han, emoji, flags ...).
  RE2 foreign{R"([^\x00-\x7F\p{Latin}])"};
  // A single data-size or speed unit, which is not a tag.
  RE2 unit{R"((?i)^ (?:[KMGTP]i?B|[KMG]bps)$)"};
};

const TagExpressions& expressions() {
  static const TagExpressions e;
  return e;
}

bool asciiWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '&' || c == '+' || c == '_' || c == '-';
}

bool allASCII(std::string_view s) {
  for (char c : s)
    if (uint8_t(c) >= 0x80) return false;
  return true;
}

// False when the name plainly cannot end in a tag: a match always ends with
// the text after the last space, which must then be a word starting with a
// Latin letter. Most untagged names ("🇭🇰 香港 01") stop here without running
// an expression; texts with non-ASCII characters in the last word go on.
bool mayHaveTag(std::string_view name) {
  size_t sp = name.rfind(' ');
  if (sp == std::string_view::npos || sp == 0) return false;
  std::string_view last = name.substr(sp + 1);
  if (last.empty()) return false;
  if (!allASCII(last)) return true;
  char c = last[0];
  if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  for (char ch : last)
    if (!asciiWordChar(ch)) return false;
  return true;
}

// Go's strings.TrimSpace: ASCII and Unicode white space at both ends.
bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
  }
  return r >= 0x2000 && r <= 0x200A;
}

std::string_view trimSpace(std::string_view s) {
  size_t b = 0, len;
  while (b < s.size() && isSpaceRune(decodeRune(s, b, &len))) b += len;
  size_t e = b;
  for (size_t i = b; i < s.size();) {
    char32_t r = decodeRune(s, i, &len);
    i += len;
    if (!isSpaceRune(r)) e = i;
  }
  return s.substr(b, e - b);
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = char(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = char(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// How much of a name StripTag keeps: the whole name, or the part before its
// tag. A stripped name is always a prefix of the name.
size_t keptLength(std::string_view name) {
  if (!mayHaveTag(name)) return name.size();
  const TagExpressions& e = expressions();
  re2::StringPiece text(name.data(), name.size());
  re2::StringPiece match;
  if (!e.suffix.Match(text, 0, text.size(), RE2::UNANCHORED, &match, 1)) return name.size();
  size_t start = size_t(match.data() - name.data());
  if (start == 0) return name.size();
  if (RE2::FullMatch(match, e.unit)) return name.size();
  std::string_view before = name.substr(0, start);
  if (allASCII(before)) return name.size();
  if (RE2::PartialMatch(re2::StringPiece(before.data(), before.size()), e.foreign)) return start;
  return name.size();
}

// A quick "certainly not in the set" test on a text's length and last byte,
// taken before hashing: most names of a large profile are not renamed.
class LengthFilter {
 public:
  void add(std::string_view s) { bits_[slot(s) >> 6] |= uint64_t(1) << (slot(s) & 63); }
  bool mayHave(std::string_view s) const { return bits_[slot(s) >> 6] >> (slot(s) & 63) & 1; }

 private:
  static size_t slot(std::string_view s) {
    return s.empty() ? 0 : (s.size() & 0xFF) << 8 | uint8_t(s.back());
  }
  std::vector<uint64_t> bits_ = std::vector<uint64_t>(1024);
};

// The renames of one profile: tagged name -> length of its stripped form.
struct Renames {
  std::vector<std::string> tagged;                     // owned: the tree changes under them
  std::unordered_map<std::string_view, size_t> keep;  // views into tagged
  LengthFilter filter;

  // The new name for a text, or nullopt.
  std::optional<std::string_view> find(std::string_view name) const {
    if (keep.empty() || !filter.mayHave(name)) return std::nullopt;
    auto it = keep.find(name);
    if (it == keep.end()) return std::nullopt;
    return it->first.substr(0, it->second);
  }
};

Renames computeRenames(const Node& root) {
  Renames out;
  // Proxy names: only text names can carry a tag; other values still take
  // their text form's place.
  std::vector<std::string_view> names;
  std::vector<std::string> otherTaken;
  if (const Node* proxies = root.get("proxies"); proxies && proxies->isSeq()) {
    names.reserve(proxies->items().size());
    for (const Node& p : proxies->items()) {
      const Node* name = p.get("name");
      if (!name || name->isNull()) continue;
      if (name->isStr()) names.push_back(name->asStr());
      else otherTaken.push_back(str(*name));
    }
  }
  if (const Node* groups = root.get("proxy-groups"); groups && groups->isSeq()) {
    for (const Node& g : groups->items())
      if (const Node* name = g.get("name")) otherTaken.push_back(str(*name));
  }

  // Stripped names: how many proxy names give each, and whether a proxy or
  // group already has it.
  struct Use {
    uint32_t count = 0;
    bool taken = false;
  };
  std::vector<size_t> kept(names.size());
  std::unordered_map<std::string_view, Use> uses;
  LengthFilter strippedFilter;
  for (size_t i = 0; i < names.size(); i++) {
    kept[i] = keptLength(names[i]);
    if (kept[i] == names[i].size()) continue;
    std::string_view stripped = names[i].substr(0, kept[i]);
    uses[stripped].count++;
    strippedFilter.add(stripped);
  }
  if (uses.empty()) return out;
  auto markTaken = [&](std::string_view n) {
    if (!strippedFilter.mayHave(n)) return;
    if (auto it = uses.find(n); it != uses.end()) it->second.taken = true;
  };
  for (std::string_view n : names) markTaken(n);
  for (const std::string& n : otherTaken) markTaken(n);

  std::vector<size_t> chosen;
  for (size_t i = 0; i < names.size(); i++) {
    if (kept[i] == names[i].size()) continue;
    const Use& u = uses[names[i].substr(0, kept[i])];
    if (u.count == 1 && !u.taken) chosen.push_back(i);
  }
  out.tagged.reserve(chosen.size());  // no reallocation: the views below stay valid
  out.keep.reserve(chosen.size());
  for (size_t i : chosen) {
    out.tagged.emplace_back(names[i]);
    out.keep.emplace(out.tagged.back(), kept[i]);
    out.filter.add(names[i]);
  }
  return out;
}

// A text value renamed in place (the new name is a prefix of the old).
void rename(Node& v, const Renames& r) {
  if (!v.isStr()) return;
  if (auto to = r.find(v.asStr())) v.asStr().resize(to->size());
}

// The target field of a rule line renamed: the second field of a MATCH
// rule, else the third.
void renameRule(std::string& line, const Renames& r) {
  std::string_view sv(line);
  size_t target = equalFoldASCII(trimSpace(sv.substr(0, sv.find(','))), "MATCH") ? 1 : 2;
  size_t start = 0;
  for (size_t k = 0; k < target; k++) {
    size_t comma = sv.find(',', start);
    if (comma == std::string_view::npos) return;
    start = comma + 1;
  }
  size_t end = std::min(sv.find(',', start), sv.size());
  auto to = r.find(trimSpace(sv.substr(start, end - start)));
  if (!to) return;
  line.replace(start, end - start, *to);
}

// LooseKey written into out (cleared first), so that a loop can reuse one buffer.
void looseKeyInto(std::string& out, std::string_view s) {
  out.clear();
  bool gap = false;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = decodeRune(s, i, &len);
    i += len;
    utf8proc_category_t c = utf8proc_category(utf8proc_int32_t(r));
    bool keep = (c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_LO) ||
                (c >= UTF8PROC_CATEGORY_ND && c <= UTF8PROC_CATEGORY_NO) ||
                (c >= UTF8PROC_CATEGORY_PC && c <= UTF8PROC_CATEGORY_PO);
    if (!keep) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    appendRune(out, char32_t(utf8proc_tolower(utf8proc_int32_t(r))));
  }
}

}  // namespace

std::string StripTag(std::string_view name) { return std::string(name.substr(0, keptLength(name))); }

std::map<std::string, std::string> tagRenames(const Node& root) {
  Renames r = computeRenames(root);
  std::map<std::string, std::string> out;
  for (const auto& [name, keep] : r.keep) out.emplace(std::string(name), std::string(name.substr(0, keep)));
  return out;
}

void stripTags(Node& root) {
  Renames renames = computeRenames(root);
  if (renames.keep.empty()) return;
  if (Node* proxies = root.get("proxies"); proxies && proxies->isSeq()) {
    for (Node& p : proxies->items()) {
      if (!p.isMap()) continue;
      if (Node* name = p.get("name")) rename(*name, renames);
      if (Node* dialer = p.get("dialer-proxy")) rename(*dialer, renames);
    }
  }
  if (Node* groups = root.get("proxy-groups"); groups && groups->isSeq()) {
    for (Node& g : groups->items()) {
      Node* members = g.isMap() ? g.get("proxies") : nullptr;
      if (!members || !members->isSeq()) continue;
      for (Node& m : members->items()) rename(m, renames);
    }
  }
  if (Node* rules = root.get("rules"); rules && rules->isSeq()) {
    for (Node& r : rules->items())
      if (r.isStr()) renameRule(r.asStr(), renames);
  }
}

std::string LooseKey(std::string_view s) {
  std::string out;
  looseKeyInto(out, s);
  return out;
}

std::string ResolveName(std::string_view wanted, const std::vector<std::string>& names) {
  for (const std::string& n : names)
    if (n == wanted) return n;
  // The key functions in order: StripTag, LooseKey, LooseKey of StripTag.
  // Keys are built into reused buffers; a stripped name is a prefix.
  auto stripped = [](std::string_view n) { return n.substr(0, keptLength(n)); };
  std::string want, key;
  for (int fn = 0; fn < 3; fn++) {
    auto keyOf = [&](std::string_view n, std::string& buf) -> std::string_view {
      if (fn == 0) return stripped(n);
      looseKeyInto(buf, fn == 1 ? n : stripped(n));
      return buf;
    };
    std::string_view k = keyOf(wanted, want);
    if (k.empty()) continue;
    size_t hits = 0;
    const std::string* last = nullptr;
    for (const std::string& n : names) {
      if (keyOf(n, key) == k) {
        hits++;
        last = &n;
      }
    }
    if (hits == 1) return *last;
    if (hits > 1) return {};
  }
  return {};
}

bool Tagged(std::string_view profile) { return profile.starts_with("# flag=tags"); }

}  // namespace zol::patch
