// login against the HTTPS stand-in service, as a user and as a script sees it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "fixture.h"
#include "terminal.h"

namespace zol::e2e {
namespace {

using nlohmann::json;
using standin::Account;
using standin::Override;

// Whole seconds since the epoch, the unit of the "at" member in api_zone.json. ZoneCache uses it
// both to write a cache of a chosen age and to check the time the program saved.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const std::string kNewDevice =
    "error: new device: a verification code was sent to m***@example.com (check the spam folder too); run `zol-cli "
    "login` in a terminal, or finish within 10 minutes with `zol-cli login --code <code>`\n";
// The 5 minutes are the expires_in of 300 that JSONReplies expects for the same challenge.
const std::string kTwoStep =
    "error: two-step verification required: run `zol-cli login` in a terminal, or finish within 5 minutes with "
    "`zol-cli login --code <6-digit code or recovery code>`\n";

// Starts every test with four accounts, one for each way a password can be answered: signed in,
// e-mail code, two-step code, or two-step setup still to be done. GoogleTest builds a new fixture
// object per test, so SetUp runs again each time.
class LoginE2E : public Fixture {
 protected:
  void SetUp() override {
    // An ASSERT that fails inside the called SetUp only returns from that function. The wrapper
    // makes this one return too, rather than add accounts to a service that may not have started.
    ASSERT_NO_FATAL_FAILURE(Fixture::SetUp());
    // 1536 bytes are 1.5 times 1024, which is the "1.5 KB used" that the first test looks for.
    svc.addAccount({.email = "plain@example.com", .password = "pw", .upload = 1536});
    svc.addAccount({.email = "mail@example.com", .password = "pw", .newDeviceEmail = true});
    // Both challenges on one account: an accepted two-step code leads to the e-mail challenge, not
    // to a finished sign-in. PendingLoginStates relies on this for "accepted code, further
    // challenge".
    svc.addAccount({.email = "two@example.com", .password = "pw", .twoFactor = "verify", .newDeviceEmail = true});
    svc.addAccount({.email = "setup@example.com", .password = "pw", .twoFactor = "setup"});
  }

