// The client against the HTTPS stand-in service: the reply envelope, the
// headers, the base fall-back, redirects, limits, the endpoints and the probe.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "api/internal.h"
#include "brand/brand.h"
#include "scrub/scrub.h"
#include "service.h"

namespace zol::api {
namespace {

using namespace std::chrono_literals;
using standin::Gate;
using standin::Override;
using standin::Service;

class Live : public ::testing::Test {
 protected:
  // Declared before the client, so it is destroyed after it.
  Service svc;
  std::unique_ptr<Client> c;

  void SetUp() override {
    // Must come first, as the two variables set below take their values from the running service.
    ASSERT_TRUE(svc.start());
    ::setenv("SSL_CERT_FILE", svc.caFile().c_str(), 1);
    ::setenv(brand::Env("API_BASE").c_str(), svc.base().c_str(), 1);
    c = Client::New();
    scrub::resetForTest();
  }
  void TearDown() override {
    ::unsetenv(brand::Env("API_BASE").c_str());
    scrub::resetForTest();
  }
  // The default deadline turns a hang into a failed test; tests about time limits pass a shorter
  // one.
  Context ctx(std::chrono::milliseconds d = 10s) { return Context::Background().WithTimeout(d); }
  // Folds success and failure into one string, so a table row needs a single expected value.
  std::string errText(const Result<Value>& r) { return r ? "<ok>" : r.error().message(); }
  Result<Value> get(const std::string& p, std::string_view auth = "") {
    return c->requestJSON(ctx(), "GET", p, nullptr, auth);
  }
};

TEST_F(Live, ReplyEnvelope) {
  std::string html = "<html>\n<head><title>502 Bad Gateway</title></head>\n<body>" + std::string(200, 'x') +
                     "</body></html>";
  // Newlines become blanks and the page is cut at 120 characters: 57 of markup and 63 of the x
  // run, then "...".
  std::string htmlSnippet = "<html> <head><title>502 Bad Gateway</title></head> <body>" + std::string(63, 'x') + "...";
  // The rows cover where the error text comes from: a message in the body, the first entry under
  // errors, the reason phrase, or a snippet of a body that is not a JSON object. Status 599 has no
  // phrase, which leaves "[599] " with its trailing blank.
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;  // error text, or "<ok>"
  } cases[] = {
      {"404 without message: reason phrase", 404, R"({"x":1})", "[404] Not Found"},
      {"502 empty body", 502, "", "[502] empty response"},
      {"502 html page", 502, html, "[502] " + htmlSnippet},
      {"200 list", 200, "[1, 2]", "[200] server returned non-JSON response: [1, 2]"},
      {"200 null", 200, "null", "[200] server returned non-JSON response: null"},
      {"200 cut", 200, R"({"data":)", "[200] server returned non-JSON response: {\"data\":"},
      {"400 message", 400, R"({"message":"bad code"})", "[400] bad code"},
      {"422 errors", 422, R"({"errors":{"email":["taken","short"],"code":[]}})", "[422] email: taken"},
      {"299 object", 299, R"({"data":{}})", "<ok>"},
      {"unknown status without text", 599, R"({})", "[599] "},
  };
  for (const auto& k : cases) {
    svc.clearOverrides();
    // JSON rows are sent as text/html too, so they pass only if the client judges the body and not
    // its declared type.
    svc.addOverride({.path = "/x", .status = k.status, .body = k.body, .contentType = "text/html"});
    EXPECT_EQ(errText(get("/x")), k.want) << k.name;
  }
}

TEST_F(Live, HeadersAndBodies) {
  svc.addAccount({.email = "h@example.com", .password = "pw", .token = "tok-headers-123"});
  // The middle dot is outside ASCII, so it checks that the name survives JSON encoding in both
  // directions.
  Device d{"dev-1", "Linux \u00b7 box", "cli"};
  auto r = c->Login(ctx(), "h@example.com", "pw", d);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Auth, "tok-headers-123");
  ASSERT_TRUE(c->GetSubscribe(ctx(), r->Auth));

