// The core's memory limit from the machine's and the cgroup's memory, over
// made-up /proc and /sys trees, and the footprint of a process from /proc.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "core/internal.h"
#include "tempdir.h"

namespace zol::core {
namespace {

using zol::testing::TempDir;
namespace fs = std::filesystem;

// long long makes products such as 512 * MiB 64-bit, so sizes of several GiB do not overflow an
// int.
constexpr long long MiB = 1 << 20;

// Files by path under one root ("proc/meminfo" -> text).
using Tree = std::map<std::string, std::string>;

// Paths are relative to the temporary directory and parents are created on the way, so a case
// lists only the files it needs. A file left out is simply absent, which is how the cases with
// missing files are made.
void plant(const TempDir& t, const Tree& files) {
  for (const auto& [path, text] : files) {
    fs::create_directories(fs::path(t.file(path)).parent_path());
    t.put(path, text);
  }
}

// /proc/meminfo counts in units of 1024 bytes, so 512 MiB is written as 524288. The division drops
// anything below 1 KiB.
std::string memTotal(long long bytes) { return "MemTotal:       " + std::to_string(bytes / 1024) + " kB\nMemFree: 1 kB\n"; }

TEST(CoreMemLimit, FromTheMachineAndTheCgroup) {
  // A line reads hierarchy:controllers:path. In v1 the memory controller has its own line, here
  // with the path /svc/zol; the v2 line has number 0 and no controllers. The path is looked up
  // under sys/fs/cgroup/memory for v1, and under sys/fs/cgroup or its unified folder for v2.
  // Limits of parent groups count too: 400 MiB on /svc gives 200MiB.
  const std::string v1own = "12:memory:/svc/zol\n11:cpu,cpuacct:/svc\n0::/\n";
  const std::string v2own = "0::/system.slice/zol.service\n";
  struct Case {
    const char* name;
    Tree files;
    const char* user;   // GOMEMLIMIT of the client, or null
    std::string value;  // "" = none set
    std::string reason;  // a part of the reason
  };
  // The smallest of MemTotal and the cgroup limits is the usable memory. Above 1 GiB no limit is
  // set; up to and including 1 GiB the core gets half, rounded down to whole MiB and at least 48.
  // So 300.5 MiB gives 150.25, cut to 150MiB, and 64 MiB gives 32, raised to 48MiB. A cgroup limit
  // bigger than the machine, such as 1 GiB where MemTotal is 256 MiB, leaves MemTotal to decide. A
  // value from the user bypasses the calculation.
  const Case cases[] = {
      {"a big machine without cgroup limits", {{"proc/meminfo", memTotal(16ll << 30)}}, nullptr, "",
       "16.0 GiB usable (MemTotal), more than 1 GiB"},
      {"a 512 MiB router", {{"proc/meminfo", memTotal(512 * MiB)}}, nullptr, "256MiB",
       "half of the 512 MiB usable (MemTotal)"},
      {"exactly 1 GiB still gets a limit", {{"proc/meminfo", memTotal(1ll << 30)}}, nullptr, "512MiB", ""},
      {"just above 1 GiB gets none", {{"proc/meminfo", memTotal((1ll << 30) + 4096)}}, nullptr, "", ""},
      {"never below 48 MiB", {{"proc/meminfo", memTotal(64 * MiB)}}, nullptr, "48MiB", "at least 48 MiB"},
      {"an odd size rounds down to whole MiB", {{"proc/meminfo", memTotal(300 * MiB + 512 * 1024)}}, nullptr,
       "150MiB", ""},
      {"cgroup v1 limit below MemTotal",
       {{"proc/meminfo", memTotal(8ll << 30)},
        {"proc/self/cgroup", v1own},
        {"sys/fs/cgroup/memory/svc/zol/memory.limit_in_bytes", std::to_string(256 * MiB) + "\n"}},
       nullptr, "128MiB", "256 MiB usable (cgroup memory.limit_in_bytes)"},
      {"cgroup v1 without a limit",
       {{"proc/meminfo", memTotal(8ll << 30)},
        {"proc/self/cgroup", v1own},
        {"sys/fs/cgroup/memory/svc/zol/memory.limit_in_bytes", "9223372036854771712\n"}},
       nullptr, "", "(MemTotal)"},
      {"cgroup v1 limit of an ancestor",
       {{"proc/meminfo", memTotal(8ll << 30)},
        {"proc/self/cgroup", v1own},
        {"sys/fs/cgroup/memory/svc/zol/memory.limit_in_bytes", "9223372036854771712\n"},
        {"sys/fs/cgroup/memory/svc/memory.limit_in_bytes", std::to_string(400 * MiB) + "\n"}},
       nullptr, "200MiB", ""},
      {"cgroup v2 max means none",
       {{"proc/meminfo", memTotal(768 * MiB)},
        {"proc/self/cgroup", v2own},
        {"sys/fs/cgroup/system.slice/zol.service/memory.max", "max\n"}},
       nullptr, "384MiB", "(MemTotal)"},
      {"cgroup v2 limit",
       {{"proc/meminfo", memTotal(8ll << 30)},
        {"proc/self/cgroup", v2own},
        {"sys/fs/cgroup/system.slice/zol.service/memory.max", std::to_string(200 * MiB) + "\n"}},
       nullptr, "100MiB", "(cgroup memory.max)"},
      {"cgroup v2 beside v1 (unified)",
       {{"proc/meminfo", memTotal(8ll << 30)},
        {"proc/self/cgroup", "4:memory:/\n" + v2own},
        {"sys/fs/cgroup/unified/system.slice/memory.max", std::to_string(640 * MiB) + "\n"}},
       nullptr, "320MiB", ""},
      {"a cgroup that is bigger than the machine",
       {{"proc/meminfo", memTotal(256 * MiB)},
        {"proc/self/cgroup", v2own},
        {"sys/fs/cgroup/system.slice/zol.service/memory.max", std::to_string(1ll << 30) + "\n"}},
       nullptr, "128MiB", "(MemTotal)"},
      {"cgroup files missing", {{"proc/meminfo", memTotal(256 * MiB)}, {"proc/self/cgroup", v1own + v2own}}, nullptr,
       "128MiB", ""},
      {"nothing readable", {}, nullptr, "", "cannot be read"},
      {"garbage", {{"proc/meminfo", "MemTotal: lots\n"}, {"proc/self/cgroup", "x\n12:memory\n"}}, nullptr, "",
       "cannot be read"},
      {"only a cgroup limit",
       {{"proc/self/cgroup", v2own}, {"sys/fs/cgroup/system.slice/zol.service/memory.max", "104857600\n"}},
       nullptr, "50MiB", ""},
      {"the user's value on a small machine", {{"proc/meminfo", memTotal(128 * MiB)}}, "1GiB", "1GiB",
       "passed to the core unchanged"},
      {"the user's empty value is the user's too", {{"proc/meminfo", memTotal(128 * MiB)}}, "", "", "unchanged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t{"zol-mem"};
    plant(t, c.files);
    // Both roots point into the planted tree, so the memory of the machine running the test has no
    // influence.
    MemLimit m = CoreMemLimit(c.user, MemRoots{t.file("proc"), t.file("sys")});
    EXPECT_EQ(m.value, c.value);
    // Null and empty differ: an empty string still counts as set by the user, although value is
    // then "" as in the cases without a limit.
    EXPECT_EQ(m.user, c.user != nullptr);
    // An empty c.reason is found in any text, so those cases leave the wording unchecked.
    EXPECT_NE(m.reason.find(c.reason), std::string::npos) << m.reason;
  }
}

TEST(CoreMemLimit, ParseAndFootprint) {
  // A whole number with B, KiB, MiB, GiB, TiB or no unit is taken, with blanks around it allowed.
  // Decimal units, fractions, signs and words are refused. The last entry is well formed but
  // refused because 99999999999 times 2^40 does not fit in 64 bits.
  struct Case {
    const char* in;
    long long want;  // -1: refused
  } cases[] = {{"128MiB", 128 * MiB}, {"1GiB", 1ll << 30}, {"4096", 4096}, {"10KiB", 10240},
               {"2TiB", 2ll << 40},   {" 7B ", 7},         {"1.5GiB", -1},  {"128MB", -1},
               {"MiB", -1},           {"-1", -1},          {"off", -1},     {"99999999999TiB", -1}};
  for (const auto& c : cases) {
    auto v = ParseMemLimit(c.in);
    EXPECT_EQ(v ? *v : -1, c.want) << c.in;
  }

  TempDir t{"zol-mem"};
  // Entries in environ end with a NUL byte, so the strings are built with an explicit length;
  // without it they would stop at the first NUL and GOMEMLIMIT in 41 would be lost. Process 43 has
  // no status file, and 44 is not planted at all.
  plant(t, {{"proc/41/status", "Name:\tmihomo\nVmPeak:\t 90000 kB\nVmRSS:\t   42188 kB\n"},
            {"proc/41/environ", std::string("HOME=/root\0GOMEMLIMIT=128MiB\0PATH=/bin\0", 40)},
            {"proc/42/status", "Name:\tmihomo\nVmRSS:\t 1024 kB\n"},
            {"proc/42/environ", std::string("GOGC=50\0", 8)},
            {"proc/43/environ", std::string("GOMEMLIMIT=lots\0", 16)}});
  Footprint a = CoreFootprint(41, t.file("proc"));
  EXPECT_EQ(a.pid, 41);
  // VmRSS has to be taken, not the larger VmPeak on the line before it.
  EXPECT_EQ(a.rssBytes, 42188 * 1024);
  EXPECT_EQ(a.memLimitBytes, 128 * MiB);
  EXPECT_TRUE(a.limitKnown);
  // 42188 kB / 1024 is 41.199, shown with one decimal.
  EXPECT_EQ(MiBText(a.rssBytes), "41.2 MiB");
  Footprint b = CoreFootprint(42, t.file("proc"));
  // -1 alone is ambiguous. limitKnown separates an environment that was read and sets no limit, as
  // here, from one that gives no answer.
  EXPECT_EQ(b.memLimitBytes, -1);
  EXPECT_TRUE(b.limitKnown);  // none
  Footprint c = CoreFootprint(43, t.file("proc"));
  EXPECT_EQ(c.rssBytes, -1);
  EXPECT_FALSE(c.limitKnown);  // one the core cannot have understood either
  Footprint gone = CoreFootprint(44, t.file("proc"));
  EXPECT_EQ(gone.rssBytes, -1);
  // Without an environ file nothing can be said about a limit, unlike process 42, where its
  // absence is certain.
  EXPECT_FALSE(gone.limitKnown);
}

}  // namespace
}  // namespace zol::core
