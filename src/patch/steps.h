// The builder's steps and helpers, for the module itself and its tests.
// Nothing outside src/patch includes this header.
#pragma once

#include <array>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "patch/patch.h"

namespace zol::patch {

// A set of texts it does not own (views), in one flat table: the builder
// keeps sets of tens of thousands of node names, and a node-based hash set
// would allocate once per name.
class NameSet {
 public:
  NameSet() = default;
  template <class It>
  NameSet(It first, It last) {
    reserve(size_t(std::distance(first, last)));
    insert(first, last);
  }
  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(std::string_view(*first));
  }
  void reserve(size_t n);
  bool insert(std::string_view s);  // true when s was not there yet
  bool contains(std::string_view s) const { return find(s) != nullptr; }
  const std::string_view* find(std::string_view s) const;  // the stored view, or null
  size_t size() const { return size_; }

 private:
  size_t slotOf(std::string_view s) const;  // where s is, or the empty slot it would take
  std::vector<std::string_view> slots_;     // a null data pointer marks an empty slot
  size_t size_ = 0;
};

// ---- groups (groups.cpp) ----
// Names of the text-keyed mappings of "proxies" with a non-empty name, in order.
std::vector<std::string> proxyNames(const Node& root);
// The same names as views into the tree, valid while the proxies stay as they
// are; names that are not text are converted into owned.
std::vector<std::string_view> proxyNameViews(const Node& root, std::vector<std::string>& owned);
// Adds landing nodes, fills the select groups, summarises everything but YAML.
// Parses and checks a profile: a text-keyed mapping whose "proxies" is a list.
// Errors: "parse subscription: %w", "subscription content is not a valid
// clash config", "subscription content has no proxies list".
zol::Result<Node> decode(std::string_view profile);

// Proxy types whose servers speak UDP only, so a TCP connect proves nothing:
// hysteria, hysteria2, tuic, wireguard (any letter case).
bool udpOnlyProtocol(std::string_view type);

// Node name -> endpoint of the decoded profile's proxies and the landing nodes.
std::map<std::string, Endpoint> endpoints(const Node& root, const std::vector<Landing>& landings);

Built inject(Node& root, const std::vector<Landing>& landings);

// ---- custom rules (rules.cpp) ----
void injectRules(Node& root, const std::vector<Rule>& rules);
// Upper-cased target of the first DOMAIN / DOMAIN-SUFFIX rule matching domain, or "".
std::string ruleTarget(const Node& root, std::string_view domain);

// ---- landing nodes (landing.cpp) ----
std::vector<std::string> injectLanding(Node& root, const std::vector<std::string>& nodes,
                                       const std::vector<Landing>& landings);
std::vector<std::string> placeLanding(std::vector<std::string> members, const NameSet& nodeSet,
                                      const std::vector<const Landing*>& placed, bool mainList);

// ---- DNS (dns.cpp) ----
extern const std::array<std::string_view, 2> domesticDNS;
extern const std::array<std::string_view, 2> foreignDoH;
extern const std::array<std::string_view, 2> foreignDomains;
extern const std::string_view cnDomainURL;
void patchDNS(Node& root, std::string_view mode, const std::vector<std::string>& servers);
void realIPDNS(Node& root);
void realIPForDirect(Node& root, const std::vector<Rule>& rules);
std::vector<std::string> directDomains(const Node& root);
void pinDirectDNS(Node& root, const std::vector<std::string>& resolvers);

// ---- tree and text helpers (text.cpp) ----
// The value under key, or a null node when absent or m is no mapping.
const Node& field(const Node& m, std::string_view key);
// Moves the mapping under key out of m (leaving null), or gives a new mapping.
Node takeMap(Node& m, std::string_view key);
// A list of texts, moving the texts in.
Node textList(std::vector<std::string> v);
template <size_t N>
Node textList(const std::array<std::string_view, N>& v) {
  Seq s;
  s.reserve(N);
  for (auto x : v) s.emplace_back(std::string(x));
  return Node(std::move(s));
}
template <size_t N>
std::vector<std::string> strings(const std::array<std::string_view, N>& v) {
  return std::vector<std::string>(v.begin(), v.end());
}

// White space as the core trims it (ASCII and Unicode spaces).
std::string_view trimSpace(std::string_view s);
std::string lowerText(std::string_view s);  // Unicode simple lower case
std::string upperText(std::string_view s);  // Unicode simple upper case
bool equalFoldASCII(std::string_view a, std::string_view b);
// Calls f(part) for every part of s split at every comma; stops when f returns false.
template <class F>
void splitCommas(std::string_view s, F&& f) {
  for (;;) {
    size_t c = s.find(',');
    if (!f(s.substr(0, c))) return;
    if (c == std::string_view::npos) return;
    s.remove_prefix(c + 1);
  }
}
enum class IPKind { None, V4, V6 };  // V4 includes the IPv4-mapped IPv6 form
// What kind of IP address s is; for V4 the four bytes go to v4 when given.
IPKind ipKind(std::string_view s, unsigned char* v4 = nullptr);
// Host and port as a network address splits them ("[v6]:port" or "host:port").
bool splitHostPort(std::string_view s, std::string_view* host, std::string_view* port);

// Tolerant lookups of several wanted names in one long list of names, with
// exactly the answers of ResolveName. ResolveName computes the keys of every
// name for every lookup; a profile may hold tens of thousands of nodes and a
// build looks up a few dozen names, most of which ("DIRECT", a group) match
// no node at all. Here a name's keys are computed only when a cheap necessary
// condition says the name could match, and then at most once.
class NameMatcher {
 public:
  explicit NameMatcher(std::vector<std::string_view> names);  // the texts must outlive this
  explicit NameMatcher(const std::vector<std::string>& names);
  std::string resolve(std::string_view wanted);

 private:
  std::string lookup(std::string_view wanted);
  const std::string& stripped(size_t i);       // StripTag
  const std::string& loose(size_t i);          // LooseKey
  const std::string& looseStripped(size_t i);  // LooseKey of StripTag

  std::vector<std::string_view> names_;
  // Keys by name position, for the few names that pass the cheap conditions.
  std::unordered_map<size_t, std::string> stripped_, loose_, looseStripped_;
  std::unordered_map<std::string, std::string> answers_;  // many rules name the same target
};

// ---- test hook (build.cpp) ----
// Makes IsOpenWrt look for its marker files under root instead of "/" while
// the object lives. For tests only.
class MarkerRootForTest {
 public:
  explicit MarkerRootForTest(std::string root);
  ~MarkerRootForTest();
  MarkerRootForTest(const MarkerRootForTest&) = delete;
  MarkerRootForTest& operator=(const MarkerRootForTest&) = delete;

 private:
  std::string prev_;
};

}  // namespace zol::patch
