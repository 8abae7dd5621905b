// A small HTTP/1.1 client for the core's controller on 127.0.0.1: one
// connection per request ("Connection: close"), Content-Length, chunked and
// read-to-close bodies, a cap on the body (a longer body is an error), a deadline
// for the whole request that also ends with the caller's context. It never
// follows redirects (a 3xx answer is handed back like any other) and never
// goes through a proxy, whatever the environment says: it only ever dials
// the loopback address.
//
// Failures before the status line and headers are complete carry
// ErrUnreachable in their chain; failures while reading the body carry
// ErrBodyRead, or ErrTooLarge when the body is longer than the cap.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zol::loophttp {

extern const Error ErrUnreachable;  // "connection failed"
extern const Error ErrBodyRead;     // "body read failed"
extern const Error ErrTooLarge;     // the body is longer than the caller's cap

struct Request {
  std::string method = "GET";
  std::string target;  // path and query, already escaped
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with a Content-Length when not empty, or for PUT/POST/PATCH
};

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // at most maxBody bytes (a longer body fails the request)
};

// One request to 127.0.0.1:port. timeout bounds the whole exchange, body
// included; ctx may end it earlier.
Result<Response> Do(const Context& ctx, int port, const Request& req, std::chrono::milliseconds timeout,
                    size_t maxBody);

}  // namespace zol::loophttp
