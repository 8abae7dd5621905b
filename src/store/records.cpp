// Every persisted record: its file, its JSON layout and its load and save
// operations. Field order in the files is the declaration order of the
// records; keys marked "omitted when empty" are left out for "", false, 0 and
// empty lists.
#include <stdio.h>
#include <utf8proc.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <type_traits>

#include "base/json.h"
#include "base/quote.h"
#include "brand/brand.h"
#include "store/internal.h"
#include "store/store.h"
#include "store/sys.h"

namespace zol::store {

// The loaders below return this sentinel itself when no sign-in is stored, and wrap it as the
// cause when one is stored but unusable, so callers test for it with is() and must not compare
// message texts.
const Error ErrNotLoggedIn = Error::Sentinel(sprintf("not logged in (run `%s login` first)", brand::CLIName));
// LoadLanding returns this when the decrypted text does not parse as a list of landing records.
// Errors from reading or decrypting the file are passed on as they come.
const Error ErrLandingUnreadable = Error::Sentinel(
    sprintf("landing.enc cannot be decrypted (device key changed); it will be replaced on the next `%s landing add`",
            brand::CLIName));
// Marks a missing record as distinct from an unreadable one. Most loaders turn it into an empty or
// default result, while other read errors are reported; LoadPendingLogin also returns it for a
// pending login that is damaged or expired.
const Error ErrNotExist = Error::Sentinel("file does not exist");

namespace {

// The .enc records go through the encrypting helpers, the others through plain Read and Write.
// These names are the on-disk layout: changing one makes the data already stored under the old
// name look absent.
constexpr std::string_view CredentialsFile = "credentials.enc";
constexpr std::string_view DeviceFile = "device.enc";
constexpr std::string_view PendingFile = "login_pending.enc";
constexpr std::string_view ProfileFile = "profile.enc";
constexpr std::string_view LandingFile = "landing.enc";
constexpr std::string_view ZoneFile = "api_zone.json";
constexpr std::string_view StateFile = "state.json";
constexpr std::string_view RulesFile = "custom_rules.json";
constexpr std::string_view ProfileMetaFile = "profile_meta.json";
constexpr std::string_view SecretFile = "controller_secret";

// A pending login stays answerable this long after the server's expiry.
constexpr int64_t PendingGraceSeconds = 120;

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---------------------------------------------------------------- decoding

// Reads the members of one JSON object into record fields. A missing member
// or null leaves the field as it is; a member of the wrong type leaves it too
// and is remembered as the decoding error, while the other fields are read.
class Fields {
 public:
  // Keeps only a reference, so the JSON value must outlive the reader.
  explicit Fields(const ojson& obj) : obj_(obj) {}

