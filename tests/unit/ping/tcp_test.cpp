#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ping/ping.h"

namespace zol::ping {
namespace {

using namespace std::chrono_literals;

// A TCP socket on a loopback address and a free port. listen() makes it
// answer; left unlistened the port refuses connections.
class Sock {
 public:
  Sock(int family, int backlog /* -1: do not listen */) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        (backlog >= 0 && ::listen(fd_, backlog) != 0) ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  ~Sock() {
    if (fd_ >= 0) ::close(fd_);
  }
  Sock(const Sock&) = delete;
  Sock& operator=(const Sock&) = delete;

  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }

  // Takes every connection that has arrived; returns how many there were.
  int acceptAll() {
    int n = 0;
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return n;
      ::close(c);
      n++;
    }
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A listener whose accept queue is full: the kernel drops further SYNs, so a
// connect to it neither succeeds nor fails until its caller gives up.
class Blackhole {
 public:
  Blackhole() : lis_(AF_INET, 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(lis_.port()));
    // A backlog of 0 still queues one connection; that one fills it.
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ok_ = lis_.ok() && filler_ >= 0 && ::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Blackhole() {
    if (filler_ >= 0) ::close(filler_);
  }
  bool ok() const { return ok_; }
  int port() const { return lis_.port(); }

 private:
  Sock lis_;
  int filler_ = -1;
  bool ok_ = false;
};

// Connections of this machine in state SYN-SENT towards the given port: the
// connects that are in flight.
// Sockets (by inode) in SYN-SENT towards the port. /proc/net/tcp is walked
// bucket by bucket, not read as one snapshot, so a single reading can show a
// socket closed during the walk next to one opened after it.
std::set<std::string> synSentTo(int port) {
  std::set<std::string> found;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st, queues, timer, retransmits, uid, timeout, inode;
      f >> sl >> local >> remote >> st >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      auto colon = remote.rfind(':');
      if (colon == std::string::npos) continue;
      if (st == "02" && std::stoi(remote.substr(colon + 1), nullptr, 16) == port) found.insert(inode);
    }
  }
  return found;
}

// How many connects were in flight together: sockets present in two
// readings in a row existed throughout the time between them, which a socket
// closed before another was opened cannot share with it.
int inFlightTogether(const std::set<std::string>& before, const std::set<std::string>& now) {
  int n = 0;
  for (const auto& inode : now) n += before.count(inode) ? 1 : 0;
  return n;
}

bool procNetReadable() { return std::ifstream("/proc/net/tcp").good(); }

TEST(TCP, AnsweringRefusingAndInvalidTargets) {
  Sock up(AF_INET, 64), byName(AF_INET, 64), down(AF_INET, -1);
  ASSERT_TRUE(up.ok() && byName.ok() && down.ok());

  struct Row {
    std::string name, host;
    int port;
    bool answers;
  };
  const std::vector<Row> rows = {
      {"literal", "127.0.0.1", up.port(), true},
      {"name", "localhost", byName.port(), true},
      {"refused", "127.0.0.1", down.port(), false},
      {"refused by name", "localhost", down.port(), false},
      {"port 0", "127.0.0.1", 0, false},
      {"port 70000", "127.0.0.1", 70000, false},
      {"port wrapping onto a listener", "127.0.0.1", up.port() + 65536, false},
      {"port -1", "127.0.0.1", -1, false},
      {"unresolvable", "bad..host", up.port(), false},
  };
  std::vector<Target> targets;
  for (const auto& r : rows) targets.push_back({r.name, r.host, r.port});

  auto got = TCP(Context::Background(), targets, 2s, 48);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto it = got.find(r.name);
    if (!r.answers) {
      EXPECT_EQ(it, got.end());
      continue;
    }
    ASSERT_NE(it, got.end());
    // A loopback handshake takes well under a millisecond and still counts as 1.
    EXPECT_GE(it->second, 1);
    EXPECT_LE(it->second, 2000);
  }
  EXPECT_EQ(got.size(), 2u);
  // Each answering listener saw exactly the one probe meant for it; nothing
  // reached up's port through the wrapping row.
  EXPECT_EQ(up.acceptAll(), 1);
  EXPECT_EQ(byName.acceptAll(), 1);
}