  auto reqs = svc.requests();
  // Stops the test here if a request is missing or repeated, since both entries are indexed below.
  ASSERT_EQ(reqs.size(), 2u);
  const auto& login = reqs[0];
  EXPECT_EQ(login.method, "POST");
  EXPECT_EQ(login.path, "/api/v1/portal/auth/login");
  EXPECT_EQ(login.headers.at("user-agent"), UserAgent());
  EXPECT_EQ(login.headers.at("accept"), "application/json");
  EXPECT_EQ(login.headers.at("content-type"), "application/json");
  // There is no token before sign-in, so the header must be absent and not merely empty.
  EXPECT_EQ(login.headers.count("authorization"), 0u);
  auto body = decodeObject(login.body);
  ASSERT_TRUE(body);
  EXPECT_EQ(str((*body)["email"]), "h@example.com");
  EXPECT_EQ(str((*body)["password"]), "pw");
  // The kind is checked apart from the text, because str would give "1" for the string "1" as
  // well.
  EXPECT_EQ((*body)["two_factor"].kind(), Value::Number);
  EXPECT_EQ(str((*body)["two_factor"]), "1");
  EXPECT_EQ(str((*body)["device_id"]), "dev-1");
  EXPECT_EQ(str((*body)["device_name"]), "Linux \u00b7 box");
  EXPECT_EQ(str((*body)["platform"]), "cli");
  EXPECT_EQ(str((*body)["app_version"]), AppVersion());

  const auto& sub = reqs[1];
  EXPECT_EQ(sub.method, "GET");
  EXPECT_EQ(sub.path, "/api/v1/access/getSubscribe");
  EXPECT_EQ(sub.headers.at("authorization"), "tok-headers-123");  // as stored, no scheme word
  // A GET without a body must not declare a type for one.
  EXPECT_EQ(sub.headers.count("content-type"), 0u);
  EXPECT_EQ(sub.body, "");
}

TEST_F(Live, SignInEndpoints) {
  // This account needs both steps, first the two-factor code and then the e-mail code; the second
  // one needs only the e-mail step.
  svc.addAccount({.email = "two@example.com", .password = "pw", .twoFactor = "verify", .newDeviceEmail = true});
  svc.addAccount({.email = "mail@example.com", .password = "pw", .newDeviceEmail = true});
  svc.addAccount({.email = "setup@example.com", .password = "pw", .twoFactor = "setup"});
  Device d{"dev-2", "n", "cli"};

  auto bad = c->Login(ctx(), "two@example.com", "nope", d);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "[400] wrong email or password");

  auto setup = c->Login(ctx(), "setup@example.com", "pw", d);
  ASSERT_FALSE(setup);
  // Recognised by its identity and not by its text, which lets a caller branch on it.
  EXPECT_TRUE(is(setup.error(), ErrTwoFactorSetup));

  // Two-step code, then the new-device e-mail code.
  auto r = c->Login(ctx(), "two@example.com", "pw", d);
  // Both parts are needed: r->Next is dereferenced several times below.
  ASSERT_TRUE(r && r->Next);
  EXPECT_EQ(r->Next->Kind, "two_factor");
  auto wrong = c->VerifyLogin(ctx(), *r->Next, "000000", d);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "[400] invalid verification code");
  // A wrong code leaves the challenge open, which is why the same r->Next can be used again for
  // the next try.
  EXPECT_FALSE(EndsChallenge(wrong.error()));
  // The blanks around the code are deliberate; the body check further down expects a plain
  // "123456".
  auto v = c->VerifyLogin(ctx(), *r->Next, " 123456 ", d);
  ASSERT_TRUE(v && v->Next) << (v ? "no challenge" : v.error().message());
  EXPECT_EQ(v->Next->Kind, "email");
  EXPECT_EQ(v->Next->MaskedEmail, "t***@example.com");
  auto after = c->ResendLoginCode(ctx(), *v->Next);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, 60);
  // Read after the resend, so it is the code issued last.
  auto done = c->VerifyLogin(ctx(), *v->Next, svc.lastCode("two@example.com"), d);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_FALSE(done->Auth.empty());
  ASSERT_TRUE(c->TrustDevice(ctx(), done->Auth, d));
  EXPECT_TRUE(svc.trusted("two@example.com", "dev-2"));

  // Trust is per account: the e-mail account still asks this device for a
  // code. A sign-in without a device identifier sends no device members.
  auto m = c->Login(ctx(), "mail@example.com", "pw", Device{});
  ASSERT_TRUE(m && m->Next);
  auto reqs = svc.requests();
  // Returns the body of the nth request to path, counting from 0. The path is compared first, so
  // nth goes down only on requests that match.
  auto codeBody = [&](const std::string& path, int nth) {
    for (const auto& q : reqs)
      if (q.path == path && nth-- == 0) return *decodeObject(q.body);
    return Value();
  };
  // Index 1 is the second attempt, the one typed with blanks; index 0 was the wrong code "000000".
  EXPECT_EQ(codeBody("/api/v1/portal/auth/twoFactor/verify", 1)["device_id"].kind(), Value::String);
  EXPECT_EQ(str(codeBody("/api/v1/portal/auth/twoFactor/verify", 1)["code"]), "123456");
  // The e-mail step was called with the same device, yet its body must not carry the identifier.
  EXPECT_EQ(codeBody("/api/v1/portal/auth/deviceVerify", 0)["device_id"].kind(), Value::Absent);
  // Index 3 is the fourth sign-in: wrong password, set-up account, two-step account, then the
  // e-mail account with an empty Device.
  Value lastLogin = codeBody("/api/v1/portal/auth/login", 3);
  EXPECT_EQ(lastLogin["device_id"].kind(), Value::Absent);
  EXPECT_EQ(lastLogin["app_version"].kind(), Value::Absent);

  // A dead ticket ends the challenge and says so.
  svc.expireTickets();
  // Uses the challenge of the e-mail account, which was still open when the tickets were expired.
  auto dead = c->VerifyLogin(ctx(), *m->Next, "111111", d);
  ASSERT_FALSE(dead);
  EXPECT_TRUE(TicketDead(dead.error()));
  EXPECT_TRUE(EndsChallenge(dead.error()));
}