  void text(const char* key, std::string& out) {
    if (const ojson* v = find(key)) {
      if (v->is_string()) out = v->get<std::string>();
      else wrongType(key);
    }
  }
  void flag(const char* key, bool& out) {
    if (const ojson* v = find(key)) {
      if (v->is_boolean()) out = v->get<bool>();
      else wrongType(key);
    }
  }
  void int64(const char* key, int64_t& out) {
    if (const ojson* v = find(key)) {
      // The parser holds large positive numbers as unsigned, and is_number_integer() is true for
      // those as well. The range test therefore has to come first: 9223372036854775808 is one
      // above INT64_MAX and would otherwise turn negative in the conversion. A number with a
      // fraction, such as 1.5, ends in the last branch.
      if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) wrongType(key);
      else if (v->is_number_integer()) out = v->get<int64_t>();
      else wrongType(key);
    }
  }
  void integer(const char* key, int& out) {
    // Starts from the current value, so when int64() finds nothing or rejects the member, the same
    // value is written back and the field is unchanged. A value such as 3000000000 passes int64()
    // but exceeds INT_MAX (2147483647), so it is recorded as a type error and out is kept.
    int64_t wide = out;
    int64(key, wide);
    if (wide < INT_MIN || wide > INT_MAX) wrongType(key);
    else out = int(wide);
  }
  void textMap(const char* key, std::map<std::string, std::string>& out) {
    const ojson* v = find(key);
    if (!v) return;
    // All values are checked before out is touched, so one wrong entry rejects the whole map and
    // the old content stays. A valid map replaces the old content; the two are not merged.
    bool ok = v->is_object() && std::all_of(v->begin(), v->end(), [](const ojson& e) { return e.is_string(); });
    if (!ok) return wrongType(key);
    out.clear();
    for (auto it = v->begin(); it != v->end(); ++it) out[it.key()] = it.value().get<std::string>();
  }
  void optInt64(const char* key, std::optional<int64_t>& out) {
    const ojson* v = find(key);
    if (!v) return;
    // Same range rule as int64(). Absent and null both leave the optional untouched, which lets a
    // counter saved as null come back as unset.
    if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)))
      out = v->get<int64_t>();
    else
      wrongType(key);
  }
  // A member that is an object, read by each; present tells whether it was there.
  template <class F>
  void object(const char* key, bool& present, F each) {
    const ojson* v = find(key);
    if (!v) return;
    if (!v->is_object()) return wrongType(key);
    // Set before the members are read, so present is true even for an empty object or one whose
    // members have wrong types.
    present = true;
    Fields inner(*v);
    each(inner);
    // An error in the nested object becomes the error of the outer one, unless an earlier one is
    // already held.
    if (inner.error() && !err_) err_ = inner.error();
  }
  void texts(const char* key, std::vector<std::string>& out) {
    const ojson* v = find(key);
    if (!v) return;
    bool ok = v->is_array() && std::all_of(v->begin(), v->end(), [](const ojson& e) { return e.is_string(); });
    if (!ok) return wrongType(key);
    out.clear();
    for (const auto& e : *v) out.push_back(e.get<std::string>());
  }

  const Error& error() const { return err_; }

 private:
  const ojson* find(const char* key) const {
    auto it = obj_.find(key);
    // Treating null like a missing member here gives every reader the same rule.
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void wrongType(const char* key) {
    // Only the first error is kept; later wrong members are still skipped but not reported.
    if (!err_) err_ = errorf("field %q has the wrong type", key);
  }

  const ojson& obj_;
  Error err_;
};

// Each readFields overload has a toJSON counterpart further down, and the key strings must match
// exactly. Saving builds a new object from the struct alone, so a key known to only one side, or
// to neither, is lost at the next save.
void readFields(Fields& f, Credentials& c) {
  f.text("email", c.Email);
  f.text("auth_data", c.AuthData);
  f.text("subscribe_url", c.SubscribeURL);
  f.int64("saved_at", c.SavedAt);
}

void readFields(Fields& f, DeviceInfo& d) {
  f.text("id", d.ID);
  f.flag("trusted", d.Trusted);
  f.texts("trusted_for", d.TrustedFor);
}

void readFields(Fields& f, PendingLogin& p) {
  f.text("email", p.Email);
  f.text("kind", p.Kind);
  f.text("ticket", p.Ticket);
  f.text("masked_email", p.MaskedEmail);
  f.int64("expires_at", p.ExpiresAt);
  f.int64("resend_at", p.ResendAt);
}

void readFields(Fields& f, ZoneCache& z) {
  f.text("host", z.Host);
  f.int64("at", z.At);
}

// Every field is independent: a bad one is skipped and the rest are still read. ReadState ignores
// the resulting error, so one damaged setting does not reset the others.
void readFields(Fields& f, State& s) {
  f.text("mode", s.Mode);
  f.text("node", s.Node);
  f.flag("tun", s.Tun);
  f.flag("transparent", s.Transparent);
  f.integer("redir_port", s.RedirPort);
  f.text("redir_listen", s.RedirListen);
  f.integer("tproxy_port", s.TProxyPort);
  f.flag("real_ip_dns", s.RealIPDNS);
  f.text("stack", s.Stack);
  f.flag("allow_lan", s.AllowLAN);
  f.flag("no_proxy", s.NoProxy);
  f.flag("tags", s.Tags);
  f.text("main_group", s.MainGroup);
  f.flag("proxy_set", s.ProxySet);
  f.textMap("proxy_saved", s.ProxySaved);
  f.flag("kde_proxy_set", s.KdeProxySet);
  f.textMap("kde_proxy_saved", s.KdeProxySaved);
  f.texts("kde_proxy_absent", s.KdeProxyAbsent);
  f.flag("kde_proxy_new_file", s.KdeProxyNewFile);
  f.text("dns_mode", s.DNSMode);
  f.texts("dns_servers", s.DNSServers);
  f.flag("dns_no_hijack", s.DNSNoHijack);
  f.texts("bypass", s.Bypass);
  f.flag("no_auto_bypass", s.NoAutoBypass);
  f.flag("gateway", s.Gateway);
  f.texts("lan_if", s.LanIfs);
  f.text("firewall", s.Firewall);
  f.texts("bypassed", s.Bypassed);
  f.text("tun_ipv6", s.TunIPv6);
  f.int64("update_checked_at", s.UpdateCheckedAt);
  f.text("update_latest", s.UpdateLatest);
  f.int64("refresh_every", s.RefreshEvery);
  f.flag("gateway_applied", s.GatewayApplied);
}

