#include "ctl/ctl.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "base/exec.h"
#include "base/json.h"
#include "base/loophttp.h"
#include "base/strings.h"
#include "base/url.h"
#include "brand/brand.h"

namespace zol::ctl {

namespace {

// Field readers that decode the way the controller's answers are meant to be
// read: a missing or null key gives the zero value, a key of the wrong type
// makes the whole answer undecodable, other keys are ignored.
bool readStr(const ojson& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool readInt(const ojson& o, const char* key, int64_t& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<int64_t>::max())) return false;
    out = int64_t(u);
    return true;
  }
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

bool readStrs(const ojson& o, const char* key, std::vector<std::string>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& v : *it) {
    if (v.is_null()) {
      out.emplace_back();
    } else if (v.is_string()) {
      out.push_back(v.get<std::string>());
    } else {
      return false;
    }
  }
  return true;
}

// The top level must be an object (or null, which decodes to zero values).
std::optional<ojson> decodeObject(std::string_view body) {
  auto j = parseJSON(body);
  if (!j || !(j->is_object() || j->is_null())) return std::nullopt;
  if (j->is_null()) return ojson::object();
  return std::move(*j);
}

bool decodeProxy(const ojson& o, Proxy& p) {
  if (o.is_null()) return true;
  if (!o.is_object()) return false;
  return readStr(o, "name", p.Name) && readStr(o, "type", p.Type) && readStr(o, "now", p.Now) &&
         readStrs(o, "all", p.All);
}

bool decodeConn(const ojson& o, Conn& c) {
  if (o.is_null()) return true;
  if (!o.is_object()) return false;
  if (!(readStr(o, "id", c.ID) && readInt(o, "upload", c.Upload) && readInt(o, "download", c.Download) &&
        readStr(o, "start", c.Start) && readStrs(o, "chains", c.Chains) && readStr(o, "rule", c.Rule) &&
        readStr(o, "rulePayload", c.Payload)))
    return false;
  auto m = o.find("metadata");
  if (m == o.end() || m->is_null()) return true;
  if (!m->is_object()) return false;
  Metadata& md = c.Meta;
  return readStr(*m, "network", md.Network) && readStr(*m, "type", md.Type) &&
         readStr(*m, "sourceIP", md.SourceIP) && readStr(*m, "destinationIP", md.DstIP) &&
         readStr(*m, "destinationPort", md.DstPort) && readStr(*m, "host", md.Host) &&
         readStr(*m, "sniffHost", md.Sniff) && readStr(*m, "process", md.Process);
}

bool decodeConnections(std::string_view body, ctl::Connections& out) {
  auto o = decodeObject(body);
  if (!o || !readInt(*o, "downloadTotal", out.Total.Download) || !readInt(*o, "uploadTotal", out.Total.Upload))
    return false;
  auto it = o->find("connections");
  if (it == o->end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& v : *it) {
    Conn c;
    if (!decodeConn(v, c)) return false;
    out.Conns.push_back(std::move(c));
  }
  return true;
}