  bool has(const std::string& n) const { return std::filesystem::exists(dataFile(n)); }
  // Tells only that the file is there; whether its ticket still works is for the service to say,
  // as the "dead ticket" step shows.
  bool pending() const { return has("login_pending.enc"); }
};

// Runs three sign-ins on one data directory, so each later count includes the requests of the
// earlier ones.
TEST_F(LoginE2E, FreshSignInShowsThePlanAndTrustsTheDeviceOnce) {
  Outcome r = signIn("plain@example.com", {"--tags"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Logged in as plain@example.com\nTraffic:   1.5 KB used\nExpires:   never\n");
  // Compared with the raw error stream, not errLines, because the zone note is itself under test
  // here.
  EXPECT_EQ(r.err, "api: zone probe: zone=test api=127.0.0.1:" + std::to_string(svc.port()) + "\n");
  std::vector<std::string> paths;
  for (const auto& q : svc.requests()) paths.push_back(q.method + " " + q.path);
  // The whole sequence is pinned, order included: the zone is looked up before the password goes
  // out, and the device is trusted only after the subscription calls.
  EXPECT_EQ(paths, (std::vector<std::string>{"GET /zone", "POST /api/v1/portal/auth/login",
                                             "GET /api/v1/access/getSubscribe", "POST /api/v1/access/openSubscribe",
                                             "POST /api/v1/access/device/trust"}));
  EXPECT_TRUE(has("credentials.enc"));
  EXPECT_NE(readFile(dataFile("state.json")).find("\"tags\": true"), std::string::npos);

  // Same account again: no trust call; the zone comes from the cache now.
  ASSERT_EQ(signIn("PLAIN@example.com ", {"--tags", "--no-tags"}).code, 0);
  // Still 1 although the address was typed in capitals and with a trailing blank: both spellings
  // count as the same account.
  EXPECT_EQ(svc.count("/api/v1/access/device/trust"), 1u);
  EXPECT_EQ(svc.count("/zone"), 1u);
  // The run was given --tags and then --no-tags; the state file must end with false, replacing the
  // true of the first run.
  EXPECT_NE(readFile(dataFile("state.json")).find("\"tags\": false"), std::string::npos);

  // Another account on the same device is trusted in its turn.
  svc.addAccount({.email = "other@example.com", .password = "pw", .transferEnable = 1 << 30, .expiredAt = 4102444800});
  Outcome o = signIn("other@example.com");
  ASSERT_EQ(o.code, 0) << o.err;
  // 1 << 30 bytes divided by 1024 three times gives "1.0 GB", and 4102444800 is 2100-01-01 00:00
  // UTC. The match stops before the last digit of the day, so neither that digit nor what follows
  // it is pinned.
  EXPECT_NE(o.out.find("Traffic:   0 B used of 1.0 GB\nExpires:   2100-01-0"), std::string::npos) << o.out;
  EXPECT_EQ(svc.count("/api/v1/access/device/trust"), 2u);
}

// HTTPS comes from inside the program: a request maps no shared library
// beyond the C library (libcurl, OpenSSL and zlib are linked in).
TEST_F(LoginE2E, RequestsMapNoNetworkLibrary) {
  RunOpts traced = opts;
  // Makes the glibc loader report its library searches on standard error, which is where
  // loadedLibraries picks the names up.
  traced.env["LD_DEBUG"] = "libs";
  // Taken off the list of variables to unset, so that the value set just above has no order to
  // drop it standing against it. std::erase does nothing if the name is not listed.
  std::erase(traced.unset, "LD_DEBUG");
  traced.stdinData = "pw\n";
  Outcome login = run({"login", "--email", "plain@example.com", "--password-stdin"}, traced);
  ASSERT_EQ(login.code, 0) << login.err;
  auto libs = loadedLibraries(login.err);
  // Without this, a run in which the loader reported nothing would pass, as the loop below would
  // have no name to check.
  EXPECT_FALSE(libs.empty()) << login.err;
  for (const auto& l : libs) EXPECT_TRUE(l == "libc.so.6" || l == "libm.so.6") << "maps " << l;
}

// The pending login across invocations, step by step.
TEST_F(LoginE2E, PendingLoginStates) {
  // One invocation of login and what it must leave behind. The steps share the service and the
  // data directory, so each starts from the pending login, or the lack of one, that the step
  // before it left.
  struct Step {
    const char* name;
    std::vector<std::string> args;  // "{code}": the last code mailed to the account in use
    std::string in;
    int code;
    std::string out;  // exact standard output
    std::string err;  // exact standard error, zone notes left out
    bool pendingAfter;
    std::function<void()> before = nullptr;
  };
  const std::string mailArgs = "--email mail@example.com --password-stdin";
  // Order matters: moving or removing a step changes what later ones meet. Exit code 3 goes with a
  // pending login kept for a later --code. Exit code 1 does not settle it: a mistyped code keeps
  // the pending login, while a dead ticket or too many attempts ends it, hence the separate
  // pendingAfter.
  std::vector<Step> steps = {
      {"--code without a pending login", {"--code", "123456"}, "", 1, "",
       "error: no pending login (it was finished, discarded or expired); sign in again\n", false},
      {"--resend without a pending login", {"--resend"}, "", 1, "",
       "error: no pending email verification; sign in again\n", false},
      {"--cancel without a pending login", {"--cancel"}, "", 0, "Pending login discarded\n", "", false},
      {"e-mail challenge without a dialogue", {"--email", "mail@example.com", "--password-stdin"}, "pw\n", 3, "",
       kNewDevice, true},
      {"mistyped code keeps it", {"--code", "000000"}, "", 1, "", "error: [400] invalid verification code\n", true},
      {"spaces only", {"--code", "   "}, "", 1, "", "error: verification code is empty\n", true},
      {"resend", {"--resend"}, "", 0, "Verification code sent again to m***@example.com\n", "", true},
      {"--resend wins over --code", {"--code", "1", "--resend"}, "", 0,
       "Verification code sent again to m***@example.com\n", "", true},
      {"--cancel wins over --resend", {"--resend", "--cancel"}, "", 0, "Pending login discarded\n", "", false},
      {"challenge again", {"--email", "mail@example.com", "--password-stdin"}, "pw\n", 3, "", kNewDevice, true},
      {"a fresh sign-in discards it first", {"--email", "mail@example.com", "--password-stdin"}, "bad\n", 1, "",
       "error: login failed: [400] wrong email or password\n", false},
      {"challenge once more", {"--email", "mail@example.com", "--password-stdin"}, "pw\n", 3, "", kNewDevice, true},
      {"code from stdin signs in", {"--code-stdin"}, "{code}\n", 0,
       "Logged in as mail@example.com\nTraffic:   0 B used\nExpires:   never\n", "", false},
      {"two-step challenge", {"--email", "two@example.com", "--password-stdin"}, "pw\n", 3, "", kTwoStep, true},
      {"two-step codes cannot be resent", {"--resend"}, "", 1, "",
       "error: two-step verification codes come from your authenticator app and cannot be resent\n", true},
      {"accepted code, further challenge", {"--code", "123456"}, "", 3, "",
       "error: new device: a verification code was sent to t***@example.com (check the spam folder too); run "
       "`zol-cli login` in a terminal, or finish within 10 minutes with `zol-cli login --code <code>`\n",
       true},
      {"resend with a dead ticket", {"--resend"}, "", 1, "",
       "error: [400] ticket expired or invalid, please sign in again\n", false, [&] { svc.expireTickets(); }},
      {"two-step again", {"--email", "two@example.com", "--password-stdin"}, "pw\n", 3, "", kTwoStep, true,
       [&] { svc.setMaxAttempts(2); }},
      {"first wrong code", {"--code", "1"}, "", 1, "", "error: [400] invalid verification code\n", true},
      {"too many attempts ends it", {"--code", "2"}, "", 1, "",
       "error: [429] too many attempts, please sign in again\n", false},
  };
  // Must not start empty: the loop takes the first word it sees while account is empty, and the
  // first step would otherwise make "--code" the account.
  std::string account = "mail@example.com";
  for (auto& s : steps) {
    if (s.before) s.before();
    std::vector<std::string> args{"login"};
    for (auto& a : s.args) {
      if (a == "--email") account.clear();
      if (account.empty() && a != "--email") account = a;
      args.push_back(a);
    }
    // Filled in only now, because the code does not exist until an earlier step has made the
    // service mail it. The table entry itself is changed, which is why the loop takes it by
    // non-const reference.
    if (s.in == "{code}\n") s.in = svc.lastCode(account) + "\n";
    Outcome r = zol(args, s.in);
    EXPECT_EQ(r.code, s.code) << s.name << "\n" << r.err;
    EXPECT_EQ(r.out, s.out) << s.name;
    EXPECT_EQ(errLines(r), s.err) << s.name;
    EXPECT_EQ(pending(), s.pendingAfter) << s.name;
  }
  // Written by "code from stdin signs in"; the two-step logins after it, none of them finished,
  // must not have removed it.
  EXPECT_TRUE(has("credentials.enc"));
}

TEST_F(LoginE2E, JSONReplies) {
  // With exceptions turned off, output that is not JSON becomes a discarded value. The comparison
  // then fails under the name of its case, where a throw would end the whole test.
  auto exact = [](const Outcome& r) { return json::parse(r.out, nullptr, false); };
  // Exact text once: two-space indentation, declared order, one final newline.
  Outcome empty = zol({"login", "--json", "--code", "   "});
  // There is no pending login at this point, yet the reply is about the empty code and restart is
  // false: blanks are turned down before the pending login matters.
  EXPECT_EQ(empty.code, 1);
  EXPECT_EQ(empty.out, "{\n  \"ok\": false,\n  \"error\": \"verification code is empty\",\n  \"restart\": false\n}\n");
  EXPECT_EQ(empty.err, "");

  // The cases run in order on one data directory: "mistyped code", "resend" and "cancel" all act
  // on the pending login that "challenge" leaves.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string in;
    int code;
    json want;
    std::function<void()> before = nullptr;
  } cases[] = {
      {"no pending login: restart", {"--code", "1"}, "", 1,
       {{"ok", false}, {"error", "no pending login (it was finished, discarded or expired); sign in again"},
        {"restart", true}}},
      {"two-step not set up", {"--email", "setup@example.com", "--password-stdin"}, "pw\n", 1,
       {{"ok", false},
        {"error", "this account must finish setting up two-step verification on the website first"},
        {"restart", false},
        {"reason", "two_factor_setup"}}},
      {"server message alone", {"--email", "plain@example.com", "--password-stdin"}, "nope\n", 1,
       {{"ok", false}, {"error", "wrong email or password"}, {"restart", false}}},
      {"html error page keeps the full text", {"--email", "plain@example.com", "--password-stdin"}, "pw\n", 1,
       {{"ok", false},
        {"error", "login failed: [502] <html><body><h1>502 Bad Gateway</h1></body></html>"},
        {"restart", false}},
       [&] {
         // Used up by this case's one login call, so the sign-ins further down get the service's
         // own answers again.
         svc.addOverride({.path = "/api/v1/portal/auth/login", .times = 1, .status = 502,
                          .body = "<html><body><h1>502 Bad Gateway</h1></body></html>\n", .contentType = "text/html"});
       }},
      {"challenge", {"--email", "mail@example.com", "--password-stdin"}, "pw\n", 3,
       {{"ok", false}, {"need", "email"}, {"expires_in", 600}, {"masked_email", "m***@example.com"},
        {"resend_after", 60}}},
      {"mistyped code", {"--code", "000000"}, "", 1,
       {{"ok", false}, {"error", "invalid verification code"}, {"restart", false}}},
      {"resend", {"--resend"}, "", 0,
       {{"ok", true}, {"need", "email"}, {"expires_in", 600}, {"masked_email", "m***@example.com"},
        {"resend_after", 60}}},
      {"cancel", {"--cancel"}, "", 0, {{"ok", true}}},
      {"two-step challenge", {"--email", "two@example.com", "--password-stdin"}, "pw\n", 3,
       {{"ok", false}, {"need", "two_factor"}, {"expires_in", 300}}},
      {"signed in", {"--email", "plain@example.com", "--password-stdin"}, "pw\n", 0,
       {{"ok", true}, {"email", "plain@example.com"}}},
  };
  for (auto& c : cases) {
    if (c.before) c.before();
    std::vector<std::string> args{"login", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = zol(args, c.in);
    EXPECT_EQ(r.code, c.code) << c.name << "\n" << r.err;
    // In the "challenge" case a reply of 599 is set to the wanted 600 and compares equal, while
    // 598 is left as it is and fails. The is_object test comes first because a discarded value has
    // no members to read.
    json got = exact(r);
    // expires_in may have ticked by a second between the service and the check.
    if (got.is_object() && got.contains("expires_in") && c.want.contains("expires_in") &&
        got["expires_in"].get<int>() >= c.want["expires_in"].get<int>() - 1)
      got["expires_in"] = c.want["expires_in"];
    // Compares parsed values, so member order and spacing play no part here, but a missing or an
    // extra member fails.
    EXPECT_EQ(got, c.want) << c.name << "\n" << r.out;
    EXPECT_EQ(errLines(r), "") << c.name;
  }
}

// Goes through every answer the e-mail prompt takes in one process: resend, empty, wrong code,
// right code. Each line is sent only after the prompt it answers has shown up.
TEST_F(LoginE2E, TerminalDialogueWithAnEmailedCode) {
  Pty t({"login"}, opts);
  ASSERT_TRUE(t.expect("Email: ")) << t.transcript();
  t.send("mail@example.com");
  ASSERT_TRUE(t.expect("Password: ")) << t.transcript();
  // Seeing the prompt does not prove that echo is off yet. A password sent too early could be
  // echoed by the terminal and fail the transcript check at the end.
  ASSERT_TRUE(t.waitEchoOff());
  t.send("pw");
  ASSERT_TRUE(t.expect("New device: a verification code was sent to m***@example.com (check the spam folder if it "
                       "is not in the inbox)"))
      << t.transcript();
  ASSERT_TRUE(t.expect("Code (r = resend): "));
  // The prompt offers a small r; the capital must work as well.
  t.send("R");
  ASSERT_TRUE(t.expect("Code sent again (you can resend after 60 seconds)")) << t.transcript();
  ASSERT_TRUE(t.expect("Code (r = resend): "));
  t.send("");  // an empty answer shows the note again
  ASSERT_TRUE(t.expect("New device: a verification code was sent to"));
  ASSERT_TRUE(t.expect("Code (r = resend): "));
  t.send("000000");
  ASSERT_TRUE(t.expect("warning: [400] invalid verification code")) << t.transcript();
  ASSERT_TRUE(t.expect("Code (r = resend): "));
  // Asked for after the resend, so this is the code of the latest mail.
  t.send(svc.lastCode("mail@example.com"));
  ASSERT_TRUE(t.expect("Logged in as mail@example.com")) << t.transcript();
  EXPECT_EQ(t.wait(), 0) << t.transcript();
  // One mail for the challenge and one for the resend; neither the empty answer nor the wrong code
  // may cause another.
  EXPECT_EQ(svc.mails().size(), 2u);
  // The password was read without echo; the dialogue never leaves a pending login.
  EXPECT_EQ(t.transcript().find("pw\r\n"), std::string::npos) << t.transcript();
  EXPECT_FALSE(pending());
  EXPECT_TRUE(has("credentials.enc"));
}

TEST_F(LoginE2E, TerminalDialogueTwoStepEndsOnTooManyAttempts) {
  // With two attempts allowed, the "r" below uses up the first and "999999" the second, which
  // brings the 429. Were "r" taken as a resend, "999999" would be only the first wrong code and
  // the dialogue would go on.
  svc.setMaxAttempts(2);
  Pty t({"login", "--email", "two@example.com"}, opts);
  ASSERT_TRUE(t.expect("Password: ")) << t.transcript();
  ASSERT_TRUE(t.waitEchoOff());
  t.send("pw");
  ASSERT_TRUE(t.expect("Two-step verification: enter the 6-digit code from your authenticator app, or one of your "
                       "recovery codes"))
      << t.transcript();
  ASSERT_TRUE(t.expect("Code: "));
  t.send("r");  // not a resend here: sent as a code
  ASSERT_TRUE(t.expect("warning: [400] invalid verification code")) << t.transcript();
  ASSERT_TRUE(t.expect("Code: "));
  t.send("999999");
  ASSERT_TRUE(t.expect("error: login failed: [429] too many attempts, please sign in again")) << t.transcript();
  EXPECT_EQ(t.wait(), 1);
  // This account would also need an e-mail code, but only once a two-step code is accepted, and
  // none was.
  EXPECT_EQ(svc.mails().size(), 0u);
  EXPECT_FALSE(pending());
  EXPECT_FALSE(has("credentials.enc"));
}

// A terminal alone does not bring up the code prompt: with --json the password is still asked for,
// but the challenge is printed as JSON and the process ends with 3.
TEST_F(LoginE2E, JSONOnATerminalNeverOpensTheDialogue) {
  Pty t({"login", "--json", "--email", "mail@example.com"}, opts);
  ASSERT_TRUE(t.expect("Password: ")) << t.transcript();
  ASSERT_TRUE(t.waitEchoOff());
  t.send("pw");
  ASSERT_TRUE(t.expect("\"need\": \"email\"")) << t.transcript();
  EXPECT_EQ(t.wait(), 3);
  // The search is case-sensitive, so it finds the "Code" of either prompt.
  EXPECT_EQ(t.transcript().find("Code"), std::string::npos) << t.transcript();
  // Unlike the dialogue, which leaves nothing pending, this run must keep the login for a later
  // --code.
  EXPECT_TRUE(pending());
}

// A short password or code that the service repeats in its message is hidden
// where it stands as a word; the same digits inside other numbers are not.
TEST_F(LoginE2E, ShortPasswordAndCodeEchoedByTheServiceAreHidden) {
  // The password is chosen to be the first word of the service's own "wrong email or password", so
  // that word must come back as [redacted].
  Outcome wrong = signIn("plain@example.com", {}, "wrong");
  EXPECT_EQ(wrong.code, 1);
  EXPECT_EQ(errLines(wrong), "error: login failed: [400] [redacted] email or password\n");

  // Leaves the pending login that the --code call below needs in order to reach the service at
  // all.
  ASSERT_EQ(signIn("mail@example.com").code, 3);
  // The text holds the code once as a word, once as the start of 1234567, and cut short in the
  // port 12345; only the first may be hidden. The raw string needs its x delimiter because the
  // body itself contains )" after the port.
  svc.addOverride({.path = "/api/v1/portal/auth/deviceVerify", .times = 1, .status = 400,
                   .body = R"x({"message":"code 123456 is invalid (1234567 tries from 127.0.0.1:12345)"})x"});
  Outcome code = zol({"login", "--code", "123456"});
  EXPECT_EQ(code.code, 1);
  EXPECT_EQ(errLines(code), "error: [400] code [redacted] is invalid (1234567 tries from 127.0.0.1:12345)\n");
}

// After a whole sign-in with a token, a ticket and a subscription URL, none
// of them shows anywhere: not on the terminal, not in a plain file.
TEST_F(LoginE2E, SecretsNeverShow) {
  const std::string token = "tok-SECRET-4f1d2c9a";
  const std::string ticket = "tkx-0123456789abcdef";
  const std::string subPath = "subpath-secret-99";
  const std::string subToken = "subtoken-secret-42";
  // The path and the token of this URL are also searched for on their own, so showing just a part
  // of it fails too.
  const std::string subURL = svc.base() + "/sub/" + subPath + "?token=" + subToken;
  svc.addAccount({.email = "sec@example.com", .password = "pw", .token = token, .subscribeURL = subURL});
  // Serves the first sign-in only. The later ones get the account's own reply, which has no
  // challenge, and so go straight on to the subscription call.
  svc.addOverride({.path = "/api/v1/portal/auth/login", .times = 1,
                   .body = R"({"data":{"device_verify":"email","ticket":")" + ticket +
                           R"(","email":"s***@example.com"}})"});
  // This override and the next share a path and are used in the order they were added: the first
  // --code is refused with the ticket in the message, the second gets the token.
  svc.addOverride({.path = "/api/v1/portal/auth/deviceVerify", .times = 1, .status = 400,
                   .body = R"({"message":"code rejected for )" + ticket + R"("})"});
  svc.addOverride({.path = "/api/v1/portal/auth/deviceVerify", .times = 1,
                   .body = R"({"data":{"auth_data":")" + token + R"("}})"});

  // Every outcome is kept, so that the search for secrets covers all the runs, successful or not.
  std::vector<Outcome> runs;
  runs.push_back(signIn("sec@example.com"));
  runs.push_back(zol({"login", "--code", "111111"}));
  runs.push_back(zol({"login", "--json", "--code", "222222"}));
  // Signed in. The next sign-in fails to fetch the subscription with a server
  // message that repeats every secret, in text and JSON form.
  std::string echo = "token " + token + " url " + subURL + " path " + subPath;
  // Has no times limit, because both the text and the JSON sign-in must meet it; clearOverrides
  // takes it away afterwards.
  svc.addOverride({.path = "/api/v1/access/getSubscribe", .status = 500, .body = json{{"message", echo}}.dump()});
  runs.push_back(signIn("sec@example.com"));
  runs.push_back(signIn("sec@example.com", {"--json"}));
  svc.clearOverrides();
  runs.push_back(zol({"login", "--cancel"}));

  EXPECT_EQ(runs[0].code, 3);
  EXPECT_EQ(runs[1].code, 1);
  EXPECT_EQ(runs[1].err, "error: [400] code rejected for [redacted]\n");
  EXPECT_EQ(runs[2].code, 0) << runs[2].err;
  EXPECT_EQ(runs[3].code, 1);
  // The URL turns into a single mark although it contains the path, and the path standing alone
  // gets a mark of its own.
  EXPECT_EQ(errLines(runs[3]),
            "error: fetch subscription failed: [500] token [redacted] url [redacted] path [redacted]\n");
  EXPECT_EQ(runs[4].code, 1);
  // Saved by the second --code run; the two failed sign-ins and the --cancel after it must leave
  // it in place.
  EXPECT_TRUE(has("credentials.enc"));

  const std::vector<std::string> secrets{token, ticket, subURL, subPath, subToken};
  for (size_t i = 0; i < runs.size(); i++) {
    for (const auto& s : secrets) {
      EXPECT_EQ(runs[i].out.find(s), std::string::npos) << "run " << i << " stdout shows " << s;
      EXPECT_EQ(runs[i].err.find(s), std::string::npos) << "run " << i << " stderr shows " << s;
    }
  }
  int plain = 0;
  for (const auto& e : std::filesystem::directory_iterator(data())) {
    std::string name = e.path().filename().string();
    // Encrypted files are left out of the plain-text search. The length test must come first: for
    // a name under four characters size() - 4 would wrap around and substr would throw.
    if (name.size() > 4 && name.substr(name.size() - 4) == ".enc") continue;
    plain++;
    std::string content = readFile(e.path().string());
    for (const auto& s : secrets) EXPECT_EQ(content.find(s), std::string::npos) << name << " holds " << s;
  }
  EXPECT_GE(plain, 2);  // the zone cache and the state at least
}

TEST_F(LoginE2E, ZoneCache) {
  // Two names for one server, so a sign-in works through either, and the Host header shows which
  // one the program chose.
  const std::string here = "127.0.0.1:" + std::to_string(svc.port());
  const std::string there = "localhost:" + std::to_string(svc.port());  // the same service by another name
  struct Case {
    const char* name;
    // Subtracted from the current time to give "at": 3600 is an hour old and still used without a
    // probe, 25 * 3600 is too old, and -3600 lies an hour ahead and is not trusted either.
    int64_t age;       // seconds; INT64_MIN: no cache file
    bool probeFails;
    // Also decides the probe count: an empty note means that /zone must not be called, any other
    // text that it is called exactly once.
    std::string note;  // the zone note, "" for none
    std::string host;  // where the sign-in call went
  } cases[] = {
      {"fresh", 3600, false, "", there},
      {"stale, probe fails", 25 * 3600, true, "api: zone probe failed (HTTP 503), using " + there + "\n", there},
      {"in the future", -3600, false, "api: zone probe: zone=test api=" + here + "\n", here},
      {"stale, probe works", 25 * 3600, false, "api: zone probe: zone=test api=" + here + "\n", here},
      {"none, probe fails", INT64_MIN, true, "api: zone probe failed (HTTP 503), using " + here + "\n", here},
  };
  for (const auto& c : cases) {
    // Otherwise the 503 set for one case would still answer the probe of the next, and the
    // requests counted below would add up across cases.
    svc.clearOverrides();
    svc.clearRequests();
    std::filesystem::create_directories(data());
    // A successful probe writes this file, so without the removal the "none" case would find the
    // cache of the case before it.
    std::filesystem::remove(dataFile("api_zone.json"));
    // The marker must be caught here also because unixNow() - INT64_MIN would overflow.
    if (c.age != INT64_MIN)
      writeFile(dataFile("api_zone.json"), json{{"host", there}, {"at", unixNow() - c.age}}.dump());
    if (c.probeFails) svc.addOverride({.path = "/zone", .status = 503});
    // Not a word of the service's answer: the password typed is hidden wherever it stands as one.
    Outcome r = signIn("plain@example.com", {}, "bad");
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_EQ(r.err, c.note + "error: login failed: [400] wrong email or password\n") << c.name;
    auto reqs = svc.requests();
    ASSERT_FALSE(reqs.empty()) << c.name;
    // The password is refused, so nothing follows the login call and the last request is the one
    // whose host matters.
    EXPECT_EQ(reqs.back().headers["host"], c.host) << c.name;
    EXPECT_EQ(svc.count("/zone"), c.note.empty() ? 0u : 1u) << c.name;
    // Only a probe that worked has a new host to save. The five seconds allowed on "at" cover the
    // time between the program's write and this check.
    if (!c.probeFails && !c.note.empty()) {
      json saved = json::parse(readFile(dataFile("api_zone.json")));
      EXPECT_EQ(saved["host"], here) << c.name;
      EXPECT_LE(std::abs(saved["at"].get<int64_t>() - unixNow()), 5) << c.name;
    }
  }
}

TEST_F(LoginE2E, UnreachableZoneFallsBackOnce) {
  standin::Gate gate;  // resets every connection
  // The probe itself succeeds, but the host it names resets every connection, so the failure shows
  // up only in the sign-in call.
  svc.setZone("eu-1", gate.base());
  Outcome r = signIn("plain@example.com");
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string g = "127.0.0.1:" + std::to_string(gate.port());
  const std::string here = "127.0.0.1:" + std::to_string(svc.port());
  EXPECT_EQ(r.err, "api: zone probe: zone=eu-1 api=" + g + "\napi: " + g +
                       " unreachable (2 connection failures), falling back to " + here + "\n");
  // Exactly the two failures named in the note: after falling back, the rest of the sign-in must
  // not try the dead host again.
  EXPECT_EQ(gate.accepted(), 2);
  // A cached entry for the unreachable host would send the next run straight back to it.
  EXPECT_FALSE(has("api_zone.json"));
  // The next invocation probes again.
  svc.setZone("test", "");
  ASSERT_EQ(signIn("plain@example.com").code, 0);
  // One probe for each of the two runs, which shows that the second did not work from a cache.
  EXPECT_EQ(svc.count("/zone"), 2u);
}

// Each case must end with exit code 1, one expected error line and no saved credentials. The
// oversized reply is 17u << 20 bytes, 17 MiB, just above the 16 MiB that the message names.
TEST_F(LoginE2E, BadInputFailsCleanly) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    Override reply;
    std::string wantErr;  // the "error:" line, or its start when it ends with "..."
  } cases[] = {
      {"base that does not parse", {{"ZOL_API_BASE", "https://bad host:x"}}, {},
       "error: login failed: invalid api base url\n"},
      {"refused default base", {{"ZOL_API_BASE", "https://127.0.0.1:" + std::to_string(standin::refusedPort())}}, {},
       "error: login failed: network error: ..."},
      {"subscription reply not JSON", {},
       {.path = "/api/v1/access/getSubscribe", .body = "<html>oops</html>", .contentType = "text/html"},
       "error: fetch subscription failed: [200] server returned non-JSON response: <html>oops</html>\n"},
      {"login reply with the wrong member types", {},
       {.path = "/api/v1/portal/auth/login", .body = R"({"data":{"auth_data":null,"two_factor":1,"ticket":{}}})"},
       "error: login failed: no auth token in login response\n"},
      {"login reply over 16 MiB", {}, {.path = "/api/v1/portal/auth/login", .bodyBytes = 17u << 20},
       "error: login failed: service reply larger than 16 MiB\n"},
      {"connection reset", {}, {.path = "/api/v1/portal/auth/login", .reset = true},
       "error: login failed: network error: ..."},
  };
  for (const auto& c : cases) {
    svc.clearOverrides();
    // The cases that change only the environment leave reply at its default; the empty path marks
    // that there is nothing to override.
    if (!c.reply.path.empty()) svc.addOverride(c.reply);
    // A fresh copy for each case, so that a ZOL_API_BASE set for one does not carry over to the
    // next.
    RunOpts o = opts;
    for (const auto& [k, v] : c.env) o.env[k] = v;
    o.stdinData = "pw\n";
    Outcome r = run({"login", "--email", "plain@example.com", "--password-stdin"}, o);
    EXPECT_EQ(r.code, 1) << c.name << "\n" << r.err;
    // Zone notes may come before the error line. For "api: ...\nerror: x\n" the search finds the
    // newline, and one past it starts "error: x\n". With no note there is no newline ahead of
    // "error: ", and the whole text is taken.
    size_t at = r.err.rfind("\nerror: ");
    std::string last = r.err.substr(at == std::string::npos ? 0 : at + 1);
    // Network error details vary, so a "..." ending asks only for the text before it: the three
    // dots are cut off, and rfind with position 0 matches at the start of the line or not at all.
    if (c.wantErr.size() > 3 && c.wantErr.substr(c.wantErr.size() - 3) == "...")
      EXPECT_EQ(last.rfind(c.wantErr.substr(0, c.wantErr.size() - 3), 0), 0u) << c.name << "\n" << last;
    else
      EXPECT_EQ(last, c.wantErr) << c.name;
    // Holds for the bad subscription reply as well, where the password was already accepted:
    // credentials are not saved until the subscription has been fetched.
    EXPECT_FALSE(has("credentials.enc")) << c.name;
  }
}

}  // namespace
}  // namespace zol::e2e
