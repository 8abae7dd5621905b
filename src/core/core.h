// Supervision of the proxy core: finding it and its geodata, starting it as
// a child, telling when its controller is ready, capping its log, stopping
// it by handle or by pid, and telling from /proc whether a pid or the
// controller port belongs to our core. It writes no pid file and no state;
// the run commands do.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zol::store {
struct Store;
}

namespace zol::core {

// Files of the data directory that only the run commands and this module use.
inline constexpr const char* CorePidFile = "mihomo.pid";    // the core's pid, decimal and a newline
inline constexpr const char* DaemonPidFile = "daemon.pid";  // the daemon's own pid, same form
inline constexpr const char* LogFile = "mihomo.log";        // the core's output

// "controller port %d is held by another process (stop it, or kill a stale
// mihomo)"; the same value wherever the condition is found (compare with is()).
extern const Error errControllerHeld;

// The core's executable: the --core value when given (and nothing else),
// else ZOL_CORE, the data directory, the client's own directory, the usual
// system places and Entware's /opt/bin and /opt/sbin, then PATH.
Result<std::string> Locate(const std::string& coreFlag, const std::string& dataDir);
// Copies missing geodata files into the data directory; true when its
// "geoip.metadb" is present afterwards. Never fails.
bool EnsureGeoData(const std::string& dataDir);

// The core build that fits this machine's processor, and whether the
// installed core is one. Pure: the callers read the inputs.
struct MachineInfo {
  std::string machine;     // as uname reports it: "armv7l", "aarch64", "mips", "x86_64"
  std::string cpuinfo;     // the text of /proc/cpuinfo
  bool bigEndian = false;  // this machine's byte order (a running program's own)
};
struct CoreBuildFit {
  std::string cpu;   // this processor in words: "ARMv7 without VFP", "MIPS little-endian without FPU"
  std::string want;  // the core's release build for it: "linux-armv5", "linux-mipsle-softfloat";
                     // empty when there is none
  std::string have;  // the installed core in words: "ARM 32-bit, GOARM=7"; empty without one
  bool runs = true;  // false when the installed core cannot run here
  std::string why;   // why it cannot: "built for ARMv7 with VFP"
};
// elf: the first bytes of the installed core (64 are enough; empty when
// there is none). buildInfo: its Go build information, where the build
// settings ("build\tGOARM=7") say what the ELF header does not (the ARM
// floating point level, the MIPS float ABI); empty when unknown.
CoreBuildFit FitCoreBuild(const MachineInfo& m, std::string_view elf, std::string_view buildInfo = {});
// Reads the ELF header and the Go build information section of the file at
// path (at most 64 KiB of it), for FitCoreBuild. Empty texts when the file
// cannot be read or holds no such section.
void ReadCoreBuild(const std::string& path, std::string& elf, std::string& buildInfo);

// A one-shot signal, closed exactly once. Once closed, fd() stays readable
// (end of stream), so it can be polled beside other events.
class DoneSignal {
 public:
  DoneSignal();
  ~DoneSignal();
  DoneSignal(const DoneSignal&) = delete;
  DoneSignal& operator=(const DoneSignal&) = delete;

  bool closed() const;  // never blocks
  // Waits up to d; true when closed.
  bool wait(std::chrono::milliseconds d) const;
  int fd() const { return rd_; }
  void close();  // the first call closes; later calls do nothing

 private:
  int rd_ = -1;
  int wr_ = -1;
  std::once_flag once_;
};

// A started core. A thread started with it waits for the child, records its
// exit and closes Done(); it is the only writer of the exit result.
class Process {
 public:
  ~Process();  // does not stop the child
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const;
  const DoneSignal& Done() const;
  bool Exited() const;
  // Empty for exit status 0, else "exit status N" / "signal: killed"; read after Done().
  Error ExitErr() const;
  // SIGTERM, 3 s, SIGKILL, 2 s. Serialised; none when already exited.
  Result<void> Stop();

  struct State;

