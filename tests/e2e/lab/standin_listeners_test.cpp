// The stand-in core's listeners in the network lab: where each binds under
// the configuration's allow-lan, bind-address, listen and dns.listen, and
// that each one forwards LAN traffic to its original destination, with the
// routing mark, and records it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/strings.h"
#include "fixture.h"
#include "netaddr.h"
#include "netlab.h"
#include "tempdir.h"

namespace zol::netlab {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Leaves the calling test itself, so it belongs directly in a TEST body, ahead of the first use of
// the lab.
#define SKIP_WITHOUT_LAB()                                                  \
  do {                                                                      \
    if (std::string why = unavailable(); !why.empty()) GTEST_SKIP() << why; \
  } while (0)

// Core writes this into each configuration; the reload step of the mixed-port test reaches the
// controller on the same port.
constexpr const char* kController = "127.0.0.1:9090";

// The stand-in core run directly in the router with a configuration and
// switches; killed when the object goes.
class Core {
 public:
  // Each ofstream is a temporary that is flushed and closed at the end of its statement, so both
  // files are complete before the fork. The constructor does not wait for the core to come up:
  // call listening() or bound() before sending traffic.
  Core(const std::string& config, json sw) {
    sw["openListeners"] = true;
    std::ofstream(dir.file("config.yaml")) << "external-controller: " << kController << "\n" << config;
    std::ofstream(dir.file("standin-core.json")) << sw.dump();
    // Strings are built before the fork because the test process may have other threads, such as
    // WebServer's. After the fork the child must not allocate memory, as another thread could have
    // held the allocator's lock at that moment.
    std::string d = dir.path, f = dir.file("config.yaml"), bin = e2e::standinCore(), log = dir.file("log");
    pid_ = ::fork();
    if (pid_ == 0) {
      // The descriptor opened here closes at exec, while the copies dup2 puts on 1 and 2 stay
      // open, since dup2 does not pass the close-on-exec flag on.
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execl(bin.c_str(), "mihomo", "-d", d.c_str(), "-f", f.c_str(), nullptr);
      ::_exit(127);
    }
  }
  ~Core() {
    // The wait reaps the child and also orders things: once it returns, the core's sockets are
    // closed, so the next Core in a loop can bind the same ports.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Reads the whole file afresh on each call; an empty method selects all records. The core may be
  // in the middle of writing a line: with exceptions off, a cut line parses to a discarded value,
  // which is not an object and is left out.
  std::vector<json> records(const std::string& method = "") const {
    std::vector<json> out;
    std::ifstream in(dir.file("standin-core.requests.jsonl"));
    std::string line;
    while (std::getline(in, line)) {
      auto j = json::parse(line, nullptr, false);
      if (j.is_object() && (method.empty() || j.value("method", "") == method)) out.push_back(j);
    }
    return out;
  }

  // Waits until n listeners have been opened (or failed); their records.
  std::vector<json> listening(size_t n) const {
    // After five seconds the records found so far are returned even if they are fewer than n, so
    // callers compare the size or the contents themselves.
    auto deadline = Clock::now() + std::chrono::seconds(5);
    std::vector<json> r;
    while ((r = records("LISTEN")).size() < n && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return r;
  }

  // The bound address of each listener socket, "inbound/network" -> address ("" when it failed).
  std::map<std::string, std::string> bound(size_t n) const {
    // Keyed by name and network, so the order in which the listeners open does not matter. A later
    // record with the same key replaces the earlier one.
    std::map<std::string, std::string> m;
    for (const auto& r : listening(n)) m[r.value("inbound", "") + "/" + r.value("network", "")] = r.value("path", "");
    return m;
  }

  std::string log() const { return e2e::readFile(dir.file("log")); }

  // The destructor's body runs before the members are destroyed, so the core is dead before this
  // directory object goes.
  testing::TempDir dir{"zol-lab-core"};

 private:
  // Stays -1 if the fork fails. The destructor's test for a positive value matters, because kill()
  // with -1 would signal every process the test is allowed to reach.
  pid_t pid_ = -1;
};

// Each configuration's listener sockets, where the real core would bind them.
TEST(StandinListeners, BindWhereTheCoreBinds) {
  SKIP_WITHOUT_LAB();
  std::string err;
  auto lab = Lab::create(&err);
  ASSERT_TRUE(lab) << err;
  // Shared by the first three cases; the last one sets up redir and tproxy through listeners
  // entries instead.
  const std::string ports = "mixed-port: 7890\nredir-port: 7892\ntproxy-port: 7893\n";
  struct Case {
    const char* what;
    std::string config;
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {"loopback without allow-lan, bind-address ignored",
       ports + "bind-address: 192.168.50.1\ndns: {enable: true, listen: 127.0.0.1:1053}\n",
       {{"mixed-port/tcp", "127.0.0.1:7890"},
        {"redir-port/tcp", "127.0.0.1:7892"},
        {"tproxy-port/tcp", "127.0.0.1:7893"},
        {"tproxy-port/udp", "127.0.0.1:7893"},
        {"dns/tcp", "127.0.0.1:1053"},
        {"dns/udp", "127.0.0.1:1053"}}},
      {"allow-lan: every address, both families",
       ports + "allow-lan: true\ndns: {enable: true, listen: 0.0.0.0:1053}\n",
       {{"mixed-port/tcp", "[::]:7890"},
        {"redir-port/tcp", "[::]:7892"},
        {"tproxy-port/tcp", "[::]:7893"},
        {"tproxy-port/udp", "[::]:7893"},
        {"dns/tcp", "[::]:1053"},
        {"dns/udp", "[::]:1053"}}},
      {"allow-lan with a bind-address; DNS off leaves its listen unused",
       ports + "allow-lan: true\nbind-address: 192.168.50.1\ndns: {enable: false, listen: 0.0.0.0:1053}\n",
       {{"mixed-port/tcp", "192.168.50.1:7890"},
        {"redir-port/tcp", "192.168.50.1:7892"},
        {"tproxy-port/tcp", "192.168.50.1:7893"},
        {"tproxy-port/udp", "192.168.50.1:7893"}}},
      {"listeners entries listen on their own address whatever allow-lan says",
       "mixed-port: 7890\nallow-lan: false\nlisteners:\n"
       "  - {name: lan-redir, type: redir, port: 7892, listen: 192.168.50.1}\n"
       "  - {name: any-tproxy, type: tproxy, port: 7893}\n"
       "  - {name: tcp-only, type: tproxy, port: 7894, listen: '::1', udp: false}\n"
       "dns: {enable: true, listen: '[2001:db8:50::1]:1053'}\n",
       {{"mixed-port/tcp", "127.0.0.1:7890"},
        {"lan-redir/tcp", "192.168.50.1:7892"},
        {"any-tproxy/tcp", "[::]:7893"},
        {"any-tproxy/udp", "[::]:7893"},
        {"tcp-only/tcp", "[::1]:7894"},
        {"dns/tcp", "[2001:db8:50::1]:1053"},
        {"dns/udp", "[2001:db8:50::1]:1053"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Core core(c.config, json::object());
    // The expected size tells bound() how many records to wait for, for example 7 in the last
    // case, where the tcp-only entry adds a single socket because of udp: false.
    auto got = core.bound(c.want.size());
    EXPECT_EQ(got, c.want) << core.log();
    // What listens on loopback only is out of the LAN's reach; what listens
    // everywhere answers it.
    bool lan = c.want.at("mixed-port/tcp") != "127.0.0.1:7890";
    // Only a refusal is looked for. The probe sends a bare "x", which is no proxy request, so on
    // an open port it may still fail in some other way while proving that something listens there.
    Probe p = lab->tcp(Host::Client, kRouterLan4, 7890, "x", 1000);
    EXPECT_EQ(p.error == "ECONNREFUSED", !lan) << p.error;
  }
}

// An nft table in the router sending the LAN's traffic to the listeners:
// TCP to port 7007 redirected, TCP to 7008 and UDP to 7007 through TPROXY,
// DNS redirected to 1053; the router's own connections to the far side
// refused unless they carry mark 255.
constexpr const char* kRules =
    "table inet labtest {\n"
    "  chain nat_pre {\n"
    "    type nat hook prerouting priority dstnat; policy accept;\n"
    "    iifname \"br-lan\" tcp dport 7007 redirect to :7892\n"
    "    iifname \"br-lan\" meta l4proto { tcp, udp } th dport 53 redirect to :1053\n"
    "  }\n"
    "  chain mangle_pre {\n"
    "    type filter hook prerouting priority mangle; policy accept;\n"
    "    iifname \"br-lan\" tcp dport 7008 tproxy to :7893 meta mark set 1 accept\n"
    "    iifname \"br-lan\" udp dport 7007 tproxy to :7893 meta mark set 1 accept\n"
    "  }\n"
    "  chain out {\n"
    "    type filter hook output priority filter; policy accept;\n"
    "    oifname \"wan0\" meta l4proto { tcp, udp } meta mark != 255 reject\n"
    "  }\n"
    "}\n";
// The path is built from the far end inwards: echo ports, nft rules, policy routing, then the
// core. Traffic starts only when all its listeners are open. Later checks count records, so the
// order of the exchanges is part of the test.
TEST(StandinListeners, EachListenerForwardsToTheOriginalDestinationAndRecordsIt) {
  SKIP_WITHOUT_LAB();
  if (std::string why = tproxyMissing("nft"); !why.empty()) GTEST_SKIP() << why;
  std::string err;
  Options o;
  o.echoPorts = {7007, 7008};
  auto lab = Lab::create(o, &err);
  ASSERT_TRUE(lab) << err;
  Ran fw = lab->run(Host::Router, {"nft", "-f", "-"}, kRules);
  ASSERT_EQ(fw.code, 0) << fw.err;
  // The tproxy rules mark a packet with 1 but leave its foreign destination in place, so ordinary
  // routing would forward it. The fwmark rule sends it to table 100, whose local route covers all
  // addresses and delivers it to the router's own sockets, here the listener on 7893. IPv4 and
  // IPv6 each need their own pair.
  for (const char* line : {"rule add fwmark 1 lookup 100", "route add local 0.0.0.0/0 dev lo table 100",
                           "-6 rule add fwmark 1 lookup 100", "-6 route add local ::/0 dev lo table 100"}) {
    std::vector<std::string> argv = {"ip"};
    for (const auto& w : zol::splitString(line, " ")) argv.push_back(w);
    Ran r = lab->run(Host::Router, argv);
    ASSERT_EQ(r.code, 0) << line << ": " << r.err;
  }
  // The router's own direct connection is refused: the mark is what lets the core's out.
  EXPECT_FALSE(lab->tcp(Host::Router, kFar4, 7007).ok);

  // The ports must match those in kRules: 7892, 7893 and 1053. The routing mark 255 is what the
  // out chain lets through to wan0; it is separate from mark 1, which is set on packets arriving
  // from the LAN. The dnsAnswers switch pins one name to an address of each family.
  Core core("allow-lan: true\nredir-port: 7892\ntproxy-port: 7893\nrouting-mark: 255\n"
            "dns: {enable: true, listen: 0.0.0.0:1053, nameserver: [198.51.100.10]}\n",
            {{"dnsAnswers", {{"pinned.example", {"192.0.2.7", "2001:db8::7"}}}}});
  // Five sockets: redir over TCP, tproxy over TCP and UDP, DNS over TCP and UDP. The rules already
  // point at them, so nothing may be sent before they exist.
  ASSERT_EQ(core.listening(5).size(), 5u) << core.log();

  struct Case {
    const char* udpOrTcp;
    const char* dst;
    int port;
    const char* method;
    const char* target;
    const char* wan;  // the far host sees the router's WAN address: the core made the connection
  };
  // dst holds a bare address, as the probes take it, while target is the form the core records,
  // with IPv6 in brackets. TPROXY serves both TCP and UDP rows, so the network field has to tell
  // them apart.
  const Case cases[] = {
      {"tcp", kFar4, 7007, "REDIR", "198.51.100.10:7007", kRouterWan4},
      {"tcp", kFar6, 7007, "REDIR", "[2001:db8:100::10]:7007", kRouterWan6},
      {"tcp", kFar4, 7008, "TPROXY", "198.51.100.10:7008", kRouterWan4},
      {"tcp", kFar6, 7008, "TPROXY", "[2001:db8:100::10]:7008", kRouterWan6},
      {"udp", kFar4, 7007, "TPROXY", "198.51.100.10:7007", kRouterWan4},
      {"udp", kFar6, 7007, "TPROXY", "[2001:db8:100::10]:7007", kRouterWan6},
      {"tcp", kFarWan4, 7008, "TPROXY", "203.0.113.2:7008", kRouterWan4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.udpOrTcp) + " " + c.target);
    // The request file grows over the core's whole life, so one case is recognised by one more
    // record of its method, not by the total. The first TPROXY row goes from 0 to 1, the next from
    // 1 to 2.
    size_t before = core.records(c.method).size();
    bool tcp = std::string(c.udpOrTcp) == "tcp";
    Probe p = tcp ? lab->tcp(Host::Client, c.dst, c.port, "through") : lab->udp(Host::Client, c.dst, c.port, "through");
    ASSERT_TRUE(p.ok) << p.error << " " << p.reply << core.log() << json(core.records()).dump();
    EXPECT_EQ(p.peer, c.wan);
    // The far host's end of the exchange must be the address and port the client dialled. Had the
    // core lost the original destination, these would differ or the probe would fail.
    EXPECT_EQ(p.local, c.dst);
    EXPECT_EQ(p.localPort, c.port);
    EXPECT_EQ(p.data, "through");
    auto recs = core.records(c.method);
    ASSERT_EQ(recs.size(), before + 1);
    const json& r = recs.back();
    EXPECT_EQ(r["target"], c.target);
    EXPECT_EQ(r["path"], c.target);
    EXPECT_EQ(r["network"], c.udpOrTcp);
    EXPECT_EQ(r["status"], 200);
    EXPECT_EQ(r["mark"], 255);
    // The source port is picked by the client's kernel, so only the address is compared, up to the
    // colon before the port. An IPv6 address is put in brackets first; rfind with position 0 tests
    // for a prefix.
    std::string client = std::string(c.dst).find(':') == std::string::npos ? kClient4 : "[" + std::string(kClient6) + "]";
    EXPECT_EQ(r.value("source", "").rfind(client + ":", 0), 0u) << r.dump();
  }

  // DNS: a pinned name is answered by the core alone; another is asked of
  // the upstream, with the mark, from the router.
  lab->clearFarEvents();
  // Two rounds of two queries give the core four DNS records, the UDP pair at 0 and 1 and the TCP
  // pair at 2 and 3. The far host sees only the two unpinned ones, its list having been cleared of
  // the echo events just before.
  for (bool overTCP : {false, true}) {
    DnsReply pinned = lab->dns(Host::Client, kFar4, "pinned.example", "AAAA", overTCP);
    ASSERT_TRUE(pinned.ok) << pinned.error;
    EXPECT_EQ(pinned.addresses, std::vector<std::string>{"2001:db8::7"});
    // Sent to the far host's IPv6 address, yet the upstream sees the router's IPv4 address below:
    // the redirect catches port 53 whatever the destination, and the core asks its own nameserver.
    DnsReply asked = lab->dns(Host::Client, kFar6, "Other.Example", "A", overTCP);
    ASSERT_TRUE(asked.ok) << asked.error;
    EXPECT_EQ(asked.addresses, std::vector<std::string>{kFar4});
  }
  auto far = lab->farEvents();
  ASSERT_EQ(far.size(), 2u);
  for (const auto& e : far) {
    EXPECT_EQ(e.service, "dns");
    EXPECT_EQ(e.name, "other.example.");
    EXPECT_EQ(e.peer, kRouterWan4);
  }
  auto dns = core.records("DNS");
  ASSERT_EQ(dns.size(), 4u);
  EXPECT_EQ(dns[0]["name"], "pinned.example.");
  EXPECT_EQ(dns[0]["type"], "AAAA");
  EXPECT_EQ(dns[0]["reply"], "2001:db8::7");
  EXPECT_EQ(dns[0]["network"], "udp");
  EXPECT_EQ(dns[1]["name"], "other.example.");
  EXPECT_EQ(dns[1]["path"], "198.51.100.10:53");
  EXPECT_EQ(dns[1]["status"], 0);
  EXPECT_EQ(dns[3]["network"], "tcp");
  // The last query went to kFar6, so the client's recorded address is its IPv6 one.
  EXPECT_EQ(dns[3]["source"].get<std::string>().rfind("[2001:db8:50::2]:", 0), 0u);

  // A connection made to the redirect listener itself has no other
  // destination: refused and recorded, never looped back.
  size_t before = core.records("REDIR").size();
  // No rule touches port 7892, so the connection's original destination is the listener's own
  // address. Forwarding to it would make the core connect to itself again and again; 502 records
  // the refusal.
  EXPECT_FALSE(lab->tcp(Host::Client, kRouterLan4, 7892, "x", 2000).ok);
  auto redir = core.records("REDIR");
  ASSERT_EQ(redir.size(), before + 1);
  EXPECT_EQ(redir.back()["status"], 502);
  EXPECT_EQ(redir.back()["target"], "192.168.50.1:7892");
}

// A web server in the router: answers GET /page, counts requests.
class WebServer {
 public:
  // Port 0 lets the kernel choose a free port, which getsockname then reads back. If bind or
  // listen fails, port stays 0 and no thread starts, so a test must check port before using the
  // server.
  WebServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    netaddr::Addr a;
    netaddr::make("127.0.0.1", 0, &a);
    if (::bind(fd_, a.sa(), a.len) != 0 || ::listen(fd_, 16) != 0) return;
    socklen_t l = sizeof a.ss;
    ::getsockname(fd_, a.sa(), &l);
    port = netaddr::port(a.sa());
    thread_ = std::thread([this] {
      while (!stop_) {
        // Waiting in 50 ms steps instead of blocking in accept lets the loop notice stop_ soon
        // after the destructor sets it.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::string head;
        char buf[4096];
        // A request head can arrive in several reads, so they are joined until the blank line. A
        // client that stays silent for two seconds or closes early ends the wait, and what came so
        // far is used.
        while (head.find("\r\n\r\n") == std::string::npos) {
          pollfd q{c, POLLIN, 0};
          if (::poll(&q, 1, 2000) <= 0) break;
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          head.append(buf, size_t(n));
        }
        // Stored without the closing blank line, and before the reply is sent, so a client that
        // has its reply finds its request already in the list. Connections are served one at a
        // time, which keeps the list in order.
        requests.push_back(head.substr(0, head.find("\r\n\r\n")));
        std::string body = "hello page\n";
        std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body;
        (void)!::send(c, out.data(), out.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~WebServer() {
    // The flag comes before the join, or the thread would never end, and the join before the
    // close, so that the loop does not poll a closed descriptor. The thread is not joinable when
    // the constructor gave up early.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port = 0;
  std::vector<std::string> requests;  // request heads (read after the exchange)

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Sends text to 127.0.0.1:port, then reads until the other side closes (3 s at most).
std::string exchange(int port, const std::string& text, const std::string& then = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  netaddr::Addr a;
  netaddr::make("127.0.0.1", port, &a);
  // The limit applies to each read that waits. A read that times out returns -1 and ends the loop,
  // and the caller gets what has arrived by then.
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  // If the connection is refused the result is the empty string; the reload check below relies on
  // that.
  if (::connect(fd, a.sa(), a.len) == 0 && ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) > 0) {
    char buf[4096];
    ssize_t n;
    // The second text goes out once, when the first blank line has come back. CONNECT needs this:
    // the inner request may follow only after the proxy's own reply. With no second text it counts
    // as already sent.
    bool sent = then.empty();
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
      got.append(buf, size_t(n));
      if (!sent && got.find("\r\n\r\n") != std::string::npos) {
        (void)!::send(fd, then.data(), then.size(), MSG_NOSIGNAL);
        sent = true;
      }
    }
  }
  ::close(fd);
  return got;
}

// The mixed port as an HTTP proxy: a plain GET with an absolute URI and a
// CONNECT reach a local web server; a target that does not answer is 502.
TEST(StandinListeners, TheMixedPortForwardsPlainRequestsAndConnect) {
  SKIP_WITHOUT_LAB();
  std::string err;
  auto lab = Lab::create(&err);
  ASSERT_TRUE(lab) << err;
  WebServer web;
  ASSERT_GT(web.port, 0);
  std::string host = "127.0.0.1:" + std::to_string(web.port);
  // The map key carries port 80 because the URL below names no port. The connection goes to the
  // local server, while the Host header is still expected to say web.example.
  Core core("mixed-port: 7890\n", {{"connectMap", {{"web.example:80", host}}}});
  ASSERT_EQ(core.listening(1).size(), 1u) << core.log();

  std::string plain = exchange(7890, "GET http://" + host + "/page?x=1 HTTP/1.1\r\nHost: " + host +
                                         "\r\nProxy-Connection: keep-alive\r\n\r\n");
  EXPECT_EQ(plain.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << plain;
  EXPECT_NE(plain.find("\r\n\r\nhello page\n"), std::string::npos) << plain;
  std::string mapped = exchange(7890, "GET http://web.example/page HTTP/1.1\r\nHost: web.example\r\n\r\n");
  EXPECT_NE(mapped.find("hello page"), std::string::npos) << mapped;
  std::string tunnel = exchange(7890, "CONNECT " + host + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
                                "GET /page HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  // The result holds two replies back to back: the proxy's, with no headers, then the web
  // server's. Testing them as one prefix would catch any extra byte between the two.
  EXPECT_EQ(tunnel.rfind("HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 200 OK\r\n", 0), 0u) << tunnel;
  EXPECT_NE(tunnel.find("hello page"), std::string::npos);
  std::string dead = exchange(7890, "GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n");
  EXPECT_EQ(dead.rfind("HTTP/1.1 502 ", 0), 0u) << dead;
  // A bare path names no host to forward to, hence 400. The request also leaves no GET record, as
  // the count of three below shows.
  EXPECT_EQ(exchange(7890, "GET /relative HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 400 ", 0), 0u);

  // The server got origin-form requests, without the proxy's own headers.
  ASSERT_EQ(web.requests.size(), 3u);
  // Index 0 is the plain request, 1 the mapped one and 2 the one sent through the tunnel; the 502
  // and 400 requests never got here.
  EXPECT_EQ(web.requests[0].rfind("GET /page?x=1 HTTP/1.1\r\n", 0), 0u) << web.requests[0];
  EXPECT_EQ(web.requests[0].find("Proxy-Connection"), std::string::npos) << web.requests[0];
  EXPECT_NE(web.requests[0].find("Connection: close"), std::string::npos) << web.requests[0];
  EXPECT_NE(web.requests[1].find("Host: web.example"), std::string::npos) << web.requests[1];

  auto gets = core.records("GET");
  // Plain, mapped and dead target. The GET inside the tunnel is missing because its exchange
  // appears as a single CONNECT record.
  ASSERT_EQ(gets.size(), 3u);
  EXPECT_EQ(gets[0]["target"], "http://" + host + "/page?x=1");
  EXPECT_EQ(gets[0]["status"], 200);
  EXPECT_EQ(gets[0]["inbound"], "mixed-port");
  EXPECT_EQ(gets[1]["path"], host);
  EXPECT_EQ(gets[2]["status"], 502);
  auto connects = core.records("CONNECT");
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0]["target"], host);
  EXPECT_EQ(connects[0]["status"], 200);

  // A reload that moves the port moves the listener.
  std::string body = json{{"payload", "external-controller: 127.0.0.1:9090\nmixed-port: 7895\n"}}.dump();
  std::string put = exchange(9090, "PUT /configs?force=true HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  ASSERT_EQ(put.rfind("HTTP/1.1 204", 0), 0u) << put;
  // Nothing accepts on the old port any more. Both ports are tried straight after the 204, so the
  // core must have finished moving the listener before it replied.
  EXPECT_EQ(exchange(7890, "GET http://" + host + "/ HTTP/1.1\r\n\r\n"), "");
  EXPECT_NE(exchange(7895, "GET http://" + host + "/page HTTP/1.1\r\n\r\n").find("hello page"), std::string::npos);
  auto listens = core.records("LISTEN");
  // The file keeps the closed listener's record, so index 0 is the start on 7890 and index 1 the
  // reload.
  ASSERT_EQ(listens.size(), 2u);
  EXPECT_EQ(listens[1]["path"], "127.0.0.1:7895");
}

}  // namespace
}  // namespace zol::netlab
