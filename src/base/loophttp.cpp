#include "base/loophttp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/exec.h"
#include "base/strings.h"

namespace zol::loophttp {

const Error ErrUnreachable = Error::Sentinel("connection failed");
const Error ErrBodyRead = Error::Sentinel("body read failed");
const Error ErrTooLarge = Error::Sentinel("reply body over the cap");

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kMaxHeaderBytes = 1 << 20;
// readBody's answer for a body longer than the cap.
constexpr std::string_view kOverCap = "reply body over the cap";
// The longest single wait, so that a cancelled context is noticed soon.
constexpr int kSliceMs = 50;
// How much one read from the socket asks for.
constexpr size_t kReadSize = 64 * 1024;
// The room a chunked body starts with (a reply of the core's largest kind
// for some thousands of names).
constexpr size_t kChunkedRoom = 256 * 1024;

Error staged(const Error& stage, std::string msg) { return Error::WithCause(std::move(msg), stage); }

class Conn {
 public:
  Conn(const Context& ctx, Clock::time_point deadline) : ctx_(ctx), deadline_(deadline) {}
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Empty error when connected.
  std::string connect(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return errnoText(errno);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string where = sprintf("dial tcp 127.0.0.1:%d: ", port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return "";
    if (errno != EINPROGRESS) return where + errnoText(errno);
    if (std::string w = wait(POLLOUT); !w.empty()) return where + w;
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    return err ? where + errnoText(err) : "";
  }

  std::string sendAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(size_t(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (std::string w = wait(POLLOUT); !w.empty()) return w;
        continue;
      }
      return errnoText(errno);
    }
    return "";
  }

  // Reads more bytes into the buffer, straight from the socket into its
  // spare room. Empty text when some arrived; "EOF" at the end of the
  // stream; else the failure.
  std::string fill() {
    // What was taken goes first once it is no smaller than what is left,
    // so that the buffer stays at one read's size.
    if (pos_ > 0 && pos_ >= buf_.size() - pos_) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    return readInto(buf_, kReadSize);
  }

  // One line without its line end (CRLF or a bare LF).
  std::string readLine(std::string& line, size_t limit) {
    while (true) {
      size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        size_t end = nl > pos_ && buf_[nl - 1] == '\r' ? nl - 1 : nl;
        line.assign(buf_, pos_, end - pos_);
        pos_ = nl + 1;
        return "";
      }
      if (buf_.size() - pos_ > limit) return "line too long";
      if (std::string e = fill(); !e.empty()) return e == "EOF" ? "unexpected EOF" : e;
    }
  }

  // Appends up to n bytes to out (stops early at EOF: "EOF"): what the
  // buffer holds first, then the rest straight from the socket into out's
  // spare room, so that a large body is neither staged nor copied. out
  // grows by doubling when the caller has not made room for n bytes; null
  // out drops the bytes.
  std::string readN(size_t n, std::string* out) {
    while (n > 0) {
      if (pos_ < buf_.size()) {
        size_t take = std::min(n, buf_.size() - pos_);
        if (out) out->append(buf_, pos_, take);
        pos_ += take;
        n -= take;
        continue;
      }
      buf_.clear();
      pos_ = 0;
      if (!out) {
        if (std::string e = fill(); !e.empty()) return e;
        continue;
      }
      size_t have = out->size();
      if (std::string e = readInto(*out, n); !e.empty()) return e;
      n -= out->size() - have;
    }
    return "";
  }

 private:
  std::string wait(short events) {
    while (true) {
      if (Error e = ctx_.Err()) return e.message();
      auto now = Clock::now();
      if (now >= deadline_) return "timeout awaiting response";
      auto left = std::chrono::duration_cast<milliseconds>(deadline_ - now).count() + 1;
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, int(std::min<long long>(left, kSliceMs)));
      if (r > 0) return "";
      if (r < 0 && errno != EINTR) return errnoText(errno);
    }
  }

  // One read of at most n bytes appended to s: into its spare room when that
  // holds what is wanted (or a page of it), else into room made by doubling.
  std::string readInto(std::string& s, size_t n) {
    size_t have = s.size();
    size_t room = s.capacity() - have;
    size_t step = room >= std::min(n, size_t(4096)) ? std::min(n, room) : std::min(n, std::max(kReadSize, have));
    size_t got = 0;
    std::string err;
    s.resize_and_overwrite(have + step, [&](char* p, size_t) {
      err = recvSome(p + have, step, got);
      return have + got;
    });
    return err;
  }

  // One recv of at most n bytes into p, waiting for them within the
  // deadline: empty text with got > 0, "EOF" with got 0, else the failure.
  std::string recvSome(char* p, size_t n, size_t& got) {
    got = 0;
    while (true) {
      ssize_t r = ::recv(fd_, p, n, 0);
      if (r > 0) {
        got = size_t(r);
        return "";
      }
      if (r == 0) return "EOF";
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return errnoText(errno);
      if (std::string w = wait(POLLIN); !w.empty()) return w;
    }
  }

  const Context& ctx_;
  Clock::time_point deadline_;
  int fd_ = -1;
  std::string buf_;
  size_t pos_ = 0;
};

std::string_view header(const Response& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (equalFoldASCII(k, name)) return v;
  }
  return {};
}

bool parseDecimal(std::string_view s, uint64_t& v) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  return ec == std::errc() && p == s.data() + s.size();
}

