// The usage text, made from the command records and the global flags. The
// records' texts use the default brand words; one replacer gives them the
// brand of this build.
#include <string>
#include <vector>

#include "brand/brand.h"
#include "cmd/command.h"

namespace zol::cmd {
namespace {

constexpr size_t kSynCol = 11;
constexpr size_t kFlagCol = 19;

std::string padTo(std::string s, size_t col) {
  if (s.size() < col) s.append(col - s.size(), ' ');
  return s;
}

// The lines of one command: its word on the first line (and again on the
// first line of an entry marked so), synopsis from column kSynCol.
std::string renderCommand(const Command& c) {
  std::string out;
  bool first = true;
  auto lead = [&](size_t width) {
    // A word too long for the column keeps one space before the synopsis.
    std::string l = first ? padTo("  " + std::string(c.word) + " ", width) : std::string(width, ' ');
    first = false;
    return l;
  };
  for (const UsageEntry& e : c.usage) {
    if (e.again) first = true;
    if (e.synopsis.empty()) {
      // No synopsis: the description starts on the command's line.
      for (auto d : e.description) out += lead(e.descCol) + std::string(d) + "\n";
      continue;
    }
    size_t d = 0;
    for (size_t i = 0; i < e.synopsis.size(); i++) {
      std::string l = lead(kSynCol) + std::string(e.synopsis[i]);
      bool last = i + 1 == e.synopsis.size();
      if (last && d < e.description.size() && l.size() < e.descCol) {
        l = padTo(l, e.descCol) + std::string(e.description[d++]);
      }
      out += l + "\n";
    }
    for (; d < e.description.size(); d++) out += std::string(UsageEntry{}.descCol, ' ') + std::string(e.description[d]) + "\n";
  }
  return out;
}

std::string usageTemplate() {
  std::string t;
  t += "zol-cli - Z-OL command-line client (Linux desktop / OpenWrt)\n\n";
  t += "Usage: zol-cli [global flags] <command> [command flags]\n\n";
  t += "Commands:\n";
  for (const Command& c : Commands()) t += renderCommand(c);
  t += "\n";
  t += "Global flags:\n";
  for (const GlobalFlag& f : GlobalFlags()) {
    if (f.usageHelp.empty()) continue;
    std::string flag = "  --" + std::string(f.name);
    if (!f.usageArg.empty()) flag += " " + std::string(f.usageArg);
    t += padTo(flag, kFlagCol) + std::string(f.usageHelp) + "\n";
  }
  t += "\n";
  t += "DNS flags (up / daemon; persisted like --mode): --dns-mode auto (keep subscription DNS) | custom\n";
  t += "  (--dns-server IP|IP:port|tls://\u2026|https://\u2026, repeatable) | dnsmasq (upstream = 127.0.0.1:53);\n";
  t += "  --no-dns-hijack keeps TUN from hijacking LAN DNS. The core DNS listener is always 127.0.0.1:1053.\n";
  t += "\n";
  t += "Environment: ZOL_API_BASE, ZOL_SEG_PASSPORT, ZOL_SEG_USER, ZOL_UPDATE_URL (version manifest)\n";
  t += "\n";
  t += "Exit codes:  0 ok, 1 error, 2 not logged in, 3 login needs a verification code (login --code)\n";
  return t;
}

// One left-to-right pass; at each position the first matching pair wins.
std::string replaceBrand(const std::string& in) {
  const std::pair<std::string, std::string> pairs[] = {
      {"zol-cli", std::string(brand::CLIName)},
      {"/etc/zol", "/etc/" + std::string(brand::ShortName)},
      {"~/.config/zol", "~/.config/" + std::string(brand::ShortName)},
      {"ZOL_", std::string(brand::EnvPrefix) + "_"},
      {"Z-OL", std::string(brand::DisplayName)},
  };
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    bool hit = false;
    for (const auto& [from, to] : pairs) {
      if (in.compare(i, from.size(), from) == 0) {
        out += to;
        i += from.size();
        hit = true;
        break;
      }
    }
    if (!hit) out += in[i++];
  }
  return out;
}

}  // namespace

std::string UsageText() { return replaceBrand(usageTemplate()); }

}  // namespace zol::cmd
