// The name index of shell completion: the main group's entries and the
// groups of the cached profile's view, kept beside the files the view is
// made of, so that completing a name does not decode a large profile.
#include <sys/stat.h>

#include <algorithm>

#include "base/json.h"
#include "runtime/runtime.h"

namespace zol::runtime {

namespace {

constexpr std::string_view kNamesFile = "completion_names";
// The index holds names the profile (a 16 MiB download at most) and the
// landing nodes hold already; an index larger than this is not read (the
// profile answers instead).
constexpr size_t kNamesCap = size_t(16) << 20;
// The last line of a whole index: one cut short at any line is refused.
constexpr std::string_view kNamesEnd = "end";
// The line before it: how many groups have a name the index cannot hold.
constexpr std::string_view kLeftOut = "left-out ";

// What the view depends on: the profile and landing files as they are on
// disk (size and modification time), and the tag choice.
ojson viewKey(const store::Store& st, const store::State& state) {
  ojson k = ojson::object();
  for (const char* f : {"profile.enc", "landing.enc"}) {
    struct stat sb;
    if (::stat(st.Path(f).c_str(), &sb) != 0) {
      k[f] = nullptr;
      continue;
    }
    k[f] = ojson::array({int64_t(sb.st_size), int64_t(sb.st_mtim.tv_sec), int64_t(sb.st_mtim.tv_nsec)});
  }
  k["strip_tags"] = StripTagNames(state);
  // The layout of the lines below. The first layout had no such member and
  // did not count the groups left out: it is still read, as not counting them.
  k["layout"] = 2;
  return k;
}

}  // namespace

// The file: the key as one line of JSON, then "main" and the main group's
// entries, then for each group "group NAME" and its entries, then "left-out
// N" and "end"; one name to a line, each section preceded by its count. Lines
// are cheap to read back where a JSON document of a large profile's names is
// not. Names with a line break are left out (completion cannot offer them);
// N counts the groups so left out, so that a reader who needs every group
// knows when the index does not have them all.
void SaveNames(const store::Store& st, const store::State& state, const patch::Built& view) {
  auto key = writeJSON(viewKey(st, state), -1);
  if (!key) return;
  auto section = [](std::string& out, const std::string& head, const std::vector<std::string>& names) {
    std::vector<const std::string*> kept;
    for (const auto& n : names)
      if (n.find_first_of("\r\n") == std::string::npos) kept.push_back(&n);
    out += head + "\n" + std::to_string(kept.size()) + "\n";
    for (const auto* n : kept) out += *n + "\n";
  };
  std::string out = *key + "\n";
  section(out, "main", view.Options);
  size_t leftOut = 0;
  for (const auto& g : view.Groups) {
    if (g.Name.find_first_of("\r\n") == std::string::npos) section(out, "group " + g.Name, g.Proxies);
    else leftOut++;
  }
  out += std::string(kLeftOut) + std::to_string(leftOut) + "\n" + std::string(kNamesEnd) + "\n";
  // Only a cache: when it cannot be written, completion reads the profile.
  (void)st.Write(kNamesFile, out);
}

// The index is only a cache that anybody with a hand in the data directory
// may have left in any shape: whatever is in doubt (not a regular file of
// ours, too large, a link out of the directory, a count that the lines do
// not bear out, cut short) is not used, and the profile answers instead.
std::optional<NameViews> LoadNameViews(const store::Store& st, const store::State& state, const NamesWanted& want) {
  auto text = store::ReadRecord(st.Dir, kNamesFile, kNamesCap, true);
  if (!text) return std::nullopt;
  NameViews n;
  n.Text = std::make_unique<const std::string>(std::move(*text));
  std::string_view t = *n.Text;
  auto line = [&](std::string_view& l) {
    size_t nl = t.find('\n');
    if (nl == std::string_view::npos) return false;
    l = t.substr(0, nl);
    t.remove_prefix(nl + 1);
    return true;
  };
  std::string_view l;
  ojson k = viewKey(st, state);
  auto key = writeJSON(k, -1);
  if (!key || !line(l)) return std::nullopt;
  bool counted = l == *key;
  if (!counted) {
    k.erase("layout");
    auto first = writeJSON(k, -1);
    if (!first || l != *first) return std::nullopt;
  }
  // A section's names into out, or past them when out is null. The count is
  // believed only once that many lines are there.
  auto names = [&](std::vector<std::string_view>* out) {
    std::string_view c;
    if (!line(c) || c.empty() || c.size() > 9 || c.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    size_t count = std::stoul(std::string(c));
    if (out) out->reserve(std::min(count, t.size()));
    size_t at = 0;
    for (size_t i = 0; i < count; i++) {
      size_t nl = t.find('\n', at);
      if (nl == std::string_view::npos) return false;
      if (out) out->push_back(t.substr(at, nl - at));
      at = nl + 1;
    }
    t.remove_prefix(at);
    return true;
  };
  if (!line(l) || l != "main" || !names(want.main ? &n.Main : nullptr)) return std::nullopt;
  while (true) {
    if (!line(l)) return std::nullopt;
    if (counted && l.starts_with(kLeftOut)) {
      std::string_view c = l.substr(kLeftOut.size());
      if (c.empty() || c.size() > 9 || c.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
      n.LeftOut = std::stoul(std::string(c));
      if (!line(l) || l != kNamesEnd) return std::nullopt;
      break;
    }
    if (!counted && l == kNamesEnd) break;
    if (!l.starts_with("group ")) return std::nullopt;
    std::string_view name = l.substr(6);
    if (want.groups) n.Groups.emplace_back(name);
    std::vector<std::string_view>* entries = nullptr;
    if (!want.entriesOf.empty() && name == want.entriesOf && !n.Entries) entries = &n.Entries.emplace();
    if (!names(entries)) return std::nullopt;
  }
  if (!t.empty()) return std::nullopt;
  n.Counted = counted;
  return n;
}

std::optional<Names> LoadNames(const store::Store& st, const store::State& state, const NamesWanted& want) {
  auto v = LoadNameViews(st, state, want);
  if (!v) return std::nullopt;
  auto strings = [](const std::vector<std::string_view>& views) {
    return std::vector<std::string>(views.begin(), views.end());
  };
  Names n{strings(v->Main), strings(v->Groups), std::nullopt, v->LeftOut, v->Counted};
  if (v->Entries) n.Entries = strings(*v->Entries);
  return n;
}

}  // namespace zol::runtime
