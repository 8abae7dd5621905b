/*
 * Builds canned replies and serves them over loopback TCP, misbehaving in whichever way the chosen
 * act asks for. One thread polls the listening socket and starts a thread for each accepted
 * connection; that thread reads a request head, records it, asks the handler for an act and
 * carries it out. The request log, the handler, the open descriptors and the connection threads
 * are shared under one mutex. The atomic stop flag is polled in short steps, so shutdown does not
 * have to wait for a slow or silent act to finish.
 */
#include "hostile.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <stdexcept>

#include "fakeserver.h"

namespace zol::testing {

namespace {

// False when the peer is gone.
bool sendAll(int fd, std::string_view d) {
  // send may take only part of the data, so the rest is offered again until nothing is left.
  while (!d.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // end the whole test process.
    ssize_t n = ::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    d.remove_prefix(size_t(n));
  }
  return true;
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

std::string statusLine(int status) { return "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n"; }

// Compresses n zero bytes in pieces of at most 1 MiB, so memory use follows the compressed size
// and not n.
std::string gzipZeros(size_t n) {
  // In the call below, window bits 15 + 16 mean the largest window and a gzip wrapper in place of
  // the zlib one.
  z_stream z{};
  // Runs of zeros compress near deflate's limit (about 1000:1) at any level.
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("hostile: deflateInit2 failed");
  std::string in(1 << 20, '\0');
  std::string out;
  char buf[1 << 16];
  size_t left = n;
  int flush = Z_NO_FLUSH;
  do {
    size_t take = std::min(left, in.size());
    left -= take;
    // The last piece carries Z_FINISH, which writes the gzip trailer. For 2.5 MiB the pieces are
    // 1, 1 and 0.5 MiB; for n = 0 a single empty piece still gives a complete stream.
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = uInt(take);
    // A completely filled buffer may mean that more output is pending, so deflate runs again until
    // it leaves room.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&z);
  return out;
}

}  // namespace

HostileAct hostileReply(int status, std::string body, std::string contentType, std::string extraHeaders) {
  HostileAct a;
  a.head = statusLine(status) + "Content-Type: " + contentType + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n" + extraHeaders;
  // Moved only after its size went into Content-Length above.
  a.body = std::move(body);
  return a;
}

HostileAct hostileRedirect(std::string location) {
  return hostileReply(302, "", "text/plain", "Location: " + location + "\r\n");
}

HostileAct hostileTrickle(HostileAct reply, int trickleMs) {
  reply.mode = HostileAct::Trickle;
  reply.trickleMs = trickleMs;
  return reply;
}

HostileAct hostileHuge(size_t bytes, bool closeDelimited) {
  HostileAct a;
  a.mode = HostileAct::Stream;
  a.head = statusLine(200) + "Content-Type: text/yaml\r\nConnection: close\r\n";
  // Without a length, the client learns that the body is over only when the connection ends.
  if (!closeDelimited) a.head += "Content-Length: " + std::to_string(bytes) + "\r\n";
  a.streamBytes = bytes;
  return a;
}

HostileAct hostileGzipBomb(size_t inflatedBytes) {
  static std::mutex mu;
  static std::map<size_t, std::string> made;
  std::string body;
  {
    // Held while compressing too, so two callers asking for the same size do the work once.
    std::lock_guard lk(mu);
    auto it = made.find(inflatedBytes);
    if (it == made.end()) it = made.emplace(inflatedBytes, gzipZeros(inflatedBytes)).first;
    body = it->second;
  }
  return hostileReply(200, std::move(body), "application/json", "Content-Encoding: gzip\r\n");
}

HostileAct hostileNested(size_t depth) {
  return hostileReply(200, std::string(depth, '[') + std::string(depth, ']'));
}

HostileServer::HostileServer(Handler h) : handler_(std::move(h)) {
  // Listening starts before the thread, so port() is valid and clients can connect as soon as the
  // constructor returns.
  listenFd_ = listenLoopback(&port_, "hostile server");
  acceptor_ = std::thread([this] { acceptLoop(); });
}

HostileServer::~HostileServer() {
  stopping_ = true;
  // Once the acceptor is joined, no further thread or descriptor can be added to the lists taken
  // below.
  acceptor_.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard lk(mu_);
    conns.swap(conns_);
    // Wake connections blocked in send on a peer that stopped reading.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without mu_, because serve needs that lock to finish; holding it here would deadlock.
  for (auto& t : conns) t.join();
  ::close(listenFd_);
}

std::vector<HostileRequest> HostileServer::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void HostileServer::setHandler(Handler h) {
  std::lock_guard lk(mu_);
  handler_ = std::move(h);
}

bool HostileServer::pause(int ms) {
  // Sleeps in 10 ms slices, so a long trickle delay does not hold up the destructor. True means
  // the server is stopping.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stopping_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return stopping_;
}

void HostileServer::acceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lk(mu_);
    // Listed before its thread starts, so the erase at the end of serve finds it.
    fds_.push_back(fd);
    conns_.emplace_back([this, fd] { serve(fd); });
  }
}

void HostileServer::serve(int fd) {
  std::string buf;
  size_t headEnd;
  // The search covers all bytes so far, so a blank line split between two reads is still found.
  while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (stopping_) break;
    if (::poll(&p, 1, 20) <= 0) continue;
    char tmp[16384];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) break;
    buf.append(tmp, size_t(n));
  }
  if (headEnd != std::string::npos) {
    HostileRequest req;
    std::string first = buf.substr(0, buf.find("\r\n"));
    // For "GET /a?b=1 HTTP/1.1" the blanks are at 3 and 10, giving the target "/a?b=1" and the
    // path "/a".
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    req.path = req.target.substr(0, req.target.find('?'));
    // A request body is not read: every answer here ends the connection.
    Handler h;
    {
      std::lock_guard lk(mu_);
      requests_.push_back(req);
      // Copied so that it runs outside the lock: a slow handler does not hold up other
      // connections, and it may itself call requests() or setHandler().
      h = handler_;
    }
    HostileAct a = h(req);
    act(fd, a);
    // A reset goes out as the close below; anything else ends with a FIN first.
    if (a.mode != HostileAct::Reset) ::shutdown(fd, SHUT_WR);
  }
  // Erased and closed under one lock, so the destructor cannot shut down a descriptor number that
  // has since been reused.
  std::lock_guard lk(mu_);
  std::erase(fds_, fd);
  ::close(fd);
}

