#include <gtest/gtest.h>

#include <functional>

#include "brand/brand.h"
#include "patch/patch.h"
#include "runtime/runtime.h"

namespace zol::runtime {
namespace {

// Every check of the run flags: what is refused with which message, and what
// the state holds afterwards when the flags pass.
TEST(RunFlags, Checks) {
  const int mixed = brand::MixedPort();
  struct Case {
    const char* name;
    std::function<void(RunFlags&)> flags;
    std::string err;                               // "" when accepted
    std::function<void(store::State&)> want = {};  // the state expected from `stored`
  };
  const Case cases[] = {
      {"nothing given keeps the persisted settings", [](RunFlags&) {}, "",
       [](store::State& s) {
         s.Tun = false;  // the per-start switches are not persisted
         s.AllowLAN = false;
         s.Stack = patch::DefaultStack();
       }},
      {"mode", [](RunFlags& f) { f.Mode = "direct"; }, "",
       [](store::State& s) {
         s.Mode = "direct";
         s.Tun = false;
         s.AllowLAN = false;
         s.Stack = patch::DefaultStack();
       }},
      {"bad mode", [](RunFlags& f) { f.Mode = "Rule"; }, "invalid mode \"Rule\" (rule|global|direct)"},
      {"bad stack", [](RunFlags& f) { f.Stack = "lwip"; }, "invalid tun stack \"lwip\" (gvisor|system)"},
      {"node auto clears the choice", [](RunFlags& f) { f.Node = "auto"; }, "",
       [](store::State& s) {
         s.Node.clear();
         s.Tun = false;
         s.AllowLAN = false;
         s.Stack = patch::DefaultStack();
       }},
      {"redir port below 1024", [](RunFlags& f) { f.RedirPort = 80; }, "invalid redir port 80 (1024-65535)"},
      {"redir port on the mixed port", [&](RunFlags& f) { f.RedirPort = mixed; },
       sprintf("redir port %d conflicts with the mixed / controller port", mixed)},
      {"redir port with tun", [](RunFlags& f) { f.RedirPort = 12345; f.Tun = true; },
       "--redir-port cannot be combined with --tun / --transparent"},
      {"redir listen without redir port", [](RunFlags& f) { f.RedirListen = "192.168.1.1"; },
       "--redir-listen needs --redir-port"},
      {"redir listen not private", [](RunFlags& f) { f.RedirPort = 12345; f.RedirListen = "8.8.8.8"; },
       "invalid redir listen address \"8.8.8.8\" (must be a private LAN IPv4 address)"},
      {"tproxy port without redir port", [](RunFlags& f) { f.TProxyPort = 12346; },
       "--tproxy-port needs --redir-port"},
      {"tproxy port equal to the redir port", [](RunFlags& f) { f.RedirPort = 12345; f.TProxyPort = 12345; },
       "invalid tproxy port 12345"},
      {"tproxy port out of range", [](RunFlags& f) { f.RedirPort = 12345; f.TProxyPort = 70000; },
       "invalid tproxy port 70000"},
      {"router redirect", [](RunFlags& f) { f.RedirPort = 12345; f.TProxyPort = 12346; f.RedirListen = "10.0.0.1"; },
       "",
       [](store::State& s) {
         s.RedirPort = 12345;
         s.TProxyPort = 12346;
         s.RedirListen = "10.0.0.1";
         s.Tun = false;
         s.AllowLAN = false;
         s.Stack = patch::DefaultStack();
       }},
      {"bad dns mode", [](RunFlags& f) { f.DNSMode = "doh"; }, "invalid dns mode \"doh\" (auto|custom|dnsmasq)"},
      {"custom dns takes the persisted servers", [](RunFlags& f) { f.DNSMode = "custom"; }, "",
       [](store::State& s) {
         s.DNSMode = "custom";
         s.Tun = false;
         s.AllowLAN = false;
         s.Stack = patch::DefaultStack();
       }},
      {"both hijack switches", [](RunFlags& f) { f.DNSHijack = f.NoDNSHijack = true; },
       "--dns-hijack and --no-dns-hijack are mutually exclusive"},
      {"dns settings", [](RunFlags& f) { f.DNSMode = "custom"; f.DNSServers = {"1.1.1.1"}; f.NoDNSHijack = true; }, "",
       [](store::State& s) {
         s.DNSMode = "custom";
         s.DNSServers = {"1.1.1.1"};
         s.DNSNoHijack = true;
         s.Tun = false;
         s.AllowLAN = false;
         s.Stack = patch::DefaultStack();
       }},
      {"no-tags wins over tags", [](RunFlags& f) { f.Tags = f.NoTags = true; }, "",
       [](store::State& s) {
         s.Tags = false;
         s.Tun = false;
         s.AllowLAN = false;
         s.Stack = patch::DefaultStack();
       }},
  };
  // What an earlier start left: a persisted mode, DNS and node, and switches
  // that hold only for the start that gave them.
  store::State stored;
  stored.Mode = "global";
  stored.Node = "n1";
  stored.Tun = true;
  stored.AllowLAN = true;
  stored.Stack = "system";
  stored.DNSMode = "dnsmasq";
  stored.DNSServers = {"9.9.9.9"};
  stored.Tags = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunFlags f;
    c.flags(f);
    store::State got = stored;
    auto r = ApplyRunFlags(got, f);
    EXPECT_EQ(r ? "" : r.error().message(), c.err);
    if (!r || !c.want) continue;
    store::State want = stored;
    c.want(want);
    EXPECT_EQ(got, want);
  }
  // Custom DNS needs servers from the flags or from an earlier start.
  store::State none;
  RunFlags custom;
  custom.DNSMode = "custom";
  auto r = ApplyRunFlags(none, custom);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "--dns-mode custom needs at least one --dns-server");
}

