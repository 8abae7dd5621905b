// A scriptable HTTP/1.1 server on a loopback port for client tests: every
// request goes to a handler that decides the answer, down to raw bytes, a
// delay, or a connection closed without an answer. Requests are recorded.
// The destructor stops the server and joins every thread it started.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zol::testing {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query, still escaped
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

struct HttpReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool chunked = false;  // send the body in chunks of at most 1000 bytes
  std::string raw;       // when not empty, sent exactly as it stands instead
  int delayMs = 0;       // wait before answering (cut short when the server stops)
  bool hangUp = false;   // close the connection without answering
  int holdMs = 0;        // keep the connection open this long after answering
};

class FakeServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;
  explicit FakeServer(Handler h);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  std::vector<HttpRequest> requests() const;
  // Sleeps up to ms, less when the server is stopping; true when it is stopping.
  bool pause(int ms);

 private:
  void acceptLoop();
  void serve(int fd);

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::condition_variable stopCv_;
  std::vector<HttpRequest> requests_;
  std::vector<std::thread> conns_;
  std::thread acceptor_;
};

// A JSON answer.
HttpReply jsonReply(int status, std::string body);

// A listening socket on 127.0.0.1 at a port the kernel picks (stored in
// *port); throws naming who when it cannot be opened.
int listenLoopback(int* port, const char* who);

}  // namespace zol::testing