TEST_F(Live, TooManyAttemptsEndsTheChallenge) {
  svc.addAccount({.email = "t@example.com", .password = "pw", .twoFactor = "verify"});
  // With a limit of two, the first wrong code leaves the challenge usable and the second ends it
  // with status 429.
  svc.setMaxAttempts(2);
  auto r = c->Login(ctx(), "t@example.com", "pw", Device{});
  ASSERT_TRUE(r && r->Next);
  // Both attempts are made before either is checked, so a failing check cannot change what the
  // service has counted.
  auto first = c->VerifyLogin(ctx(), *r->Next, "1", Device{});
  auto second = c->VerifyLogin(ctx(), *r->Next, "2", Device{});
  ASSERT_FALSE(first);
  ASSERT_FALSE(second);
  EXPECT_FALSE(EndsChallenge(first.error()));
  EXPECT_TRUE(EndsChallenge(second.error()));
  EXPECT_EQ(AsAPIError(second.error())->Status, 429);
}

TEST_F(Live, Subscription) {
  svc.addAccount({.email = "s@example.com",
                  .password = "pw",
                  .token = "tok-sub-0123",
                  .subscribeURL = svc.base() + "/sub/abcdefgh1234?token=secret-token-1",
                  .upload = 1024,
                  .download = 2048});
  ASSERT_TRUE(c->Login(ctx(), "s@example.com", "pw", Device{}));
  auto info = c->GetSubscribe(ctx(), "tok-sub-0123");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->URL, svc.base() + "/sub/abcdefgh1234?token=secret-token-1");
  // Upload and download together: 1024 + 2048.
  EXPECT_EQ(info->Used(), 3072);
  EXPECT_EQ(info->ExpiredAt, 0);
  // Registered for redaction as soon as it was read.
  EXPECT_EQ(scrub::Text("x abcdefgh1234 secret-token-1"), "x [redacted] [redacted]");
  EXPECT_TRUE(c->OpenSubscribe(ctx(), "tok-sub-0123"));

  // A token the service does not know must be recognisable as a sign-in problem, not just as some
  // failure.
  auto unauth = c->OpenSubscribe(ctx(), "tok-wrong");
  ASSERT_FALSE(unauth);
  EXPECT_TRUE(IsUnauthorized(unauth.error()));

  // The address must be inside data, be a string and use http or https; each way of breaking that
  // has its own text. Numbers sent as strings are accepted.
  struct Case {
    const char* name;
    std::string body;
    const char* want;
  } cases[] = {
      {"subscribe_url only at the top level", R"({"subscribe_url":"https://x/y"})",
       "unexpected getSubscribe response"},
      {"no url", R"({"data":{"u":1}})", "no subscribe_url in response"},
      {"url a number", R"({"data":{"subscribe_url":123456}})", "subscribe_url in getSubscribe response is not a string"},
      {"url an object", R"({"data":{"subscribe_url":{"u":"https://x/y"}}})",
       "subscribe_url in getSubscribe response is not a string"},
      {"url of a file", R"({"data":{"subscribe_url":"file:///etc/passwd"}})",
       "subscribe_url in getSubscribe response is not an http or https URL"},
      {"url without a scheme", R"({"data":{"subscribe_url":"sub.example/x?token=1"}})",
       "subscribe_url in getSubscribe response is not an http or https URL"},
      {"url of another protocol", R"({"data":{"subscribe_url":"ftp://x/y"}})",
       "subscribe_url in getSubscribe response is not an http or https URL"},
      {"numbers as strings", R"({"data":{"subscribe_url":"https://x/y","transfer_enable":"1073741824"}})", "<ok>"},
  };
  for (const auto& k : cases) {
    svc.clearOverrides();
    svc.addOverride({.path = "/api/v1/access/getSubscribe", .body = k.body});
    auto r = c->GetSubscribe(ctx(), "tok-sub-0123");
    // Only the last row succeeds, so it is the one whose number is checked below: the string
    // "1073741824" must be read as 2^30.
    EXPECT_EQ(r ? "<ok>" : r.error().message(), k.want) << k.name;
    if (r) {
      EXPECT_EQ(r->TransferEnable, 1073741824);
    }
  }
}