// The bypass flags: the list stored as networks and kept from start to
// start like the DNS servers, cleared with --no-bypass; detection switched
// off and on; a refused value changes nothing.
TEST(RunFlags, Bypass) {
  struct Case {
    const char* name;
    std::function<void(RunFlags&)> flags;
    std::string err;
    std::vector<std::string> bypass;  // the stored list afterwards
    bool noAuto;
  };
  const std::vector<std::string> stored = {"198.51.100.0/24"};
  const Case cases[] = {
      {"kept when not given", [](RunFlags&) {}, "", stored, true},
      {"replaced, as networks, without duplicates",
       [](RunFlags& f) { f.Bypass = {"192.0.2.9/24", "2001:db8::/32", "192.0.2.0/24"}; }, "",
       {"192.0.2.0/24", "2001:db8::/32"}, true},
      {"cleared", [](RunFlags& f) { f.NoBypass = true; }, "", {}, true},
      {"detection on again", [](RunFlags& f) { f.AutoBypass = true; }, "", stored, false},
      {"a refused value names itself", [](RunFlags& f) { f.Bypass = {"10.0.0.0/8", "localhost"}; },
       "invalid bypass \"localhost\" (use a network such as 192.0.2.0/24 or 2001:db8::/32, or one address)"},
      {"list and clear together", [](RunFlags& f) { f.Bypass = {"10.0.0.0/8"}; f.NoBypass = true; },
       "--bypass and --no-bypass are mutually exclusive"},
      {"detection on and off together", [](RunFlags& f) { f.AutoBypass = f.NoAutoBypass = true; },
       "--auto-bypass and --no-auto-bypass are mutually exclusive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::State st;
    st.Bypass = stored;
    st.NoAutoBypass = true;
    RunFlags f;
    c.flags(f);
    auto r = ApplyBypassFlags(st, f);
    EXPECT_EQ(r ? "" : r.error().message(), c.err);
    if (!r) {
      EXPECT_EQ(st.Bypass, stored);
      continue;
    }
    EXPECT_EQ(st.Bypass, c.bypass);
    EXPECT_EQ(st.NoAutoBypass, c.noAuto);
  }
  // Through the whole of the run flags, both persist.
  store::State st;
  st.Bypass = stored;
  st.NoAutoBypass = true;
  ASSERT_TRUE(ApplyRunFlags(st, RunFlags{}));
  EXPECT_EQ(st.Bypass, stored);
  EXPECT_TRUE(st.NoAutoBypass);
}

// The gateway flags: on and off persist like the DNS flags, the LAN
// interfaces and the backend persist until given again, the listener ports
// default to the brand's, and the combinations that cannot work are refused
// with the state unchanged.
TEST(RunFlags, Gateway) {
  struct Case {
    const char* name;
    bool storedOn;
    std::function<void(RunFlags&)> flags;
    std::string err;
    bool on = false;
    std::vector<std::string> lanIfs = {"br0"};
    std::string firewall = "iptables";
    int redir = 0, tproxy = 0;
  };
  const int r = brand::RedirPort(), t = brand::TProxyPort();
  const Case cases[] = {
      {"switched on", false, [](RunFlags& f) { f.Gateway = true; }, "", true, {"br0"}, "iptables", r, t},
      {"kept on without the flag", true, [](RunFlags&) {}, "", true, {"br0"}, "iptables", r, t},
      {"switched off", true, [](RunFlags& f) { f.NoGateway = true; }, "", false},
      {"off stays off", false, [](RunFlags&) {}, "", false},
      {"given ports win", false, [](RunFlags& f) { f.Gateway = true; f.RedirPort = 12345; f.TProxyPort = 12346; },
       "", true, {"br0"}, "iptables", 12345, 12346},
      {"interfaces and backend replaced, without duplicates", true,
       [](RunFlags& f) { f.LanIfs = {"br-lan", "wlan1", "br-lan"}; f.Firewall = "nft"; }, "", true,
       {"br-lan", "wlan1"}, "nft", r, t},
      {"interfaces found by themselves again", true, [](RunFlags& f) { f.LanIfs = {"auto"}; }, "", true, {},
       "iptables", r, t},
      {"auto backend stored as the default", true, [](RunFlags& f) { f.Firewall = "auto"; }, "", true, {"br0"}, "",
       r, t},
      {"both switches", false, [](RunFlags& f) { f.Gateway = f.NoGateway = true; },
       "--gateway and --no-gateway are mutually exclusive"},
      {"with tun", false, [](RunFlags& f) { f.Gateway = true; f.Tun = true; },
       "--gateway cannot be combined with --tun / --transparent"},
      {"stored, with transparent", true, [](RunFlags& f) { f.Transparent = true; },
       "--gateway cannot be combined with --tun / --transparent"},
      {"with a redir listen address", false,
       [](RunFlags& f) { f.Gateway = true; f.RedirPort = 12345; f.RedirListen = "192.168.1.1"; },
       "--redir-listen cannot be combined with --gateway"},
      {"bad backend", false, [](RunFlags& f) { f.Gateway = true; f.Firewall = "pf"; },
       "unknown firewall \"pf\" (auto, nft or iptables)"},
      {"bad interface name", false, [](RunFlags& f) { f.Gateway = true; f.LanIfs = {"../etc"}; },
       "invalid LAN interface name \"../etc\""},
      {"interface name too long", false, [](RunFlags& f) { f.LanIfs = {"a-very-long-name0"}; },
       "invalid LAN interface name \"a-very-long-name0\""},
      {"the tproxy port on the redirect port", false,
       [&](RunFlags& f) { f.Gateway = true; f.TProxyPort = r; }, sprintf("invalid tproxy port %d", r)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::State st;
    st.Gateway = c.storedOn;
    st.LanIfs = {"br0"};
    st.Firewall = "iptables";
    const store::State before = st;
    RunFlags f;
    c.flags(f);
    auto res = ApplyRunFlags(st, f);
    EXPECT_EQ(res ? "" : res.error().message(), c.err);
    if (!res) continue;
    EXPECT_EQ(st.Gateway, c.on);
    EXPECT_EQ(st.LanIfs, c.lanIfs);
    EXPECT_EQ(st.Firewall, c.firewall);
    EXPECT_EQ(st.RedirPort, c.redir);
    EXPECT_EQ(st.TProxyPort, c.tproxy);
  }
}

TEST(RunFlags, EffectiveDNSFallsBackWithAWarning) {
  struct Case {
    const char* name;
    std::string mode;
    std::vector<std::string> servers;
    std::string wantMode;
    std::string warning;
  } cases[] = {
      {"auto", "auto", {}, "auto", ""},
      {"custom", "custom", {"1.1.1.1", "tls://dns.example"}, "custom", ""},
      {"custom without servers", "custom", {}, "auto",
       "dns mode custom has no dns servers; using dns mode auto for this run"},
      {"custom with a bad server", "custom", {"1.1.1.1", "a b"}, "auto",
       "dns server must be a single address without spaces or commas; using dns mode auto for this run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::State s;
    s.DNSMode = c.mode;
    s.DNSServers = c.servers;
    Notes notes;
    auto [mode, servers] = EffectiveDNS(s, notes);
    EXPECT_EQ(mode, c.wantMode);
    EXPECT_EQ(servers, c.wantMode == "custom" ? c.servers : std::vector<std::string>{});
    auto got = notes.Take();
    ASSERT_EQ(got.size(), c.warning.empty() ? 0u : 1u);
    if (!got.empty()) {
      EXPECT_EQ(got[0].kind, Note::Warning);
      EXPECT_EQ(got[0].text, c.warning);
    }
  }
}

TEST(Notes, InOrderOnceAndTaken) {
  Notes n;
  n.Info("a");
  n.WarnOnce("k", "b");
  n.WarnOnce("k", "b again");
  n.Warn("c");
  auto got = n.Take();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].text, "a");
  EXPECT_EQ(got[1].text, "b");
  EXPECT_EQ(got[2].text, "c");
  EXPECT_TRUE(n.Empty());
  n.WarnOnce("k", "still once");  // the key is remembered after Take
  EXPECT_TRUE(n.Empty());
}

}  // namespace
}  // namespace zol::runtime
