// The TCP probe runs every connect on the calling thread: one poll() loop over
// non-blocking sockets, so holding 48 connects in flight costs no threads.
//
// Only host names need help. getaddrinfo blocks and cannot be interrupted, so
// names go to a few lookup threads that report back through a pipe the loop
// polls; a probe waiting for its name still times out on time. Addresses
// written as literals are parsed on the spot. Each name is looked up once per
// call and shared by every target on that host.
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "ping/ping.h"

namespace zol::ping {
namespace {

using Clock = Context::Clock;
using std::chrono::milliseconds;

// Longest stretch the loop sleeps without looking at the context, which has
// no way to wake it when cancelled from another thread.
constexpr milliseconds CancelCheck{50};
// Upper bound on lookup threads, whatever the concurrency.
constexpr size_t MaxLookupThreads = 16;

struct Addr {
  sockaddr_storage sa{};
  socklen_t len = 0;
};
using Addrs = std::vector<Addr>;

Addrs fromAddrinfo(const addrinfo* list) {
  Addrs out;
  for (const addrinfo* p = list; p; p = p->ai_next) {
    if ((p->ai_family != AF_INET && p->ai_family != AF_INET6) || p->ai_addrlen > sizeof(sockaddr_storage)) {
      continue;
    }
    Addr a;
    std::memcpy(&a.sa, p->ai_addr, p->ai_addrlen);
    a.len = socklen_t(p->ai_addrlen);
    out.push_back(a);
  }
  return out;
}

// The addresses of host; with numericOnly, nullopt when host is a name that
// would need a lookup. An empty host means this machine, as for any dialer.
std::optional<Addrs> lookupHost(const std::string& host, bool numericOnly) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = numericOnly ? AI_NUMERICHOST : 0;
  addrinfo* list = nullptr;
  int rc = host.empty() ? ::getaddrinfo(nullptr, "0", &hints, &list)
                        : ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    if (numericOnly && rc == EAI_NONAME) return std::nullopt;
    return Addrs{};
  }
  Addrs out = fromAddrinfo(list);
  ::freeaddrinfo(list);
  return out;
}

void setPort(Addr& a, int port) {
  if (a.sa.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&a.sa)->sin_port = htons(uint16_t(port));
  } else {
    reinterpret_cast<sockaddr_in6*>(&a.sa)->sin6_port = htons(uint16_t(port));
  }
}

// Host-name lookups on up to maxThreads helper threads, started on demand.
// Finished lookups wait in a list; a byte in the pipe tells the loop. The
// destructor drops lookups not yet begun and joins every thread.
class Resolver {
 public:
  struct Done {
    std::string host;
    Addrs addrs;  // empty when the lookup failed
  };

  explicit Resolver(size_t maxThreads) : max_(maxThreads) {
    int p[2];
    if (::pipe(p) == 0) {
      rfd_ = p[0];
      wfd_ = p[1];
      for (int fd : p) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
    }
  }

