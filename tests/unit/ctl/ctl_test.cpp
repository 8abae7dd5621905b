/*
 * Checks the controller client over real HTTP against small servers inside the test process. A
 * test prepares a reply, makes a client for the server's port, calls one method, and then compares
 * both the decoded result and the request the server recorded. Errors are compared by their exact
 * text, which keeps apart a controller that cannot be reached, a refusal by status, a broken read
 * and an answer of the wrong shape. Most of this goes through one server class whose reply can be
 * exchanged between calls.
 */
#include "ctl/ctl.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <mutex>

#include "base/json.h"
#include "fakeserver.h"
#include "procs.h"
#include "tempdir.h"

namespace zol::ctl {
namespace {

using testing::FakeServer;
using testing::HttpReply;
using testing::HttpRequest;
using testing::jsonReply;

Context bg() { return Context::Background(); }

// A server that answers every request with the same reply.
class Fixed {
 public:
  explicit Fixed(HttpReply r) : reply_(std::move(r)) {}
  // Takes the same lock as the handler, so a reply can be exchanged while the server is running.
  void set(HttpReply r) {
    std::lock_guard lk(mu_);
    reply_ = std::move(r);
  }
  Client client() { return Client::NewAt(srv.port(), "s3cret"); }

 private:
  std::mutex mu_;
  HttpReply reply_;

 public:
  // Declared after the mutex and the reply because its handler uses both: it is built last and
  // destroyed first, so the handler does not outlive what it reads.
  FakeServer srv{[this](const HttpRequest&) {
    std::lock_guard lk(mu_);
    return reply_;
  }};
};

// Success becomes "", so a table of cases can hold successes and error texts in one column.
std::string errOf(const Result<void>& r) { return r ? "" : r.error().message(); }
template <class T>
std::string errOf(const Result<T>& r) {
  return r ? "" : r.error().message();
}

TEST(Ctl, EveryRequestCarriesTheSecretAndBodiesAreJSON) {
  Fixed f{jsonReply(204, "")};
  auto c = f.client();
  ASSERT_TRUE(c.SetMode(bg(), "global"));
  ASSERT_TRUE(c.Select(bg(), "Proxy", "HK <01> & co"));
  auto reqs = f.srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    // The recorded header names are looked up in lower case.
    EXPECT_EQ(r.headers.at("authorization"), "Bearer s3cret");
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
  }
  EXPECT_EQ(reqs[0].method, "PATCH");
  EXPECT_EQ(reqs[0].target, "/configs");
  EXPECT_EQ(parseJSON(reqs[0].body)->at("mode"), "global");
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].target, "/proxies/Proxy");
  // Characters that are special in HTML and URLs must come out of the JSON body unchanged.
  EXPECT_EQ(parseJSON(reqs[1].body)->at("name"), "HK <01> & co");
}

TEST(Ctl, StatusOutsideTwoHundredsFails) {
  struct Case {
    const char* name;
    HttpReply reply;
    std::string want;
  };
  HttpReply redirect = jsonReply(302, "");
  // The target would be answered by the same server, so following the redirect would show up as a
  // second request.
  redirect.headers.emplace_back("Location", "/elsewhere");
  Case cases[] = {
      {"204 counts as success", jsonReply(204, ""), ""},
      {"200 with a body", jsonReply(200, "{}"), ""},
      {"302 is not followed", redirect, "controller HTTP 302"},
      {"400 refusal", jsonReply(400, R"({"message":"Selector update error: x"})"), "controller HTTP 400"},
      {"404 unknown group", jsonReply(404, R"({"message":"Resource not found"})"), "controller HTTP 404"},
      {"500", jsonReply(500, "oops"), "controller HTTP 500"},
  };
  for (const auto& tc : cases) {
    Fixed f{tc.reply};
    EXPECT_EQ(errOf(f.client().Select(bg(), "G", "A")), tc.want) << tc.name;
    // Exactly one request also rules out a retry after an error status.
    EXPECT_EQ(f.srv.requests().size(), 1u) << tc.name;
  }
}