// Reads the status line and headers, skipping 1xx interim answers.
std::string readHead(Conn& c, Response& r) {
  while (true) {
    std::string line;
    if (std::string e = c.readLine(line, kMaxHeaderBytes); !e.empty()) return e;
    // "HTTP/1.1 200 OK"
    if (!hasPrefix(line, "HTTP/") || line.size() < 12 || line[8] != ' ') return "malformed HTTP response";
    uint64_t code = 0;
    if (!parseDecimal(std::string_view(line).substr(9, 3), code) || code < 100 || code > 999 ||
        (line.size() > 12 && line[12] != ' '))
      return "malformed HTTP status code";
    r.status = int(code);
    r.headers.clear();
    size_t total = 0;
    while (true) {
      if (std::string e = c.readLine(line, kMaxHeaderBytes); !e.empty()) return e;
      if (line.empty()) break;
      total += line.size();
      if (total > kMaxHeaderBytes) return "response headers too large";
      auto colon = line.find(':');
      if (colon == std::string::npos || colon == 0) return "malformed MIME header line";
      r.headers.emplace_back(line.substr(0, colon), std::string(trimSpace(std::string_view(line).substr(colon + 1))));
    }
    if (r.status >= 200 || r.status == 101) return "";
  }
}

std::string readChunked(Conn& c, std::string& out, size_t maxBody) {
  while (true) {
    std::string line;
    if (std::string e = c.readLine(line, 4096); !e.empty()) return e;
    std::string_view sz = trimSpace(std::string_view(line).substr(0, line.find(';')));
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(sz.data(), sz.data() + sz.size(), n, 16);
    if (sz.empty() || ec != std::errc() || p != sz.data() + sz.size()) return "malformed chunked encoding";
    if (n == 0) {
      // Trailer lines up to the empty one.
      do {
        if (std::string e = c.readLine(line, kMaxHeaderBytes); !e.empty()) return e;
      } while (!line.empty());
      return "";
    }
    if (n > maxBody - out.size()) return std::string(kOverCap);
    // Room for the chunk; a body that comes in many chunks starts with room
    // for a few of them, so that it is not copied as it grows.
    out.reserve(std::max(out.size() + size_t(n), std::min(maxBody, kChunkedRoom)));
    if (std::string e = c.readN(size_t(n), &out); !e.empty()) return e == "EOF" ? "unexpected EOF" : e;
    if (std::string e = c.readLine(line, 2); !e.empty()) return e;
    if (!line.empty()) return "malformed chunked encoding";
  }
}

std::string readBody(Conn& c, const Request& req, Response& r, size_t maxBody) {
  if (req.method == "HEAD" || r.status == 204 || r.status == 304 || r.status == 101) return "";
  std::string_view te = header(r, "Transfer-Encoding");
  if (!te.empty()) {
    if (!equalFoldASCII(trimSpace(te), "chunked")) return "unsupported transfer encoding";
    return readChunked(c, r.body, maxBody);
  }
  std::string_view cl = header(r, "Content-Length");
  if (!cl.empty()) {
    uint64_t n = 0;
    if (!parseDecimal(cl, n)) return "bad Content-Length";
    if (n > maxBody) return std::string(kOverCap);
    r.body.reserve(size_t(n));
    std::string e = c.readN(size_t(n), &r.body);
    return e == "EOF" ? "unexpected EOF" : e;
  }
  // Neither: the body runs to the end of the connection.
  std::string e = c.readN(maxBody + 1, &r.body);
  if (r.body.size() > maxBody) return std::string(kOverCap);
  return e == "EOF" ? "" : e;
}

}  // namespace

Result<Response> Do(const Context& ctx, int port, const Request& req, milliseconds timeout, size_t maxBody) {
  auto deadline = Clock::now() + timeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  if (Error e = ctx.Err()) return fail(staged(ErrUnreachable, e.message()));

  Conn c(ctx, deadline);
  if (std::string e = c.connect(port); !e.empty()) return fail(staged(ErrUnreachable, e));

  std::string head = req.method + " " + (req.target.empty() ? "/" : req.target) + " HTTP/1.1\r\n";
  head += sprintf("Host: 127.0.0.1:%d\r\n", port);
  bool hasUA = false;
  for (const auto& [k, v] : req.headers) {
    head += k + ": " + v + "\r\n";
    hasUA = hasUA || equalFoldASCII(k, "User-Agent");
  }
  if (!hasUA) head += "User-Agent: " + std::string("loophttp/1") + "\r\n";
  if (!req.body.empty() || req.method == "PUT" || req.method == "POST" || req.method == "PATCH")
    head += sprintf("Content-Length: %d\r\n", req.body.size());
  head += "Connection: close\r\n\r\n";

  std::string sendErr = c.sendAll(head);
  if (sendErr.empty()) sendErr = c.sendAll(req.body);

  // A server may answer and close before taking the whole request; its answer counts.
  Response r;
  if (std::string e = readHead(c, r); !e.empty()) {
    return fail(staged(ErrUnreachable, sendErr.empty() ? e : sendErr));
  }
  if (std::string e = readBody(c, req, r, maxBody); !e.empty()) {
    if (e == kOverCap) return fail(staged(ErrTooLarge, sprintf("reply larger than %d bytes", maxBody)));
    return fail(staged(ErrBodyRead, e));
  }
  return r;
}

}  // namespace zol::loophttp