void readFields(Fields& f, ProfileMeta& m) {
  f.int64("downloaded_at", m.DownloadedAt);
  f.int64("update_interval", m.UpdateInterval);
  // HasUserInfo records whether the object was there at all, while each optional counter records
  // whether its own number was known.
  f.object("userinfo", m.HasUserInfo, [&m](Fields& u) {
    u.optInt64("upload", m.Upload);
    u.optInt64("download", m.Download);
    u.optInt64("total", m.Total);
    u.optInt64("expire", m.Expire);
  });
  f.integer("failures", m.Failures);
  f.int64("failing_since", m.FailingSince);
  f.int64("failed_at", m.FailedAt);
  f.text("last_error", m.LastError);
}

void readFields(Fields& f, Rule& r) {
  f.text("type", r.Type);
  f.text("payload", r.Payload);
  f.text("target", r.Target);
  f.flag("front", r.Front);
}

void readFields(Fields& f, Landing& l) {
  f.text("name", l.Name);
  f.text("rawYaml", l.RawYAML);
  f.text("relay", l.Relay);
  f.text("position", l.Position);
  f.text("after", l.After);
}

// Decodes a JSON object into rec. Fields read before a type error keep their
// new values (LoadState relies on that); null changes nothing.
template <class T>
Result<void> decodeRecord(const ojson& v, T& rec) {
  // A null document succeeds with rec unchanged, so callers that need certain fields must check
  // them afterwards, as LoadCredentials does with the token and the URL.
  if (v.is_null()) return {};
  if (!v.is_object()) return failf("not a JSON object");
  Fields f(v);
  readFields(f, rec);
  if (f.error()) return fail(f.error());
  return {};
}

template <class T>
Result<void> decode(std::string_view text, T& rec) {
  auto v = parseJSON(text);
  if (!v) return fail(v.error());
  return decodeRecord(*v, rec);
}

// All or nothing: the first bad entry fails the whole list, with its index counted from 0, so a
// fault in the second entry reads "entry 1: ...". A null document gives an empty list. A null
// entry gives a default record, which LoadRules and LoadLanding then drop when its required fields
// are empty.
template <class T>
Result<std::vector<T>> decodeList(std::string_view text) {
  auto v = parseJSON(text);
  if (!v) return fail(v.error());
  std::vector<T> out;
  if (v->is_null()) return out;
  if (!v->is_array()) return failf("not a JSON list");
  out.reserve(v->size());
  for (size_t i = 0; i < v->size(); i++) {
    T rec;
    if (auto r = decodeRecord((*v)[i], rec); !r) return failf("entry %d: %w", i, r.error());
    out.push_back(std::move(rec));
  }
  return out;
}

// ---------------------------------------------------------------- encoding

// Sets key unless the value is empty and the key is omitted when empty.
template <class V>
void put(ojson& o, const char* key, const V& v, bool omitEmpty = false) {
  if (omitEmpty) {
    // Strings, lists and maps are tested with empty(); numbers and booleans are compared with
    // their zero value. A new field type whose V{} is not its empty value would need its own case.
    if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, std::vector<std::string>> ||
                  std::is_same_v<V, std::map<std::string, std::string>>) {
      if (v.empty()) return;
    } else {
      if (v == V{}) return;
    }
  }
  o[key] = v;
}

// Names the last argument of put() at the call sites. Omitting a key loses nothing as long as the
// loader's starting value for that field is the empty one.
constexpr bool Omit = true;