TEST(TCP, IPv6LiteralIsDialled) {
  Sock up(AF_INET6, 16), down(AF_INET6, -1);
  if (!up.ok() || !down.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  auto got = TCP(Context::Background(),
                 {{"v6 up", "::1", up.port()}, {"v6 down", "::1", down.port()}, {"v6 full", "0:0:0:0:0:0:0:1", up.port()}},
                 2s, 48);
  EXPECT_EQ(got.count("v6 up"), 1u);
  EXPECT_EQ(got.count("v6 full"), 1u);
  EXPECT_EQ(got.count("v6 down"), 0u);
  EXPECT_EQ(up.acceptAll(), 2);
}

TEST(TCP, EndedContextAttemptsNothing) {
  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  struct Row {
    const char* name;
    Context ctx;
  } rows[] = {
      {"cancelled", cancelled},
      {"deadline passed", Context::Background().WithTimeout(-1s)},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    Sock up(AF_INET, 16);
    ASSERT_TRUE(up.ok());
    auto got = TCP(r.ctx, {{"a", "127.0.0.1", up.port()}, {"b", "localhost", up.port()}}, 2s, 48);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(up.acceptAll(), 0);
  }
}

// At most `concurrency` connects are in flight, and the bound is used in full.
// Unanswered probes hold their slot until their timeout; answering targets
// mixed in still get through.
TEST(TCP, ConcurrencyBound) {
  if (!procNetReadable()) GTEST_SKIP() << "no /proc/net/tcp to watch connects";
  struct Row {
    const char* name;
    int concurrency;
    int silent;
    int expectMax;
  } rows[] = {
      {"three at a time", 3, 9, 3},
      {"zero means one", 0, 3, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Blackhole hole;
    Sock up(AF_INET, 64);
    ASSERT_TRUE(hole.ok() && up.ok());
    std::vector<Target> targets;
    for (int i = 0; i < r.silent; i++) {
      targets.push_back({"silent" + std::to_string(i), "127.0.0.1", hole.port()});
      if (i % 3 == 0) targets.push_back({"up" + std::to_string(i), "127.0.0.1", up.port()});
    }
    const size_t answering = targets.size() - size_t(r.silent);

    std::atomic<bool> stop{false};
    std::atomic<int> peak{0};
    std::thread watcher([&] {
      std::set<std::string> before;
      while (!stop) {
        auto now = synSentTo(hole.port());
        peak = std::max(peak.load(), inFlightTogether(before, now));
        before = std::move(now);
        std::this_thread::sleep_for(2ms);
      }
    });
    auto got = TCP(Context::Background(), targets, 250ms, r.concurrency);
    stop = true;
    watcher.join();

    EXPECT_EQ(peak.load(), r.expectMax);
    EXPECT_EQ(got.size(), answering);
    for (const auto& [name, ms] : got) EXPECT_EQ(name.rfind("up", 0), 0u) << name;
    EXPECT_TRUE(synSentTo(hole.port()).empty());  // nothing left connecting after the call
  }
}

// A context that ends while probes are in flight ends the call: the attempts
// are dropped, not waited for until their own timeout.
TEST(TCP, ContextEndingMidwayDropsAttempts) {
  if (!procNetReadable()) GTEST_SKIP() << "no /proc/net/tcp to watch connects";
  Blackhole hole;
  ASSERT_TRUE(hole.ok());
  std::vector<Target> targets;
  for (int i = 0; i < 20; i++) targets.push_back({"n" + std::to_string(i), "127.0.0.1", hole.port()});

  struct Row {
    const char* name;
    bool byDeadline;
  } rows[] = {{"deadline", true}, {"cancelled from another thread", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Context ctx = r.byDeadline ? Context::Background().WithTimeout(150ms) : Context::Background().WithCancel();
    std::thread canceller;
    if (!r.byDeadline) {
      canceller = std::thread([ctx] {
        std::this_thread::sleep_for(150ms);
        ctx.Cancel();
      });
    }
    auto t0 = std::chrono::steady_clock::now();
    auto got = TCP(ctx, targets, 30s, 4);
    auto took = std::chrono::steady_clock::now() - t0;
    if (canceller.joinable()) canceller.join();
    EXPECT_TRUE(got.empty());
    EXPECT_LT(took, 10s);  // far below the 30 s each probe would allow
    EXPECT_TRUE(synSentTo(hole.port()).empty());
  }
}

// Many targets on one host name, more than fit in flight: every one is
// settled, whether its lookup was started by it or by an earlier probe.
TEST(TCP, SharedHostName) {
  std::vector<std::unique_ptr<Sock>> socks;
  std::vector<Target> targets;
  std::set<std::string> want;
  for (int i = 0; i < 12; i++) {
    bool listening = i % 2 == 0;
    socks.push_back(std::make_unique<Sock>(AF_INET, listening ? 4 : -1));
    ASSERT_TRUE(socks.back()->ok());
    std::string name = "n" + std::to_string(i);
    targets.push_back({name, "localhost", socks.back()->port()});
    if (listening) want.insert(name);
  }
  auto got = TCP(Context::Background(), targets, 2s, 5);
  std::set<std::string> names;
  for (const auto& [name, ms] : got) names.insert(name);
  EXPECT_EQ(names, want);
}

}  // namespace
}  // namespace zol::ping
