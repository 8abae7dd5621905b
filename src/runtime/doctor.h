// The checks of `doctor`: what a start needs from this machine and this data
// directory, each found as ok, warn or fail with what was seen and the fix in
// one sentence. Nothing here changes anything, prints anything or reaches
// the network, except the optional reachability check of the service.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "gateway/gateway.h"
#include "store/store.h"

namespace zol::runtime {

struct Check {
  enum Level { Ok, Warn, Fail };
  std::string name;   // a short key: "core", "geodata", "controller-port", ...
  Level level = Ok;
  std::string found;  // what was found
  std::string fix;    // one sentence; empty when ok
};

std::string_view LevelWord(Check::Level l);  // "ok", "warn", "fail"

// Where the checks look. The defaults are the machine's; tests point them
// into a temporary tree.
struct DoctorEnv {
  std::string procRoot = "/proc";       // socket tables, process descriptors and names, memory, cpuinfo
  std::string machine;                  // the processor as uname names it; empty: this machine's
  std::string sysRoot = "/sys";         // memory cgroups
  std::optional<std::string> goMemLimit;  // GOMEMLIMIT as set
  std::string tunDevice = "/dev/net/tun";
  std::string trustRoot;                // prefixed to the built-in trust store places
  std::optional<std::string> caFile;    // SSL_CERT_FILE / SSL_CERT_DIR as set
  std::optional<std::string> caDir;
  time_t now = 0;                       // 0: the system clock
  time_t buildTime = 0;                 // 0: this program's build date
  std::string coreFlag;                 // --core
  std::chrono::milliseconds coreTimeout{3000};  // for `core -v`
  bool online = false;
  // Whether the desktop proxy points at the mixed port; unset: the desktop
  // is asked (DesktopProxyPointsHere).
  std::function<bool()> proxyPointsHere;
  api::Client* api = nullptr;           // for the online check
  // Our gateway rules as the firewall holds them; unset: read from the
  // firewall (only when the stored gateway is on or may have left rules).
  std::function<Result<gateway::Status>()> gatewayStatus;
};

// The environment of this process (SSL_CERT_FILE, SSL_CERT_DIR).
DoctorEnv DefaultDoctorEnv();

// Every check, in the order they are shown. Only st's reading calls are
// used, so st may come from store::OpenReadOnly: what is checked is left as
// it was found (a loose mode, a leftover temporary, a damaged state.json).
std::vector<Check> Doctor(const store::Store& st, const DoctorEnv& env);

// The parts, for tests.
struct SocketUse {
  std::string inode;
  bool udp = false;
};
// The listening TCP sockets and bound UDP sockets on port (any address) in
// the tables under procRoot/net.
std::vector<SocketUse> PortSockets(const std::string& procRoot, int port);
// "NAME (pid N)" for every process under procRoot holding one of the
// sockets, in pid order; empty when none can be seen.
std::vector<std::string> SocketHolders(const std::string& procRoot, const std::vector<SocketUse>& socks);
// The build date of this program, as a time (midnight UTC).
time_t BuildTime();

}  // namespace zol::runtime
