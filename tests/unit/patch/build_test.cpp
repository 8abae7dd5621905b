// Build pipeline: decoding, option checks, fixed keys, listeners, TUN block,
// validators, determinism, malformed input and one golden runtime file.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "brand/brand.h"
#include "patch/patch.h"
#include "patch/steps.h"
#include "tempdir.h"

namespace zol::patch {
namespace {

namespace fs = std::filesystem;

// Parses a YAML fixture, or the YAML a build returned, so expected and actual trees come from the
// same decoder. A text that does not parse records a failure and yields an empty Node, so the test
// goes on instead of reading an error result as a value.
Node Y(std::string_view text) {
  auto r = decodeYAML(text);
  if (!r) {
    ADD_FAILURE() << "fixture does not parse: " << r.error().message();
    return Node();
  }
  return *r;
}

// The smallest options the build accepts: a secret is required, and naming the stack keeps the
// result independent of the machine, since an empty Stack is filled from the OpenWrt markers.
// Tests change a copy of this and leave the rest at its defaults.
BuildOptions opts() {
  BuildOptions o;
  o.Secret = "s3cret";
  o.Stack = "gvisor";
  return o;
}

// The runtime configuration of a build, read back.
Node built(std::string_view profile, const BuildOptions& o, Built* res = nullptr) {
  auto r = Build(profile, o);
  if (!r) {
    // ADD_FAILURE rather than ASSERT, because the fatal macros can only be used in functions that
    // return void. The caller gets an empty Node, and res stays untouched.
    ADD_FAILURE() << "build failed: " << r.error().message();
    return Node();
  }
  // Copied out before the YAML is read back, so the caller can check names, groups and options
  // beside the tree.
  if (res) *res = *r;
  return Y(r->YAML);
}

// Success is the empty string, so a table can write "" for options that must be accepted and
// compare both outcomes with one EXPECT_EQ.
std::string buildError(std::string_view profile, const BuildOptions& o) {
  auto r = Build(profile, o);
  return r ? "" : r.error().message();
}

// Three kinds of refusal are told apart: YAML that does not parse, a document that is not a
// mapping with text keys, and a mapping whose "proxies" is missing or not a list. An empty list is
// accepted, so a subscription without nodes still counts as a profile.
TEST(Decode, RefusesWhatIsNoProfile) {
  struct Case {
    const char* name;
    const char* profile;
    const char* err;  // "" = accepted; a trailing ':' = prefix only
  };
  const Case cases[] = {
      {"empty", "", "subscription content is not a valid clash config"},
      {"comment only", "# nothing\n", "subscription content is not a valid clash config"},
      {"list", "- a\n- b\n", "subscription content is not a valid clash config"},
      {"scalar", "hello\n", "subscription content is not a valid clash config"},
      {"integer keys", "1: a\nproxies: []\n", "subscription content is not a valid clash config"},
      {"no proxies key", "rules: []\n", "subscription content has no proxies list"},
      {"null proxies", "proxies:\n", "subscription content has no proxies list"},
      {"mapping proxies", "proxies: {a: 1}\n", "subscription content has no proxies list"},
      {"text proxies", "proxies: none\n", "subscription content has no proxies list"},
      {"empty list", "proxies: []\n", ""},
      {"broken yaml", "proxies: [a, b\n", "parse subscription:"},
      {"duplicate key", "proxies: []\nproxies: []\n", "parse subscription:"},
      {"tab indentation", "proxies:\n\t- a\n", "parse subscription:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode(c.profile);
    std::string want = c.err;
    if (want.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(r) << r.error().message();
    } else if (want.back() == ':') {
      // Fatal on purpose: the next lines read error(), which a successful result does not have. It
      // ends the whole test, so later cases do not run.
      ASSERT_FALSE(r);
      // The added space demands the form "parse subscription: <detail>"; the detail itself is left
      // open because its wording is the YAML reader's.
      EXPECT_TRUE(r.error().message().starts_with(want + " ")) << r.error().message();
      EXPECT_TRUE(r.error().cause()) << "the reader's error stays inspectable";
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), want);
    }
  }
}

// Shows what the build supplies by itself: a profile with nothing but an empty list still gets its
// mode, ports, secret, log level, profile and dns blocks. With no proxy groups the main group
// falls back to GLOBAL.
TEST(Build, EmptyProxiesListBuilds) {
  Built res;
  Node t = built("proxies: []\n", opts(), &res);
  EXPECT_EQ(field(t, "mode"), Node("rule"));
  EXPECT_EQ(field(t, "mixed-port"), Node(brand::MixedPort()));
  EXPECT_EQ(field(t, "external-controller"),
            Node(zol::sprintf("127.0.0.1:%d", brand::ControllerPort())));
  EXPECT_EQ(field(t, "secret"), Node("s3cret"));
  EXPECT_EQ(field(t, "allow-lan"), Node(false));
  EXPECT_EQ(field(t, "log-level"), Node("warning"));
  EXPECT_EQ(field(t, "profile"), Y("store-selected: true"));
  // The whole block is compared, so any further key the build added to a profile without dns would
  // fail here.
  EXPECT_EQ(field(t, "dns"), Y("enable: true\nlisten: 127.0.0.1:1053"));
  EXPECT_EQ(field(t, "proxies"), Node::seq());
  EXPECT_TRUE(field(t, "tun").isNull());
  EXPECT_EQ(res.MainGroup, "GLOBAL");
  EXPECT_TRUE(res.Nodes.empty());
  EXPECT_TRUE(res.Options.empty());
  EXPECT_TRUE(res.Groups.empty());
}

// The message depends on which check runs first, so some cases break two options at once. Mode is
// checked before stack and stack before secret; with Mode "x" and Stack "y", only the mode is
// reported.
TEST(Build, OptionErrorsInOrder) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; each one edits the
    // options it is given.
    void (*set)(BuildOptions&);
    const char* err;
  };
  const Case cases[] = {
      {"capitalised mode", [](BuildOptions& o) { o.Mode = "Rule"; },
       "invalid mode \"Rule\" (rule|global|direct)"},
      {"mode before stack", [](BuildOptions& o) { o.Mode = "x"; o.Stack = "y"; },
       "invalid mode \"x\" (rule|global|direct)"},
      {"stack checked with tun off", [](BuildOptions& o) { o.Stack = "lwip"; },
       "invalid tun stack \"lwip\" (gvisor|system)"},
      {"stack case", [](BuildOptions& o) { o.Stack = "System"; },
       "invalid tun stack \"System\" (gvisor|system)"},
      {"secret", [](BuildOptions& o) { o.Secret.clear(); }, "controller secret is required"},
      {"stack before secret", [](BuildOptions& o) { o.Secret.clear(); o.Stack = "x"; },
       "invalid tun stack \"x\" (gvisor|system)"},
      {"dns mode", [](BuildOptions& o) { o.DNSMode = "Auto"; },
       "invalid dns mode \"Auto\" (auto|custom|dnsmasq)"},
      {"custom without servers", [](BuildOptions& o) { o.DNSMode = "custom"; },
       "dns mode custom needs at least one --dns-server"},
      {"first bad server", [](BuildOptions& o) {
         // The first address is valid and the other two are not, so the message must name the
         // second. The third would give a different message, the one about spaces, which shows
         // that checking stops at the first bad server.
         o.DNSMode = "custom";
         o.DNSServers = {"1.1.1.1", "dns.example:53", "x y"};
       }, "invalid dns server \"dns.example:53\" (use IP, IP:port, tls://… or https://…)"},
      {"servers ignored outside custom", [](BuildOptions& o) { o.DNSServers = {"x y"}; }, ""},
      {"global", [](BuildOptions& o) { o.Mode = "global"; }, ""},
      {"direct", [](BuildOptions& o) { o.Mode = "direct"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh options for each case, so one case's edit cannot leak into the next.
    BuildOptions o = opts();
    c.set(o);
    EXPECT_EQ(buildError("proxies: []\n", o), c.err);
  }
  // A decoding error comes before every option check.
  BuildOptions bad = opts();
  // Mode "x" alone would give the invalid mode error; the profile's own fault must win.
  bad.Mode = "x";
  EXPECT_EQ(buildError("proxies: 1\n", bad), "subscription content has no proxies list");
}

TEST(Build, FixedKeysReplaceTheSubscriptions) {
  // Each key that opens a port, a socket or a controller is given a value different from the
  // build's, so one that slipped through would show. The hosts and x-anything entries stand for
  // keys the build has no opinion on and must carry over as they are.
  const char* profile = R"(
port: 7890
socks-port: 7891
redir-port: 7892
tproxy-port: 7893
mixed-port: 1
listeners: [{name: in, type: socks, port: 1080}]
tunnels: [tcp/udp,127.0.0.1:6553,8.8.8.8:53,proxy]
external-controller: 0.0.0.0:9090
external-controller-unix: /tmp/c.sock
external-controller-pipe: \\.\pipe\c
external-controller-tls: 0.0.0.0:9443
external-ui: ui
external-ui-url: https://ui.example/ui.zip
external-ui-name: ui
external-doh-server: /dns-query
secret: theirs
allow-lan: true
mode: direct
log-level: debug
hosts: {router.lan: 192.168.1.1}
x-anything: {kept: [1, 2]}
proxies: []
)";
  BuildOptions o = opts();
  o.Mode = "global";
  Node t = built(profile, o);
  for (const char* gone : {"port", "socks-port", "redir-port", "tproxy-port", "listeners",
                           "tunnels", "external-controller-unix", "external-controller-pipe",
                           "external-controller-tls", "external-ui", "external-ui-url",
                           "external-ui-name", "external-doh-server"}) {
    // get() returns nullptr only for an absent key, so a key left behind with an empty value would
    // fail too.
    EXPECT_EQ(t.get(gone), nullptr) << gone;
  }
  EXPECT_EQ(field(t, "mixed-port"), Node(brand::MixedPort()));
  EXPECT_EQ(field(t, "secret"), Node("s3cret"));
  EXPECT_EQ(field(t, "allow-lan"), Node(false));
  // The caller's mode wins over the profile's "direct".
  EXPECT_EQ(field(t, "mode"), Node("global"));
  EXPECT_EQ(field(t, "log-level"), Node("warning"));
  EXPECT_EQ(field(t, "hosts"), Y("router.lan: 192.168.1.1"));
  EXPECT_EQ(field(t, "x-anything"), Y("kept: [1, 2]"));
}

