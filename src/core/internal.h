// Inside the core module: the pieces core.h is built from, declared here for
// the module's own files and its tests. Operations that take a port do for
// that port what the public ones do for the controller port.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"

namespace zol::core {

// --- locating (locate.cpp)
bool isFile(const std::string& path);
bool sameFile(const std::string& a, const std::string& b);
Result<void> copyFile(const std::string& src, const std::string& dst);
// The directory of the running executable, when it can be told.
std::optional<std::string> selfDir();
// The places searched after ZOL_CORE, in order.
std::vector<std::string> coreCandidates(const std::string& dataDir, const std::optional<std::string>& self);
std::vector<std::string> geoSources(const std::optional<std::string>& self);
Result<std::string> locateWith(const std::string& coreFlag, const std::string& dataDir,
                               const std::optional<std::string>& self);
bool ensureGeoDataFrom(const std::string& dataDir, const std::vector<std::string>& sources);
inline constexpr const char* GeoFiles[] = {"geoip.metadb", "geosite.dat", "geoip.dat", "country.mmdb"};

// --- processes (proc.cpp)
std::string cmdline(pid_t pid);
bool waitGone(pid_t pid, std::chrono::milliseconds timeout);
bool probeOn(int port, const std::string& secret);
bool probe(const std::string& secret);
bool healthyOn(int port, pid_t pid, const std::string& secret);
Result<void> waitHealthyOn(int port, const Context& ctx, pid_t pid, const std::string& secret,
                           const DoneSignal* exited,
                           const std::function<void(std::chrono::milliseconds)>& waiting = {});
Result<void> controllerHeldByOtherOn(int port);
std::string runningSecretOn(int port, const store::Store& st);

// --- cores without a pid file (strays.cpp)
// The command line's words; empty for a kernel thread or a process gone.
std::vector<std::string> cmdlineArgs(pid_t pid);
// pid is a live core of this user whose -d is dataDir (FindStrayCores' test).
bool strayOwned(pid_t pid, const std::string& dataDir);

// --- listeners (listen.cpp)
struct tcpListener {
  std::string inode;
  int uid = -1;  // -1 when the table's column is not a number
  bool operator==(const tcpListener&) const = default;
};
std::vector<tcpListener> parseProcTCP(std::string_view table, int port);
// The listeners on 127.0.0.1:port (or a wildcard address): from the kernel's
// socket diagnostics, else from its socket tables (not whole: only from the
// part of the tables that the kernel lists listeners in). complete, when
// given: whether the answer covers every socket.
std::vector<tcpListener> loopbackListeners(int port, bool whole = true, bool* complete = nullptr);
// The two sources on their own: nothing when the diagnostics do not answer.
std::optional<std::vector<tcpListener>> diagListeners(int port);
std::vector<tcpListener> procListeners(int port, bool whole = true);
bool listenerOwnedBy(pid_t pid, int port);
bool portHeldByOther(pid_t pid, int port);

// --- memory (memory.cpp)
struct Usable {
  uint64_t bytes = 0;  // 0: unknown
  std::string source;  // "MemTotal", "cgroup memory.max", "cgroup memory.limit_in_bytes"
};
// The memory this process may use: MemTotal or a smaller limit of its memory cgroup.
Usable usableMemory(const MemRoots& roots);

}  // namespace zol::core
