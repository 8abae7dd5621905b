// The usage text. Written with the default brand words and passed through a
// replacer for the brand of this build.
#include <string>
#include <vector>

#include "app.h"
#include "brand/brand.h"

namespace zol {
namespace {

// The longest command words have seven letters, so "  version" fills 9 of these 11 characters and
// two spaces follow. A word of nine letters or more would touch its synopsis.
constexpr size_t kSynCol = 11;
// Leaves 36 characters for a synopsis that shares its line with a description, the last of them at
// least one space.
constexpr size_t kDescCol = 47;

// One form of a command: its synopsis lines and the description lines that go with them. Either
// list may be empty. An empty synopsis puts the description on the command's own line; an empty
// description leaves the synopsis standing alone.
struct Sub {
  std::vector<std::string> syn;
  std::vector<std::string> desc;
  size_t descCol = kDescCol;
};
// A command word with its forms. The word is printed once per block, so a command that should show
// its word again, like "node", gets a second block.
struct Block {
  std::string word;
  std::vector<Sub> subs;
};

// Counts bytes, not screen columns, so padded text should stay ASCII to line up. Text that already
// reaches col comes back unchanged, with no space added.
std::string padTo(std::string s, size_t col) {
  if (s.size() < col) s.append(col - s.size(), ' ');
  return s;
}

std::string renderBlock(const Block& b) {
  std::string out;
  bool first = true;
  // Yields the command word on the first call in a block and blanks afterwards, so it must be
  // called exactly once per synopsis line, in output order.
  auto lead = [&]() {
    std::string l = first ? padTo("  " + b.word, kSynCol) : std::string(kSynCol, ' ');
    first = false;
    return l;
  };
  for (const Sub& s : b.subs) {
    if (s.syn.empty()) {
      // No synopsis: the description starts on the command's line.
      for (size_t i = 0; i < s.desc.size(); i++) {
        std::string l = i == 0 ? padTo("  " + b.word, s.descCol) : std::string(s.descCol, ' ');
        // This branch does not use lead(), so it clears the flag itself; otherwise a later form in
        // the block would print the word again.
        first = false;
        out += l + s.desc[i] + "\n";
      }
      continue;
    }
    // Counts the description lines already placed, so the loop after the synopsis continues where
    // the shared line stopped.
    size_t d = 0;
    for (size_t i = 0; i < s.syn.size(); i++) {
      std::string l = lead() + s.syn[i];
      bool last = i + 1 == s.syn.size();
      // Only the last synopsis line can share its row, and only if a space still fits. The first
      // login form ends at 11 + 30 = 41, below 47, and is joined; the second ends at 11 + 45 = 56,
      // so its description starts on the next row.
      if (last && d < s.desc.size() && l.size() < s.descCol) {
        l = padTo(l, s.descCol) + s.desc[d++];
      }
      out += l + "\n";
    }
    for (; d < s.desc.size(); d++) out += std::string(kDescCol, ' ') + s.desc[d] + "\n";
  }
  return out;
}

std::string usageTemplate() {
  // Padding is worked out before the brand words are replaced. A brand word in a synopsis would
  // therefore shift its description when the new name has another length; in a description it
  // moves no column.
  const std::vector<Block> blocks = {
      {"login",
       {{{"[--email E] [--password-stdin]"},
         {"Sign in, fetch subscription URL, open the gate",
          "(asks for the 2FA / new-device email code in a terminal)"}},
        {{"--code C | --code-stdin | --resend | --cancel"},
         {"Finish / resend / discard a login that stopped at the",
          "verification code (non-interactive, exit code 3)"}}}},
      {"logout", {{{}, {"Stop the core and remove saved credentials"}}}},
      {"up",
       {{{"[--mode rule|global|direct] [--tun] [--transparent] [--node NAME|auto]",
          "[--no-proxy] [--stack gvisor|system] [--allow-lan]",
          "[--dns-mode auto|custom|dnsmasq] [--dns-server S]... [--dns-hijack|--no-dns-hijack]"},
         {"Download subscription, start mihomo in background"}}}},
      {"down", {{{}, {"Stop the daemon / core gracefully, restore system proxy"}}}},
      {"daemon", {{{"[same flags as up]"}, {"Like up, but stays in foreground (procd / systemd)"}}}},
      {"status", {{{"[--json]"}, {"running / mode / node / traffic / dns / data dir"}}}},
      {"mode", {{{"[rule|global|direct]"}, {"Show or switch proxy mode (live if running)"}}}},
      {"node", {{{"[list | NAME | auto]"}, {"List or select node (auto = Fallback group)"}}}},
      {"node",
       {{{"test [--group G] [--json]"},
         {"Latency test (running: via core; stopped: TCP handshake, no proxy needed)"}}}},
      {"refresh", {{{}, {"Re-download subscription (hot-reload if running)"}}}},
      {"tags", {{{"[on|off]"}, {"Show operator tags in node names (local rename, hot-reload if running)"}}}},
      {"rule",
       {{{"list [--json]"}, {"Custom rules (front = before subscription rules)"}},
        {{"add --type T --payload P --target G [--back]"}, {}},
        {{"remove INDEX | clear"}, {"(stored in custom_rules.json; hot-reload if running)"}, kDescCol + 1}}},
      {"landing",
       {{{"list [--json]"}, {"Own landing nodes (proxy chain: relay -> landing)"}},
        {{"add --name N [--relay R] [--position P [--after NODE]] --yaml-file F | --yaml-stdin",
          "set --name N [--relay R] [--position P [--after NODE]] | remove --name N"},
         {"(YAML = one mihomo proxy; stored encrypted in landing.enc)",
          "position in node lists: end (default) | top (main list only) |",
          "after = right after subscription node NODE (in every group that has it)"}}}},
      {"group",
       {{{"list [--json]"}, {"All proxy groups with current selection"}},
        {{"set --group G --node N"}, {"Select an entry in a select group (live only)"}}}},
      {"conns",
       {{{"[--json] [--limit N] [--close ID|all]"},
         {"Live connections (running only): count, traffic, host / rule / chain"}}}},
      {"update", {{{"[--json]"}, {"Check for a newer zol-cli (prints download URL; never auto-installs)"}}}},
      {"version", {{{}, {"Print version and User-Agent"}}}},
  };
  std::string t;
  t += "zol-cli - Z-OL command-line client (Linux desktop / OpenWrt)\n\n";
  t += "Usage: zol-cli [global flags] <command> [command flags]\n\n";
  t += "Commands:\n";
  for (const Block& b : blocks) t += renderBlock(b);
  // From here on the text is spaced by hand and does not pass through renderBlock, so changed flag
  // names need their gaps adjusted here.
  t += "\n";
  t += "Global flags:\n";
  t += "  --data-dir DIR   data directory (default: /etc/zol as root, else ~/.config/zol; env ZOL_DATA_DIR)\n";
  t += "  --core PATH      mihomo binary (env ZOL_CORE; also searched: data dir, next to zol-cli, /usr/bin, PATH)\n";
  t += "  --json           JSON output (status, login, node / rule / landing / group list)\n";
  t += "  --tags           show operator tags in node names (persisted; --no-tags clears; same as \"tags on|off\")\n";
  t += "\n";
  t += "DNS flags (up / daemon; persisted like --mode): --dns-mode auto (keep subscription DNS) | custom\n";
  // The ellipsis takes several bytes but one column, which padTo would miscount; this line is not
  // padded.
  t += "  (--dns-server IP|IP:port|tls://\u2026|https://\u2026, repeatable) | dnsmasq (upstream = 127.0.0.1:53);\n";
  t += "  --no-dns-hijack keeps TUN from hijacking LAN DNS. The core DNS listener is always 127.0.0.1:1053.\n";
  t += "\n";
  t += "Environment: ZOL_API_BASE, ZOL_SEG_PASSPORT, ZOL_SEG_USER, ZOL_UPDATE_URL (version manifest)\n";
  t += "\n";
  // The login entry in the table also names exit code 3, so a change to the codes touches both
  // texts.
  t += "Exit codes:  0 ok, 1 error, 2 not logged in, 3 login needs a verification code (login --code)\n";
  return t;
}

// One left-to-right pass; at each position the first matching pair wins.
std::string replaceBrand(const std::string& in) {
  // Matching is by exact case and ignores word boundaries, and a bare "zol" is left as it is. No
  // search text here begins another, so their order has no effect now; a shorter one such as "zol"
  // would have to come after "zol-cli" or it would win first.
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
      // Near the end of the text compare sees only the shorter tail, which cannot equal the full
      // search text, so no length check is needed.
      if (in.compare(i, from.size(), from) == 0) {
        out += to;
        // Skips the matched input and leaves the inserted name unscanned, so a brand name that
        // itself contains "zol-cli" is not replaced again.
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

std::string usageText() { return replaceBrand(usageTemplate()); }

}  // namespace zol
