// Which core build fits a processor, and whether an installed core can run
// on it: a table of machines (as uname and cpuinfo show them) and cores (as
// their ELF header and Go build settings show them).
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <bit>
#include <cstdint>
#include <fstream>

#include "base/file.h"
#include "core/core.h"
#include "tempdir.h"

namespace zol::core {
namespace {

// An ELF header: class, byte order, machine and flags; the rest zero.
std::string elfHeader(bool is64, bool big, unsigned machine, uint32_t flags = 0) {
  std::string h(64, '\0');
  h[0] = '\x7f', h[1] = 'E', h[2] = 'L', h[3] = 'F';
  // Class 2 is 64-bit and byte order 2 is big-endian. A reader needs both to know the width and
  // order of the later fields.
  h[4] = is64 ? 2 : 1;
  h[5] = big ? 2 : 1;
  h[6] = 1;
  // Writes the n low bytes of v at off in the header's own byte order: machine 8 in two bytes
  // becomes 00 08 when big is set and 08 00 otherwise.
  auto put = [&](size_t off, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; i++) h[off + (big ? n - 1 - i : i)] = char((v >> (8 * i)) & 0xff);
  };
  put(16, 2, 2);  // ET_EXEC
  put(18, machine, 2);
  // e_flags comes after three address-sized fields, which take 8 bytes each in a 64-bit header and
  // 4 in a 32-bit one; hence 48 against 36.
  put(is64 ? 48 : 36, flags, 4);
  return h;
}
std::string buildInfo(const std::string& settings) { return "\xff Go buildinf:\x08\x02 path x\nbuild\t" + settings + "\n"; }

// The Features line separates the ARM processors: this one has vfpv3 and vfpv4, kArmNoVfp has no
// vfp word at all, and kArmV6 has plain vfp without vfpv3, which the table expects as "VFPv2
// only".
const char* kArmVfp =
    "processor\t: 0\nmodel name\t: ARMv7 Processor rev 5 (v7l)\nBogoMIPS\t: 48.00\n"
    "Features\t: half thumb fastmult vfp edsp neon vfpv3 tls vfpv4 idiva idivt vfpd32 lpae evtstrm\n"
    "CPU implementer\t: 0x41\nCPU architecture: 7\n";
// A Broadcom Northstar (RT-AC68U and its kin): Cortex-A9 without a floating point unit.
const char* kArmNoVfp =
    "Processor\t: ARMv7 Processor rev 0 (v7l)\nprocessor\t: 0\nBogoMIPS\t: 1594.16\n\n"
    "Features\t: swp half thumb fastmult edsp\nCPU implementer\t: 0x41\nCPU architecture: 7\n";
// The architecture line says 7 even on this ARMv6 processor, so the version can't be taken from
// it; the table passes armv6l as the uname machine and expects linux-armv6.
const char* kArmV6 = "processor\t: 0\nmodel name\t: ARMv6-compatible processor rev 7 (v6l)\n"
                     "Features\t: half thumb fastmult vfp edsp java tls\nCPU architecture: 7\n";
const char* kArm64 = "processor\t: 0\nBogoMIPS\t: 108.00\nFeatures\t: fp asimd evtstrm aes pmull sha1 sha2 crc32 cpuid\n"
                     "CPU architecture: 8\n";
// The flags stop short of avx2, so a GOAMD64=v3 core is refused on this one and accepted on
// kX86Avx2.
const char* kX86 = "processor\t: 0\nmodel name\t: Intel(R) Atom(TM) CPU D525 @ 1.80GHz\n"
                   "flags\t\t: fpu vme de pse tsc msr pae mce cx8 apic sep mtrr pge mca cmov sse sse2 ssse3 cx16\n";
const char* kX86Avx2 = "processor\t: 0\nflags\t\t: fpu sse sse2 ssse3 cx16 sse4_1 sse4_2 popcnt avx avx2 bmi1 bmi2 fma movbe\n";
// MediaTek MT7621 (little-endian, no FPU) and Qualcomm QCA9558 (big-endian, no FPU).
const char* kMt7621 = "system type\t\t: MediaTek MT7621 ver:1 eco:3\nmachine\t\t\t: Xiaomi Mi Router 4A\n"
                      "processor\t\t: 0\ncpu model\t\t: MIPS 1004Kc V2.15\nBogoMIPS\t\t: 586.13\n";
// Neither this text nor kMt7621 states the byte order, and uname says mips for both; the table
// therefore passes it as the third member of MachineInfo.
const char* kQca9558 = "system type\t\t: Qualcomm Atheros QCA9558 ver 1 rev 0\nprocessor\t\t: 0\n"
                       "cpu model\t\t: MIPS 74Kc V5.0\nisa\t\t\t: mips1 mips2 mips32r1 mips32r2\n";
// The cpu model line ends in an FPU version where there is an FPU. The same line without it means
// no FPU, while an empty cpuinfo leaves the question open.
const char* kMipsFpu = "system type\t\t: Broadcom BMIPS5000\nprocessor\t\t: 0\ncpu model\t\t: MIPS 24Kf V7.4  FPU V0.0\n";

constexpr unsigned X86 = 3, MIPS = 8, ARM = 40, X86_64 = 62, ARM64 = 183;

TEST(CoreBuild, FitsTheProcessor) {
  struct Case {
    const char* name;
    MachineInfo m;
    // An empty elf means no core is installed: the row then tests only the choice of build.
    std::string elf, info;
    // want is the build that suits the processor and does not depend on the installed core; it is
    // empty for a processor with no build.
    std::string cpu, want;
    bool runs;
    std::string why;  // a part of it
  };
  // Example: GOARM=7 on kArmNoVfp gives want linux-armv5 and runs false, while GOARM=7,softfloat
  // on the same machine runs. A 32-bit core may run on a 64-bit kernel (ARM on aarch64, 386 on
  // x86_64), but arm64 on armv7l may not. The hard-float C row has no Go settings, and its flags
  // differ from 0x5000002 only in bit 0x400. The cut-off header keeps its machine field at bytes
  // 18 and 19 and is still refused.
  const Case cases[] = {
      // The build for each processor, no core installed.
      {"armv7 with VFP", {"armv7l", kArmVfp}, "", "", "ARMv7 with VFP", "linux-armv7", true, ""},
      {"armv7 without VFP", {"armv7l", kArmNoVfp}, "", "", "ARMv7 without VFP", "linux-armv5", true, ""},
      {"armv6 with VFPv2", {"armv6l", kArmV6}, "", "", "ARMv6 with VFPv2 only", "linux-armv6", true, ""},
      {"aarch64", {"aarch64", kArm64}, "", "", "ARMv8 (64-bit)", "linux-arm64", true, ""},
      {"x86_64", {"x86_64", kX86}, "", "", "x86-64", "linux-amd64", true, ""},
      {"i686", {"i686", ""}, "", "", "x86 (32-bit)", "linux-386", true, ""},
      {"mips little-endian without FPU", {"mips", kMt7621, false}, "", "", "MIPS little-endian without FPU",
       "linux-mipsle-softfloat", true, ""},
      {"mips big-endian without FPU", {"mips", kQca9558, true}, "", "", "MIPS big-endian without FPU",
       "linux-mips-softfloat", true, ""},
      {"mips big-endian with FPU", {"mips", kMipsFpu, true}, "", "", "MIPS big-endian with FPU",
       "linux-mips-hardfloat", true, ""},
      // Without cpuinfo the build sure to run, and no verdict on floating point.
      {"armv7 without cpuinfo", {"armv7l", ""}, elfHeader(false, false, ARM), buildInfo("GOARM=7"),
       "ARMv7 (VFP unknown)", "linux-armv5", true, ""},
      {"mips without cpuinfo", {"mips", "", false}, elfHeader(false, false, MIPS), buildInfo("GOMIPS=hardfloat"),
       "MIPS little-endian (FPU unknown)", "linux-mipsle-softfloat", true, ""},
      {"an unknown processor", {"sparc64", ""}, elfHeader(true, true, 43), "", "sparc64", "", true, ""},

      // Installed cores against the processor.
      {"GOARM=7 without VFP", {"armv7l", kArmNoVfp}, elfHeader(false, false, ARM, 0x5000002),
       buildInfo("GOARM=7"), "ARMv7 without VFP", "linux-armv5", false, "built for ARMv7 with VFP (GOARM=7)"},
      {"GOARM=5 without VFP", {"armv7l", kArmNoVfp}, elfHeader(false, false, ARM, 0x5000002),
       buildInfo("GOARM=5"), "ARMv7 without VFP", "linux-armv5", true, ""},
      {"GOARM=7,softfloat without VFP", {"armv7l", kArmNoVfp}, elfHeader(false, false, ARM, 0x5000002),
       buildInfo("GOARM=7,softfloat"), "ARMv7 without VFP", "linux-armv5", true, ""},
      {"GOARM=7 with VFP", {"armv7l", kArmVfp}, elfHeader(false, false, ARM, 0x5000002), buildInfo("GOARM=7"),
       "ARMv7 with VFP", "linux-armv7", true, ""},
      {"GOARM=7 on ARMv6", {"armv6l", kArmV6}, elfHeader(false, false, ARM), buildInfo("GOARM=7"),
       "ARMv6 with VFPv2 only", "linux-armv6", false, "built for ARMv7 (GOARM=7)"},
      {"a hard-float C build without VFP", {"armv7l", kArmNoVfp}, elfHeader(false, false, ARM, 0x5000402), "",
       "ARMv7 without VFP", "linux-armv5", false, "a hard-float build"},
      {"arm64 core on a 32-bit ARM kernel", {"armv7l", kArmVfp}, elfHeader(true, false, ARM64), "",
       "ARMv7 with VFP", "linux-armv7", false, "a 64-bit build on a 32-bit system"},
      {"32-bit ARM core on aarch64", {"aarch64", kArm64}, elfHeader(false, false, ARM), buildInfo("GOARM=7"),
       "ARMv8 (64-bit)", "linux-arm64", true, ""},
      {"x86-64 core on aarch64", {"aarch64", kArm64}, elfHeader(true, false, X86_64), "", "ARMv8 (64-bit)",
       "linux-arm64", false, "built for x86-64"},
      {"386 core on x86_64", {"x86_64", kX86}, elfHeader(false, false, X86), "", "x86-64", "linux-amd64", true, ""},
      {"GOAMD64=v3 without AVX2", {"x86_64", kX86}, elfHeader(true, false, X86_64), buildInfo("GOAMD64=v3"),
       "x86-64", "linux-amd64", false, "needs AVX2"},
      {"GOAMD64=v3 with AVX2", {"x86_64", kX86Avx2}, elfHeader(true, false, X86_64), buildInfo("GOAMD64=v3"),
       "x86-64", "linux-amd64", true, ""},
      {"big-endian mips core on mipsel", {"mips", kMt7621, false}, elfHeader(false, true, MIPS),
       buildInfo("GOMIPS=softfloat"), "MIPS little-endian without FPU", "linux-mipsle-softfloat", false,
       "a big-endian build on a little-endian processor"},
      {"little-endian mips core on big-endian mips", {"mips", kQca9558, true}, elfHeader(false, false, MIPS), "",
       "MIPS big-endian without FPU", "linux-mips-softfloat", false, "a little-endian build on a big-endian"},
      {"mipsle softfloat core on mipsel", {"mips", kMt7621, false}, elfHeader(false, false, MIPS),
       buildInfo("GOMIPS=softfloat"), "MIPS little-endian without FPU", "linux-mipsle-softfloat", true, ""},
      {"mipsle hardfloat core without FPU", {"mips", kMt7621, false}, elfHeader(false, false, MIPS),
       buildInfo("GOMIPS=hardfloat"), "MIPS little-endian without FPU", "linux-mipsle-softfloat", false,
       "GOMIPS=hardfloat"},
      {"a script in the core's place", {"armv7l", kArmVfp}, "#!/bin/sh\nexec /opt/bin/mihomo \"$@\"\n", "",
       "ARMv7 with VFP", "linux-armv7", true, ""},
      {"a file that is no executable", {"armv7l", kArmVfp}, "<html>404 Not Found</html>", "", "ARMv7 with VFP",
       "linux-armv7", false, "not a Linux executable"},
      {"a cut-off ELF header", {"armv7l", kArmVfp}, elfHeader(false, false, ARM).substr(0, 20), "",
       "ARMv7 with VFP", "linux-armv7", false, "not a Linux executable"},
  };
  for (const auto& tc : cases) {
    CoreBuildFit f = FitCoreBuild(tc.m, tc.elf, tc.info);
    EXPECT_EQ(f.cpu, tc.cpu) << tc.name;
    EXPECT_EQ(f.want, tc.want) << tc.name;
    EXPECT_EQ(f.runs, tc.runs) << tc.name << ": " << f.why;
    // An empty why is found at position 0 of every text, so rows that run say nothing about the
    // reason.
    EXPECT_NE(f.why.find(tc.why), std::string::npos) << tc.name << ": " << f.why;
    // have describes the installed core, so it must be empty exactly when no file was given; the
    // script and the HTML page still get a description.
    EXPECT_EQ(f.have.empty(), tc.elf.empty()) << tc.name;
  }
}

// A 64-bit little-endian ELF file with the sections null, .shstrtab and
// .go.buildinfo, read back as the check reads an installed core.
TEST(CoreBuild, ReadsTheBuildSettingsOfAFile) {
  zol::testing::TempDir t;
  // The length is given because the literal starts with a zero byte. Names start at 1 (.shstrtab)
  // and at 1 + 9 + 1 = 11 (.go.buildinfo); 13 more characters and a final zero make 25.
  std::string strtab = std::string("\0.shstrtab\0.go.buildinfo\0", 25);
  std::string info = buildInfo("GOARCH=arm64");
  std::string file = elfHeader(true, false, ARM64);
  auto put = [&](std::string& s, size_t off, uint64_t v, size_t n) {
    if (s.size() < off + n) s.resize(off + n, '\0');
    for (size_t i = 0; i < n; i++) s[off + i] = char((v >> (8 * i)) & 0xff);
  };
  // The offsets must be taken before the file grows: the names lie at 64, the build info at 64 +
  // 25 = 89 and the section headers at 89 + 43 = 132.
  size_t strOff = file.size(), infoOff = strOff + strtab.size(), shoff = infoOff + info.size();
  file += strtab + info;
  put(file, 40, shoff, 8);  // e_shoff
  put(file, 58, 64, 2);     // e_shentsize
  put(file, 60, 3, 2);      // e_shnum
  put(file, 62, 1, 2);      // e_shstrndx
  std::string sh(3 * 64, '\0');
  // In each 64-byte header the name offset is at 0, the file offset at 24 and the size at 32. The
  // section type stays zero, so .go.buildinfo has to be found by its name.
  put(sh, 64 + 0, 1, 4), put(sh, 64 + 24, strOff, 8), put(sh, 64 + 32, strtab.size(), 8);
  put(sh, 128 + 0, 11, 4), put(sh, 128 + 24, infoOff, 8), put(sh, 128 + 32, info.size(), 8);
  file += sh;
  std::string path = t.put("mihomo", file, 0755);
  std::string elf, got;
  ReadCoreBuild(path, elf, got);
  EXPECT_EQ(elf, file.substr(0, 64));
  EXPECT_EQ(got, info);
  // Offsets past the end, and a file that is not there: nothing, no crash.
  put(file, 40, uint64_t(1) << 40, 8);
  // elf and got still hold the first file's data, so the checks also show that a call clears what
  // it can't fill.
  ReadCoreBuild(t.put("bad", file, 0755), elf, got);
  EXPECT_EQ(elf.size(), 64u);
  EXPECT_TRUE(got.empty());
  ReadCoreBuild(t.file("missing"), elf, got);
  EXPECT_TRUE(elf.empty() && got.empty());
}

// This machine and the test's own executable: a native build fits.
TEST(CoreBuild, ThisMachineRunsItsOwnBuild) {
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  std::string cpuinfo;
  readWholeFile("/proc/cpuinfo", cpuinfo);
  std::string elf, info;
  ReadCoreBuild("/proc/self/exe", elf, info);
  // Asserted, as an empty elf would count as no core installed and pass the runs check without
  // testing anything.
  ASSERT_EQ(elf.size(), 64u);
  CoreBuildFit f = FitCoreBuild({u.machine, cpuinfo, std::endian::native == std::endian::big}, elf, info);
  EXPECT_TRUE(f.runs) << f.cpu << " / " << f.have << ": " << f.why;
  EXPECT_FALSE(f.have.empty());
}

}  // namespace
}  // namespace zol::core
