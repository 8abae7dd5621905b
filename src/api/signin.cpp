// Sign-in: e-mail and password, the verification challenges, trusting a device.
#include "api/internal.h"
#include "base/json.h"
#include "base/strings.h"
#include "scrub/scrub.h"

namespace zol::api {

// loginResult returns this when two_factor is "setup"; there is then no challenge to answer.
const zol::Error ErrTwoFactorSetup =
    zol::Error::Sentinel("this account must finish setting up two-step verification on the website first");

namespace {

// The four fields go in together or, without an ID, not at all.
void addDevice(ojson& body, const Device& d) {
  if (d.ID.empty()) return;
  body["device_id"] = d.ID;
  body["device_name"] = d.Name;
  body["platform"] = d.Platform;
  body["app_version"] = AppVersion();
}

Result<std::string> encode(const ojson& body, const char* what) {
  auto text = writeJSON(body, -1);
  if (!text) return fail(apiError(0, zol::sprintf("encode %s request: %s", what, text.error().message())));
  return *text;
}

bool statusMessageHas(const zol::Error& err, std::initializer_list<std::string_view> words, bool orTooMany) {
  const APIError* e = AsAPIError(err);
  // Errors made on this side carry status 0 and must not match. "ticket in login response is not a
  // string" contains the word "ticket" but is no verdict from the service on the ticket.
  if (!e || e->Status == 0) return false;
  if (orTooMany && e->Status == 429) return true;
  // Only ASCII letters are folded, so the words passed in must be lower case already.
  std::string m = toLowerASCII(e->Message);
  for (auto w : words)
    if (m.find(w) != std::string::npos) return true;
  return false;
}

}  // namespace

// A member that becomes a credential must be text: absent and null read as
// missing; a number, boolean, list or object is the service's error.
bool textOrMissing(const Value& v) {
  // Without this check str would turn a number or a list into text, and that text would be used as
  // a token.
  return v.kind() == Value::Absent || v.kind() == Value::Null || v.kind() == Value::String;
}

// The order decides the outcome: a token beats any challenge, "setup" is an error, and the
// two-factor challenge goes before the e-mail one. A challenge without a ticket falls through to
// the final error.
Result<SignIn> loginResult(const Value& reply) {
  const Value& d = dataOf(reply);
  if (!textOrMissing(d["auth_data"])) return fail(apiError(0, "auth_data in login response is not a string"));
  if (std::string auth = pick(reply, {"auth_data"}); !auth.empty()) {
    // Registered before it is returned, so texts redacted from now on can hide it.
    scrub::Register(auth);
    return SignIn{auth, std::nullopt};
  }
  std::string ticket = pick(reply, {"ticket"});
  std::string twoFactor = pick(reply, {"two_factor"});
  if (twoFactor == "setup") return fail(ErrTwoFactorSetup);
  bool challenge = twoFactor == "verify" || pick(reply, {"device_verify"}) == "email";
  if (challenge && !textOrMissing(d["ticket"])) return fail(apiError(0, "ticket in login response is not a string"));
  if (twoFactor == "verify" && !ticket.empty()) {
    scrub::Register(ticket);
    // The expiry of 300 and the resend delay of 0 are fixed here; the reply's own values are read
    // only for the e-mail challenge.
    return SignIn{"", Challenge{"two_factor", ticket, "", 300, 0}};
  }
  if (pick(reply, {"device_verify"}) == "email" && !ticket.empty()) {
    scrub::Register(ticket);
    Challenge ch{"email", ticket, pick(reply, {"email"}), toInt64(d["expires_in"]), toInt64(d["resend_after"])};
    // toInt64 gives 0 for a missing or unreadable member, so one test covers those and negative
    // values.
    if (ch.ExpiresIn <= 0) ch.ExpiresIn = 600;
    if (ch.ResendAfter <= 0) ch.ResendAfter = 60;
    return SignIn{"", ch};
  }
  return fail(apiError(0, "no auth token in login response"));
}

// Narrower than EndsChallenge: a 429 whose message does not mention the ticket ends the challenge
// but does not count as a dead ticket.
bool TicketDead(const zol::Error& err) { return statusMessageHas(err, {"票据", "ticket"}, false); }

bool EndsChallenge(const zol::Error& err) {
  return statusMessageHas(err, {"票据", "ticket", "次数过多", "too many"}, true);
}

Result<SignIn> Client::Login(const Context& ctx, std::string_view email, std::string_view password,
                             const Device& d) {
  // Before anything is sent: a reply or a failure that echoes it never shows it.
  scrub::RegisterWord(password);
  ojson body = ojson::object();
  body["email"] = std::string(email);
  body["password"] = std::string(password);
  body["two_factor"] = 1;
  addDevice(body, d);
  auto text = encode(body, "login");
  if (!text) return fail(text.error());
  auto reply = requestJSON(ctx, "POST", path(SegPassport, "auth/login"), &*text, "");
  if (!reply) return fail(reply.error());
  return loginResult(*reply);
}

Result<SignIn> Client::VerifyLogin(const Context& ctx, const Challenge& ch, std::string_view code,
                                   const Device& d) {
  scrub::RegisterWord(code);
  ojson body = ojson::object();
  body["ticket"] = ch.Ticket;
  body["code"] = std::string(trimSpace(code));
  // The kind selects both the path and the body. Any kind other than "two_factor" goes to
  // deviceVerify, which is sent no device ID.
  bool twoFactor = ch.Kind == "two_factor";
  if (twoFactor && !d.ID.empty()) body["device_id"] = d.ID;
  auto text = encode(body, "verify");
  if (!text) return fail(text.error());
  auto reply = requestJSON(ctx, "POST", path(SegPassport, twoFactor ? "auth/twoFactor/verify" : "auth/deviceVerify"),
                           &*text, "");
  if (!reply) return fail(reply.error());
  // The same reader as for Login, so success may bring a further Challenge instead of a token, and
  // the caller has to handle both.
  return loginResult(*reply);
}

Result<int64_t> Client::ResendLoginCode(const Context& ctx, const Challenge& ch) {
  ojson body = ojson::object();
  body["ticket"] = ch.Ticket;
  auto text = encode(body, "resend");
  if (!text) return fail(text.error());
  auto reply = requestJSON(ctx, "POST", path(SegPassport, "auth/deviceVerify/resend"), &*text, "");
  if (!reply) return fail(reply.error());
  // A missing or unreadable delay reads as 0 and becomes 60, the same default as in loginResult.
  int64_t after = toInt64(dataOf(*reply)["resend_after"]);
  return after > 0 ? after : 60;
}

Result<void> Client::TrustDevice(const Context& ctx, std::string_view auth, const Device& d) {
  ojson body = ojson::object();
  addDevice(body, d);
  auto text = encode(body, "trust");
  if (!text) return fail(text.error());
  auto reply = requestJSON(ctx, "POST", path(SegUser, "device/trust"), &*text, auth);
  // Success rests on the request alone; the content of the reply is not looked at.
  if (!reply) return fail(reply.error());
  return {};
}

}  // namespace zol::api
