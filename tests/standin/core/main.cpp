// The stand-in core: an executable named "mihomo" that takes the place of
// the real proxy core in tests. Started as `mihomo -d DIR -f FILE`, it reads
// the runtime configuration and serves the controller on its
// "external-controller" address with its "secret", answering the endpoints
// the client uses the way the real core does (an empty host or 0.0.0.0 is
// every address, IPv4 and IPv6, as the real core listens). On request it
// also opens the configuration's listeners and moves traffic through them
// (inbound.h). `mihomo -v` prints a version line and exits.
//
// Tests steer it through DIR/standin-core.json (a JSON object, all keys
// optional):
//   "ignoreTerm": true       SIGTERM is ignored (only SIGKILL ends it)
//   "noController": true     the controller is never opened
//   "controllerDelayMs": N   the controller opens only after N ms
//   "exitAfterMs": N         exit after N ms, with "exitCode" (default 0)
//   "refuseReload": true     every PUT /configs is refused with 400
//                            (read again at every reload)
//   "echoRefusedConfig": true  the refusal quotes the configuration sent
//   "connections": [CONN]    the live connections GET /connections shows,
//   "uploadTotal": N,        with these totals (read again at every request)
//   "downloadTotal": N
//   "mixedProxy": true       the configuration's mixed-port is opened as an
//                            HTTP proxy (CONNECT, and requests with an
//                            absolute http:// URI, sent on in origin form
//                            with "Connection: close")
//   "openListeners": true    every listener of the configuration is opened
//                            and forwards: mixed-port and port (HTTP proxy
//                            as above), redir-port (original destination by
//                            SO_ORIGINAL_DST / IP6T_SO_ORIGINAL_DST),
//                            tproxy-port (TCP: the accepted socket's own
//                            address; UDP: IP_RECVORIGDSTADDR /
//                            IPV6_RECVORIGDSTADDR, answers sent back from
//                            that address), the "listeners" entries of
//                            those types, and the DNS listener on
//                            dns.listen (UDP and TCP). They bind where the
//                            real core binds them: the top-level ports on
//                            127.0.0.1 unless allow-lan is true, then on
//                            bind-address ("*", the default: every
//                            address); a "listeners" entry on its own
//                            "listen" (default 0.0.0.0) whatever allow-lan
//                            says; the DNS listener on dns.listen exactly,
//                            only with dns.enable true. Every address
//                            (empty host, 0.0.0.0, ::) is one dual-stack
//                            socket. Listeners follow reloads. Connections
//                            onwards carry the configuration's
//                            routing-mark (SO_MARK). Both switches are read
//                            at start and at every reload.
//   "connectMap": {"H:P": "H2:P2"}  a flow to H:P (a CONNECT target, an
//                            http:// URI's host and port, or an original
//                            destination; IPv6 as "[A]:P") goes to H2:P2
//                            instead (read again at every flow)
//   "dnsAnswers": {"NAME": ["ADDR", ...]}  the DNS listener answers NAME
//                            (with or without its final dot) with the
//                            addresses of the asked family; any other name
//                            is asked of the first dns.nameserver that is a
//                            plain address (IP, IP:PORT, udp://IP[:PORT]),
//                            over UDP with the routing mark, 2 s at most;
//                            without one, or when it does not answer, the
//                            answer is SERVFAIL
// Its environment variables whose names start with "GO" are written at start
// to DIR/standin-core.env.json (one JSON object, name to value).
// Every request is appended to DIR/standin-core.requests.jsonl as one JSON
// object: method, target (as sent), path (decoded), auth (whether the bearer
// token was right), body, status and reply (the answer's body; empty when it
// went out chunked). The listeners append, in the same shape:
//   a listener opened:  method "LISTEN", target the address asked for,
//                       path the address bound ("" on failure), status 200
//                       or 500 with the error in reply, inbound (the
//                       listener: "mixed-port", "redir-port",
//                       "tproxy-port", "port", a listeners entry's name,
//                       "dns"), network "tcp" or "udp", kind ("http",
//                       "redir", "tproxy", "dns");
//   each flow forwarded: method "CONNECT", the HTTP method (target the URI),
//                       "REDIR" or "TPROXY" (target the original
//                       destination), path the address dialled, status 200
//                       (for HTTP: the answer's status) or 502 with the
//                       error in reply, inbound, network, source (the
//                       client's address and port) and mark (the routing
//                       mark used); a UDP flow is recorded once per client
//                       and destination while it stays busy;
//   each DNS query:     method "DNS", target dns.listen, name (with its
//                       final dot), type ("A", "AAAA" or the number),
//                       status the answer's rcode, reply the addresses
//                       given (comma-separated) or the error, path
//                       "dnsAnswers" or the upstream asked, inbound "dns",
//                       network, source and mark.
// A flow is recorded before any answer reaches the client.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "inbound.h"
#include "model.h"

