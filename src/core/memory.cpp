// The core's memory: the soft limit it is started with on small machines
// (a Go program grows until the kernel's OOM killer ends it, and with it the
// LAN's internet), and what a running core holds.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>

#include "base/file.h"
#include "base/strings.h"
#include "core/internal.h"

namespace zol::core {

namespace {

constexpr uint64_t kMiB = uint64_t(1) << 20;
constexpr uint64_t kGiB = uint64_t(1) << 30;
// The floor takes over below 96 MiB usable, where half would be less: a 64 MiB machine gets 48
// MiB, not 32.
constexpr uint64_t kFloorMiB = 48;

// The whole view has to be decimal digits that fit 64 bits, so "max", "", "-1", "12 " and an
// overflowing number all give nullopt. Callers trim the text first.
std::optional<uint64_t> parseU64(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The value of a "Key:   N kB" line of a /proc status table, in bytes.
std::optional<uint64_t> kBField(std::string_view table, std::string_view key) {
  for (std::string_view line : splitString(table, "\n")) {
    // Requiring the colon right after the key stops a longer key with the same beginning from
    // matching, and the size test keeps that index in range.
    if (!hasPrefix(line, key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    auto f = splitFields(line.substr(key.size() + 1));
    if (f.size() != 2 || f[1] != "kB") return std::nullopt;
    auto v = parseU64(f[0]);
    // The shift turns kB into bytes (2048 kB becomes 2097152). A value whose top ten bits are in
    // use would lose them, so it is refused.
    if (!v || *v > (UINT64_MAX >> 10)) return std::nullopt;
    return *v << 10;
  }
  return std::nullopt;
}

std::string mibText(uint64_t bytes) {
  if (bytes % kMiB == 0) return sprintf("%d MiB", (long long)(bytes / kMiB));
  return sprintf("%.1f MiB", double(bytes) / double(kMiB));
}

std::string sizeText(uint64_t bytes) {
  if (bytes >= kGiB) return sprintf("%.1f GiB", double(bytes) / double(kGiB));
  return mibText(bytes);
}

// The smallest limit in file of dir and of its ancestors up to the
// hierarchy's root; "max" and missing files mean none.
std::optional<uint64_t> hierarchyLimit(const std::string& mount, std::string_view path, const char* file) {
  std::optional<uint64_t> best;
  std::string p(path);
  // For /a/b this reads the file in /a/b, /a and the root of the mount, because a smaller limit on
  // an ancestor also binds the group below it.
  while (true) {
    std::string dir = mount + (p == "/" ? std::string() : p);
    std::string text;
    if (readWholeFile(dir + "/" + file, text)) {
      auto v = parseU64(trimSpace(text));
      if (v && (!best || *v < *best)) best = v;
    }
    // Tested after the read, so the root's own file is looked at before the walk ends.
    if (p.empty() || p == "/") break;
    auto slash = p.rfind('/');
    p = slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash);
  }
  return best;
}

}  // namespace

// Starts from MemTotal and lets cgroup limits only lower it. A source that cannot be read is
// passed over, and bytes left at 0 tells CoreMemLimit that nothing was found.
Usable usableMemory(const MemRoots& roots) {
  Usable u;
  std::string meminfo;
  if (readWholeFile(roots.proc + "/meminfo", meminfo)) {
    if (auto t = kBField(meminfo, "MemTotal"); t && *t > 0) {
      u.bytes = *t;
      u.source = "MemTotal";
    }
  }
  std::string cgroups;
  if (!readWholeFile(roots.proc + "/self/cgroup", cgroups)) return u;
  const std::string base = roots.sys + "/fs/cgroup";
  for (std::string_view line : splitString(cgroups, "\n")) {
    // "ID:CONTROLLERS:PATH"; the path may itself hold colons.
    auto c1 = line.find(':');
    if (c1 == std::string_view::npos) continue;
    auto c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    // "0::/a/b" splits into id "0", no controllers and path "/a/b", which is the v2 form tested
    // below.
    std::string_view id = line.substr(0, c1), controllers = line.substr(c1 + 1, c2 - c1 - 1);
    std::string_view path = line.substr(c2 + 1);
    if (path.empty() || path[0] != '/') continue;
    std::optional<uint64_t> limit;
    const char* what = nullptr;
    if (id == "0" && controllers.empty()) {
      // cgroup v2: mounted on /sys/fs/cgroup, or beside v1 on .../unified.
      for (const char* mount : {"", "/unified"}) {
        auto v = hierarchyLimit(base + mount, path, "memory.max");
        if (v && (!limit || *v < *limit)) limit = v;
      }
      what = "cgroup memory.max";
    } else {
      bool memory = false;
      // Whole names are compared, so "cpu,memory" matches but a controller that merely contains
      // the word does not.
      for (std::string_view c : splitString(controllers, ",")) memory = memory || c == "memory";
      if (!memory) continue;
      limit = hierarchyLimit(base + "/memory", path, "memory.limit_in_bytes");
      what = "cgroup memory.limit_in_bytes";
    }
    // A limit above MemTotal changes nothing, which also disposes of the huge number cgroup v1
    // reports for an unlimited group. Without MemTotal the first nonzero limit is taken as it is.
    if (limit && *limit > 0 && (u.bytes == 0 || *limit < u.bytes)) {
      u.bytes = *limit;
      u.source = what;
    }
  }
  return u;
}

// A non-null user wins even when it is an empty string, and no memory is read then. An empty value
// with user unset means the core should get no limit.
MemLimit CoreMemLimit(const char* user, const MemRoots& roots) {
  MemLimit m;
  if (user) {
    m.value = user;
    m.user = true;
    m.reason = "set in the environment; passed to the core unchanged";
    return m;
  }
  Usable u = usableMemory(roots);
  if (u.bytes == 0) {
    m.reason = "the usable memory cannot be read";
    return m;
  }
  if (u.bytes > kGiB) {
    m.reason = sprintf("%s usable (%s), more than 1 GiB", sizeText(u.bytes), u.source);
    return m;
  }
  // Exactly 1 GiB still gets here and yields 512; 300 MiB yields 150, and 80 MiB yields 48 because
  // half is only 40. Fractions of a MiB are dropped.
  uint64_t mib = std::max<uint64_t>(u.bytes / 2 / kMiB, kFloorMiB);
  m.value = sprintf("%dMiB", (long long)mib);
  m.reason = sprintf("half of the %s usable (%s), at least %d MiB", sizeText(u.bytes), u.source, (int)kFloorMiB);
  return m;
}

std::optional<int64_t> ParseMemLimit(std::string_view s) {
  s = trimSpace(s);
  static const struct {
    std::string_view unit;
    // "B" has to stay last: every other unit ends in it too, and matching it first would leave
    // "64Mi", which does not parse.
    int shift;
  } units[] = {{"TiB", 40}, {"GiB", 30}, {"MiB", 20}, {"KiB", 10}, {"B", 0}};
  int shift = 0;
  for (const auto& u : units) {
    if (s.size() > u.unit.size() && s.ends_with(u.unit)) {
      s.remove_suffix(u.unit.size());
      shift = u.shift;
      break;
    }
  }
  auto v = parseU64(s);
  // The bound is checked before shifting so that the result fits int64_t: 8388607TiB is the
  // largest TiB value accepted. A number without a unit counts as bytes.
  if (!v || *v > (uint64_t(INT64_MAX) >> shift)) return std::nullopt;
  return int64_t(*v << shift);
}

Footprint CoreFootprint(pid_t pid, const std::string& procRoot) {
  Footprint f;
  f.pid = pid;
  std::string status;
  if (readWholeFile(sprintf("%s/%d/status", procRoot, pid), status)) {
    if (auto rss = kBField(status, "VmRSS")) f.rssBytes = int64_t(*rss);
  }
  std::string env;
  if (!readWholeFile(sprintf("%s/%d/environ", procRoot, pid), env)) return f;
  f.limitKnown = true;
  // Entries in environ end in NUL. The explicit length is needed because a view made from "\0"
  // alone would be empty.
  for (std::string_view var : splitString(env, std::string_view("\0", 1))) {
    if (!hasPrefix(var, "GOMEMLIMIT=")) continue;
    std::string_view v = var.substr(11);
    // "off" leaves limitKnown true with no limit stored, while a value that does not parse clears
    // limitKnown. The first GOMEMLIMIT entry decides.
    if (trimSpace(v) == "off") break;
    if (auto b = ParseMemLimit(v)) f.memLimitBytes = *b;
    else f.limitKnown = false;
    break;
  }
  return f;
}

std::string MiBText(int64_t bytes) { return sprintf("%.1f MiB", double(bytes) / double(kMiB)); }

}  // namespace zol::core
