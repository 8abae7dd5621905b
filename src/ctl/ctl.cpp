/*
 * Sends HTTP requests to the controller's port and turns its JSON replies into typed results.
 * Requests go through do_, which adds the secret, applies the timeout and size cap and reduces
 * failures to short messages; the calls above it choose method and path and pass the body to a
 * decoder. Nothing is cached, so each query asks the controller again. NodesDelay runs ProxyDelay
 * on several threads over one shared client, which works because the calls are const and
 * ProxyDelay changes the timeout only on its own copy.
 */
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
#include "ctl/internal.h"

namespace zol::ctl {

namespace {

// Returns the content only after reaching end of file; a failure midway gives an error, not the
// part read so far. An interrupted read is repeated.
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
      // Saved first, because close may overwrite errno.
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

// Succeeds only for a 2xx status and then returns the raw body, which may be empty. For any other
// status the caller sees just the number, not the reply's text.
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
    // The transport error is not passed on: whatever is neither of these two kinds ends up as
    // "unreachable".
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
  std::string mode;
  if (!decodeMode(*body, mode)) return failf("controller returned invalid configs");
  // Lower-cased so that callers can compare modes whatever case the controller uses; SetMode sends
  // its argument as given.
  return toLowerASCII(mode);
}

Result<void> Client::SetMode(const Context& ctx, std::string_view mode) const {
  ojson b = {{"mode", std::string(mode)}};
  auto r = do_(ctx, "PATCH", "/configs", &b);
  if (!r) return fail(r.error());
  return {};
}

// Sends the file's text as the payload instead of its path, so the controller need not be able to
// open the file. If reading fails, no request is made.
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
  // The ctl:: is needed because inside Client the plain name Proxy means the method.
  std::map<std::string, ctl::Proxy> out;
  if (!decodeProxies(*body, out)) return failf("controller returned invalid proxies");
  return out;
}

Result<std::map<std::string, Proxy>> Client::Groups(const Context& ctx, bool entries) const {
  auto body = do_(ctx, "GET", "/proxies", nullptr);
  if (!body) return fail(body.error());
  std::map<std::string, ctl::Proxy> out;
  // The request is the same as in Proxies; the two flags only steer the decoder, so the full list
  // is transferred either way.
  if (!decodeProxies(*body, out, true, entries)) return failf("controller returned invalid proxies");
  return out;
}

Result<Proxy> Client::Proxy(const Context& ctx, std::string_view name, bool entries) const {
  // Escaping keeps a name with a slash or a space in it a single path segment.
  auto body = do_(ctx, "GET", "/proxies/" + pathEscape(name), nullptr);
  if (!body) return fail(body.error());
  ctl::Proxy p;
  if (!decodeProxy(*body, p, entries)) return failf("controller returned invalid proxy");
  if (p.Name.empty()) p.Name = std::string(name);
  return p;
}

Result<EntryViews> Client::Entries(const Context& ctx, std::string_view group) const {
  auto body = do_(ctx, "GET", "/proxies/" + pathEscape(group), nullptr);
  if (!body) return fail(body.error());
  EntryViews v;
  // The text is put on the heap before decoding so that its characters keep their address when v
  // is moved to the caller. Decoding from the local body would refer to a string that is gone
  // after the return.
  v.Body = std::make_unique<const std::string>(std::move(*body));
  if (!decodeEntryViews(*v.Body, v)) return failf("controller returned invalid proxy");
  return v;
}

Result<std::string> Client::Now(const Context& ctx, std::string_view group) const {
  auto body = do_(ctx, "GET", "/proxies/" + pathEscape(group), nullptr);
  if (!body) return fail(body.error());
  ctl::Proxy p;
  if (!decodeProxy(*body, p, false)) return failf("controller returned invalid proxy");
  return std::move(p.Now);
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
  Totals t;
  if (!decodeTotals(*body, t)) return failf("controller returned invalid connections");
  return t;
}

Result<int> Client::ProxyDelay(const Context& ctx, std::string_view name, std::string_view url,
                               int timeoutMs) const {
  // Encoding keeps an "&" or "?" inside the tested URL from being read as part of this query.
  std::string query = encodeQuery({{"timeout", std::to_string(timeoutMs)}, {"url", std::string(url)}});
  // The core may take the whole test timeout before it answers.
  Client c = *this;
  // The longer timeout goes on a copy, as this client may be in use by other workers: a 5000 ms
  // test waits up to 8000 ms. Widening to 64 bits first avoids overflow for a very large
  // timeoutMs.
  c.timeout_ = std::chrono::milliseconds(int64_t(timeoutMs) + 3000);
  auto body = c.do_(ctx, "GET", "/proxies/" + pathEscape(name) + "/delay?" + query, nullptr);
  if (!body) return fail(body.error());
  double delay = 0;
  if (!decodeDelay(*body, delay)) return failf("controller returned invalid delay result");
  // Written as a negation so that NaN is refused along with zero and negatives; the upper bound
  // keeps the cast to int defined.
  if (!(delay > 0) || delay >= double(std::numeric_limits<int>::max()))
    return failf("controller returned invalid delay result");
  return int(delay);
}

// Blocks until the workers have finished. A name whose test fails is simply absent from the
// result, and a repeated name is tested again, the later success replacing the earlier one.
std::map<std::string, int> Client::NodesDelay(const Context& ctx, const std::vector<std::string>& names,
                                              std::string_view url, int timeoutMs,
                                              const std::function<void(size_t, size_t)>& progress) const {
  std::map<std::string, int> out;
  std::mutex outMu;
  size_t total = 0, done = 0;
  // Counts with the same filter as the loop that hands out names, so progress ends at done ==
  // total unless the context is cancelled.
  for (const auto& n : names) total += n != "DIRECT" && n != "REJECT";

  // An unbuffered hand-off: a name is given out only to a worker that is
  // waiting for one.
  std::mutex mu;
  // Both the workers and the handing-out loop wait on this one variable, hence notify_all: waking
  // just one thread could pick the wrong side.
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
        // The slot is looked at before closed, so a name put there just before closing is still
        // tested; a worker leaves only when the slot is empty.
        if (!slot) return;
        name = std::move(*slot);
        slot.reset();
        cv.notify_all();
      }
      // Runs with neither mutex held; otherwise the tests would go one after another.
      auto d = ProxyDelay(ctx, name, url, timeoutMs);
      // Guards out and done, and also keeps progress calls from overlapping. A slow callback
      // therefore holds up the other workers, and one that waits for them would deadlock. Failed
      // tests count as done too.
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
    // The wait ends for either reason, so the context is checked again before a name is handed
    // out. Tests already running are still joined below.
    if (ctx.Done()) break;
    slot = name;
    cv.notify_all();
  }
  {
    std::unique_lock lk(mu);
    closed = true;
    cv.notify_all();
  }
  // The workers use this function's locals by reference, so they must have ended before it
  // returns.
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

// An empty id addresses the whole collection and so closes every connection, not none.
Result<void> Client::CloseConnection(const Context& ctx, std::string_view id) const {
  std::string path = "/connections";
  if (!id.empty()) path += "/" + pathEscape(id);
  auto r = do_(ctx, "DELETE", path, nullptr);
  if (!r) return fail(r.error());
  return {};
}

// Works on one snapshot: connections opened after it are left alone. A close that fails is not
// counted and does not stop the rest.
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
    // The empty-ID test is essential, since CloseConnection would take such an ID as a request to
    // close everything.
    if (c.ID.empty() || !chainHasAny(c)) continue;
    if (CloseConnection(ctx, c.ID)) closed++;
  }
  return closed;
}

}  // namespace zol::ctl
