// The service's JSON HTTP API as the client uses it: one Client per run, the
// sign-in calls (Login, VerifyLogin, ResendLoginCode, TrustDevice), the
// account calls that lead to the proxy profile (GetSubscribe, OpenSubscribe,
// DownloadProfile) and the zone probe that picks the API origin.
//
// The frame: request URLs are base + "/api/v1/" + segment + "/" + endpoint.
// Before its first call a Client asks its Resolve hook (installed by the
// application: zone cache or zone probe) for the base; two connection
// failures in a row on a resolved base switch to the default base for the
// rest of the run, once, calling OnFallback. Every failure is a zol::Error
// carrying an APIError payload (status 0 for failures of the client itself).
//
// This module never prints and never touches the data directory; what it
// learns that is secret (tokens, tickets, subscription URLs) it registers
// with the redaction registry the moment a reply yields it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/identity.h"
#include "api/reply.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"

namespace zol::api {

// The error record of every API call. Its text is Message when Status is 0,
// else "[Status] Message".
struct APIError {
  int Status = 0;
  std::string Message;
  // The network failed on the way (no connection, a reset, a time-out, a TLS
  // failure); never set for an answer of the server.
  bool Network = false;
  bool Unauthorized() const { return Status == 401 || Status == 403; }
};
// The APIError in the chain, or nullptr.
const APIError* AsAPIError(const zol::Error& err);
// True when the chain holds an APIError with status 401 or 403.
bool IsUnauthorized(const zol::Error& err);

// "this account must finish setting up two-step verification on the website
// first"; status 0; recognised with is().
extern const zol::Error ErrTwoFactorSetup;

// This machine as the sign-in calls report it.
struct Device {
  std::string ID;  // persistent identifier; empty: no device members are sent
  std::string Name;
  std::string Platform;
};
// "Linux · host", "OpenWrt · model", ... at most 64 code points.
std::string DeviceName();
Device ThisDevice(std::string_view id);

// The HTTP client of every internet request: 12 s to connect, 30 s TCP
// keep-alive, at most 10 redirects, the given overall limit per request.
// Tests shorten both limits with ZOL_TEST_NET_LIMIT_MS (milliseconds).
http::Client NewHTTPClient(std::chrono::milliseconds limit);

// An open verification step of a sign-in.
struct Challenge {
  std::string Kind;  // "two_factor" or "email"
  std::string Ticket;
  std::string MaskedEmail;
  int64_t ExpiresIn = 0;    // seconds
  int64_t ResendAfter = 0;  // seconds
};
// A sign-in step succeeds with exactly one of the two.
struct SignIn {
  std::string Auth;
  std::optional<Challenge> Next;
};

struct SubscribeInfo {
  std::string URL;
  int64_t Upload = 0;
  int64_t Download = 0;
  int64_t TransferEnable = 0;  // 0 or less: no allowance shown
  int64_t ExpiredAt = 0;       // Unix seconds; 0 or less: never
  // Saturates at the ends of the range instead of overflowing.
  int64_t Used() const {
    int64_t sum;
    if (!__builtin_add_overflow(Upload, Download, &sum)) return sum;
    return Upload > 0 ? INT64_MAX : INT64_MIN;
  }
};

// The traffic counters of the "subscription-userinfo" reply header; a
// counter the header did not give as a non-negative integer is unknown.
struct UserInfo {
  std::optional<int64_t> Upload, Download, Total, Expire;  // bytes; Expire in Unix seconds
  bool operator==(const UserInfo&) const = default;
};

// A downloaded profile with what its reply said about it.
struct Profile {
  std::string Body;  // exactly as received
  // "profile-update-interval": hours, 1 to 8760; none when absent or not that.
  std::optional<std::chrono::seconds> UpdateInterval;
  std::optional<UserInfo> Info;  // none when the reply had no such header
};

// The "profile-update-interval" header: a whole number of hours from 1 to
// 8760 (white space around it allowed); anything else is no interval.
std::optional<std::chrono::seconds> ParseUpdateInterval(std::string_view value);
// The "subscription-userinfo" header: "key=value" pairs separated by ";", in
// any order, spaces allowed, keys upload, download, total and expire (in any
// case; others ignored; the first of a repeated key counts). A value that is
// not a non-negative integer (empty, negative, a fraction) leaves its
// counter unknown, never 0.
UserInfo ParseUserInfo(std::string_view value);

// The verification ticket is gone: the sign-in must start over.
bool TicketDead(const zol::Error& err);
// Answering this challenge again is pointless (429, dead ticket, too many tries).
bool EndsChallenge(const zol::Error& err);

class Client {
 public:
  // Defaults from the brand, then ZOL_API_BASE, ZOL_SEG_PASSPORT, ZOL_SEG_USER.
  static std::unique_ptr<Client> New();

