// Shared pieces of the run commands (up, daemon, down) and of the commands
// that rebuild or reload the runtime configuration.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/flags.h"
#include "ctl/ctl.h"
#include "patch/patch.h"
#include "store/store.h"

namespace zol {

struct Globals;

// The flags of `up` and `daemon`.
struct RunOpts {
  std::string mode;
  bool tun = false;
  bool transparent = false;
  int tproxyPort = 0;
  bool realIPDNS = false;
  std::string redirListen;
  int redirPort = 0;
  std::string node;
  bool noProxy = false;
  std::string stack;
  bool allowLAN = false;
  std::string dnsMode;
  std::vector<std::string> dnsServers;
  bool dnsHijack = false;
  bool noDNSHijack = false;

  void registerFlags(flags::FlagSet& fs);
};

// What the start steps hand on to each other.
struct Session {
  store::Credentials creds;
  store::State state;
  patch::Result res;
  std::string secret;
  std::string raw;  // the profile the build used
};

Result<void> applyDNSFlags(store::State& state, const RunOpts& o);
Result<void> applyRunFlags(store::State& state, const RunOpts& o, const Globals& g);
// --no-tags clears the persisted tag choice, else --tags sets it.
void applyTagFlags(store::State& state, const Globals& g);
std::pair<std::string, std::vector<std::string>> effectiveDNS(const store::State& st);
// Operator tags are stripped locally: the brand asks for them and the user hides them.
bool stripTagNames(const store::State& st);
void registerLandingSecrets(const std::vector<patch::Landing>& landings);
std::string describe(const Session& s);
void proxyHelp(const Session& s);

Result<void> applyNode(const Context& ctx, const ctl::Client& c, std::string group, const std::string& node);
Result<void> switchNode(const Context& ctx, const ctl::Client& c, std::string group, const std::string& node);
void closeVia(const Context& ctx, const ctl::Client& c, const std::vector<std::string>& names);
void ensureGlobalOutbound(const Context& ctx, const ctl::Client& c, const std::string& node,
                          const std::vector<std::string>& entries);

}  // namespace zol