TEST_F(Live, DownloadProfile) {
  // The first four rows cover the query. The flag is joined with "&" only when a query is already
  // there, is not added twice, and is left out when not asked for. The others cover the content
  // check, which is loose enough to pass a body that has the word proxies only in a comment, while
  // a blank body counts as a failed download despite its status 200.
  struct Case {
    const char* name;
    std::string url;
    bool tags;
    Override reply;
    const char* want;        // error text or "<ok>"
    const char* sentQuery;   // query the service saw; nullptr: no request at all
  } cases[] = {
      {"tags added to an empty query", "/p", true, {.body = "proxies: []"}, "<ok>", "flag=tags"},
      {"tags appended", "/p?token=abc", true, {.body = "proxies: []"}, "<ok>", "token=abc&flag=tags"},
      {"tags already there", "/p?flag=tags&x=1", true, {.body = "proxies: []"}, "<ok>", "flag=tags&x=1"},
      {"no tags", "/p?token=abc", false, {.body = "proxies: []"}, "<ok>", "token=abc"},
      {"comment mentioning proxies", "/p", false, {.body = "# proxies come later\nrules: []"}, "<ok>", ""},
      {"blank 200", "/p", false, {.body = " \n\t"}, "[200] subscription download failed (HTTP 200)", ""},
      {"404", "/p", false, {.status = 404, .body = "proxies"}, "[404] subscription download failed (HTTP 404)", ""},
      {"html page", "/p", false, {.body = "<html>hello</html>"}, "[200] subscription content is not a clash config",
       ""},
  };
  // Not const, because the path and type shared by the rows are filled in here.
  for (auto& k : cases) {
    svc.clearOverrides();
    // The recorded requests are cleared as well, so that the count of one below belongs to this
    // row.
    svc.clearRequests();
    k.reply.path = "/p";
    k.reply.contentType = "text/yaml";
    svc.addOverride(k.reply);
    // The address is padded with blanks, as a pasted one may be; they must not reach the request.
    auto r = c->DownloadProfile(ctx(), "  " + svc.base() + k.url + " ", k.tags);
    EXPECT_EQ(r ? "<ok>" : r.error().message(), k.want) << k.name;
    if (r) {
      EXPECT_EQ(*r, k.reply.body) << k.name;
    }
    auto reqs = svc.requests();
    // Exactly one request also shows that a failed download is not tried again.
    ASSERT_EQ(reqs.size(), 1u) << k.name;
    EXPECT_EQ(reqs[0].query, k.sentQuery) << k.name;
    EXPECT_EQ(reqs[0].headers["accept"], "text/yaml, application/yaml, */*") << k.name;
    // The address carries its own token; the account token must not go along with it.
    EXPECT_EQ(reqs[0].headers.count("authorization"), 0u) << k.name;
  }

  svc.clearRequests();
  for (const char* bad : {"example.com/sub", "/only/path", "https://", "file:///etc/passwd"}) {
    auto r = c->DownloadProfile(ctx(), bad, false);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid subscribe url") << bad;
  }
  // Only http and https are ever fetched.
  auto file = c->DownloadProfile(ctx(), "file://localhost/etc/passwd", false);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "network error: unsupported protocol scheme \"file\"");
  // Covers the whole group: no refused address led to a request.
  EXPECT_TRUE(svc.requests().empty());
}