TEST(Ctl, NamesAreEscapedAsOnePathSegment) {
  Fixed f{jsonReply(200, R"({"name":"","type":"Selector","now":"A","all":["A","B"]})")};
  auto p = f.client().Proxy(bg(), "香港/01 ;,?#%");
  ASSERT_TRUE(p) << p.error().message();
  // Each UTF-8 byte outside the plain characters is escaped, so 香 becomes %E9%A6%99. The slash
  // must become %2F, or the name would split into two path segments.
  EXPECT_EQ(f.srv.requests()[0].target, "/proxies/%E9%A6%99%E6%B8%AF%2F01%20%3B%2C%3F%23%25");
  // An answer without a name takes the requested one.
  EXPECT_EQ(p->Name, "香港/01 ;,?#%");
  EXPECT_EQ(p->Type, "Selector");
  EXPECT_EQ(p->Now, "A");
  EXPECT_TRUE(p->IsGroup());
  // The server still answers with the proxy's JSON; closing a connection succeeds on the status
  // alone.
  ASSERT_TRUE(f.client().CloseConnection(bg(), "a/b"));
  EXPECT_EQ(f.srv.requests()[1].method, "DELETE");
  EXPECT_EQ(f.srv.requests()[1].target, "/connections/a%2Fb");
  // An empty id addresses the whole collection, which means closing every connection, so callers
  // must not pass one by accident.
  ASSERT_TRUE(f.client().CloseConnection(bg(), ""));
  EXPECT_EQ(f.srv.requests()[2].target, "/connections");
}

TEST(Ctl, ModeIsLowerCasedAndBadAnswersAreNamed) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // mode, or the error
  };
  // A null document is accepted and gives an empty mode, while an array or a mode of the wrong
  // type is an error.
  Case cases[] = {
      {"capitalised by an older core", R"({"mode":"Rule","port":0})", "rule"},
      {"null top level decodes to zero values", "null", ""},
      {"not JSON", "<html>", "controller returned invalid configs"},
      {"mode of the wrong type", R"({"mode":5})", "controller returned invalid configs"},
      {"an array", "[]", "controller returned invalid configs"},
  };
  for (const auto& tc : cases) {
    Fixed f{jsonReply(200, tc.body)};
    auto m = f.client().Mode(bg());
    EXPECT_EQ(m ? *m : m.error().message(), tc.want) << tc.name;
  }
}

TEST(Ctl, ProxiesAndConnectionsDecode) {
  // Chunked, as a core sends larger answers.
  HttpReply proxies = jsonReply(200, R"({"proxies":{
      "GLOBAL":{"name":"GLOBAL","type":"Selector","now":"DIRECT","all":["DIRECT","REJECT","HK"],"history":[]},
      "HK":{"name":"HK","type":"Shadowsocks","udp":true}}})");
  proxies.chunked = true;
  Fixed f{proxies};
  auto ps = f.client().Proxies(bg());
  ASSERT_TRUE(ps) << ps.error().message();
  ASSERT_EQ(ps->size(), 2u);
  EXPECT_TRUE(ps->at("GLOBAL").IsGroup());
  EXPECT_EQ(ps->at("GLOBAL").All.size(), 3u);
  // HK comes without a list of members, unlike GLOBAL.
  EXPECT_FALSE(ps->at("HK").IsGroup());

  f.set(jsonReply(200, R"({"downloadTotal":2000,"uploadTotal":1000,"memory":5,"connections":[
      {"id":"c1","upload":5,"download":7,"start":"2024-05-01T10:00:00Z","chains":["HK","Proxy"],
       "rule":"DOMAIN","rulePayload":"x.com","metadata":{"network":"tcp","type":"HTTP","sourceIP":"10.0.0.2",
       "destinationIP":"1.2.3.4","destinationPort":"443","host":"x.com","sniffHost":"","process":"curl"}}]})"));
  auto cs = f.client().Connections(bg());
  ASSERT_TRUE(cs) << cs.error().message();
  EXPECT_EQ(cs->Total.Upload, 1000);
  EXPECT_EQ(cs->Total.Download, 2000);
  ASSERT_EQ(cs->Conns.size(), 1u);
  const Conn& c = cs->Conns[0];
  EXPECT_EQ(c.ID, "c1");
  EXPECT_EQ(c.Chains, (std::vector<std::string>{"HK", "Proxy"}));
  EXPECT_EQ(c.Payload, "x.com");
  EXPECT_EQ(c.Meta.DstPort, "443");
  EXPECT_EQ(c.Meta.Process, "curl");
  // The same connections answer serves here: Traffic() takes its figures from the two totals.
  auto t = f.client().Traffic(bg());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Upload, 1000);
  EXPECT_EQ(t->Download, 2000);

  f.set(jsonReply(200, R"({"downloadTotal":0,"uploadTotal":0,"connections":null})"));
  cs = f.client().Connections(bg());
  ASSERT_TRUE(cs);
  // A null list counts as no connections, not as a malformed answer.
  EXPECT_TRUE(cs->Conns.empty());

  struct Bad {
    const char* body;
    const char* want;
  };
  // One malformed entry, such as a member list that is text, fails the whole answer instead of
  // being left out.
  for (const Bad& b : {Bad{R"({"proxies":[]})", "controller returned invalid proxies"},
                       Bad{R"({"proxies":{"A":{"all":"x"}}})", "controller returned invalid proxies"},
                       Bad{"not json", "controller returned invalid proxies"}}) {
    f.set(jsonReply(200, b.body));
    EXPECT_EQ(errOf(f.client().Proxies(bg())), b.want) << b.body;
  }
  // Numbers are strict here: 1.5 is not truncated, text is not converted, and a port must be a
  // string. The last value is 2^64 - 1, which does not fit a signed 64-bit integer.
  for (const char* body : {R"({"uploadTotal":1.5})", R"({"connections":[{"upload":"5"}]})",
                           R"({"connections":[{"metadata":{"destinationPort":443}}]})",
                           R"({"uploadTotal":18446744073709551615})"}) {
    f.set(jsonReply(200, body));
    EXPECT_EQ(errOf(f.client().Connections(bg())), "controller returned invalid connections") << body;
  }
}

