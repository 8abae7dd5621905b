// The records kept in the data directory, as plain values, and the error
// values the store reports. Files, formats and the load/save operations are
// methods of Store (store.h); this header only says what a record holds.
//
// File catalogue of the data directory:
//   credentials.enc    encrypted  Credentials, JSON indented by two spaces, final newline
//   device.enc         encrypted  DeviceInfo, compact JSON
//   login_pending.enc  encrypted  PendingLogin, compact JSON
//   profile.enc        encrypted  the subscription profile as downloaded
//   landing.enc        encrypted  list of Landing, compact JSON
//   api_zone.json      plain      ZoneCache, compact JSON
//   state.json         plain      State, JSON indented by two spaces, final newline
//   custom_rules.json  plain      list of Rule, JSON indented by two spaces, final newline
//   profile_meta.json  plain      ProfileMeta, JSON indented by two spaces, final newline
//   controller_secret  plain      32 lowercase hexadecimal characters and a newline
//   enckey             plain      32 random bytes (key material without a machine identity)
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "patch/records.h"

namespace zol::store {

using RunSettings = patch::RunSettings;
using Rule = patch::Rule;        // "custom_rules.json"
using Landing = patch::Landing;  // "landing.enc"

// "not logged in (run `CLI login` first)"; exit code 2.
extern const Error ErrNotLoggedIn;
// "landing.enc cannot be decrypted (device key changed); it will be replaced on
// the next `CLI landing add`".
extern const Error ErrLandingUnreadable;
// In the chain of every error about a file that does not exist; test with is().
extern const Error ErrNotExist;

struct Credentials {
  std::string Email;
  std::string AuthData;  // the service's sign-in token
  std::string SubscribeURL;
  int64_t SavedAt = 0;  // Unix seconds of the last save
  bool operator==(const Credentials&) const = default;
};

struct DeviceInfo {
  std::string ID;                       // 64 lowercase hexadecimal characters
  bool Trusted = false;                 // kept from older files; nothing sets it
  std::vector<std::string> TrustedFor;  // AccountKey values of trusting accounts

  bool TrustedBy(std::string_view key) const;
  bool operator==(const DeviceInfo&) const = default;
};

// A login that stopped at a verification code.
struct PendingLogin {
  std::string Email;
  std::string Kind;
  std::string Ticket;
  std::string MaskedEmail;
  int64_t ExpiresAt = 0;  // Unix seconds; 0 or less: no expiry
  int64_t ResendAt = 0;   // Unix seconds from which a new code may be asked for
  bool operator==(const PendingLogin&) const = default;
};

// The last API zone probe.
struct ZoneCache {
  std::string Host;
  int64_t At = 0;  // Unix seconds of the probe

  // Written at most maxAge ago (exclusive) and not in the future.
  bool Fresh(std::chrono::system_clock::time_point now, std::chrono::seconds maxAge) const;
  bool operator==(const ZoneCache&) const = default;
};

// What is remembered from one start to the next: the run settings and the
// choices made since. A default-constructed
// record is empty; LoadState fills in "rule" and "auto".
struct State : RunSettings {
  std::string Node;  // selected node; empty = auto
  bool Tags = false;
  std::string MainGroup;
  // The networks the TUN of the last build left alone, in order; empty
  // when that build had no TUN.
  std::vector<std::string> Bypassed;
  // What the TUN of the last build did with IPv6: "tunnel" (it carries it)
  // or "none" (the machine had no global IPv6 address); empty without TUN.
  std::string TunIPv6;
  bool ProxySet = false;  // the desktop proxy was switched on by us
  // The user's desktop proxy settings from before ours were written, as the
  // settings tool prints them, keyed as the proxy module names them; given
  // back when ours are switched off. Empty: nothing recorded.
  std::map<std::string, std::string> ProxySaved;
  // The same for KDE Plasma's proxy (kioslaverc): switched on by us, and the
  // user's own values from before, as the tools read them: the keys that
  // were there, the keys that were not, and whether the file was new.
  bool KdeProxySet = false;
  std::map<std::string, std::string> KdeProxySaved;
  std::vector<std::string> KdeProxyAbsent;
  bool KdeProxyNewFile = false;
  int64_t UpdateCheckedAt = 0;
  std::string UpdateLatest;
  // The refresh schedule set with --refresh-every, in seconds: 0 when none
  // was set (the subscription host's interval applies), RefreshOff when it
  // was switched off.
  int64_t RefreshEvery = 0;
  static constexpr int64_t RefreshOff = -1;
  // This data directory may have gateway rules in the firewall: set before
  // they are put in, cleared once they are taken out. Whether they are in
  // is read from the firewall; this only says whose they would be.
  bool GatewayApplied = false;
  bool operator==(const State&) const = default;
};

// What is known of the cached profile's download, and of the refresh
// attempts since ("profile_meta.json", beside "profile.enc"). Times are Unix
// seconds; 0 is unknown.
struct ProfileMeta {
  int64_t DownloadedAt = 0;    // the last good download (the one cached)
  int64_t UpdateInterval = 0;  // seconds, from that download's reply; 0: none
  // Its traffic counters ("subscription-userinfo"), when the reply had them;
  // each counter unknown when the header did not give it.
  bool HasUserInfo = false;
  std::optional<int64_t> Upload, Download, Total, Expire;
  // Refresh attempts that failed since that download, in a row.
  int Failures = 0;
  int64_t FailingSince = 0;  // the first of them
  int64_t FailedAt = 0;      // the last
  std::string LastError;     // what the last one reported, redacted
  bool operator==(const ProfileMeta&) const = default;
};

// The key under which a device is trusted for an account: the first 8 bytes
// of SHA-256 over the trimmed, lower-cased e-mail, as 16 hexadecimal digits.
std::string AccountKey(std::string_view email);

}  // namespace zol::store
