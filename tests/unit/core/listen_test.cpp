/*
 * Checks how listeners on a port are found and matched to a process. The parser is fed made-up
 * table rows; the ownership tests open real sockets and ask the kernel through its socket tables,
 * its diagnostics and the open descriptors of a process. A listener is described by an inode and a
 * uid, and the inode is what ties a table row to a process. Where a second process or another
 * user's view is needed, a test forks.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/internal.h"
#include "procs.h"
#include "testutil.h"

namespace zol::core {
namespace {

using test::Listener;

const char* kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// Split on blanks, the uid is the eighth field and the inode the tenth, because the queue pair and
// the timer pair are each joined by a colon.
std::string line(const std::string& local, const std::string& state, const std::string& uid,
                 const std::string& inode) {
  return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000  " + uid +
         "        0 " + inode + " 1 0000000000000000 100 0 0 10 0\n";
}

TEST(ProcTCP, ParsesListenersOnThePort) {
  using L = std::vector<tcpListener>;
  struct Case {
    const char* name;
    std::string table;
    L want;
  };
  Case cases[] = {
      {"IPv4 loopback", line("0100007F:25D9", "0A", "1000", "12345"), L{{"12345", 1000}}},
      {"not listening", line("0100007F:25D9", "01", "1000", "12345"), L{}},
      {"lower-case hex", line("0100007f:25d9", "0A", "0", "7"), L{{"7", 0}}},
      {"IPv4 any", line("00000000:25D9", "0A", "0", "8"), L{{"8", 0}}},
      {"LAN address ignored", line("0101A8C0:25D9", "0A", "0", "9"), L{}},
      {"IPv6 any", line("00000000000000000000000000000000:25D9", "0A", "0", "10"), L{{"10", 0}}},
      {"IPv4-mapped loopback", line("0000000000000000FFFF00000100007F:25D9", "0A", "0", "11"), L{{"11", 0}}},
      {"IPv4-mapped any", line("0000000000000000FFFF000000000000:25D9", "0A", "0", "12"), L{{"12", 0}}},
      {"IPv6 loopback ignored", line("00000000000000000000000001000000:25D9", "0A", "0", "13"), L{}},
      {"another port", line("0100007F:25DA", "0A", "0", "14"), L{}},
      {"uid that is no number", line("0100007F:25D9", "0A", "x", "15"), L{{"15", -1}}},
      {"short line", "   0: 0100007F:25D9 00000000:0000 0A 0 0 0 1000 0\n", L{}},
      {"no port part", line("0100007F", "0A", "0", "16"), L{}},
      {"several, in order, without a final newline",
       line("0100007F:25D9", "0A", "1", "20") + line("0100007F:25D9", "06", "1", "21") +
           line("00000000:25D9", "0A", "2", "22").substr(0, line("00000000:25D9", "0A", "2", "22").size() - 1),
       L{{"20", 1}, {"22", 2}}},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(parseProcTCP(kHeader + tc.table, 9689), tc.want) << tc.name;
  }
}

TEST(Ownership, OwnListenersByAddress) {
  struct Case {
    const char* addr;
    bool seen;
  };
  for (const Case& c : {Case{"127.0.0.1", true}, Case{"0.0.0.0", true}, Case{"::", true},
                        Case{"::ffff:127.0.0.1", true}, Case{"::1", false}}) {
    Listener l(c.addr);
    ASSERT_GE(l.fd, 0) << c.addr;
    auto ls = loopbackListeners(l.port);
    EXPECT_EQ(ls.size(), c.seen ? 1u : 0u) << c.addr;
    EXPECT_EQ(listenerOwnedBy(::getpid(), l.port), c.seen) << c.addr;
    EXPECT_FALSE(portHeldByOther(::getpid(), l.port)) << c.addr;
    // Pid 0 stands for no process of ours, so a listener that counts is held by another although
    // this process opened it. On ::1 nothing counts, so the port is neither owned nor held.
    EXPECT_EQ(portHeldByOther(0, l.port), c.seen) << c.addr;
    if (c.seen) {
      EXPECT_EQ(ls[0].uid, int(::geteuid()));
      // The inode from the table row must also turn up among this process's open descriptors; that
      // match is what links the two.
      EXPECT_TRUE(SocketInodes(::getpid())->count(ls[0].inode)) << c.addr;
    }
  }
}

// The kernel's socket diagnostics and its socket tables name the same
// listeners, for every kind of address and with a connection to the port
// (which is no listener).
TEST(Ownership, DiagnosticsAgreeWithTables) {
  // An empty optional means the diagnostics cannot be asked; an empty list would mean they
  // answered and found nobody.
  if (!diagListeners(testing::freePort())) GTEST_SKIP() << "the kernel offers no TCP socket diagnostics here";
  for (const char* addr : {"127.0.0.1", "0.0.0.0", "::", "::ffff:127.0.0.1", "::1", "127.0.0.2"}) {
    Listener l(addr);
    if (l.fd < 0) continue;  // 127.0.0.2 or ::1 where the machine lacks it
    auto d = diagListeners(l.port);
    ASSERT_TRUE(d.has_value()) << addr;
    EXPECT_EQ(*d, procListeners(l.port)) << addr;
  }
  Listener l("127.0.0.1");
  ASSERT_GE(l.fd, 0);
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(l.port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Nothing accepts here: the kernel completes the handshake from the listen backlog. The port now
  // has connected sockets beside the listening one, and the count must stay at 1.
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  auto d = diagListeners(l.port);
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->size(), 1u);
  EXPECT_EQ(*d, procListeners(l.port));
  ::close(c);
}

TEST(Ownership, NobodyListening) {
  int port = testing::freePort();
  EXPECT_FALSE(portHeldByOther(0, port));
  EXPECT_FALSE(listenerOwnedBy(::getpid(), port));
  EXPECT_FALSE(listenerOwnedBy(0, port));
  // The pid is above the highest one Linux hands out (4194304), so this must give an error and not
  // an empty set.
  EXPECT_FALSE(SocketInodes(999999999).has_value());
}

// Runs f in a forked child and returns its exit code. Only for tests that
// run while this process has a single thread.
template <class F>
int inChild(F f) {
  pid_t pid = ::fork();
  // _exit skips exit handlers and stdio flushing, so the child does not print again what the
  // parent had buffered at the fork.
  if (pid == 0) ::_exit(f());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by a signal becomes 128 plus its number, so SIGKILL gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Ownership, ListenerOfAnotherProcess) {
  Listener l("127.0.0.1");
  ASSERT_GE(l.fd, 0);
  int ready[2];
  // No byte is ever written: the read below ends at end of file, which needs every write end
  // closed, the parent's own included.
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    // Keeps the listener; the parent drops its copy.
    ::close(ready[0]);
    ::close(ready[1]);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(l.fd);
  // The closed number can be handed out again by the next open, so l must not keep it. l.port
  // stays valid, as the child still listens there.
  l.fd = -1;
  char c;
  (void)!::read(ready[0], &c, 1);  // returns once the child has closed its end
  ::close(ready[0]);
  // One port, asked about for two pids: the answers have to swap between the parent and the
  // holder.
  EXPECT_TRUE(portHeldByOther(::getpid(), l.port));
  EXPECT_FALSE(listenerOwnedBy(::getpid(), l.port));
  EXPECT_TRUE(listenerOwnedBy(holder, l.port));
  EXPECT_FALSE(portHeldByOther(holder, l.port));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
}

TEST(Ownership, RootListenerSeenByAnUnprivilegedUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take another user's view";
  Listener l("127.0.0.1");
  ASSERT_GE(l.fd, 0);
  pid_t root = ::getpid();
  // As nobody: the descriptors of root's process cannot be listed, and the
  // listener belongs to another uid, so it is someone else's.
  int code = inChild([&] {
    // The group goes first, because after setuid the process has no right left to change it. 90
    // cannot be taken for success, as the checks below add up to at most 15.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 90;
    // A failed expectation in the child would not reach the parent's test result, so each check
    // sets one bit of the exit code: 1 + 2 + 4 + 8 = 15 when all four hold, and a missing bit
    // tells which one did not.
    int bits = 0;
    auto inodes = SocketInodes(root);
    if (!inodes && (inodes.error() == EACCES || inodes.error() == EPERM)) bits |= 1;
    if (portHeldByOther(root, l.port)) bits |= 2;
    if (!listenerOwnedBy(root, l.port)) bits |= 4;
    if (Alive(root)) bits |= 8;  // EPERM still means it exists
    return bits;
  });
  EXPECT_EQ(code, 15);
}

}  // namespace
}  // namespace zol::core