TEST(Ctl, ProxyDelayQueryAndResults) {
  struct Case {
    const char* name;
    HttpReply reply;
    std::string want;  // delay or error
  };
  // A delay has to be a positive number. Its fraction is cut off, not rounded, so 87.9 gives 87,
  // and text such as "12" is refused although it looks like a number.
  Case cases[] = {
      {"whole ms", jsonReply(200, R"({"delay":123})"), "123"},
      {"fraction truncated", jsonReply(200, R"({"delay":87.9})"), "87"},
      {"zero is invalid", jsonReply(200, R"({"delay":0})"), "controller returned invalid delay result"},
      {"negative", jsonReply(200, R"({"delay":-3})"), "controller returned invalid delay result"},
      {"missing", jsonReply(200, R"({})"), "controller returned invalid delay result"},
      {"text", jsonReply(200, R"({"delay":"12"})"), "controller returned invalid delay result"},
      {"timeout status", jsonReply(504, R"({"message":"Timeout"})"), "controller HTTP 504"},
      {"test failed", jsonReply(503, R"({"message":"An error occurred in the delay test"})"),
       "controller HTTP 503"},
  };
  for (const auto& tc : cases) {
    Fixed f{tc.reply};
    auto d = f.client().ProxyDelay(bg(), "HK 01", "http://www.gstatic.com/generate_204?a=b c", 5000);
    EXPECT_EQ(d ? std::to_string(*d) : d.error().message(), tc.want) << tc.name;
    // A space is written in two ways: %20 in the path, where the proxy's name stands, and + in the
    // query, where the tested address stands.
    EXPECT_EQ(f.srv.requests().at(0).target,
              "/proxies/HK%2001/delay?timeout=5000&url=http%3A%2F%2Fwww.gstatic.com%2Fgenerate_204%3Fa%3Db+c")
        << tc.name;
  }
}

TEST(Ctl, ReloadSendsTheWholeFileOrNothing) {
  Fixed f{jsonReply(204, "")};
  zol::testing::TempDir dir{"zol-ctl"};
  std::string path = dir.file("config.yaml");
  auto r = f.client().Reload(bg(), path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read runtime config: open " + path + ": no such file or directory");
  // The file is read before anything is sent, so a missing file leaves the controller untouched.
  EXPECT_TRUE(f.srv.requests().empty());

  std::string yaml = "mode: rule\nproxies: []\n# \xff not UTF-8\n";
  // The temporary stream is closed at the end of this statement, so the file is complete on disk
  // before Reload() reads it.
  std::ofstream(path) << yaml;
  ASSERT_TRUE(f.client().Reload(bg(), path));
  auto reqs = f.srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].target, "/configs?force=true");
  // JSON text has to be valid UTF-8, so the stray byte FF arrives as the replacement character
  // U+FFFD, whose bytes are EF BF BD. The rest of the file, comment included, is unchanged.
  EXPECT_EQ(parseJSON(reqs[0].body)->at("payload"), "mode: rule\nproxies: []\n# \xEF\xBF\xBD not UTF-8\n");
}