// The redirect port takes one of two forms. With a listen address it becomes an entry in
// "listeners", because a top-level port has no address of its own; without one it is the plain
// "redir-port" key. The TProxy port is a top-level key in both halves of this test.
TEST(Build, RedirAndTProxyListeners) {
  BuildOptions o = opts();
  o.RedirPort = 7895;
  o.RedirListen = "192.168.1.1";
  o.TProxyPort = 7896;
  Node t = built("proxies: []\nredir-port: 1\n", o);
  Node want = Y(zol::sprintf("- {name: %s-redir, type: redir, port: 7895, listen: 192.168.1.1}",
                             brand::ShortName));
  EXPECT_EQ(field(t, "listeners"), want);
  // The profile's port 1 must not stay beside the listener, or the core would be told to open a
  // second redirect port.
  EXPECT_EQ(t.get("redir-port"), nullptr);
  EXPECT_EQ(field(t, "tproxy-port"), Node(7896));

  // Same options with the address cleared: 7895 moves to the top level, the subscription's own
  // listeners are dropped, and a TProxy port of 0 means no key at all.
  o.RedirListen.clear();
  o.TProxyPort = 0;
  t = built("proxies: []\nlisteners: [{name: x}]\n", o);
  EXPECT_EQ(field(t, "redir-port"), Node(7895));
  EXPECT_EQ(t.get("listeners"), nullptr);
  EXPECT_EQ(t.get("tproxy-port"), nullptr);
}

