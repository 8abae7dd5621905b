// The nftables form of a rule set: one table of our own, inet zol, loaded
// in one transaction. The firewall's reloads (fw4) leave a foreign table
// alone.
//
// A TPROXY statement that finds no listening socket lets the packet go on
// unmarked, so with the core gone IPv4 routes normally at once; IPv6 then
// reaches the forward chain, which refuses what is not direct.
#include <charconv>

#include "base/format.h"
#include "gateway/gateway.h"
#include "gateway/internal.h"

namespace zol::gateway {

namespace {

std::string hex(uint32_t v) { return sprintf("0x%08x", v); }

void appendList(std::string& out, const std::vector<std::string>& items, bool quote) {
  out += "{ ";
  for (size_t i = 0; i < items.size(); i++) {
    if (i) out += ", ";
    if (quote) out += '"';
    out += items[i];
    if (quote) out += '"';
  }
  out += " }";
}

void appendSet(std::string& out, std::string_view name, std::string_view type, const std::vector<std::string>& nets) {
  out += "\tset ";
  out += name;
  out += " {\n\t\ttype ";
  out += type;
  out += "\n\t\tflags interval\n";
  if (!nets.empty()) {
    out += "\t\telements = ";
    appendList(out, nets, false);
    out += "\n";
  }
  out += "\t}\n";
}

// The lines that pick, among the packets from the LAN, those to catch:
// replies and DNS stay out, the fake-IP ranges are caught, the router's own
// and the direct destinations stay out, the rest is caught.
void appendSelection(std::string& out, const RuleSet& rs, std::string_view lan, std::string_view catch4,
                     std::string_view catch6) {
  out += "\t\tiifname != ";
  out += lan;
  out += " return\n";
  out += "\t\tct direction reply return\n";
  if (rs.DnsHijack) out += "\t\tmeta l4proto { tcp, udp } th dport 53 return\n";
  if (!rs.FakeIP4.empty()) out += sprintf("\t\tip daddr %s goto %s\n", rs.FakeIP4, catch4);
  if (!catch6.empty() && !rs.FakeIP6.empty()) out += sprintf("\t\tip6 daddr %s goto %s\n", rs.FakeIP6, catch6);
  out += "\t\tfib daddr type { local, broadcast, anycast, multicast } return\n";
  out += "\t\tip daddr @direct4 return\n";
  out += "\t\tip6 daddr @direct6 return\n";
  out += sprintf("\t\tmeta nfproto ipv4 goto %s\n", catch4);
  if (!catch6.empty()) out += sprintf("\t\tmeta nfproto ipv6 goto %s\n", catch6);
}

}  // namespace

std::string RenderNft(const RuleSet& rs) {
  std::string lan;
  appendList(lan, rs.LanInterfaces, true);
  std::string lanLo = lan.substr(0, lan.size() - 2) + ", \"lo\" }";
  bool catch6 = rs.IPv6 == IPv6Mode::Catch;
  std::string mark = sprintf("meta mark set meta mark | %s", hex(rs.Mark));

  std::string out;
  out.reserve(4096 + 24 * (rs.Direct4.size() + rs.Direct6.size()));
  out += "table inet zol {}\ndelete table inet zol\ntable inet zol {\n";
  appendSet(out, "direct4", "ipv4_addr", rs.Direct4);
  appendSet(out, "direct6", "ipv6_addr", rs.Direct6);
  out += "\tcounter caught4 {\n\t}\n\tcounter caught6 {\n\t}\n\tcounter refused6 {\n\t}\n";

  if (rs.TProxy) {
    out += "\tchain prerouting {\n\t\ttype filter hook prerouting priority mangle; policy accept;\n";
    appendSelection(out, rs, lan, "catch4", catch6 ? "catch6" : "");
    out += "\t}\n";
    out += sprintf("\tchain catch4 {\n\t\tmeta l4proto { tcp, udp } tproxy ip to 127.0.0.1:%d %s counter name \"caught4\" accept\n\t}\n",
                   rs.TProxyPort, mark);
    if (catch6)
      out += sprintf("\tchain catch6 {\n\t\tmeta l4proto { tcp, udp } tproxy ip6 to [::1]:%d %s counter name \"caught6\" accept\n\t}\n",
                     rs.TProxyPort, mark);
  } else {
    // Without TPROXY only TCP over IPv4 can be caught, by a redirect.
    out += "\tchain prerouting {\n\t\ttype nat hook prerouting priority dstnat; policy accept;\n";
    appendSelection(out, rs, lan, "catch4", "");
    out += "\t}\n";
    out += sprintf("\tchain catch4 {\n\t\tmeta l4proto tcp counter name \"caught4\" redirect to :%d\n\t}\n", rs.RedirPort);
  }

  if (rs.DnsHijack) {
    out += "\tchain dns {\n\t\ttype nat hook prerouting priority dstnat; policy accept;\n";
    out += "\t\tiifname != " + lan + " return\n";
    out += sprintf("\t\tmeta nfproto ipv4 meta l4proto { tcp, udp } th dport 53 counter name \"caught4\" redirect to :%d\n",
                   rs.DnsPort);
    if (catch6)
      out += sprintf("\t\tmeta nfproto ipv6 meta l4proto { tcp, udp } th dport 53 counter name \"caught6\" redirect to :%d\n",
                     rs.DnsPort);
    out += "\t}\n";
  }

  // IPv6 from the LAN that is neither caught nor direct is refused here.
  out += "\tchain forward {\n\t\ttype filter hook forward priority filter - 1; policy accept;\n";
  out += "\t\tiifname != " + lan + " return\n";
  out += "\t\tmeta nfproto ipv4 return\n";
  out += "\t\tct direction reply return\n";
  if (rs.DnsHijack) out += "\t\tmeta l4proto { tcp, udp } th dport 53 goto refuse6\n";
  out += "\t\tip6 daddr @direct6 return\n";
  out += "\t\tgoto refuse6\n\t}\n";

  // Our listeners answer the LAN and the router only.
  out += "\tchain input {\n\t\ttype filter hook input priority filter - 1; policy accept;\n";
  if (rs.DnsHijack && !catch6)
    out += "\t\tiifname " + lan + " meta nfproto ipv6 meta l4proto { tcp, udp } th dport 53 goto refuse6\n";
  out += "\t\tiifname " + lanLo + " return\n";
  std::string ports = sprintf("%d, %d", rs.RedirPort, rs.TProxyPort);
  if (rs.DnsHijack) ports += sprintf(", %d", rs.DnsPort);
  out += "\t\tmeta l4proto { tcp, udp } th dport { " + ports + " } drop\n\t}\n";

  out += "\tchain refuse6 {\n\t\tcounter name \"refused6\"\n\t\tmeta l4proto tcp reject with tcp reset\n"
         "\t\treject with icmpv6 type admin-prohibited\n\t}\n";
  if (rs.BridgeNfOff4) out += sprintf("\tchain %s {\n\t}\n", detail::kNftBridgeNf4);
  if (rs.BridgeNfOff6) out += sprintf("\tchain %s {\n\t}\n", detail::kNftBridgeNf6);
  out += "}\n";
  return out;
}

std::string RenderNftRemove() { return "table inet zol {}\ndelete table inet zol\n"; }

namespace detail {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

uint64_t number(std::string_view s) {
  uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

}  // namespace

NftListing ParseNftListing(std::string_view text) {
  NftListing l;
  std::string counter;  // the named counter being read
  std::string chain;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.starts_with("table inet zol")) {
      l.Table = true;
    } else if (line.starts_with("chain ")) {
      std::string_view name = trim(line.substr(6));
      if (name.ends_with("{")) name = trim(name.substr(0, name.size() - 1));
      chain = std::string(name);
      l.Chains.push_back(chain);
      if (name == kNftBridgeNf4) l.BridgeNf4 = true;
      if (name == kNftBridgeNf6) l.BridgeNf6 = true;
      if (name == "catch6") l.Catch6 = true;
      if (name == "dns") l.DnsHijack = true;
    } else if (line.starts_with("counter ") && line.ends_with("{")) {
      counter = std::string(trim(line.substr(8, line.size() - 9)));
    } else if (!counter.empty() && line.starts_with("packets ")) {
      uint64_t n = number(line.substr(8));
      if (counter == "caught4") l.Caught4 = n;
      if (counter == "caught6") l.Caught6 = n;
      if (counter == "refused6") l.Refused6 = n;
      counter.clear();
    } else if (chain == "prerouting" && line.starts_with("iifname != ")) {
      // iifname != "br-lan" return, or iifname != { "a", "b" } return
      std::string_view rest = line.substr(11);
      size_t q = 0;
      while ((q = rest.find('"', q)) != std::string_view::npos) {
        size_t e = rest.find('"', q + 1);
        if (e == std::string_view::npos) break;
        l.LanInterfaces.emplace_back(rest.substr(q + 1, e - q - 1));
        q = e + 1;
      }
    } else if (line.find("tproxy ") != std::string_view::npos) {
      l.TProxy = true;
    }
  }
  return l;
}

}  // namespace detail

}  // namespace zol::gateway
