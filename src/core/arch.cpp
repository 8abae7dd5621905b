// Which build of the core fits this processor, and whether the installed
// core is one: from what the kernel says of the machine (uname, cpuinfo),
// the core's ELF header and the build settings that Go writes into every
// binary. A wrong build fails at start with "Exec format error" (another
// architecture, byte order or word size) or "Illegal instruction" (floating
// point or vector instructions the processor lacks), which says nothing of
// the build to take instead.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "core/core.h"

namespace zol::core {

namespace {

// The value of the first "key : value" line of cpuinfo whose key is key.
std::string_view cpuinfoValue(std::string_view text, std::string_view key) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view k = line.substr(0, colon);
    while (!k.empty() && (k.back() == ' ' || k.back() == '\t')) k.remove_suffix(1);
    if (k == key) return line.substr(colon + 1);
  }
  return {};
}

// The words of that value.
std::set<std::string> cpuinfoWords(std::string_view text, std::string_view key) {
  std::set<std::string> words;
  std::string_view v = cpuinfoValue(text, key);
  size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) i++;
    size_t j = i;
    while (j < v.size() && v[j] != ' ' && v[j] != '\t') j++;
    if (j > i) words.emplace(v.substr(i, j - i));
    i = j;
  }
  return words;
}

// The value of a Go build setting ("build\tGOARM=7\n"), or "".
std::string goSetting(std::string_view info, std::string_view name) {
  std::string key = "\t" + std::string(name) + "=";
  size_t at = info.find(key);
  if (at == std::string_view::npos) return "";
  size_t from = at + key.size();
  size_t end = info.find_first_of("\n\r\t", from);
  return std::string(info.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
}

bool any(const std::set<std::string>& words, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (words.count(n)) return true;
  return false;
}

enum class Family { Other, X86, Arm, Mips, RiscV, Loong };

struct Elf {
  bool ok = false;
  bool is64 = false;
  bool big = false;
  unsigned machine = 0;
  uint32_t flags = 0;
};

uint64_t readUint(std::string_view b, size_t off, size_t n, bool big) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(b[off + (big ? i : n - 1 - i)]);
    v = (v << 8) | c;
  }
  return v;
}

Elf parseElf(std::string_view b) {
  Elf e;
  if (b.size() < 52 || b.substr(0, 4) != "\x7f" "ELF") return e;
  if ((b[4] != 1 && b[4] != 2) || (b[5] != 1 && b[5] != 2)) return e;
  e.is64 = b[4] == 2;
  e.big = b[5] == 2;
  if (e.is64 && b.size() < 64) return e;
  e.machine = unsigned(readUint(b, 18, 2, e.big));
  e.flags = uint32_t(readUint(b, e.is64 ? 48 : 36, 4, e.big));
  e.ok = true;
  return e;
}

constexpr unsigned EM_386 = 3, EM_MIPS = 8, EM_ARM = 40, EM_X86_64 = 62, EM_AARCH64 = 183, EM_RISCV = 243,
                   EM_LOONGARCH = 258;
constexpr uint32_t EF_ARM_ABI_FLOAT_HARD = 0x400;

std::string elfMachineName(unsigned m) {
  switch (m) {
    case EM_386: return "x86";
    case EM_X86_64: return "x86-64";
    case EM_ARM: return "ARM";
    case EM_AARCH64: return "ARM64";
    case EM_MIPS: return "MIPS";
    case EM_RISCV: return "RISC-V";
    case EM_LOONGARCH: return "LoongArch";
  }
  return sprintf("machine %u", m);
}

}  // namespace

