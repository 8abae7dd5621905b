// A network lab for tests of a router: three network namespaces joined by
// virtual links, made by the test and gone with it. Nothing touches the
// machine's own interfaces, firewall, rules or routes.
//
//   LAN client        router (the test's own thread)        far host
//   eth0 ---- lan0 in br-lan              wan0 ---------------- eth0
//   192.168.50.2/24   192.168.50.1/24     203.0.113.1/24        203.0.113.2/24
//   2001:db8:50::2/64 2001:db8:50::1/64   2001:db8:113::1/64    2001:db8:113::2/64
//   default routes    forwarding on,      default routes        198.51.100.10/32 and
//   to the router     no NAT              to the far host       2001:db8:100::10/128 on lo,
//                                                               routes back to the LAN
//
// The router is the namespace of the thread that made the Lab: Lab::create
// moves the calling thread into a fresh network namespace, and every process
// that thread starts afterwards (the stand-in service, the stand-in core,
// the client) runs in it. Threads started before keep the namespace they had:
// make the Lab first, before any server or thread of the test starts, and
// start everything the router runs from that same thread. The destructor
// stops the lab's processes and moves the thread back where it came from.
//
// The router does not masquerade: the far host sees a connection that went
// around the proxy as coming from the LAN client (192.168.50.2 or
// 2001:db8:50::2), and one the proxy made as coming from the router's WAN
// address (203.0.113.1 or 2001:db8:113::1).
//
// The far host serves, on each of its addresses (198.51.100.10,
// 2001:db8:100::10, 203.0.113.2, 2001:db8:113::2):
//   - TCP and UDP echo servers on each port of Options::echoPorts: a TCP
//     server reads until the client shuts its side down (or 2 s pass), a UDP
//     server takes one datagram; each answers one JSON line
//       {"service":"tcp"|"udp","peer":IP,"peerPort":N,"local":IP,"localPort":N,"data":TEXT}
//     and closes;
//   - a DNS server on port 53, UDP and TCP, that answers every A query with
//     198.51.100.10 and every AAAA query with 2001:db8:100::10 (any other
//     type: no answer, rcode 0);
// and records every exchange, in the same shape (DNS: "service":"dns",
// "transport":"udp"|"tcp", "name" with its final dot, "type" "A", "AAAA" or
// the number), read back with farEvents().
//
// Every wait has a deadline: probes end after their timeoutMs, commands after
// theirs, and the lab's own setup after a few seconds.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace zol::netlab {

inline constexpr const char* kLanIf = "br-lan";  // the router's LAN bridge
inline constexpr const char* kLanPort = "lan0";  // the router's end of the LAN link, in br-lan
inline constexpr const char* kWanIf = "wan0";    // the router's WAN link (carries the default routes)
inline constexpr const char* kRouterLan4 = "192.168.50.1";
inline constexpr const char* kRouterLan6 = "2001:db8:50::1";
inline constexpr const char* kClient4 = "192.168.50.2";
inline constexpr const char* kClient6 = "2001:db8:50::2";
inline constexpr const char* kRouterWan4 = "203.0.113.1";
inline constexpr const char* kRouterWan6 = "2001:db8:113::1";
inline constexpr const char* kFarWan4 = "203.0.113.2";  // the far host's end of the WAN link
inline constexpr const char* kFarWan6 = "2001:db8:113::2";
inline constexpr const char* kFar4 = "198.51.100.10";
inline constexpr const char* kFar6 = "2001:db8:100::10";
inline constexpr int kEchoPort = 7007;  // the far host's first echo port (TCP and UDP)
inline constexpr int kDnsPort = 53;

// Why the lab cannot be made here ("" when it can): not root, no network
// namespaces, no `ip` command, no veth or bridge links.
std::string unavailable();

// Why TPROXY cannot be used with a firewall backend ("nft" or "iptables")
// here ("" when it can): the command is missing, or the kernel refuses a
// TPROXY rule. Checked in a throwaway namespace of its own.
std::string tproxyMissing(const std::string& backend);

// Why Options::bridgeNetfilter cannot be had here ("" when it can): the
// kernel's bridge netfilter is not loaded.
std::string bridgeNetfilterMissing();

// The router's firewall and routing as text: `nft -s list ruleset`
// (without counters), `iptables-save` and `ip6tables-save` (without the
// comment lines and with every counter zeroed), `ip -4 rule`, `ip -6 rule`,
// `ip -4 route show table all`, `ip -6 route show table all`, each under a
// "## COMMAND" heading (a missing command gives "## COMMAND\n(missing)").
// Two equal snapshots mean nothing of these changed. Taken in the calling
// thread's namespace.
std::string snapshot();

