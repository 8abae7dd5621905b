// The client against servers that misbehave: profiles that must not replace
// a good cache, credentials that must not leak, and a table of hostile peers
// (the service, the subscription host, the core's controller) that answer
// slowly, never, hugely, with a gzip bomb, a reset, wrong JSON types, deep
// nesting or redirects anywhere. Every case must end within its deadline,
// with bounded memory, one error line, and nothing stored.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "hostile.h"
#include "fixture.h"

namespace zol::e2e {
namespace {

using testing::HostileAct;
using testing::HostileRequest;
using testing::HostileServer;

using Clock = std::chrono::steady_clock;

// Upper bound for the client's peak memory, in KiB to match peakRssKiB: 100 * 1024 is 100 MiB. It
// lies well below the 256 MiB the gzip bomb unpacks to, so a client that held the whole unpacked
// body would fail the check.
constexpr long kMaxRssKiB = 100 * 1024;

bool exists(const std::string& p) { return std::filesystem::exists(p); }

// Two nodes and one select group. The tests depend on the contents: the refresh message counts 2
// nodes, and the output of node list is searched for JP 02.
const std::string kProfile =
    "proxies:\n"
    "  - {name: HK 01, type: ss, server: 192.0.2.1, port: 443, cipher: aes-128-gcm, password: pw-secret-1}\n"
    "  - {name: JP 02, type: ss, server: 192.0.2.2, port: 443, cipher: aes-128-gcm, password: pw-secret-1}\n"
    "proxy-groups:\n"
    "  - {name: Proxy, type: select, proxies: [HK 01, JP 02]}\n"
    "rules:\n"
    "  - MATCH,Proxy\n";

// A profile that passes the download's check ("proxies" appears) but not the inspection.
struct BadProfile {
  const char* name;
  std::string text;
};

// The bomb is a chain of ten YAML anchors, a to j. The first holds 9 strings and each later one
// names its predecessor 9 times, so j stands for 9^10 = 3,486,784,401 strings in a text of well
// under a kilobyte.
std::vector<BadProfile> badProfiles() {
  std::string bomb = "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  for (char c = 'b'; c <= 'j'; c++) {
    std::string prev(1, char(c - 1));
    bomb += std::string(1, c) + ": &" + c + " [*" + prev + ",*" + prev + ",*" + prev + ",*" + prev + ",*" + prev +
            ",*" + prev + ",*" + prev + ",*" + prev + ",*" + prev + "]\n";
  }
  bomb += "proxies: *j\n";
  return {
      {"does not decode", "proxies:\n  - {name: a, type: ss\n  server: [\n"},
      {"no proxies list", "# proxies\nproxies: 5\n"},
      {"alias bomb", bomb},
      {"nested deeper than the parser allows", "proxies: " + std::string(5000, '[') + std::string(5000, ']') + "\n"},
  };
}

// ---- profiles that fail inspection never replace the cache ----

class ProfileE2E : public Fixture {
 protected:
  standin::Account acct{.email = "p@example.com", .password = "pw", .profile = kProfile};

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Fixture::SetUp());
    opts.env["ZOL_CORE"] = "/nonexistent/mihomo";
    acct.subscribeURL = svc.base() + "/sub/s-profile-0001?token=subtoken-0123456789";
    svc.addAccount(acct);
  }
  std::string cache() const { return tmp.file("data") + "/profile.enc"; }
  // Registers the same account again with another profile, so that the next download returns it.
  // Sign-in data and subscription URL stay the same, which lets a test change the profile without
  // a new login.
  void serve(const std::string& profile) {
    acct.profile = profile;
    svc.addAccount(acct);
  }
};

