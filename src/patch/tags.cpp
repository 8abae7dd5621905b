// Operator tags: a trailing run of Latin words after a name written in
// another script ("🇭🇰 香港 01 AlphaNet"), and the tolerant matcher that lets a
// stored or typed name find its node whether tags are shown or not.
#include "patch/tags.h"

#include <re2/re2.h>
#include <utf8proc.h>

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

// The proxy names of a profile in order: the str of each proxy mapping's
// "name"; proxies without one are left out.
std::vector<std::string> proxyNameList(const Node& root) {
  std::vector<std::string> names;
  const Node* proxies = root.get("proxies");
  if (!proxies || !proxies->isSeq()) return names;
  names.reserve(proxies->items().size());
  for (const Node& p : proxies->items()) {
    const Node* name = p.get("name");
    if (!name || name->isNull()) continue;
    names.push_back(str(*name));
  }
  return names;
}

// Replaces a value by its new name when its text is in the map.
void rename(Node& v, const std::map<std::string, std::string>& renames) {
  if (v.isSeq() || v.isMap() || v.kind() == Node::Kind::Opaque || v.isNull()) return;
  auto it = renames.find(str(v));
  if (it != renames.end()) v = Node(it->second);
}

// The target field of a rule line renamed, or the line unchanged.
bool renameRule(std::string& line, const std::map<std::string, std::string>& renames) {
  std::vector<std::string_view> fields;
  std::string_view rest(line);
  for (;;) {
    size_t comma = rest.find(',');
    fields.push_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  size_t target = equalFoldASCII(trimSpace(fields[0]), "MATCH") ? 1 : 2;
  if (target >= fields.size()) return false;
  auto it = renames.find(std::string(trimSpace(fields[target])));
  if (it == renames.end()) return false;
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < fields.size(); i++) {
    if (i) out += ',';
    if (i == target) out += it->second;
    else out += fields[i];
  }
  line = std::move(out);
  return true;
}

using KeyFn = std::string (*)(std::string_view);

std::string looseStripped(std::string_view s) { return LooseKey(StripTag(s)); }

}  // namespace

std::string StripTag(std::string_view name) {
  if (!mayHaveTag(name)) return std::string(name);
  const TagExpressions& e = expressions();
  re2::StringPiece text(name.data(), name.size());
  re2::StringPiece match;
  if (!e.suffix.Match(text, 0, text.size(), RE2::UNANCHORED, &match, 1)) return std::string(name);
  size_t start = size_t(match.data() - name.data());
  if (start == 0) return std::string(name);
  if (RE2::FullMatch(match, e.unit)) return std::string(name);
  std::string_view before = name.substr(0, start);
  if (allASCII(before)) return std::string(name);
  if (RE2::PartialMatch(re2::StringPiece(before.data(), before.size()), e.foreign))
    return std::string(before);
  return std::string(name);
}

std::map<std::string, std::string> tagRenames(const Node& root) {
  std::map<std::string, std::string> renames;
  std::vector<std::string> names = proxyNameList(root);
  std::vector<std::string> groupNames;
  if (const Node* groups = root.get("proxy-groups"); groups && groups->isSeq()) {
    for (const Node& g : groups->items())
      if (const Node* name = g.get("name")) groupNames.push_back(str(*name));
  }
  std::unordered_set<std::string_view> taken;
  taken.reserve(names.size() + groupNames.size());
  taken.insert(names.begin(), names.end());
  taken.insert(groupNames.begin(), groupNames.end());

  std::vector<std::string> stripped(names.size());
  std::unordered_map<std::string_view, size_t> count;
  for (size_t i = 0; i < names.size(); i++) {
    stripped[i] = StripTag(names[i]);
    if (stripped[i] != names[i]) count[stripped[i]]++;
  }
  for (size_t i = 0; i < names.size(); i++) {
    if (stripped[i] == names[i] || count[stripped[i]] != 1 || taken.count(stripped[i])) continue;
    renames.emplace(names[i], stripped[i]);
  }
  return renames;
}

void stripTags(Node& root) {
  std::map<std::string, std::string> renames = tagRenames(root);
  if (renames.empty()) return;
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
  out.reserve(s.size());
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
  return out;
}

std::string ResolveName(std::string_view wanted, const std::vector<std::string>& names) {
  for (const std::string& n : names)
    if (n == wanted) return n;
  static constexpr KeyFn keys[] = {&StripTag, &LooseKey, &looseStripped};
  for (KeyFn key : keys) {
    std::string k = key(wanted);
    if (k.empty()) continue;
    size_t hits = 0;
    const std::string* last = nullptr;
    for (const std::string& n : names) {
      if (key(n) == k) {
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