using zol::json;
using zol::ojson;
using Clock = std::chrono::steady_clock;

namespace {

std::string readText(const std::string& path, bool* ok = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (ok) *ok = bool(in);
  std::ostringstream ss;
  if (in) ss << in.rdbuf();
  return ss.str();
}

void logLine(const std::string& s) {
  std::string line = "standin core: " + s + "\n";
  (void)!::write(1, line.data(), line.size());
}

class Core {
 public:
  Core(std::string dir, std::string file, standin::Model m) : dir_(std::move(dir)), file_(std::move(file)) {
    apply(std::move(m));
  }

  ojson switches() const {
    bool ok;
    std::string text = readText(dir_ + "/standin-core.json", &ok);
    if (!ok) return ojson::object();
    auto j = zol::parseJSON(text);
    if (!j || !j->is_object()) return ojson::object();
    return *j;
  }

  std::string controllerAddr() {
    std::lock_guard lk(mu_);
    return model_.controller;
  }
  // The listeners the configuration asks for, opened or closed to match
  // (at start and after every reload).
  void syncInbounds() {
    ojson sw = switches();
    bool all = sw.value("openListeners", false);
    bool mixed = all || sw.value("mixedProxy", false);
    std::lock_guard lk(mu_);
    std::vector<standin::Bind> binds;
    if (mixed) binds = standin::inboundBinds(model_, !all);
    inbounds_.update(binds, model_.routingMark, model_.dns.nameservers);
  }
  void stopInbounds() { inbounds_.stopAll(); }

  void handle(const httplib::Request& req, httplib::Response& res) {
    bool authOK;
    {
      std::lock_guard lk(mu_);
      authOK = model_.secret.empty() || req.get_header_value("Authorization") == "Bearer " + model_.secret;
    }
    std::string rawPath = req.target.substr(0, req.target.find('?'));
    std::string query = req.target.find('?') == std::string::npos ? "" : req.target.substr(req.target.find('?') + 1);
    std::vector<std::string> segs;
    for (const auto& s : zol::splitString(rawPath, "/")) {
      if (s.empty()) continue;
      auto d = zol::pathUnescape(s);
      segs.push_back(d ? *d : s);
    }
    if (!authOK) {
      reply(res, 401, {{"message", "Unauthorized"}});
    } else {
      route(req.method, segs, zol::parseQuery(query), req.body, res);
    }
    std::string decoded = "/" + zol::joinStrings(segs, "/");
    record(req, decoded, authOK, res);
  }

 private:
  using Query = std::map<std::string, std::vector<std::string>>;

  static void reply(httplib::Response& res, int status, const ojson& body) {
    replyText(res, status, zol::writeJSON(body, -1).value_or("{}") + "\n");
  }
  static void replyText(httplib::Response& res, int status, std::string text) {
    res.status = status;
    // Larger answers go out chunked, as the real core sends them.
    if (text.size() > 2048) {
      auto shared = std::make_shared<std::string>(std::move(text));
      res.set_chunked_content_provider("application/json", [shared](size_t off, httplib::DataSink& sink) {
        if (off < shared->size()) {
          size_t n = std::min<size_t>(16384, shared->size() - off);
          sink.write(shared->data() + off, n);
        } else {
          sink.done();
        }
        return true;
      });
    } else {
      res.set_content(text, "application/json");
    }
  }
  static void noContent(httplib::Response& res) { res.status = 204; }