CoreBuildFit FitCoreBuild(const MachineInfo& m, std::string_view elf, std::string_view buildInfo) {
  CoreBuildFit fit;
  const std::string& mach = m.machine;
  Family fam = Family::Other;
  bool cpu64 = false;
  // ARM: the architecture level, and which floating point unit there is.
  int armLevel = 0;
  bool vfp = false, vfp3 = false;
  // MIPS: whether there is a floating point unit.
  bool fpu = false;
  bool fpuKnown = true;  // cpuinfo said which (ARM and MIPS)
  std::set<std::string> x86flags;

  if (mach == "x86_64" || mach == "amd64") {
    fam = Family::X86;
    cpu64 = true;
    x86flags = cpuinfoWords(m.cpuinfo, "flags");
    fit.cpu = "x86-64";
    fit.want = "linux-amd64";
  } else if (mach.size() == 4 && mach[0] == 'i' && mach.substr(2) == "86") {
    fam = Family::X86;
    fit.cpu = "x86 (32-bit)";
    fit.want = "linux-386";
  } else if (mach == "aarch64" || mach == "arm64" || mach == "aarch64_be") {
    fam = Family::Arm;
    cpu64 = true;
    armLevel = 8;
    vfp = vfp3 = true;  // part of the architecture
    fit.cpu = "ARMv8 (64-bit)";
    fit.want = mach == "aarch64_be" ? "" : "linux-arm64";
  } else if (mach.starts_with("arm")) {
    fam = Family::Arm;
    if (mach.size() > 4 && mach[3] == 'v' && mach[4] >= '4' && mach[4] <= '9') armLevel = mach[4] - '0';
    if (!armLevel) {
      std::string_view a = trimSpace(cpuinfoValue(m.cpuinfo, "CPU architecture"));
      armLevel = !a.empty() && a[0] >= '4' && a[0] <= '9' ? a[0] - '0' : 5;
    }
    auto features = cpuinfoWords(m.cpuinfo, "Features");
    fpuKnown = !features.empty();
    vfp3 = any(features, {"vfpv3", "vfpv3d16", "vfpv4", "vfpd32"});
    vfp = vfp3 || features.count("vfp");
    int level = std::min(armLevel, 7);
    if (level >= 7 && vfp3) {
      fit.want = "linux-armv7";
    } else if (level >= 6 && vfp) {
      fit.want = "linux-armv6";
    } else {
      fit.want = "linux-armv5";
    }
    // Without the kernel's feature list the build without floating point
    // instructions is the one sure to run.
    fit.cpu = sprintf("ARMv%d %s", armLevel,
                      !fpuKnown ? "(VFP unknown)" : vfp3 ? "with VFP" : vfp ? "with VFPv2 only" : "without VFP");
  } else if (mach == "mips" || mach == "mips64") {
    fam = Family::Mips;
    cpu64 = mach == "mips64";
    // The kernel names an FPU in the model line ("MIPS 24Kc V7.4  FPU V0.0").
    std::string_view model = cpuinfoValue(m.cpuinfo, "cpu model");
    fpuKnown = !model.empty();
    fpu = model.find("FPU V") != std::string_view::npos;
    std::string endian = m.bigEndian ? "" : "le";
    fit.cpu = sprintf("MIPS%s %s-endian %s", cpu64 ? "64" : "", m.bigEndian ? "big" : "little",
                      !fpuKnown ? "(FPU unknown)" : fpu ? "with FPU" : "without FPU");
    fit.want = cpu64 ? "linux-mips64" + endian
                     : "linux-mips" + endian + (fpu ? "-hardfloat" : "-softfloat");
  } else if (mach == "riscv64") {
    fam = Family::RiscV;
    cpu64 = true;
    fit.cpu = "RISC-V 64-bit";
    fit.want = "linux-riscv64";
  } else if (mach == "loongarch64") {
    fam = Family::Loong;
    cpu64 = true;
    fit.cpu = "LoongArch 64-bit";
    fit.want = "linux-loong64";
  } else {
    fit.cpu = mach.empty() ? "an unknown processor" : mach;
  }

  if (elf.empty()) return fit;
  Elf e = parseElf(elf);
  if (!e.ok) {
    if (elf.starts_with("#!")) {
      fit.have = "a script";  // it may start anything; the -v check runs it
      return fit;
    }
    fit.have = "not an ELF executable";
    fit.runs = false;
    fit.why = "it is not a Linux executable";
    return fit;
  }
  std::string goarm = goSetting(buildInfo, "GOARM"), gomips = goSetting(buildInfo, "GOMIPS"),
              goamd64 = goSetting(buildInfo, "GOAMD64");
  fit.have = sprintf("%s %d-bit%s", elfMachineName(e.machine), e.is64 ? 64 : 32, e.big ? " big-endian" : "");
  if (!goarm.empty()) fit.have += ", GOARM=" + goarm;
  if (!gomips.empty()) fit.have += ", GOMIPS=" + gomips;
  if (!goamd64.empty()) fit.have += ", GOAMD64=" + goamd64;
  auto cannot = [&](std::string why) {
    fit.runs = false;
    fit.why = std::move(why);
    return fit;
  };

  // Architecture and word size: a 64-bit kernel also runs the 32-bit builds
  // of its family (x86-64 and ARM64 do), never the other way round.
  Family coreFam = e.machine == EM_386 || e.machine == EM_X86_64 ? Family::X86
                   : e.machine == EM_ARM || e.machine == EM_AARCH64 ? Family::Arm
                   : e.machine == EM_MIPS ? Family::Mips
                   : e.machine == EM_RISCV ? Family::RiscV
                   : e.machine == EM_LOONGARCH ? Family::Loong
                                               : Family::Other;
  if (fam == Family::Other) return fit;  // nothing known to compare with
  if (coreFam != fam) return cannot("built for " + elfMachineName(e.machine));
  if (e.is64 && !cpu64) return cannot("a 64-bit build on a 32-bit system");
  if (fam == Family::Mips || fam == Family::RiscV || fam == Family::Loong) {
    if (e.big != m.bigEndian)
      return cannot(sprintf("a %s-endian build on a %s-endian processor", e.big ? "big" : "little",
                            m.bigEndian ? "big" : "little"));
  }
  if (fam == Family::Arm && e.big) return cannot("a big-endian build");

  // Floating point and vector instructions.
  if (fam == Family::Arm && !e.is64 && fpuKnown) {
    bool softfloat = goarm.find("softfloat") != std::string::npos;
    int level = !goarm.empty() && goarm[0] >= '5' && goarm[0] <= '7' ? goarm[0] - '0' : 0;
    if (level > std::min(armLevel, 7)) return cannot(sprintf("built for ARMv%d (GOARM=%s)", level, goarm));
    if (!softfloat && level == 7 && !vfp3) return cannot(sprintf("built for ARMv7 with VFP (GOARM=%s)", goarm));
    if (!softfloat && level == 6 && !vfp) return cannot(sprintf("built for ARMv6 with VFP (GOARM=%s)", goarm));
    if (level == 0 && (e.flags & EF_ARM_ABI_FLOAT_HARD) && !vfp) return cannot("a hard-float build");
  }
  if (fam == Family::Mips && gomips == "hardfloat" && fpuKnown && !fpu)
    return cannot("built hard-float (GOMIPS=hardfloat) for a processor with an FPU; this one has none");
  if (fam == Family::X86 && e.machine == EM_X86_64 && !x86flags.empty()) {
    if (goamd64 >= "v3" && !any(x86flags, {"avx2"}))
      return cannot(sprintf("built for x86-64-%s (GOAMD64=%s), which needs AVX2", goamd64, goamd64));
    if (goamd64 == "v2" && !any(x86flags, {"sse4_2"}))
      return cannot("built for x86-64-v2 (GOAMD64=v2), which needs SSE4.2");
  }
  return fit;
}