ojson toJSON(const Credentials& c) {
  ojson o = ojson::object();
  put(o, "email", c.Email);
  put(o, "auth_data", c.AuthData);
  put(o, "subscribe_url", c.SubscribeURL);
  put(o, "saved_at", c.SavedAt);
  return o;
}

ojson toJSON(const DeviceInfo& d) {
  ojson o = ojson::object();
  put(o, "id", d.ID);
  put(o, "trusted", d.Trusted, Omit);
  put(o, "trusted_for", d.TrustedFor, Omit);
  return o;
}

ojson toJSON(const PendingLogin& p) {
  ojson o = ojson::object();
  put(o, "email", p.Email);
  put(o, "kind", p.Kind);
  put(o, "ticket", p.Ticket);
  put(o, "masked_email", p.MaskedEmail, Omit);
  put(o, "expires_at", p.ExpiresAt);
  put(o, "resend_at", p.ResendAt, Omit);
  return o;
}

ojson toJSON(const ZoneCache& z) {
  ojson o = ojson::object();
  put(o, "host", z.Host);
  put(o, "at", z.At);
  return o;
}

// Mode is written even when empty, and ReadState turns an empty mode into "rule". DNSMode is left
// out when empty, and ReadState then fills in "auto", so both forms load as the same settings.
ojson toJSON(const State& s) {
  ojson o = ojson::object();
  put(o, "mode", s.Mode);
  put(o, "node", s.Node);
  put(o, "tun", s.Tun);
  put(o, "transparent", s.Transparent);
  put(o, "redir_port", s.RedirPort, Omit);
  put(o, "redir_listen", s.RedirListen, Omit);
  put(o, "tproxy_port", s.TProxyPort, Omit);
  put(o, "real_ip_dns", s.RealIPDNS, Omit);
  put(o, "stack", s.Stack, Omit);
  put(o, "allow_lan", s.AllowLAN);
  put(o, "no_proxy", s.NoProxy);
  put(o, "tags", s.Tags);
  put(o, "main_group", s.MainGroup, Omit);
  put(o, "proxy_set", s.ProxySet);
  put(o, "proxy_saved", s.ProxySaved, Omit);
  put(o, "kde_proxy_set", s.KdeProxySet, Omit);
  put(o, "kde_proxy_saved", s.KdeProxySaved, Omit);
  put(o, "kde_proxy_absent", s.KdeProxyAbsent, Omit);
  put(o, "kde_proxy_new_file", s.KdeProxyNewFile, Omit);
  put(o, "dns_mode", s.DNSMode, Omit);
  put(o, "dns_servers", s.DNSServers, Omit);
  put(o, "dns_no_hijack", s.DNSNoHijack, Omit);
  put(o, "bypass", s.Bypass, Omit);
  put(o, "no_auto_bypass", s.NoAutoBypass, Omit);
  put(o, "gateway", s.Gateway, Omit);
  put(o, "lan_if", s.LanIfs, Omit);
  put(o, "firewall", s.Firewall, Omit);
  put(o, "bypassed", s.Bypassed, Omit);
  put(o, "tun_ipv6", s.TunIPv6, Omit);
  put(o, "update_checked_at", s.UpdateCheckedAt, Omit);
  put(o, "update_latest", s.UpdateLatest, Omit);
  put(o, "refresh_every", s.RefreshEvery, Omit);
  put(o, "gateway_applied", s.GatewayApplied, Omit);
  return o;
}

ojson toJSON(const ProfileMeta& m) {
  ojson o = ojson::object();
  put(o, "downloaded_at", m.DownloadedAt);
  put(o, "update_interval", m.UpdateInterval, Omit);
  if (m.HasUserInfo) {
    // An unknown counter is written as null instead of 0, so that "not known" and "zero" stay
    // apart after a reload. The object itself is left out when HasUserInfo is false.
    auto counter = [](const std::optional<int64_t>& v) { return v ? ojson(*v) : ojson(nullptr); };
    o["userinfo"] = ojson{{"upload", counter(m.Upload)},
                          {"download", counter(m.Download)},
                          {"total", counter(m.Total)},
                          {"expire", counter(m.Expire)}};
  }
  put(o, "failures", m.Failures, Omit);
  put(o, "failing_since", m.FailingSince, Omit);
  put(o, "failed_at", m.FailedAt, Omit);
  put(o, "last_error", m.LastError, Omit);
  return o;
}