// Gateway mode: the listeners where the firewall sends the LAN (none on the
// wildcard, none at the top level), the routing mark, the DNS listener on the
// LAN address and switched on; the mixed port and allow-lan as they were;
// the fake-IP ranges handed back.
TEST(Build, GatewayListeners) {
  BuildOptions o = opts();
  o.Gateway = true;
  o.RedirPort = 7892;
  o.TProxyPort = 7893;
  o.Listen.TProxy = {"127.0.0.1", "::1"};
  o.Listen.Redir = {"192.168.50.1"};
  o.Listen.DNS = "192.168.50.1:1053";
  o.Listen.RoutingMark = 8230;
  // The profile asks for the opposite of what gateway mode needs: top-level ports 1 and 2 and dns
  // switched off. Each has to be overridden, while its fake-IP range has to survive.
  auto r = Build("proxies: []\nredir-port: 1\ntproxy-port: 2\n"
                 "dns: {enable: false, enhanced-mode: fake-ip, fake-ip-range: 198.18.0.1/16}\n",
                 o);
  ASSERT_TRUE(r) << r.error().message();
  Node t = Y(r->YAML);
  std::string n(brand::ShortName);
  // Lists compare in order: one tproxy entry for each address in Listen.TProxy, then the redir
  // entry. Names must differ, so the second tproxy address gets the suffix "-2".
  Node want = Y(zol::sprintf("- {name: %s-tproxy, type: tproxy, port: 7893, listen: 127.0.0.1, udp: true}\n"
                             "- {name: %s-tproxy-2, type: tproxy, port: 7893, listen: '::1', udp: true}\n"
                             "- {name: %s-redir, type: redir, port: 7892, listen: 192.168.50.1}\n",
                             n, n, n));
  EXPECT_EQ(field(t, "listeners"), want);
  EXPECT_EQ(t.get("redir-port"), nullptr);
  EXPECT_EQ(t.get("tproxy-port"), nullptr);
  EXPECT_EQ(field(t, "routing-mark"), Node(8230));
  EXPECT_EQ(field(field(t, "dns"), "listen"), Node("192.168.50.1:1053"));
  EXPECT_EQ(field(field(t, "dns"), "enable"), Node(true));
  EXPECT_EQ(field(t, "mixed-port"), Node(brand::MixedPort()));
  EXPECT_EQ(field(t, "allow-lan"), Node(false));
  EXPECT_EQ(r->FakeIP4, "198.18.0.1/16");
  // The profile sets no IPv6 range, which is reported as an empty string and not as an error.
  EXPECT_EQ(r->FakeIP6, "");
  // FakeIPRanges reads the range back from finished YAML, and it must agree with what Build
  // reported for the same text.
  auto ranges = FakeIPRanges(r->YAML);
  ASSERT_TRUE(ranges);
  EXPECT_EQ(ranges->first, "198.18.0.1/16");

  // Without a DNS listener of its own (no hijack) the loopback one stays.
  o.Listen.DNS.clear();
  t = built("proxies: []\n", o);
  EXPECT_EQ(field(field(t, "dns"), "listen"), Node("127.0.0.1:1053"));
}

// "store-selected" is forced to true even where the profile says false, while its neighbours keep
// their values. A "profile" that is not a mapping, such as [1], has nothing to keep and is
// replaced whole.
TEST(Build, ProfileMappingKeepsItsKeys) {
  Node t = built("proxies: []\nprofile: {store-fake-ip: true, store-selected: false}\n", opts());
  EXPECT_EQ(field(t, "profile"), Y("{store-fake-ip: true, store-selected: true}"));
  t = built("proxies: []\nprofile: [1]\n", opts());
  EXPECT_EQ(field(t, "profile"), Y("store-selected: true"));
}