  void record(const httplib::Request& req, const std::string& path, bool auth, const httplib::Response& res) {
    recordLine({{"method", req.method}, {"target", req.target}, {"path", path},       {"auth", auth},
                {"body", req.body},     {"status", res.status}, {"reply", res.body}});
  }
  standin::Inbounds inbounds_{{[this](const ojson& r) { recordLine(r); }, [this] { return switches(); }}};

  void recordLine(const ojson& r) {
    std::string line = zol::writeJSON(r, -1).value_or("{}") + "\n";
    std::lock_guard lk(recMu_);
    std::ofstream out(dir_ + "/standin-core.requests.jsonl", std::ios::app | std::ios::binary);
    out << line;
  }

  void apply(standin::Model m) {
    std::map<std::string, std::string> now;
    for (const auto& g : m.groups) {
      auto old = now_.find(g.name);
      bool keep = old != now_.end() && std::find(g.members.begin(), g.members.end(), old->second) != g.members.end();
      now[g.name] = keep ? old->second : g.members.empty() ? "" : g.members.front();
    }
    auto global = now_.find("GLOBAL");
    std::string globalNow = global == now_.end() ? "DIRECT" : global->second;
    if (globalNow != "DIRECT" && globalNow != "REJECT" && !m.proxy(globalNow) && !m.group(globalNow))
      globalNow = "DIRECT";
    now["GLOBAL"] = globalNow;
    now_ = std::move(now);
    model_ = std::move(m);
  }

  std::vector<std::string> globalAll() const {
    std::vector<std::string> all{"DIRECT", "REJECT"};
    for (const auto& p : model_.proxies) all.push_back(p.name);
    for (const auto& g : model_.groups) all.push_back(g.name);
    return all;
  }

  std::optional<ojson> proxyJSON(const std::string& name) const {
    return proxyJSON(name, model_.proxy(name), model_.group(name));
  }

  // The same with the proxy and the group of that name looked up already.
  std::optional<ojson> proxyJSON(const std::string& name, const standin::ProxyDef* p,
                                 const standin::GroupDef* g) const {
    auto base = [&](const std::string& type) {
      return ojson{{"name", name}, {"type", type}, {"udp", true}, {"alive", true}, {"history", ojson::array()}};
    };
    if (name == "DIRECT") return base("Direct");
    if (name == "REJECT") return base("Reject");
    if (name == "GLOBAL") {
      ojson j = base("Selector");
      j["now"] = now_.at("GLOBAL");
      j["all"] = globalAll();
      return j;
    }
    if (p) return base(p->type);
    if (g) {
      ojson j = base(g->type);
      if (g->type == "Selector" || g->type == "URLTest" || g->type == "Fallback") j["now"] = now_.at(name);
      j["all"] = g->members;
      return j;
    }
    return std::nullopt;
  }

  // proxyJSON's answer as the text reply() makes of it, written directly: a
  // group of tens of thousands of members is answered at once.
  std::optional<std::string> proxyText(const std::string& name, const standin::ProxyDef* p,
                                       const standin::GroupDef* g) const {
    auto base = [&](const std::string& type) {
      return "{\"name\":" + zol::jsonString(name) + ",\"type\":" + zol::jsonString(type) +
             ",\"udp\":true,\"alive\":true,\"history\":[]";
    };
    auto members = [](std::string& out, const std::vector<std::string>& all) {
      out += ",\"all\":[";
      for (size_t i = 0; i < all.size(); i++) {
        if (i) out += ',';
        out += zol::jsonString(all[i]);
      }
      out += ']';
    };
    if (name == "DIRECT") return base("Direct") + "}";
    if (name == "REJECT") return base("Reject") + "}";
    if (name == "GLOBAL") {
      std::string out = base("Selector") + ",\"now\":" + zol::jsonString(now_.at("GLOBAL"));
      members(out, globalAll());
      return out + "}";
    }
    if (p) return base(p->type) + "}";
    if (!g) return std::nullopt;
    std::string out = base(g->type);
    if (g->type == "Selector" || g->type == "URLTest" || g->type == "Fallback")
      out += ",\"now\":" + zol::jsonString(now_.at(name));
    members(out, g->members);
    return out + "}";
  }

