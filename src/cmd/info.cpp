// The pieces shared by status, mode, node, group and conns (info.h).
#include <algorithm>
#include <charconv>

#include "base/strings.h"
#include "cmd/info.h"
#include "console.h"
#include "patch/patch.h"

namespace zol::cmd {
namespace {

// Prepares node and group data for the commands that show or steer the running core. mainGroup
// names the group whose entries liveOptions fetches, and pickNode maps typed words to one entry of
// such a list. Both forms of the node list are built by forEachNodeLine, whose numbers start at 1
// as pickNode expects. Printed lists are escaped line by line, collected in one string and handed
// to writeRedacted once.
int digits(size_t n) {
  int d = 1;
  while (n >= 10) {
    n /= 10;
    d++;
  }
  return d;
}

}  // namespace

std::string mainGroup(const store::State& st) { return st.MainGroup.empty() ? "GLOBAL" : st.MainGroup; }

std::string groupType(std::string_view word) {
  std::string w = toLowerASCII(word);
  if (w == "select" || w == "selector") return "select";
  if (w == "urltest" || w == "url-test") return "url-test";
  if (w == "loadbalance" || w == "load-balance") return "load-balance";
  return w;  // fallback, relay and anything else as it is
}

std::vector<std::string> liveOptions(const Context& ctx, const ctl::Client& c, const store::State& st) {
  auto p = c.Proxy(ctx, mainGroup(st));
  // Callers cannot tell a failed request from a group without entries; both give an empty list.
  if (!p) return {};
  return p->All;
}

std::string pickNode(const std::vector<std::string>& words, const std::vector<std::string>& entries) {
  if (words.empty()) return "";
  std::string joined = joinStrings(words, " ");
  // Exact names are tried before numbers, so an entry called "3" wins over the third entry.
  for (const auto& e : entries)
    if (e == joined) return e;
  // Words after the first are ignored here: "HK fast" picks an entry named "HK" if none is named
  // "HK fast".
  for (const auto& e : entries)
    if (e == words[0]) return e;
  if (std::string r = patch::ResolveName(joined, entries); !r.empty()) return r;
  if (words.size() != 1) return "";
  std::string_view w = words[0];
  // "#3", "+3" and "#+3" all mean the third entry; "+#3" fails in the parse below.
  if (!w.empty() && w[0] == '#') w.remove_prefix(1);
  if (!w.empty() && w[0] == '+') w.remove_prefix(1);
  if (w.empty()) return "";
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), n);
  if (ec != std::errc() || end != w.data() + w.size()) return "";
  // Zero has to be refused before the subtraction below, where it would wrap around.
  if (n < 1 || n > entries.size()) return "";
  return entries[n - 1];
}

namespace {

// Each line of the numbered list to line, made in one buffer.
template <class Entries, class F>
void forEachNodeLine(const Entries& entries, std::string_view current, F line) {
  // With 12 entries the width is 2, so a current third entry is printed as "*  3  name" and number
  // 12 gets no padding.
  int width = digits(entries.size());
  std::string l;
  char num[24];
  for (size_t i = 0; i < entries.size(); i++) {
    auto [end, ec] = std::to_chars(num, num + sizeof num, i + 1);
    size_t n = size_t(end - num);
    l.clear();
    l += entries[i] == current ? "* " : "  ";
    l.append(size_t(width) - n, ' ');
    l.append(num, n);
    l += "  ";
    l += entries[i];
    // The view points into a buffer that the next round overwrites, so a callback that keeps the
    // line must copy it, as nodeListLines does.
    line(std::string_view(l));
  }
}

// One entry per line: a line break inside an entry is shown escaped.
void appendLine(std::string& text, std::string_view l) {
  appendEscapedControls(text, l, false);
  text += '\n';
}

}  // namespace

std::vector<std::string> nodeListLines(const std::vector<std::string>& entries, const std::string& current) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  forEachNodeLine(entries, current, [&](std::string_view l) { out.emplace_back(l); });
  return out;
}

template <class Entries>
void printNodeListOf(const Entries& entries, std::string_view current) {
  size_t n = 0;
  // The 16 bytes leave room for marker, number, spacing and line break. It is only a reservation;
  // escaping may make the text longer.
  for (const auto& e : entries) n += e.size() + 16;
  std::string text;
  text.reserve(n);
  forEachNodeLine(entries, current, [&](std::string_view l) { appendLine(text, l); });
  writeRedacted(1, std::move(text));
}

void printNodeList(const std::vector<std::string>& entries, std::string_view current) {
  printNodeListOf(entries, current);
}

void printNodeList(const std::vector<std::string_view>& entries, std::string_view current) {
  printNodeListOf(entries, current);
}

void printLines(const std::vector<std::string>& lines) {
  size_t n = 0;
  for (const auto& l : lines) n += l.size() + 1;
  std::string text;
  text.reserve(n);
  for (const auto& l : lines) appendLine(text, l);
  writeRedacted(1, std::move(text));
}

std::vector<std::pair<std::string, int>> byDelay(const std::map<std::string, int>& delays) {
  std::vector<std::pair<std::string, int>> v(delays.begin(), delays.end());
  // The map hands over its names in byte order and a stable sort keeps that order among equal
  // delays.
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return v;
}

}  // namespace zol::cmd
