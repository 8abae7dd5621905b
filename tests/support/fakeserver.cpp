/*
 * Answers HTTP requests on a loopback socket with replies chosen by a handler. One thread accepts
 * connections and starts a thread for each, which reads a single request, records it, calls the
 * handler, sends the reply and closes the socket. The mutex guards the recorded requests and the
 * list of connection threads, while the stop flag is also polled without it. Handlers run on the
 * connection threads, outside the mutex, so several may run at once.
 */
#include "fakeserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

#include "base/format.h"

namespace zol::testing {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed
// connection into an error instead of a SIGPIPE that would kill the test process; the rest is then
// dropped silently.
void sendAll(int fd, std::string_view d) {
  while (!d.empty()) {
    ssize_t n = ::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    d.remove_prefix(size_t(n));
  }
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

}  // namespace

HttpReply jsonReply(int status, std::string body) {
  HttpReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

int listenLoopback(int* port, const char* who) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error(std::string(who) + ": bind/listen failed");
  }
  // The bind used port 0, so the chosen port has to be read back from the socket.
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

FakeServer::FakeServer(Handler h) : handler_(std::move(h)) {
  listenFd_ = listenLoopback(&port_, "fake server");
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeServer::~FakeServer() {
  {
    std::lock_guard lk(mu_);
    // Set under the mutex so that a thread in pause() cannot miss the wake-up between testing the
    // flag and starting to wait.
    stopping_ = true;
  }
  stopCv_.notify_all();
  // The acceptor goes first: once it has ended, no connection thread can be added behind the swap
  // below.
  acceptor_.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard lk(mu_);
    conns.swap(conns_);
  }
  // Joined without the mutex, which serve() and pause() need in order to finish.
  for (auto& t : conns) t.join();
  ::close(listenFd_);
}

std::vector<HttpRequest> FakeServer::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

bool FakeServer::pause(int ms) {
  std::unique_lock lk(mu_);
  return stopCv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return stopping_.load(); });
}

void FakeServer::acceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 20 ms timeout bounds how long a stop goes unnoticed while no client connects.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lk(mu_);
    conns_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeServer::serve(int fd) {
  // Read the head, then the body by Content-Length; waits are bounded so
  // that a stopping server never hangs on a silent client.
  std::string buf;
  auto readMore = [&]() {
    // At most 250 waits of 20 ms, about 5 seconds without data; each call starts the count afresh.
    for (int i = 0; i < 250 && !stopping_; i++) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char tmp[65536];
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, size_t(n));
      return true;
    }
    return false;
  };
  size_t headEnd;
  while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore()) {
      ::close(fd);
      return;
    }
  }
  HttpRequest req;
  std::string head = buf.substr(0, headEnd);
  size_t lineEnd = head.find("\r\n");
  std::string first = head.substr(0, lineEnd);
  // The target lies between the first and last space: "GET /a?x=1 HTTP/1.1" has them at 3 and 10,
  // giving the 6 characters "/a?x=1".
  size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  req.method = first.substr(0, sp1);
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      v.erase(0, v.find_first_not_of(' '));
      // A repeated header keeps its last value.
      req.headers[lower(line.substr(0, colon))] = v;
    }
    pos = e + 2;
  }
  size_t want = 0;
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) want = std::stoul(it->second);
  buf.erase(0, headEnd + 4);
  while (buf.size() < want) {
    // A body cut short is still recorded and handed to the handler with what arrived.
    if (!readMore()) break;
  }
  req.body = buf.substr(0, want);
  {
    std::lock_guard lk(mu_);
    requests_.push_back(req);
  }
  HttpReply r = handler_(req);
  // A stop during the delay drops the reply.
  if (r.delayMs > 0 && pause(r.delayMs)) r.hangUp = true;
  if (!r.hangUp) {
    if (!r.raw.empty()) {
      sendAll(fd, r.raw);
    } else {
      std::string out = sprintf("HTTP/1.1 %d %s\r\n", r.status, reason(r.status));
      for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
      if (r.chunked) {
        out += "Transfer-Encoding: chunked\r\n\r\n";
        sendAll(fd, out);
        for (size_t i = 0; i < r.body.size(); i += 1000) {
          std::string part = r.body.substr(i, 1000);
          sendAll(fd, sprintf("%x\r\n", part.size()) + part + "\r\n");
        }
        sendAll(fd, "0\r\n\r\n");
      } else {
        if (r.status != 204) out += sprintf("Content-Length: %d\r\n", r.body.size());
        out += "Connection: close\r\n\r\n";
        sendAll(fd, out);
        sendAll(fd, r.body);
      }
    }
  }
  if (r.holdMs > 0 && !r.hangUp) pause(r.holdMs);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace zol::testing
