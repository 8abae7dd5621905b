// The subscription profile: the gate opened, the download (through our
// running core when the network fails), the cache replaced only by a profile
// that passes inspection, and the refresh that hot-reloads it or undoes it.
#include <chrono>
#include <climits>
#include <optional>
#include <utility>

#include "brand/brand.h"
#include "core/core.h"
#include "runtime/runtime.h"
#include "scrub/scrub.h"

namespace zol::runtime {

using namespace std::chrono_literals;

namespace {
constexpr auto kFetchDeadline = 90s;
constexpr auto kTrustDeadline = 4s;
}  // namespace

void Runtime::TrustDeviceOnce(const std::string& auth, const std::string& email) {
  auto info = st_.LoadDevice();
  if (!info || info->ID.empty()) return;
  std::string key = store::AccountKey(email);
  if (info->TrustedBy(key)) return;
  if (!api_->TrustDevice(ctx_.WithTimeout(kTrustDeadline), auth, api::ThisDevice(info->ID))) return;
  info->TrustedFor.push_back(key);
  // Not remembered: the device is trusted again next time, which is harmless.
  (void)st_.SaveDevice(*info);
}

namespace {

// The counters of a reply header as the record keeps them.
void keepUserInfo(store::ProfileMeta& m, const std::optional<api::UserInfo>& info) {
  m.HasUserInfo = info.has_value();
  if (!info) return;
  m.Upload = info->Upload;
  m.Download = info->Download;
  m.Total = info->Total;
  m.Expire = info->Expire;
}

bool networkFailure(const Error& err) {
  const api::APIError* e = api::AsAPIError(err);
  return e && e->Network;
}

// The bytes of a record before a change, to put back when the change is
// undone. Read as the store reads every record: whatever lies under the
// name is outside input (a FIFO, a link out of the directory, a huge file).
struct Saved {
  std::string dir, name;
  bool existed = false;
  std::string bytes;
};

// The record now: none when missing, the reader's error when it is no
// record. The runtime configuration lies in the runtime directory, under
// the cap of the profile it is built from.
Result<std::optional<std::string>> readSaved(const store::Store& st, const std::string& dir, const std::string& name) {
  auto text = dir == st.Dir ? st.Read(name) : store::ReadRecord(dir, name, store::LargeRecordCap);
  if (text) return std::optional<std::string>(std::move(*text));
  if (is(text.error(), store::ErrNotExist)) return std::optional<std::string>();
  return fail(text.error());
}

Result<Saved> saveFile(const store::Store& st, const std::string& dir, const std::string& name) {
  auto now = readSaved(st, dir, name);
  if (!now) return fail(now.error());
  Saved s{dir, name, now->has_value(), now->value_or("")};
  return s;
}

}  // namespace

// The name index of a profile just stored, so that the first completion
// after a download does not decode it: the inspection that let it in is its
// view when no landing node joins it and no tag is stripped, else the view
// is made again as the other commands make it. Only a cache: nothing is
// reported when it cannot be made.
void Runtime::saveNamesOf(std::string_view profile, const patch::Built& bare) {
  store::State state = st_.LoadState();
  std::vector<patch::Landing> landings;
  if (auto l = st_.LoadLanding(); l) landings = std::move(*l);
  else return;
  bool strip = StripTagNames(state);
  if (landings.empty() && !strip) {
    SaveNames(st_, state, bare);
  } else if (auto view = patch::InspectWith(profile, landings, strip, false)) {
    SaveNames(st_, state, *view);
  }
}

void Runtime::RecordRefreshFailure(const Error& err) {
  if (ctx_.Done()) return;  // cancelled: no attempt that failed
  store::ProfileMeta m = st_.LoadProfileMeta().value_or(store::ProfileMeta{});
  int64_t now = ClockNow();
  if (m.Failures == 0) m.FailingSince = now;
  if (m.Failures < INT_MAX) m.Failures++;  // the backoff stays at its longest
  m.FailedAt = now;
  m.LastError = scrub::Text(err.message());
  // Best effort: a record that cannot be written only loses the backoff.
  (void)st_.SaveProfileMeta(m);
}

Result<std::string> Runtime::FetchProfile(const store::Credentials& creds, bool allowCache, bool* viaProxy) {
  Context ctx = ctx_.WithTimeout(kFetchDeadline);
  auto gate = api_->OpenSubscribe(ctx, creds.AuthData);
  const api::APIError* ge = gate ? nullptr : api::AsAPIError(gate.error());
  if (gate || (ge && ge->Status != 0 && !ge->Unauthorized())) TrustDeviceOnce(creds.AuthData, creds.Email);
  std::function<void(size_t)> received;
  if (Progress) {
    received = [this](size_t n) {
      Progress(n < (size_t(1) << 20) ? sprintf("downloading the profile: %d KiB", int(n >> 10))
                                     : sprintf("downloading the profile: %d.%d MiB", int(n >> 20),
                                               int((n & ((1 << 20) - 1)) * 10 >> 20)));
    };
  }
  bool proxied = false;
  auto download = api_->DownloadProfileWith(ctx, creds.SubscribeURL, brand::CarrierTags(), received, "");
  // The subscription host is often blocked where the network is filtered:
  // a download that failed on the network goes once more through our
  // running core, when the mixed port is our core's own: another local
  // user's listener there would see the request and choose the answer. An
  // answer of the host (any status) is its answer.
  if (!download && networkFailure(download.error()) && !ctx_.Done() && !RunningSecret().empty() &&
      core::MixedPortOurs(st_)) {
    Context pctx = ctx_.WithTimeout(kFetchDeadline);
    auto again = api_->DownloadProfileWith(pctx, creds.SubscribeURL, brand::CarrierTags(), received,
                                           sprintf("http://127.0.0.1:%d", brand::MixedPort()));
    if (again) {
      download = std::move(again);
      proxied = true;
    } else {
      download = fail(errorf("%w (through the proxy: %v)", download.error(), again.error()));
    }
  }
  if (Progress) Progress("");
  if (!download) {
    Error err = errorf("subscription download failed: %w", download.error());
    if (!gate && api::IsUnauthorized(gate.error()))
      err = errorf("subscription download failed (%v); session expired: %w", download.error(),
                   store::ErrNotLoggedIn);
    RecordRefreshFailure(err);
    if (allowCache) {
      auto cached = st_.LoadProfile();
      if (cached && !cached->empty()) {
        notes_.Warn(sprintf("subscription download failed (%v); using cached profile", download.error()));
        return cached;
      }
    }
    return fail(err);
  }
  std::string profile = std::move(download->Body);
  if (brand::CarrierTags()) profile.insert(0, "# flag=tags\n");
  // The cache is replaced only by a profile that passes the inspection every
  // later command runs on it; a bad download leaves the good copy in place.
  auto view = patch::Inspect(profile);
  if (!view) {
    auto cached = st_.LoadProfile();
    Error err = cached && !cached->empty() ? errorf("%w (cached profile kept)", view.error()) : view.error();
    RecordRefreshFailure(err);
    return fail(err);
  }
  if (auto s = st_.SaveProfile(profile); !s) return fail(s.error());
  saveNamesOf(profile, *view);
  store::ProfileMeta meta;
  meta.DownloadedAt = ClockNow();
  if (download->UpdateInterval) meta.UpdateInterval = download->UpdateInterval->count();
  keepUserInfo(meta, download->Info);
  if (auto s = st_.SaveProfileMeta(meta); !s)
    notes_.Warn(sprintf("the profile is stored, but not when it was downloaded: %v", s.error()));
  if (viaProxy) *viaProxy = proxied;
  return profile;
}

Result<Refreshed> Runtime::Refresh(const store::Credentials& creds, store::State& state, const std::string& secret) {
  Refreshed out;
  if (secret.empty()) {
    auto raw = FetchProfile(creds, false, &out.viaProxy);
    if (!raw) return fail(raw.error());
    // The view of the new profile (which also renews the names that shell
    // completion offers); the bare profile when the view cannot be made.
    if (auto cached = InspectCached()) {
      out.nodes = cached->view.Nodes.size();
      return out;
    }
    auto res = patch::Inspect(*raw);
    if (!res) return fail(res.error());
    out.nodes = res->Nodes.size();
    return out;
  }
  // What the store and the reload replace, to put back byte for byte when
  // the core refuses the new profile: it still runs the old one. A record
  // that cannot be read is an error before anything changes.
  const std::string runtimeDir = st_.RuntimeDir();
  std::vector<Saved> before;
  for (const auto& [dir, name] : {std::pair{st_.Dir, "profile.enc"}, std::pair{st_.Dir, "profile_meta.json"},
                                  std::pair{st_.Dir, "state.json"}, std::pair{runtimeDir, "runtime.yaml"}}) {
    auto saved = saveFile(st_, dir, name);
    if (!saved) return failf("refresh: %w", saved.error());
    before.push_back(std::move(*saved));
  }
  auto raw = FetchProfile(creds, false, &out.viaProxy);
  if (!raw) return fail(raw.error());
  auto res = Reload(state, *raw, secret);
  if (res) {
    out.nodes = res->Nodes.size();
    out.reloaded = true;
    return out;
  }
  Error err = errorf("%w (refresh reverted)", res.error());
  for (const Saved& f : before) {
    auto now = readSaved(st_, f.dir, f.name);
    if (now && now->has_value() == f.existed && now->value_or("") == f.bytes) continue;
    Result<void> r;
    if (&f == &before.back()) {
      if (f.existed) {
        auto w = st_.WriteRuntime(f.bytes);
        if (!w) r = fail(w.error());
      } else {
        st_.RemoveRuntime();
      }
    } else {
      r = f.existed ? st_.Write(f.name, f.bytes) : st_.Remove(f.name);
    }
    if (!r) err = errorf("%w (revert failed: %v)", res.error(), r.error());
  }
  state = st_.LoadState();
  RecordRefreshFailure(err);
  return fail(err);
}

Result<Refreshed> Runtime::ScheduledRefresh(const std::string& secret) {
  auto creds = st_.LoadCredentials();
  if (!creds) {
    RecordRefreshFailure(creds.error());
    return fail(creds.error());
  }
  store::State state = st_.LoadState();
  return Refresh(*creds, state, secret);
}

}  // namespace zol::runtime
