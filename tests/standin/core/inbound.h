// The stand-in core's inbound listeners: the HTTP proxy of the mixed port,
// the redirect and TPROXY listeners and the DNS listener. Each forwards to
// the original destination (or answers, for DNS) and records every flow.
//
// Where each one binds follows the real core's rules (inboundBinds):
//   - the top-level ports (port, socks-port, mixed-port, redir-port,
//     tproxy-port) listen on 127.0.0.1:PORT unless allow-lan is true; with
//     allow-lan they listen on bind-address:PORT, "*" (the default) meaning
//     every address;
//   - an entry of "listeners" listens on its own "listen" (default 0.0.0.0),
//     whatever allow-lan says;
//   - the DNS listener listens on dns.listen exactly (UDP and TCP), when
//     dns.enable is true and dns.listen is set;
//   - an address is opened as the core's runtime opens it: an empty host or
//     an unspecified address (0.0.0.0, ::) is one dual-stack socket on [::]
//     (IPv4 and IPv6 both), an IPv4 address IPv4 only, an IPv6 address that
//     address only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "model.h"

namespace standin {

// One listener to open.
struct Bind {
  std::string inbound;  // "mixed-port", "redir-port", "tproxy-port", "port", a listener's name, "dns"
  std::string kind;     // "http" (also the mixed port), "redir", "tproxy", "dns"
  std::string addr;     // "host:port" as the core forms it; an empty host is every address
  bool udp = false;     // tproxy and dns: a UDP socket beside the TCP one

  bool operator==(const Bind&) const = default;
};

// The listeners a configuration asks for. mixedOnly: the mixed port alone.
std::vector<Bind> inboundBinds(const Model& m, bool mixedOnly);

class Inbounds {
 public:
  struct Hooks {
    std::function<void(const zol::ojson&)> record;  // appends one record to the request log
    std::function<zol::ojson()> switches;           // the switch file, read again at each use
  };
  explicit Inbounds(Hooks h);
  ~Inbounds();

  // Opens the listeners of binds that are not open yet and closes the
  // others; each opening is recorded ("LISTEN"). routingMark (0: none) is
  // set on every connection the listeners make; nameservers are the DNS
  // listener's upstreams.
  void update(const std::vector<Bind>& binds, int routingMark, const std::vector<std::string>& nameservers);
  void stopAll();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace standin