  std::string SegPassport;
  std::string SegUser;
  // Called once, before the first API request, with the default base; a
  // non-empty answer becomes the base.
  std::function<std::string(const Context&, const std::string& defaultBase)> Resolve;
  // Called once when the client falls back to the default base.
  std::function<void(const std::string& from, const std::string& to)> OnFallback;

  std::string CurrentBase() const;
  const std::string& DefaultBase() const { return defaultBase_; }
  const http::Client& httpClient() const { return hc_; }

  Result<SignIn> Login(const Context& ctx, std::string_view email, std::string_view password, const Device& d);
  Result<SignIn> VerifyLogin(const Context& ctx, const Challenge& ch, std::string_view code, const Device& d);
  // Seconds until the next resend may be asked for.
  Result<int64_t> ResendLoginCode(const Context& ctx, const Challenge& ch);
  Result<void> TrustDevice(const Context& ctx, std::string_view auth, const Device& d);

  Result<SubscribeInfo> GetSubscribe(const Context& ctx, std::string_view auth);
  Result<void> OpenSubscribe(const Context& ctx, std::string_view auth);
  // The profile exactly as received; straight to the subscription host.
  // progress, when set, gets the bytes received so far.
  Result<std::string> DownloadProfile(const Context& ctx, std::string_view url, bool tags,
                                      const std::function<void(size_t)>& progress = {});
  // DownloadProfile with the reply's headers; proxy (an HTTP proxy URL),
  // when not empty, carries the request instead of the environment's proxy.
  Result<Profile> DownloadProfileWith(const Context& ctx, std::string_view url, bool tags,
                                      const std::function<void(size_t)>& progress, const std::string& proxy);

  // "/api/v1/" + segment + "/" + endpoint.
  static std::string path(std::string_view segment, std::string_view endpoint);
  // The one way the API calls reach the service; the reply object.
  Result<Value> requestJSON(const Context& ctx, std::string_view method, std::string_view path,
                            const std::string* body, std::string_view auth);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

 private:
  Client();
  struct Attempt;
  Attempt attempt(const Context& ctx, std::string_view method, const std::string& url, const std::string* body,
                  std::string_view auth);
  void resolveBase(const Context& ctx);
  bool noteConnFailure(const std::string& base);
  void noteReached(const std::string& base);

  http::Client hc_;
  std::string defaultBase_;
  std::once_flag resolveOnce_;
  mutable std::mutex mu_;
  std::string baseURL_;  // guarded by mu_
  int failures_ = 0;     // guarded by mu_
  bool pinned_ = false;  // guarded by mu_
};

// --- zone selection ---

struct Zone {
  std::string Name;  // 1-16 of [A-Za-z0-9_-], else "?"
  std::string Base;  // normalised API origin
};
// GET base + "/zone" within 3 s, redirects not followed. hc may be null.
Result<Zone> ProbeZone(const Context& ctx, const http::Client* hc, std::string_view base);
// An https origin as "https://" host [":" port]; nullopt when it is not one.
std::optional<std::string> NormalizeAPIBase(std::string_view text);
// The host (with port) of a URL, or the text itself.
std::string HostOf(std::string_view url);

}  // namespace zol::api