TEST_F(Live, BodiesOver16MiBAreErrors) {
  // Exactly 16 MiB is a profile; one byte more fails, never a shortened profile.
  svc.addOverride({.path = "/full", .contentType = "text/yaml", .bodyBytes = 16u << 20});
  auto full = c->DownloadProfile(ctx(30s), svc.base() + "/full", false);
  ASSERT_TRUE(full) << full.error().message();
  // The size is compared as well, since a shortened profile would otherwise look like a success.
  EXPECT_EQ(full->size(), 16u << 20);

  // One byte over the limit is the row that matters most: a reader that simply stops at 16 MiB
  // would return it as a complete profile. The API reply has the same limit but its own wording.
  struct Case {
    const char* name;
    size_t bytes;
    bool profile;
    const char* want;
  } cases[] = {
      {"profile one byte over", (16u << 20) + 1, true, "profile larger than 16 MiB"},
      {"profile of 20 MiB", 20u << 20, true, "profile larger than 16 MiB"},
      {"API reply of 20 MiB", 20u << 20, false, "service reply larger than 16 MiB"},
  };
  for (const auto& k : cases) {
    svc.clearOverrides();
    svc.addOverride({.path = "/big", .contentType = "text/yaml", .bodyBytes = k.bytes});
    if (k.profile) {
      auto r = c->DownloadProfile(ctx(30s), svc.base() + "/big", false);
      ASSERT_FALSE(r) << k.name;
      EXPECT_EQ(r.error().message(), k.want) << k.name;
    } else {
      EXPECT_EQ(errText(get("/big")), k.want) << k.name;
    }
  }
}

TEST_F(Live, TransportFailures) {
  // A deadline that expires while the body is still coming.
  svc.addOverride({.path = "/slow", .bodyBytes = 1u << 20, .chunkDelayMs = 150});
  // The headers arrive in time here, so this shows that the deadline also covers reading the body.
  auto slow = c->requestJSON(ctx(600ms), "GET", "/slow", nullptr, "");
  EXPECT_EQ(errText(slow), "network error: request timed out");

  // An answer slower than the deadline.
  svc.addOverride({.path = "/late", .delayMs = 2000});
  // The reply would start after 2000 ms, well past the 300 ms allowed.
  auto late = c->requestJSON(ctx(300ms), "GET", "/late", nullptr, "");
  EXPECT_EQ(errText(late), "network error: request timed out");

  // Cancelled by the caller.
  Context cc = Context::Background().WithCancel();
  // Cancelled before the call, and reported differently from a deadline that ran out.
  cc.Cancel();
  EXPECT_EQ(errText(c->requestJSON(cc, "GET", "/x", nullptr, "")), "network error: request canceled");

  // A connection reset after the request was sent.
  svc.addOverride({.path = "/reset", .reset = true});
  auto reset = get("/reset");
  ASSERT_FALSE(reset);
  // Only the prefix is compared, as the rest of the text may vary with how the reset shows up.
  EXPECT_EQ(reset.error().message().rfind("network error: ", 0), 0u) << reset.error().message();

  // A base that does not parse.
  ::setenv(brand::Env("API_BASE").c_str(), "https://bad host:x", 1);
  // Making the client with a bad base still works; the error appears at the first request.
  auto badBase = Client::New();
  auto r = badBase->requestJSON(ctx(), "GET", "/x", nullptr, "");
  EXPECT_EQ(errText(r), "invalid api base url");
}