  // A TCP connect to host:port within timeoutMs: the delay in ms, 0 on failure, -1 on timeout.
  static int connectDelay(const std::string& host, int port, int timeoutMs) {
    if (port <= 0 || port > 65535 || host.empty()) return 0;
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) return 0;
    auto t0 = Clock::now();
    int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int out = 0;
    if (fd >= 0) {
      int r = ::connect(fd, res->ai_addr, res->ai_addrlen);
      if (r == 0) {
        out = 1;
      } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int pr = ::poll(&p, 1, timeoutMs);
        int err = 0;
        socklen_t len = sizeof err;
        if (pr == 0) {
          out = -1;
        } else if (pr > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
          out = 1;
        }
      }
      ::close(fd);
    }
    ::freeaddrinfo(res);
    if (out == 1) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
      return int(std::max<long long>(ms, 1));
    }
    return out;
  }

  // The delay through name: a proxy dials its server, DIRECT the test URL's
  // host, a group its current entry.
  int delayOf(const std::string& name, const std::string& testURL, int timeoutMs, int depth) {
    std::string host, next;
    int port = 0;
    {
      std::lock_guard lk(mu_);
      if (depth > 8 || name == "REJECT") return 0;
      if (name == "DIRECT") {
        auto u = zol::parseURL(testURL);
        if (!u) return 0;
        host = u->hostname();
        port = u->port().empty() ? (u->scheme == "https" ? 443 : 80) : std::atoi(u->port().c_str());
      } else if (const auto* p = model_.proxy(name)) {
        host = p->server;
        port = p->port;
      } else if (auto it = now_.find(name); it != now_.end() && !it->second.empty()) {
        next = it->second;
      } else if (const auto* g = model_.group(name); g && !g->members.empty()) {
        next = g->members.front();
      } else {
        return 0;
      }
    }
    if (!next.empty()) return delayOf(next, testURL, timeoutMs, depth + 1);
    return connectDelay(host, port, timeoutMs);
  }

  void route(const std::string& method, const std::vector<std::string>& segs, const Query& q,
             const std::string& body, httplib::Response& res) {
    auto bad = [&] { reply(res, 400, {{"message", "Body invalid"}}); };
    auto notFound = [&] { reply(res, 404, {{"message", "Resource not found"}}); };
    std::string first = segs.empty() ? "" : segs[0];

    if (method == "GET" && segs.size() == 1 && first == "version") {
      reply(res, 200, {{"meta", true}, {"version", "1.19.0"}});
      return;
    }
    if (first == "configs" && segs.size() == 1) {
      if (method == "GET") {
        std::lock_guard lk(mu_);
        reply(res, 200, {{"port", model_.port}, {"socks-port", model_.socksPort}, {"redir-port", model_.redirPort},
                         {"tproxy-port", model_.tproxyPort}, {"mixed-port", model_.mixedPort},
                         {"allow-lan", model_.allowLan}, {"bind-address", model_.bindAddress}, {"mode", model_.mode},
                         {"log-level", "info"}, {"ipv6", false}});
        return;
      }
      if (method == "PATCH") {
        auto j = zol::parseJSON(body);
        if (!j || !j->is_object()) return bad();
        if (auto m = j->find("mode"); m != j->end()) {
          if (!m->is_string()) return bad();
          std::string mode = zol::toLowerASCII(m->get<std::string>());
          if (mode != "rule" && mode != "global" && mode != "direct") return bad();
          std::lock_guard lk(mu_);
          model_.mode = mode;
        }
        return noContent(res);
      }
      if (method == "PUT") {
        auto j = zol::parseJSON(body);
        if (!j || !j->is_object()) return bad();
        if (switches().value("refuseReload", false)) {
          std::string msg = "reload refused by the stand-in's switch";
          // A core that quotes the configuration it refused, secrets and all.
          if (switches().value("echoRefusedConfig", false)) msg += ": " + j->value("payload", std::string());
          reply(res, 400, {{"message", msg}});
          return;
        }
        std::string payload;
        if (auto p = j->find("payload"); p != j->end() && p->is_string()) payload = p->get<std::string>();
        if (payload.empty()) {
          std::string path = file_;
          if (auto p = j->find("path"); p != j->end() && p->is_string() && !p->get<std::string>().empty())
            path = p->get<std::string>();
          bool ok;
          payload = readText(path, &ok);
          if (!ok) {
            reply(res, 400, {{"message", "open " + path + ": no such file or directory"}});
            return;
          }
        }
        auto m = standin::loadModel(payload);
        if (!m) {
          reply(res, 400, {{"message", m.error().message()}});
          return;
        }
        {
          std::lock_guard lk(mu_);
          // The controller keeps its address; a new secret takes effect.
          std::string addr = model_.controller;
          apply(std::move(*m));
          model_.controller = addr;
        }
        syncInbounds();
        return noContent(res);
      }
    }
    if (first == "proxies") {
      if (method == "GET" && segs.size() == 1) {
        std::lock_guard lk(mu_);
        // Every name once, where it first comes, in one pass with indexes:
        // a profile of tens of thousands of proxies is answered at once.
        std::unordered_map<std::string_view, const standin::ProxyDef*> proxies;
        std::unordered_map<std::string_view, const standin::GroupDef*> groups;
        for (const auto& p : model_.proxies) proxies.emplace(p.name, &p);
        for (const auto& g : model_.groups) groups.emplace(g.name, &g);
        std::vector<std::string> names = globalAll();
        names.push_back("GLOBAL");
        std::unordered_set<std::string_view> seen;
        // Written as text: a tree of tens of thousands of objects would take
        // the stand-in longer than the client takes to read them.
        std::string text = "{\"proxies\":{";
        for (const auto& n : names) {
          if (!seen.insert(n).second) continue;
          auto p = proxies.find(n);
          auto g = groups.find(n);
          if (text.back() != '{') text += ',';
          text += zol::jsonString(n);
          text += ':';
          text += *proxyText(n, p == proxies.end() ? nullptr : p->second, g == groups.end() ? nullptr : g->second);
        }
        text += "}}\n";
        replyText(res, 200, std::move(text));
        return;
      }
      if (segs.size() == 2 && method == "GET") {
        std::lock_guard lk(mu_);
        auto t = proxyText(segs[1], model_.proxy(segs[1]), model_.group(segs[1]));
        if (!t) return notFound();
        replyText(res, 200, *t + "\n");
        return;
      }
      if (segs.size() == 2 && method == "PUT") {
        std::lock_guard lk(mu_);
        const std::string& name = segs[1];
        if (!proxyJSON(name)) return notFound();
        auto j = zol::parseJSON(body);
        if (!j || !j->is_object() || !j->contains("name") || !(*j)["name"].is_string()) return bad();
        std::string entry = (*j)["name"].get<std::string>();
        const auto* g = model_.group(name);
        bool selectable = name == "GLOBAL" || (g && (g->type == "Selector" || g->type == "URLTest" ||
                                                     g->type == "Fallback"));
        if (!selectable) {
          reply(res, 400, {{"message", "Must be a Selector"}});
          return;
        }
        std::vector<std::string> members = name == "GLOBAL" ? globalAll() : g->members;
        if (std::find(members.begin(), members.end(), entry) == members.end()) {
          reply(res, 400, {{"message", "Selector update error: proxy not exist"}});
          return;
        }
        now_[name] = entry;
        return noContent(res);
      }
      if (segs.size() == 3 && segs[2] == "delay" && method == "GET") {
        {
          std::lock_guard lk(mu_);
          if (!proxyJSON(segs[1])) return notFound();
        }
        auto t = q.find("timeout");
        auto u = q.find("url");
        long timeout = 0;
        char* end = nullptr;
        std::string ts = t == q.end() ? "" : t->second.front();
        timeout = std::strtol(ts.c_str(), &end, 10);
        if (ts.empty() || *end != '\0' || timeout < -32768 || timeout > 32767) return bad();
        std::string url = u == q.end() ? "" : u->second.front();
        int d = delayOf(segs[1], url, int(std::max<long>(timeout, 0)), 0);
        if (d > 0) {
          reply(res, 200, {{"delay", d}});
        } else if (d < 0) {
          reply(res, 504, {{"message", "Timeout"}});
        } else {
          reply(res, 503, {{"message", "An error occurred in the delay test"}});
        }
        return;
      }
    }
    if (first == "connections") {
      ojson sw = switches();
      ojson list = sw.contains("connections") && sw["connections"].is_array() ? sw["connections"] : ojson::array();
      std::lock_guard lk(mu_);
      if (method == "GET" && segs.size() == 1) {
        ojson open = ojson::array();
        for (const auto& c : list) {
          std::string id = c.is_object() && c.contains("id") && c["id"].is_string() ? c["id"].get<std::string>() : "";
          if (!closed_.count(id)) open.push_back(c);
        }
        ojson out = {{"downloadTotal", sw.value("downloadTotal", 0)},
                     {"uploadTotal", sw.value("uploadTotal", 0)},
                     {"connections", open.empty() ? ojson(nullptr) : open},
                     {"memory", 1024}};
        reply(res, 200, out);
        return;
      }
      if (method == "DELETE" && segs.size() == 1) {
        for (const auto& c : list) {
          if (c.is_object() && c.contains("id") && c["id"].is_string()) closed_.insert(c["id"].get<std::string>());
        }
        return noContent(res);
      }
      if (method == "DELETE" && segs.size() == 2) {
        closed_.insert(segs[1]);
        return noContent(res);
      }
    }
    notFound();
  }

  std::string dir_, file_;
  std::mutex mu_;  // guards model_, now_, closed_
  standin::Model model_;
  std::map<std::string, std::string> now_;  // group -> current entry
  std::set<std::string> closed_;
  std::mutex recMu_;
};

