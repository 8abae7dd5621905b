// Outgoing HTTP for internet requests (service API, subscription host, update
// manifest), on libcurl, linked into the program. libcurl and TLS are
// initialised on the first request of a run, so that commands which never
// reach the network never pay for it.
//
// What every request gets, and nothing here is configurable beyond Limits:
//   - only http and https, for the request and for every redirect;
//   - full TLS verification against the system's trusted roots, replaced by
//     SSL_CERT_FILE / SSL_CERT_DIR when either is set (base/truststore.h);
//     an https request fails at once when no trusted roots exist;
//   - the usual proxy environment variables (https_proxy, no_proxy, ...);
//   - HTTP/1.1 (the built-in libcurl carries no HTTP/2), gzip bodies decoded;
//   - redirects followed here (301/302/303/307/308), the Authorization header
//     dropped when a redirect leaves the host, and a redirect from an https
//     request to an http URL refused ("redirect from https to http refused");
//   - a reply body over the request's cap is an error, never a shorter body.
// Loopback traffic to the core's controller does not come through here.
#pragma once

#include <chrono>
#include <functional>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"

namespace zol::http {

struct Limits {
  std::chrono::milliseconds timeout{0};  // whole request: connect, redirects, body; 0 = none
  std::chrono::milliseconds connect{12000};
  std::chrono::seconds keepAlive{30};
  int maxRedirects = 10;  // 0: a redirect reply is returned as the reply
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // The largest reply body taken. A longer body is not read on: the reply
  // comes back with truncated set, an empty body and a bodyError
  // "reply larger than 16 MiB" (the cap in these words).
  size_t maxBody = size_t(16) << 20;
  // Called now and then while the reply is read (on the requesting thread)
  // with the body bytes received so far; unset: nothing is called.
  std::function<void(size_t received)> progress;
  // An HTTP proxy ("http://127.0.0.1:PORT") for this request instead of the
  // environment's; every request through it, http or https, goes through a
  // CONNECT tunnel, so TLS stays end to end. Empty: the environment's.
  std::string proxy;
  // The reply headers to keep (lower-case names); the others are not kept.
  std::vector<std::string> keepHeaders;
};

enum class FailKind {
  BadURL,       // the request could not be built from the URL
  Timeout,      // the caller's deadline or the client's own limit
  Canceled,     // the caller cancelled
  BadRedirect,  // a Location header that does not parse
  Other,        // any other transport failure; message says what
};

struct Failure {
  FailKind kind = FailKind::Other;
  std::string message;  // the library's text, never the request URL
  // The network failed (no connection, a reset, a time-out, a TLS failure),
  // as opposed to a refusal of this side (a URL, a redirect, a cap) or a
  // cancellation.
  bool network = false;
};

struct Response {
  int status = 0;
  std::string body;                  // at most Request::maxBody bytes; empty when truncated
  bool truncated = false;            // the body went on beyond maxBody (bodyError says so too)
  std::optional<Failure> bodyError;  // the reply came, its body could not be read whole
  // The headers of the final reply named in Request::keepHeaders, in the
  // order received: lower-case name, value trimmed of white space.
  std::vector<std::pair<std::string, std::string>> headers;
  // The first kept header of that name (lower-case), if any.
  std::optional<std::string> header(std::string_view name) const;
};

struct Outcome {
  std::optional<Response> reply;   // any status
  std::optional<Failure> failure;  // set exactly when reply is not
  // A connection was obtained (connected, TLS done) for this request, on any hop.
  bool connected = false;
};

class Client {
 public:
  explicit Client(Limits l);
  // A client with other limits that shares this one's idle connections.
  Client with(Limits l) const;
  const Limits& limits() const { return lim_; }

  // One request with its redirects. Safe for concurrent use.
  Outcome Do(const Context& ctx, const Request& req) const;

 private:
  struct Pool;
  Limits lim_;
  std::shared_ptr<Pool> pool_;
};

// A byte count as a cap is written: "16 MiB", "256 KiB", "100 bytes".
std::string sizeText(size_t bytes);

// The standard reason phrase of a status code ("Not Found"); "" when unknown.
std::string_view StatusText(int code);

// Whether libcurl has been initialised in this process yet.
bool Loaded();

// For a process that makes no request through here (a command that only
// reads local files and the core's controller): the crypto library may then
// be started without what only TLS needs, the system's TLS configuration
// file and the legacy algorithm name tables, which are most of its start-up
// (TLSForgone). A request made anyway fails without starting libcurl, and
// calling this after libcurl started changes nothing.
void ForgoTLS();
bool TLSForgone();

}  // namespace zol::http