TEST(Build, TunBlock) {
  // The profile's own tun block holds a device, an mtu and a stack the validator does not accept.
  // None of them may reach the runtime, whether TUN is on or off.
  const char* profile = "proxies: []\ntun: {enable: true, stack: mixed, device: utun9, mtu: 1400}\n";
  struct Case {
    const char* name;
    void (*set)(BuildOptions&);
    const char* tun;  // "" = no tun key
  };
  const Case cases[] = {
      {"off removes the subscription's", [](BuildOptions&) {}, ""},
      {"tun replaces, never merges", [](BuildOptions& o) { o.Tun = true; },
       "{enable: true, stack: gvisor, auto-route: true, auto-detect-interface: true, "
       "strict-route: false, dns-hijack: ['any:53']}"},
      {"transparent alone", [](BuildOptions& o) { o.Transparent = true; o.Stack = "system"; },
       "{enable: true, stack: system, auto-route: true, auto-detect-interface: true, "
       "strict-route: false, dns-hijack: ['any:53'], auto-redirect: true}"},
      {"dnsmasq hijack", [](BuildOptions& o) { o.Tun = true; o.DNSMode = "dnsmasq"; },
       "{enable: true, stack: gvisor, auto-route: true, auto-detect-interface: true, "
       "strict-route: false, dns-hijack: ['198.18.0.2:53']}"},
      {"no hijack", [](BuildOptions& o) { o.Tun = true; o.DNSNoHijack = true; o.DNSMode = "dnsmasq"; },
       "{enable: true, stack: gvisor, auto-route: true, auto-detect-interface: true, "
       "strict-route: false}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuildOptions o = opts();
    c.set(o);
    Node t = built(profile, o);
    if (std::string_view(c.tun).empty()) {
      EXPECT_EQ(t.get("tun"), nullptr);
    } else {
      Node want = Y(c.tun);
      const Node& got = field(t, "tun");
      ASSERT_TRUE(got.isMap());
      // The equal count catches extra keys, such as a surviving mtu, which the lookup of the
      // wanted keys below would miss. Together the two checks compare the blocks without depending
      // on key order.
      EXPECT_EQ(got.entries().size(), want.entries().size());
      for (const auto& e : want.entries()) EXPECT_EQ(field(got, e.key), e.value) << e.key;
    }
  }
}

// IPv6 on a dual-stack machine goes into the tunnel: the TUN block gets an
// IPv6 address and the top-level "ipv6" is on (the core drops the tunnel's
// IPv6 address while it is off), whatever the profile said. Without TUN, or
// on a machine without global IPv6, the profile's choice stays.
TEST(Build, TunCarriesIPv6OnADualStackMachine) {
  struct Case {
    const char* name;
    const char* profile;
    void (*set)(BuildOptions&);
    const char* inet6;  // the TUN block's "inet6-address"; "" = none (or no TUN)
    const char* ipv6;   // top-level "ipv6" as YAML; "" = absent
    bool tunIPv6;
  };
  // The first three cases need both TUN and HostIPv6; the last three lack one of them and expect
  // no tunnel address. There "ipv6: false" stays false and an absent key stays absent, so the
  // build must not write a default of its own.
  const Case cases[] = {
      {"tun, dual stack, profile switched it off", "proxies: []\nipv6: false\n",
       [](BuildOptions& o) { o.Tun = true; o.HostIPv6 = true; }, "['fdfe:dcba:9876::1/126']", "true", true},
      {"transparent, dual stack, profile silent", "proxies: []\n",
       [](BuildOptions& o) { o.Transparent = true; o.HostIPv6 = true; }, "['fdfe:dcba:9876::1/126']", "true", true},
      {"the profile's own tun address is replaced", "proxies: []\ntun: {inet6-address: ['fd00::1/64']}\n",
       [](BuildOptions& o) { o.Tun = true; o.HostIPv6 = true; }, "['fdfe:dcba:9876::1/126']", "true", true},
      {"tun, IPv4-only machine", "proxies: []\nipv6: false\n", [](BuildOptions& o) { o.Tun = true; }, "",
       "false", false},
      {"no tun on a dual-stack machine", "proxies: []\nipv6: false\n",
       [](BuildOptions& o) { o.HostIPv6 = true; }, "", "false", false},
      {"no tun, profile silent", "proxies: []\n", [](BuildOptions& o) { o.HostIPv6 = true; }, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuildOptions o = opts();
    c.set(o);
    auto r = Build(c.profile, o);
    ASSERT_TRUE(r) << r.error().message();
    // The flag in the result must match what the YAML below says, since a caller may rely on it
    // without parsing the file.
    EXPECT_EQ(r->TunIPv6, c.tunIPv6);
    Node t = Y(r->YAML);
    const Node* tun = t.get("tun");
    // Without a tun block there is no address to look up, so both cases end as nullptr and share
    // the check below.
    const Node* inet6 = tun ? tun->get("inet6-address") : nullptr;
    if (std::string_view(c.inet6).empty()) {
      EXPECT_EQ(inet6, nullptr);
    } else {
      // Fatal, because the pointer is dereferenced on the next line.
      ASSERT_NE(inet6, nullptr);
      EXPECT_EQ(*inet6, Y(c.inet6));
      EXPECT_EQ(field(*tun, "strict-route"), Node(false));
    }
    // The pointer form keeps an absent key apart from "ipv6: false"; the last two cases differ in
    // just that.
    const Node* ipv6 = t.get("ipv6");
    if (std::string_view(c.ipv6).empty()) {
      EXPECT_EQ(ipv6, nullptr);
    } else {
      ASSERT_NE(ipv6, nullptr);
      EXPECT_EQ(*ipv6, Y(c.ipv6));
    }
  }
}

using zol::testing::TempDir;

// Detection goes by the name in etc, not by what it holds: a file, a directory and even a link to
// nothing all count. The last case shows that an ordinary os-release does not.
TEST(Build, OpenWrtMarkersChooseTheStack) {
  struct Case {
    const char* name;
    void (*make)(const fs::path& etc);
    bool openwrt;
  };
  const Case cases[] = {
      {"no marker", [](const fs::path&) {}, false},
      {"release file", [](const fs::path& etc) { std::ofstream(etc / "openwrt_release") << "x"; }, true},
      {"version file", [](const fs::path& etc) { std::ofstream(etc / "openwrt_version") << "x"; }, true},
      {"directory counts", [](const fs::path& etc) { fs::create_directory(etc / "openwrt_release"); }, true},
      {"dangling link counts", [](const fs::path& etc) {
         // The target is never created, so a check that follows the link would report the marker
         // as missing.
         fs::create_symlink(etc / "nowhere", etc / "openwrt_version");
       }, true},
      {"other release file", [](const fs::path& etc) { std::ofstream(etc / "os-release") << "x"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directory(fs::path(dir.path) / "etc");
    c.make(fs::path(dir.path) / "etc");
    // Must stay in scope until the end of the case: IsOpenWrt, DefaultStack and the Build call
    // below are all meant to look under this directory, not at the real etc of the machine running
    // the tests.
    MarkerRootForTest root(dir.path);
    EXPECT_EQ(IsOpenWrt(), c.openwrt);
    EXPECT_EQ(DefaultStack(), c.openwrt ? "system" : "gvisor");
    BuildOptions o = opts();
    // Only an empty stack is filled from the markers; the value opts() sets would hide the choice.
    o.Stack.clear();
    // The stack appears only inside the TUN block, so TUN has to be on for it to be seen.
    o.Tun = true;
    Node t = built("proxies: []\n", o);
    EXPECT_EQ(field(field(t, "tun"), "stack"), Node(c.openwrt ? "system" : "gvisor"));
  }
}

TEST(Build, SameInputSameBytesAndTextStaysText) {
  // Two names are quoted text that looks like a boolean and a number, and the third is a real
  // integer. All must come out as text, or a group's reference to a node would no longer match the
  // node's name.
  const char* profile = R"(
proxies:
  - {name: "true", type: ss, server: a.example, port: 1}
  - {name: "0123", type: ss, server: b.example, port: 2}
  - {name: 42, type: ss, server: c.example, port: 3}
proxy-groups:
  - {name: Pick, type: select, proxies: [42]}
rules: [MATCH,Pick]
)";
  BuildOptions o = opts();
  // A secret made only of digits has to be written quoted; plain, it would read back as a number.
  o.Secret = "12345678901234567890123456789012";
  auto a = Build(profile, o);
  auto b = Build(profile, o);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->YAML, b->YAML);
  Node t = Y(a->YAML);
  EXPECT_EQ(field(t, "secret"), Node("12345678901234567890123456789012"));
  // The group lists only 42. The build keeps that first and appends the remaining nodes in profile
  // order, whereas Nodes below follows the profile from the start.
  EXPECT_EQ(field(field(t, "proxy-groups").items()[0], "proxies"),
            Y("['42', 'true', '0123']"));
  EXPECT_EQ(a->Nodes, (std::vector<std::string>{"true", "0123", "42"}));
}

// Matching is exact: other capitals, a leading space or an empty string are refused. "mixed" and
// "script" are refused as well, so such a value gives an error instead of reaching the core.
TEST(Validators, ModesStacksDNSModes) {
  for (auto m : {"rule", "global", "direct"}) EXPECT_TRUE(ValidMode(m)) << m;
  for (auto m : {"", "Rule", "GLOBAL", "script", " rule"}) EXPECT_FALSE(ValidMode(m)) << m;
  for (auto s : {"gvisor", "system"}) EXPECT_TRUE(ValidStack(s)) << s;
  for (auto s : {"", "mixed", "lwip", "GVISOR"}) EXPECT_FALSE(ValidStack(s)) << s;
  for (auto d : {"auto", "custom", "dnsmasq"}) EXPECT_TRUE(ValidDNSMode(d)) << d;
  for (auto d : {"", "Auto", "fake-ip"}) EXPECT_FALSE(ValidDNSMode(d)) << d;
}

TEST(Validators, DNSServer) {
  // Empty input gets this message too, since after trimming there is no single address left.
  const std::string spaces = "dns server must be a single address without spaces or commas";
  auto invalid = [](const char* s) {
    return zol::sprintf("invalid dns server %q (use IP, IP:port, tls://… or https://…)", s);
  };
  struct Case {
    const char* in;
    std::string err;
  };
  const Case cases[] = {
      {"223.5.5.5", ""},
      {"  223.5.5.5\t", ""},
      {"2001:db8::1", ""},
      {"::ffff:10.0.0.1", ""},
      {"[2001:db8::1]", ""},
      {"[2001:db8::1]:53", ""},
      {"1.2.3.4:053", ""},
      {"1.2.3.4:65535", ""},
      {"tls://dns.example:853", ""},
      {"https://dns.example/dns-query", ""},
      {"quic://x", ""},
      {"", spaces},
      {"   ", spaces},
      {"1.2.3.4,", spaces},
      {"1.2.3.4 5.6.7.8", spaces},
      {"tls://a b", spaces},
      {"tls://", invalid("tls://")},
      {"TLS://dns.example", invalid("TLS://dns.example")},
      {"dns.example:53", invalid("dns.example:53")},
      {"1.2.3.4:0", invalid("1.2.3.4:0")},
      {"1.2.3.4:65536", invalid("1.2.3.4:65536")},
      {"1.2.3.4:000053", invalid("1.2.3.4:000053")},
      {"1.2.3.4:+53", invalid("1.2.3.4:+53")},
      {"1.2.3.4:", invalid("1.2.3.4:")},
      {"2001:db8::1:53:x", invalid("2001:db8::1:53:x")},
      {"01.2.3.4", invalid("01.2.3.4")},
      {"1.2.3", invalid("1.2.3")},
      {"udp://1.2.3.4", invalid("udp://1.2.3.4")},
  };
  for (const auto& c : cases) {
    auto r = ValidDNSServer(c.in);
    // error() is read only when the check failed; success becomes "" to match the table.
    EXPECT_EQ(r ? "" : r.error().message(), c.err) << c.in;
  }
  // The message shows the trimmed text.
  EXPECT_EQ(ValidDNSServer("  bad  ").error().message(), invalid("bad"));
}

TEST(Validators, RedirListenAndPort) {
  for (auto a : {"10.0.0.1", "172.16.0.1", "172.31.255.254", "192.168.1.1", "::ffff:192.168.1.1"}) {
    EXPECT_TRUE(ValidRedirListen(a)) << a;
  }
  // Loopback, public and wildcard addresses are refused, and so is fd00::1, which is private but
  // not IPv4. The text must be a bare address, without a port or a host name.
  for (auto a : {"127.0.0.1", "8.8.8.8", "172.32.0.1", "172.15.255.255", "192.169.0.1",
                 "fd00::1", "::1", "", "router.lan", "0.0.0.0", "10.0.0.1:80"}) {
    auto r = ValidRedirListen(a);
    ASSERT_FALSE(r) << a;
    EXPECT_EQ(r.error().message(),
              zol::sprintf("invalid redir listen address %q (must be a private LAN IPv4 address)", a));
  }
  EXPECT_TRUE(ValidRedirPort(1024));
  EXPECT_TRUE(ValidRedirPort(65535));
  EXPECT_EQ(ValidRedirPort(1023).error().message(), "invalid redir port 1023 (1024-65535)");
  EXPECT_EQ(ValidRedirPort(65536).error().message(), "invalid redir port 65536 (1024-65535)");
  EXPECT_EQ(ValidRedirPort(-1).error().message(), "invalid redir port -1 (1024-65535)");
  // Both ports are already taken in every runtime, as mixed-port and external-controller, so a
  // redirect listener on either would collide. They come from the brand settings and are not
  // written here as numbers.
  for (int p : {brand::MixedPort(), brand::ControllerPort()}) {
    EXPECT_EQ(ValidRedirPort(p).error().message(),
              zol::sprintf("redir port %d conflicts with the mixed / controller port", p));
  }
}

// Capitals do not matter, but the whole word must match: "hysteria3" and "wg" are not taken for
// their neighbours.
TEST(Validators, UDPOnlyProtocols) {
  for (auto t : {"hysteria", "Hysteria2", "TUIC", "wireguard"}) EXPECT_TRUE(udpOnlyProtocol(t)) << t;
  for (auto t : {"ss", "vmess", "hysteria3", "", "wg"}) EXPECT_FALSE(udpOnlyProtocol(t)) << t;
}

TEST(Inspect, SummaryWithoutOptions) {
  const char* profile = R"(# flag=tags
proxies:
  - {name: 🇭🇰 香港 01 AlphaNet, type: ss, server: a.example, port: 1}
  - {name: 🇯🇵 东京 02, type: ss, server: b.example, port: 2}
proxy-groups:
  - {name: Pick, type: select, proxies: [🇯🇵 东京 02]}
)";
  // The landing refers to its node by the shortened name, as it reads once the tag "AlphaNet" is
  // off.
  std::vector<Landing> landings = {
      {"Home", "type: ss\nserver: h.example\nport: 3\n", "🇭🇰 香港 01", "top", ""}};
  // With the last argument true the tags are stripped: "🇭🇰 香港 01 AlphaNet" is listed as "🇭🇰 香港
  // 01". The plain Inspect call below keeps the full name.
  auto r = InspectWith(profile, landings, true);
  ASSERT_TRUE(r) << r.error().message();
  // Inspection gives only the summary; no runtime file is produced.
  EXPECT_TRUE(r->YAML.empty());
  EXPECT_EQ(r->Nodes, (std::vector<std::string>{"🇭🇰 香港 01", "🇯🇵 东京 02"}));
  EXPECT_EQ(r->LandingNames, std::vector<std::string>{"Home"});
  // The landing placed at "top" comes first, then the node the group already lists, then the node
  // the build would add. Nodes above holds only the subscription's own nodes, so the landing is
  // missing there.
  EXPECT_EQ(r->Options, (std::vector<std::string>{"Home", "🇯🇵 东京 02", "🇭🇰 香港 01"}));

  auto plain = Inspect(profile);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Options, (std::vector<std::string>{"🇯🇵 东京 02", "🇭🇰 香港 01 AlphaNet"}));
  EXPECT_TRUE(plain->LandingNames.empty());
  EXPECT_EQ(Inspect("proxies: 3").error().message(), "subscription content has no proxies list");
}