TEST_F(ProfileE2E, ABadDownloadKeepsTheCachedProfile) {
  ASSERT_EQ(zol({"login", "--email", "p@example.com", "--password-stdin"}, "pw\n").code, 0);
  // Without a cache there is nothing to keep: the inspection error alone, and no cache appears.
  serve("# proxies\nproxies: 5\n");
  Outcome first = zol({"refresh"});
  EXPECT_EQ(first.code, 1);
  ASSERT_EQ(lines(errLines(first)).size(), 1u) << first.err;
  EXPECT_EQ(lines(errLines(first))[0].find("(cached profile kept)"), std::string::npos) << first.err;
  EXPECT_FALSE(exists(cache()));

  serve(kProfile);
  Outcome good = zol({"refresh"});
  ASSERT_EQ(good.code, 0) << good.err;
  EXPECT_EQ(good.out, "Subscription refreshed: 2 nodes\n");
  // The cache file is compared as raw bytes from here on, so nothing has to be decoded to see that
  // a failed command left it alone.
  const std::string kept = readFile(cache());
  ASSERT_FALSE(kept.empty());

  // Both commands download the profile, and both must refuse it with the same ending. For up this
  // also shows that the profile's error is reported rather than the missing core.
  const std::vector<std::vector<std::string>> commands = {{"refresh"}, {"up", "--no-proxy"}};
  for (const auto& bad : badProfiles()) {
    serve(bad.text);
    for (const auto& args : commands) {
      Outcome r = zol(args);
      EXPECT_EQ(r.code, 1) << bad.name << " / " << args[0] << "\n" << r.err;
      auto errs = lines(errLines(r));
      ASSERT_EQ(errs.size(), 1u) << bad.name << " / " << args[0] << "\n" << r.err;
      EXPECT_EQ(errs[0].rfind("error: ", 0), 0u) << errs[0];
      const std::string tail = " (cached profile kept)";
      // Without this the subtraction below would wrap for a line shorter than the tail, and substr
      // would throw instead of giving a readable failure.
      ASSERT_GE(errs[0].size(), tail.size());
      EXPECT_EQ(errs[0].substr(errs[0].size() - tail.size()), tail) << bad.name << " / " << args[0];
      EXPECT_EQ(readFile(cache()), kept) << bad.name << " / " << args[0];
    }
  }
  // The kept cache still serves the commands that read it.
  Outcome nodes = zol({"node", "list"});
  EXPECT_EQ(nodes.code, 0) << nodes.err;
  EXPECT_NE(nodes.out.find("JP 02"), std::string::npos) << nodes.out;
}

