#include "app.h"

#include <malloc.h>

#include <chrono>

#include "api/identity.h"
#include "base/http.h"
#include "base/strings.h"
#include "brand/brand.h"
#include "console.h"
#include "scrub/scrub.h"

namespace zol {

namespace {

// Buffers up to this size come from the heap and are kept there once freed
// (a large profile's controller replies are a few hundred KiB); larger ones
// still go back to the system at once, so that the peak of a command that
// reads a large download does not grow.
constexpr int kKeptBuffers = 1 << 20;

void registerGlobals(Globals& g, flags::FlagSet& fs) {
  for (const auto& f : cmd::GlobalFlags()) {
    if (f.text) fs.String(&(g.*f.text), std::string(f.name), g.*f.text, f.help);
    else fs.Bool(&(g.*f.flag), std::string(f.name), g.*f.flag, f.help);
  }
}

}  // namespace

std::unique_ptr<flags::FlagSet> App::FlagSet(const std::string& name) {
  auto fs = std::make_unique<flags::FlagSet>(std::string(brand::CLIName) + " " + name,
                                             [](std::string_view s) { writeRedacted(2, s); });
  registerGlobals(g, *fs);
  return fs;
}

Result<void> App::ParseArgs(flags::FlagSet& fs, const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  std::vector<std::string> rest = args;
  while (true) {
    if (auto r = fs.Parse(rest); !r) return fail(silentExit(is(r.error(), flags::ErrHelp) ? 0 : 1));
    rest = fs.Args();
    if (rest.empty()) break;
    // After "--", and from a lone "-" on, every word is positional as typed.
    if (fs.Terminated() || hasPrefix(rest[0], "-")) {
      positional.insert(positional.end(), rest.begin(), rest.end());
      break;
    }
    positional.push_back(rest[0]);
    rest.erase(rest.begin());
  }
  // The set's remaining arguments become exactly the positional list. It is
  // not read for flags again: a word that came after "--" (a node named
  // "--data-dir=/etc", say) must never turn into a flag, so the list is
  // handed over behind a terminator of its own.
  positional.insert(positional.begin(), "--");
  (void)fs.Parse(positional);
  return {};
}

// ---- the data directory and the service client ----

Result<void> App::Open() {
  if (st) return {};
  auto s = store::Open(g.dataDir);
  if (!s) return fail(s.error());
  st = std::move(*s);
  st->Warn = [](const std::string& w) { warnf("%s", w); };
  api = api::Client::New();
  api->Resolve = [this](const Context& ctx, const std::string& def) { return resolveAPIBase(ctx, def); };
  api->OnFallback = [this](const std::string& from, const std::string& to) { apiFallback(from, to); };
  creds_ = st->LoadCredentials();
  if (const auto& c = *creds_) {
    scrub::Register(c->AuthData);
    scrub::RegisterURL(c->SubscribeURL);
  }
  if (std::string secret = st->ExistingSecret(); !secret.empty()) scrub::Register(secret);
  rt_.emplace(*st, api.get(), notes);
  return {};
}

Result<store::Credentials> App::Credentials() {
  if (creds_) return *creds_;
  return st->LoadCredentials();
}

void App::OpenReadOnly() {
  if (st) return;
  st = store::OpenReadOnly(g.dataDir);
  api = api::Client::New();
  // Without its key an encrypted file is not read: reading would make one.
  st->MakeKey = false;
  if (auto c = st->LoadCredentials()) {
    scrub::Register(c->AuthData);
    scrub::RegisterURL(c->SubscribeURL);
  }
  if (std::string secret = st->ExistingSecret(); !secret.empty()) scrub::Register(secret);
}

runtime::Runtime& App::Run() { return *rt_; }

void App::Show() {
  for (const auto& n : notes.Take()) {
    if (n.kind == runtime::Note::Info) infof("%s", n.text);
    else warnf("%s", n.text);
  }
}

// The client's Resolve hook: the zone cache when fresh, else a zone probe.
std::string App::resolveAPIBase(const Context& ctx, const std::string& defaultBase) {
  const auto now = std::chrono::system_clock::now();
  std::optional<store::ZoneCache> zc = st->LoadZone();
  std::optional<std::string> cached;
  if (zc) cached = api::NormalizeAPIBase("https://" + zc->Host);
  if (cached && zc->Fresh(now, std::chrono::hours(24))) return *cached;

  auto z = api::ProbeZone(ctx, nullptr, defaultBase);
  if (!z) {
    std::string base = cached ? *cached : defaultBase;
    notef("api: zone probe failed (%s), using %s", z.error().message(), api::HostOf(base));
    return base;
  }
  // Not cached: the next command probes again.
  (void)st->SaveZone(api::HostOf(z->Base), now);
  notef("api: zone probe: zone=%s api=%s", z->Name, api::HostOf(z->Base));
  return z->Base;
}

// The client's OnFallback hook: drops the zone cache and says so.
void App::apiFallback(const std::string& from, const std::string& to) {
  st->ClearZone();
  notef("api: %s unreachable (2 connection failures), falling back to %s", api::HostOf(from), api::HostOf(to));
}

// ---- the front door ----

int exitCode(const Result<void>& r) {
  if (r) return 0;
  const Error& err = r.error();
  if (const SilentExit* s = as<SilentExit>(err)) return s->code;
  writeLine(2, "error: " + err.message());
  if (as<NeedCode>(err)) return 3;
  if (is(err, store::ErrNotLoggedIn)) return 2;
  return 1;
}

const std::string& programVersion() {
  static const std::string v = [] {
    std::string_view t = trimSpace(brand::Version);
    if (!t.empty() && t[0] == 'v') t.remove_prefix(1);
    return t.empty() ? std::string("dev") : std::string(t);
  }();
  return v;
}

int run(const std::vector<std::string>& args) {
  api::SetVersion(programVersion());

  App app;
  flags::FlagSet top(std::string(brand::CLIName), nullptr);
  registerGlobals(app.g, top);
  // --version before the command word is the version command. Only this
  // set knows the flag: the commands' own flag listings stay as they are.
  bool showVersion = false;
  top.Bool(&showVersion, "version", false, "");
  if (auto r = top.Parse(args); !r) {
    if (is(r.error(), flags::ErrHelp)) {
      writeRedacted(1, cmd::UsageText());
      return 0;
    }
    writeRedacted(2, "error: " + escapeControls(r.error().message(), false) + "\n" + cmd::UsageText());
    return 1;
  }
  std::vector<std::string> rest = top.Args();
  if (showVersion) rest.insert(rest.begin(), "version");
  if (rest.empty()) {
    writeRedacted(2, cmd::UsageText());
    return 1;
  }
  const std::string& word = rest[0];
  if (const cmd::Command* c = cmd::Find(word)) {
    // A command that runs for seconds keeps the large buffers it frees (a
    // reply, a decoded profile) for the next ones instead of handing them
    // back and faulting fresh pages in; the memory goes with the process.
    // Not the daemon, which runs for months.
    if (c->word != "daemon") {
      (void)::mallopt(M_MMAP_THRESHOLD, kKeptBuffers);
      (void)::mallopt(M_TRIM_THRESHOLD, 2 * kKeptBuffers);
    }
    // The store's decryption then starts the crypto library without what
    // only TLS needs.
    if (!c->network) http::ForgoTLS();
    auto r = cmd::Dispatch(app, *c, std::vector<std::string>(rest.begin() + 1, rest.end()));
    app.Show();
    return exitCode(r);
  }
  writeRedacted(2, sprintf("error: unknown command %q\n\n", word) + cmd::UsageText());
  return 1;
}

}  // namespace zol
