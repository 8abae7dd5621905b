// The iptables form of a rule set: chains of our own (ZOL_*) in the mangle,
// nat and filter tables, jumped to from the built-in chains, loaded with
// one `iptables-restore --noflush` (or ip6tables-restore) per family. The
// load first takes out what of ours is present, so it replaces in one go.
//
// iptables' TPROXY drops a packet that finds no listening socket: with the
// core gone the LAN waits for the rules to be taken out.
#include <algorithm>
#include <map>

#include "base/format.h"
#include "base/strings.h"
#include "gateway/gateway.h"
#include "gateway/internal.h"

namespace zol::gateway {

namespace {

constexpr std::string_view tables[] = {"mangle", "nat", "filter"};

std::string hex(uint32_t v) { return sprintf("0x%08x", v); }

// The rules of one table, by what they do.
struct TableText {
  std::vector<std::string> chains;  // our chains this load needs
  std::vector<std::string> jumps;   // "-I PREROUTING 1 -i br-lan -j ZOL_PRE"
  std::vector<std::string> rules;   // "-A ZOL_PRE ..."
};

void add(TableText& t, std::string_view chain) {
  if (std::find(t.chains.begin(), t.chains.end(), chain) == t.chains.end()) t.chains.emplace_back(chain);
}

// Which chain a present line belongs to in the table named by its prefix.
std::pair<std::string_view, std::string_view> splitTable(std::string_view entry) {
  size_t sp = entry.find(' ');
  if (sp == std::string_view::npos) return {entry, ""};
  return {entry.substr(0, sp), entry.substr(sp + 1)};
}

std::string assemble(const std::map<std::string_view, TableText>& want, const IptablesPresent& present) {
  std::string out;
  for (std::string_view table : tables) {
    std::vector<std::string_view> chains, jumps;
    for (const std::string& c : present.Chains) {
      auto [t, name] = splitTable(c);
      if (t == table) chains.push_back(name);
    }
    for (const std::string& j : present.Jumps) {
      auto [t, rule] = splitTable(j);
      if (t == table) jumps.push_back(rule);
    }
    auto w = want.find(table);
    if (chains.empty() && jumps.empty() && w == want.end()) continue;
    out += '*';
    out += table;
    out += '\n';
    if (w != want.end()) {
      for (const std::string& c : w->second.chains) {
        if (std::find(chains.begin(), chains.end(), c) == chains.end()) out += ":" + c + " - [0:0]\n";
      }
    }
    // Present jumps out first, then our chains emptied (so none refers to
    // another) and those not wanted deleted.
    for (std::string_view j : jumps) {
      out += "-D ";
      out += j.substr(3);  // "-A PREROUTING ..." as saved
      out += '\n';
    }
    for (std::string_view c : chains) {
      out += "-F ";
      out += c;
      out += '\n';
    }
    for (std::string_view c : chains) {
      bool keep = w != want.end() && std::find(w->second.chains.begin(), w->second.chains.end(), c) != w->second.chains.end();
      if (!keep) {
        out += "-X ";
        out += c;
        out += '\n';
      }
    }
    if (w != want.end()) {
      for (const std::string& r : w->second.rules) out += r + "\n";
      for (const std::string& j : w->second.jumps) out += j + "\n";
    }
    out += "COMMIT\n";
  }
  return out;
}

}  // namespace

std::string RenderIptables(const RuleSet& rs, Family f, const IptablesPresent& present) {
  bool v6 = f == Family::V6;
  bool catchHere = !v6 || rs.IPv6 == IPv6Mode::Catch;
  std::map<std::string_view, TableText> want;
  const auto& direct = v6 ? rs.Direct6 : rs.Direct4;
  const std::string& fake = v6 ? rs.FakeIP6 : rs.FakeIP4;

  if (catchHere) {
    // Without TPROXY the selection sits in nat and ends in a redirect of TCP.
    TableText& t = want[rs.TProxy ? "mangle" : "nat"];
    add(t, "ZOL_PRE");
    add(t, "ZOL_CATCH");
    for (const std::string& lan : rs.LanInterfaces) t.jumps.push_back("-I PREROUTING 1 -i " + lan + " -j ZOL_PRE");
    t.rules.push_back("-A ZOL_PRE -m conntrack --ctdir REPLY -j RETURN");
    if (rs.DnsHijack) {
      t.rules.push_back("-A ZOL_PRE -p udp -m udp --dport 53 -j RETURN");
      t.rules.push_back("-A ZOL_PRE -p tcp -m tcp --dport 53 -j RETURN");
    }
    if (!fake.empty()) t.rules.push_back("-A ZOL_PRE -d " + fake + " -j ZOL_CATCH");
    t.rules.push_back("-A ZOL_PRE -m addrtype --dst-type LOCAL -j RETURN");
    if (!v6) t.rules.push_back("-A ZOL_PRE -m addrtype --dst-type BROADCAST -j RETURN");
    for (const std::string& d : direct) t.rules.push_back("-A ZOL_PRE -d " + d + " -j RETURN");
    t.rules.push_back("-A ZOL_PRE -j ZOL_CATCH");
    if (rs.TProxy) {
      std::string target = sprintf("-j TPROXY --on-port %d --on-ip %s --tproxy-mark %s/%s", rs.TProxyPort,
                                   v6 ? "::1" : "127.0.0.1", hex(rs.Mark), hex(rs.MarkMask));
      t.rules.push_back("-A ZOL_CATCH -p tcp " + target);
      t.rules.push_back("-A ZOL_CATCH -p udp " + target);
    } else {
      t.rules.push_back(sprintf("-A ZOL_CATCH -p tcp -j REDIRECT --to-ports %d", rs.RedirPort));
    }
    if (rs.DnsHijack) {
      TableText& n = want["nat"];
      add(n, "ZOL_DNS");
      for (const std::string& lan : rs.LanInterfaces) n.jumps.push_back("-I PREROUTING 1 -i " + lan + " -j ZOL_DNS");
      n.rules.push_back(sprintf("-A ZOL_DNS -p udp -m udp --dport 53 -j REDIRECT --to-ports %d", rs.DnsPort));
      n.rules.push_back(sprintf("-A ZOL_DNS -p tcp -m tcp --dport 53 -j REDIRECT --to-ports %d", rs.DnsPort));
    }
  }

  TableText& filter = want["filter"];
  add(filter, "ZOL_IN");
  filter.jumps.push_back("-I INPUT 1 -j ZOL_IN");
  if (v6) {
    add(filter, "ZOL_FWD");
    add(filter, "ZOL_REFUSE");
    if (catchHere) add(filter, "ZOL_V6_CAUGHT");  // tells the reader IPv6 is caught
    for (const std::string& lan : rs.LanInterfaces) filter.jumps.push_back("-I FORWARD 1 -i " + lan + " -j ZOL_FWD");
    if (rs.DnsHijack && !catchHere) {
      for (const std::string& lan : rs.LanInterfaces) {
        filter.rules.push_back("-A ZOL_IN -i " + lan + " -p udp -m udp --dport 53 -j ZOL_REFUSE");
        filter.rules.push_back("-A ZOL_IN -i " + lan + " -p tcp -m tcp --dport 53 -j ZOL_REFUSE");
      }
    }
  }
  for (const std::string& lan : rs.LanInterfaces) filter.rules.push_back("-A ZOL_IN -i " + lan + " -j RETURN");
  filter.rules.push_back("-A ZOL_IN -i lo -j RETURN");
  std::string ports = sprintf("%d,%d", rs.RedirPort, rs.TProxyPort);
  if (rs.DnsHijack) ports += sprintf(",%d", rs.DnsPort);
  filter.rules.push_back("-A ZOL_IN -p tcp -m multiport --dports " + ports + " -j DROP");
  filter.rules.push_back("-A ZOL_IN -p udp -m multiport --dports " + ports + " -j DROP");
  if (v6) {
    filter.rules.push_back("-A ZOL_FWD -m conntrack --ctdir REPLY -j RETURN");
    if (rs.DnsHijack) {
      filter.rules.push_back("-A ZOL_FWD -p udp -m udp --dport 53 -j ZOL_REFUSE");
      filter.rules.push_back("-A ZOL_FWD -p tcp -m tcp --dport 53 -j ZOL_REFUSE");
    }
    for (const std::string& d : rs.Direct6) filter.rules.push_back("-A ZOL_FWD -d " + d + " -j RETURN");
    filter.rules.push_back("-A ZOL_FWD -j ZOL_REFUSE");
    filter.rules.push_back("-A ZOL_REFUSE -p tcp -j REJECT --reject-with tcp-reset");
    filter.rules.push_back("-A ZOL_REFUSE -j REJECT --reject-with icmp6-adm-prohibited");
  } else {
    // The old values of the bridge sysctls we hold off, kept in the firewall.
    if (rs.BridgeNfOff4) add(filter, std::string(detail::kIptBridgeNf4));
    if (rs.BridgeNfOff6) add(filter, std::string(detail::kIptBridgeNf6));
  }
  return assemble(want, present);
}

std::string RenderIptablesRemove(const IptablesPresent& present) {
  if (present.Chains.empty() && present.Jumps.empty()) return "";
  return assemble({}, present);
}

IptablesPresent ParseIptablesSave(std::string_view save) { return detail::ParseIptablesListing(save, Family::V4).Present; }

namespace detail {

IptablesListing ParseIptablesListing(std::string_view save, Family f) {
  IptablesListing l;
  std::string table;
  bool pre = false, catchChain = false, dns = false, in = false, fwd = false, refuse = false;
  int preJumps = 0, dnsJumps = 0, inJumps = 0, fwdJumps = 0;
  size_t pos = 0;
  while (pos < save.size()) {
    size_t end = save.find('\n', pos);
    if (end == std::string_view::npos) end = save.size();
    std::string_view line = save.substr(pos, end - pos);
    pos = end + 1;
    uint64_t packets = 0;
    if (line.starts_with("[")) {  // "[12:3456] -A ..." with -c
      size_t close = line.find(']');
      if (close == std::string_view::npos) continue;
      std::string_view c = line.substr(1, close - 1);
      packets = std::strtoull(std::string(c.substr(0, c.find(':'))).c_str(), nullptr, 10);
      line = line.substr(std::min(close + 2, line.size()));
    }
    if (line.starts_with("*")) {
      table = std::string(line.substr(1));
    } else if (line.starts_with(":ZOL_")) {
      std::string_view name = line.substr(1, line.find(' ') - 1);
      l.Present.Chains.push_back(table + " " + std::string(name));
      if (name == "ZOL_PRE") pre = true;
      if (name == "ZOL_CATCH") catchChain = true;
      if (name == "ZOL_DNS") dns = l.DnsHijack = true;
      if (name == "ZOL_IN") in = true;
      if (name == "ZOL_FWD") fwd = true;
      if (name == "ZOL_REFUSE") refuse = true;
      if (name == "ZOL_V6_CAUGHT") l.Catch = true;
      if (name == kIptBridgeNf4) l.BridgeNf4 = true;
      if (name == kIptBridgeNf6) l.BridgeNf6 = true;
    } else if (line.starts_with("-A ")) {
      std::string_view rest = line.substr(3);
      std::string_view chain = rest.substr(0, rest.find(' '));
      bool ours = chain.starts_with("ZOL_");
      size_t j = line.find(" -j ZOL_");
      if (j == std::string_view::npos) j = line.find(" -g ZOL_");
      if (!ours && j != std::string_view::npos) {
        l.Present.Jumps.push_back(table + " " + std::string(line));
        std::string_view target = line.substr(j + 4);
        target = target.substr(0, target.find(' '));
        if (target == "ZOL_PRE") {
          preJumps++;
          size_t i = line.find(" -i ");
          if (i != std::string_view::npos) {
            std::string_view name = line.substr(i + 4);
            name = name.substr(0, name.find(' '));
            if (std::find(l.LanInterfaces.begin(), l.LanInterfaces.end(), name) == l.LanInterfaces.end())
              l.LanInterfaces.emplace_back(name);
          }
        }
        if (target == "ZOL_DNS") dnsJumps++;
        if (target == "ZOL_IN") inJumps++;
        if (target == "ZOL_FWD") fwdJumps++;
      }
      if (chain == "ZOL_CATCH" && line.find("-j TPROXY") != std::string_view::npos) l.TProxy = true;
      if (chain == "ZOL_CATCH" || (chain == "ZOL_DNS" && line.find("-j REDIRECT") != std::string_view::npos))
        l.Caught += packets;
      if (chain == "ZOL_REFUSE") l.Refused += packets;
      if (chain == "ZOL_PRE" && line.find("--dport 53 -j RETURN") != std::string_view::npos) l.DnsHijack = true;
    }
  }
  if (f == Family::V4) l.Catch = true;
  // What a complete load of this family holds.
  if (l.Catch) {
    if (!pre) l.Missing.push_back("chain ZOL_PRE");
    if (!catchChain) l.Missing.push_back("chain ZOL_CATCH");
    if (preJumps == 0) l.Missing.push_back("jump to ZOL_PRE");
    if (l.DnsHijack && !dns) l.Missing.push_back("chain ZOL_DNS");
    if (l.DnsHijack && dnsJumps == 0) l.Missing.push_back("jump to ZOL_DNS");
  }
  if (!in) l.Missing.push_back("chain ZOL_IN");
  if (inJumps == 0) l.Missing.push_back("jump to ZOL_IN");
  if (f == Family::V6) {
    if (!fwd) l.Missing.push_back("chain ZOL_FWD");
    if (!refuse) l.Missing.push_back("chain ZOL_REFUSE");
    if (fwdJumps == 0) l.Missing.push_back("jump to ZOL_FWD");
  }
  return l;
}

}  // namespace detail

}  // namespace zol::gateway