TEST_F(ProfileE2E, AProfileOver16MiBIsAnErrorAndKeepsTheCache) {
  ASSERT_EQ(zol({"login", "--email", "p@example.com", "--password-stdin"}, "pw\n").code, 0);
  ASSERT_EQ(zol({"refresh"}).code, 0);
  const std::string kept = readFile(cache());
  // 16u << 20 is 16,777,216 bytes; one more byte makes the smallest body that must be refused. The
  // account's good profile is still registered, but the override answers in its place.
  svc.addOverride({.path = "/sub/s-profile-0001", .contentType = "text/yaml", .bodyBytes = (16u << 20) + 1});
  Outcome r = zol({"refresh"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(lines(errLines(r)), std::vector<std::string>{"error: subscription download failed: profile larger than 16 MiB"})
      << r.err;
  EXPECT_EQ(readFile(cache()), kept);
}

// ---- secrets typed by the user ----

TEST_F(ProfileE2E, ThePasswordAndTheCodeAreNeverShown) {
  const std::string password = "hunter2-Secret-pw";
  const std::string code = "rc-8f3k-29dd";  // a recovery code: long enough to be a registered secret
  svc.addAccount({.email = "pw@example.com", .password = password, .twoFactor = "verify"});
  // The service repeats the password in its error message, so the client must remove it from text
  // it did not write itself. times = 1 lets this reply be used once: the second login below then
  // reaches the account and gets as far as the two-factor step.
  svc.addOverride({.path = "/api/v1/portal/auth/login", .times = 1, .status = 422,
                   .body = nlohmann::json{{"message", "password " + password + " is not accepted"}}.dump()});
  Outcome wrong = zol({"login", "--email", "pw@example.com", "--password-stdin"}, password + "\n");
  EXPECT_EQ(wrong.code, 1);
  EXPECT_EQ(lines(errLines(wrong)), std::vector<std::string>{"error: login failed: [422] password [redacted] is not accepted"})
      << wrong.err;

  Outcome pending = zol({"login", "--email", "pw@example.com", "--password-stdin"}, password + "\n");
  // Exit code 3 means the password was accepted and a second step is still needed. It must be
  // reached, since the following login --code continues this pending sign-in.
  ASSERT_EQ(pending.code, 3) << pending.err;
  svc.addOverride({.path = "/api/v1/portal/auth/twoFactor/verify", .times = 1, .status = 400,
                   .body = nlohmann::json{{"message", "code " + code + " is wrong"}}.dump()});
  Outcome bad = zol({"login", "--code", code});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(lines(errLines(bad)), std::vector<std::string>{"error: [400] code [redacted] is wrong"}) << bad.err;
  for (const Outcome* o : {&wrong, &pending, &bad}) {
    EXPECT_EQ(o->out.find(password), std::string::npos);
    EXPECT_EQ(o->err.find(password), std::string::npos);
    EXPECT_EQ(o->err.find(code), std::string::npos);
  }
}

// ---- hostile peers ----

const std::string kToken = "tok-hostile-0123456789";
const std::string kSubPath = "/sub/s-hostile-0001";
constexpr int kNetLimitMs = 2000;
// What a case may take beyond its network limit: start-up, the zone probe
// (answered at once) and the calls before the hostile one.
constexpr int kSlackMs = 3000;
// 256 MiB is 16 times the client's 16 MiB limit for a reply and more than twice kMaxRssKiB, so
// both the size check and the memory check are put to the test.
constexpr size_t kBombBytes = size_t(256) << 20;

struct Row {
  std::string kind, name;
  long ms = 0, rssKiB = 0;
  std::string error;
};

// GoogleTest builds a new fixture object for each test, so the rows live in a function-local
// static that collects them across the whole suite until printTable reads them.
std::vector<Row>& table() {
  static std::vector<Row> rows;
  return rows;
}

void printTable() {
  std::printf("\n%-10s %-34s %8s %10s  %s\n", "peer", "case", "time ms", "peak RSS", "error");
  for (const auto& r : table())
    std::printf("%-10s %-34s %8ld %7.1f MiB  %s\n", r.kind.c_str(), r.name.c_str(), r.ms, r.rssKiB / 1024.0,
                r.error.c_str());
  std::fflush(stdout);
}

// A case: what the hostile peer answers to the request it targets, and what
// the one error line must say (its start, when want ends with "...").
struct Case {
  std::string name;
  std::function<HostileAct(const std::string& base)> act;
  std::string want;
  std::string path = "";  // the request that gets the act; "" for the test's usual one
};

// With want "error: ..." the dots are cut off and the line must start with "error: "; rfind at
// position 0 is that prefix test. A want without the dots must match the whole line, so a change
// of wording in the client shows up here.
bool matches(const std::string& line, const std::string& want) {
  if (want.size() > 3 && want.substr(want.size() - 3) == "...")
    return line.rfind(want.substr(0, want.size() - 3), 0) == 0;
  return line == want;
}

// Redirect, reset, huge and slow answers every peer gets.
std::vector<Case> commonCases(const std::string& timedOut, const std::string& tooLarge, const std::string& prefix) {
  using namespace testing;
  // The slow answer has to stay first: TheController changes the expected text of cases[0]. For a
  // reset the prefix alone is fixed, and the dots leave the rest of the line open.
  return {
      {"1 byte per second", [](const std::string&) { return hostileTrickle(hostileReply(200, "{}"), 1000); },
       timedOut},
      {"never answers", [](const std::string&) { HostileAct a; a.mode = HostileAct::Never; return a; }, timedOut},
      {"50 MiB with a length", [](const std::string&) { return hostileHuge(50u << 20); }, tooLarge},
      {"50 MiB to the close", [](const std::string&) { return hostileHuge(50u << 20, true); }, tooLarge},
      {"reset", [](const std::string&) { HostileAct a; a.mode = HostileAct::Reset; return a; }, prefix + "..."},
  };
}

// One HostileServer plays the service, the subscription host and the controller in turn. A test
// picks the path to spoil with target and the behaviour with hostile; other paths get the normal
// answers from answer(), so the client gets as far as the request under test.
class HostileE2E : public ::testing::Test, public Sandbox {
 protected:
  std::string target;  // the path that gets the hostile answer
  // Empty until a test sets it, which is what lets TheSubscriptionHost log in and refresh normally
  // first.
  std::function<HostileAct(const std::string&)> hostile;
  // Declared after target and hostile, because its handler reads both through this: members are
  // destroyed in reverse order, so the server goes before the state it uses.
  HostileServer srv{[this](const HostileRequest& r) { return answer(r); }};

  // The gzip bomb is made before any request waits for it.
  static void SetUpTestSuite() { testing::hostileGzipBomb(kBombBytes); }
  static void TearDownTestSuite() { printTable(); }

  void SetUp() override {
    opts.env["ZOL_API_BASE"] = srv.base();
    opts.env["ZOL_TEST_NET_LIMIT_MS"] = std::to_string(kNetLimitMs);
    opts.env["ZOL_CORE"] = "/nonexistent/mihomo";
  }

  // The service as it should be, except on the target path.
  HostileAct answer(const HostileRequest& r) {
    using namespace testing;
    // Checked first, so that the hostile act wins over the normal answer for the same path. The
    // path must equal target exactly.
    if (hostile && r.path == target) return hostile(srv.base());
    if (r.path == "/loop") return hostileRedirect("/loop");
    if (r.path == "/zone") return hostileReply(404, "");
    if (r.path == "/api/v1/portal/auth/login")
      return hostileReply(200, nlohmann::json{{"data", {{"auth_data", kToken}}}}.dump());
    if (r.path == "/api/v1/access/getSubscribe")
      return hostileReply(
          200, nlohmann::json{{"data", {{"subscribe_url", srv.base() + kSubPath + "?token=subtok-0123456789"}}}}.dump());
    if (r.path == kSubPath) return hostileReply(200, kProfile, "text/yaml");
    return hostileReply(200, R"({"data":true})");
  }

  Outcome timed(const std::vector<std::string>& args, const std::string& dataDir, const std::string& in, Row& row) {
    RunOpts o = opts;
    o.env["ZOL_DATA_DIR"] = dataDir;
    o.stdinData = in;
    // Much longer than the 5000 ms bound (2000 + 3000) that check() applies: a client that is
    // merely late still finishes and gets its real time into the table, while a hanging one is
    // marked as timed out.
    o.timeoutMs = 30000;
    auto t0 = Clock::now();
    Outcome r = zolWith(o, args);
    row.ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
    row.rssKiB = r.peakRssKiB;
    return r;
  }

  // The checks every case gets; the row goes into the printed table.
  void check(Row row, const Outcome& r, const std::vector<std::string>& errs, const std::string& want, long boundMs) {
    row.error = errs.empty() ? "(none)" : errs.front();
    // Recorded before the checks, so a failing case appears in the table too; the ASSERT below
    // leaves this function early.
    table().push_back(row);
    const std::string& n = row.name;
    EXPECT_FALSE(r.timedOut) << n;
    EXPECT_EQ(r.code, 1) << n << "\n" << r.err;
    EXPECT_LT(row.ms, boundMs) << n;
    // A reading of 0 would mean that nothing was measured, and the upper bound below would then
    // pass without proving anything.
    EXPECT_GT(row.rssKiB, 0) << n;
    EXPECT_LT(row.rssKiB, kMaxRssKiB) << n;
    ASSERT_EQ(errs.size(), 1u) << n << "\n" << r.err;
    EXPECT_TRUE(matches(errs[0], want)) << n << "\n  got:  " << errs[0] << "\n  want: " << want;
    EXPECT_EQ(r.out, "") << n;
  }
};

TEST_F(HostileE2E, TheService) {
  using namespace testing;
  target = "/api/v1/portal/auth/login";
  auto cases = commonCases("error: login failed: network error: request timed out",
                           "error: login failed: service reply larger than 16 MiB", "error: login failed: network error: ");
  std::vector<Case> more = {
      {"gzip bomb (256 MiB of zeros)", [](const std::string&) { return hostileGzipBomb(kBombBytes); },
       "error: login failed: service reply larger than 16 MiB"},
      {"auth_data a number", [](const std::string&) { return hostileReply(200, R"({"data":{"auth_data":1234567890}})"); },
       "error: login failed: auth_data in login response is not a string"},
      {"auth_data an object",
       [](const std::string&) { return hostileReply(200, R"({"data":{"auth_data":{"token":"x"}}})"); },
       "error: login failed: auth_data in login response is not a string"},
      {"nested 1,000,000 deep", [](const std::string&) { return hostileNested(1000000); },
       "error: login failed: [200] server returned non-JSON response: [[[[..."},
      {"redirect to file:", [](const std::string&) { return hostileRedirect("file:///etc/passwd"); },
       "error: login failed: network error: unsupported protocol scheme \"file\""},
      {"redirect to gopher:", [](const std::string&) { return hostileRedirect("gopher://127.0.0.1/x"); },
       "error: login failed: network error: unsupported protocol scheme \"gopher\""},
      {"redirect loop", [](const std::string&) { return hostileRedirect("/loop"); },
       "error: login failed: network error: stopped after 10 redirects"},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  // The subscription reply of a sign-in: a wrong type or an unusable URL stores nothing.
  const std::string sub = "/api/v1/access/getSubscribe";
  // Here the target is the request after the login, so the sign-in itself succeeds and the client
  // already holds a token when the bad reply comes. It still must not write credentials.enc.
  cases.push_back({"subscribe_url a number",
                   [](const std::string&) { return hostileReply(200, R"({"data":{"subscribe_url":123456}})"); },
                   "error: fetch subscription failed: subscribe_url in getSubscribe response is not a string", sub});
  cases.push_back(
      {"subscribe_url of a file",
       [](const std::string&) { return hostileReply(200, R"({"data":{"subscribe_url":"file:///etc/passwd"}})"); },
       "error: fetch subscription failed: subscribe_url in getSubscribe response is not an http or https URL", sub});

  int i = 0;
  for (const auto& c : cases) {
    target = c.path.empty() ? "/api/v1/portal/auth/login" : c.path;
    hostile = c.act;
    // A fresh data directory for each case, svc-0, svc-1 and so on: the two checks for absent
    // files below would mean nothing if an earlier case could have left them.
    std::string data = tmp.file("svc-" + std::to_string(i++));
    Row row{"service", c.name};
    Outcome r = timed({"login", "--email", "h@example.com", "--password-stdin"}, data, "pw-hostile\n", row);
    check(row, r, lines(errLines(r)), c.want, kNetLimitMs + kSlackMs);
    EXPECT_FALSE(exists(data + "/credentials.enc")) << c.name;
    EXPECT_FALSE(exists(data + "/profile.enc")) << c.name;
  }
}

TEST_F(HostileE2E, TheSubscriptionHost) {
  using namespace testing;
  const std::string data = tmp.file("sub");
  Row seed{"setup", "login"};
  ASSERT_EQ(timed({"login", "--email", "h@example.com", "--password-stdin"}, data, "pw-hostile\n", seed).code, 0);
  ASSERT_EQ(timed({"refresh"}, data, "", seed).code, 0);
  const std::string kept = readFile(data + "/profile.enc");
  const std::string creds = readFile(data + "/credentials.enc");
  ASSERT_FALSE(kept.empty());

  // Set after the login and refresh above have stored a good cache and credentials; the cases
  // below share that data directory and must leave both files as they are.
  target = kSubPath;
  const std::string pre = "error: subscription download failed: ";
  auto cases = commonCases(pre + "network error: request timed out", pre + "profile larger than 16 MiB",
                           pre + "network error: ");
  std::vector<Case> more = {
      {"gzip bomb (256 MiB of zeros)", [](const std::string&) { return hostileGzipBomb(kBombBytes); },
       pre + "profile larger than 16 MiB"},
      {"nested 1,000,000 deep",
       [](const std::string&) {
         HostileAct a = hostileNested(1000000);
         // The word proxies lets the text pass the download's own check, so that the nesting
         // reaches the inspection. The head has to be rebuilt because the body grew by 9 bytes and
         // the old Content-Length would cut it short.
         a.body = "proxies: " + a.body;
         a.head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n";
         return a;
       },
       "error: ..."},
      {"proxies of the wrong type", [](const std::string&) { return hostileReply(200, "proxies: 5\n", "text/yaml"); },
       "error: ..."},
      {"redirect to file:", [](const std::string&) { return hostileRedirect("file:///etc/passwd"); },
       pre + "network error: unsupported protocol scheme \"file\""},
      {"redirect to ftp:", [](const std::string&) { return hostileRedirect("ftp://127.0.0.1/p"); },
       pre + "network error: unsupported protocol scheme \"ftp\""},
      {"redirect loop", [](const std::string&) { return hostileRedirect("/loop"); },
       pre + "network error: stopped after 10 redirects"},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  for (const auto& c : cases) {
    hostile = c.act;
    Row row{"sub host", c.name};
    Outcome r = timed({"refresh"}, data, "", row);
    auto errs = lines(errLines(r));
    check(row, r, errs, c.want, kNetLimitMs + kSlackMs);
    // The open want marks the two cases that download completely and fail in the inspection. These
    // are the ones required to say that the cache was kept.
    if (c.want == "error: ...") {
      ASSERT_FALSE(errs.empty());
      EXPECT_NE(errs[0].find("(cached profile kept)"), std::string::npos) << c.name << ": " << errs[0];
    }
    EXPECT_EQ(readFile(data + "/profile.enc"), kept) << c.name;
    EXPECT_EQ(readFile(data + "/credentials.enc"), creds) << c.name;
  }
}

TEST_F(HostileE2E, TheController) {
  using namespace testing;
  constexpr int kDeadlineMs = 2000;
  target = "/proxies";
  auto cases = commonCases("error: controller unreachable", "error: controller reply larger than 32 MiB",
                           "error: controller ");
  // The body of a slow answer comes after its head: a read that never ends.
  cases[0].want = "error: controller ...";
  std::vector<Case> more = {
      {"gzip bomb (256 MiB of zeros)", [](const std::string&) { return hostileGzipBomb(kBombBytes); },
       "error: controller returned invalid proxies"},
      {"proxies a number", [](const std::string&) { return hostileReply(200, R"({"proxies":5})"); },
       "error: controller returned invalid proxies"},
      {"a proxy's all a string",
       [](const std::string&) { return hostileReply(200, R"({"proxies":{"A":{"name":"A","all":"B"}}})"); },
       "error: controller returned invalid proxies"},
      {"nested 4,000,000 deep", [](const std::string&) { return hostileNested(4000000); },
       "error: controller returned invalid proxies"},
      {"redirect", [](const std::string&) { return hostileRedirect("file:///etc/passwd"); },
       "error: controller HTTP 302"},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  for (const auto& c : cases) {
    hostile = c.act;
    Row row{"controller", c.name};
    // The controller cases run HOSTILE_CTL_BIN instead of the client. It gets the port, the call
    // to make and its deadline as arguments, so the options start empty rather than from opts.
    RunOpts o;
    o.program = HOSTILE_CTL_BIN;
    o.timeoutMs = 30000;
    auto t0 = Clock::now();
    Outcome r = run({std::to_string(srv.port()), "proxies", std::to_string(kDeadlineMs)}, o);
    row.ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
    row.rssKiB = r.peakRssKiB;
    check(row, r, lines(r.err), c.want, kDeadlineMs + kSlackMs);
  }
}

}  // namespace
}  // namespace zol::e2e
