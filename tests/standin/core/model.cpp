/*
 * Turns configuration text into a Model, or into an error describing the first problem met.
 * loadModel decodes the YAML and fills the model section by section, with small helpers that
 * translate type words, read flags and pick the target out of a rule line. Built-in outbounds,
 * proxies and groups share one set of names, which must be complete before group members and rule
 * targets are looked up in it; that fixes the order of the last sections. Lookups in the finished
 * model are linear scans by exact, case-sensitive name.
 */
#include "model.h"

#include <set>

#include "base/strings.h"
#include "patch/node.h"

namespace standin {

using zol::failf;
using zol::patch::Node;

// The result points into the proxies vector, so it is good only while that vector is unchanged and
// alive; null means the name is unknown.
const ProxyDef* Model::proxy(std::string_view name) const {
  for (const auto& p : proxies) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

const GroupDef* Model::group(std::string_view name) const {
  for (const auto& g : groups) {
    if (g.name == name) return &g;
  }
  return nullptr;
}

std::string proxyTypeWord(std::string_view type) {
  static const std::map<std::string, std::string, std::less<>> words = {
      {"ss", "Shadowsocks"}, {"ssr", "ShadowsocksR"}, {"vmess", "Vmess"},     {"vless", "Vless"},
      {"trojan", "Trojan"},  {"hysteria", "Hysteria"}, {"hysteria2", "Hysteria2"}, {"tuic", "Tuic"},
      {"wireguard", "WireGuard"}, {"snell", "Snell"}, {"socks5", "Socks5"},  {"http", "Http"},
      {"ssh", "Ssh"},        {"direct", "Direct"},    {"reject", "Reject"},
  };
  // Case does not matter for the lookup, so "SS" also gives "Shadowsocks". An unknown type comes
  // back as written, and loadModel does not refuse a proxy for it.
  auto it = words.find(zol::toLowerASCII(type));
  return it == words.end() ? std::string(type) : it->second;
}

std::string groupTypeWord(std::string_view type) {
  static const std::map<std::string, std::string, std::less<>> words = {
      {"select", "Selector"}, {"url-test", "URLTest"}, {"fallback", "Fallback"},
      {"load-balance", "LoadBalance"}, {"relay", "Relay"},
  };
  // Here an unknown word gives an empty string, which loadModel takes as the sign to refuse the
  // group. A missing type ends the same way.
  auto it = words.find(zol::toLowerASCII(type));
  return it == words.end() ? std::string() : it->second;
}

namespace {

// The target of one rule line, or "" for rules whose last field is not an
// outbound (SUB-RULE) or that cannot be read.
std::string ruleTarget(const std::string& rule) {
  std::string_view r = rule;
  auto comma = r.find(',');
  // An empty result means there is nothing to check, so loadModel keeps such a line instead of
  // refusing it.
  if (comma == std::string_view::npos) return "";
  std::string type = zol::toUpperASCII(zol::trimSpace(r.substr(0, comma)));
  std::string_view rest = r.substr(comma + 1);
  if (type == "SUB-RULE") return "";
  // These have no payload, so the target is the second field: "MATCH,Proxy" gives "Proxy". Without
  // a further comma find returns npos and substr takes the whole rest.
  if (type == "MATCH" || type == "FINAL") return std::string(zol::trimSpace(rest.substr(0, rest.find(','))));
  if (type == "AND" || type == "OR" || type == "NOT") {
    // The payload is one parenthesised list that holds commas of its own.
    int depth = 0;
    size_t i = 0;
    // Walks to the parenthesis that closes the outer list. For
    // "AND,((DOMAIN,a.com),(NETWORK,udp)),Proxy" the depth goes 1, 2, 1, 2, 1, 0, which leaves
    // ",Proxy".
    for (; i < rest.size(); i++) {
      if (rest[i] == '(') depth++;
      if (rest[i] == ')' && --depth == 0) break;
    }
    // The outer list never closed, so the target cannot be located.
    if (i >= rest.size()) return "";
    rest = rest.substr(i + 1);
    if (rest.empty() || rest[0] != ',') return "";
    rest = rest.substr(1);
    return std::string(zol::trimSpace(rest.substr(0, rest.find(','))));
  }
  comma = rest.find(',');
  if (comma == std::string_view::npos) return "";
  rest = rest.substr(comma + 1);
  return std::string(zol::trimSpace(rest.substr(0, rest.find(','))));
}

// A boolean node decides by itself. Other values are compared as text without regard to case, and
// anything but "true" or "false" gives the caller's fallback.
bool truthy(const Node& v, bool otherwise = false) {
  if (v.isBool()) return v.asBool();
  std::string s = zol::toLowerASCII(zol::patch::str(v));
  if (s == "true") return true;
  if (s == "false") return false;
  return otherwise;
}

}  // namespace

zol::Result<Model> loadModel(std::string_view yaml) {
  auto root = zol::patch::decodeYAML(yaml);
  if (!root) return failf("parse config: %w", root.error());
  if (!root->isMap()) return failf("parse config: top level is not a mapping");
  Model m;
  if (const Node* v = root->get("external-controller")) m.controller = zol::patch::str(*v);
  if (const Node* v = root->get("secret")) m.secret = zol::patch::str(*v);
  // Without this key the default "rule" stays. The value is lowered before the check, so "Global"
  // is accepted and stored as "global".
  if (const Node* v = root->get("mode")) {
    std::string mode = zol::toLowerASCII(zol::patch::str(*v));
    if (mode != "rule" && mode != "global" && mode != "direct") return failf("invalid mode: %s", mode);
    m.mode = mode;
  }
  // Only the first element names std::pair; it fixes the element type that the other braces
  // convert to. A value that is not an integer is ignored and leaves the field at 0.
  for (auto [key, port] : {std::pair{"port", &m.port}, {"socks-port", &m.socksPort}, {"mixed-port", &m.mixedPort},
                           {"redir-port", &m.redirPort}, {"tproxy-port", &m.tproxyPort}, {"routing-mark", &m.routingMark}}) {
    if (const Node* v = root->get(key); v && v->isInt()) *port = int(v->asInt());
  }
  if (const Node* v = root->get("allow-lan")) m.allowLan = truthy(*v);
  if (const Node* v = root->get("bind-address"); v && !zol::patch::str(*v).empty()) m.bindAddress = zol::patch::str(*v);
  // A section that is absent or not a sequence is skipped without an error; only the entries of a
  // real sequence are checked.
  if (const Node* ls = root->get("listeners"); ls && ls->isSeq()) {
    for (size_t i = 0; i < ls->items().size(); i++) {
      const Node& l = ls->items()[i];
      if (!l.isMap()) return failf("listener %d: not a mapping", i);
      ListenerDef d;
      if (const Node* v = l.get("name")) d.name = zol::patch::str(*v);
      if (const Node* v = l.get("type")) d.type = zol::toLowerASCII(zol::patch::str(*v));
      if (const Node* v = l.get("listen"); v && !zol::patch::str(*v).empty()) d.listen = zol::patch::str(*v);
      if (const Node* v = l.get("port"); v && v->isInt()) d.port = int(v->asInt());
      if (const Node* v = l.get("udp")) d.udp = truthy(*v, true);
      // The name is checked first because the port message identifies the listener by it.
      if (d.name.empty()) return failf("listener %d: missing name", i);
      // A port that was missing or not an integer is still 0 here, so it is refused too.
      if (d.port <= 0 || d.port > 65535) return failf("listener %s: invalid port", d.name);
      m.listeners.push_back(std::move(d));
    }
  }
  if (const Node* dns = root->get("dns"); dns && dns->isMap()) {
    if (const Node* v = dns->get("enable")) m.dns.enable = truthy(*v);
    if (const Node* v = dns->get("listen")) m.dns.listen = zol::patch::str(*v);
    if (const Node* v = dns->get("nameserver")) m.dns.nameservers = zol::patch::toStrings(*v);
  }

  // The built-in outbounds are entered up front, so groups and rules may refer to them undefined,
  // and a proxy or group that takes one of these names fails as a duplicate.
  std::set<std::string> names = {"DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE", "GLOBAL"};
  if (const Node* ps = root->get("proxies"); ps && ps->isSeq()) {
    for (size_t i = 0; i < ps->items().size(); i++) {
      const Node& p = ps->items()[i];
      if (!p.isMap()) return failf("proxy %d: not a mapping", i);
      ProxyDef d;
      if (const Node* v = p.get("name")) d.name = zol::patch::str(*v);
      if (d.name.empty()) return failf("proxy %d: missing name", i);
      if (const Node* v = p.get("type")) d.type = proxyTypeWord(zol::patch::str(*v));
      if (const Node* v = p.get("server")) d.server = zol::patch::str(*v);
      if (const Node* v = p.get("port")) {
        // stoi throws on text without a leading number and on overflow. Either gives port 0, and
        // the proxy is still accepted, unlike a listener.
        try {
          d.port = std::stoi(zol::patch::str(*v));
        } catch (...) {
          d.port = 0;
        }
      }
      if (!names.insert(d.name).second) return failf("proxy %s is the duplicate name", d.name);
      m.proxies.push_back(std::move(d));
    }
  }
  if (const Node* gs = root->get("proxy-groups"); gs && gs->isSeq()) {
    for (size_t i = 0; i < gs->items().size(); i++) {
      const Node& g = gs->items()[i];
      if (!g.isMap()) return failf("proxy group %d: not a mapping", i);
      GroupDef d;
      if (const Node* v = g.get("name")) d.name = zol::patch::str(*v);
      if (d.name.empty()) return failf("proxy group %d: missing name", i);
      std::string type;
      if (const Node* v = g.get("type")) type = zol::patch::str(*v);
      d.type = groupTypeWord(type);
      if (d.type.empty()) return failf("proxy group[%d]: unsupported type %q", i, type);
      if (const Node* v = g.get("proxies")) d.members = zol::patch::toStrings(*v);
      // Proxies went into the same set, so a group cannot reuse a proxy's name either.
      if (!names.insert(d.name).second) return failf("proxy group %s is the duplicate name", d.name);
      m.groups.push_back(std::move(d));
    }
  }
  // A separate pass after all groups are entered, so that a group may list another one defined
  // further down.
  for (const auto& g : m.groups) {
    for (const auto& member : g.members) {
      if (!names.count(member)) return failf("proxy group[%s]: '%s' not found", g.name, member);
    }
  }
  if (const Node* rs = root->get("rules"); rs && rs->isSeq()) {
    for (size_t i = 0; i < rs->items().size(); i++) {
      std::string rule = zol::patch::str(rs->items()[i]);
      m.rules.push_back(rule);
      std::string target = ruleTarget(rule);
      // Rules without a readable target pass. The index in the message counts from 0.
      if (!target.empty() && !names.count(target))
        return failf("rules[%d] [%s] error: proxy [%s] not found", i, rule, target);
    }
  }
  return m;
}

}  // namespace standin