Result<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failf("open %s: %s", path, errnoText(errno));
  std::string out;
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, size_t(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int e = errno;
      ::close(fd);
      return failf("read %s: %s", path, errnoText(e));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

Client Client::New(std::string secret) { return NewAt(brand::ControllerPort(), std::move(secret)); }

Client Client::NewAt(int port, std::string secret) {
  Client c;
  c.secret_ = std::move(secret);
  c.port_ = port;
  return c;
}

Result<std::string> Client::do_(const Context& ctx, std::string_view method, const std::string& path,
                                const ojson* body) const {
  loophttp::Request req;
  req.method = std::string(method);
  req.target = path;
  req.headers.emplace_back("Authorization", "Bearer " + secret_);
  if (body) {
    auto text = writeJSON(*body, -1);
    if (!text) return fail(text.error());
    req.body = std::move(*text);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  auto r = loophttp::Do(ctx, port_, req, timeout_, MaxBody);
  if (!r) {
    if (is(r.error(), loophttp::ErrTooLarge)) return failf("controller reply larger than %d MiB", MaxBody >> 20);
    if (is(r.error(), loophttp::ErrBodyRead)) return failf("controller read failed");
    return failf("controller unreachable");
  }
  if (r->status < 200 || r->status > 299) return failf("controller HTTP %d", r->status);
  return std::move(r->body);
}

Result<std::string> Client::Mode(const Context& ctx) const {
  auto body = do_(ctx, "GET", "/configs", nullptr);
  if (!body) return fail(body.error());
  auto o = decodeObject(*body);
  std::string mode;
  if (!o || !readStr(*o, "mode", mode)) return failf("controller returned invalid configs");
  return toLowerASCII(mode);
}

Result<void> Client::SetMode(const Context& ctx, std::string_view mode) const {
  ojson b = {{"mode", std::string(mode)}};
  auto r = do_(ctx, "PATCH", "/configs", &b);
  if (!r) return fail(r.error());
  return {};
}

Result<void> Client::Reload(const Context& ctx, const std::string& path) const {
  auto text = readWholeFile(path);
  if (!text) return failf("read runtime config: %w", text.error());
  ojson b = {{"payload", std::move(*text)}};
  auto r = do_(ctx, "PUT", "/configs?force=true", &b);
  if (!r) return fail(r.error());
  return {};
}

Result<std::map<std::string, Proxy>> Client::Proxies(const Context& ctx) const {
  auto body = do_(ctx, "GET", "/proxies", nullptr);
  if (!body) return fail(body.error());
  auto o = decodeObject(*body);
  std::map<std::string, ctl::Proxy> out;
  if (!o) return failf("controller returned invalid proxies");
  auto it = o->find("proxies");
  if (it == o->end() || it->is_null()) return out;
  if (!it->is_object()) return failf("controller returned invalid proxies");
  for (const auto& [name, v] : it->items()) {
    ctl::Proxy p;
    if (!decodeProxy(v, p)) return failf("controller returned invalid proxies");
    out[name] = std::move(p);
  }
  return out;
}

Result<Proxy> Client::Proxy(const Context& ctx, std::string_view name) const {
  auto body = do_(ctx, "GET", "/proxies/" + pathEscape(name), nullptr);
  if (!body) return fail(body.error());
  auto o = decodeObject(*body);
  ctl::Proxy p;
  if (!o || !decodeProxy(*o, p)) return failf("controller returned invalid proxy");
  if (p.Name.empty()) p.Name = std::string(name);
  return p;
}

Result<void> Client::Select(const Context& ctx, std::string_view group, std::string_view entry) const {
  ojson b = {{"name", std::string(entry)}};
  auto r = do_(ctx, "PUT", "/proxies/" + pathEscape(group), &b);
  if (!r) return fail(r.error());
  return {};
}

Result<Totals> Client::Traffic(const Context& ctx) const {
  auto body = do_(ctx, "GET", "/connections", nullptr);
  if (!body) return fail(body.error());
  auto o = decodeObject(*body);
  Totals t;
  if (!o || !readInt(*o, "downloadTotal", t.Download) || !readInt(*o, "uploadTotal", t.Upload))
    return failf("controller returned invalid connections");
  return t;
}

Result<int> Client::ProxyDelay(const Context& ctx, std::string_view name, std::string_view url,
                               int timeoutMs) const {
  std::string query = encodeQuery({{"timeout", std::to_string(timeoutMs)}, {"url", std::string(url)}});
  // The core may take the whole test timeout before it answers.
  Client c = *this;
  c.timeout_ = std::chrono::milliseconds(int64_t(timeoutMs) + 3000);
  auto body = c.do_(ctx, "GET", "/proxies/" + pathEscape(name) + "/delay?" + query, nullptr);
  if (!body) return fail(body.error());
  auto o = decodeObject(*body);
  if (!o) return failf("controller returned invalid delay result");
  double delay = 0;
  if (auto it = o->find("delay"); it != o->end() && !it->is_null()) {
    if (!it->is_number()) return failf("controller returned invalid delay result");
    delay = it->get<double>();
  }
  if (!(delay > 0) || delay >= double(std::numeric_limits<int>::max()))
    return failf("controller returned invalid delay result");
  return int(delay);
}

std::map<std::string, int> Client::NodesDelay(const Context& ctx, const std::vector<std::string>& names,
                                              std::string_view url, int timeoutMs,
                                              const std::function<void(size_t, size_t)>& progress) const {
  std::map<std::string, int> out;
  std::mutex outMu;
  size_t total = 0, done = 0;
  for (const auto& n : names) total += n != "DIRECT" && n != "REJECT";

  // An unbuffered hand-off: a name is given out only to a worker that is
  // waiting for one.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> slot;
  int waiting = 0;
  bool closed = false;

  auto worker = [&] {
    while (true) {
      std::string name;
      {
        std::unique_lock lk(mu);
        waiting++;
        cv.notify_all();
        cv.wait(lk, [&] { return slot.has_value() || closed; });
        waiting--;
        if (!slot) return;
        name = std::move(*slot);
        slot.reset();
        cv.notify_all();
      }
      auto d = ProxyDelay(ctx, name, url, timeoutMs);
      std::lock_guard lk(outMu);
      if (d) out[name] = *d;
      if (progress) progress(++done, total);
    }
  };
  std::vector<std::thread> workers;
  workers.reserve(DelayWorkers);
  for (int i = 0; i < DelayWorkers; i++) workers.emplace_back(worker);

  for (const std::string& name : names) {
    if (name == "DIRECT" || name == "REJECT") continue;
    std::unique_lock lk(mu);
    // The context has no wake-up of its own: look at it between short waits.
    while (!ctx.Done() && (slot.has_value() || waiting == 0)) cv.wait_for(lk, std::chrono::milliseconds(20));
    if (ctx.Done()) break;
    slot = name;
    cv.notify_all();
  }
  {
    std::unique_lock lk(mu);
    closed = true;
    cv.notify_all();
  }
  for (auto& t : workers) t.join();
  return out;
}

Result<Connections> Client::Connections(const Context& ctx) const {
  auto body = do_(ctx, "GET", "/connections", nullptr);
  if (!body) return fail(body.error());
  ctl::Connections out;
  if (!decodeConnections(*body, out)) return failf("controller returned invalid connections");
  return out;
}

Result<void> Client::CloseConnection(const Context& ctx, std::string_view id) const {
  std::string path = "/connections";
  if (!id.empty()) path += "/" + pathEscape(id);
  auto r = do_(ctx, "DELETE", path, nullptr);
  if (!r) return fail(r.error());
  return {};
}

Result<int> Client::CloseVia(const Context& ctx, const std::vector<std::string>& names) const {
  auto conns = Connections(ctx);
  if (!conns) return fail(conns.error());
  auto chainHasAny = [&](const Conn& c) {
    for (const auto& link : c.Chains) {
      for (const auto& n : names) {
        if (link == n) return true;
      }
    }
    return false;
  };
  int closed = 0;
  for (const Conn& c : conns->Conns) {
    if (c.ID.empty() || !chainHasAny(c)) continue;
    if (CloseConnection(ctx, c.ID)) closed++;
  }
  return closed;
}

}  // namespace zol::ctl
