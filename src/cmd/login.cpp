// login: sign in, answer the verification challenge (in a terminal dialogue or
// across invocations with exit code 3 and a pending login), then save the
// credentials, fetch the subscription, trust the device and show the plan.
#include <unistd.h>

#include <chrono>
#include <ctime>

#include "base/strings.h"
#include "brand/brand.h"
#include "cmd/commands.h"
#include "cmd/info.h"
#include "console.h"
#include "scrub/scrub.h"

namespace zol::cmd {
namespace {

using namespace std::chrono_literals;

// Each call of deadline(kSignInDeadline) starts a new 60 seconds, so the time a user spends at a
// prompt does not count against the next request. finish() makes one context and shares it between
// its two requests.
constexpr auto kSignInDeadline = 60s;

// Wall-clock time, not a steady clock: the expiry and resend times built from it are stored with
// the pending login and compared again by a later process.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Context deadline(std::chrono::seconds d) { return Context::Background().WithTimeout(d); }

// Without a masked address the messages read "sent to your account email" instead of ending in a
// gap.
std::string maskedOr(const std::string& masked) { return masked.empty() ? "your account email" : masked; }

std::string localDate(int64_t unix) {
  time_t t = time_t(unix);
  tm local{};
  // localtime_r returns null when the year does not fit into tm; the raw number is printed then.
  if (!::localtime_r(&t, &local)) return std::to_string(unix);
  // tm counts years from 1900 and months from 0, so 2025-03-09 is held as 125, 2 and 9.
  return sprintf("%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

// One run of the login command: its flags and the steps of the flow.
struct Login {
  App& app;
  // Besides the output format this decides the flow: with it fresh() stores the challenge and
  // stops instead of opening the dialogue.
  bool json = false;
  // The password then comes from stdin, so the dialogue is not started on the same input; a
  // challenge goes to needCode().
  bool passwordStdin = false;

  // Success output: the object under --json, else one line of information.
  Result<void> reply(const ojson& obj, const std::string& text) {
    if (json) return printJSON(obj);
    infof("%s", text);
    return {};
  }

  // Failure output. restart tells a calling program that the pending login
  // is gone and the sign-in must start again with e-mail and password.
  Result<void> failure(const Error& err, bool restart) {
    if (!json) return fail(err);
    std::string text = err.message();
    // Stays unset for errors without a message of their own from the service, such as a failed
    // read; the full error text is printed then.
    std::optional<std::string> server;
    // Tested before the API error, so a required two-factor setup gives its fixed message, without
    // the prefixes wrapped around it.
    if (is(err, api::ErrTwoFactorSetup)) {
      server = api::ErrTwoFactorSetup.message();
    } else if (const api::APIError* e = api::AsAPIError(err); e && e->Status >= 400) {
      server = e->Message;
    }
    if (server) {
      std::string_view t = trimSpace(*server);
      // A blank message says nothing and one that starts with '<' is taken for a markup page; in
      // both cases text keeps the whole error. The trimmed view serves this test alone, the
      // message itself is passed on untrimmed.
      if (!t.empty() && t[0] != '<') text = *server;
    }
    ojson out = ojson::object();
    out["ok"] = false;
    out["error"] = scrub::Text(text);
    out["restart"] = restart;
    if (is(err, api::ErrTwoFactorSetup)) out["reason"] = "two_factor_setup";
    (void)printJSON(out);
    // The JSON object is the report, so the returned error carries just exit code 1 and no second
    // message.
    return fail(silentExit(1));
  }
  template <class... A>
  Result<void> failuref(bool restart, std::string_view fmt, const A&... a) {
    // A cause passed with %w stays in the chain, which lets failure() still recognise the setup
    // error or the API error behind "login failed: ...".
    return failure(errorf(fmt, a...), restart);
  }

  api::Device device() {
    auto info = app.st->LoadDevice();
    // An unreadable device id does not stop the sign-in: it is warned about and an empty id is
    // used.
    if (!info) warnf("device id: %v", info.error());
    return api::ThisDevice(info ? info->ID : "");
  }

  Result<void> cancel() {
    // There is no check for a pending login first, so cancelling when none exists answers ok as
    // well.
    app.st->ClearPendingLogin();
    ojson out = ojson::object();
    out["ok"] = true;
    return reply(out, "Pending login discarded");
  }

  Result<void> resend() {
    auto p = app.st->LoadPendingLogin();
    if (!p) return failuref(true, "no pending email verification; sign in again");
    // restart is false because the pending login stays usable: a code from the app can still
    // finish it with --code.
    if (p->Kind != "email")
      return failuref(false, "two-step verification codes come from your authenticator app and cannot be resent");
    // Registered before the request, so that error text printed later can be scrubbed of the
    // ticket.
    scrub::Register(p->Ticket);
    auto after = app.api->ResendLoginCode(deadline(kSignInDeadline), api::Challenge{p->Kind, p->Ticket, "", 0, 0});
    if (!after) {
      // A dead ticket can never be completed, so the pending login is cleared and restart is true.
      // After other errors it stays stored and the command can be repeated.
      bool dead = api::TicketDead(after.error());
      if (dead) app.st->ClearPendingLogin();
      return failure(after.error(), dead);
    }
    // The reply is a wait in seconds and is stored as a point in time: at 1000 with a wait of 60
    // it becomes 1060, which pendingJSON() turns back into the time left.
    p->ResendAt = unixNow() + *after;
    // The code has been sent by now, so a failed save is just a warning; what is lost is the new
    // resend time.
    if (auto r = app.st->SavePendingLogin(*p); !r) warnf("save pending login: %v", r.error());
    return reply(pendingJSON(*p, true), sprintf("Verification code sent again to %s", maskedOr(p->MaskedEmail)));
  }

  Result<void> finishPending(const std::string& code) {
    auto p = app.st->LoadPendingLogin();
    if (!p) return failuref(true, "no pending login (it was finished, discarded or expired); sign in again");
    api::Challenge ch{p->Kind, p->Ticket, p->MaskedEmail, 0, 0};
    scrub::Register(ch.Ticket);
    auto r = app.api->VerifyLogin(deadline(kSignInDeadline), ch, code, device());
    if (!r) {
      // Errors that end the challenge clear the store and ask for a restart. Any other error
      // leaves the pending login in place for another try with --code.
      bool ends = is(r.error(), api::ErrTwoFactorSetup) || api::EndsChallenge(r.error());
      if (ends) app.st->ClearPendingLogin();
      return failure(r.error(), ends);
    }
    if (!r->Auth.empty()) {
      // The sign-in is complete, so the challenge is dropped before finish() runs. That is why
      // finish() gets fromPending = true: if it fails, there is nothing left to resume and it
      // reports restart.
      app.st->ClearPendingLogin();
      return finish(p->Email, r->Auth, true);
    }
    // No error and an empty Auth mean a further challenge. needCode() stores it as the new pending
    // login and stops again with exit code 3.
    return needCode(p->Email, *r->Next);
  }

  // Saves the pending login and stops with exit code 3.
  Result<void> needCode(const std::string& email, const api::Challenge& ch) {
    const int64_t now = unixNow();
    // The relative times become absolute: at 1000, with ExpiresIn 600 and ResendAfter 60, the
    // stored values are 1600 and 1060. A ResendAfter of 0 stays 0, which means no wait.
    store::PendingLogin p{email, ch.Kind, ch.Ticket, ch.MaskedEmail, now + ch.ExpiresIn,
                          ch.ResendAfter > 0 ? now + ch.ResendAfter : 0};
    // A failure here is an error, unlike in resend(): without the stored ticket a later --code
    // would have nothing to finish.
    if (auto r = app.st->SavePendingLogin(p); !r) return failuref(false, "save pending login: %w", r.error());
    if (json) {
      (void)printJSON(pendingJSON(p, false));  // the exit code 3 says the rest
      return fail(silentExit(3));
    }
    std::string cli(brand::CLIName);
    std::string msg =
        ch.Kind == "two_factor"
            ? sprintf("two-step verification required: run `%s login` in a terminal, or finish within 5 minutes "
                      "with `%s login --code <6-digit code or recovery code>`",
                      cli, cli)
            : sprintf("new device: a verification code was sent to %s (check the spam folder too); run `%s login` "
                      "in a terminal, or finish within 10 minutes with `%s login --code <code>`",
                      maskedOr(ch.MaskedEmail), cli, cli);
    // The NeedCode payload lets the caller tell this stop from an ordinary failure.
    return fail(Error::WithPayload(msg, NeedCode{}));
  }

  // The terminal dialogue: until the service answers with a sign-in or ends it.
  Result<std::string> promptChallenge(api::Challenge ch, const api::Device& d) {
    while (true) {
      // Worked out anew in each round, because the next challenge may be of another kind. Any kind
      // but "two_factor" is handled as a mailed code.
      bool email = ch.Kind != "two_factor";
      if (email) {
        notef("New device: a verification code was sent to %s (check the spam folder if it is not in the inbox)",
              maskedOr(ch.MaskedEmail));
      } else {
        notef("Two-step verification: enter the 6-digit code from your authenticator app, or one of your recovery "
              "codes");
      }
      auto line = promptLine(email ? "Code (r = resend): " : "Code: ");
      // A failed read must leave the loop; asking again could repeat without end.
      if (!line) return fail(line.error());
      std::string answer(trimSpace(*line));
      if (answer.empty()) continue;
      // The resend words count for mailed codes alone; in two-step verification "r" is sent on as
      // an answer.
      if (email && (equalFoldASCII(answer, "r") || equalFoldASCII(answer, "resend"))) {
        auto after = app.api->ResendLoginCode(deadline(kSignInDeadline), ch);
        if (!after) {
          // With a dead ticket no further code can succeed, so the dialogue ends. Other resend
          // errors are shown and the prompt returns, since an earlier code may still work.
          if (api::TicketDead(after.error())) return failf("login failed: %w", after.error());
          warnf("resend failed: %v", after.error());
        } else {
          notef("Code sent again (you can resend after %d seconds)", *after);
        }
        continue;
      }
      auto r = app.api->VerifyLogin(deadline(kSignInDeadline), ch, answer, d);
      if (!r) {
        // These errors end the challenge; after others the same ticket is used for the next
        // answer.
        if (is(r.error(), api::ErrTwoFactorSetup) || api::EndsChallenge(r.error()))
          return failf("login failed: %w", r.error());
        warnf("%v", r.error());
        continue;
      }
      if (!r->Auth.empty()) return r->Auth;
      // The next round must use the new challenge's kind and ticket, not those just answered.
      ch = *r->Next;
    }
  }

  Result<void> fresh(const std::string& emailFlag) {
    std::string email(trimSpace(emailFlag));
    std::string password;
    if (passwordStdin) {
      if (email.empty()) return failuref(false, "--password-stdin requires --email");
      auto pw = readLine();
      if (!pw) return failuref(false, "read password from stdin: %w", pw.error());
      // Taken as read, unlike the trimmed e-mail, since blanks can be part of a password.
      password = *pw;
    } else {
      if (email.empty()) {
        auto e = promptLine("Email: ");
        if (!e) return fail(e.error());
        email = std::string(trimSpace(*e));
      }
      auto pw = readPassword("Password: ");
      if (!pw) return fail(pw.error());
      password = *pw;
    }
    if (email.empty() || password.empty()) return failuref(false, "email and password are required");
    // Dropped once the input is complete, so leaving a prompt early keeps an older pending login,
    // while a new attempt replaces it.
    app.st->ClearPendingLogin();
    // Loaded once, so that Login and the dialogue's VerifyLogin present the same device.
    api::Device d = device();
    auto r = app.api->Login(deadline(kSignInDeadline), email, password, d);
    if (!r) return failuref(false, "login failed: %w", r.error());
    if (!r->Auth.empty()) return finish(email, r->Auth, false);
    // The dialogue needs a terminal on stdin (descriptor 0). In scripts, pipes and JSON mode the
    // challenge is stored for a later --code call.
    if (passwordStdin || json || !::isatty(0)) return needCode(email, *r->Next);
    auto auth = promptChallenge(*r->Next, d);
    if (!auth) return fail(auth.error());
    return finish(email, *auth, false);
  }

  // Everything after a successful sign-in.
  Result<void> finish(const std::string& email, const std::string& auth, bool fromPending) {
    Context ctx = deadline(kSignInDeadline);
    auto info = app.api->GetSubscribe(ctx, auth);
    if (!info) return failuref(fromPending, "fetch subscription failed: %w", info.error());
    // The credentials include the subscription URL, so they are saved after the fetch; if the
    // fetch fails, nothing is stored.
    if (auto r = app.st->SaveCredentials({email, auth, info->URL}); !r) return failure(r.error(), fromPending);
    // Best effort: the next start opens the gate again.
    (void)app.api->OpenSubscribe(ctx, auth);
    app.Run().TrustDeviceOnce(auth, email);
    store::State s = app.st->LoadState();
    runtime::ApplyTagFlags(s, app.g.tags, app.g.noTags);
    app.Run().SaveStateOrWarn(s);
    app.Show();
    if (json) {
      ojson out = ojson::object();
      out["ok"] = true;
      out["email"] = email;
      return printJSON(out);
    }
    infof("Logged in as %s", email);
    printPlan(*info);
    return {};
  }

  static void printPlan(const api::SubscribeInfo& info) {
    // Without a positive quota there is no total to show, so the used amount stands alone.
    if (info.TransferEnable > 0)
      infof("Traffic:   %s used of %s", humanBytes(info.Used()), humanBytes(info.TransferEnable));
    else
      infof("Traffic:   %s used", humanBytes(info.Used()));
    if (info.ExpiredAt > 0)
      infof("Expires:   %s", localDate(info.ExpiredAt));
    else
      infof("Expires:   never");
  }
};

// The order of the tests decides when flags are combined: --cancel goes before --resend, and both
// before a code. With none of them a new sign-in starts.
Result<void> login(App& app, Args& a) {
  Login l{app, app.g.json, a.on("password-stdin")};
  if (a.on("cancel")) return l.cancel();
  if (a.on("resend")) return l.resend();
  if (!a.str("code").empty() || a.on("code-stdin")) {
    std::string c(trimSpace(a.str("code")));
    // When both are given, the line from stdin replaces the value of --code.
    if (a.on("code-stdin")) {
      auto line = readLine();
      if (!line) return l.failuref(false, "read code from stdin: %w", line.error());
      c = std::string(trimSpace(*line));
    }
    if (c.empty()) return l.failuref(false, "verification code is empty");
    return l.finishPending(c);
  }
  return l.fresh(a.str("email"));
}

}  // namespace

Command LoginCommand() {
  return {
      .word = "login",
      .usage = {{{"[--email E] [--password-stdin]"},
                 {"Sign in, fetch subscription URL, open the gate",
                  "(asks for the 2FA / new-device email code in a terminal)"}},
                {{"--code C | --code-stdin | --resend | --cancel"},
                 {"Finish / resend / discard a login that stopped at the",
                  "verification code (non-interactive, exit code 3)"}}},
      .flags = {{"email", FlagKind::String, "account email (prompted if omitted)"},
                {"password-stdin", FlagKind::Bool, "read the password from the first line of stdin"},
                {"code", FlagKind::String,
                 "finish a pending login with this verification code (2FA code, recovery code or email code)"},
                {"code-stdin", FlagKind::Bool,
                 "read the verification code of a pending login from the first line of stdin"},
                {"resend", FlagKind::Bool, "send the email verification code of a pending login again"},
                {"cancel", FlagKind::Bool, "discard a pending login"}},
      .run = login,
  };
}

// Turns the stored points in time into seconds left, never below zero: with ExpiresAt 1600 the
// result is 60 at 1540 and 0 at 1700. ok is false when a login stops for a code and true after a
// resend.
ojson pendingJSON(const store::PendingLogin& p, bool ok) {
  const int64_t now = unixNow();
  ojson out = ojson::object();
  out["ok"] = ok;
  out["need"] = p.Kind;
  out["expires_in"] = std::max<int64_t>(0, p.ExpiresAt - now);
  if (!p.MaskedEmail.empty()) out["masked_email"] = p.MaskedEmail;
  // Given for mailed codes alone, as others cannot be resent; 0 means a resend need not wait.
  if (p.Kind == "email") out["resend_after"] = p.ResendAt > 0 ? std::max<int64_t>(0, p.ResendAt - now) : 0;
  return out;
}

}  // namespace zol::cmd