// Malformed parts of a valid profile are skipped; the build still succeeds.
TEST(Build, MalformedPartsAreSkipped) {
  const char* profiles[] = {
      "proxies: [1, x, [a], {name: ''}, {name: ok, type: ss, server: s, port: 1}, {1: 2}]\n",
      "proxies: []\nproxy-groups: {a: b}\nrules: {x: y}\n",
      "proxies: []\nproxy-groups: [1, x, {type: select, proxies: notalist}, "
      "{type: select, proxies: [{a: 1}, [1], null, 3, '']}, {name: [1]}]\n",
      "proxies: []\ndns: [1, 2]\nprofile: 5\ntun: x\nsniffer: 1\nrule-providers: [a]\n",
      "proxies: []\ndns: {1: x}\nrules: [1, 2.5, true, null, [a], {b: c}]\n",
      "proxies: []\ndns: {enable: false, nameserver: {a: b}, nameserver-policy: [x]}\n",
  };
  // Switches on the steps that edit nodes, groups, rules, dns and listeners, so that they meet the
  // malformed sections too; with opts() alone many of them would not run. "ok" is a node only in
  // the first profile, so for the others the rule and the landing point at a name that does not
  // exist, and the build must still succeed.
  BuildOptions every = opts();
  every.Tun = true;
  every.RealIPDNS = true;
  every.StripTags = true;
  every.RedirPort = 7000;
  every.Rules = {{"DOMAIN", "a.example", "DIRECT", true}, {"DOMAIN-SUFFIX", "b.example", "ok", false}};
  every.Landings = {{"L", "type: ss\nserver: l\nport: 1\n", "ok", "after", "ok"}};
  for (const char* p : profiles) {
    SCOPED_TRACE(p);
    for (const BuildOptions& o : {opts(), every}) {
      auto r = Build(p, o);
      ASSERT_TRUE(r) << r.error().message();
      // Success alone is not enough: whatever was skipped or passed through must still leave YAML
      // the decoder accepts.
      EXPECT_TRUE(decodeYAML(r->YAML)) << "the output reads back";
    }
  }
}

