// The client frame: base URL and its fall-back, one attempt, the reply envelope.
#include <cstdlib>

#include "api/internal.h"
#include "base/strings.h"
#include "brand/brand.h"
#include "scrub/scrub.h"

namespace zol::api {
namespace {

std::string trimRight(std::string s, char c) {
  while (!s.empty() && s.back() == c) s.pop_back();
  return s;
}

// An unset variable and one holding only white space both come back empty, so callers treat them
// alike as "not set".
std::string envTrimmed(std::string_view name) {
  const char* v = std::getenv(brand::Env(name).c_str());
  return v ? std::string(trimSpace(v)) : std::string();
}

// Inner slashes stay: "/a/b/" becomes "a/b". A string of nothing but slashes becomes empty, which
// makes New keep its default segment.
std::string trimSlashes(std::string s) {
  size_t b = s.find_first_not_of('/');
  if (b == std::string::npos) return "";
  return trimRight(s.substr(b), '/');
}

}  // namespace

// The status goes into the text only, so apiError(401, "expired") reads "[401] expired" while the
// payload's Message stays "expired". The text has to be built before message is moved into the
// payload.
zol::Error apiError(int status, std::string message) {
  std::string text = status == 0 ? message : zol::sprintf("[%d] %s", status, message);
  return zol::Error::WithPayload(std::move(text), APIError{status, std::move(message)});
}

const APIError* AsAPIError(const zol::Error& err) { return err.as<APIError>(); }

bool IsUnauthorized(const zol::Error& err) {
  const APIError* e = AsAPIError(err);
  return e && e->Unauthorized();
}

// The text of a transport failure: "network error: " + what happened.
zol::Error netError(const http::Failure& f) {
  std::string cause;
  switch (f.kind) {
    case http::FailKind::Timeout: cause = "request timed out"; break;
    case http::FailKind::Canceled: cause = "request canceled"; break;
    case http::FailKind::BadRedirect: cause = "redirect target invalid"; break;
    default: cause = f.message; break;
  }
  // The cause is redacted here because the default case passes the transport's own message through
  // unchanged.
  zol::Error err = apiError(0, "network error: " + scrub::Text(cause));
  if (!f.network) return err;
  // The payload is reachable only through a const pointer, so it is copied, marked, and wrapped in
  // a new error with the same text.
  APIError payload = *AsAPIError(err);
  payload.Network = true;
  return zol::Error::WithPayload(err.message(), std::move(payload));
}

http::Client NewHTTPClient(std::chrono::milliseconds limit) {
  http::Limits l;
  l.timeout = limit;
  l.connect = std::chrono::seconds(12);
  // Test hook: ZOL_TEST_NET_LIMIT_MS shortens (never lengthens) both limits,
  // so that tests of unresponsive servers end in seconds.
  if (std::string hook = envTrimmed("TEST_NET_LIMIT_MS"); !hook.empty()) {
    if (int64_t ms = toInt64(hook); ms > 0) {
      std::chrono::milliseconds cap(ms);
      // A zero timeout means no limit and would never compare greater than the cap, hence the
      // separate test. With a hook of 20000, a 40 s limit drops to 20 s while the 12 s connect
      // limit stays.
      if (l.timeout.count() == 0 || l.timeout > cap) l.timeout = cap;
      if (l.connect > cap) l.connect = cap;
    }
  }
  l.keepAlive = std::chrono::seconds(30);
  l.maxRedirects = 10;
  return http::Client(l);
}

Client::Client() : hc_(NewHTTPClient(std::chrono::seconds(40))) {}

std::unique_ptr<Client> Client::New() {
  std::unique_ptr<Client> c(new Client());
  std::string base(brand::DefaultAPIBase);
  if (std::string env = envTrimmed("API_BASE"); !env.empty()) base = trimRight(env, '/');
  c->baseURL_ = base;
  // An override from the environment becomes the default as well, so a later fall-back returns to
  // the override and not to the built-in base.
  c->defaultBase_ = base;
  c->SegPassport = std::string(brand::DefaultSegPassport);
  c->SegUser = std::string(brand::DefaultSegUser);
  if (std::string s = trimSlashes(envTrimmed("SEG_PASSPORT")); !s.empty()) c->SegPassport = s;
  if (std::string s = trimSlashes(envTrimmed("SEG_USER")); !s.empty()) c->SegUser = s;
  return c;
}

std::string Client::CurrentBase() const {
  std::lock_guard<std::mutex> g(mu_);
  return baseURL_;
}

std::string Client::path(std::string_view segment, std::string_view endpoint) {
  return "/api/v1/" + std::string(segment) + "/" + std::string(endpoint);
}

// Either reply is set, whatever its HTTP status, or err says why there is none; retryable matters
// only in the second case.
struct Client::Attempt {
  std::optional<http::Response> reply;
  zol::Error err;
  bool retryable = false;
};

Client::Attempt Client::attempt(const Context& ctx, std::string_view method, const std::string& url,
                                const std::string* body, std::string_view auth) {
  http::Request req;
  req.method = std::string(method);
  req.url = url;
  req.headers.emplace_back("User-Agent", UserAgent());
  req.headers.emplace_back("Accept", "application/json");
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = *body;
  }
  if (!auth.empty()) req.headers.emplace_back("Authorization", std::string(auth));
  req.maxBody = kMaxReply;
  http::Outcome o = hc_.Do(ctx, req);
  Attempt a;
  if (o.reply) {
    a.reply = std::move(o.reply);
    return a;
  }
  if (o.failure->kind == http::FailKind::BadURL) {
    a.err = apiError(0, "invalid api base url");
    return a;
  }
  a.err = netError(*o.failure);
  // Once a connection was made the server may have acted on the request, so it is not sent again.
  // A finished context also ends the retries.
  a.retryable = !o.connected && !ctx.Done();
  return a;
}

