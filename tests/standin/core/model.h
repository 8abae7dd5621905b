// The stand-in core's view of a runtime configuration: the controller
// address and secret, the mode, proxies with their endpoints, groups with
// their members, and the rules' targets, checked the way the real core
// refuses a configuration (a rule whose target does not exist, a group that
// lists a member that does not exist, YAML it cannot read).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace standin {

struct ProxyDef {
  std::string name;
  std::string type;  // the core's type word ("Shadowsocks", "Vmess", ...)
  std::string server;
  int port = 0;
};

struct GroupDef {
  std::string name;
  std::string type;  // "Selector", "URLTest", "Fallback", "LoadBalance", "Relay"
  std::vector<std::string> members;
};

// One entry of the "listeners" list.
struct ListenerDef {
  std::string name;
  std::string type;  // "mixed", "http", "redir", "tproxy", ...
  std::string listen = "0.0.0.0";
  int port = 0;
  bool udp = true;  // tproxy: UDP too
};

struct DNSDef {
  bool enable = false;
  std::string listen;                    // "host:port"; empty: no DNS listener
  std::vector<std::string> nameservers;  // as written
};

struct Model {
  std::string controller;  // "host:port"
  std::string secret;
  std::string mode = "rule";
  int port = 0, socksPort = 0, mixedPort = 0, redirPort = 0, tproxyPort = 0;
  bool allowLan = false;
  std::string bindAddress = "*";
  int routingMark = 0;
  std::vector<ListenerDef> listeners;
  DNSDef dns;
  std::vector<ProxyDef> proxies;
  std::vector<GroupDef> groups;
  std::vector<std::string> rules;

  const ProxyDef* proxy(std::string_view name) const;
  const GroupDef* group(std::string_view name) const;
};

// Reads and checks a configuration text.
zol::Result<Model> loadModel(std::string_view yaml);

// The core's type word for a proxy or group "type" value ("ss" -> "Shadowsocks").
std::string proxyTypeWord(std::string_view type);
std::string groupTypeWord(std::string_view type);

}  // namespace standin