// Hostile bytes fail with the decoding message or build; nothing crashes or hangs.
TEST(Build, HostileBytes) {
  // A hundred thousand open brackets, never closed: a reader that recurses without a depth limit
  // would run out of stack.
  std::string deep = "proxies: []\nx: " + std::string(100000, '[') + "\n";
  // Each level is a list of ten aliases to the one before. The first holds 10 items, b stands for
  // 100, and k, ten levels after a, for 10 to the power of 11. Expanding the aliases without a
  // limit would exhaust memory.
  std::string bomb = "proxies: []\na: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'k'; ++c) {
    bomb += zol::sprintf("%c: &%c [*%c, *%c, *%c, *%c, *%c, *%c, *%c, *%c, *%c, *%c]\n", c, c,
                         c - 1, c - 1, c - 1, c - 1, c - 1, c - 1, c - 1, c - 1, c - 1, c - 1);
  }
  // Beyond the two above: bytes that are not UTF-8, a cut-off document, an embedded NUL (kept by
  // giving the length explicitly), aliases that contain themselves, an unknown YAML version and a
  // second document.
  const std::string inputs[] = {
      deep,
      bomb,
      "proxies: []\nx: \xff\xfe\n",
      "proxies: [{name: \"\xc3\x28\", type: ss}]\n",
      "proxies: [{name: a\n",
      std::string("proxies: []\0x: 1\n", 18),
      "a: &a [*a]\nproxies: []\n",
      "proxies: &p [*p]\n",
      "%YAML 9.9\n---\nproxies: []\n",
      "proxies: []\n--- \nproxies: x\n",
  };
  for (const auto& in : inputs) {
    auto r = Build(in, opts());
    // Either outcome is allowed, because whether such input is tolerated is up to the reader. A
    // refusal, though, must use one of these two messages.
    if (!r) {
      const std::string& m = r.error().message();
      EXPECT_TRUE(m.starts_with("parse subscription: ") ||
                  m == "subscription content has no proxies list")
          << m;
    }
  }
}