// Writes value to /proc/sys/KEY (KEY with dots or slashes:
// "net.bridge.bridge-nf-call-iptables") in the calling thread's namespace;
// false when it cannot.
bool writeSysctl(const std::string& key, const std::string& value);
// The value of /proc/sys/KEY, without the line end; "" when it cannot be read.
std::string readSysctl(const std::string& key);

// Where a probe or a command runs.
enum class Host { Client, Router, Far };

// A finished command.
struct Ran {
  int code = -1;  // exit code, or 128 + signal
  bool timedOut = false;
  std::string out, err;
};

// What a TCP or UDP probe got.
struct Probe {
  bool ok = false;      // the echo's answer came back in time
  std::string error;    // otherwise why: "timeout", or the errno's name ("ECONNREFUSED", "EHOSTUNREACH", ...)
  std::string peer;     // the far host's answer: the address it saw the probe come from
  int peerPort = 0;
  std::string local;    // the address and port it was reached at
  int localPort = 0;
  std::string data;     // the payload it echoed
  std::string reply;    // the answer as received (for messages)
};

// What a DNS probe got.
struct DnsReply {
  bool ok = false;                     // an answer with the query's id came back in time
  std::string error;                   // otherwise why, as for Probe
  int rcode = -1;                      // the answer's response code
  std::vector<std::string> addresses;  // the A and AAAA records of the answer section
};

// One exchange the far host saw.
struct FarEvent {
  std::string service;    // "tcp", "udp" or "dns"
  std::string peer;       // the client address it came from
  int peerPort = 0;
  std::string local;      // the far address it was sent to
  int localPort = 0;
  std::string data;       // echo: the payload
  std::string transport;  // dns: "udp" or "tcp"
  std::string name;       // dns: the name asked for, with its final dot
  std::string type;       // dns: "A", "AAAA" or the number
};

struct Options {
  std::vector<int> echoPorts = {kEchoPort};  // the far host's TCP and UDP echo ports
  bool ipv6 = true;                          // give every link its IPv6 addresses and routes
  // The router's net.bridge.bridge-nf-call-iptables and -ip6tables: off
  // unless asked for (a fresh namespace has them on wherever the kernel's
  // bridge netfilter is loaded, as Docker does; TPROXY through br-lan
  // fails silently then). true where the kernel has no bridge netfilter
  // fails create (see bridgeNetfilterMissing).
  bool bridgeNetfilter = false;
};

class Lab {
 public:
  // Makes the lab (see above); an error text in *err and nullptr when it
  // cannot (call unavailable() first to skip instead).
  static std::unique_ptr<Lab> create(const Options& o, std::string* err);
  static std::unique_ptr<Lab> create(std::string* err) { return create(Options{}, err); }
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  // TCP to dst:port from a host: connects, sends payload, shuts its side
  // down and reads the echo's answer until the far side closes.
  Probe tcp(Host from, const std::string& dst, int port = kEchoPort, const std::string& payload = "ping",
            int timeoutMs = 3000) const;
  Probe tcp(const std::string& dst, int port = kEchoPort) const { return tcp(Host::Client, dst, port); }
  // UDP to dst:port from a host: one datagram, one answer.
  Probe udp(Host from, const std::string& dst, int port = kEchoPort, const std::string& payload = "ping",
            int timeoutMs = 3000) const;
  Probe udp(const std::string& dst, int port = kEchoPort) const { return udp(Host::Client, dst, port); }
  // A DNS query for name (type "A" or "AAAA") to server:port over UDP or TCP.
  DnsReply dns(Host from, const std::string& server, const std::string& name, const std::string& type = "A",
               bool overTCP = false, int port = kDnsPort, int timeoutMs = 3000) const;

  // Runs argv (argv[0] looked up in PATH) in a host's namespace with stdin
  // as standard input, killed after timeoutMs.
  Ran run(Host in, const std::vector<std::string>& argv, const std::string& stdinData = "",
          int timeoutMs = 10000) const;

  // Everything the far host saw since the lab was made or last cleared.
  std::vector<FarEvent> farEvents() const;
  void clearFarEvents() const;

  // The namespace of a host as a path that `nsenter --net=PATH` or setns
  // takes ("/proc/PID/ns/net").
  std::string netns(Host h) const;

 private:
  Lab() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zol::netlab