 private:
  friend Result<std::unique_ptr<Process>> Start(const std::string&, const std::string&, const std::string&,
                                                const std::string&, bool);
  explicit Process(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
  std::mutex stopMu_;
  std::thread waiter_;
};

// Starts `core -d dataDir -f configPath` in dataDir, output to logPath
// (emptied, appended to). detach: a new session, so the core outlives the
// client; otherwise the core gets SIGTERM when the starting thread ends.
Result<std::unique_ptr<Process>> Start(const std::string& corePath, const std::string& dataDir,
                                       const std::string& configPath, const std::string& logPath, bool detach);

// Empties the log when it has grown beyond limit bytes.
void CapLog(const std::string& path, int64_t limit);
// The socket inodes pid has open (as /proc/PID/fd names them under
// procRoot), or the errno of listing its descriptors.
std::expected<std::set<std::string>, int> SocketInodes(pid_t pid, const std::string& procRoot = "/proc");

// True when pid holds the controller listener and the controller answers 200.
bool Healthy(pid_t pid, const std::string& secret);
// Polls every 300 ms until healthy; fails with "invalid core pid", "core
// exited prematurely", "controller did not become ready in time" or
// errControllerHeld. exited may be null. waiting, when set, gets the time
// waited so far at every poll that found the core not ready yet.
Result<void> WaitHealthy(const Context& ctx, pid_t pid, const std::string& secret, const DoneSignal* exited,
                         const std::function<void(std::chrono::milliseconds)>& waiting = {});

// The pid in a pid file, or 0 when missing, unreadable (not a regular file,
// larger than 4 KiB, a link out of its directory) or not a positive number.
pid_t ReadPid(const std::string& path);
// Is pid our core for this data directory? Only a process of this user
// that runs the core (an executable named mihomo, or the file its first
// word names with the command line Start gives) and whose -d names this
// directory, however either path spells it. The command line's other words
// never make a core.
bool Owned(pid_t pid, const std::string& dataDir);
// Is pid our daemon? Only a process of this user that runs the client
// (named so, or this very executable) with the word daemon, for this data
// directory as its --data-dir, its ZOL_DATA_DIR or its user's default gives
// it, however either path spells it.
bool DaemonOwned(pid_t pid, const std::string& dataDir);
// Live cores of this user started for this data directory (Owned), found
// from /proc without a pid file: what a start killed before it wrote the
// pid file leaves running.
std::vector<pid_t> FindStrayCores(const std::string& dataDir);
// The process exists and has not exited (a zombie is not alive).
bool Alive(pid_t pid);
// SIGTERM, then true once the process is gone within timeout.
bool TermAndWait(pid_t pid, std::chrono::milliseconds timeout);
// SIGTERM, 3 s, SIGKILL, 2 s; "process %d did not exit".
Result<void> Terminate(pid_t pid);
// errControllerHeld when any process listens on the controller port.
Result<void> ControllerHeldByOther();

// ---- memory

// Where memory figures are read: the machine's by default; tests point
// these into a tree of their own.
struct MemRoots {
  std::string proc = "/proc";
  std::string sys = "/sys";
};

// The GOMEMLIMIT a core is started with. user is this process's own
// GOMEMLIMIT (null when unset): it is passed through untouched. Otherwise,
// when the memory this process may use (the smallest of MemTotal and the
// limits of its memory cgroup and the cgroup's ancestors, v1 or v2) is
// 1 GiB or less, half of it in MiB, at least 48 MiB; above 1 GiB none.
struct MemLimit {
  std::string value;   // "128MiB"; "" when none is set
  bool user = false;   // value is the user's own
  std::string reason;  // why this value, or why none ("more than 1 GiB usable")
};
MemLimit CoreMemLimit(const char* user, const MemRoots& roots = {});
// A GOMEMLIMIT text in bytes: digits with an optional B, KiB, MiB, GiB or TiB.
std::optional<int64_t> ParseMemLimit(std::string_view s);

// What a running core holds, read from /proc.
struct Footprint {
  pid_t pid = 0;
  int64_t rssBytes = -1;       // resident memory; -1 when it cannot be read
  int64_t memLimitBytes = -1;  // its GOMEMLIMIT; -1 when none (or unknown)
  bool limitKnown = false;     // its environment could be read and its GOMEMLIMIT understood
};
Footprint CoreFootprint(pid_t pid, const std::string& procRoot = "/proc");
// Bytes as MiB with one decimal ("41.2 MiB").
std::string MiBText(int64_t bytes);

// The controller secret of a core that this data directory started and that
// is running and healthy (its pid file names a live core of this directory,
// a secret is stored, the core owns the controller listener and answers);
// "" otherwise, which callers take as "not running".
std::string RunningSecret(const store::Store& st);
// The pid file of this data directory names a live core of ours and that
// core holds the mixed port's listener: a request sent there goes through
// our own core, not through whoever else may listen on the port.
bool MixedPortOurs(const store::Store& st);

}  // namespace zol::core