bool HostileServer::act(int fd, const HostileAct& a) {
  std::string head = a.head + "\r\n";
  switch (a.mode) {
    case HostileAct::Send: return sendAll(fd, head) && sendAll(fd, a.body);
    case HostileAct::Trickle: {
      std::string all = head + a.body;
      for (char c : all) {
        if (!sendAll(fd, std::string_view(&c, 1))) return false;
        if (pause(a.trickleMs)) return false;
      }
      return true;
    }
    case HostileAct::Never:
      // Hold the connection open, silent, until the peer leaves or the server stops.
      while (!stopping_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
          char tmp[4096];
          // Bytes that arrive are thrown away; zero or an error means the peer has left.
          if (::recv(fd, tmp, sizeof tmp, 0) <= 0) return false;
        }
      }
      return false;
    case HostileAct::Stream: {
      if (!sendAll(fd, head)) return false;
      std::string chunk(1 << 16, '#');
      // Lines are 63 '#' and a newline, 1024 of them per 64 KiB chunk, so consecutive chunks join
      // at a line end.
      for (size_t i = 63; i < chunk.size(); i += 64) chunk[i] = '\n';
      size_t left = a.streamBytes;
      while (left > 0 && !stopping_) {
        size_t n = std::min(left, chunk.size());
        if (!sendAll(fd, std::string_view(chunk).substr(0, n))) return false;
        left -= n;
      }
      return true;
    }
    case HostileAct::Reset: {
      // Lingering switched on with a time of zero makes close send a reset instead of a FIN.
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      return false;
    }
  }
  return false;
}

}  // namespace zol::testing