void ReadCoreBuild(const std::string& path, std::string& elf, std::string& buildInfo) {
  elf.clear();
  buildInfo.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  auto readAt = [fd](uint64_t off, size_t n) {
    std::string b(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd, b.data() + got, n - got, off_t(off + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += size_t(r);
    }
    b.resize(got);
    return b;
  };
  elf = readAt(0, 64);
  Elf e = parseElf(elf);
  if (e.ok) {
    // The section headers, their names, then ".go.buildinfo". Every offset
    // and size comes from the file and is checked before it is used.
    uint64_t shoff = e.is64 ? readUint(elf, 40, 8, e.big) : readUint(elf, 32, 4, e.big);
    size_t shentsize = size_t(readUint(elf, e.is64 ? 58 : 46, 2, e.big));
    size_t shnum = size_t(readUint(elf, e.is64 ? 60 : 48, 2, e.big));
    size_t shstrndx = size_t(readUint(elf, e.is64 ? 62 : 50, 2, e.big));
    size_t want = e.is64 ? 64 : 40;
    if (shoff && shentsize >= want && shnum && shnum <= 4096 && shstrndx < shnum) {
      std::string table = readAt(shoff, shentsize * shnum);
      if (table.size() == shentsize * shnum) {
        auto field = [&](size_t i, size_t off32, size_t off64) {
          size_t at = i * shentsize + (e.is64 ? off64 : off32);
          return readUint(table, at, e.is64 ? 8 : 4, e.big);
        };
        auto nameOff = [&](size_t i) { return readUint(table, i * shentsize, 4, e.big); };
        uint64_t strOff = field(shstrndx, 16, 24), strSize = field(shstrndx, 20, 32);
        if (strSize <= (1u << 20)) {
          std::string names = readAt(strOff, size_t(strSize));
          for (size_t i = 0; i < shnum; i++) {
            uint64_t n = nameOff(i);
            if (n >= names.size() || std::strcmp(names.c_str() + n, ".go.buildinfo") != 0) continue;
            uint64_t off = field(i, 16, 24), size = field(i, 20, 32);
            buildInfo = readAt(off, size_t(std::min<uint64_t>(size, 64 * 1024)));
            break;
          }
        }
      }
    }
  }
  ::close(fd);
}

}  // namespace zol::core
