// The TUN's bypass of overlay and container networks, on interfaces of a
// network namespace of the test's own, and the user's own bypass list.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fixture.h"
#include "patch/node.h"

namespace zol::e2e {
namespace {

using Strings = std::vector<std::string>;

const char* const kProfile = kOneNodeProfile;


// A network and mount namespace with a sysfs of its own, held by a process
// that sleeps in it; commands enter it with nsenter.
class Netns {
 public:
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;
  explicit Netns(const TempDir& tmp) : log_(tmp.file("netns.log")) {}
  ~Netns() {
    if (pid_ > 0) {
      // Undone by hand: in a chroot the mount may propagate to the parent.
      sh("umount /sys");
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Makes the namespace and runs the shell commands setup in it; "" when
  // that worked, else why not.
  std::string start(const std::string& setup) {
    RunOpts o;
    o.program = "/usr/bin/unshare";
    // "/" is no mount point in a chroot: its propagation is left as it is
    // there (unshare's own default would fail), made private elsewhere.
    pid_ = spawn({"-nm", "--propagation", "unchanged", "--", "/bin/sh", "-c",
                  "mount --make-rprivate / 2>/dev/null || :; set -e; mount -t sysfs sysfs /sys; ip link set lo up; " +
                      setup + "; echo READY; exec sleep 600"},
                 o, log_);
    if (waitForText(log_, "READY", 20000)) return "";
    return "namespace setup failed: " + readFile(log_);
  }
  // Runs the shell commands in the namespace; their output when they fail.
  // Entering a mount namespace moves to its root: -r and -w keep the
  // process's own root and directory (a chroot's, where the test runs in one).
  std::string sh(const std::string& cmds) const {
    RunOpts o;
    o.program = "/usr/bin/nsenter";
    Outcome r = run({"-t", std::to_string(pid_), "-n", "-m", "-r", "-w", "--", "/bin/sh", "-c", "set -e; " + cmds}, o);
    return r.code == 0 ? "" : r.out + r.err;
  }
  // o running the client in the namespace.
  RunOpts inside(RunOpts o) const {
    o.program = "/usr/bin/nsenter";
    return o;
  }
  Strings args(const Strings& zolArgs) const {
    Strings a{"-t", std::to_string(pid_), "-n", "-m", "-r", "-w", "--", ZOL_CLI_BIN};
    a.insert(a.end(), zolArgs.begin(), zolArgs.end());
    return a;
  }

 private:
  std::string log_;
  pid_t pid_ = 0;
};

class BypassE2E : public Fixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Fixture::SetUp());
    svc.addAccount({.email = "u@example.com", .password = "pw", .profile = kProfile});
  }
  // The runtime configuration the running core was started with: the file
  // after its "-f".
  patch::Node runtimeConfig() const {
    std::string cmd = readFile("/proc/" + std::to_string(corePid()) + "/cmdline");
    Strings argv;
    for (size_t b = 0, e; b < cmd.size(); b = e + 1) {
      e = cmd.find('\0', b);
      if (e == std::string::npos) e = cmd.size();
      argv.push_back(cmd.substr(b, e - b));
    }
    std::string file;
    for (size_t i = 0; i + 1 < argv.size(); i++)
      if (argv[i] == "-f") file = argv[i + 1];
    auto tree = patch::decodeYAML(readFile(file));
    EXPECT_TRUE(tree.has_value()) << file;
    return tree ? *tree : patch::Node();
  }
  // Its TUN block's route-exclude-address; {"<absent>"} when there is none.
  Strings bypass() const {
    patch::Node root = runtimeConfig();
    const patch::Node* tun = root.get("tun");
    const patch::Node* list = tun ? tun->get("route-exclude-address") : nullptr;
    if (!list) return {"<absent>"};
    Strings out;
    if (!list->isSeq()) return {"<not a list>"};
    for (const auto& v : list->items()) out.push_back(v.isStr() ? v.asStr() : "<not text>");
    return out;
  }
};

// The interfaces of the machine (the namespace) at every build: up, the hot
// reload of a change, and the next up with the user's own networks.
TEST_F(BypassE2E, OverlayAndContainerNetworksStayOutOfTheTun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  if (::access("/usr/bin/unshare", X_OK) != 0 || ::access("/usr/bin/nsenter", X_OK) != 0)
    GTEST_SKIP() << "needs unshare and nsenter (util-linux)";
  login();
  Outcome cached = zol({"refresh"});  // the client in the namespace cannot reach the service
  ASSERT_EQ(cached.code, 0) << cached.err;

  Netns ns(tmp);
  std::string why = ns.start(
      "ip tuntap add dev tailscale0 mode tun; ip addr add 100.101.102.103/32 dev tailscale0;"
      "ip -6 addr add fd7a:115c:a1e0::1234/128 dev tailscale0 nodad; ip link set tailscale0 up;"
      "ip link add docker0 type bridge; ip addr add 172.17.0.1/16 dev docker0; ip link set docker0 up;"
      "ip link add br-0abc type bridge; ip addr add 172.18.0.1/16 dev br-0abc; ip link set br-0abc up;"
      "ip tuntap add dev wg0 mode tun; ip addr add 10.7.0.2/24 dev wg0; ip link set wg0 up;"
      "ip link add eth9 type veth peer name veth9; ip addr add 192.168.50.2/24 dev eth9;"
      "ip link set eth9 up; ip link set veth9 up");
  if (!why.empty()) GTEST_SKIP() << why;

  auto zolIn = [&](const Strings& args) { return zolWith(ns.inside(opts), ns.args(args)); };
  coreMayRun = true;
  const Strings detected = {"100.64.0.0/10", "fd7a:115c:a1e0::/48", "10.7.0.0/24", "172.17.0.0/16",
                            "172.18.0.0/16"};

  Outcome up = zolIn({"up", "--tun", "--no-proxy"});
  ASSERT_EQ(up.code, 0) << up.err;
  EXPECT_NE(up.out.find(" tun=gvisor bypass=tailscale0,wg0,docker0,br-0abc proxy="), std::string::npos) << up.out;
  EXPECT_EQ(bypass(), detected);
  Outcome st = zolIn({"status", "--json"});
  ASSERT_EQ(st.code, 0) << st.err;
  EXPECT_EQ(nlohmann::json::parse(st.out)["bypass"], nlohmann::json(detected));
  EXPECT_NE(zolIn({"status"}).out.find("\nBypass:    100.64.0.0/10, fd7a:115c:a1e0::/48, 10.7.0.0/24, "
                                       "172.17.0.0/16, 172.18.0.0/16\n"),
            std::string::npos);

  // A hot reload builds again: the same list, and an interface that came
  // since joins it.
  Outcome rule = zolIn({"rule", "add", "--type", "DOMAIN", "--payload", "example.org", "--target", "DIRECT"});
  ASSERT_EQ(rule.code, 0) << rule.err;
  EXPECT_EQ(bypass(), detected);
  ASSERT_EQ(ns.sh("ip link add podman0 type bridge; ip addr add 10.88.0.1/16 dev podman0"), "");
  rule = zolIn({"rule", "remove", "0"});
  ASSERT_EQ(rule.code, 0) << rule.err;
  Strings withPodman = detected;
  withPodman.push_back("10.88.0.0/16");
  EXPECT_EQ(bypass(), withPodman);

  // The user's own networks come last; without detection only they remain,
  // and both choices persist.
  up = zolIn({"up", "--tun", "--no-proxy", "--bypass", "192.0.2.0/24", "--bypass", "2001:db8::1/32"});
  ASSERT_EQ(up.code, 0) << up.err;
  EXPECT_NE(up.out.find(" bypass=tailscale0,wg0,docker0,br-0abc,podman0,+2 "), std::string::npos) << up.out;
  Strings all = withPodman;
  all.insert(all.end(), {"192.0.2.0/24", "2001:db8::/32"});
  EXPECT_EQ(bypass(), all);
  up = zolIn({"up", "--tun", "--no-proxy", "--no-auto-bypass"});
  ASSERT_EQ(up.code, 0) << up.err;
  EXPECT_EQ(bypass(), (Strings{"192.0.2.0/24", "2001:db8::/32"}));
  up = zolIn({"up", "--transparent", "--no-proxy"});
  ASSERT_EQ(up.code, 0) << up.err;
  EXPECT_EQ(bypass(), (Strings{"192.0.2.0/24", "2001:db8::/32"}));
  up = zolIn({"up", "--tun", "--no-proxy", "--no-bypass", "--auto-bypass"});
  ASSERT_EQ(up.code, 0) << up.err;
  EXPECT_EQ(bypass(), withPodman);

  EXPECT_EQ(zolIn({"down"}).code, 0);
  coreMayRun = false;
}

// IPv6 and the tunnel, on a machine (the namespace) first without a global
// IPv6 address and then with one: the TUN block gets its IPv6 address, and
// the profile's "ipv6: false" is switched on, only in the second case;
// status says which. The overlay networks stay out of the tunnel either way.
TEST_F(BypassE2E, TunCarriesIPv6WhenTheMachineHasIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  if (::access("/usr/bin/unshare", X_OK) != 0 || ::access("/usr/bin/nsenter", X_OK) != 0)
    GTEST_SKIP() << "needs unshare and nsenter (util-linux)";
  svc.addAccount({.email = "v6@example.com", .password = "pw",
                  .profile = std::string(kProfile) + "ipv6: false\n"});
  login("v6@example.com");
  Outcome cached = zol({"refresh"});
  ASSERT_EQ(cached.code, 0) << cached.err;

  Netns ns(tmp);
  std::string why = ns.start(
      "ip tuntap add dev wg0 mode tun; ip addr add 10.7.0.2/24 dev wg0; ip link set wg0 up;"
      "ip link add eth9 type veth peer name veth9; ip addr add 192.168.50.2/24 dev eth9;"
      "ip -6 addr add fd00:50::2/64 dev eth9 nodad; ip link set eth9 up; ip link set veth9 up");
  if (!why.empty()) GTEST_SKIP() << why;
  auto zolIn = [&](const Strings& args) { return zolWith(ns.inside(opts), ns.args(args)); };
  auto tunIPv6 = [&]() -> std::string {
    patch::Node root = runtimeConfig();
    const patch::Node* tun = root.get("tun");
    const patch::Node* a = tun ? tun->get("inet6-address") : nullptr;
    const patch::Node* on = root.get("ipv6");
    std::string out = a && a->isSeq() && a->items().size() == 1 && a->items()[0].isStr() ? a->items()[0].asStr()
                      : a                                                                  ? "<malformed>"
                                                                                           : "<absent>";
    return out + " ipv6=" + (on && on->isBool() ? (on->asBool() ? "true" : "false") : "<absent>");
  };
  coreMayRun = true;

  // A unique local address only: nothing to carry, the profile's choice stays.
  Outcome up = zolIn({"up", "--tun", "--no-proxy"});
  ASSERT_EQ(up.code, 0) << up.err;
  EXPECT_EQ(tunIPv6(), "<absent> ipv6=false");
  EXPECT_NE(zolIn({"status"}).out.find("\nIPv6:      none on this machine"), std::string::npos);
  Outcome st = zolIn({"status", "--json"});
  ASSERT_EQ(st.code, 0) << st.err;
  EXPECT_EQ(nlohmann::json::parse(st.out)["tunIpv6"], "none");

  // A global address: the tunnel carries IPv6, in transparent mode too.
  ASSERT_EQ(ns.sh("ip -6 addr add 2001:db8:50::2/64 dev eth9 nodad"), "");
  for (const char* mode : {"--tun", "--transparent"}) {
    SCOPED_TRACE(mode);
    up = zolIn({"up", mode, "--no-proxy"});
    ASSERT_EQ(up.code, 0) << up.err;
    EXPECT_EQ(tunIPv6(), "fdfe:dcba:9876::1/126 ipv6=true");
    EXPECT_EQ(bypass(), (Strings{"10.7.0.0/24"}));
    EXPECT_NE(zolIn({"status"}).out.find("\nIPv6:      through the tunnel\n"), std::string::npos);
    st = zolIn({"status", "--json"});
    ASSERT_EQ(st.code, 0) << st.err;
    EXPECT_EQ(nlohmann::json::parse(st.out)["tunIpv6"], "tunnel");
  }

  // Without TUN nothing is said, and the profile's choice stays.
  up = zolIn({"up", "--no-proxy"});
  ASSERT_EQ(up.code, 0) << up.err;
  EXPECT_EQ(zolIn({"status"}).out.find("\nIPv6:"), std::string::npos);
  EXPECT_EQ(tunIPv6(), "<absent> ipv6=false");
  EXPECT_EQ(zolIn({"down"}).code, 0);
  coreMayRun = false;
}

// A value that is not a network the TUN may leave alone is refused naming
// it, and nothing is stored.
TEST_F(BypassE2E, RefusedValuesStoreNothing) {
  login();
  const std::string before = readFile(dataFile("state.json"));
  const std::string malformed =
      " (use a network such as 192.0.2.0/24 or 2001:db8::/32, or one address)\n";
  struct Case {
    std::string value, err;
  } cases[] = {
      {"300.1.1.1/8", "error: invalid bypass \"300.1.1.1/8\"" + malformed},
      {"10.0.0.0/33", "error: invalid bypass \"10.0.0.0/33\"" + malformed},
      {"example.com", "error: invalid bypass \"example.com\"" + malformed},
      {"10.0.0.0/8,192.168.0.0/16", "error: invalid bypass \"10.0.0.0/8,192.168.0.0/16\"" + malformed},
      {"10.0.0.0/8 192.168.0.0/16", "error: invalid bypass \"10.0.0.0/8 192.168.0.0/16\"" + malformed},
      {"0.0.0.0/0", "error: invalid bypass \"0.0.0.0/0\": a default route is never bypassed\n"},
      {"::/0", "error: invalid bypass \"::/0\": a default route is never bypassed\n"},
      {"127.0.0.0/8", "error: invalid bypass \"127.0.0.0/8\": loopback addresses are never bypassed\n"},
      {"0.0.0.0/1", "error: invalid bypass \"0.0.0.0/1\": loopback addresses are never bypassed\n"},
      {"fe80::/64", "error: invalid bypass \"fe80::/64\": link-local addresses are never bypassed\n"},
      {"224.0.0.251", "error: invalid bypass \"224.0.0.251\": multicast addresses are never bypassed\n"},
  };
  for (const auto& c : cases) {
    Outcome r = zol({"up", "--tun", "--no-proxy", "--bypass", "192.0.2.0/24", "--bypass", c.value});
    EXPECT_EQ(r.code, 1) << c.value;
    EXPECT_EQ(errLines(r), c.err) << c.value;
  }
  Outcome empty = zol({"up", "--tun", "--no-proxy", "--bypass", " "});
  EXPECT_EQ(empty.code, 1);
  EXPECT_EQ(empty.err.rfind("invalid value \" \" for flag -bypass: empty value\n", 0), 0u) << empty.err;
  Outcome both = zol({"up", "--tun", "--no-proxy", "--bypass", "192.0.2.0/24", "--no-bypass"});
  EXPECT_EQ(errLines(both), "error: --bypass and --no-bypass are mutually exclusive\n");
  EXPECT_EQ(readFile(dataFile("state.json")), before);
  EXPECT_EQ(corePid(), 0);
}

}  // namespace
}  // namespace zol::e2e
