/*
 * Sends HTTP and HTTPS requests through libcurl and returns either a reply or a classified
 * failure. Client::Do borrows an easy handle from the pool that copies of a client share, then
 * runs one transfer per hop and follows redirects itself, so that a new target passes the scheme,
 * header and downgrade checks before anything is sent to it. During a transfer the callbacks write
 * status, headers and body into that hop's Hop, and Do reads it once libcurl returns. libcurl is
 * initialised on first use, unless ForgoTLS has run before that; from then on requests fail.
 */
#include "base/http.h"

// Has to stand before curl.h: it silences the deprecation warnings for the older protocol options
// that Do falls back to.
#define CURL_DISABLE_DEPRECATION 1
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/strings.h"
#include "base/truststore.h"
#include "base/url.h"

namespace zol::http {
namespace {

// The part of libcurl this file uses; libcurl is linked into the program.
struct Curl {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int);
  void (*free)(void*);
};

std::atomic<bool> loaded{false};
std::atomic<bool> forgone{false};

struct Loader {
  Curl fn{};
  std::string err;  // why initialising failed, "" when it worked
};

// libcurl (and TLS with it) is initialised on the first request of a run, so
// that commands which never reach the network never pay for it.
const Loader& loader() {
  // The static's initialiser runs once even with concurrent first callers, and a failed init is
  // remembered: later requests get the same message.
  static const Loader l = [] {
    Loader r;
    r.fn = Curl{curl_global_init,  curl_easy_init,     curl_easy_setopt,    curl_easy_perform, curl_easy_getinfo,
                curl_easy_cleanup, curl_easy_reset,    curl_easy_strerror,  curl_slist_append, curl_slist_free_all,
                curl_url,          curl_url_cleanup,   curl_url_set,        curl_url_get,      curl_free};
    loaded = true;
    if (CURLcode rc = r.fn.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      r.err = std::string("libcurl init: ") + r.fn.easy_strerror(rc);
    }
    return r;
  }();
  return l;
}

// The gate to libcurl: returns null and fills err when ForgoTLS took effect or init failed. The
// forgone check comes first so that a refused request does not trigger the initialisation.
const Curl* curl(std::string* err) {
  if (forgone) {
    *err = "this command makes no network requests";
    return nullptr;
  }
  const Loader& l = loader();
  if (!l.err.empty()) {
    *err = l.err;
    return nullptr;
  }
  return &l.fn;
}

// State of one hop, shared with libcurl's callbacks.
struct Hop {
  const Context* ctx = nullptr;
  std::atomic<bool>* connected = nullptr;
  size_t maxBody = 0;
  bool keepBody = true;
  const std::function<void(size_t)>* progress = nullptr;
  const std::vector<std::string>* keep = nullptr;  // header names to keep
  std::vector<std::pair<std::string, std::string>> headers;
  int status = 0;
  bool headersDone = false;  // the header block of a final (non-1xx) reply ended
  std::string location;
  std::string body;
  bool truncated = false;
};

// libcurl calls this once per header line. A status line starts the record afresh, so interim 1xx
// replies leave nothing behind and the last reply wins. Returning any other count than size * n
// would make libcurl abort the transfer.
size_t onHeader(char* data, size_t size, size_t n, void* p) {
  Hop* h = static_cast<Hop*>(p);
  std::string_view line(data, size * n);
  if (hasPrefix(line, "HTTP/")) {
    h->location.clear();
    h->headers.clear();
    h->headersDone = false;
    h->status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      for (size_t i = sp + 1; i < line.size() && i < sp + 4; i++) {
        if (line[i] < '0' || line[i] > '9') break;
        code = code * 10 + (line[i] - '0');
      }
      h->status = code;
    }
  } else if (trimSpace(line).empty()) {
    if (h->status >= 200) h->headersDone = true;
  } else if (line.size() > 9 && equalFoldASCII(line.substr(0, 9), "location:")) {
    h->location = std::string(trimSpace(line.substr(9)));
  } else if (auto colon = line.find(':'); colon != std::string_view::npos && h->keep && !h->keep->empty()) {
    // A server repeating a header without end gets the first few kept.
    constexpr size_t kMaxKept = 16;
    std::string name = toLowerASCII(trimSpace(line.substr(0, colon)));
    if (h->headers.size() < kMaxKept && std::find(h->keep->begin(), h->keep->end(), name) != h->keep->end())
      h->headers.emplace_back(std::move(name), std::string(trimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* p) {
  Hop* h = static_cast<Hop*>(p);
  size_t len = size * n;
  if (!h->keepBody) return len;
  // body never grows past maxBody, so the subtraction cannot wrap. With maxBody 10 and 8 bytes
  // held, a chunk of 5 adds 2, sets truncated and returns 0; libcurl then reports
  // CURLE_WRITE_ERROR, which Do tells from a real failure by the truncated flag.
  size_t room = h->maxBody - h->body.size();
  if (len > room) {
    h->body.append(data, room);
    h->truncated = true;
    return 0;  // stops the transfer: the rest is not read
  }
  h->body.append(data, len);
  return len;
}

// libcurl calls this after connecting, TLS included, and before sending the request, so connected
// means that the host was reached.
int onPrereq(void* p, char*, char*, int, int) {
  static_cast<Hop*>(p)->connected->store(true);
  return CURL_PREREQFUNC_OK;
}

int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  Hop* h = static_cast<Hop*>(p);
  if (h->progress && *h->progress && h->keepBody && !h->body.empty()) (*h->progress)(h->body.size());
  // A nonzero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK, which is how cancelling
  // the context stops a running transfer.
  return h->ctx->Done() ? 1 : 0;
}

// Failures of the network itself: the host did not answer, went away, timed
// out or failed the TLS handshake.
bool networkCode(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_WEIRD_SERVER_REPLY:
      return true;
    default:
      return false;
  }
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool sameOrSubdomain(std::string dst, std::string src) {
  dst = toLowerASCII(dst);
  src = toLowerASCII(src);
  return dst == src || (dst.size() > src.size() && hasSuffix(dst, "." + src));
}

}  // namespace

// Uses the largest unit that divides evenly, so the text is exact: 8388608 gives 8 MiB, 1572864
// gives 1536 KiB and 1500 gives 1500 bytes.
std::string sizeText(size_t bytes) {
  if (bytes >= (size_t(1) << 20) && bytes % (size_t(1) << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

namespace {

// To be called only once ctx is done: anything but a cancellation is reported as a passed
// deadline.
Failure ctxFailure(const Context& ctx) {
  if (is(ctx.Err(), ErrCanceled)) return {FailKind::Canceled, "context canceled"};
  return {FailKind::Timeout, "context deadline exceeded"};
}

// The URL a Location header points to, resolved against the current URL.
std::optional<std::string> resolveLocation(const Curl& c, const std::string& base, const std::string& loc) {
  CURLU* u = c.url();
  if (!u) return std::nullopt;
  std::optional<std::string> out;
  // Setting a second URL on the same handle resolves it against the first, so relative locations
  // work. CURLU_NON_SUPPORT_SCHEME lets unknown schemes through, which leaves it to checkScheme to
  // refuse them with a message that names the scheme.
  if (c.url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      c.url_set(u, CURLUPART_URL, loc.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* s = nullptr;
    if (c.url_get(u, CURLUPART_URL, &s, 0) == CURLUE_OK && s) {
      out = s;
      c.free(s);
    }
  }
  c.url_cleanup(u);
  return out;
}

// Returns a failure, or nothing when the URL may be requested. first selects the wording and kind:
// a caller's own URL without scheme or host is BadURL, while a redirect target gets BadRedirect or
// Other.
std::optional<Failure> checkScheme(const std::string& url, bool first) {
  auto u = parseURL(url);
  if (!u || (first && u->scheme.empty())) {
    if (first) return Failure{FailKind::BadURL, "invalid URL"};
    return Failure{FailKind::BadRedirect, "redirect target invalid"};
  }
  if (u->scheme != "http" && u->scheme != "https")
    return Failure{FailKind::Other, "unsupported protocol scheme \"" + u->scheme + "\""};
  if (u->host.empty()) {
    if (first) return Failure{FailKind::BadURL, "invalid URL"};
    return Failure{FailKind::Other, "no host in request URL"};
  }
  return std::nullopt;
}

}  // namespace

// Idle easy handles, shared by copies of a Client. A handle keeps its open connections and caches
// through easy_reset, so reusing it can save a new handshake.
struct Client::Pool {
  std::mutex mu;
  std::vector<CURL*> idle;

  CURL* take(const Curl& c) {
    {
      std::lock_guard<std::mutex> g(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return c.easy_init();
  }
  void give(CURL* h) {
    std::lock_guard<std::mutex> g(mu);
    idle.push_back(h);
  }
  ~Pool() {
    // With no handles there is nothing to free, and asking curl() could initialise libcurl just to
    // shut down.
    if (idle.empty()) return;
    std::string err;
    if (const Curl* c = curl(&err))
      for (CURL* h : idle) c->easy_cleanup(h);
  }
};

Client::Client(Limits l) : lim_(l), pool_(std::make_shared<Pool>()) {}

Client Client::with(Limits l) const {
  Client c = *this;
  c.lim_ = l;
  return c;
}

bool Loaded() { return loaded.load(); }

// Takes effect only before libcurl is loaded, and cannot be undone; afterwards curl() returns null
// to its callers.
void ForgoTLS() {
  if (!loaded) forgone = true;
}

bool TLSForgone() { return forgone.load(); }

Outcome Client::Do(const Context& ctx, const Request& req) const {
  using namespace std::chrono;
  Outcome out;
  auto fail = [&](Failure f) {
    out.failure = std::move(f);
    return out;
  };
  if (ctx.Done()) return fail(ctxFailure(ctx));
  if (auto f = checkScheme(req.url, true)) return fail(*f);

  std::string loadErr;
  const Curl* cp = curl(&loadErr);
  if (!cp) return fail({FailKind::Other, loadErr});
  const Curl& c = *cp;
  CURL* h = pool_->take(c);
  if (!h) return fail({FailKind::Other, "cannot create a transfer"});
  struct Give {
    Pool* p;
    CURL* h;
    ~Give() { p->give(h); }
  } give{pool_.get(), h};

  const auto start = steady_clock::now();
  std::optional<steady_clock::time_point> end;
  // The earlier of the client timeout and the context deadline counts, and it covers the whole
  // chain of redirects, not one hop. A timeout of 0 sets no client limit.
  if (lim_.timeout.count() > 0) end = start + lim_.timeout;
  if (auto d = ctx.Deadline(); d && (!end || *d < *end)) end = *d;

  const auto trust = FindTrustStore(std::getenv("SSL_CERT_FILE"), std::getenv("SSL_CERT_DIR"));

  std::string method = req.method;
  std::optional<std::string> body = req.body;
  std::string url = req.url;
  auto headers = req.headers;
  std::atomic<bool> connected{false};

  for (int hop = 0;; hop++) {
    long timeoutMs = 0;
    if (end) {
      auto left = duration_cast<milliseconds>(*end - steady_clock::now()).count();
      // Must fail here, since a CURLOPT_TIMEOUT_MS of 0 would mean no limit at all.
      if (left <= 0) {
        out.connected = connected;
        Failure f = ctx.Done() ? ctxFailure(ctx) : Failure{FailKind::Timeout, "client timeout"};
        f.network = f.kind == FailKind::Timeout;
        return fail(f);
      }
      timeoutMs = long(left);
    }

    Hop st;
    st.ctx = &ctx;
    st.connected = &connected;
    st.maxBody = req.maxBody;
    st.progress = &req.progress;
    st.keep = &req.keepHeaders;

    // A pooled handle still holds the last transfer's options, including pointers to a Hop and an
    // error buffer that are gone, so it is cleared before anything is set.
    c.easy_reset(h);
    char errbuf[CURL_ERROR_SIZE] = {0};
    c.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    c.easy_setopt(h, CURLOPT_URL, url.c_str());
    c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Only http and https, for this hop and for anything the library might follow.
    if (c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK ||
        c.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") != CURLE_OK) {
      // Libraries that do not know the _STR options return an error, and the bit masks are tried
      // instead. If neither is accepted nothing is sent.
      if (c.easy_setopt(h, CURLOPT_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS)) != CURLE_OK ||
          c.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS)) != CURLE_OK)
        return fail({FailKind::Other, "libcurl cannot restrict protocols"});
    }
    c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    c.easy_setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
    // libcurl unpacks the reply before onBody sees it, so maxBody limits the unpacked size.
    c.easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    // Keeps a proxy's reply to CONNECT away from onHeader, which would otherwise take its 200 for
    // the final status and set headersDone.
    c.easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    c.easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    c.easy_setopt(h, CURLOPT_TCP_KEEPIDLE, long(lim_.keepAlive.count()));
    c.easy_setopt(h, CURLOPT_TCP_KEEPINTVL, long(lim_.keepAlive.count()));
    long connectMs = long(lim_.connect.count());
    if (timeoutMs > 0 && timeoutMs < connectMs) connectMs = timeoutMs;
    c.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
    c.easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
    if (!req.proxy.empty()) {
      c.easy_setopt(h, CURLOPT_PROXY, req.proxy.c_str());
      c.easy_setopt(h, CURLOPT_NOPROXY, "");  // no exceptions from no_proxy
      // Tunnels plain http through CONNECT as well. With req.proxy empty none of this is set and
      // libcurl follows its proxy environment variables.
      c.easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
    }
    c.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    c.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (trust) {
      // Null clears the built-in default path, so only the store that was found is used.
      c.easy_setopt(h, CURLOPT_CAINFO, trust->file.empty() ? nullptr : trust->file.c_str());
      c.easy_setopt(h, CURLOPT_CAPATH, trust->dir.empty() ? nullptr : trust->dir.c_str());
    } else if (toLowerASCII(std::string_view(url).substr(0, 6)) == "https:") {
      return fail({FailKind::Other, kNoTrustStore});
    }

    curl_slist* hl = nullptr;
    for (const auto& [k, v] : headers) hl = c.slist_append(hl, (k + ": " + v).c_str());
    // A name with nothing after the colon removes a header libcurl would add itself: Expect:
    // 100-continue here, and below the form Content-Type for requests without a body.
    hl = c.slist_append(hl, "Expect:");
    if (!body) hl = c.slist_append(hl, "Content-Type:");
    struct FreeList {
      const Curl& c;
      curl_slist*& l;
      ~FreeList() { c.slist_free_all(l); }
    } freeList{c, hl};
    c.easy_setopt(h, CURLOPT_HTTPHEADER, hl);

    if (method == "GET") {
      c.easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      c.easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      if (method != "POST") c.easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
      c.easy_setopt(h, CURLOPT_POST, 1L);
    }
    if (method != "GET" && method != "HEAD") {
      const std::string& b = body ? *body : std::string();
      // The size has to be set before COPYPOSTFIELDS: libcurl then copies that many bytes, so zero
      // bytes in the body survive and b may go away before the transfer.
      c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(b.size()));
      c.easy_setopt(h, CURLOPT_COPYPOSTFIELDS, b.c_str());
    }

    c.easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    c.easy_setopt(h, CURLOPT_HEADERDATA, &st);
    c.easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    c.easy_setopt(h, CURLOPT_WRITEDATA, &st);
    c.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    c.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    c.easy_setopt(h, CURLOPT_XFERINFODATA, &st);
    bool prereq = c.easy_setopt(h, CURLOPT_PREREQFUNCTION, onPrereq) == CURLE_OK &&
                  c.easy_setopt(h, CURLOPT_PREREQDATA, &st) == CURLE_OK;

    CURLcode rc = c.easy_perform(h);
    if (!prereq) {
      // Older libraries: the transfer got past connecting and TLS.
      curl_off_t pre = 0;
      if (c.easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pre) == CURLE_OK && pre > 0) connected = true;
    }
    out.connected = connected;

    // A reply counts once its final header block is complete, even if the body then fails; that
    // failure ends up in bodyError instead of failing the request. A body cut by onBody counts
    // too.
    bool gotReply = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && st.truncated) || st.headersDone;
    std::optional<Failure> failure;
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && st.truncated)) {
      Failure f{FailKind::Other, errbuf[0] ? std::string(errbuf) : std::string(c.easy_strerror(rc))};
      while (!f.message.empty() && (f.message.back() == '\n' || f.message.back() == ' ')) f.message.pop_back();
      // A done context takes precedence over libcurl's code, so a cancelled request is not
      // reported as a timeout or network failure.
      if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) {
        f = ctxFailure(ctx);
      } else if (rc == CURLE_OPERATION_TIMEDOUT) {
        f = ctx.Done() ? ctxFailure(ctx) : Failure{FailKind::Timeout, f.message};
      } else if (ctx.Done()) {
        f = ctxFailure(ctx);
      } else if (rc == CURLE_URL_MALFORMAT && hop == 0) {
        f.kind = FailKind::BadURL;
      }
      f.network = f.kind == FailKind::Timeout || (f.kind == FailKind::Other && networkCode(rc));
      failure = f;
    }
    if (!gotReply) return fail(*failure);

    // With maxRedirects 0 a redirect is handed back as the reply. With 3, three redirects are
    // followed and a fourth fails, so at most four transfers are made. A redirect whose body was
    // cut is still followed, as its body is not needed.
    if (lim_.maxRedirects > 0 && isRedirect(st.status) && !st.location.empty() && !failure) {
      if (hop >= lim_.maxRedirects)
        return fail({FailKind::Other, "stopped after " + std::to_string(lim_.maxRedirects) + " redirects"});
      auto next = resolveLocation(c, url, st.location);
      if (!next) return fail({FailKind::BadRedirect, "redirect target invalid"});
      if (auto f = checkScheme(*next, false)) return fail(*f);
      if (st.status == 301 || st.status == 302 || st.status == 303) {
        // A POST answered by 301 or 302 goes on as GET, and 303 turns anything but HEAD into GET;
        // 307 and 308 skip this block and repeat method and body.
        if ((st.status != 303 && method == "POST") || (st.status == 303 && method != "HEAD")) method = "GET";
        body.reset();
        std::erase_if(headers, [](const auto& kv) { return equalFoldASCII(kv.first, "Content-Type"); });
      }
      auto from = parseURL(url);
      auto to = parseURL(*next);
      // Whatever a request carries (an Authorization header, a token in its
      // URL) never leaves TLS once it was sent over it.
      if (to && to->scheme == "http" && hasPrefix(toLowerASCII(req.url), "https:"))
        return fail({FailKind::Other, "redirect from https to http refused"});
      // Erased from the loop's copy, so the credentials stay off for later hops even if one leads
      // back to the first host.
      if (!from || !to || !sameOrSubdomain(to->hostname(), from->hostname()))
        std::erase_if(headers, [](const auto& kv) { return equalFoldASCII(kv.first, "Authorization"); });
      url = *next;
      continue;
    }

    Response r;
    r.status = st.status;
    if (r.status == 0) {
      long code = 0;
      c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
      r.status = int(code);
    }
    r.body = std::move(st.body);
    r.headers = std::move(st.headers);
    r.truncated = st.truncated;
    r.bodyError = failure;
    if (r.truncated) {
      // A shortened body is never handed on as if it were the reply.
      r.body = std::string();
      r.bodyError = Failure{FailKind::Other, "reply larger than " + sizeText(req.maxBody)};
    }
    out.reply = std::move(r);
    return out;
  }
}

// Exact match on names that onHeader stored in lower case, so name must be lower case too; of
// repeated headers the first is returned, and only headers listed in keepHeaders are found.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return std::nullopt;
}

// Codes outside the table give an empty text, not a guess by class, so callers have to expect it.
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace zol::http