TEST_F(Live, Redirects) {
  svc.addOverride({.path = "/a", .status = 302, .headers = {{"Location", "/b"}}});
  svc.addOverride({.path = "/b", .body = R"({"data":{"ok":1}})"});
  const std::string body = "{}";
  auto r = c->requestJSON(ctx(), "POST", "/a", &body, "tok-redirect");
  ASSERT_TRUE(r) << r.error().message();
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "GET");  // a 302 after POST continues with GET
  // The redirect stays on the same host, so the token goes along.
  EXPECT_EQ(reqs[1].headers["authorization"], "tok-redirect");

  // Leaving the host drops the Authorization header.
  svc.clearRequests();
  // The same service and port under another host name, so the name alone decides that the header
  // is dropped.
  std::string other = "https://localhost:" + std::to_string(svc.port()) + "/b";
  svc.addOverride({.path = "/c", .status = 307, .headers = {{"Location", other}}});
  ASSERT_TRUE(c->requestJSON(ctx(), "POST", "/c", &body, "tok-redirect"));
  reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "POST");  // 307 keeps the method and body
  EXPECT_EQ(reqs[1].body, "{}");
  EXPECT_EQ(reqs[1].headers.count("authorization"), 0u);

  // Each row starts at /d and differs only in where that leads. "/loop" points to itself, so the
  // chain ends only through the limit of 10.
  struct Case {
    const char* name;
    std::string location;
    const char* want;
  } cases[] = {
      {"to a file", "file:///etc/passwd", "network error: unsupported protocol scheme \"file\""},
      {"to another protocol", "ftp://127.0.0.1/x", "network error: unsupported protocol scheme \"ftp\""},
      {"unparsable target", "https://[::1", "network error: redirect target invalid"},
      {"endless", "/loop", "network error: stopped after 10 redirects"},
  };
  for (const auto& k : cases) {
    svc.clearOverrides();
    svc.addOverride({.path = "/d", .status = 301, .headers = {{"Location", k.location}}});
    svc.addOverride({.path = "/loop", .status = 302, .headers = {{"Location", "/loop"}}});
    EXPECT_EQ(errText(get("/d")), k.want) << k.name;
  }

  // What went over TLS never follows a redirect to plain http: not the
  // Authorization header of an API call, not the token in a subscription
  // URL; the plain listener is never even dialled.
  Gate plain;
  const std::string down = "http://127.0.0.1:" + std::to_string(plain.port()) + "/b";
  svc.clearOverrides();
  svc.addOverride({.path = "/down", .status = 302, .headers = {{"Location", down}}});
  svc.addOverride({.path = "/sub/s3cr3t-path", .status = 301, .headers = {{"Location", down + "?token=s3cr3t-tok"}}});
  EXPECT_EQ(errText(c->requestJSON(ctx(), "POST", "/down", &body, "tok-redirect")),
            "network error: redirect from https to http refused");
  // The address and the redirect target both carry a token in the query here, so refusing the hop
  // must not depend on an Authorization header.
  auto p = c->DownloadProfile(ctx(), svc.base() + "/sub/s3cr3t-path?token=s3cr3t-tok", false);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "network error: redirect from https to http refused");
  // Checked on the listener, because the error text alone would not show whether a connection was
  // opened first.
  EXPECT_EQ(plain.accepted(), 0);
}

TEST_F(Live, TrustComesFromTheSystemStoreOrTheCertificateVariables) {
  svc.addOverride({.path = "/x", .body = "{}"});
  // A directory in the usual hashed layout holding the stand-in's CA.
  std::string dir = svc.caFile() + ".d";
  std::filesystem::create_directories(dir);
  FILE* f = std::fopen(svc.caFile().c_str(), "r");
  ASSERT_TRUE(f);
  X509* ca = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  ASSERT_TRUE(ca);
  char hash[16];
  // OpenSSL looks up a CA in a directory by the hash of its subject name, as eight hex digits,
  // with ".0" for the first certificate with that hash. That makes 10 characters and a terminator,
  // which fit in 16.
  std::snprintf(hash, sizeof hash, "%08lx.0", X509_subject_name_hash(ca));
  X509_free(ca);
  std::filesystem::copy_file(svc.caFile(), dir + "/" + hash);
  // Only its CA file is used; the service is not started.
  Service stranger;  // another throw-away CA
  // Kept as named strings because the table below stores pointers into them.
  const std::string ours = svc.caFile(), theirs = stranger.caFile();

  struct Case {
    const char* name;
    const char* file;  // SSL_CERT_FILE; nullptr: unset
    const char* dir;   // SSL_CERT_DIR; nullptr: unset
    bool ok;
  } cases[] = {
      {"system store only", nullptr, nullptr, false},
      {"the CA file", ours.c_str(), nullptr, true},
      {"the CA directory", nullptr, dir.c_str(), true},
      {"another CA replaces the store", theirs.c_str(), nullptr, false},
  };
  // The rows share the client made in SetUp, when SSL_CERT_FILE was set. The first row can fail as
  // expected only if the variables are read again later, and the last only if no connection from
  // an earlier row is reused.
  for (const auto& k : cases) {
    // Both variables are set or removed in each row, so nothing carries over from the row before.
    for (auto [name, v] : {std::pair{"SSL_CERT_FILE", k.file}, std::pair{"SSL_CERT_DIR", k.dir}}) {
      if (v)
        ::setenv(name, v, 1);
      else
        ::unsetenv(name);
    }
    auto r = get("/x");
    if (k.ok) {
      EXPECT_TRUE(r) << k.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << k.name;
      // Looks for one word only, to tell a trust failure from any other network error without
      // fixing the full text.
      EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << k.name << ": " << r.error().message();
    }
  }
  ::unsetenv("SSL_CERT_DIR");
  ::setenv("SSL_CERT_FILE", svc.caFile().c_str(), 1);
}