int usage() {
  std::fprintf(stderr, "usage: mihomo -d DIR -f FILE\n");
  return 2;
}

}  // namespace

// The GO* variables of the environment, for tests of what the core is given.
void recordGoEnv(const std::string& dir) {
  ojson env = ojson::object();
  for (char** e = environ; e && *e; e++) {
    std::string_view v(*e);
    auto eq = v.find('=');
    if (eq == std::string_view::npos || !v.starts_with("GO")) continue;
    env[std::string(v.substr(0, eq))] = std::string(v.substr(eq + 1));
  }
  std::ofstream(dir + "/standin-core.env.json", std::ios::trunc) << env.dump() << "\n";
}

int main(int argc, char** argv) {
  // `mihomo -v`: the version line, as the real core prints it.
  if (argc == 2 && std::string(argv[1]) == "-v") {
    std::puts("Mihomo Meta v1.19.0 linux amd64 with go1.22.0 (stand-in)");
    return 0;
  }
  std::string dir, file;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if ((a == "-d" || a == "-f") && i + 1 < argc) {
      (a == "-d" ? dir : file) = argv[++i];
    } else {
      return usage();
    }
  }
  if (dir.empty() || file.empty()) return usage();

  bool ok;
  std::string text = readText(file, &ok);
  if (!ok) {
    logLine("cannot read " + file);
    return 1;
  }
  auto model = standin::loadModel(text);
  if (!model) {
    logLine("Parse config error: " + model.error().message());
    return 1;
  }
  Core core(dir, file, std::move(*model));
  ojson sw = core.switches();
  recordGoEnv(dir);

  // Signals are taken by this thread only; the server's threads never see them.
  sigset_t wait;
  sigemptyset(&wait);
  sigaddset(&wait, SIGINT);
  if (sw.value("ignoreTerm", false)) {
    ::signal(SIGTERM, SIG_IGN);
  } else {
    sigaddset(&wait, SIGTERM);
  }
  ::pthread_sigmask(SIG_BLOCK, &wait, nullptr);

  httplib::Server srv;
  srv.set_keep_alive_max_count(1);
  // As the real core opens its listeners: re-bindable at once while old
  // connections sit in TIME-WAIT (SO_REUSEADDR), but never shared with a
  // second listener (the library's default, SO_REUSEPORT, would allow that).
  srv.set_socket_options([](socket_t sock) {
    int yes = 1, no = 0, domain = 0;
    socklen_t len = sizeof domain;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::getsockopt(sock, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_INET6)
      ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  });
  for (const char* m : {"GET", "PUT", "PATCH", "DELETE", "POST"}) {
    auto h = [&core](const httplib::Request& req, httplib::Response& res) { core.handle(req, res); };
    if (std::string(m) == "GET") srv.Get(".*", h);
    if (std::string(m) == "PUT") srv.Put(".*", h);
    if (std::string(m) == "PATCH") srv.Patch(".*", h);
    if (std::string(m) == "DELETE") srv.Delete(".*", h);
    if (std::string(m) == "POST") srv.Post(".*", h);
  }
  std::thread server;
  auto openController = [&] {
    std::string addr = core.controllerAddr();
    auto colon = addr.rfind(':');
    if (addr.empty() || colon == std::string::npos) {
      logLine("no external-controller configured");
      return;
    }
    std::string host = addr.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    // Every address, as the real core listens on it: one socket for IPv4
    // and IPv6 both (IPv4 alone where there is no IPv6).
    bool every = host.empty() || host == "0.0.0.0" || host == "::";
    int port = std::atoi(addr.substr(colon + 1).c_str());
    if (!(every ? srv.bind_to_port("::", port) || srv.bind_to_port("0.0.0.0", port) : srv.bind_to_port(host, port))) {
      logLine("external controller listen error: " + addr);
      return;
    }
    logLine("RESTful API listening at: " + addr);
    server = std::thread([&srv] { srv.listen_after_bind(); });
    // A stop() that comes before the server loop runs would be lost.
    for (int i = 0; i < 500 && !srv.is_running(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };

  // The listeners of the configuration, when the switches ask for them.
  core.syncInbounds();

  auto started = Clock::now();
  bool controller = !sw.value("noController", false);
  auto controllerAt = started + std::chrono::milliseconds(sw.value("controllerDelayMs", 0));
  std::optional<Clock::time_point> exitAt;
  if (sw.contains("exitAfterMs")) exitAt = started + std::chrono::milliseconds(sw.value("exitAfterMs", 0));
  int exitCode = sw.value("exitCode", 0);
  int rc = 0;
  while (true) {
    auto now = Clock::now();
    if (exitAt && now >= *exitAt) {
      logLine("exiting as asked");
      rc = exitCode;
      break;
    }
    if (controller && now >= controllerAt) {
      controller = false;
      openController();
    }
    timespec ts{0, 20 * 1000 * 1000};
    int sig = ::sigtimedwait(&wait, nullptr, &ts);
    if (sig == SIGTERM || sig == SIGINT) {
      logLine("shutting down");
      break;
    }
  }
  if (server.joinable()) {
    srv.stop();
    server.join();
  }
  core.stopInbounds();
  return rc;
}