ojson toJSON(const Rule& r) {
  ojson o = ojson::object();
  put(o, "type", r.Type);
  put(o, "payload", r.Payload);
  put(o, "target", r.Target);
  put(o, "front", r.Front);
  return o;
}

ojson toJSON(const Landing& l) {
  ojson o = ojson::object();
  put(o, "name", l.Name);
  put(o, "rawYaml", l.RawYAML);
  put(o, "relay", l.Relay);
  put(o, "position", l.Position, Omit);
  put(o, "after", l.After, Omit);
  return o;
}

template <class T>
ojson listJSON(const std::vector<T>& list) {
  ojson a = ojson::array();
  for (const auto& e : list) a.push_back(toJSON(e));
  return a;
}

// The indented form ends with a newline; the compact form does not.
Result<std::string> encode(const ojson& v, bool indented) {
  // An indent of 2 gives the readable form, -1 the compact one. A failed conversion is handed back
  // to the caller, so the savers stop before anything is written.
  auto text = writeJSON(v, indented ? 2 : -1);
  if (text && indented) *text += '\n';
  return text;
}

// Accepts exactly what LoadDevice generates: 32 random bytes as 64 lower-case hex digits.
// Upper-case digits are refused here, unlike in isHex; an id that fails this makes LoadDevice
// create a new identity.
bool validDeviceID(std::string_view id) {
  return id.size() == 64 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// The profile, the landing nodes and the custom rules get LargeRecordCap, every other name
// RecordCap. A new record whose content can grow with the user's data has to be added here.
size_t recordCap(std::string_view name) {
  return name == ProfileFile || name == LandingFile || name == RulesFile ? LargeRecordCap : RecordCap;
}

// ---------------------------------------------------------------- helpers of the records

std::string AccountKey(std::string_view email) {
  std::string_view t = detail::trimSpace(email);
  std::string lower;
  lower.reserve(t.size());
  for (size_t i = 0; i < t.size();) {
    size_t n;
    // Walks by code point, not by byte, so letters outside ASCII are lowered too; n is the number
    // of bytes the rune took and moves i to the next one.
    char32_t r = decodeRune(t, i, &n);
    appendRune(lower, char32_t(utf8proc_tolower(utf8proc_int32_t(r))));
    i += n;
  }
  return detail::shortHash(lower);
}

bool DeviceInfo::TrustedBy(std::string_view key) const {
  return std::find(TrustedFor.begin(), TrustedFor.end(), key) != TrustedFor.end();
}

bool ZoneCache::Fresh(std::chrono::system_clock::time_point now, std::chrono::seconds maxAge) const {
  // Whole seconds suffice: At and maxAge are whole seconds, so the floor of
  // the age compares the same way as the age itself.
  int64_t nowS = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  // An entry dated in the future, as after the clock was set back, counts as stale instead of
  // staying fresh until the clock catches up. Past this test At <= nowS and maxAge is positive,
  // which the unsigned arithmetic below relies on.
  if (At > nowS || maxAge.count() <= 0) return false;
  // Unsigned subtraction cannot overflow even when a damaged file holds a hugely negative At. The
  // limit is exclusive: with maxAge 60 and now 1000, At 941 gives age 59 and is fresh, At 940
  // gives 60 and is not.
  uint64_t age = uint64_t(nowS) - uint64_t(At);
  return age < uint64_t(maxAge.count());
}

// ---------------------------------------------------------------- older layout

void migrateAndSweep(const Store& st) {
  // Runs only while no encrypted credentials exist, so an old plain file cannot replace a newer
  // sign-in.
  if (!st.Exists(CredentialsFile) && st.Exists("credentials.json")) {
    auto raw = st.Read("credentials.json");
    Credentials c;
    // The old text must decode and hold a token before it is taken over. It is then stored as it
    // was read, not re-encoded. If a check fails, the old file stays where it is.
    if (raw && decode(*raw, c) && !c.AuthData.empty()) {
      // The old file goes only once its encrypted copy is really there.
      if (writeEncrypted(st, CredentialsFile, *raw) && st.Exists(CredentialsFile)) shredRemove(st, "credentials.json");
    }
  }
  // These older files are removed without being converted, so nothing of their content is carried
  // over.
  for (const char* name : {"profile.yaml", "runtime.yaml"}) {
    if (st.Exists(name)) shredRemove(st, name);
  }
  sweepTemporaries(st);
}

// ---------------------------------------------------------------- credentials

Result<Credentials> Store::LoadCredentials() const {
  // A file that is there but unusable is not the same as no sign-in: the
  // user is told what happened, still as "not logged in" to the callers.
  auto damaged = [](const Error& cause) {
    // The result carries the specific reason in its text and ErrNotLoggedIn as its cause, so
    // is(err, ErrNotLoggedIn) holds for damaged and missing credentials alike.
    return fail(Error::WithCause(sprintf("stored credentials cannot be read (%s); run %s login", cause.message(),
                                         brand::CLIName),
                                 ErrNotLoggedIn));
  };
  auto text = readEncrypted(*this, CredentialsFile);
  if (!text) {
    // Must be told apart first: a missing file is the ordinary signed-out case and gets the plain
    // message, without a reason.
    if (is(text.error(), ErrNotExist)) return fail(ErrNotLoggedIn);
    return damaged(text.error());
  }
  Credentials c;
  // Here a single field of the wrong type makes the record unusable, unlike in ReadState.
  if (auto d = decode(*text, c); !d) return damaged(d.error());
  if (c.AuthData.empty()) return damaged(Error::New("no sign-in token"));
  if (c.SubscribeURL.empty()) return damaged(Error::New("no subscription URL"));
  return c;
}

Result<void> Store::SaveCredentials(Credentials c) const {
  // Overwrites whatever SavedAt the caller passed. The record is taken by value, so the caller's
  // own copy does not get the new time.
  c.SavedAt = unixNow();
  auto text = encode(toJSON(c), true);
  if (!text) return fail(text.error());
  return writeEncrypted(*this, CredentialsFile, *text);
}

Result<void> Store::ClearCredentials() const {
  // Whether a runtime file of the older shared location is ours is told by
  // the controller secret, so that is decided before the secret goes.
  RemoveRuntime();
  // Covers both the current names and those of the older layout. The device identity, the
  // settings, the custom rules, the landing nodes and the zone cache are not in the list. Results
  // of the single removals are not looked at, and the function returns success in every case.
  for (const char* name : {"credentials.enc", "profile.enc", "controller_secret", "login_pending.enc",
                           "credentials.json", "profile.yaml", "runtime.yaml"}) {
    shredRemove(*this, name);
  }
  // What was known of the profile goes with it.
  (void)Remove(ProfileMetaFile);
  sweepTemporaries(*this);
  return {};
}

// Reads, decrypts and checks the whole record each time, so credentials that are present but
// unusable count as signed out.
bool Store::LoggedIn() const { return LoadCredentials().has_value(); }

// ---------------------------------------------------------------- device

Result<DeviceInfo> Store::LoadDevice() const {
  auto raw = Read(DeviceFile);
  // Reading and decrypting are separate steps here because they fail differently. A file that
  // exists but cannot be read is an error and leaves the stored identity alone; only a missing,
  // undecryptable or invalid one leads to a new identity, which overwrites the old file.
  if (!raw && !is(raw.error(), ErrNotExist)) return fail(errorf("read device id: %w", raw.error()));
  if (raw) {
    if (auto text = decrypt(*this, *raw)) {
      DeviceInfo d;
      if (decode(*text, d) && validDeviceID(d.ID)) return d;
    }
  }
  // Missing or unusable: a new identity, usable even if it cannot be saved
  // (that only gives a warning).
  auto seed = detail::randomBytes(32);
  if (!seed) return fail(errorf("generate device id: %w", seed.error()));
  // Trusted and TrustedFor start from their defaults: trust given to the former identity is not
  // carried over to the new one.
  DeviceInfo d;
  d.ID = detail::hexLower(*seed);
  if (auto saved = SaveDevice(d); !saved && Warn) Warn("device id: " + saved.error().message());
  return d;
}

Result<void> Store::SaveDevice(const DeviceInfo& d) const {
  auto text = encode(toJSON(d), false);
  if (!text) return fail(text.error());
  return writeEncrypted(*this, DeviceFile, *text);
}

// ---------------------------------------------------------------- pending login

Result<PendingLogin> Store::LoadPendingLogin() const {
  auto text = readEncrypted(*this, PendingFile);
  // With no file there is nothing to shred, so the missing case leaves early. Any other read
  // failure goes on to the removal below.
  if (!text && is(text.error(), ErrNotExist)) return fail(text.error());
  if (text) {
    PendingLogin p;
    if (decode(*text, p) && !p.Ticket.empty() && !p.Email.empty() &&
        (p.ExpiresAt <= 0 || unixNow() - PendingGraceSeconds <= p.ExpiresAt)) {
      return p;
    }
  }
  // Damaged or expired: nobody can finish it any more.
  shredRemove(*this, PendingFile);
  return fail(ErrNotExist);
}

Result<void> Store::SavePendingLogin(const PendingLogin& p) const {
  auto text = encode(toJSON(p), false);
  if (!text) return fail(text.error());
  return writeEncrypted(*this, PendingFile, *text);
}

void Store::ClearPendingLogin() const { shredRemove(*this, PendingFile); }

// ---------------------------------------------------------------- zone cache

std::optional<ZoneCache> Store::LoadZone() const {
  auto text = Read(ZoneFile);
  if (!text) return std::nullopt;
  ZoneCache z;
  // The zone is only a cache, so a missing, damaged or host-less file all mean "no entry", without
  // an error.
  if (!decode(*text, z) || z.Host.empty()) return std::nullopt;
  return z;
}

Result<void> Store::SaveZone(std::string_view host, std::chrono::system_clock::time_point now) const {
  // Rounds down to whole seconds, the unit Fresh compares in. The caller passes the time instead
  // of it being taken here.
  ZoneCache z{std::string(host), std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count()};
  auto text = encode(toJSON(z), false);
  if (!text) return fail(text.error());
  return Write(ZoneFile, *text);
}

void Store::ClearZone() const { (void)Remove(ZoneFile); }

// ---------------------------------------------------------------- profile meta

std::optional<ProfileMeta> Store::LoadProfileMeta() const {
  auto text = Read(ProfileMetaFile);
  if (!text) return std::nullopt;
  ProfileMeta m;
  // A type error in any field, including one inside userinfo, discards the whole record.
  if (!decode(*text, m)) return std::nullopt;
  // Times and counts before the epoch or below zero are no record of ours:
  // unknown (0), so that no sum with them leaves the range.
  for (int64_t* v : {&m.DownloadedAt, &m.UpdateInterval, &m.FailingSince, &m.FailedAt}) *v = std::max<int64_t>(*v, 0);
  m.Failures = std::max(m.Failures, 0);
  return m;
}

Result<void> Store::SaveProfileMeta(const ProfileMeta& m) const {
  auto text = encode(toJSON(m), true);
  if (!text) return fail(text.error());
  return Write(ProfileMetaFile, *text);
}

// ---------------------------------------------------------------- state

Result<State> Store::ReadState() const {
  State s;
  // Set before decoding so that a missing or wrongly typed "mode" keeps it. The second check after
  // decoding covers a file that holds an empty string.
  s.Mode = "rule";
  auto text = Read(StateFile);
  // A field of the wrong type only keeps that field at its default; a file
  // that is not a JSON object, or cannot be read, is damaged.
  if (text) {
    auto v = parseJSON(*text);
    if (!v) return fail(v.error());
    // Only the outer shape is checked here, since decodeRecord's error is ignored afterwards. A
    // file holding just null passes and gives the defaults, the same as no file.
    if (!v->is_object() && !v->is_null()) return failf("not a JSON object");
    (void)decodeRecord(*v, s);
  } else if (!is(text.error(), ErrNotExist)) {
    return fail(text.error());
  }
  if (s.Mode.empty()) s.Mode = "rule";
  if (s.DNSMode.empty()) s.DNSMode = "auto";
  return s;
}

State Store::LoadState() const {
  auto decoded = ReadState();
  // Any failure of ReadState lands in the recovery below, a failed read as well as bad JSON.
  // Callers who must not have the file moved aside or replaced use ReadState.
  if (decoded) return std::move(*decoded);
  // Damaged: the settings start again from the defaults, and the file is
  // put aside for the user. What it said about the desktop proxy is lost,
  // so the proxy counts as set: `down` then still puts it back.
  State s;
  s.Mode = "rule";
  s.ProxySet = true;
  s.KdeProxySet = true;
  std::string bad = std::string(StateFile) + ".bad";
  // The rename comes before the save, which would otherwise overwrite the damaged file. If it
  // fails, the defaults are used for this run only and nothing is written. An earlier .bad copy is
  // replaced, as POSIX rename does.
  bool kept = ::rename(Path(StateFile).c_str(), Path(bad).c_str()) == 0;
  Result<void> saved;
  if (kept) saved = SaveState(s);
  if (Warn) {
    Warn(kept ? sprintf("%s is damaged (%s); using defaults; the damaged copy is kept as %s", StateFile,
                        decoded.error().message(), bad)
              : sprintf("%s is damaged (%s); using defaults", StateFile, decoded.error().message()));
    if (!saved) Warn(sprintf("save state: %v", saved.error()));
  }
  // Set after saving, so the new file has no dns_mode key; ReadState fills in the same "auto" on
  // the next load.
  s.DNSMode = "auto";
  return s;
}

Result<void> Store::SaveState(const State& s) const {
  auto text = encode(toJSON(s), true);
  if (!text) return fail(text.error());
  return Write(StateFile, *text);
}

// ---------------------------------------------------------------- custom rules

Result<std::vector<Rule>> Store::LoadRules() const {
  auto text = Read(RulesFile);
  if (!text) {
    if (is(text.error(), ErrNotExist)) return std::vector<Rule>{};
    return fail(text.error());
  }
  auto list = decodeList<Rule>(*text);
  if (!list) return failf("parse %s: %w", RulesFile, list.error());
  // A rule needs all three parts. Incomplete ones are dropped silently, and saving the returned
  // list later removes them from the file as well.
  std::erase_if(*list, [](const Rule& r) { return r.Type.empty() || r.Payload.empty() || r.Target.empty(); });
  return list;
}

Result<void> Store::SaveRules(const std::vector<Rule>& rules) const {
  auto text = encode(listJSON(rules), true);
  if (!text) return fail(text.error());
  return Write(RulesFile, *text);
}

// ---------------------------------------------------------------- landing nodes

Result<std::vector<Landing>> Store::LoadLanding() const {
  auto text = readEncrypted(*this, LandingFile);
  if (!text) {
    if (is(text.error(), ErrNotExist)) return std::vector<Landing>{};
    return fail(text.error());
  }
  auto list = decodeList<Landing>(*text);
  if (!list) return fail(ErrLandingUnreadable);
  // Entries lacking a name or their YAML are dropped; an empty relay is let through.
  std::erase_if(*list, [](const Landing& l) { return l.Name.empty() || l.RawYAML.empty(); });
  return list;
}

Result<void> Store::SaveLanding(const std::vector<Landing>& list) const {
  auto text = encode(listJSON(list), false);
  if (!text) return fail(text.error());
  return writeEncrypted(*this, LandingFile, *text);
}

// ---------------------------------------------------------------- profile

Result<std::string> Store::LoadProfile() const { return readEncrypted(*this, ProfileFile); }

Result<void> Store::SaveProfile(std::string_view profile) const { return writeEncrypted(*this, ProfileFile, profile); }

// ---------------------------------------------------------------- controller secret

Result<std::string> Store::NewControllerSecret() const {
  auto seed = detail::randomBytes(16);
  if (!seed) return failf("generate controller secret: %w", seed.error());
  std::string secret = detail::hexLower(*seed);
  // The secret is returned only once it is stored, so the caller does not get one that
  // ExistingSecret could not find later. The newline belongs to the file, not to the secret. An
  // earlier secret is replaced.
  if (auto w = Write(SecretFile, secret + "\n"); !w) return fail(w.error());
  return secret;
}

std::string Store::ExistingSecret() const {
  auto text = Read(SecretFile);
  if (!text) return "";
  // Trimming removes the newline written with the secret; without it the length would be 33 and
  // the check would fail.
  std::string_view t = detail::trimSpace(*text);
  // 16 random bytes make 32 hex digits. Either letter case is accepted and returned unchanged. Any
  // other content gives "", the same answer as a missing or unreadable file, so callers cannot
  // tell these cases apart.
  if (t.size() != 32 || !std::all_of(t.begin(), t.end(), isHex)) return "";
  return std::string(t);
}

}  // namespace zol::store