// The fall-back accounting, against a base whose connections fail.
class Fallback : public Live {
 protected:
  // Pairs of the base that was left and the base taken instead, in the order reported.
  std::vector<std::pair<std::string, std::string>> fallbacks;
  // Counts calls of the Resolve hook, to show that the answer is kept between requests.
  int resolved = 0;
  void resolveTo(const std::string& base) {
    c->Resolve = [this, base](const Context&, const std::string& def) {
      resolved++;
      EXPECT_EQ(def, svc.base());
      // The slash is added on purpose: the tests compare bases without it, so the client has to
      // trim it.
      return base + "/";
    };
    c->OnFallback = [this](const std::string& from, const std::string& to) { fallbacks.emplace_back(from, to); };
  }
};

TEST_F(Fallback, RefusedBaseFallsBackOnce) {
  std::string refused = "https://127.0.0.1:" + std::to_string(standin::refusedPort());
  resolveTo(refused);
  auto r = get("/api/v1/access/getSubscribe", "tok-none");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "[401] unauthorized");  // the default base answered
  ASSERT_EQ(fallbacks.size(), 1u);
  EXPECT_EQ(fallbacks[0].first, refused);
  EXPECT_EQ(fallbacks[0].second, svc.base());
  EXPECT_EQ(c->CurrentBase(), svc.base());
  // The attempts on the refused base never got this far, so the service sees the request once.
  EXPECT_EQ(svc.count("/api/v1/access/getSubscribe"), 1u);
  get("/api/v1/access/getSubscribe", "tok-none");
  // The second request neither resolves again nor reports another fall-back; it goes straight to
  // the default base.
  EXPECT_EQ(resolved, 1);
  EXPECT_EQ(fallbacks.size(), 1u);
  EXPECT_EQ(svc.count("/api/v1/access/getSubscribe"), 2u);
}

TEST_F(Fallback, TwoAttemptsThenOneOnTheDefault) {
  Gate gate;  // resets every connection before TLS completes
  resolveTo(gate.base());
  get("/x");
  // Two failed connections in a row are what it takes to give up a base.
  EXPECT_EQ(gate.accepted(), 2);
  EXPECT_EQ(fallbacks.size(), 1u);
  EXPECT_EQ(svc.count("/x"), 1u);
  // Pinned to the default base: one attempt per request from now on.
  get("/x");
  // Still two, so the abandoned base was not tried again.
  EXPECT_EQ(gate.accepted(), 2);
  EXPECT_EQ(svc.count("/x"), 2u);
}

TEST_F(Fallback, AReplyBetweenFailuresResetsTheCount) {
  // Odd connections are reset, even ones reach the service, which answers
  // 500 and closes, so every attempt needs a new connection.
  Gate gate([](int n) { return n % 2 == 1; }, svc.port());
  svc.addOverride({.path = "/x", .status = 500, .body = R"({"message":"boom"})", .headers = {{"Connection", "close"}}});
  resolveTo(gate.base());
  // Connection 1 is reset and 2 gets the 500; the next request repeats this with 3 and 4. That is
  // two failures in all but never two in a row, so a client that did not reset its count on a
  // reply would fall back here. An error status counts as a reply.
  EXPECT_EQ(errText(get("/x")), "[500] boom");
  EXPECT_EQ(errText(get("/x")), "[500] boom");
  EXPECT_EQ(gate.accepted(), 4);
  EXPECT_TRUE(fallbacks.empty());
  EXPECT_EQ(c->CurrentBase(), gate.base());
}