// ---- golden runtime file ----

// A copy with every mapping's keys sorted, so that trees compare by content.
Node canon(const Node& n) {
  // Sequences keep their order, since the order of rules and group members carries meaning; only
  // their elements are normalised.
  if (n.isSeq()) {
    Seq s;
    for (const auto& e : n.items()) s.push_back(canon(e));
    return Node(std::move(s));
  }
  if (n.isMap()) {
    Map m;
    for (const auto& e : n.entries()) m.push_back(Entry{e.key, canon(e.value)});
    std::sort(m.begin(), m.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    return Node(std::move(m));
  }
  return n;
}

// A file that cannot be opened reads as an empty string, which is why the golden test checks that
// the profile is not empty. Binary mode keeps the bytes as they are.
std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Names the differing paths of two trees (first few).
void diff(const Node& a, const Node& b, const std::string& path, std::vector<std::string>& out) {
  // The limit is tested on entry, so the report stays short, though one mapping with many missing
  // keys can still push it past 20.
  if (out.size() >= 20 || a == b) return;
  if (a.isMap() && b.isMap()) {
    for (const auto& e : a.entries()) {
      const Node* o = b.get(e.key);
      if (!o) out.push_back(path + "/" + e.key + ": missing in golden");
      else diff(e.value, *o, path + "/" + e.key, out);
    }
    // The first loop finds keys only the output has and descends into the shared ones; this one
    // finds keys only the golden file has.
    for (const auto& e : b.entries()) {
      if (!a.get(e.key)) out.push_back(path + "/" + e.key + ": missing in output");
    }
    return;
  }
  // Only lists of equal length are compared item by item. After an insertion each later index
  // would be off by one, so lists of different length are printed whole below.
  if (a.isSeq() && b.isSeq() && a.items().size() == b.items().size()) {
    for (size_t i = 0; i < a.items().size(); ++i) {
      diff(a.items()[i], b.items()[i], path + "/" + std::to_string(i), out);
    }
    return;
  }
  // A node that cannot be encoded shows as "?", so reporting a difference cannot itself fail.
  auto show = [](const Node& n) {
    auto y = encodeYAML(n);
    return y ? *y : std::string("?");
  };
  out.push_back(path + ": output " + show(a) + " golden " + show(b));
}

// Builds one large profile with nearly every option set and compares the tree with a stored file,
// so a change in how the steps interact shows up even where no smaller test looks.
TEST(Build, GoldenRuntimeWithEveryOption) {
  const fs::path dir = ZOL_PATCH_TESTDATA;
  const std::string profile = readFile(dir / "full_profile.yaml");
  ASSERT_FALSE(profile.empty());
  BuildOptions o;
  o.Mode = "global";
  o.Tun = true;
  o.Transparent = true;
  // With a listen address the redirect becomes the single entry in "listeners", whose name is
  // adjusted to the brand further down.
  o.RedirPort = 7892;
  o.RedirListen = "192.168.8.1";
  o.TProxyPort = 7893;
  o.RealIPDNS = true;
  o.Stack = "system";
  o.AllowLAN = true;
  o.Secret = "00000000000000000000000000000042";
  o.DNSMode = "custom";
  o.DNSServers = {"223.6.6.6", "tls://dot.example.cn:853"};
  o.StripTags = true;
  o.Rules = {
      {"DOMAIN-SUFFIX", "intranet.example", "DIRECT", true},
      {"DOMAIN", "api.shop.example", "🇯🇵 东京 02", true},
      {"DOMAIN-KEYWORD", "tracker", "REJECT", false},
      {"DOMAIN-SUFFIX", "video.example", "📺 流媒体", false},
      {"IP-CIDR", "172.20.0.0/16", "DIRECT", false},
  };
  // Covers the ways to write a landing: block and flow YAML, a "name" inside the text that gives
  // way to the landing's own, and the positions "top", "after" a named node, and none.
  o.Landings = {
      {"🏠 家宽", "name: ignored\ntype: ss\nserver: 198.51.100.7\nport: 8388\ncipher: aes-256-gcm\n"
                 "password: home-pass\n",
       "🇭🇰 香港 01 AlphaNet", "top", ""},
      {"🏢 办公", "{type: trojan, server: 198.51.100.8, port: 443, password: office-pass, sni: office.example}",
       "🇯🇵 东京 02", "after", "🇯🇵 东京 02"},
      {"🧪 备用", "type: socks5\nserver: 198.51.100.9\nport: 1080\n", "", "", ""},
  };
  auto r = Build(profile, o);
  ASSERT_TRUE(r) << r.error().message();
  // Only a value starting with 1 rewrites the golden file, and this happens before it is read, so
  // that run compares the output with itself. The temporary stream closes at the end of its
  // statement, so the read below sees the whole file.
  if (const char* update = std::getenv("ZOL_UPDATE_GOLDEN"); update && *update == '1') {
    std::ofstream(dir / "full_runtime.yaml", std::ios::binary) << r->YAML;
  }
  Node got = Y(r->YAML);
  Node want = Y(readFile(dir / "full_runtime.yaml"));
  // Brand values come from the build settings; the golden file holds the defaults.
  want.set("mixed-port", brand::MixedPort());
  want.set("external-controller", zol::sprintf("127.0.0.1:%d", brand::ControllerPort()));
  // get() returns a pointer into the tree, so the rename changes want in place. With any other
  // number of listeners the tree is left alone and the comparison reports it.
  if (Node* l = want.get("listeners"); l && l->isSeq() && l->items().size() == 1) {
    l->items()[0].set("name", std::string(brand::ShortName) + "-redir");
  }
  std::vector<std::string> diffs;
  // Both sides are sorted first because comparing mappings is sensitive to key order, which is not
  // part of what the golden file fixes.
  diff(canon(got), canon(want), "", diffs);
  for (const auto& d : diffs) ADD_FAILURE() << d;

  EXPECT_EQ(r->MainGroup, "🚀 节点选择");
  EXPECT_EQ(r->LandingNames, (std::vector<std::string>{"🏠 家宽", "🏢 办公", "🧪 备用"}));
  // "top" puts the first landing at the head of the choices, and the one without a position goes
  // to the end.
  EXPECT_EQ(r->Options.front(), "🏠 家宽");
  EXPECT_EQ(r->Options.back(), "🧪 备用");
}

}  // namespace
}  // namespace zol::patch
