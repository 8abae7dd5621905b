// The name index of shell completion: the main group's entries and the
// groups of the cached profile's view, kept beside the files the view is
// made of, so that completing a name does not decode a large profile.
#include <sys/stat.h>

#include "base/json.h"
#include "runtime/runtime.h"

namespace zol::runtime {

namespace {

constexpr std::string_view kNamesFile = "completion_names";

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
  return k;
}

}  // namespace

// The file: the key as one line of JSON, then "main" and the main group's
// entries, then for each group "group NAME" and its entries; one name to a
// line, each section preceded by its count. Lines are cheap to read back
// where a JSON document of a large profile's names is not. Names with a
// line break are left out (completion cannot offer them).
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
  for (const auto& g : view.Groups)
    if (g.Name.find_first_of("\r\n") == std::string::npos) section(out, "group " + g.Name, g.Proxies);
  // Only a cache: when it cannot be written, completion reads the profile.
  (void)st.Write(kNamesFile, out);
}

std::optional<Names> LoadNames(const store::Store& st, const store::State& state, const NamesWanted& want) {
  auto text = st.Read(kNamesFile);
  if (!text) return std::nullopt;
  std::string_view t = *text;
  auto line = [&](std::string_view& l) {
    size_t nl = t.find('\n');
    if (nl == std::string_view::npos) return false;
    l = t.substr(0, nl);
    t.remove_prefix(nl + 1);
    return true;
  };
  std::string_view l;
  auto key = writeJSON(viewKey(st, state), -1);
  if (!key || !line(l) || l != *key) return std::nullopt;
  // A section's names into out, or past them when out is null.
  auto names = [&](std::vector<std::string>* out) {
    std::string_view c;
    if (!line(c) || c.empty() || c.size() > 9 || c.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    size_t n = std::stoul(std::string(c));
    if (out) out->reserve(n);
    for (size_t i = 0; i < n; i++) {
      if (!line(c)) return false;
      if (out) out->emplace_back(c);
    }
    return true;
  };
  Names n;
  if (!line(l) || l != "main" || !names(want.main ? &n.Main : nullptr)) return std::nullopt;
  while (!t.empty()) {
    if (!line(l) || !l.starts_with("group ")) return std::nullopt;
    std::string_view name = l.substr(6);
    if (want.groups) n.Groups.emplace_back(name);
    std::vector<std::string>* entries = nullptr;
    if (!want.entriesOf.empty() && name == want.entriesOf && !n.Entries) entries = &n.Entries.emplace();
    if (!names(entries)) return std::nullopt;
  }
  return n;
}

}  // namespace zol::runtime