TEST_F(Fallback, NoRetryAfterTheDeadlineOrOnceConnected) {
  Gate gate;
  resolveTo(gate.base());
  // The deadline passed a second ago, so the request must fail without dialling, and that failure
  // must not count against the base.
  Context expired = Context::Background().WithTimeout(-1s);
  EXPECT_EQ(errText(c->requestJSON(expired, "GET", "/x", nullptr, "")), "network error: request timed out");
  EXPECT_EQ(gate.accepted(), 0);
  EXPECT_TRUE(fallbacks.empty());

  // The same service under another name: a connection was obtained, then reset.
  auto c2 = Client::New();
  c2->Resolve = [this](const Context&, const std::string&) {
    // The name differs from the default base, so a fall-back would be possible here, and the
    // counter would show it.
    return "https://localhost:" + std::to_string(svc.port());
  };
  int falls = 0;
  c2->OnFallback = [&](const std::string&, const std::string&) { falls++; };
  svc.addOverride({.path = "/reset", .reset = true});
  EXPECT_FALSE(c2->requestJSON(ctx(), "GET", "/reset", nullptr, ""));
  // The service had already received the request, so sending it again could carry it out twice.
  EXPECT_EQ(svc.count("/reset"), 1u);
  EXPECT_EQ(falls, 0);
}

TEST_F(Live, ZoneProbe) {
  // The two members are judged differently. An unusable zone name, such as one of 17 letters,
  // becomes "?" and the base is kept, while an unusable api fails the whole probe. It must be
  // https with a host, optionally a port, and no path beyond "/" or user info.
  struct Case {
    const char* name;
    Override reply;
    const char* want;  // error text, or "zone base"
  } cases[] = {
      {"plain", {.body = R"({"zone":"eu-1","api":"https://api.eu.example/"})"}, "eu-1 https://api.eu.example"},
      {"with port", {.body = R"({"zone":" ap ","api":"https://api.example:8443"})"}, "ap https://api.example:8443"},
      {"zone too long", {.body = R"({"zone":"abcdefghijklmnopq","api":"https://a.example"})"}, "? https://a.example"},
      {"zone with a dot", {.body = R"({"zone":"eu.1","api":"https://a.example"})"}, "? https://a.example"},
      {"zone absent", {.body = R"({"api":"https://a.example"})"}, "? https://a.example"},
      {"http api", {.body = R"({"zone":"eu","api":"http://a.example"})"}, "invalid api"},
      {"api with a path", {.body = R"({"zone":"eu","api":"https://a.example/v1"})"}, "invalid api"},
      {"api with user info", {.body = R"({"zone":"eu","api":"https://u:p@a.example"})"}, "invalid api"},
      {"zone of the wrong type", {.body = R"({"zone":1,"api":"https://a.example"})"}, "not a JSON object"},
      {"list", {.body = "[]"}, "not a JSON object"},
      {"html", {.body = "<html></html>"}, "not a JSON object"},
      {"cut at 4096 bytes", {.body = R"({"zone":"eu","api":"https://a.example","pad":")" + std::string(5000, 'x') + "\"}"},
       "not a JSON object"},
      {"redirect not followed", {.status = 301, .headers = {{"Location", "/zone2"}}}, "HTTP 301"},
      {"server error", {.status = 503}, "HTTP 503"},
  };
  for (auto& k : cases) {
    svc.clearOverrides();
    k.reply.path = "/zone";
    svc.addOverride(k.reply);
    // The two slashes at the end must not end up in the path, or the override for /zone would not
    // match. These rows pass no HTTP client; the calls further down pass one.
    auto z = ProbeZone(ctx(), nullptr, svc.base() + "//");
    EXPECT_EQ(z ? z->Name + " " + z->Base : z.error().message(), k.want) << k.name;
  }
  // Confirms the redirect row from the other side: its target was never requested.
  EXPECT_EQ(svc.count("/zone2"), 0u);
  auto sent = svc.requests().back();
  EXPECT_EQ(sent.headers["user-agent"], UserAgent());
  // The probe runs without an account, so no token may appear in it.
  EXPECT_EQ(sent.headers.count("authorization"), 0u);

  auto bad = ProbeZone(ctx(), &c->httpClient(), "https://bad host:x");
  EXPECT_EQ(bad ? "<ok>" : bad.error().message(), "invalid api base url");
}

TEST_F(Live, ZoneProbeGivesUpAfterThreeSeconds) {
  // The reply takes 6 s and the context allows 10 s, so only a limit of the probe's own can end
  // this early.
  svc.addOverride({.path = "/zone", .delayMs = 6000});
  auto start = std::chrono::steady_clock::now();
  auto z = ProbeZone(ctx(), &c->httpClient(), svc.base());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().message(), "network error: request timed out");
  // Leaves 2 s of slack over the three-second limit for a busy machine, yet stays below the 6 s at
  // which the reply would come.
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace zol::api