TEST(Ctl, TransportFailures) {
  // Nothing listens on the port of a server that has gone.
  int gone;
  {
    // The inner scope destroys the server while its port number is kept, so the next call meets a
    // closed port.
    Fixed f{jsonReply(200, "{}")};
    gone = f.srv.port();
  }
  EXPECT_EQ(errOf(Client::NewAt(gone, "s").Mode(bg())), "controller unreachable");

  HttpReply hang = jsonReply(200, "{}");
  hang.hangUp = true;
  Fixed closed{hang};
  EXPECT_EQ(errOf(closed.client().Mode(bg())), "controller unreachable");

  HttpReply shortBody;
  // Announces 100 bytes but delivers 8. The status line and headers did arrive, so the error is a
  // failed read and not an unreachable controller.
  shortBody.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"mode\":";
  Fixed cut{shortBody};
  EXPECT_EQ(errOf(cut.client().Mode(bg())), "controller read failed");

  // A controller that never answers is given up at the context's end.
  HttpReply slow = jsonReply(200, "{}");
  slow.delayMs = 10000;
  Fixed f{slow};
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(errOf(f.client().Mode(bg().WithTimeout(std::chrono::milliseconds(200)))), "controller unreachable");
  // Generous towards a busy machine, yet far below the ten seconds the server would take to
  // answer.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

TEST(Ctl, ABodyOverTheCapIsAnError) {
  // Valid JSON padded to exactly 32 MiB is read whole; then bytes that
  // would spoil it make the answer too large instead of cutting it.
  std::string body = R"({"proxies":{"A":{"name":"A"}}})";
  // JSON allows blanks after the value, so the padded body still parses.
  body.resize(MaxBody, ' ');
  HttpReply reply = jsonReply(200, body);
  // A chunked answer does not announce its total length, so the limit has to be applied while the
  // body is being read.
  reply.chunked = true;
  {
    Fixed f{reply};
    auto ps = f.client().Proxies(bg());
    ASSERT_TRUE(ps) << ps.error().message();
    EXPECT_EQ(ps->at("A").Name, "A");
  }
  // The first 32 MiB are still valid JSON, so a client that quietly cut the body there would
  // report success.
  reply.body += "}garbage";
  Fixed f{reply};
  EXPECT_EQ(errOf(f.client().Proxies(bg())), "controller reply larger than 32 MiB");
  EXPECT_EQ(MaxBody, size_t(33554432));
}

TEST(Ctl, CloseViaClosesMatchingChainsOnly) {
  std::string list = R"({"downloadTotal":0,"uploadTotal":0,"connections":[
      {"id":"1","chains":["HK","Proxy"]},
      {"id":"","chains":["HK"]},
      {"id":"2","chains":["JP","Proxy"]},
      {"id":"3","chains":["US"]},
      {"id":"bad","chains":["HK"]}]})";
  // The handler refers to list instead of copying it, so list has to be declared before the server
  // and outlive it.
  FakeServer srv([&](const HttpRequest& r) {
    if (r.method == "GET") return jsonReply(200, list);
    if (r.target == "/connections/bad") return jsonReply(500, "");
    return jsonReply(204, "");
  });
  auto n = Client::NewAt(srv.port(), "s").CloseVia(bg(), {"HK", "JP"});
  ASSERT_TRUE(n) << n.error().message();
  // Three connections match and are tried, but the one with id "bad" is answered 500 and not
  // counted. Its failure neither stops the others nor turns the result into an error.
  EXPECT_EQ(*n, 2);
  std::vector<std::string> deleted;
  for (const auto& r : srv.requests()) {
    if (r.method == "DELETE") deleted.push_back(r.target);
  }
  // The entry with the empty id matches HK but must be skipped: deleting it would address
  // /connections and close everything, the US connection included.
  EXPECT_EQ(deleted, (std::vector<std::string>{"/connections/1", "/connections/2", "/connections/bad"}));

  FakeServer broken([](const HttpRequest&) { return jsonReply(500, ""); });
  // When the list itself cannot be fetched, there is nothing to close and the error is passed on.
  EXPECT_EQ(errOf(Client::NewAt(broken.port(), "s").CloseVia(bg(), {"HK"})), "controller HTTP 500");
}

TEST(Ctl, ProxyEnvironmentIsNeverUsed) {
  Fixed f{jsonReply(200, R"({"mode":"direct"})")};
  // A proxy address that would fail every request sent through it.
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  auto m = f.client().Mode(bg());
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  // Asserted only after the variables are cleared: a failed ASSERT returns at once and would leave
  // them set for the tests that follow in this process.
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*m, "direct");
}

}  // namespace
}  // namespace zol::ctl
