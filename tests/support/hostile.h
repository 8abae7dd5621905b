// A hostile HTTP/1.1 peer on a loopback port, for the tests that check the
// client stays bounded whatever a server does: it answers one byte a second,
// never answers, sends without end, sends a gzip bomb, resets the
// connection, or redirects anywhere. Each request goes to a handler that
// picks the behaviour. Plain TCP, one connection per request ("Connection:
// close"). The destructor stops every connection and joins every thread.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zol::testing {

struct HostileRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // target without the query
};

struct HostileAct {
  enum Mode {
    Send,     // head and body at once
    Trickle,  // head and body one byte per trickleMs
    Never,    // read the request and say nothing until the server stops
    Stream,   // the head, then streamBytes of filler ('#' lines) or until the peer leaves
    Reset,    // read the request and reset the connection
  };
  Mode mode = Send;
  std::string head;  // status line and header lines, each ending in CRLF, without the blank line
  std::string body;
  size_t streamBytes = 0;
  int trickleMs = 1000;
};

// A reply with Content-Length and "Connection: close"; extra header lines
// ("Name: value\r\n") go into the head.
HostileAct hostileReply(int status, std::string body, std::string contentType = "application/json",
                        std::string extraHeaders = "");
// A redirect (302) to location.
HostileAct hostileRedirect(std::string location);
// The whole of reply sent one byte per trickleMs.
HostileAct hostileTrickle(HostileAct reply, int trickleMs = 1000);
// A 200 reply announcing bytes of body with Content-Length (or, with
// closeDelimited, none) and streaming filler.
HostileAct hostileHuge(size_t bytes, bool closeDelimited = false);
// A 200 reply whose body is gzip data inflating to inflatedBytes zero bytes,
// marked "Content-Encoding: gzip". Made once per size and kept: call it
// before the clock of a test starts.
HostileAct hostileGzipBomb(size_t inflatedBytes);
// A 200 JSON reply of depth nested arrays ("[[[...]]]").
HostileAct hostileNested(size_t depth);

class HostileServer {
 public:
  using Handler = std::function<HostileAct(const HostileRequest&)>;
  explicit HostileServer(Handler h);
  ~HostileServer();
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Every request so far, in order of arrival.
  std::vector<HostileRequest> requests() const;
  void setHandler(Handler h);

 private:
  void acceptLoop();
  void serve(int fd);
  bool act(int fd, const HostileAct& a);
  bool pause(int ms);

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<HostileRequest> requests_;
  std::vector<int> fds_;
  std::vector<std::thread> conns_;
  std::thread acceptor_;
};

}  // namespace zol::testing
