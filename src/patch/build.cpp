// Entry points of the builder, the order of its steps, the keys it removes
// and sets, the TUN block and the run-option checks.
#include <sys/stat.h>

#include <algorithm>

#include "brand/brand.h"
#include "patch/steps.h"

namespace zol::patch {

namespace {

// The error texts in Build spell these names out again, so a change here or in the DNS modes must
// be made there too.
constexpr std::array<std::string_view, 3> validModes = {"rule", "global", "direct"};
constexpr std::array<std::string_view, 3> validDNSModes = {"auto", "custom", "dnsmasq"};

// Listeners and tunnels of the subscription: the runtime configuration opens
// only the listeners this client manages.
constexpr std::array<std::string_view, 6> listenerKeys = {
    "port", "socks-port", "redir-port", "tproxy-port", "listeners", "tunnels"};
// Other ways into the core besides the loopback controller below.
constexpr std::array<std::string_view, 7> controllerKeys = {
    "external-controller-unix", "external-controller-pipe", "external-controller-tls",
    "external-ui",              "external-ui-url",          "external-ui-name",
    "external-doh-server"};

// The tunnel's own IPv6 network (a ULA /126, as the core's default): the
// core answers at the next address.
constexpr std::string_view tunIPv6Address = "fdfe:dcba:9876::1/126";

// The text is built on the first call and kept for later ones.
const std::string& controllerAddr() {
  static const std::string addr = zol::sprintf("127.0.0.1:%d", brand::ControllerPort());
  return addr;
}

// Shared by IsOpenWrt, which reads it, and MarkerRootForTest, which swaps it.
std::string& markerRoot() {
  static std::string root;  // "" = the real file system
  return root;
}

template <size_t N>
bool oneOf(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// One to five decimal digits with a value of 1 to 65535; leading zeros allowed.
bool validPort(std::string_view p) {
  // The length check bounds the sum below: five digits give at most 99999, which fits an int.
  // "00080" passes as 80, "65536" fails the final range check.
  if (p.empty() || p.size() > 5) return false;
  int v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535;
}

Node tunBlock(const BuildOptions& o, const std::string& stack) {
  Node tun = Node::map();
  tun.set("enable", true);
  tun.set("stack", stack);
  tun.set("auto-route", true);
  tun.set("auto-detect-interface", true);
  tun.set("strict-route", false);
  if (!o.DNSNoHijack) {
    Seq hijack;
    hijack.emplace_back(o.DNSMode == "dnsmasq" ? "198.18.0.2:53" : "any:53");
    tun.set("dns-hijack", Node(std::move(hijack)));
  }
  if (o.Transparent) tun.set("auto-redirect", true);
  // IPv6 of a dual-stack machine goes through the tunnel too. Without an
  // IPv6 address of its own the tunnel routes only IPv4 and IPv6 leaves by
  // the machine's own default route, around the proxy. The core gives the
  // tunnel this address by itself only while the top-level "ipv6" is on
  // (many profiles switch it off), so the build sets both.
  if (o.HostIPv6) tun.set("inet6-address", textList({std::string(tunIPv6Address)}));
  return tun;
}

// The TUN block's bypass, also handed back to the caller. The fake-IP
// range the configuration's DNS ends up with, and the TUN's own address,
// stay in the TUN: a user's network over them is refused, an interface's
// is left out.
zol::Result<std::vector<BypassNet>> bypass(Node& tun, const BuildOptions& o, const Node& root) {
  static const std::vector<InterfaceAddr> none;
  const Node* dns = root.get("dns");
  const auto keep = TunOwnNets(dns ? str(field(*dns, "fake-ip-range")) : std::string());
  if (auto r = CheckBypassKeeps(o.Bypass, keep); !r) return fail(r.error());
  std::vector<BypassNet> list = BypassList(o.NoAutoBypass ? none : o.Interfaces, o.Bypass, keep);
  if (list.empty()) return list;
  std::vector<std::string> cidrs;
  cidrs.reserve(list.size());
  for (const auto& b : list) cidrs.push_back(b.CIDR);
  tun.set("route-exclude-address", textList(std::move(cidrs)));
  return list;
}

// The gateway's listeners: the transparent one on each of its addresses
// (TCP and UDP), the redirect one on each LAN address the firewall sends
// TCP to, all in "listeners" with their own address, so that none of them
// listens on the wildcard and the mixed port keeps its own. The core's own
// connections carry the routing mark, so the firewall never catches them.
void gatewayListeners(Node& root, const BuildOptions& o) {
  Seq listeners;
  auto add = [&](const char* type, const std::string& addr, int port, size_t i) {
    Node l = Node::map();
    std::string name = std::string(brand::ShortName) + "-" + type;
    if (i > 0) name += "-" + std::to_string(i + 1);
    l.set("name", name);
    l.set("type", type);
    l.set("port", port);
    l.set("listen", addr);
    if (std::string_view(type) == "tproxy") l.set("udp", true);
    listeners.push_back(std::move(l));
  };
  if (o.TProxyPort > 0) {
    for (size_t i = 0; i < o.Listen.TProxy.size(); i++) add("tproxy", o.Listen.TProxy[i], o.TProxyPort, i);
  }
  if (o.RedirPort > 0) {
    for (size_t i = 0; i < o.Listen.Redir.size(); i++) add("redir", o.Listen.Redir[i], o.RedirPort, i);
  }
  if (!listeners.empty()) root.set("listeners", Node(std::move(listeners)));
  if (o.Listen.RoutingMark > 0) root.set("routing-mark", o.Listen.RoutingMark);
}

// The DNS listener where the firewall sends the LAN's queries; the core's
// DNS is switched on for them.
void gatewayDNS(Node& root, const GatewayListen& l) {
  if (l.DNS.empty()) return;
  Node dns = takeMap(root, "dns");
  dns.set("enable", true);
  dns.set("listen", l.DNS);
  root.set("dns", std::move(dns));
}

void fakeIPRanges(Node& root, Built& res) {
  const Node* dns = root.get("dns");
  if (!dns || !dns->isMap()) return;
  res.FakeIP4 = str(field(*dns, "fake-ip-range"));
  res.FakeIP6 = str(field(*dns, "fake-ip-range6"));
}

}  // namespace

zol::Result<std::pair<std::string, std::string>> FakeIPRanges(std::string_view config) {
  auto tree = decodeYAML(config);
  if (!tree) return failf("parse runtime config: %w", tree.error());
  Built b;
  if (tree->isMap()) fakeIPRanges(*tree, b);
  return std::pair{b.FakeIP4, b.FakeIP6};
}

// The old root is moved into prev_ before the body sets the new one, and the destructor puts it
// back. Nested instances must therefore end in reverse order.
MarkerRootForTest::MarkerRootForTest(std::string root) : prev_(std::move(markerRoot())) {
  markerRoot() = std::move(root);
}
MarkerRootForTest::~MarkerRootForTest() { markerRoot() = std::move(prev_); }

// Build and InspectWith both start here, so their later steps can rely on a map at the top with a
// proxies sequence in it. An empty sequence passes; the entries themselves are not looked at.
zol::Result<Node> decode(std::string_view profile) {
  auto tree = decodeYAML(profile);
  if (!tree) return failf("parse subscription: %w", tree.error());
  if (!tree->isMap()) return failf("subscription content is not a valid clash config");
  const Node* proxies = tree->get("proxies");
  if (!proxies || !proxies->isSeq()) return failf("subscription content has no proxies list");
  return tree;
}

zol::Result<Built> Build(std::string_view profile, const BuildOptions& o) {
  auto tree = decode(profile);
  if (!tree) return fail(tree.error());
  Node& root = *tree;
  if (o.StripTags) stripTags(root);

  std::string mode = o.Mode.empty() ? "rule" : o.Mode;
  if (!ValidMode(mode)) return failf("invalid mode %q (rule|global|direct)", mode);
  std::string stack = o.Stack.empty() ? DefaultStack() : o.Stack;
  if (!ValidStack(stack)) return failf("invalid tun stack %q (gvisor|system)", stack);
  if (o.Secret.empty()) return failf("controller secret is required");
  std::string dnsMode = o.DNSMode.empty() ? "auto" : o.DNSMode;
  if (!ValidDNSMode(dnsMode)) return failf("invalid dns mode %q (auto|custom|dnsmasq)", dnsMode);
  if (dnsMode == "custom") {
    if (o.DNSServers.empty()) return failf("dns mode custom needs at least one --dns-server");
    for (const auto& s : o.DNSServers) {
      if (auto r = ValidDNSServer(s); !r) return fail(r.error());
    }
  }

  for (auto k : listenerKeys) root.erase(k);
  for (auto k : controllerKeys) root.erase(k);
  root.set("mixed-port", brand::MixedPort());
  if (o.Gateway) {
    gatewayListeners(root, o);
  } else if (o.RedirPort > 0) {
    if (!o.RedirListen.empty()) {
      Node l = Node::map();
      l.set("name", std::string(brand::ShortName) + "-redir");
      l.set("type", "redir");
      l.set("port", o.RedirPort);
      l.set("listen", o.RedirListen);
      Seq listeners;
      listeners.push_back(std::move(l));
      root.set("listeners", Node(std::move(listeners)));
    } else {
      root.set("redir-port", o.RedirPort);
    }
  }
  if (o.TProxyPort > 0 && !o.Gateway) root.set("tproxy-port", o.TProxyPort);
  root.set("external-controller", controllerAddr());
  root.set("secret", o.Secret);
  root.set("allow-lan", o.AllowLAN);
  root.set("mode", mode);
  root.set("log-level", "warning");
  Node prof = takeMap(root, "profile");
  prof.set("store-selected", true);
  root.set("profile", std::move(prof));

  Built res = inject(root, o.Landings);
  injectRules(root, o.Rules);
  patchDNS(root, dnsMode, o.DNSServers);
  if (o.RealIPDNS) {
    realIPDNS(root);
  } else {
    realIPForDirect(root, o.Rules);
  }

  if (o.Gateway) gatewayDNS(root, o.Listen);
  fakeIPRanges(root, res);

  if (o.Tun || o.Transparent) {
    Node tun = tunBlock(o, stack);
    auto list = bypass(tun, o, root);
    if (!list) return fail(list.error());
    res.Bypassed = std::move(*list);
    root.set("tun", std::move(tun));
    if (o.HostIPv6) root.set("ipv6", true);
    res.TunIPv6 = o.HostIPv6;
  } else {
    root.erase("tun");
  }

  auto yaml = encodeYAML(root);
  if (!yaml) return failf("encode runtime config: %w", yaml.error());
  res.YAML = std::move(*yaml);
  return res;
}

// Shares decoding and the landing step with Build but checks no options, leaves rules, DNS and TUN
// alone and encodes nothing.
zol::Result<Built> InspectWith(std::string_view profile, const std::vector<Landing>& landings, bool strip,
                               bool withEndpoints) {
  auto tree = decode(profile);
  if (!tree) return fail(tree.error());
  if (strip) stripTags(*tree);
  // The endpoints are read before the group step adds the landing nodes to
  // the tree; the landing nodes come from their own YAML.
  std::map<std::string, Endpoint> eps;
  if (withEndpoints) eps = endpoints(*tree, landings);
  Built b = inject(*tree, landings);
  b.Endpoints = std::move(eps);
  return b;
}

zol::Result<Built> Inspect(std::string_view profile) { return InspectWith(profile, {}, false); }

// Case counts: "Rule" is refused. So is an empty string, which Build replaces with its default
// before asking.
bool ValidMode(std::string_view mode) { return oneOf(validModes, mode); }
bool ValidStack(std::string_view stack) { return stack == "gvisor" || stack == "system"; }
bool ValidDNSMode(std::string_view mode) { return oneOf(validDNSModes, mode); }

bool IsOpenWrt() {
  for (const char* marker : {"/etc/openwrt_release", "/etc/openwrt_version"}) {
    std::string path = markerRoot() + marker;
    struct stat st;
    // lstat looks at the marker itself, so a symbolic link counts even when its target is absent.
    // One marker is enough.
    if (::lstat(path.c_str(), &st) == 0) return true;
  }
  return false;
}

// Nothing is cached: each call looks at the markers again, so a changed marker root takes effect
// at once.
std::string DefaultStack() { return IsOpenWrt() ? "system" : "gvisor"; }

// Outer spaces are trimmed first, then the accepted forms are tried in turn. A host name passes
// only behind one of the schemes; without one the host must be an IP address.
zol::Result<void> ValidDNSServer(std::string_view server) {
  std::string_view s = trimSpace(server);
  if (s.empty() || s.find_first_of(" \t\r\n,") != std::string_view::npos) {
    return failf("dns server must be a single address without spaces or commas");
  }
  for (std::string_view scheme : {"tls://", "https://", "quic://"}) {
    if (s.starts_with(scheme) && s.size() > scheme.size()) return {};
  }
  if (ipKind(s) != IPKind::None) return {};
  if (s.size() > 2 && s.front() == '[' && s.back() == ']' &&
      ipKind(s.substr(1, s.size() - 2)) != IPKind::None) {
    return {};
  }
  std::string_view host, port;
  if (splitHostPort(s, &host, &port) && ipKind(host) != IPKind::None && validPort(port)) return {};
  return failf("invalid dns server %q (use IP, IP:port, tls://… or https://…)", s);
}

zol::Result<void> ValidRedirListen(std::string_view addr) {
  unsigned char a[4];
  // The octets are read only once ipKind has reported IPv4. For 172.x the mask keeps the high four
  // bits: 20 gives 16 and passes, 32 stays 32 and is refused, so 16 to 31 are allowed.
  bool ok = ipKind(addr, a) == IPKind::V4 &&
            (a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168));
  if (!ok) return failf("invalid redir listen address %q (must be a private LAN IPv4 address)", addr);
  return {};
}

zol::Result<void> ValidRedirPort(int port) {
  if (port < 1024 || port > 65535) return failf("invalid redir port %d (1024-65535)", port);
  // The core listens on both of these ports itself, so a redir listener could not share them.
  if (port == brand::MixedPort() || port == brand::ControllerPort()) {
    return failf("redir port %d conflicts with the mixed / controller port", port);
  }
  return {};
}

// The type is lower-cased first, so "TUIC" matches; an empty or unlisted type gives false.
bool udpOnlyProtocol(std::string_view type) {
  static const std::array<std::string_view, 4> udp = {"hysteria", "hysteria2", "tuic", "wireguard"};
  return oneOf(udp, lowerText(type));
}

}  // namespace zol::patch