  ~Resolver() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      queue_.clear();
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    if (rfd_ >= 0) ::close(rfd_);
    if (wfd_ >= 0) ::close(wfd_);
  }

  int fd() const { return rfd_; }

  void lookup(const std::string& host) {
    std::lock_guard lk(mu_);
    if (rfd_ < 0) {
      done_.push_back({host, {}});  // no way to report back: the lookup fails
      return;
    }
    queue_.push_back(host);
    if (queue_.size() > idle_ && threads_.size() < max_) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        // Fewer threads than wanted; the ones running serve the queue.
      }
    }
    if (threads_.empty()) {
      queue_.pop_back();
      done_.push_back({host, {}});
      return;
    }
    cv_.notify_one();
  }

  // Withdraws a lookup nobody waits for any more; true when it had not begun.
  bool forget(const std::string& host) {
    std::lock_guard lk(mu_);
    auto it = std::find(queue_.begin(), queue_.end(), host);
    if (it == queue_.end()) return false;
    queue_.erase(it);
    return true;
  }

  std::vector<Done> take() {
    char buf[64];
    while (rfd_ >= 0 && ::read(rfd_, buf, sizeof buf) > 0) {
    }
    std::lock_guard lk(mu_);
    return std::exchange(done_, {});
  }

  // Lookups that failed without a thread are reported without a pipe byte.
  bool pending() {
    std::lock_guard lk(mu_);
    return !done_.empty();
  }

 private:
  void work() {
    std::unique_lock lk(mu_);
    for (;;) {
      idle_++;
      cv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
      idle_--;
      if (stopping_) return;
      std::string host = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      Addrs addrs = lookupHost(host, false).value_or(Addrs{});
      lk.lock();
      done_.push_back({std::move(host), std::move(addrs)});
      char b = 1;
      [[maybe_unused]] auto n = ::write(wfd_, &b, 1);  // a full pipe already wakes the loop
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::vector<Done> done_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  size_t max_;
  bool stopping_ = false;
  int rfd_ = -1, wfd_ = -1;
};

struct Probe {
  const Target* target;
  Clock::time_point start;
  Clock::time_point deadline;
  Addrs addrs;
  size_t next = 0;  // the address to try after the current one
  int fd = -1;
  bool waiting = false;  // for the lookup of its host
  bool finished = false;
};

class Run {
 public:
  Run(const Context& ctx, const std::vector<Target>& targets, Clock::duration timeout, int concurrency,
      const Progress& progress)
      : ctx_(ctx),
        targets_(targets),
        timeout_(timeout),
        concurrency_(size_t(std::max(concurrency, 1))),
        progress_(progress) {}

  ~Run() {
    for (auto& p : active_) closeFd(p);
  }

  std::map<std::string, int> go() {
    size_t next = 0;
    std::vector<pollfd> fds;
    for (;;) {
      // An ended context starts nothing more and abandons what is in flight.
      if (ctx_.Done()) break;
      while (active_.size() < concurrency_ && next < targets_.size() && !ctx_.Done()) {
        begin(targets_[next++]);
        sweep();
      }
      if (active_.empty()) {
        if (next >= targets_.size() || ctx_.Done()) break;
        continue;
      }

      fds.clear();
      for (const auto& p : active_) {
        if (p.fd >= 0) fds.push_back({p.fd, POLLOUT, 0});
      }
      if (resolver_ && resolver_->fd() >= 0) fds.push_back({resolver_->fd(), POLLIN, 0});
      int wait = waitMillis();
      if (resolver_ && resolver_->pending()) wait = 0;
      int n = ::poll(fds.data(), nfds_t(fds.size()), wait);
      if (n < 0 && errno != EINTR) break;

      Clock::time_point now = Clock::now();
      for (const auto& f : fds) {
        if (f.revents == 0 || (resolver_ && f.fd == resolver_->fd())) continue;
        for (auto& p : active_) {
          if (p.fd == f.fd) {
            connected(p, now);
            break;
          }
        }
      }
      if (resolver_) {
        for (auto& d : resolver_->take()) resolved(d);
      }
      now = Clock::now();
      for (auto& p : active_) {
        if (!p.finished && now >= p.deadline) expire(p);
      }
      sweep();
    }
    return std::move(result_);
  }

 private:
  void begin(const Target& t) {
    Probe& p = active_.emplace_back();
    p.target = &t;
    p.start = Clock::now();
    p.deadline = timeout_ > Clock::duration::zero() ? p.start + timeout_ : Clock::time_point::max();
    if (auto d = ctx_.Deadline(); d && *d < p.deadline) p.deadline = *d;
    if (t.Port < 1 || t.Port > 65535) {
      p.finished = true;
      return;
    }
    if (auto lit = lookupHost(t.Host, true)) {
      p.addrs = std::move(*lit);
      dial(p);
      return;
    }
    auto it = hosts_.find(t.Host);
    if (it != hosts_.end() && it->second) {
      p.addrs = *it->second;
      dial(p);
      return;
    }
    p.waiting = true;
    if (it == hosts_.end()) {
      hosts_.emplace(t.Host, std::nullopt);
      if (!resolver_) resolver_ = std::make_unique<Resolver>(std::min(concurrency_, MaxLookupThreads));
      resolver_->lookup(t.Host);
    }
  }

  // Tries the probe's addresses in order until one connects, one is in
  // progress, or none is left.
  void dial(Probe& p) {
    p.waiting = false;
    while (p.next < p.addrs.size()) {
      if (Clock::now() >= p.deadline) break;
      Addr a = p.addrs[p.next++];
      setPort(a, p.target->Port);
      int fd = ::socket(a.sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.sa), a.len) == 0) {
        ::close(fd);
        succeed(p, Clock::now());
        return;
      }
      if (errno == EINPROGRESS) {
        p.fd = fd;
        return;
      }
      ::close(fd);
    }
    p.finished = true;
  }

  void connected(Probe& p, Clock::time_point now) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    closeFd(p);
    if (err == 0) {
      succeed(p, now);
    } else {
      dial(p);
    }
  }

  void succeed(Probe& p, Clock::time_point now) {
    auto ms = std::chrono::duration_cast<milliseconds>(now - p.start).count();
    result_[p.target->Name] = int(std::clamp<int64_t>(ms, 1, INT32_MAX));
    p.finished = true;
  }

  void resolved(Resolver::Done& d) {
    hosts_[d.host] = d.addrs;
    for (auto& p : active_) {
      if (p.waiting && !p.finished && p.target->Host == d.host) {
        p.addrs = d.addrs;
        dial(p);
      }
    }
  }

  void expire(Probe& p) {
    closeFd(p);
    p.finished = true;
    if (!p.waiting) return;
    // The last probe waiting for a lookup that has not begun withdraws it, so
    // that lookups for live probes are not queued behind dead ones.
    const std::string& host = p.target->Host;
    p.waiting = false;
    bool others = std::any_of(active_.begin(), active_.end(), [&](const Probe& o) {
      return &o != &p && o.waiting && !o.finished && o.target->Host == host;
    });
    if (!others && resolver_->forget(host)) hosts_.erase(host);
  }

  void sweep() {
    size_t n = std::erase_if(active_, [](const Probe& p) { return p.finished; });
    if (n == 0) return;
    finishedCount_ += n;
    if (progress_) progress_(finishedCount_, targets_.size());
  }

  int waitMillis() const {
    Clock::time_point now = Clock::now();
    Clock::duration wait = CancelCheck;
    for (const auto& p : active_) wait = std::min(wait, p.deadline - now);
    if (wait <= Clock::duration::zero()) return 0;
    // Round up: waking a little early would only spin.
    return int(std::chrono::ceil<milliseconds>(wait).count());
  }

  static void closeFd(Probe& p) {
    if (p.fd >= 0) ::close(p.fd);
    p.fd = -1;
  }

  const Context& ctx_;
  const std::vector<Target>& targets_;
  Clock::duration timeout_;
  size_t concurrency_;
  std::vector<Probe> active_;
  // Host name -> its addresses; nullopt while the lookup runs.
  std::unordered_map<std::string, std::optional<Addrs>> hosts_;
  std::unique_ptr<Resolver> resolver_;
  std::map<std::string, int> result_;
  const Progress& progress_;
  size_t finishedCount_ = 0;
};

}  // namespace

std::map<std::string, int> TCP(const Context& ctx, const std::vector<Target>& targets,
                               Context::Clock::duration timeout, int concurrency, const Progress& progress) {
  return Run(ctx, targets, timeout, concurrency, progress).go();
}

}  // namespace zol::ping
