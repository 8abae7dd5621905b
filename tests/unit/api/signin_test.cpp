// Sign-in reply reading, the challenge classifiers, the device name and the
// client's settings from the environment.
#include <gtest/gtest.h>

#include <cstdlib>

#include "api/internal.h"
#include "brand/brand.h"
#include "scrub/scrub.h"

namespace zol::api {
namespace {

// The order of the checks matters: auth_data comes first, then the two-step setup refusal, then a
// challenge that has its ticket. A reply that gives none of these is an error. A wrongly typed
// auth_data fails at once, even with a usable challenge beside it.
TEST(LoginResult, Table) {
  // Each case sets exactly one of auth, kind and error and leaves the other two null; the loop
  // uses that to choose its checks.
  struct Case {
    const char* name;
    const char* body;
    const char* auth;   // expected auth value, or
    const char* kind;   // expected challenge kind, or
    const char* error;  // expected error text
    // Times in seconds. A two-step challenge always expects 300 and 0, even when the reply says
    // expires_in 50. An email challenge takes the values from the reply, also as strings ("900", "
    // 30 "), and falls back to 600 and 60 when they are absent, zero or negative, as with
    // resend_after -5.
    int64_t expiresIn = 0, resendAfter = 0;
    const char* masked = "";
  } cases[] = {
      {"auth wins over a challenge", R"({"data":{"auth_data":"tok-aaaaaaaa","two_factor":"verify","ticket":"t"}})",
       "tok-aaaaaaaa", nullptr, nullptr},
      {"auth at the top level", R"({"auth_data":"tok-bbbbbbbb"})", "tok-bbbbbbbb", nullptr, nullptr},
      {"setup even with a ticket", R"({"data":{"two_factor":"setup","ticket":"t-123456789"}})", nullptr, nullptr,
       "this account must finish setting up two-step verification on the website first"},
      {"two-step: fixed 300 s", R"({"data":{"two_factor":"verify","ticket":"t-1","expires_in":50}})", nullptr,
       "two_factor", nullptr, 300, 0},
      {"two-step without ticket", R"({"data":{"two_factor":"verify"}})", nullptr, nullptr,
       "no auth token in login response"},
      {"two-step value is case-sensitive", R"({"data":{"two_factor":"Verify","ticket":"t"}})", nullptr, nullptr,
       "no auth token in login response"},
      {"email defaults", R"({"data":{"device_verify":"email","ticket":"t-2","expires_in":0}})", nullptr, "email",
       nullptr, 600, 60},
      {"email values as strings",
       R"({"data":{"device_verify":"email","ticket":"t-3","expires_in":"900","resend_after":" 30 ","email":"a***@x.io"}})",
       nullptr, "email", nullptr, 900, 30, "a***@x.io"},
      {"email negative resend", R"({"data":{"device_verify":"email","ticket":"t-4","resend_after":-5}})", nullptr,
       "email", nullptr, 600, 60},
      {"email without ticket", R"({"data":{"device_verify":"email"}})", nullptr, nullptr,
       "no auth token in login response"},
      {"nothing", R"({"ok":true})", nullptr, nullptr, "no auth token in login response"},
      {"auth null reads as missing", R"({"data":{"auth_data":null}})", nullptr, nullptr,
       "no auth token in login response"},
      // A credential of the wrong type is never taken as its text.
      {"auth a number", R"({"data":{"auth_data":123456789012}})", nullptr, nullptr,
       "auth_data in login response is not a string"},
      {"auth a boolean", R"({"data":{"auth_data":true}})", nullptr, nullptr,
       "auth_data in login response is not a string"},
      {"auth an object beside a challenge",
       R"({"data":{"auth_data":{"t":"tok-cccccccc"},"two_factor":"verify","ticket":"t-5"}})", nullptr, nullptr,
       "auth_data in login response is not a string"},
      {"two-step ticket a number", R"({"data":{"two_factor":"verify","ticket":12345678901}})", nullptr, nullptr,
       "ticket in login response is not a string"},
      {"email ticket a list", R"({"data":{"device_verify":"email","ticket":["t-6"]}})", nullptr, nullptr,
       "ticket in login response is not a string"},
  };
  for (const auto& c : cases) {
    auto v = decodeObject(c.body);
    // Fatal on purpose: the next step dereferences v, which must not be done on an empty optional.
    ASSERT_TRUE(v) << c.name;
    auto r = loginResult(*v);
    // Errors are handled first because r holds no value in that case; the checks further down read
    // through r->.
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    // A finished sign-in must not carry a challenge as well, and below, a challenge must leave
    // Auth empty. Callers can thus tell the two outcomes apart by Next alone.
    if (c.auth) {
      EXPECT_EQ(r->Auth, c.auth) << c.name;
      EXPECT_FALSE(r->Next) << c.name;
      continue;
    }
    ASSERT_TRUE(r->Next) << c.name;
    EXPECT_EQ(r->Auth, "") << c.name;
    EXPECT_EQ(r->Next->Kind, c.kind) << c.name;
    EXPECT_EQ(r->Next->ExpiresIn, c.expiresIn) << c.name;
    EXPECT_EQ(r->Next->ResendAfter, c.resendAfter) << c.name;
    EXPECT_EQ(r->Next->MaskedEmail, c.masked) << c.name;
  }
}

TEST(LoginResult, SetupIsRecognisedByIdentityAndSecretsAreRegistered) {
  scrub::resetForTest();
  // No ticket is needed here: setup is refused on the value of two_factor alone.
  auto r = loginResult(*decodeObject(R"({"data":{"two_factor":"setup"}})"));
  ASSERT_FALSE(r);
  // The error is wrapped once more with %w and must still be found, so callers can test for it by
  // identity instead of comparing the message text.
  EXPECT_TRUE(is(errorf("login failed: %w", r.error()), ErrTwoFactorSetup));

  // Reading a reply has a side effect: the token and the ticket are registered as secrets. The
  // test never calls Register itself, so the redaction below can only come from loginResult.
  auto a = loginResult(*decodeObject(R"({"data":{"auth_data":"tok-0123456789"}})"));
  auto t = loginResult(*decodeObject(R"({"data":{"two_factor":"verify","ticket":"tkt-abcdefgh"}})"));
  // Both results must hold before the scrubber is checked, otherwise a failed parse would show up
  // as a confusing redaction mismatch.
  ASSERT_TRUE(a && t);
  EXPECT_EQ(scrub::Text("a tok-0123456789 b tkt-abcdefgh"), "a [redacted] b [redacted]");
  scrub::resetForTest();
}

TEST(Classifiers, TicketDeadAndEndsChallenge) {
  // A dead ticket also ends the challenge, but not the reverse: 429 and "too many" end it while
  // the ticket is not reported dead. A wrong code does neither, so the user may try again. The
  // text is matched without regard to case, in English and Chinese, and only on API errors with a
  // non-zero status, directly or wrapped.
  struct Case {
    const char* name;
    zol::Error err;
    bool dead, ends;
  } cases[] = {
      {"429", apiError(429, "slow down"), false, true},
      {"ticket any case", apiError(400, "Ticket EXPIRED"), true, true},
      {"chinese ticket", apiError(400, "票据已失效"), true, true},
      {"too many", apiError(400, "Too Many attempts"), false, true},
      {"chinese too many", apiError(400, "尝试次数过多"), false, true},
      {"wrong code", apiError(400, "invalid verification code"), false, false},
      {"wrapped", errorf("login failed: %w", apiError(400, "ticket gone")), true, true},
      {"network error never matches", apiError(0, "network error: request timed out"), false, false},
      {"status 0 mentioning a ticket", apiError(0, "ticket"), false, false},
      {"plain error", Error::New("ticket"), false, false},
      {"two-step setup", ErrTwoFactorSetup, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TicketDead(c.err), c.dead) << c.name;
    EXPECT_EQ(EndsChallenge(c.err), c.ends) << c.name;
  }
}

TEST(APIErrors, TextAndUnauthorized) {
  // Status 0 marks an error without an HTTP reply, so no "[0]" is put before its text.
  EXPECT_EQ(apiError(0, "invalid api base url").message(), "invalid api base url");
  EXPECT_EQ(apiError(404, "Not Found").message(), "[404] Not Found");
  EXPECT_TRUE(IsUnauthorized(errorf("open: %w", apiError(401, "x"))));
  EXPECT_TRUE(IsUnauthorized(apiError(403, "x")));
  EXPECT_FALSE(IsUnauthorized(apiError(400, "x")));
  // The decision rests on the status carried by the error, not on its text, so a plain error that
  // reads "401" does not count.
  EXPECT_FALSE(IsUnauthorized(Error::New("401")));
}

TEST(DeviceName, Table) {
  std::string model80(80, 'm');
  // The detail after the dot is the first usable one of model, host and architecture. A model is
  // skipped when empty or a firmware placeholder; a host is skipped when it is "localhost" or
  // equals the platform name, both in any case. So Merlin with host "merlin" ends up as "Merlin ·
  // armv7". Runs of white space become one space.
  struct Case {
    const char* name;
    std::string platform, model, host, arch, want;
  } cases[] = {
      {"router named after the platform", "OpenWrt", "", "OpenWrt", "armv7", "OpenWrt \u00b7 armv7"},
      {"firmware placeholder model", "OpenWrt", "To Be Filled By O.E.M.", "gw1", "x86_64", "OpenWrt \u00b7 gw1"},
      {"model words joined", "OpenWrt", "  Xiaomi \t Router\nAX3600 ", "gw", "aarch64",
       "OpenWrt \u00b7 Xiaomi Router AX3600"},
      {"host trimmed", "Linux", "", " desk \n", "x86_64", "Linux \u00b7 desk"},
      {"placeholder hosts", "Linux", "", "LocalHost", "x86_64", "Linux \u00b7 x86_64"},
      {"host equal to the platform", "Merlin", "", "merlin", "armv7", "Merlin \u00b7 armv7"},
      {"cut at 64 code points", "OpenWrt", model80, "h", "x86_64",
       "OpenWrt \u00b7 " + std::string(64 - 10, 'm')},
  };
  // The limit covers the whole name: "OpenWrt · " takes 10 code points, so 54 of the 80 letters m
  // remain out of 64. The dot counts as one although it has two bytes.
  for (const auto& c : cases) EXPECT_EQ(composeDeviceName(c.platform, c.model, c.host, c.arch), c.want) << c.name;
}

class Env : public ::testing::Test {
 protected:
  void TearDown() override {
    // Environment variables belong to the process and outlast the fixture object, so each name
    // used in a test has to be in this list or it would leak into later tests.
    for (const char* n : {"API_BASE", "SEG_PASSPORT", "SEG_USER"}) ::unsetenv(brand::Env(n).c_str());
  }
  // The last argument 1 makes setenv replace a value that is already there.
  void set(const char* n, const char* v) { ::setenv(brand::Env(n).c_str(), v, 1); }
};

TEST_F(Env, ClientSettings) {
  // Built before any variable is set, to see the defaults. The order matters because New reads the
  // environment when it is called; this part needs the three variables to be unset at the start.
  auto d = Client::New();
  EXPECT_EQ(d->CurrentBase(), brand::DefaultAPIBase);
  EXPECT_EQ(d->SegPassport, "portal");
  EXPECT_EQ(d->SegUser, "access");

  set("API_BASE", "  https://api.test:8443// ");
  set("SEG_USER", " /u2/ ");
  set("SEG_PASSPORT", "///");
  // Blanks and outer slashes are trimmed first: " /u2/ " gives "u2", and "///" leaves nothing, so
  // the default "portal" is used.
  auto c = Client::New();
  EXPECT_EQ(c->CurrentBase(), "https://api.test:8443");
  // A base from the environment also replaces the default base, not just the current one.
  EXPECT_EQ(c->DefaultBase(), "https://api.test:8443");
  EXPECT_EQ(c->SegUser, "u2");
  EXPECT_EQ(c->SegPassport, "portal");
  EXPECT_EQ(Client::path(c->SegPassport, "auth/login"), "/api/v1/portal/auth/login");
}

TEST(Zone, NormalizeAPIBase) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"https://api.example", "https://api.example"},
      {" HTTPS://api.example/ ", "https://api.example"},
      {"https://api.example:8443", "https://api.example:8443"},
      {"http://api.example", nullptr},
      {"https://api.example/v1", nullptr},
      {"https://api.example?x=1", nullptr},
      {"https://api.example?", nullptr},
      {"https://api.example#frag", nullptr},
      {"https://user@api.example", nullptr},
      {"https://@api.example", nullptr},
      {"https://:443", nullptr},
      {"https:api.example", nullptr},
      {"https://api.example:x", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = NormalizeAPIBase(c.in);
    if (c.want) {
      EXPECT_EQ(got.value_or("<refused>"), c.want) << c.in;
    } else {
      // Reading *got is fine here, as the message is only built when the check fails, which means
      // got holds a value.
      EXPECT_FALSE(got) << c.in << " gave " << *got;
    }
  }
}

TEST(Zone, HostOf) {
  // The port stays part of the host. Input that cannot be read as a URL comes back unchanged, as
  // the last two checks show.
  EXPECT_EQ(HostOf("https://api.example:8443/x"), "api.example:8443");
  EXPECT_EQ(HostOf("https://api.example"), "api.example");
  EXPECT_EQ(HostOf("not a url"), "not a url");
  EXPECT_EQ(HostOf("https://bad host:x"), "https://bad host:x");
}

}  // namespace
}  // namespace zol::api