void Client::resolveBase(const Context& ctx) {
  // Concurrent first callers wait here until the hook returns. It runs without mu_ held, so it may
  // call CurrentBase, but a requestJSON on this same client would re-enter the call_once and
  // deadlock.
  std::call_once(resolveOnce_, [&] {
    if (!Resolve) return;
    std::string b = trimRight(Resolve(ctx, defaultBase_), '/');
    if (b.empty()) return;
    std::lock_guard<std::mutex> g(mu_);
    baseURL_ = b;
  });
}

// Returns true when the caller should try again with the current base. For a lone call on a
// resolved base: the first failure retries it, the second switches to the default, and a failure
// there returns false.
bool Client::noteConnFailure(const std::string& base) {
  std::string from, to;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Another thread has already switched the base; retry on the new one without counting this
    // failure against it.
    if (base != baseURL_) return true;
    if (pinned_) return false;
    if (base == defaultBase_) return false;
    if (++failures_ < 2) return true;
    pinned_ = true;
    failures_ = 0;
    baseURL_ = defaultBase_;
    from = base;
    to = defaultBase_;
  }
  // Called after the lock is released, so the callback may use CurrentBase.
  if (OnFallback) OnFallback(from, to);
  return true;
}

void Client::noteReached(const std::string& base) {
  std::lock_guard<std::mutex> g(mu_);
  // A late answer from a base already replaced must not clear the count of the current one.
  if (base == baseURL_) failures_ = 0;
}

Result<Value> Client::requestJSON(const Context& ctx, std::string_view method, std::string_view path,
                                  const std::string* body, std::string_view auth) {
  resolveBase(ctx);
  while (true) {
    // Read afresh on each turn, since noteConnFailure may have switched it.
    std::string base = CurrentBase();
    Attempt a = attempt(ctx, method, base + std::string(path), body, auth);
    if (!a.reply) {
      if (a.retryable && noteConnFailure(base)) continue;
      return fail(a.err);
    }
    noteReached(base);
    const http::Response& r = *a.reply;
    // Checked before decoding, or a cut-off body would be reported as non-JSON.
    if (r.truncated) return fail(apiError(0, "service reply larger than " + http::sizeText(kMaxReply)));
    if (r.bodyError) return fail(netError(*r.bodyError));
    std::optional<Value> obj = decodeObject(r.body);
    if (r.status < 200 || r.status > 299) {
      std::string msg = obj ? errorMessage(*obj) : snippet(r.body);
      if (msg.empty()) msg = std::string(http::StatusText(r.status));
      return fail(apiError(r.status, msg));
    }
    // The success status is kept, so this text starts with, for example, "[200]".
    if (!obj) return fail(apiError(r.status, "server returned non-JSON response: " + snippet(r.body)));
    return std::move(*obj);
  }
}

}  // namespace zol::api
